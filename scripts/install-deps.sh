#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the demo need.
# Idempotent: packages already present are left alone. Server packages are kept
# from starting their own system services; our scripts start private instances.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  dpkg-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev
  zlib1g-dev libssl-dev uuid-dev
  libmosquitto-dev libsimdjson-dev libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev libhiredis-dev
  libmongoc-dev libbson-dev libsoci-dev libboost-dev unixodbc-dev tdsodbc
  libmariadb-dev libpq-dev
  libgrpc++-dev protobuf-compiler-grpc libyaml-cpp-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients rabbitmq-server redis-server redis-tools
  mariadb-server mariadb-client postgresql postgresql-client influxdb influxdb-client
  python3 python3-jwt python3-cryptography procps iproute2
  chromium fonts-wqy-microhei
)
# Node.js with npm fetches the API documentation page's files at build time;
# a machine that already has npm (from any source) keeps it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# Keep freshly installed server packages from starting their system services.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
