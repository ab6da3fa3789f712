#!/usr/bin/env bash
# Per-message forwarding next to its limit, on private mosquitto, MariaDB and
# PostgreSQL servers and the platform simulator: for each database, a plain
# client inserting rows one by one on one connection, then rowferry writing the
# same rows from realtime messages (model mode, one record, every mapped column
# in each message). Prints one line per database. Arguments: [MESSAGES].
# Build first: cmake --build build --target rowferry platform-sim forward_bench
set -euo pipefail
cd "$(dirname "$0")/.."
messages=${1:-5000}

dir=$(mktemp -d "${TMPDIR:-/tmp}/rowferry-bench.XXXXXX")
chmod 755 "$dir"  # the database servers run under their own accounts
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  scripts/services.sh stop "$dir/services" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
env_file=$(ROWFERRY_SERVICES_DIR=$dir/services scripts/services.sh start mosquitto mariadb postgres)
# shellcheck disable=SC1090
source "$env_file"

printf '%-8s %12s %14s %7s %16s %12s\n' database "plain rows/s" "rowferry rows/s" ratio \
  "CPU s/10k msgs" "peak RSS MiB"
for driver in mysql postgres; do
  if [[ $driver == mysql ]]; then
    port=$MARIADB_PORT user=$MARIADB_USER password=$MARIADB_PASSWORD db=$MARIADB_DB
    serial="id INT AUTO_INCREMENT PRIMARY KEY" real=DOUBLE
    sql() { mysql -h "$SERVICES_HOST" -P "$port" -u "$user" -p"$password" "$db" -e "$1"; }
  else
    port=$POSTGRES_PORT user=$POSTGRES_USER password=$POSTGRES_PASSWORD db=$POSTGRES_DB
    serial="id SERIAL PRIMARY KEY" real="DOUBLE PRECISION"
    sql() { PGPASSWORD=$password psql -q -h "$SERVICES_HOST" -p "$port" -U "$user" "$db" -c "$1"; }
  fi
  for t in bench_plain bench_fwd; do
    sql "DROP TABLE IF EXISTS $t; CREATE TABLE $t ($serial, dev VARCHAR(64), c1 $real, c2 $real, c3 $real)"
  done

  mapping() { printf '{"srcField":{"id":"%s","model":{"id":"m-bench"}},"destField":"%s","type":"%s"}' "$@"; }
  cat >"$dir/fixture.json" <<JSON
{"appKey":"k","appSecret":"s",
 "resources":{"core/node":[{"id":"n1","uid":"bench-1","modelId":"m-bench"}],
  "gateway/gateway":[{"id":"bench","name":"bench","type":"dbClient","settings":{
   "driverName":"$driver","host":"$SERVICES_HOST","port":$port,"username":"$user",
   "password":"$password","dbName":"$db","tableName":"bench_fwd","dataType":"model",
   "messageType":"realData","tags":[$(mapping t1 c1 ""),$(mapping t2 c2 ""),$(mapping t3 c3 ""),$(mapping "" dev deviceId)]}}]}}
JSON
  build/tools/platform-sim/platform-sim --fixture "$dir/fixture.json" --port-file "$dir/sim.port" \
    >"$dir/sim.log" 2>&1 &
  sim=$!
  pids+=("$sim")
  while [[ ! -s $dir/sim.port ]]; do sleep 0.1; done
  env "TRAEFIK.ENABLE=true" "TRAEFIK.HOST=127.0.0.1" "TRAEFIK.PORT=$(cat "$dir/sim.port")" \
    "TRAEFIK.APPKEY=k" "TRAEFIK.APPSECRET=s" "MQTT.ENABLE=true" "MQTT.HOST=127.0.0.1" \
    "MQTT.PORT=$MQTT_PORT" "MQTT.CLIENTID=bench-rowferry-$driver" \
    build/src/rowferry >"$dir/rowferry-$driver.log" 2>&1 &
  rowferry=$!
  pids+=("$rowferry")
  build/bench/forward_bench "$driver" "$SERVICES_HOST" "$port" "$user" "$password" "$db" \
    "$MQTT_PORT" "$rowferry" "$messages"
  kill "$rowferry" "$sim"
  wait "$rowferry" "$sim" 2>/dev/null || true
  rm -f "$dir/sim.port"
done
