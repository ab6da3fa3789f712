#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what installing it
# gives: its control fields, its files, /etc/rowferry/config.ini as a conffile
# readable by root alone, no maintainer script (installing starts and enables
# nothing), lintian without errors, the unit's hardening as systemd-analyze
# rates it, and an installation into a scratch root whose package database is
# a copy of this machine's, so that every dependency must be met by a Debian
# package.
# Usage: deb_test.sh <build dir> <source dir> <version>
set -euo pipefail
build=$1 source=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# expect <what> <actual> <expected>
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"; }
# expect_match <what> <actual> <extended regular expression>
expect_match() { [[ $2 =~ $3 ]] || fail "$1 '$2' does not match '$3'"; }
# names <field> <package name start>: whether the field names such a package
names() { [[ ", $1" == *", $2"* ]]; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$work/out/rowferry_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"

field() { dpkg-deb --field "$deb" "$1"; }
expect Package "$(field Package)" rowferry
expect Version "$(field Version)" "$version"
expect Architecture "$(field Architecture)" "$(dpkg --print-architecture)"
expect_match Maintainer "$(field Maintainer)" '^[^<>]+ <[^@<>]+@[^@<>]+>$'
# The program's libraries are needed; the database clients only by the
# modules, which fail alone without them; gRPC and the MongoDB driver only by
# the RPC listener and the MongoDB store, which a default install leaves out.
depends=$(field Depends) recommends=$(field Recommends) suggests=$(field Suggests)
for package in libc6 libstdc++6 libssl3 librabbitmq4 libsoci-core; do
  names "$depends" "$package" || fail "Depends does not name $package: $depends"
done
for package in libpq5 libmariadb3 libsoci-odbc libsoci-postgresql tdsodbc; do
  names "$recommends" "$package" || fail "Recommends does not name $package: $recommends"
  ! names "$depends" "$package" || fail "Depends names $package: $depends"
done
for package in libgrpc++ libmongoc; do
  names "$suggests" "$package" || fail "Suggests does not name $package: $suggests"
  ! names "$depends, $recommends" "$package" || fail "Depends or Recommends name $package"
done

dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||; /^$/d' | sort >"$work/control"
expect "control files" "$(tr '\n' ' ' <"$work/control")" "conffiles control md5sums "
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
expect conffiles "$(cat "$work/conffiles")" /etc/rowferry/config.ini

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$work/files"
for file in ./usr/bin/rowferry ./etc/rowferry/config.ini ./lib/systemd/system/rowferry.service \
  ./lib/systemd/system/rowferry@.service \
  ./usr/share/doc/rowferry/{README.md,copyright,changelog.gz} ./usr/share/man/man1/rowferry.1.gz \
  ./usr/lib/rowferry/rowferry-{mongo,mysql,odbc,postgresql,rpc}.so; do
  grep -qxF "$file" "$work/files" || fail "$file not in the package: $(cat "$work/files")"
done
! grep -E '^\./usr/(local|etc)/' "$work/files" || fail "files outside /usr and /etc"
# The configuration holds secrets: root alone reads it.
expect "config.ini in the package" \
  "$(dpkg-deb --contents "$deb" | awk '$NF == "./etc/rowferry/config.ini" {print $1, $2}')" \
  "-rw------- root/root"
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian found errors"; }

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg --root="$root" --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { grep -v 'files list file' "$work/dpkg.log"; fail "installing into $root"; }
expect_match "installed conffiles" "$(dpkg --root="$root" --status rowferry 2>/dev/null)" \
  "Conffiles:"$'\n'" /etc/rowferry/config.ini [0-9a-f]{32}"
cmp "$root/etc/rowferry/config.ini" "$source/etc/config.ini" || fail "installed config.ini differs"
expect "installed config.ini mode" "$(stat -c %a "$root/etc/rowferry/config.ini")" 600
unit=$root/lib/systemd/system/rowferry.service
expect ExecStart "$(grep '^ExecStart=' "$unit")" \
  'ExecStart=/usr/bin/rowferry -config ${CREDENTIALS_DIRECTORY}/'
# A configuration that does not pass the check does not start.
expect ExecStartPre "$(grep '^ExecStartPre=' "$unit")" \
  'ExecStartPre=/usr/bin/rowferry -check -config ${CREDENTIALS_DIRECTORY}/'
expect "instance ExecStartPre" "$(grep -A1 '^ExecStartPre=' "$root/lib/systemd/system/rowferry@.service")" \
  "ExecStartPre=/usr/bin/env INSTANCE.INDEX=%i \\"$'\n''    /usr/bin/rowferry -check -config ${CREDENTIALS_DIRECTORY}/'
expect "instance ExecStart" "$(grep -A1 '^ExecStart=' "$root/lib/systemd/system/rowferry@.service")" \
  "ExecStart=/usr/bin/env INSTANCE.INDEX=%i MQTT.CLIENTID=rowferry-%i \\"$'\n''    /usr/bin/rowferry -config ${CREDENTIALS_DIRECTORY}/'
# Both units hand the service its copy of the configuration, create files
# 0640 in a state folder of mode 0750, reload on SIGHUP and name their manual.
for u in "$unit" "$root/lib/systemd/system/rowferry@.service"; do
  for line in 'LoadCredential=config.ini:/etc/rowferry/config.ini' UMask=0027 \
    StateDirectoryMode=0750 'ExecReload=/bin/kill -HUP $MAINPID' \
    'Documentation=man:rowferry(1) file:/usr/share/doc/rowferry/README.md'; do
    grep -qxF "$line" "$u" || fail "$(basename "$u") lacks $line"
  done
done
# systemd rates the hardening of the installed unit "OK" (2.5 or lower).
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for rowferry.service: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "no rating: $(systemd-analyze security --offline=yes "$unit" 2>&1 | tail -3)"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "exposure $exposure is above 2.5"
[ ! -e "$root/etc/systemd" ] || fail "installing enabled something: $(find "$root/etc/systemd")"
# The installed program runs: a wrong option is a usage error (status 2).
status=0
"$root/usr/bin/rowferry" -no-such-option >/dev/null 2>&1 || status=$?
expect "status of a usage error" "$status" 2
# The packaged configuration passes the check that the units run before start.
"$root/usr/bin/rowferry" -check -config "$root/etc/rowferry/" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log"; fail "the packaged configuration fails -check"; }
# Under the unit's umask the log folder and file it creates are closed to
# other users.
mkdir "$work/state"
(
  cd "$work/state" && umask 0027 &&
    env LOG.FILE=rowferry.log timeout 2 "$root/usr/bin/rowferry" -config "$work/state/" \
      >/dev/null 2>&1 || true
)
[ -f "$work/state/logs/rowferry.log" ] || fail "no log file: $(find "$work/state")"
expect "log folder mode" "$(stat -c %a "$work/state/logs")" 750
expect "log file mode" "$(stat -c %a "$work/state/logs/rowferry.log")" 640
echo "deb_test: $deb passed"
