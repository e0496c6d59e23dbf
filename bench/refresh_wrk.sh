#!/bin/bash
# /refresh under wrk against nginx serving a static file of the same size.
#
#   bench/refresh_wrk.sh [BUILD_DIR] [ROUNDS]
#
# A live snapshot is loaded first (the simulator sends an axis frame and data
# frames for a second), then the answer of /refresh is saved as the file nginx
# serves. Both servers are pinned to one core (SERVER_CPU, default 0), wrk to
# the other (WRK_CPU, default 1): 2 threads, 50 connections, 10 s
# (WRK_SECONDS), alternating varnodel and nginx for ROUNDS rounds (default 3).
# Prints the median requests/s of each and the ratio; target >= 0.5.
# Runs in a private network namespace so port 8010 is free.
set -euo pipefail

if [ "${VARNODEL_BENCH_NS:-}" != 1 ]; then
  exec unshare -n -- env VARNODEL_BENCH_NS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build-bench}" && pwd)"
ROUNDS="${2:-3}"
SERVER_CPU="${SERVER_CPU:-0}"
WRK_CPU="${WRK_CPU:-1}"
SECONDS_PER_RUN="${WRK_SECONDS:-10}"
NGINX_PORT=8081

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "refresh_wrk: $tool is not installed" >&2; exit 2; }
done

WORK="$(mktemp -d /tmp/varnodel-refresh-XXXXXX)"
SERVER_PID=""
NGINX_PID=""
stop() {  # TERM, then KILL if it lingers
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  stop "$SERVER_PID"
  stop "$NGINX_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "refresh_wrk: nothing listens on port $1" >&2
  return 1
}

# varnodel with a live snapshot.
# nginx workers run as nobody and must reach the file.
chmod 755 "$WORK"
mkdir -p "$WORK/varnodel" "$WORK/www"
echo '{"db_type":"sqlite","sqlite":{"dsn":"file:bench.db?_journal_mode=WAL&_synchronous=NORMAL"}}' \
  >"$WORK/varnodel/config.json"
(cd "$WORK/varnodel" && exec taskset -c "$SERVER_CPU" "$BUILD/varnodel" >server.out 2>server.err) &
SERVER_PID=$!
wait_port 8010
taskset -c "$WRK_CPU" "$BUILD/varnodel-sim" -n 1 --duration 1 --quiet >"$WORK/sim.out"
curl -sf -o "$WORK/www/refresh.json" http://127.0.0.1:8010/refresh
SIZE=$(stat -c %s "$WORK/www/refresh.json")

# nginx: the same bytes as a static file, one worker on the same core
# (its master only waits),
# keep-alive without a request limit as varnodel's.
cat >"$WORK/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  types { application/json json; }
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
EOF
mkdir -p "$WORK/tmp"
taskset -c "$SERVER_CPU" nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
wait_port "$NGINX_PORT"
NGINX_SIZE=$(curl -sf http://127.0.0.1:$NGINX_PORT/refresh.json | wc -c)
[ "$NGINX_SIZE" = "$SIZE" ] || { echo "refresh_wrk: nginx serves $NGINX_SIZE bytes, expected $SIZE" >&2; exit 1; }

# Requests/s of one wrk run; a run with socket errors or non-2xx answers fails.
rate() {
  local out
  out=$(taskset -c "$WRK_CPU" wrk -t2 -c50 -d"${SECONDS_PER_RUN}s" "$1")
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "refresh_wrk: errors against $1:" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

echo "== /refresh under wrk (2 threads, 50 connections, ${SECONDS_PER_RUN} s) vs nginx, $SIZE-byte answer =="
echo "  uptime: $(uptime)"
V=()
N=()
for r in $(seq 1 "$ROUNDS"); do
  v=$(rate http://127.0.0.1:8010/refresh)
  n=$(rate http://127.0.0.1:$NGINX_PORT/refresh.json)
  V+=("$v")
  N+=("$n")
  echo "  round $r: varnodel $v req/s, nginx $n req/s  (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
MV=$(median "${V[@]}")
MN=$(median "${N[@]}")
RATIO=$(awk -v a="$MV" -v b="$MN" 'BEGIN {printf "%.2f", a/b}')
VERDICT=$(awk -v r="$RATIO" 'BEGIN {print (r >= 0.5 ? "ok" : "MISSED")}')
echo "  median: varnodel $MV req/s, nginx $MN req/s, ratio $RATIO (target >= 0.5: $VERDICT)"
echo "RESULT refresh_wrk ratio=$RATIO varnodel=$MV nginx=$MN"
