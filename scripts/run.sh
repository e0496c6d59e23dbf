#!/bin/bash
# One command from a fresh Debian 12 machine to a running server on the
# embedded SQLite default: installs dependencies, builds, prepares the
# working directory run/ (config.json + static/) and starts varnodel there.
# Extra arguments go to the server (e.g. "t 10" for the save interval).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The server and the simulator only: the tests and benchmarks take minutes.
bash scripts/build.sh varnodel varnodel-sim
mkdir -p run
[ -e run/static ] || ln -s ../static run/static
[ -f run/config.json ] || cp config.example.json run/config.json
cd run
exec ../build/varnodel "$@"
