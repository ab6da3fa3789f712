#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit,
# integration, e2e), then runs the concurrency-heavy tests again under
# ThreadSanitizer. Extra arguments go to the first ctest run (for example
# -L unit); ROWFERRY_SKIP_TSAN=1 leaves out the second run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Clones of this tree in other folders share the compile cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure "$@"

[ "${ROWFERRY_SKIP_TSAN:-0}" = 1 ] && exit 0
# The hub, the scheduler, the engine over a fake broker, and the supervisor
# over the platform simulator, a fake broker and a database double.
tsan_targets=(hub_test scheduler_test engine_test supervisor_test)
tsan_tests='^(hub_test|scheduler_test|engine_test|supervisor_test)\.'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROWFERRY_TSAN=ON >/dev/null
cmake --build build-tsan --target "${tsan_targets[@]}"
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -R "$tsan_tests"
