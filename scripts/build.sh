#!/bin/bash
# Configures and builds into build/ and installs the browser libraries into
# static/libs. Without arguments it builds everything (server, simulator,
# tests, benchmarks); arguments name the targets to build instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f package.json ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j"$(nproc)" "${targets[@]}"
