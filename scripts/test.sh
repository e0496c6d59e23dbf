#!/bin/bash
# One command from a fresh Debian 12 machine to a full test run: installs
# dependencies, starts PostgreSQL on loopback with a test role, builds and
# runs every test (unit, black-box, PostgreSQL dialect, browser) under CTest,
# then runs the unit and black-box tests once more in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), and the
# Windows cross-build's tests under Wine (build-win/; VARNODEL_WINDOWS=0
# leaves that leg out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
VARNODEL_TEST_PG="$(bash .ci/pg-setup.sh | tail -1)"
export VARNODEL_TEST_PG
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j2 "$@") || status=$?

# The sanitizer leg: no benchmarks, fuzz targets or package; any report fails
# the test that triggered it. The suites that judge resident memory are left
# out: the sanitizer keeps freed memory in quarantine, so it never returns.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNODEL_SANITIZE=ON -DVARNODEL_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(nproc)"
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j2 -L 'unit|blackbox' -E '^blackbox_test_(ingestion_memory|soak)$' "$@") || status=$?

# The Windows leg: cross-build into build-win/ and the tests under Wine.
if [ "${VARNODEL_WINDOWS:-1}" = 1 ]; then
  start=$(date +%s)
  bash scripts/windows/build.sh
  (cd build-win && ctest --output-on-failure -j2 "$@") || status=$?
  echo "windows leg: $(( $(date +%s) - start )) s"
fi
exit $status
