#!/usr/bin/env bash
# Installs what is missing, builds and runs the service with the configuration
# in etc/ (the built-in defaults when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
exec build/src/rowferry "$@"
