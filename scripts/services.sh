#!/usr/bin/env bash
# Local test servers for the integration and e2e tests.
#
#   scripts/services.sh start NAME...   NAME: mosquitto rabbitmq redis redis-cluster
#                                             mariadb postgres influxdb, or all
#   scripts/services.sh stop [DIR]
#
# With ROWFERRY_SERVICES_TLS=1, MariaDB and PostgreSQL accept TLS connections
# only, and RabbitMQ listens with TLS on RABBIT_TLS_PORT beside its plain port:
# their certificate, for the name "localhost" alone, is signed by a CA made
# for the run (TLS_CA); TLS_OTHER_CA is a second CA that signed nothing.
#
# Every server is a private process of ours under one base folder
# ($ROWFERRY_SERVICES_DIR, or a new temporary folder), listening on 127.0.0.1
# on ports chosen free at run time. `start` returns once every server answers,
# writes the ports and credentials to DIR/services.env and prints that path on
# stdout. `stop` ends exactly the processes recorded in DIR and removes DIR.
#
# Each server runs in its own session, so its process group id is its pid;
# DIR/pids holds "name pid start-time stop-signal" per process, and the start
# time guards against a recycled pid.
set -euo pipefail

ALL_SERVICES=(mosquitto rabbitmq redis redis-cluster mariadb postgres influxdb)
READY_TIMEOUT=${ROWFERRY_SERVICES_TIMEOUT:-90}
STOP_TIMEOUT=30
HOST=127.0.0.1

log() { printf 'services: %s\n' "$*" >&2; }
die() {
  log "$*"
  exit 1
}

usage() {
  cat >&2 <<EOF
usage: $0 start NAME...   (NAME: ${ALL_SERVICES[*]} | all)
       $0 stop [DIR]      (DIR defaults to \$ROWFERRY_SERVICES_DIR)
EOF
  exit 2
}

random_secret() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

# --- ports ---------------------------------------------------------------

# Prints N ports that nothing on this machine uses, below the ephemeral range
# so that outgoing connections never take them between choice and bind.
# Ports handed out are noted with their run's folder in a registry shared by
# all runs (entries of removed folders are dropped), so parallel runs differ.
PORT_REGISTRY=${TMPDIR:-/tmp}/rowferry-services.ports
free_ports() {
  local n=$1 low ports=() p tries=0 in_use taken
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  exec {lock}>>"$PORT_REGISTRY.lock"
  flock "$lock"
  touch "$PORT_REGISTRY"
  taken=$(while read -r p dir; do if [[ -d $dir ]]; then echo "$p $dir"; fi; done <"$PORT_REGISTRY")
  printf '%s' "${taken:+$taken$'\n'}" >"$PORT_REGISTRY"
  in_use=$( (
    ss -Htuan | awk '{ n = split($5, a, ":"); print a[n] }'
    cut -d' ' -f1 "$PORT_REGISTRY"
  ) | sort -u)
  while ((${#ports[@]} < n)); do
    ((++tries < 10000)) || die "no free port found"
    p=$((10000 + SRANDOM % (low - 10000)))
    grep -qx "$p" <<<"$in_use" && continue
    [[ " ${ports[*]} " == *" $p "* ]] && continue
    ports+=("$p")
  done
  for p in "${ports[@]}"; do echo "$p $DIR"; done >>"$PORT_REGISTRY"
  exec {lock}>&-
  echo "${ports[*]}"
}

# --- processes -----------------------------------------------------------

# Prints the start time of PID, nothing once it has exited (zombies included).
start_time() {
  local stat fields
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  read -ra fields <<<"${stat##*) }"
  [[ ${fields[0]} != Z ]] && echo "${fields[19]}"
}

# spawn NAME STOP_SIGNAL LOGFILE CMD...: runs CMD in a new session, records it.
# Sets SPAWNED_PID.
spawn() {
  local name=$1 sig=$2 logfile=$3
  shift 3
  setsid "$@" </dev/null >>"$logfile" 2>&1 &
  SPAWNED_PID=$!
  local st
  st=$(start_time "$SPAWNED_PID") || true
  flock "$DIR/pids.lock" -c "echo '$name $SPAWNED_PID ${st:-0} $sig' >>'$DIR/pids'"
}

# True while PID is the process recorded with START_TIME.
same_process() {
  local st
  st=$(start_time "$1") || return 1
  [[ -n $st && $st == "$2" ]]
}

# True when a process of the group PGID listens on PORT (tcp or udp).
owns_port() {
  local pgid=$1 port=$2 proto=${3:-t} pid
  for pid in $(ss -Hlpn"$proto" "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2); do
    [[ $(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ') == "$pgid" ]] && return 0
  done
  return 1
}

# wait_until PID LOGFILE WHAT CMD...: polls CMD until it succeeds; fails when
# PID exits or the deadline passes, showing the tail of LOGFILE.
wait_until() {
  local pid=$1 logfile=$2 what=$3
  shift 3
  local deadline=$((SECONDS + READY_TIMEOUT))
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      log "$what exited before it was ready; last lines of $logfile:"
      tail -n 30 "$logfile" >&2 || true
      return 1
    fi
    if ((SECONDS >= deadline)); then
      log "$what not ready after ${READY_TIMEOUT}s; last lines of $logfile:"
      tail -n 30 "$logfile" >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

stop_dir() {
  local dir=$1
  [[ -f $dir/pids ]] || {
    rm -rf "$dir"
    return 0
  }
  local name pid st sig live=()
  # Newest first: helpers such as epmd outlive the servers that use them.
  while read -r name pid st sig; do
    if same_process "$pid" "$st"; then
      kill -s "$sig" "$pid" 2>/dev/null || true
      live+=("$pid:$st")
    fi
  done < <(tac "$dir/pids")
  local deadline=$((SECONDS + STOP_TIMEOUT)) entry remaining
  while :; do
    remaining=()
    for entry in "${live[@]}"; do
      same_process "${entry%%:*}" "${entry#*:}" && remaining+=("$entry")
    done
    ((${#remaining[@]} == 0 || SECONDS >= deadline)) && break
    sleep 0.1
  done
  # Whatever is left of the groups (forced when the deadline passed).
  for entry in "${live[@]}"; do
    pid=${entry%%:*}
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# --- servers -------------------------------------------------------------
# Each start_<name> runs in its own subshell, writes its env lines to
# DIR/<name>.env and returns non-zero when the server did not come up.

start_mosquitto() {
  local d=$DIR/mosquitto port
  mkdir -p "$d"
  port=$(free_ports 1)
  cat >"$d/mosquitto.conf" <<EOF
listener $port $HOST
allow_anonymous true
persistence false
log_dest stdout
log_dest file $d/broker.log
user $(id -un)
EOF
  spawn mosquitto TERM "$d/log" mosquitto -c "$d/mosquitto.conf"
  local pid=$SPAWNED_PID
  wait_until "$pid" "$d/log" mosquitto owns_port "$pid" "$port"
  echo "MQTT_PORT=$port" >"$DIR/mosquitto.env"
}

redis_node() {
  local name=$1 d=$2 port=$3
  shift 3
  mkdir -p "$d"
  spawn "$name" TERM "$d/log" redis-server --port "$port" --bind "$HOST" --dir "$d" \
    --save "" --appendonly no --daemonize no --logfile "" "$@"
  local pid=$SPAWNED_PID
  wait_until "$pid" "$d/log" "$name" owns_port "$pid" "$port"
}

start_redis() {
  local port
  port=$(free_ports 1)
  redis_node redis "$DIR/redis" "$port"
  echo "REDIS_PORT=$port" >"$DIR/redis.env"
}

cluster_ok() {
  local p
  for p in "$@"; do
    redis-cli -h "$HOST" -p "$p" cluster info | grep -q '^cluster_state:ok' || return 1
  done
}

start_redis-cluster() {
  local ports bus i nodes=() pids=()
  read -ra ports <<<"$(free_ports 3)"
  read -ra bus <<<"$(free_ports 3)"
  for i in 0 1 2; do
    redis_node redis-cluster "$DIR/redis-cluster/${ports[i]}" "${ports[i]}" \
      --cluster-enabled yes --cluster-port "${bus[i]}" \
      --cluster-config-file "$DIR/redis-cluster/${ports[i]}/nodes.conf" \
      --cluster-node-timeout 5000 &
    pids+=($!)
    nodes+=("$HOST:${ports[i]}")
  done
  for i in "${pids[@]}"; do wait "$i"; done
  redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes \
    >"$DIR/redis-cluster/create.log" 2>&1 || {
    log "redis-cli --cluster create failed:"
    tail -n 30 "$DIR/redis-cluster/create.log" >&2
    return 1
  }
  wait_until "$$" "$DIR/redis-cluster/create.log" redis-cluster cluster_ok "${ports[@]}"
  echo "REDIS_CLUSTER_PORTS=\"${ports[*]}\"" >"$DIR/redis-cluster.env"
}

start_mariadb() {
  local d=$DIR/mariadb port user=rowferry password run_as=()
  # A private tmpdir: parallel servers sharing /tmp clash over temporary table files.
  mkdir -p "$d/tmp"
  port=$(free_ports 1)
  password=$(random_secret)
  [[ $(id -u) -eq 0 ]] && run_as=(--user=root)
  local tls=()
  tls_on && tls=(--ssl-cert="$DIR/tls/server.crt" --ssl-key="$DIR/tls/server.key"
    --ssl-ca="$DIR/tls/ca.crt" --require-secure-transport=ON)
  mariadb-install-db --no-defaults "${run_as[@]}" --datadir="$d/data" --tmpdir="$d/tmp" --skip-test-db \
    --auth-root-authentication-method=socket >"$d/log" 2>&1 || {
    log "mariadb-install-db failed:"
    grep -m 20 -E '\[ERROR\]|rror' "$d/log" >&2 || tail -n 30 "$d/log" >&2
    return 1
  }
  spawn mariadb TERM "$d/log" mariadbd --no-defaults "${run_as[@]}" --datadir="$d/data" --tmpdir="$d/tmp" \
    --socket="$d/mysqld.sock" --port="$port" --bind-address="$HOST" \
    --pid-file="$d/mysqld.pid" --skip-name-resolve --skip-log-bin \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci "${tls[@]}"
  local pid=$SPAWNED_PID
  wait_until "$pid" "$d/log" mariadb mariadb-admin --socket="$d/mysqld.sock" ping
  wait_until "$pid" "$d/log" mariadb owns_port "$pid" "$port"
  # The test user may create and drop its own databases.
  mariadb --socket="$d/mysqld.sock" -u root <<EOF
CREATE DATABASE rowferry;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%';
EOF
  cat >"$DIR/mariadb.env" <<EOF
MARIADB_PORT=$port
MARIADB_USER=$user
MARIADB_PASSWORD=$password
MARIADB_DB=rowferry
EOF
}

start_postgres() {
  local d=$DIR/postgres port user=rowferry password as_user=()
  local bins=(/usr/lib/postgresql/*/bin)
  local bin=${bins[-1]}
  mkdir -p "$d"
  cd "$d"
  port=$(free_ports 1)
  password=$(random_secret)
  if [[ $(id -u) -eq 0 ]]; then
    # The server refuses to run as root: it runs as the postgres account,
    # which must reach its folder.
    chown postgres: "$d"
    chmod 755 "$DIR"
    as_user=(setpriv --reuid=postgres --regid=postgres --init-groups --)
    "${as_user[@]}" test -w "$d" || die "postgres: the postgres account cannot write $d"
  fi
  "${as_user[@]}" "$bin/initdb" -D "$d/data" -U postgres -E UTF8 --no-sync \
    --auth-local=trust --auth-host=scram-sha-256 >"$d/log" 2>&1 || {
    log "initdb failed:"
    tail -n 30 "$d/log" >&2
    return 1
  }
  local tls=()
  if tls_on; then
    # TCP logins over TLS only: every "host" line of the access file becomes "hostssl".
    sed -i 's/^host /hostssl /' "$d/data/pg_hba.conf"
    cp "$DIR/tls/server.crt" "$DIR/tls/server.key" "$d/"
    [[ $(id -u) -eq 0 ]] && chown postgres: "$d/server.crt" "$d/server.key"
    tls=(-c ssl=on -c ssl_cert_file="$d/server.crt" -c ssl_key_file="$d/server.key")
  fi
  spawn postgres INT "$d/log" "${as_user[@]}" "$bin/postgres" -D "$d/data" -p "$port" \
    -k "$d" -c listen_addresses="$HOST" -c fsync=off -c synchronous_commit=off \
    -c full_page_writes=off "${tls[@]}"
  local pid=$SPAWNED_PID
  wait_until "$pid" "$d/log" postgres "$bin/pg_isready" -q -h "$d" -p "$port"
  wait_until "$pid" "$d/log" postgres owns_port "$pid" "$port"
  "${as_user[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$d" -p "$port" -U postgres -d postgres <<EOF >/dev/null
CREATE ROLE $user LOGIN CREATEDB PASSWORD '$password';
CREATE DATABASE rowferry OWNER $user;
EOF
  cat >"$DIR/postgres.env" <<EOF
POSTGRES_PORT=$port
POSTGRES_USER=$user
POSTGRES_PASSWORD=$password
POSTGRES_DB=rowferry
EOF
}

# --- TLS -----------------------------------------------------------------

# A CA, a second CA, and a server certificate for "localhost" signed by the
# first, in DIR/tls, readable by the servers' accounts.
make_tls() {
  local t=$DIR/tls
  mkdir -p "$t"
  (
    cd "$t"
    for ca in ca other-ca; do
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=rowferry test $ca" \
        -keyout "$ca.key" -out "$ca.crt" 2>/dev/null
    done
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key \
      -out server.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.crt 2>/dev/null
  ) || die "tls: openssl failed"
  chmod 755 "$t"
  chmod 644 "$t"/*.crt
  chmod 600 "$t"/*.key
  cat >"$DIR/tls.env" <<EOF
TLS_CA=$t/ca.crt
TLS_OTHER_CA=$t/other-ca.crt
TLS_SERVER_NAME=localhost
EOF
}

tls_on() { [[ ${ROWFERRY_SERVICES_TLS:-} == 1 ]]; }

influx_ping() { [[ $(curl -s -o /dev/null -w '%{http_code}' "http://$HOST:$1/ping") == 204 ]]; }

start_influxdb() {
  local d=$DIR/influxdb http udp rpc
  mkdir -p "$d"
  read -r http udp rpc <<<"$(free_ports 3)"
  cat >"$d/influxdb.conf" <<EOF
reporting-disabled = true
bind-address = "$HOST:$rpc"
[meta]
  dir = "$d/meta"
[data]
  dir = "$d/data"
  wal-dir = "$d/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  enabled = true
  bind-address = "$HOST:$http"
  auth-enabled = false
  log-enabled = false
[[udp]]
  enabled = true
  bind-address = "$HOST:$udp"
  database = "tsdb"
  batch-timeout = "100ms"
EOF
  spawn influxdb TERM "$d/log" influxd -config "$d/influxdb.conf"
  local pid=$SPAWNED_PID
  wait_until "$pid" "$d/log" influxdb influx_ping "$http"
  wait_until "$pid" "$d/log" influxdb owns_port "$pid" "$http"
  wait_until "$pid" "$d/log" influxdb owns_port "$pid" "$udp" u
  curl -sf -o /dev/null -XPOST "http://$HOST:$http/query" --data-urlencode "q=CREATE DATABASE tsdb" ||
    die "influxdb: CREATE DATABASE tsdb failed"
  cat >"$DIR/influxdb.env" <<EOF
INFLUX_PORT=$http
INFLUX_UDP_PORT=$udp
INFLUX_UDP_DB=tsdb
EOF
}

rabbit_ready() {
  local api=$1 user=$2 password=$3
  curl -sf -o /dev/null -u "$user:$password" "http://$HOST:$api/api/aliveness-test/%2F"
}

start_rabbitmq() {
  local d=$DIR/rabbitmq amqp api dist epmd_port user=rowferry password
  mkdir -p "$d/log" "$d/mnesia"
  read -r amqp api dist epmd_port amqps <<<"$(free_ports 5)"
  password=$(random_secret)
  # A private epmd on its own port: the node never touches a shared one.
  spawn epmd TERM "$d/epmd.log" epmd -address "$HOST" -port "$epmd_port"
  local epmd_pid=$SPAWNED_PID
  wait_until "$epmd_pid" "$d/epmd.log" epmd owns_port "$epmd_pid" "$epmd_port"
  cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.1 = $HOST:$amqp
management.tcp.ip = $HOST
management.tcp.port = $api
loopback_users = none
default_vhost = /
default_user = $user
default_pass = $password
default_user_tags.administrator = true
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
log.console = true
log.console.level = info
log.file = false
EOF
  if tls_on; then
    cat >>"$d/rabbitmq.conf" <<EOF
listeners.ssl.1 = $HOST:$amqps
ssl_options.cacertfile = $DIR/tls/ca.crt
ssl_options.certfile = $DIR/tls/server.crt
ssl_options.keyfile = $DIR/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
EOF
    echo "RABBIT_TLS_PORT=$amqps" >"$d/tls.env"
  fi
  echo '[rabbitmq_management].' >"$d/enabled_plugins"
  : >"$d/rabbitmq-env.conf"
  (
    export HOME=$d ERL_EPMD_ADDRESS=$HOST ERL_EPMD_PORT=$epmd_port
    export RABBITMQ_CONF_ENV_FILE=$d/rabbitmq-env.conf
    export RABBITMQ_CONFIG_FILE=$d/rabbitmq.conf
    export RABBITMQ_ADVANCED_CONFIG_FILE=$d/advanced.config
    export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins
    export RABBITMQ_MNESIA_BASE=$d/mnesia RABBITMQ_LOG_BASE=$d/log
    export RABBITMQ_PID_FILE=$d/rabbitmq.pid
    export RABBITMQ_NODENAME=rowferry-$dist@localhost
    export RABBITMQ_NODE_IP_ADDRESS=$HOST RABBITMQ_NODE_PORT=$amqp
    export RABBITMQ_DIST_PORT=$dist
    # Its state is thrown away on stop, so it is killed rather than shut down
    # (which takes seconds).
    spawn rabbitmq KILL "$d/log/rabbitmq.log" /usr/lib/rabbitmq/bin/rabbitmq-server
    echo "$SPAWNED_PID" >"$d/main.pid"
  )
  local pid
  pid=$(cat "$d/main.pid")
  wait_until "$pid" "$d/log/rabbitmq.log" rabbitmq rabbit_ready "$api" "$user" "$password"
  wait_until "$pid" "$d/log/rabbitmq.log" rabbitmq owns_port "$pid" "$amqp"
  cat >"$DIR/rabbitmq.env" <<EOF
RABBIT_PORT=$amqp
RABBIT_API_PORT=$api
RABBIT_USER=$user
RABBIT_PASSWORD=$password
RABBIT_VHOST=/
EOF
  if [[ -f $d/tls.env ]]; then cat "$d/tls.env" >>"$DIR/rabbitmq.env"; fi
}

# --- commands ------------------------------------------------------------

# Interrupted start: end the starting jobs, then every server they spawned.
abort_start() {
  local job
  for job in "${jobs[@]}"; do kill "${job%%:*}" 2>/dev/null || true; done
  wait
  stop_dir "$DIR"
  exit 130
}

cmd_start() {
  (($# > 0)) || usage
  local names=() n
  for n in "$@"; do
    if [[ $n == all ]]; then
      names+=("${ALL_SERVICES[@]}")
    elif [[ " ${ALL_SERVICES[*]} " == *" $n "* ]]; then
      names+=("$n")
    else
      usage
    fi
  done
  # Each name once, in the given order.
  read -ra names <<<"$(printf '%s\n' "${names[@]}" | awk '!seen[$0]++' | tr '\n' ' ')"

  if [[ -n ${ROWFERRY_SERVICES_DIR:-} ]]; then
    DIR=$ROWFERRY_SERVICES_DIR
    # Leftovers of an earlier run in the same folder go first.
    [[ -e $DIR ]] && stop_dir "$DIR"
    mkdir -p "$DIR"
  else
    DIR=$(mktemp -d "${TMPDIR:-/tmp}/rowferry-services.XXXXXX")
  fi
  DIR=$(cd "$DIR" && pwd)
  local started=$SECONDS jobs=() failed=()
  trap 'abort_start' INT TERM
  if tls_on; then make_tls; fi
  for n in "${names[@]}"; do
    ("start_$n") &
    jobs+=("$!:$n")
  done
  local job
  for job in "${jobs[@]}"; do
    wait "${job%%:*}" || failed+=("${job#*:}")
  done
  if ((${#failed[@]} > 0)); then
    log "failed to start: ${failed[*]}; stopping the others"
    stop_dir "$DIR"
    exit 1
  fi

  {
    echo "SERVICES_DIR=$DIR"
    echo "SERVICES_HOST=$HOST"
    if tls_on; then cat "$DIR/tls.env"; fi
    for n in "${names[@]}"; do cat "$DIR/$n.env"; done
  } >"$DIR/services.env.tmp"
  mv "$DIR/services.env.tmp" "$DIR/services.env"
  log "${names[*]} ready in $((SECONDS - started))s"
  echo "$DIR/services.env"
}

cmd_stop() {
  local dir=${1:-${ROWFERRY_SERVICES_DIR:-}}
  [[ -n $dir ]] || usage
  [[ -d $dir ]] || return 0
  stop_dir "$dir"
}

case ${1:-} in
start)
  shift
  cmd_start "$@"
  ;;
stop)
  shift
  cmd_stop "$@"
  ;;
*) usage ;;
esac
