#!/bin/bash
# One command from a fresh Debian 12 machine to a full test run: installs
# dependencies, starts PostgreSQL on loopback with a test role, builds and
# runs every test (unit, black-box, PostgreSQL dialect, browser) under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
VARNODEL_TEST_PG="$(bash .ci/pg-setup.sh | tail -1)"
export VARNODEL_TEST_PG
bash scripts/build.sh
cd build
ctest --output-on-failure -j2 "$@"
