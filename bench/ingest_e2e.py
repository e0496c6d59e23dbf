#!/usr/bin/python3
"""End-to-end ingestion: varnodel-sim against one server on SQLite.

    bench/ingest_e2e.py [--build build-bench] [--instruments 50] [--duration 60]
                        [--dsn default|wal|both] [--saturation 60,80,90,100,110,120]
                        [--sat-duration 25] [--quick] [--json out.json]
                        [--from-db FILE]

One run: a fresh server (default save interval 5, one data-phase frame in six
stored) in a scratch directory, the simulator playing N instruments at 10
frames/s. The server may use both cores (its database thread then has one
to itself, as on any machine of two cores or more); the simulator is pinned
to the second, which it shares with the server's network threads. Pass
--server-cpu 0 to see the server confined to one core. After the run
the stored capture_points rows are joined with the simulator's latency log
on (sn, unixtime1):

  * every due frame stored: the rows stored as data frames must number
    (data frames handled in the data phase) // 6, none missing;
  * ack latency p99 of frames not due (target <= 105 ms) and of due frames
    (target <= 120 ms), leaving out the first --warmup seconds, when every
    instrument connects and sends its 4096-value axis frame at once;
  * server resident memory per connection (VmRSS before connecting against
    the highest sample while the instruments are connected).

The saturation search then runs shorter runs at rising instrument counts and
reports the largest count at which every due frame is stored with a due
p99 under 150 ms (a step that misses is run once more, --sat-retries, since
one stall of a shared machine can spoil a run). It runs on WAL+NORMAL unless
--sat-dsn says otherwise: with the plain file (rollback journal, synchronous
FULL) every stored frame costs several fsyncs, and the disk rather than the
server sets the ceiling.

--from-db FILE starts every run from a copy of that SQLite database (in WAL
mode) instead of an empty one: only the rows added during the run are
joined with the log.

Runs in a private network namespace so that port 8010 is free.
"""
import argparse
import csv
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from benchlib import Sampler, reexec_in_namespace, wait_for_port

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PORT = 8010
SAVE_INTERVAL = 5  # the server's default; one frame in SAVE_INTERVAL + 1 is due

DSNS = {
    "default": "bench.db",
    "wal": "file:bench.db?_journal_mode=WAL&_synchronous=NORMAL",
}

TARGET_NOT_DUE_P99 = 105.0
TARGET_DUE_P99 = 120.0
SATURATION_DUE_P99 = 150.0


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def percentile(values, q):
    """Nearest-rank percentile; None for an empty list."""
    if not values:
        return None
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(q * len(s) + 0.5)) - 1))
    return s[k]


def read_latency_log(path):
    """{(sn, unixtime1): (kind, latency_ms)} of every acknowledged frame."""
    out = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            out[(row["sn"], int(row["unixtime1"]))] = (row["kind"], float(row["latency_ms"]))
    return out


def stored_rows(db_path, cp_after=0, x_after=0):
    """(sn, unixtime1, stored_as) of every capture_points row with an id above
    cp_after; stored_as is "axis" for a row that opened its batch with X values
    (data_x1 rows above x_after), else "data". The ids a database held before
    the run are left out, so a copy of a large database costs no scan."""
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        rows = con.execute("SELECT id, sn, unixtime1, batch_counter FROM capture_points WHERE id > ?",
                           (cp_after,)).fetchall()
        with_x = {b for (b,) in con.execute("SELECT DISTINCT batch_counter FROM data_x1 WHERE id > ?",
                                            (x_after,))}
    finally:
        con.close()
    first = {}
    for row_id, _, _, batch in rows:
        if batch not in first or row_id < first[batch]:
            first[batch] = row_id
    return [(sn, t, "axis" if first[batch] == row_id and batch in with_x else "data")
            for row_id, sn, t, batch in rows]


def id_marks(db_path):
    """Highest capture_points and data_x1 ids of a database, (0, 0) when empty."""
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        return tuple(con.execute(f"SELECT COALESCE(MAX(id), 0) FROM {t}").fetchone()[0]
                     for t in ("capture_points", "data_x1"))
    finally:
        con.close()


def copy_db(src, dst):
    """The database file and its write-ahead log, if one is left."""
    shutil.copyfile(src, dst)
    if os.path.exists(src + "-wal"):
        shutil.copyfile(src + "-wal", dst + "-wal")


def judge(acks, rows, summary, start_ms, warmup_s, server_alive):
    """Joins the simulator's latency log with the stored rows: whether every
    due frame was stored, and the ack latencies by kind after the warm-up."""
    stored_as = {}
    for sn, t, kind in rows:
        stored_as[(sn, t)] = kind
    sent_kinds = {}
    for key, (kind, _) in acks.items():
        sent_kinds[kind] = sent_kinds.get(kind, 0) + 1
    # Phases are process-wide and frames of different connections
    # interleave: a data frame that meets the axis phase is stored as an
    # axis frame (unpaused, not counted by the decimation), and an axis
    # frame that meets the data phase again is paused and counted like a
    # data frame. So the frames counted are all those not stored as axis.
    data_as_axis = sum(1 for key, (kind, _) in acks.items()
                       if kind == "data" and stored_as.get(key) == "axis")
    axis_in_data_phase = sum(1 for key, (kind, _) in acks.items()
                             if kind == "axis" and stored_as.get(key) != "axis")
    stored_axis_matched = sum(1 for key in acks if stored_as.get(key) == "axis")
    data_in_data_phase = len(acks) - stored_axis_matched
    expected_due = data_in_data_phase // (SAVE_INTERVAL + 1)
    due_lat, not_due_lat, axis_lat = [], [], []
    settled_ms = start_ms + int(warmup_s * 1000)
    for key, (kind, lat) in acks.items():
        if key[1] < settled_ms:
            continue  # all instruments connect and send their axis at once
        s = stored_as.get(key)
        if kind == "axis" or s == "axis":
            axis_lat.append(lat)
        elif s == "data":
            due_lat.append(lat)
        else:
            not_due_lat.append(lat)
    stored_data = sum(1 for k in stored_as.values() if k == "data")
    stored_axis = sum(1 for k in stored_as.values() if k == "axis")
    unknown = sum(1 for key in stored_as if key not in acks)
    res = {
        "data_stored_as_axis": data_as_axis,
        "axis_in_data_phase": axis_in_data_phase,
        "expected_due": expected_due,
        "stored_data": stored_data,
        "stored_axis": stored_axis,
        "stored_unmatched": unknown,
        "axis_sent_log": sent_kinds.get("axis", 0),
        "p99_not_due": percentile(not_due_lat, 0.99),
        "p50_not_due": percentile(not_due_lat, 0.50),
        "p99_due": percentile(due_lat, 0.99),
        "p50_due": percentile(due_lat, 0.50),
        "max_due": max(due_lat) if due_lat else None,
        "p99_axis": percentile(axis_lat, 0.99),
    }
    # Every due frame is stored, nothing more, and the stored axis rows
    # are the axis frames sent plus the data frames met in the axis phase.
    res["all_due_stored"] = (
        server_alive and summary["unacked"] == 0 and unknown == 0 and stored_data == expected_due
        and len(acks) == (summary["axis_sent"] or 0) + (summary["data_sent"] or 0))
    return res


def parse_sim_summary(text):
    def grab(pattern, cast=int):
        m = re.search(pattern, text)
        return cast(m.group(1)) if m else None
    return {
        "axis_sent": grab(r"frames sent:\s+\d+ \(axis (\d+)"),
        "data_sent": grab(r"frames sent:\s+\d+ \(axis \d+, data (\d+)"),
        "acked": grab(r"frames acknowledged:\s+(\d+)"),
        "unacked": grab(r"frames unacknowledged:\s+(\d+)"),
        "late": grab(r"slots missed \(late\):\s+(\d+)"),
        "held": grab(r"sends held \(ack lag\):\s+(\d+)"),
        "axis_requests": grab(r"axis requests seen:\s+(\d+)"),
        "failures": grab(r"connections:\s+\d+ opened, (\d+) failed"),
        "disconnects": grab(r"failed, (\d+) disconnected"),
    }


def run_once(args, dsn_name, instruments, duration):
    """One server, one simulator run; returns a dict of results."""
    work = tempfile.mkdtemp(prefix="varnodel-e2e-", dir=args.workdir)
    try:
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"db_type": "sqlite", "sqlite": {"dsn": DSNS[dsn_name]}}, f)
        marks = (0, 0)
        if args.from_db:
            copy_db(args.from_db, os.path.join(work, "bench.db"))
            marks = id_marks(os.path.join(work, "bench.db"))
        server_out = open(os.path.join(work, "server.out"), "wb")
        server_err = open(os.path.join(work, "server.err"), "wb")
        server = subprocess.Popen(["taskset", "-c", args.server_cpu, args.bin], cwd=work,
                                  stdout=server_out, stderr=server_err)
        try:
            # A large database may take the server's start-up a while.
            if not wait_for_port(timeout=1800 if args.from_db else 15):
                raise RuntimeError("server did not listen")
            time.sleep(0.3)
            rss_before = rss_kb(server.pid)
            log_path = os.path.join(work, "latency.csv")
            load_samples = [load1()]
            rss_samples = []
            start_ms = int(time.time() * 1000)
            sim = subprocess.Popen(
                ["taskset", "-c", args.sim_cpu, args.sim, "-n", str(instruments), "--rate", "10",
                 "--duration", str(duration), "--latency-log", log_path, "--quiet",
                 "--drain-timeout", "30"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

            def sample():
                r = rss_kb(server.pid)
                if r is not None:
                    rss_samples.append(r)
                load_samples.append(load1())
            with Sampler(1.0, sample):
                sim_out, sim_err = sim.communicate()
            server_alive = server.poll() is None
        finally:
            if server.poll() is None:
                server.send_signal(signal.SIGKILL)
                server.wait()
            server_out.close()
            server_err.close()

        summary = parse_sim_summary(sim_out)
        acks = read_latency_log(log_path)
        rows = stored_rows(os.path.join(work, "bench.db"), *marks)

        rss_peak = max(rss_samples) if rss_samples else None
        res = {
            "dsn": dsn_name,
            "instruments": instruments,
            "duration_s": duration,
            "server_alive": server_alive,
            "sim_exit": sim.returncode,
            **summary,
            **judge(acks, rows, summary, start_ms, args.warmup, server_alive),
            "rss_before_kb": rss_before,
            "rss_peak_kb": rss_peak,
            "rss_per_conn_kb": (rss_peak - rss_before) / instruments if rss_peak and rss_before else None,
            "load_max": max(load_samples),
            "load_mean": sum(load_samples) / len(load_samples),
        }
        if not server_alive or sim.returncode not in (0,):
            res["sim_stderr_tail"] = sim_err[-2000:]
            with open(os.path.join(work, "server.err"), errors="replace") as f:
                res["server_stderr_tail"] = f.read()[-2000:]
        return res
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def fmt(v, form=".1f"):
    return "-" if v is None else format(v, form)


def report(res, due_target, not_due_target):
    ok_due = res["p99_due"] is not None and res["p99_due"] <= due_target
    ok_not_due = not_due_target is None or (res["p99_not_due"] is not None and res["p99_not_due"] <= not_due_target)
    print(f"  [{res['dsn']}] {res['instruments']} instruments x {res['duration_s']} s"
          f"  load avg max {res['load_max']:.2f} mean {res['load_mean']:.2f}")
    print(f"    frames sent: axis {res['axis_sent']}, data {res['data_sent']}; unacked {res['unacked']},"
          f" late slots {res['late']}, held {res['held']}, axis requests {res['axis_requests']},"
          f" disconnects {res['disconnects']}, server alive {res['server_alive']}")
    print(f"    stored: data {res['stored_data']} (expected {res['expected_due']}),"
          f" axis {res['stored_axis']} (axis frames sent {res['axis_sent_log']}, of them met the data phase"
          f" {res['axis_in_data_phase']}; data frames met the axis phase {res['data_stored_as_axis']}),"
          f" unmatched {res['stored_unmatched']}"
          f"  -> every due frame stored: {'yes' if res['all_due_stored'] else 'NO'}")
    print(f"    ack latency ms (after warm-up): not due p50 {fmt(res['p50_not_due'])} p99 {fmt(res['p99_not_due'])}"
          + (f" (target <= {not_due_target:g}: {'ok' if ok_not_due else 'MISSED'})" if not_due_target else "")
          + f"; due p50 {fmt(res['p50_due'])} p99 {fmt(res['p99_due'])} max {fmt(res['max_due'])}"
          f" (target <= {due_target:g}: {'ok' if ok_due else 'MISSED'}); axis p99 {fmt(res['p99_axis'])}")
    if res["rss_per_conn_kb"] is not None:
        print(f"    server RSS: {res['rss_before_kb']} kB before, peak {res['rss_peak_kb']} kB,"
              f" {res['rss_per_conn_kb']:.0f} kB per connection")
    for k in ("sim_stderr_tail", "server_stderr_tail"):
        if res.get(k):
            print(f"    {k}:\n" + "\n".join("      " + l for l in res[k].splitlines()[-10:]))
    sys.stdout.flush()
    return res["all_due_stored"] and ok_due and ok_not_due


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    p.add_argument("--instruments", type=int, default=50)
    p.add_argument("--duration", type=int, default=60)
    p.add_argument("--dsn", choices=["default", "wal", "both"], default="both")
    p.add_argument("--saturation", default="60,80,90,100,110,120",
                   help="instrument counts to try, ascending; empty to skip")
    p.add_argument("--sat-duration", type=int, default=25)
    p.add_argument("--sat-dsn", choices=["default", "wal"], default="wal")
    p.add_argument("--sat-retries", type=int, default=1,
                   help="times a step that misses is run again before the search stops")
    p.add_argument("--warmup", type=float, default=3.0,
                   help="seconds at the start whose frames count for storage but not for latency")
    p.add_argument("--quick", action="store_true", help="20 s main run, 15 s saturation runs")
    p.add_argument("--server-cpu", default="0,1", help="cores the server may use (taskset list)")
    p.add_argument("--sim-cpu", default="1", help="cores the simulator may use")
    p.add_argument("--workdir", default=None, help="where the scratch databases go (default: system temp)")
    p.add_argument("--keep", action="store_true", help="keep the scratch directories")
    p.add_argument("--from-db", help="start each run from a copy of this SQLite database (WAL mode)")
    p.add_argument("--json", help="write all results to this file")
    args = p.parse_args()
    if args.quick:
        args.duration = min(args.duration, 20)
        args.sat_duration = min(args.sat_duration, 15)
    if args.from_db:
        args.from_db = os.path.abspath(args.from_db)
        if not os.path.isfile(args.from_db):
            sys.exit(f"missing {args.from_db}")
        if args.dsn != "wal" or args.sat_dsn != "wal":
            # The copy keeps the journal mode it was written with.
            args.dsn = args.sat_dsn = "wal"
            print("  --from-db: runs on the WAL DSN only", flush=True)
    args.build = os.path.abspath(args.build)  # the server runs in its scratch directory
    args.bin = os.path.join(args.build, "varnodel")
    args.sim = os.path.join(args.build, "varnodel-sim")
    for b in (args.bin, args.sim):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the varnodel and varnodel-sim targets first")
    reexec_in_namespace()

    results = {"main": [], "saturation": []}
    print(f"== ingestion end to end (server on cpu {args.server_cpu}, sim on cpu {args.sim_cpu}) ==")
    print(f"  uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    main_ok = True
    for dsn in (["default", "wal"] if args.dsn == "both" else [args.dsn]):
        res = run_once(args, dsn, args.instruments, args.duration)
        results["main"].append(res)
        main_ok = report(res, TARGET_DUE_P99, TARGET_NOT_DUE_P99) and main_ok

    counts = [int(c) for c in args.saturation.split(",") if c.strip()]
    best = None
    if counts:
        print(f"== saturation: {args.sat_dsn} dsn, {args.sat_duration} s per step,"
              f" due p99 < {SATURATION_DUE_P99:g} ms and every due frame stored ==")
        for n in counts:
            ok = False
            for attempt in range(1 + args.sat_retries):
                if attempt:
                    print(f"  repeating {n} instruments: one stall of the shared machine can spoil a run")
                res = run_once(args, args.sat_dsn, n, args.sat_duration)
                res["attempt"] = attempt + 1
                results["saturation"].append(res)
                ok = report(res, SATURATION_DUE_P99, None) and res["p99_due"] < SATURATION_DUE_P99
                if ok:
                    break
            if not ok:
                break
            best = n
        print(f"  saturation point: {best if best is not None else 'below ' + str(counts[0])}"
              f" instruments (target >= 85)")
    results["saturation_point"] = best
    results["main_ok"] = main_ok
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(f"RESULT ingest_e2e main={'ok' if main_ok else 'MISSED'} saturation={best}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
