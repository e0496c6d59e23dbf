#!/bin/bash
# Cross-builds varnodel.exe, varnodel-sim.exe and their tests for 64-bit
# Windows into build-win/ (BUILD_DIR), with the libraries of
# scripts/windows/build-deps.sh kept in build-win/deps.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build-win}"
bash scripts/deps.sh --windows
bash scripts/windows/build-deps.sh "$BUILD_DIR/deps"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVARNODEL_WIN_DEPS="$(realpath "$BUILD_DIR")/deps/prefix" >/dev/null
# What the tests use, unless targets are named.
if [ $# -eq 0 ]; then
  set -- --target varnodel varnodel-sim http_only_server test_json test_metrics test_core test_http test_storage \
    test_ingestion test_query test_maintenance
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" "$@"
