#!/bin/bash
# Configures and builds everything into build/ (server, simulator, tests,
# benchmarks) and installs the browser libraries into static/libs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f package.json ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
