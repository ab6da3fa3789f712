#!/usr/bin/env bash
# The local demo: installs what is missing, builds rowferry and the platform
# simulator, starts a private mosquitto and PostgreSQL, three demo tables, the
# simulator serving three demo gateway records (etc/demo/fixture.json), rowferry
# and a publisher of room climate readings, then shows the rows landing in each
# table every few seconds. Ctrl-C (SIGINT), SIGTERM or SIGHUP stops everything it
# started and removes its temporary folder.
#
# Environment:
#   ROWFERRY_DEMO_SKIP_INSTALL=1  skip scripts/install-deps.sh
#   ROWFERRY_DEMO_BUILD_DIR=DIR   build folder (default: build/ of the source tree)
#   ROWFERRY_DEMO_SHOW_EVERY=N    seconds between two views of the tables (default 5)
#
# Exit status: 0 after a stop by signal once the demo runs, 130 when
# interrupted while starting, 1 when a step fails.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${ROWFERRY_DEMO_BUILD_DIR:-$ROOT/build}")
SHOW_EVERY=${ROWFERRY_DEMO_SHOW_EVERY:-5}
ROOMS=(room-101 room-102 room-103)
HOST=127.0.0.1

step() { printf '==> %s\n' "$*"; }
say() { printf 'demo: %s\n' "$*"; }
fail() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

# --- processes of ours -----------------------------------------------------

WORK=
STATE=starting
PIDS=() # "name:pid:start-time" of every process started here, in start order
SLEEP_PID=

# Prints the start time of PID, nothing once it has ended (zombies included).
start_time() {
  local stat fields
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  read -ra fields <<<"${stat##*) }"
  [[ ${fields[0]} != Z ]] && echo "${fields[19]}"
}

# Notes a process started here; the start time guards against a recycled pid.
started() {
  PIDS+=("$1:$2:$(start_time "$2" || true)")
}

# True while PID runs (and, with START, is the process that started then).
alive() {
  local st
  st=$(start_time "$1") || return 1
  [[ -z ${2:-} || $st == "$2" ]]
}

# Ends the process PID that started at START: SIGTERM, SIGKILL after 10 seconds.
stop_pid() {
  local name=$1 pid=$2 st=${3:-} i
  if [[ -n $st ]] && alive "$pid" "$st"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      alive "$pid" "$st" || break
      sleep 0.1
    done
    if alive "$pid" "$st"; then
      say "$name did not stop within 10 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM HUP
  if [[ -n $SLEEP_PID ]]; then
    kill "$SLEEP_PID" 2>/dev/null
    wait "$SLEEP_PID" 2>/dev/null
  fi
  local i name pid st
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    IFS=: read -r name pid st <<<"${PIDS[i]}"
    stop_pid "$name" "$pid" "$st"
  done
  if [[ -n $WORK ]]; then
    if [[ -d $WORK/services ]]; then
      bash "$ROOT/scripts/services.sh" stop "$WORK/services" ||
        say "stopping mosquitto and PostgreSQL failed (scripts/services.sh, see above)"
    fi
    rm -rf "$WORK"
  fi
  say "stopped; everything the demo started has ended${WORK:+ and $WORK is removed}"
  exit "$status"
}

on_signal() {
  printf '\n'
  if [[ $STATE == running ]]; then
    say "stopping ..."
    exit 0
  fi
  say "interrupted while starting; stopping what has started"
  exit 130
}

trap cleanup EXIT
trap on_signal INT TERM HUP

# Shows the last lines of a log file, indented.
show_tail() {
  if [[ -f $1 ]]; then tail -n "${2:-30}" "$1" | sed 's/^/    /' >&2; fi
}

# wait_for WHAT SECONDS PID CMD...: polls CMD until it succeeds; fails when
# PID has ended or the time is up.
wait_for() {
  local what=$1 limit=$2 pid=$3 deadline
  shift 3
  deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    alive "$pid" || return 1
    ((SECONDS < deadline)) || {
      say "$what not ready after ${limit}s"
      return 1
    }
    sleep 0.2
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- steps -----------------------------------------------------------------

install_deps() {
  if [[ ${ROWFERRY_DEMO_SKIP_INSTALL:-} == 1 ]]; then
    step "skipping the package check (ROWFERRY_DEMO_SKIP_INSTALL=1)"
    return
  fi
  step "checking the Debian packages (scripts/install-deps.sh)"
  bash "$ROOT/scripts/install-deps.sh" || fail "installing the packages failed (scripts/install-deps.sh, see above)"
}

# Copies the build's lines to LOG and shows "[done/total]" as it goes.
build_progress() {
  local log=$1 line n=0
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    if [[ -t 1 ]]; then
      printf '\r    building: %s of %s steps ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif ((++n % 25 == 0)); then
      printf '    building: %s of %s steps\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done
  if [[ -t 1 ]]; then printf '\r\033[K'; fi
}

build() {
  local log=$BUILD/demo-build.log
  mkdir -p "$BUILD"
  step "building rowferry and platform-sim in $BUILD (log: $log)"
  if ! {
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
      cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$BUILD" --target rowferry platform-sim
  } 2>&1 | build_progress "$log"; then
    show_tail "$log" 40
    fail "the build failed; full log in $log"
  fi
  ROWFERRY_BIN=$BUILD/src/rowferry
  SIM_BIN=$BUILD/tools/platform-sim/platform-sim
  [[ -x $ROWFERRY_BIN && -x $SIM_BIN ]] || fail "the build did not produce $ROWFERRY_BIN and $SIM_BIN"
}

start_services() {
  step "starting mosquitto and PostgreSQL on free loopback ports"
  local env_file
  if ! env_file=$(ROWFERRY_SERVICES_DIR=$WORK/services \
    bash "$ROOT/scripts/services.sh" start mosquitto postgres 2>"$WORK/services.log"); then
    show_tail "$WORK/services.log"
    fail "mosquitto or PostgreSQL did not start (scripts/services.sh, see above)"
  fi
  # shellcheck disable=SC1090
  source "$env_file"
  say "mosquitto on $HOST:$MQTT_PORT, PostgreSQL on $HOST:$POSTGRES_PORT (database $POSTGRES_DB, user $POSTGRES_USER)"
}

pg() {
  PGPASSWORD=$POSTGRES_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -P pager=off \
    -h "$HOST" -p "$POSTGRES_PORT" -U "$POSTGRES_USER" -d "$POSTGRES_DB" "$@"
}

create_tables() {
  step "creating the demo tables"
  pg >/dev/null 2>"$WORK/psql.log" <<'EOF' || {
-- Model mode, kept current: one row per room, upserted on its device column.
CREATE TABLE demo_room_current (
  id SERIAL PRIMARY KEY,
  device_id VARCHAR(64) NOT NULL UNIQUE,
  temperature DOUBLE PRECISION,
  humidity DOUBLE PRECISION,
  co2 DOUBLE PRECISION,
  battery DOUBLE PRECISION,
  updated_at VARCHAR(32)
);
-- Node mode with minute buckets: one row per minute, kept current during it.
CREATE TABLE demo_building_minutes (
  id SERIAL PRIMARY KEY,
  minute VARCHAR(16) NOT NULL,
  room_101 DOUBLE PRECISION,
  room_102 DOUBLE PRECISION,
  room_103 DOUBLE PRECISION,
  outdoor DOUBLE PRECISION
);
-- Batch rendered through a template: rounded readings appended per room.
CREATE TABLE demo_room_log (
  id SERIAL PRIMARY KEY,
  device_id VARCHAR(64) NOT NULL,
  temperature DOUBLE PRECISION,
  humidity DOUBLE PRECISION,
  logged_at VARCHAR(32)
);
EOF
    show_tail "$WORK/psql.log"
    fail "creating the demo tables failed"
  }
}

start_simulator() {
  step "starting the platform simulator with the demo gateway records (etc/demo/fixture.json)"
  # The records name the private PostgreSQL of this run.
  python3 - "$ROOT/etc/demo/fixture.json" "$WORK/fixture.json" "$HOST" "$POSTGRES_PORT" \
    "$POSTGRES_USER" "$POSTGRES_PASSWORD" "$POSTGRES_DB" <<'EOF' ||
import json, os, sys
src, dst, host, port, user, password, db = sys.argv[1:]
with open(src) as f:
  fixture = json.load(f)
for record in fixture["resources"]["gateway/gateway"]:
  record["settings"].update(host=host, port=int(port), username=user, password=password, dbName=db)
# It holds the database password: readable by us alone.
with open(os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
  json.dump(fixture, f)
EOF
    fail "reading etc/demo/fixture.json failed"
  "$SIM_BIN" --host "$HOST" --port 0 --port-file "$WORK/sim.port" --fixture "$WORK/fixture.json" \
    >"$WORK/platform-sim.log" 2>&1 &
  local pid=$!
  started platform-sim "$pid"
  wait_for platform-sim 10 "$pid" test -s "$WORK/sim.port" || {
    show_tail "$WORK/platform-sim.log"
    fail "the platform simulator did not start"
  }
  SIM_PORT=$(<"$WORK/sim.port")
  say "platform simulator on $HOST:$SIM_PORT"
}

start_rowferry() {
  step "starting rowferry"
  HTTP_PORT=$(free_port)
  local platform=$HOST:$SIM_PORT
  env "LOG.LEVEL=info" \
    "PLATFORM.COREHOST=$platform" "PLATFORM.DRIVERHOST=$platform" \
    "PLATFORM.EVENTHOST=$platform" "PLATFORM.GATEWAYHOST=$platform" \
    "PLATFORM.WARNINGHOST=$platform" \
    "MQTT.ENABLE=true" "MQTT.HOST=$HOST" "MQTT.PORT=$MQTT_PORT" \
    "SERVICE.ENABLE=true" "SERVICE.HOST=$HOST" "SERVICE.PORT=$HTTP_PORT" \
    "$ROWFERRY_BIN" -config "$ROOT/etc/" >"$WORK/rowferry.log" 2>&1 &
  ROWFERRY_PID=$!
  started rowferry "$ROWFERRY_PID"
  wait_for rowferry 30 "$ROWFERRY_PID" \
    curl -sf -o /dev/null "http://$HOST:$HTTP_PORT/rowferry/swagger/doc.json" || {
    show_tail "$WORK/rowferry.log"
    fail "rowferry did not start (its last log lines are above)"
  }
  say "rowferry answers on http://$HOST:$HTTP_PORT/rowferry/swagger/index.html; its log: $WORK/rowferry.log"
}

start_publisher() {
  step "publishing room climate readings of ${ROOMS[*]} every second"
  python3 "$ROOT/scripts/demo-publisher.py" --host "$HOST" --port "$MQTT_PORT" "${ROOMS[@]}" \
    >"$WORK/publisher.log" 2>&1 &
  PUBLISHER_PID=$!
  started publisher "$PUBLISHER_PID"
}

# One view of a table: "TABLE: N rows  (what it shows)" and some of its rows.
show_table() {
  local table=$1 what=$2 query=$3 count
  count=$(pg -At -c "SELECT count(*) FROM $table" 2>>"$WORK/psql.log") || count='?'
  printf '%s: %s rows  (%s)\n' "$table" "$count" "$what"
  pg -P footer=off -c "$query" 2>>"$WORK/psql.log" | sed 's/^/  /' || true
}

show_tables() {
  printf '\n---- %s -------------------------------------------------------\n' "$(date +%T)"
  show_table demo_room_current "model mode, one row per room kept current by upsert" \
    "SELECT device_id, temperature, humidity, co2, battery, updated_at
           FROM demo_room_current ORDER BY device_id"
  show_table demo_building_minutes "node mode, one row per minute updated every 5 s" \
    "SELECT id, minute, room_101, room_102, room_103, outdoor
           FROM demo_building_minutes ORDER BY id DESC LIMIT 3"
  show_table demo_room_log "batch every 5 s through a template rounding the readings, appended" \
    "SELECT id, device_id, temperature, humidity, logged_at
           FROM demo_room_log ORDER BY id DESC LIMIT 6"
}

check_running() {
  alive "$ROWFERRY_PID" || {
    show_tail "$WORK/rowferry.log"
    fail "rowferry has ended (its last log lines are above)"
  }
  alive "$PUBLISHER_PID" || {
    show_tail "$WORK/publisher.log"
    fail "the publisher has ended"
  }
}

# --- main ------------------------------------------------------------------

install_deps
build
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rowferry-demo.XXXXXX")
# The PostgreSQL server runs as the postgres account when we are root.
chmod 755 "$WORK"
cd "$WORK"
say "working in $WORK"
start_services
create_tables
start_simulator
start_rowferry
start_publisher
STATE=running
say "running; rows appear within about ten seconds. Press Ctrl-C to stop."
while :; do
  sleep "$SHOW_EVERY" &
  SLEEP_PID=$!
  wait "$SLEEP_PID" || true
  SLEEP_PID=
  check_running
  show_tables
done
