#!/bin/bash
# Installs what building, running and testing varnodel needs on Debian 12.
# Safe to run again: only missing packages are installed.
set -euo pipefail
PKGS=(g++ cmake ninja-build pkg-config
      libboost1.81-dev libsqlite3-dev libpq-dev
      libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
      python3 python3-pytest python3-websocket python3-prometheus-client sqlite3
      postgresql-15 postgresql-client-15
      clang libclang-rt-14-dev
      nodejs npm chromium
      fonts-wqy-microhei
      wrk hyperfine nginx-light util-linux iproute2
      # the .deb: cpack's library scan, its postinst, systemd-analyze
      dpkg-dev file adduser systemd)
# With --windows, also the Windows cross-build and its tests: MinGW-w64,
# tclsh for the SQLite amalgamation, GoogleTest's sources, Wine.
if [ "${1:-}" = --windows ]; then
  PKGS+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 tcl googletest wine wine64)
fi
missing=()
for p in "${PKGS[@]}"; do
  # npm ships with NodeSource's nodejs; don't ask for Debian's npm then.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
