#!/usr/bin/python3
"""What keeping the /metrics counters costs the ingest path: the ingestion
benchmark (bench/ingest_e2e.py) on two server binaries in the same run,
alternating, one built with the counters and one without (for instance the
commit before them).

    bench/metrics_cost.py --with build-bench/varnodel --without OTHER/varnodel
                          [--sim build-bench/varnodel-sim] [--rounds 3]
                          [--instruments 50] [--duration 30]
                          [--saturation 80,100,120] [--sat-duration 20]

Each round runs both binaries (the order swapped every round) at
--instruments for the p99 of due and other frames, then at each
--saturation count, recording whether every due frame was stored with a due
p99 under 150 ms (ingest_e2e's saturation rule). Reports per binary the
medians over the rounds and the ratio with/without; the largest count that
held in the majority of rounds is each one's saturation point. Runs in a
private network namespace.
"""
import argparse
import os
import statistics
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import reexec_in_namespace  # noqa: E402
from ingest_e2e import SATURATION_DUE_P99, run_once  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--with", dest="with_bin", required=True)
    ap.add_argument("--without", dest="without_bin", required=True)
    ap.add_argument("--sim", default=os.path.join(os.path.dirname(HERE), "build-bench", "varnodel-sim"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--instruments", type=int, default=50)
    ap.add_argument("--duration", type=int, default=30)
    ap.add_argument("--saturation", default="80,100,120")
    ap.add_argument("--sat-duration", type=int, default=20)
    ap.add_argument("--server-cpu", default="0,1")
    ap.add_argument("--sim-cpu", default="1")
    args = ap.parse_args()
    bins = {"with": os.path.abspath(args.with_bin), "without": os.path.abspath(args.without_bin)}
    sim = os.path.abspath(args.sim)
    reexec_in_namespace()
    counts = [int(c) for c in args.saturation.split(",") if c.strip()]

    p99 = {k: {"due": [], "not_due": []} for k in bins}
    held = {k: {n: 0 for n in counts} for k in bins}
    for r in range(args.rounds):
        order = ["with", "without"] if r % 2 == 0 else ["without", "with"]
        for name in order:
            run_args = types.SimpleNamespace(bin=bins[name], sim=sim, server_cpu=args.server_cpu,
                                             sim_cpu=args.sim_cpu, warmup=3.0, workdir=None, from_db=None,
                                             keep=False)
            res = run_once(run_args, "wal", args.instruments, args.duration)
            p99[name]["due"].append(res["p99_due"])
            p99[name]["not_due"].append(res["p99_not_due"])
            line = (f"round {r + 1} {name:7s}: {args.instruments} instruments p99 due {res['p99_due']} ms,"
                    f" not due {res['p99_not_due']} ms, all due stored {res['all_due_stored']};")
            for n in counts:
                s = run_once(run_args, "wal", n, args.sat_duration)
                ok = bool(s["all_due_stored"]) and s["p99_due"] is not None and s["p99_due"] < SATURATION_DUE_P99
                held[name][n] += ok
                line += f" {n}: {'held' if ok else 'missed'} (p99 due {s['p99_due']})"
            print(line, flush=True)

    print("== medians over %d rounds (WAL DSN)" % args.rounds)
    med = {k: {s: statistics.median(v for v in p99[k][s] if v is not None) for s in ("due", "not_due")}
           for k in bins}
    for s in ("due", "not_due"):
        print(f"  p99 {s:7s}: with {med['with'][s]:.1f} ms, without {med['without'][s]:.1f} ms,"
              f" ratio {med['with'][s] / med['without'][s]:.3f}")
    for k in bins:
        point = max([n for n in counts if held[k][n] * 2 > args.rounds] or [0])
        print(f"  saturation {k:7s}: {point or 'below ' + str(counts[0])} instruments"
              f" (held per count: {held[k]})")


if __name__ == "__main__":
    main()
