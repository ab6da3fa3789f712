#!/usr/bin/env bash
# Checks the template unit of several instances (rowferry@.service) with
# `systemd-analyze verify` for the instance rowferry@1: the unit must load
# without a single complaint (systemd only warns, with status 0, of an
# assignment it ignores). Exits 77 (skipped) where systemd-analyze cannot
# verify even a minimal unit.
# Usage: instance_unit_test.sh <the template unit, its program the built one> <rowferry.1>
set -euo pipefail
unit=$1 manual=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v systemd-analyze >/dev/null ||
  { echo "SKIP: systemd-analyze is not installed (Debian package systemd)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
if ! probe=$(systemd-analyze verify "$work/probe.service" 2>&1) || [ -n "$probe" ]; then
  echo "SKIP: systemd-analyze cannot verify units here: $probe"
  exit 77
fi

cp "$unit" "$work/rowferry@.service"
# The manual page the unit's Documentation= names, as the package installs it.
mkdir -p "$work/man/man1"
cp "$manual" "$work/man/man1/rowferry.1"
export MANPATH=$work/man
out=$(systemd-analyze verify "$work/rowferry@1.service" 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "verify complained: $out"
# The index is the instance name, and the client id is stable per index.
grep -q '^ExecStart=/usr/bin/env INSTANCE.INDEX=%i MQTT.CLIENTID=rowferry-%i ' "$unit" ||
  fail "ExecStart does not pass the index: $(grep -A1 '^ExecStart=' "$unit")"
# A unit that systemd would ignore a part of fails the check.
sed 's/^Restart=always/Restart=sometimes/' "$unit" >"$work/rowferry@.service"
out=$(systemd-analyze verify "$work/rowferry@1.service" 2>&1) || true
[ -n "$out" ] || fail "a damaged unit passed the check"
echo "instance_unit_test: passed"
