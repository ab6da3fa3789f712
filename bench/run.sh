#!/usr/bin/env bash
# Forwarding benchmarks next to the plain-client limit, printed as a Markdown
# table. Starts private mosquitto, MariaDB, PostgreSQL (and, for RabbitMQ
# cases, RabbitMQ) servers and the platform simulator, runs rowferry once per
# case and ends everything it started.
#
#   bench/run.sh            the full matrix on both brokers, and the intake case
#   BROKERS=mqtt MODES="message batch" bench/run.sh
#                           the MQTT matrix alone (about ten minutes on two cores)
#   ROWS=5000 PACED=3 BATCH_SECONDS=6 bench/run.sh     a shorter run
#   STATEMENT_LOG="on off" RATE=1000 MODES=message RECORDS=1 ASSETS=1000 bench/run.sh
#                           each case with the statement log on, then off, at
#                           1000 msgs/s
#   MODES=intake bench/run.sh   the intake-only case alone
#   BROKERS=rabbit MODES=message RECORDS=1 ASSETS=1000 DATABASES=mariadb bench/run.sh
#                           one per-message case on RabbitMQ
#
# ROWS: rows of the flat-out burst of a per-message case; PACED: seconds of
# each paced run; BATCH_SECONDS: seconds of load of a batch case; LIMIT_SECONDS:
# length of the plain-client run; STATEMENT_LOG: "on" (rowferry's standard
# output, where the statement log goes, is written to a file), "off"
# (database.statementLog = false), or both; RATE: per-message cases skip the
# burst and pace once at RATE messages per second; BURST_RATE paces the burst
# (messages per second; empty: flat out). LOGS=DIR keeps the log of each
# case and the MQTT broker's log there; LOG_LEVEL sets rowferry's (error).
#
# BROKERS: "mqtt", "rabbit" or both; every case of MODES runs on each (the
# load generator publishes on the broker rowferry reads; RABBIT_QUEUE sets
# rabbit.queue, empty: a queue per uid). MODES may name "intake": rowferry
# with one per-message record whose database is a no-op double (intake_bench),
# INTAKE_MESSAGES published flat out over each of ASSETS assets, next to the
# same run's limit, a plain subscriber reading the same load (libmosquitto on
# "data/#", or rabbitmq-c on a private queue bound to "data.#"). PERF=FILE records a system-wide perf profile (call
# graphs) while intake_bench runs into FILE; its process id is printed.
# PERF_OPTS replaces the sampling options ("-F 499 -g"), e.g. "-F 199
# --call-graph dwarf,8192" for call graphs through code without frame pointers.
# STRACE=FILE counts intake_bench's system calls (strace -c -f) during the
# burst into FILE; tracing slows it, so its figures are not the ceiling.
set -euo pipefail
cd "$(dirname "$0")/.."

ROWS=${ROWS:-20000}
PACED=${PACED:-5}
BATCH_SECONDS=${BATCH_SECONDS:-8}
LIMIT_SECONDS=${LIMIT_SECONDS:-3}
RECORDS=${RECORDS:-"1 50"}
ASSETS=${ASSETS:-"1000 10000"}
DATABASES=${DATABASES:-"mariadb postgres"}
MODES=${MODES:-"message batch intake"}
BROKERS=${BROKERS:-"mqtt rabbit"}
RABBIT_QUEUE=${RABBIT_QUEUE:-}
INTAKE_MESSAGES=${INTAKE_MESSAGES:-200000}
PERF=${PERF:-}
PERF_OPTS=${PERF_OPTS:-"-F 499 -g"}
STRACE=${STRACE:-}
LOGS=${LOGS:-}
# Not for the servers: RabbitMQ's start script takes LOGS as its log file.
export -n LOGS
STATEMENT_LOG=${STATEMENT_LOG:-on}
RATE=${RATE:-}
BURST_RATE=${BURST_RATE:-}
LOG_LEVEL=${LOG_LEVEL:-error}

progress() { printf 'bench: %s\n' "$*" >&2; }

progress "building rowferry, platform-sim, forward_bench and intake_bench"
[[ -f build/build.ninja ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target rowferry platform-sim forward_bench intake_bench -- -j2 >/dev/null
bench=build/bench/forward_bench

dir=$(mktemp -d "${TMPDIR:-/tmp}/rowferry-bench.XXXXXX")
# The postgres account (when run as root) must reach the servers below it.
chmod 755 "$dir"
sim_pid="" rowferry_pid="" plain_pid="" perf_pid=""
stop_pid() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$perf_pid"
  stop_pid "$plain_pid"
  stop_pid "$rowferry_pid"
  stop_pid "$sim_pid"
  # The brokers' own logs tell of messages they dropped for a slow reader.
  if [[ -n $LOGS ]]; then
    mkdir -p "$LOGS"
    cp "$dir/services/mosquitto/broker.log" "$LOGS/mosquitto.log" 2>/dev/null || true
  fi
  scripts/services.sh stop "$dir/services" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

servers="mosquitto mariadb postgres"
[[ " $BROKERS " == *" rabbit "* ]] && servers+=" rabbitmq"
progress "starting $servers"
# shellcheck disable=SC2086
env_file=$(ROWFERRY_SERVICES_DIR=$dir/services scripts/services.sh start $servers)
# shellcheck disable=SC1090
source "$env_file"

db_args() {
  case $1 in
  mariadb) echo "--driver mysql --port $MARIADB_PORT --user $MARIADB_USER --password $MARIADB_PASSWORD --database $MARIADB_DB" ;;
  postgres) echo "--driver postgres --port $POSTGRES_PORT --user $POSTGRES_USER --password $POSTGRES_PASSWORD --database $POSTGRES_DB" ;;
  esac
}

# load_args BROKER: where the load generator publishes.
load_args() {
  case $1 in
  mqtt) echo "--mqtt $MQTT_PORT" ;;
  rabbit) echo "--amqp $RABBIT_PORT --amqp-user $RABBIT_USER --amqp-password $RABBIT_PASSWORD" ;;
  esac
}

# The simulator runs for the whole benchmark; each case replaces its fixture.
build/tools/platform-sim/platform-sim --port-file "$dir/sim.port" >"$dir/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [[ -s $dir/sim.port ]] && break; sleep 0.1; done
sim_port=$(<"$dir/sim.port")
sim="127.0.0.1:$sim_port"

# start_rowferry LOGFILE on|off BROKER [PROGRAM ARGS...]: rowferry (or
# PROGRAM, which takes rowferry's command line after ARGS) with routing off,
# every platform host on the simulator, only error lines logged, the statement
# log on or off, reading the realtime data from BROKER.
start_rowferry() {
  mkdir -p "$dir/run"
  local log=$1 statement_log=true broker=$3
  [[ $2 == off ]] && statement_log=false
  shift 3
  (($# > 0)) || set -- build/src/rowferry
  local program=$1
  shift
  local rabbit=()
  if [[ $broker == rabbit ]]; then
    rabbit=(DATA.ACTION=rabbit RABBIT.ENABLE=true RABBIT.HOST=127.0.0.1 RABBIT.PORT="$RABBIT_PORT"
      RABBIT.USERNAME="$RABBIT_USER" RABBIT.PASSWORD="$RABBIT_PASSWORD" RABBIT.VHOST="$RABBIT_VHOST"
      RABBIT.QUEUE="$RABBIT_QUEUE")
  fi
  (cd "$dir/run" && exec env LOG.LEVEL="$LOG_LEVEL" DATABASE.STATEMENTLOG=$statement_log \
    MQTT.ENABLE=true MQTT.HOST=127.0.0.1 \
    MQTT.PORT="$MQTT_PORT" MQTT.CLIENTID=rowferry-bench TRAEFIK.ENABLE=false \
    PLATFORM.COREHOST="$sim" PLATFORM.DRIVERHOST="$sim" PLATFORM.EVENTHOST="$sim" \
    PLATFORM.GATEWAYHOST="$sim" PLATFORM.WARNINGHOST="$sim" SERVICE.ENABLE=false "${rabbit[@]}" \
    "$OLDPWD/$program" "$@" -config "$dir/run/etc" >"$log" 2>&1) &
  rowferry_pid=$!
}

# fixture DB RECORDS ASSETS MODE: the tables and the simulator's records of a case.
fixture() {
  # shellcheck disable=SC2046
  $bench tables $(db_args "$1") --records "$2"
  # shellcheck disable=SC2046
  $bench fixture $(db_args "$1") --records "$2" --assets "$3" --mode "$4" >"$dir/fixture.json"
  curl -sf -o /dev/null -X PUT -H "Content-Type: application/json" --data-binary @"$dir/fixture.json" "http://$sim/__fixture"
}

# finish_case LOG OUT: stops the program under test and reports its figures
# OUT and the error lines of its LOG (kept in LOGS when set).
finish_case() {
  stop_pid "$rowferry_pid"
  rowferry_pid=""
  progress "  $2"
  progress "  $(grep -c 'level=error' "$1" || true) error lines in the log of the program under test"
  if [[ -n $LOGS ]]; then mkdir -p "$LOGS" && cp "$1" "$LOGS/"; fi
}

# intake_case BROKER ASSETS: the plain subscriber, then intake_bench, on the
# same load; one row of `intakes` each.
intakes=()
intake_case() {
  local broker=$1 assets=$2 out plain
  # shellcheck disable=SC2046
  $bench subscribe $(load_args "$broker") --count-file "$dir/plain.count" >"$dir/plain.log" 2>&1 &
  plain_pid=$!
  # shellcheck disable=SC2046
  plain=$($bench intake $(load_args "$broker") --pid "$plain_pid" --count-file "$dir/plain.count" \
    --assets "$assets" --messages "$INTAKE_MESSAGES") || plain="failed"
  stop_pid "$plain_pid"
  plain_pid=""
  progress "  plain subscriber: $plain"
  fixture "${DATABASES%% *}" 1 "$assets" message
  local log=$dir/intake-$broker-$assets.log
  start_rowferry "$log" on "$broker" build/bench/intake_bench --count-file "$dir/intake.count"
  # The profile covers the whole machine (perf -p would miss the threads that
  # start later) from start-up through the burst; read it with --pid.
  if [[ -n $PERF ]]; then
    # shellcheck disable=SC2086
    perf record -q -a $PERF_OPTS -o "$PERF" >/dev/null 2>&1 &
    perf_pid=$!
    progress "  profiling into $PERF; intake_bench is process $rowferry_pid"
  fi
  local strace_pid=""
  if [[ -n $STRACE ]]; then
    strace -c -f -p "$rowferry_pid" -o "$STRACE" 2>/dev/null &
    strace_pid=$!
    sleep 1  # attached to every thread before the burst
  fi
  # shellcheck disable=SC2046
  out=$($bench intake $(load_args "$broker") --pid "$rowferry_pid" --count-file "$dir/intake.count" \
    --assets "$assets" --messages "$INTAKE_MESSAGES") || out="failed"
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=""
  fi
  if [[ -n $strace_pid ]]; then
    kill -INT "$strace_pid" 2>/dev/null || true
    wait "$strace_pid" 2>/dev/null || true
  fi
  finish_case "$log" "intake_bench: $out"
  intakes+=("$broker $assets|$plain|$out")
}

# field KEY LINE: the value of KEY=value in LINE.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

declare -A limit
# measure_limit DB: the plain-client rows/s, measured next to each case so that
# both see the same machine.
measure_limit() {
  local out
  # shellcheck disable=SC2046
  out=$($bench limit $(db_args "$1") --seconds "$LIMIT_SECONDS")
  limit[$1]=$(field rows_per_s "$out")
  progress "  $1 plain-client limit: ${limit[$1]} rows/s"
}

progress "load generator alone, flat out"
gen=$($bench publish --mqtt "$MQTT_PORT" --assets 1000 --messages 100000)

rows=()
for mode in $MODES; do
  for broker in $BROKERS; do
  if [[ $mode == intake ]]; then
    for assets in $ASSETS; do
      progress "intake only, $broker, 1 record, $assets assets, no-op database"
      intake_case "$broker" "$assets"
    done
    continue
  fi
  for db in $DATABASES; do
    for records in $RECORDS; do
      for assets in $ASSETS; do for slog in $STATEMENT_LOG; do
        progress "$mode, $broker, $db, $records record(s), $assets assets, statement log $slog"
        [[ $mode == batch && -n ${limit[$db]:-} ]] || measure_limit "$db"
        fixture "$db" "$records" "$assets" "$mode"
        log=$dir/$mode-$broker-$db-$records-$assets-$slog.log
        start_rowferry "$log" "$slog" "$broker"
        if [[ $mode == message ]]; then
          # shellcheck disable=SC2046
          out=$($bench message $(db_args "$db") $(load_args "$broker") --pid "$rowferry_pid" \
            --records "$records" --assets "$assets" --rows "$ROWS" --paced "$PACED" ${RATE:+--rate "$RATE"} ${BURST_RATE:+--burst-rate "$BURST_RATE"}) || out="failed"
        else
          # shellcheck disable=SC2046
          out=$($bench batch $(db_args "$db") $(load_args "$broker") --pid "$rowferry_pid" \
            --records "$records" --assets "$assets" --seconds "$BATCH_SECONDS") || out="failed"
        fi
        finish_case "$log" "$out"
        rows+=("$mode $broker $db $records $assets ${limit[$db]} $slog $out")
      done; done
    done
  done
  done
done

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
echo "rowferry $(git describe --always --dirty 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
if ((${#rows[@]} > 0)); then
echo "| Mode | Broker | Database | Records | Assets | Rows/s | Limit rows/s | Ratio | CPU s / 10k msgs | Peak memory, VmHWM (VmRSS when subscribed) | Start to last uid subscribed | Notes |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
fi
for r in "${rows[@]}"; do
  read -r mode broker db records assets lim slog out <<<"$r"
  if [[ $out == failed ]]; then
    echo "| $mode | $broker | $db | $records | $assets | failed | $lim | | | | | see the log |"
    continue
  fi
  rps=$(field rows_per_s "$out")
  ratio=$(awk -v a="$rps" -v b="$lim" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  cpu=$(field cpu_s_per_10k "$out")
  hwm="$(mib "$(field hwm_kib "$out")") MiB ($(mib "$(field rss_ready_kib "$out")"), $(mib "$(field file_ready_kib "$out")") of it file-backed)"
  ready="$(field ready_s "$out") s"
  if [[ $mode == message ]]; then
    note="paced at $(field rate "$out") msgs/s; burst $(field burst_messages "$out") msgs at $(field burst_rows_per_s "$out") rows/s ($(field burst_rows "$out") rows arrived, $(field burst_cpu_s_per_10k "$out") CPU s / 10k msgs); paced $(field messages "$out") msgs, no row lost; $(field connections "$out") database connections opened"
    note+="; publication to row p50 $(field latency_p50_ms "$out") ms, p99 $(field latency_p99_ms "$out") ms, max $(field latency_max_ms "$out") ms"
    [[ $(field clean "$out") == 1 ]] || note="no paced run without lost rows; burst $(field burst_rows "$out") of $(($(field burst_messages "$out") * records)) rows; $(field connections "$out") database connections opened"
  else
    if [[ $(field ticks "$out") == 0 ]]; then
      note="ticks ran into each other (rows arrived in $(field busy_share "$out") of 50 ms samples)"
    else
      note="$(field ticks "$out") ticks: $(field rows_per_tick "$out") of $((assets * records)) rows each, slowest write $(field max_tick_s "$out") s"
    fi
    note+="; CPU $(field cpu_pct "$out") % of a core"
    ratio="–"
  fi
  [[ $slog == off ]] && note="statement log off; $note"
  echo "| $mode | $broker | $db | $records | $assets | $rps | $lim | $ratio | $cpu | $hwm | $ready | $note |"
done
if ((${#intakes[@]} > 0)); then
  echo
  echo "Intake only (one per-message record, no-op database), next to a plain subscriber on the same load:"
  echo
  echo "| Broker | Assets | Messages | Msgs/s arrived | Plain msgs/s | Ratio | CPU s / 10k msgs | Plain CPU s / 10k msgs | Msgs per CPU second | Plain msgs per CPU second | Peak memory, VmHWM |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
fi
for r in "${intakes[@]}"; do
  IFS='|' read -r key plain out <<<"$r"
  read -r broker assets <<<"$key"
  if [[ $out == failed || $plain == failed ]]; then
    echo "| $broker | $assets | $INTAKE_MESSAGES | ${out%% *} | ${plain%% *} | | | | | | see the log |"
    continue
  fi
  rps=$(field messages_per_s "$out") prps=$(field messages_per_s "$plain")
  ratio=$(awk -v a="$rps" -v b="$prps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "| $broker | $assets | $(field arrived "$out") of $(field messages "$out") | $rps | $prps | $ratio |" \
    "$(field cpu_s_per_10k "$out") | $(field cpu_s_per_10k "$plain") | $(field messages_per_cpu_s "$out") |" \
    "$(field messages_per_cpu_s "$plain") | $(mib "$(field hwm_kib "$out")") MiB |"
done
cat <<EOF

- Limit: one connection inserting the same rows (device uid, four numbers, a text) one by one with a prepared statement, for ${LIMIT_SECONDS} s right before each per-message case (batch cases show the last one).
- Per message: each record (model mode, insert, one table each) turns a message into one row, so 50 records make 50 rows per message. A flat-out burst of about $ROWS rows gives the capacity; then paced runs of ${PACED} s start at 95 % of it and step down (by a fifth after lost rows, to just below the arrival rate after a backlog) until a run loses no row and its rows arrive at 95 % of the paced rate or more (at most four runs). Rows/s is that run's rate of arriving rows, from the first publication to the last row; CPU is rowferry's utime+stime over it. Publication to row: from the publisher's clock when it sent a message (a "sent" field, mapped to a column) to the database's clock when it took the row (a column defaulting to the time of the insert), over that paced run's rows.
- Batch: interval 1, every asset publishes one message a second for ${BATCH_SECONDS} s; the last $((BATCH_SECONDS - 2)) s are measured. The table is counted every 50 ms: the rows of one tick arrive as one run of growing counts, whose length is the tick's write time (within 50 ms). A tick should write one row per asset and record and end within its second.
- Start to last uid subscribed: from the start of the rowferry process (/proc start time) until the first row of the last asset, which is subscribed last, is in the last table; a probe publishes to that asset every 20 ms. It includes start-up, the platform reads and the subscription of every uid; in batch cases the row waits for the next tick (up to 1 s more).
- Load generator alone (Paho async, QoS 0, no subscriber): $(field messages_per_s "$gen") msgs/s. It shares the two cores with rowferry and the databases.
- Intake only: intake_bench is rowferry (same configuration, supervisor, engine and job) with every record's database a no-op double that accepts each statement, writes nothing and counts the rows; one per-message record over all assets. ${INTAKE_MESSAGES} messages are published flat out and counted as they arrive (polled every 10 ms); the plain subscriber (one connection counting only: libmosquitto on "data/#" at QoS 0, or rabbitmq-c consuming a private queue bound to "data.#" without acknowledgements) reads the same load first. Msgs/s arrived is bounded by the load generator as well when both reach it; msgs per CPU second (messages over the process's utime+stime) is each one's ceiling on one core.
- Broker: the load generator publishes on the broker rowferry reads (MQTT: "data/<uid>"; RabbitMQ: exchange "data", routing key "data.<uid>", transient, one rabbitmq-c channel); rabbit.queue was "${RABBIT_QUEUE}" (empty: a queue per uid).
- rowferry runs with LOG.LEVEL=${LOG_LEVEL} (at error, the per-message information line is not written). Its standard output, where the statement log writes one entry per statement, goes to a file; "statement log off" rows ran with database.statementLog = false.
EOF
