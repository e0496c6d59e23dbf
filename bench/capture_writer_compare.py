#!/usr/bin/env python3
"""Runs bench_capture_writer pinned to one core with interleaved repetitions
and prints the median frames/s of each side and the ratios that matter:

  SQLite:     processRow / direct C API      (target: at least 0.9)
  PostgreSQL: processRow / one round trip per row   (target: at least 10)
              processRow / libpq pipeline    (the layer's own overhead)

Usage: bench/capture_writer_compare.py BUILD_DIR [extra benchmark flags]
PostgreSQL sides need VARNODEL_BENCH_PG or VARNODEL_TEST_PG.
"""
import json
import os
import statistics
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.join(sys.argv[1], "bench", "bench_capture_writer")
    cmd = ["taskset", "-c", os.environ.get("BENCH_CPU", "1"), binary,
           "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
           "--benchmark_format=json"] + sys.argv[2:]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    runs, cpu, server = {}, {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or "error_occurred" in b:
            continue
        runs.setdefault(b["run_name"], []).append(b["frames/s"])
        cpu.setdefault(b["run_name"], []).append(b["cpu_time"] / 1e6)  # ns -> ms
        if "server_ms/frame" in b:
            server.setdefault(b["run_name"], []).append(b["server_ms/frame"])
    med = {name: statistics.median(v) for name, v in runs.items()}
    medCpu = {name: statistics.median(v) for name, v in cpu.items()}
    medServer = {name: statistics.median(v) for name, v in server.items()}

    def side(prefix, kind, suffix="", table=med):
        for name, value in table.items():
            if name.startswith(f"{prefix}/{kind}{suffix}"):
                return value
        return None

    for name in sorted(med):
        extra = f"  server {medServer[name]:.1f} ms/frame" if name in medServer else ""
        print(f"{name:62s} {med[name]:8.2f} frames/s  client CPU {medCpu[name]:6.2f} ms/frame{extra}"
              f"  (runs: {', '.join(f'{x:.1f}' for x in runs[name])})")
    print()
    for kind in ("axis", "data"):
        for sync, label in (("0", "defaults"), ("1", "WAL+NORMAL"), ("2", "no sync")):
            w, d = side("BM_SQLite_processRow", kind, f"/sync:{sync}"), side("BM_SQLite_direct", kind, f"/sync:{sync}")
            if w and d:
                wc = side("BM_SQLite_processRow", kind, f"/sync:{sync}", medCpu)
                dc = side("BM_SQLite_direct", kind, f"/sync:{sync}", medCpu)
                print(f"SQLite {kind} {label}: processRow/direct = {w / d:.3f} frames/s, "
                      f"{dc / wc:.3f} by CPU time per frame")
        p, o, l = (side("BM_Postgres_processRow", kind), side("BM_Postgres_oneAtATime", kind),
                   side("BM_Postgres_pipelined", kind))
        if p and o:
            print(f"PostgreSQL {kind}: processRow/oneAtATime = {p / o:.2f}")
        if p and l:
            print(f"PostgreSQL {kind}: processRow/libpq pipeline = {p / l:.3f}")


if __name__ == "__main__":
    main()
