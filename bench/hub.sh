#!/usr/bin/env bash
# Messages per second broker -> hub -> one subscriber next to a plain Paho
# subscriber, against a private mosquitto. Arguments go to hub_bench
# (MESSAGES ROUNDS). Build first: cmake --build build --target hub_bench
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(mktemp -d "${TMPDIR:-/tmp}/rowferry-bench.XXXXXX")
trap 'scripts/services.sh stop "$dir/services" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
env_file=$(ROWFERRY_SERVICES_DIR=$dir/services scripts/services.sh start mosquitto)
port=$(sed -n 's/^MQTT_PORT=//p' "$env_file")
build/bench/hub_bench "$port" "$@"
