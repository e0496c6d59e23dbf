#!/bin/bash
# in-prefix.sh TEMPLATE PREFIX COMMAND...: runs COMMAND with a fresh copy of
# the Wine prefix TEMPLATE as WINEPREFIX, and stops that prefix's wineserver
# afterwards. The copy is of hard links (a prefix holds some 700 MB of
# DLLs): Wine replaces its registry files rather than writing into them,
# and nothing else in a prefix is written by the tests.
set -uo pipefail
template="$1" prefix="$2"
shift 2
rm -rf "$prefix"
cp -al "$template" "$prefix"
export WINEPREFIX="$prefix" DISPLAY=
"$@"
status=$?
wineserver -k 2>/dev/null
exit $status
