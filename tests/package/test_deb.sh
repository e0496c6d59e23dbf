#!/bin/bash
# The Debian package on this machine: cpack builds it, dpkg installs it, the
# installed server runs as the unit says (user, working directory, command)
# and serves the page, an upgrade in place keeps the operator's files,
# removal keeps the data, purge leaves nothing behind.
# Usage: test_deb.sh SOURCE_DIR BUILD_DIR VERSION
# It installs into the real system paths, so it needs root; whatever it
# installed is purged on every exit.
set -euo pipefail
SOURCE=$1 BUILD=$2 VERSION=$3
DIR=/var/lib/varnodel
UNIT=/usr/lib/systemd/system/varnodel.service

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root: dpkg -i installs into the system"
for tool in dpkg dpkg-deb systemd-analyze unshare setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

if [ -z "${VARNODEL_DEB_NETNS:-}" ]; then
  # A private loopback, so the server can take port 8010 whatever else runs.
  VARNODEL_DEB_NETNS=1 exec unshare -n -- bash "$0" "$@"
fi
ip link set lo up

# One run at a time: runs from other build trees share the system paths.
mkdir -p /run/lock
exec 9>/run/lock/varnodel-package-test.lock
flock -w 120 9 || fail "another package test held the lock for 2 minutes"

status=$(dpkg-query -W -f='${db:Status-Status}' varnodel 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] ||
  skip "varnodel is installed here ($status): the test would replace and purge it"
[ ! -e "$DIR" ] || skip "$DIR exists: the test would purge its data"
user_existed=0
getent passwd varnodel >/dev/null && user_existed=1

tmp=$(mktemp -d /tmp/varnodel-deb.XXXXXX)
server=
cleanup() {
  [ -z "$server" ] || kill -KILL "$server" 2>/dev/null || true
  dpkg --purge varnodel >/dev/null 2>&1 || true
  rm -rf "$DIR"
  if [ "$user_existed" = 0 ] && getent passwd varnodel >/dev/null; then
    userdel varnodel || true
    ! getent group varnodel >/dev/null || groupdel varnodel || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Runs a command quietly; on failure shows its output and fails.
quiet() {
  "$@" >"$tmp/out.log" 2>&1 || { cat "$tmp/out.log" >&2; fail "$*"; }
}

# Prints "STATUS" of GET $1 and writes the body to $2.
fetch() {
  python3 - "$1" "$2" <<'EOF'
import sys, urllib.request, urllib.error
try:
    with urllib.request.urlopen("http://127.0.0.1:8010" + sys.argv[1], timeout=5) as r:
        status, body = r.status, r.read()
except urllib.error.HTTPError as e:
    status, body = e.code, e.read()
except OSError:
    status, body = 0, b""
open(sys.argv[2], "wb").write(body)
print(status)
EOF
}

## Build: the file name carries the project's version; the libraries the
## binaries link are dependencies.
start=$SECONDS
quiet cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$tmp/out"
deb=$tmp/out/varnodel_${VERSION}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$tmp/out")"
echo "package built in $((SECONDS - start)) s"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n' <<<"$depends" | sed 's/^ *//; s/[ :].*//')
for pkg in adduser libc6 libstdc++6 libsqlite3-0 libpq5; do
  grep -Fqx "$pkg" <<<"$names" || fail "Depends lacks $pkg: $depends"
done

## Install: files, the service user, its working directory.
quiet dpkg -i "$deb"
for bin in /usr/bin/varnodel /usr/bin/varnodel-sim; do
  [ -x "$bin" ] || fail "$bin is not installed"
done
diff -r "$SOURCE/static" /usr/share/varnodel/static || fail "the UI files differ from static/"
cmp "$SOURCE/config.example.json" /usr/share/doc/varnodel/examples/config.example.json
[ "$(stat -c %U:%G "$DIR")" = varnodel:varnodel ] || fail "$DIR belongs to $(stat -c %U:%G "$DIR")"
cmp "$SOURCE/config.example.json" "$DIR/config.json"
[ "$(readlink "$DIR/static")" = /usr/share/varnodel/static ] || fail "$DIR/static does not link to /usr/share/varnodel/static"
uid=$(id -u varnodel)
[ "$uid" -lt 1000 ] || fail "varnodel is not a system user (uid $uid)"

## The unit: systemd accepts it with no complaint at all (verify warns of
## unknown keys and bad values but still exits 0).
verify=$(cd "$tmp" && systemd-analyze verify "$UNIT" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -1; }
user=$(unit_value User) workdir=$(unit_value WorkingDirectory) cmd=$(unit_value ExecStart)
# ProtectSystem=strict leaves only these writable; the database lives in
# the working directory.
[ "$(unit_value ReadWritePaths)" = "$workdir" ] || fail "the unit's working directory is read-only"

## Run the server as the unit would: it opens its database and serves the page.
# $cmd unquoted: split into words as systemd splits ExecStart.
(cd "$workdir" && exec setpriv --reuid="$user" --regid="$user" --init-groups $cmd 9>&- \
  >"$tmp/server.out" 2>"$tmp/server.err") &
server=$!
code=0
for _ in $(seq 50); do
  code=$(fetch / "$tmp/index.html")
  [ "$code" = 0 ] || break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
[ "$code" = 200 ] || { cat "$tmp/server.err" >&2; fail "GET / answered $code"; }
cmp "$tmp/index.html" /usr/share/varnodel/static/index.html
[ "$(stat -c %U "$workdir/varnodel.db")" = "$user" ] || fail "no database of $user in $workdir"
kill -TERM "$server"
wait "$server" || true
server=

## Reinstall (postinst takes an upgrade's path): the operator's config and
## data stay, the user is kept.
echo '{"db_type": "sqlite", "sqlite": {"dsn": "operator.db"}}' >"$DIR/config.json"
cp "$DIR/config.json" "$tmp/config.json"
quiet dpkg -i "$deb"
cmp "$tmp/config.json" "$DIR/config.json"
[ -f "$DIR/varnodel.db" ] || fail "reinstalling lost the database"
[ "$(id -u varnodel)" = "$uid" ] || fail "reinstalling changed the user"

## Remove keeps the data; purge takes it and every file of the package.
quiet dpkg -r varnodel
[ ! -e /usr/bin/varnodel ] || fail "removal left /usr/bin/varnodel"
[ -f "$DIR/config.json" ] && [ -f "$DIR/varnodel.db" ] || fail "removal took the data"
quiet dpkg --purge varnodel
status=$(dpkg-query -W -f='${db:Status-Status}' varnodel 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after purge dpkg has varnodel $status"
[ ! -e "$DIR" ] || fail "purge left $DIR"
left=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||' | while read -r f; do
  [ -e "$f" ] && [ ! -d "$f" ] && echo "$f"; done || true)
[ -z "$left" ] || fail "purge left: $left"
for d in /usr/share/varnodel /usr/share/doc/varnodel; do
  [ ! -e "$d" ] || fail "purge left $d"
done
echo "package test passed in $((SECONDS - start)) s"
