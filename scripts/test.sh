#!/bin/bash
# One command from a fresh Debian 12 machine to a full test run: installs
# dependencies, starts PostgreSQL on loopback with a test role, builds and
# runs every test (unit, black-box, PostgreSQL dialect, browser) under CTest,
# then cross-builds the Windows executables into build-win/ and runs their
# tests under Wine (VARNODEL_SKIP_WINDOWS=1 leaves that leg out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
VARNODEL_TEST_PG="$(bash .ci/pg-setup.sh | tail -1)"
export VARNODEL_TEST_PG
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j2 "$@") || status=$?
if [ "${VARNODEL_SKIP_WINDOWS:-0}" != 1 ]; then
  start=$(date +%s)
  bash scripts/windows/build.sh
  (cd build-win && ctest --output-on-failure -j2 "$@") || status=$?
  echo "windows leg: $(( $(date +%s) - start )) s"
fi
exit $status
