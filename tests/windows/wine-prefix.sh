#!/bin/bash
# Makes the Wine prefix that the Windows tests copy, once: quietly, with no
# display, without the Mono and Gecko installers (mscoree, mshtml disabled).
set -euo pipefail
prefix="$1"
if [ -f "$prefix/system.reg" ] && [ -f "$prefix/.ready" ]; then exit 0; fi
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineboot --init >/dev/null 2>&1
wineserver -w
touch "$prefix/.ready"
echo "wine prefix ready: $prefix ($(du -sh "$prefix" | cut -f1))"
