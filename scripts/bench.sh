#!/bin/bash
# Builds the server, the simulator and the micro-benchmarks (Release) and runs
# every benchmark, then prints a summary against the targets.
#
#   scripts/bench.sh [--quick] [--skip STEP[,STEP...]] [STEP...]
#
# Steps, all by default, or only those named:
#   json_reader json_writer storage_exec capture_writer ingestion_refresh
#                    micro-benchmark binaries (bench/<name>.cpp); "json" names
#                    both JSON ones, "micro" all of them
#   capture_compare  bench/capture_writer_compare.py (writer against the bare APIs)
#   e2e              bench/ingest_e2e.py (simulator against the server on SQLite)
#   refresh          bench/refresh_wrk.sh (/refresh against nginx)
#   query            bench/query_endpoints.py (endpoints against their bare SQL)
#   scale            bench/query_scale.py (the UI's calls at 10 M..200 M rows, the
#                    writer, ingestion and load at the largest size); only when
#                    named, or with --quick (small sizes); SCALE_DB_DIR (default
#                    $BUILD_DIR/scale-db) holds its databases
#   soak             bench/soak.py (50 instruments for 30 minutes: memory,
#                    descriptors, every due frame, ack p99 drift); only when named
# --quick shortens the end-to-end runs. BUILD_DIR (default build-bench) is the
# build directory. Micro-benchmarks run pinned to BENCH_CPU (default 1).
# Full logs go to $BUILD_DIR/bench-results/.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
BENCH_CPU="${BENCH_CPU:-1}"
MICRO=(json_reader json_writer storage_exec capture_writer ingestion_refresh)
ALL=("${MICRO[@]}" capture_compare e2e refresh query)
# Named steps not in the default run; scale at full size takes hours.
OPTIONAL=(scale soak)

QUICK=""
SKIP=()
WANT=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=--quick ;;
    --skip) shift; IFS=, read -r -a more <<<"${1:-}"; SKIP+=("${more[@]}") ;;
    --skip=*) IFS=, read -r -a more <<<"${1#--skip=}"; SKIP+=("${more[@]}") ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    json) WANT+=(json_reader json_writer) ;;
    micro) WANT+=("${MICRO[@]}") ;;
    *)
      if [[ " ${ALL[*]} ${OPTIONAL[*]} " != *" $1 "* ]]; then echo "bench.sh: unknown step '$1'" >&2; exit 2; fi
      WANT+=("$1") ;;
  esac
  shift
done
expand() {  # group names in the skip list
  local out=() s
  for s in "$@"; do
    case "$s" in json) out+=(json_reader json_writer) ;; micro) out+=("${MICRO[@]}") ;; *) out+=("$s") ;; esac
  done
  echo "${out[@]}"
}
read -r -a SKIP <<<"$(expand "${SKIP[@]}")"
if [ ${#WANT[@]} -eq 0 ]; then
  WANT=("${ALL[@]}")
  # The full-size scale step is opt-in; its quick form runs with the rest.
  [ -n "$QUICK" ] && WANT+=(scale)
fi
wanted() {
  [[ " ${WANT[*]} " == *" $1 "* ]] && [[ " ${SKIP[*]} " != *" $1 "* ]]
}

# PostgreSQL for the writer and query comparisons.
if wanted capture_compare || wanted query || wanted capture_writer || wanted scale; then
  if [ -z "${VARNODEL_TEST_PG:-}" ]; then
    if VARNODEL_TEST_PG="$(bash .ci/pg-setup.sh | tail -1)"; then
      export VARNODEL_TEST_PG
    else
      echo "bench.sh: PostgreSQL could not be started; its sides are skipped" >&2
    fi
  fi
fi

targets=(varnodel varnodel-sim)
for b in "${MICRO[@]}"; do wanted "$b" && targets+=("bench_$b"); done
wanted capture_compare && targets+=(bench_capture_writer)
wanted scale && targets+=(scale_seed)
GEN=()
command -v ninja >/dev/null && [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && GEN=(-G Ninja)
cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
OUT="$BUILD_DIR/bench-results"
mkdir -p "$OUT"
echo "== building ${targets[*]} (log: $OUT/build.txt)"
if ! cmake --build "$BUILD_DIR" -j2 --target "${targets[@]}" >"$OUT/build.txt" 2>&1; then
  grep -E 'error|FAILED' "$OUT/build.txt" | head -20
  exit 1
fi
SUMMARY=()
note() { SUMMARY+=("$1"); }
echo "== machine: $(nproc) cores; $(uptime)"

for b in "${MICRO[@]}"; do
  wanted "$b" || continue
  bin="$BUILD_DIR/bench/bench_$b"
  if [ ! -x "$bin" ]; then note "$b: not built (Google Benchmark missing?)"; continue; fi
  echo "== micro-benchmark $b (cpu $BENCH_CPU)"
  if taskset -c "$BENCH_CPU" "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      2>&1 | tee "$OUT/$b.txt"; then
    note "$b: ran, $(grep -c '_median' "$OUT/$b.txt") medians in $OUT/$b.txt"
  else
    note "$b: FAILED (see $OUT/$b.txt)"
  fi
done

if wanted capture_compare; then
  if [ -f bench/capture_writer_compare.py ]; then
    echo "== capture writer against the bare database APIs"
    if BENCH_CPU="$BENCH_CPU" /usr/bin/python3 bench/capture_writer_compare.py "$BUILD_DIR" 2>&1 | tee "$OUT/capture_compare.txt"; then
      while IFS= read -r line; do note "capture_compare: $line"; done < <(grep -E '=' "$OUT/capture_compare.txt" | grep -E '^(SQLite|PostgreSQL)')
      note "capture_compare targets: SQLite processRow/direct >= 0.9, PostgreSQL processRow/oneAtATime >= 10"
    else
      note "capture_compare: FAILED (see $OUT/capture_compare.txt)"
    fi
  else
    note "capture_compare: bench/capture_writer_compare.py not present"
  fi
fi

if wanted e2e; then
  echo "== ingestion end to end"
  if /usr/bin/python3 bench/ingest_e2e.py --build "$BUILD_DIR" $QUICK --json "$OUT/e2e.json" 2>&1 | tee "$OUT/e2e.txt"; then
    while IFS= read -r line; do note "e2e: $line"; done < <(grep -E 'every due frame stored|ack latency|RSS|saturation point|^RESULT' "$OUT/e2e.txt" | sed 's/^ *//')
  else
    note "e2e: FAILED (see $OUT/e2e.txt)"
  fi
fi

if wanted refresh; then
  echo "== /refresh against nginx"
  if bash bench/refresh_wrk.sh "$BUILD_DIR" 2>&1 | tee "$OUT/refresh.txt"; then
    note "refresh: $(grep 'median:' "$OUT/refresh.txt" | sed 's/^ *median: //')"
  else
    note "refresh: FAILED (see $OUT/refresh.txt)"
  fi
fi

if wanted query; then
  q=$(ls bench/query_endpoints.* 2>/dev/null | head -1)
  if [ -n "$q" ]; then
    echo "== query endpoints against their bare SQL"
    case "$q" in
      *.py) cmd=(/usr/bin/python3 "$q" --bin "$BUILD_DIR/varnodel") ;;
      *) cmd=(bash "$q" "$BUILD_DIR") ;;
    esac
    if "${cmd[@]}" 2>&1 | tee "$OUT/query.txt"; then
      # Result lines: endpoint, answer size in MB, endpoint s, bare SQL s, ratio.
      worst=$(awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[0-9.]+MB$/) print $(i + 3)}' "$OUT/query.txt" | sort -g | tail -1)
      flagged=$(grep -c '> 1.3x' "$OUT/query.txt" || true)
      note "query: worst endpoint/bare-SQL ratio ${worst:-?} (target <= 1.3); flagged lines: $flagged; see $OUT/query.txt"
    else
      note "query: FAILED (see $OUT/query.txt)"
    fi
  else
    note "query: no bench/query_endpoints.* present"
  fi
fi

if wanted scale; then
  echo "== the UI's calls as the database grows (bench/query_scale.py $QUICK)"
  if /usr/bin/python3 bench/query_scale.py --build "$BUILD_DIR" --db-dir "${SCALE_DB_DIR:-$BUILD_DIR/scale-db}" \
      $QUICK --json "$OUT/scale.json" 2>&1 | tee "$OUT/scale.txt"; then
    while IFS= read -r line; do note "scale: ${line#RESULT scale }"; done < <(grep '^RESULT scale' "$OUT/scale.txt")
    note "scale targets: keyed calls <= 100 ms at the largest size, growth <= 1.5x; writer >= 0.9; load p99 <= 120 ms"
  else
    note "scale: FAILED (see $OUT/scale.txt)"
  fi
fi

if wanted soak; then
  echo "== soak (bench/soak.py, 30 minutes)"
  if /usr/bin/python3 bench/soak.py --build "$BUILD_DIR" --json "$OUT/soak.json" 2>&1 | tee "$OUT/soak.txt"; then
    note "soak: every check held; see $OUT/soak.txt"
  else
    note "soak: FAILED (see $OUT/soak.txt)"
  fi
  while IFS= read -r line; do note "soak: $line"; done < <(grep -E 'RSS after|open fds|ack p99' "$OUT/soak.txt" | sed 's/^ *//')
fi

echo
echo "== summary ($(cut -d' ' -f1-3 /proc/loadavg) load at the end)"
for s in "${SUMMARY[@]}"; do echo "  $s"; done
