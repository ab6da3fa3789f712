#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what installing it
# gives: its control fields, its files, /etc/rowferry/config.ini as a conffile,
# no maintainer script (installing starts and enables nothing), and an
# installation into a scratch root whose package database is a copy of this
# machine's, so that every dependency must be met by a Debian package.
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
# The program's libraries are needed; the database clients and gRPC only by
# the modules, which fail alone without them.
depends=$(field Depends) recommends=$(field Recommends)
for package in libc6 libstdc++6 libmosquitto1 librabbitmq4 libsoci-core; do
  names "$depends" "$package" || fail "Depends does not name $package: $depends"
done
for package in libpq5 libmariadb3 libsoci-odbc libsoci-postgresql libgrpc++ libmongoc tdsodbc; do
  names "$recommends" "$package" || fail "Recommends does not name $package: $recommends"
  ! names "$depends" "$package" || fail "Depends names $package: $depends"
done

dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||; /^$/d' | sort >"$work/control"
expect "control files" "$(tr '\n' ' ' <"$work/control")" "conffiles control md5sums "
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
expect conffiles "$(cat "$work/conffiles")" /etc/rowferry/config.ini

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$work/files"
for file in ./usr/bin/rowferry ./etc/rowferry/config.ini ./lib/systemd/system/rowferry.service \
  ./lib/systemd/system/rowferry@.service \
  ./usr/share/doc/rowferry/README.md ./usr/lib/rowferry/rowferry-{mongo,mysql,odbc,postgresql,rpc}.so; do
  grep -qxF "$file" "$work/files" || fail "$file not in the package: $(cat "$work/files")"
done
! grep -E '^\./usr/(local|etc)/' "$work/files" || fail "files outside /usr and /etc"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg --root="$root" --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { grep -v 'files list file' "$work/dpkg.log"; fail "installing into $root"; }
expect_match "installed conffiles" "$(dpkg --root="$root" --status rowferry 2>/dev/null)" \
  "Conffiles:"$'\n'" /etc/rowferry/config.ini [0-9a-f]{32}"
cmp "$root/etc/rowferry/config.ini" "$source/etc/config.ini" || fail "installed config.ini differs"
expect ExecStart "$(grep '^ExecStart=' "$root/lib/systemd/system/rowferry.service")" \
  "ExecStart=/usr/bin/rowferry -config /etc/rowferry/"
expect "instance ExecStart" "$(grep -A1 '^ExecStart=' "$root/lib/systemd/system/rowferry@.service")" \
  "ExecStart=/usr/bin/env INSTANCE.INDEX=%i MQTT.CLIENTID=rowferry-%i \\"$'\n'"    /usr/bin/rowferry -config /etc/rowferry/"
[ ! -e "$root/etc/systemd" ] || fail "installing enabled something: $(find "$root/etc/systemd")"
# The installed program runs: a wrong option is a usage error (status 2).
status=0
"$root/usr/bin/rowferry" -no-such-option >/dev/null 2>&1 || status=$?
expect "status of a usage error" "$status" 2
echo "deb_test: $deb passed"
