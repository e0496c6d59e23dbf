#!/bin/bash
# in-prefix.sh TEMPLATE PREFIX COMMAND...: runs COMMAND with a fresh copy of
# the Wine prefix TEMPLATE as WINEPREFIX, and stops that prefix's wineserver
# afterwards. A prefix holds some 700 MB of DLLs, which are never written:
# those are shared as hard links, every other file (the registry among
# them, which Wine rewrites in place) is a copy of its own.
set -uo pipefail
template="$1" prefix="$2"
shift 2
rm -rf "$prefix"
cp -al "$template" "$prefix"
find "$prefix" -type f \( -path '*/windows/system32/*' -o -path '*/windows/syswow64/*' -o -path '*/windows/winsxs/*' \) \
  -prune -o -type f -print0 |
  while IFS= read -r -d '' f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done
export WINEPREFIX="$prefix" DISPLAY=
# A wineserver that stays up until the end: by default it exits a moment
# after its last program, and a program starting in that moment finds it
# going away ("wine client error:0: recvmsg: Connection reset by peer").
wineserver -p
# Wine's own service processes start with the first program and live as long
# as the wineserver: start them here, away from any pipe a test reads to its
# end.
wine cmd /c exit </dev/null >/dev/null 2>&1
"$@"
status=$?
wineserver -k 2>/dev/null
exit $status
