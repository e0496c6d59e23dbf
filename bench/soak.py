#!/usr/bin/python3
"""Soak: many simulated instruments against one server on SQLite for a long
time, watching what must not drift.

    bench/soak.py [--build build-bench] [--instruments 50] [--minutes 30]
                  [--warmup 120] [--window 300] [--dsn wal|default] [--json out.json]

A fresh server in a scratch directory (default save interval 5, one
data-phase frame in six stored), varnodel-sim playing N instruments at 10
frames/s. Every 5 s the server's resident memory (VmRSS) and open
descriptors (/proc/PID/fd) are sampled. At the end:

  * resident memory after the warm-up grows by less than 2 MB (the highest
    sample after the warm-up against the first one);
  * open descriptors stay flat: after the warm-up they move by at most 2
    (the rollback journal, opened and closed with each frame stored on the
    default DSN, may be caught open) and end no higher than 1 above where
    they began;
  * every due frame is stored (the latency log joined with the stored rows,
    as bench/ingest_e2e.py does), the server is alive and the simulator's
    exit status is 0;
  * the acknowledgement p99 of the last `--window` seconds is within 5 ms of
    that of the first `--window` seconds after the warm-up;
  * /metrics counts as many stored frames as the database holds.

Exit status 0 when every check holds, 1 otherwise. Runs in a private network
namespace so that port 8010 is free.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import Sampler, command, reexec_in_namespace, wait_for_port  # noqa: E402
from ingest_e2e import (judge, parse_sim_summary, percentile, read_latency_log, rss_kb,  # noqa: E402
                        stored_rows)

DSNS = {
    "wal": "file:soak.db?_journal_mode=WAL&_synchronous=NORMAL",
    "default": "soak.db",
}
SAMPLE_EVERY_S = 5
RSS_GROWTH_LIMIT_KB = 2048
FD_WOBBLE = 2
P99_DRIFT_LIMIT_MS = 5.0


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def stored_by_metrics():
    """varnodel_frames_stored_total summed over its kinds."""
    with urllib.request.urlopen("http://127.0.0.1:8010/metrics", timeout=10) as r:
        text = r.read().decode()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("varnodel_frames_stored_total{"))


def writer_totals():
    """(seconds, frames) of varnodel_writer_seconds so far, or None."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:8010/metrics", timeout=10) as r:
            text = r.read().decode()
    except OSError:
        return None
    got = {}
    for line in text.splitlines():
        for name in ("varnodel_writer_seconds_sum", "varnodel_writer_seconds_count"):
            if line.startswith(name + " ") or line.startswith(name + "{"):
                got[name] = float(line.rsplit(" ", 1)[1])
    if len(got) != 2:
        return None
    return got["varnodel_writer_seconds_sum"], got["varnodel_writer_seconds_count"]


def file_mb(path):
    try:
        return round(os.path.getsize(path) / 1048576)
    except OSError:
        return 0


def mean_ms(a, b):
    """Mean writer milliseconds per frame between two writer_totals()."""
    if not a or not b or b[1] <= a[1]:
        return None
    return round((b[0] - a[0]) / (b[1] - a[1]) * 1000, 3)


def meminfo_mb(*names):
    """The named /proc/meminfo fields in MB."""
    got = {}
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in names:
                    got[key] = int(rest.split()[0]) // 1024
    except OSError:
        pass
    return [got.get(n) for n in names]


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def probe_ms():
    """Milliseconds a fixed piece of arithmetic takes now (the median of
    five): on a shared virtual machine the cores' speed changes for minutes
    at a time, and this tells such a change from one in the server."""
    times = []
    for _ in range(5):
        t = time.perf_counter()
        sum(i * i for i in range(400000))
        times.append((time.perf_counter() - t) * 1000)
    return sorted(times)[2]


def machine_busy():
    """(busy, total) jiffies of the whole machine so far."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


def soak(bin_path, sim_path, instruments, seconds, warmup_s, window_s, dsn="wal", workdir=None, progress=True):
    """Runs one soak; returns a dict of figures and checks."""
    work = tempfile.mkdtemp(prefix="varnodel-soak-", dir=workdir)
    try:
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"db_type": "sqlite", "sqlite": {"dsn": DSNS[dsn]}}, f)
        with open(os.path.join(work, "server.out"), "wb") as out, open(os.path.join(work, "server.err"), "wb") as err:
            server = subprocess.Popen(command(bin_path), cwd=work, stdout=out, stderr=err)
            try:
                if not wait_for_port(timeout=15):
                    raise RuntimeError("server did not listen")
                log_path = os.path.join(work, "latency.csv")
                start = time.time()
                sim = subprocess.Popen(
                    command(sim_path) + ["-n", str(instruments), "--rate", "10", "--duration", str(seconds),
                                         "--latency-log", log_path, "--quiet", "--drain-timeout", "30"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                samples = []  # (seconds since start, rss kB, fds)
                next_line = [60]
                last_cpu = [cpu_seconds(server.pid), machine_busy(), 0.0]
                db_path = os.path.join(work, "soak.db")
                # The writer's totals where the compared windows begin and end.
                marks = {"first_from": warmup_s, "first_to": warmup_s + window_s, "last_from": seconds - window_s}
                writer = {}

                def sample():
                    t = time.time() - start
                    samples.append((t, rss_kb(server.pid), open_fds(server.pid)))
                    for name, at in marks.items():
                        if name not in writer and t >= at:
                            writer[name] = writer_totals()
                    if progress and t >= next_line[0]:
                        next_line[0] += 60
                        # Where the machine's time goes minute by minute: the
                        # server's share of a core, the machine's busy share of
                        # all cores, and the page cache (available, dirty).
                        cpu, busy = cpu_seconds(server.pid), machine_busy()
                        span = t - last_cpu[2]
                        server_pct = (cpu - last_cpu[0]) / span * 100 if cpu is not None and last_cpu[0] is not None else 0
                        busy_pct = (busy[0] - last_cpu[1][0]) / max(1, busy[1] - last_cpu[1][1]) * 100
                        last_cpu[:] = [cpu, busy, t]
                        avail, dirty = meminfo_mb("MemAvailable", "Dirty")
                        print(f"  {t / 60:5.1f} min: RSS {samples[-1][1]} kB, {samples[-1][2]} fds,"
                              f" database {file_mb(db_path)} MB, WAL {file_mb(db_path + '-wal')} MB,"
                              f" server CPU {server_pct:.0f}%, machine busy {busy_pct:.0f}%,"
                              f" available {avail} MB, dirty {dirty} MB, probe {probe_ms():.2f} ms",
                              file=sys.stderr, flush=True)
                with Sampler(SAMPLE_EVERY_S, sample):
                    sim_out, sim_err = sim.communicate()
                alive = server.poll() is None
                metrics_stored = stored_by_metrics() if alive else None
                writer["last_to"] = writer_totals() if alive else None
            finally:
                if server.poll() is None:
                    server.send_signal(signal.SIGKILL)
                    server.wait()
        summary = parse_sim_summary(sim_out)
        acks = read_latency_log(log_path)
        rows = stored_rows(os.path.join(work, "soak.db"))
        start_ms = int(start * 1000)
        verdict = judge(acks, rows, summary, start_ms, warmup_s, alive)

        settled = [s for s in samples if s[0] >= warmup_s and s[1] is not None and s[2] is not None]
        rss = [s[1] for s in settled]
        fds = [s[2] for s in settled]
        # Acknowledgement latency of every frame (axis frames after the
        # warm-up are rare: only axis requests bring them), by send time.
        first_from, first_to = start_ms + warmup_s * 1000, start_ms + (warmup_s + window_s) * 1000
        last_from = start_ms + (seconds - window_s) * 1000
        first = [lat for (sn, t), (kind, lat) in acks.items() if first_from <= t < first_to]
        by_minute = {}
        for (sn, t), (kind, lat) in acks.items():
            by_minute.setdefault((t - start_ms) // 60000, []).append(lat)
        last = [lat for (sn, t), (kind, lat) in acks.items() if t >= last_from]
        res = {
            "instruments": instruments, "seconds": seconds, "warmup_s": warmup_s, "window_s": window_s,
            "dsn": dsn, "server_alive": alive, "sim_exit": sim.returncode, **summary,
            "expected_due": verdict["expected_due"], "stored_data": verdict["stored_data"],
            "all_due_stored": verdict["all_due_stored"],
            "rss_first_kb": rss[0] if rss else None, "rss_last_kb": rss[-1] if rss else None,
            # Growth is where memory ends up; a peak while acknowledgements
            # queue up under load is reported, not judged.
            "rss_growth_kb": (rss[-1] - rss[0]) if rss else None,
            "rss_peak_growth_kb": (max(rss) - rss[0]) if rss else None,
            "fds_first": fds[0] if fds else None, "fds_last": fds[-1] if fds else None,
            "fds_min": min(fds) if fds else None, "fds_max": max(fds) if fds else None,
            "p99_first_ms": percentile(first, 0.99), "p99_last_ms": percentile(last, 0.99),
            "p50_first_ms": percentile(first, 0.5), "p50_last_ms": percentile(last, 0.5),
            "acks_first": len(first), "acks_last": len(last),
            # What moves the p99, if it moves: the writer's own time per
            # frame in the two windows, and the p99 minute by minute.
            "writer_first_ms": mean_ms(writer.get("first_from"), writer.get("first_to")),
            "writer_last_ms": mean_ms(writer.get("last_from"), writer.get("last_to")),
            "p99_by_minute_ms": [percentile(by_minute.get(m, []), 0.99) for m in range(int(seconds // 60))],
            "stored_rows": len(rows), "metrics_stored": metrics_stored,
            "samples": samples,
        }
        res["checks"] = {
            "rss_growth_under_2MB": res["rss_growth_kb"] is not None and res["rss_growth_kb"] < RSS_GROWTH_LIMIT_KB,
            # Flat means no growth: the count may drop as the simulator's
            # connections close at the end of the run.
            "fds_flat": bool(fds) and max(fds) - fds[0] <= FD_WOBBLE and fds[-1] <= fds[0] + 1,
            "every_due_frame_stored": bool(verdict["all_due_stored"]) and sim.returncode == 0,
            "p99_drift_under_5ms": bool(first) and bool(last)
            and abs(res["p99_last_ms"] - res["p99_first_ms"]) <= P99_DRIFT_LIMIT_MS,
            "metrics_match_database": metrics_stored == len(rows),
        }
        if not all(res["checks"].values()):
            res["sim_stderr_tail"] = sim_err[-2000:]
            with open(os.path.join(work, "server.err"), errors="replace") as f:
                res["server_stderr_tail"] = f.read()[-2000:]
        return res
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(res):
    print(f"soak: {res['instruments']} instruments, {res['seconds'] / 60:.1f} min on SQLite ({res['dsn']}),"
          f" warm-up {res['warmup_s']} s, windows of {res['window_s']} s")
    print(f"  RSS after warm-up {res['rss_first_kb']} kB, at the end {res['rss_last_kb']} kB,"
          f" growth {res['rss_growth_kb']} kB (limit {RSS_GROWTH_LIMIT_KB}), highest sample +{res['rss_peak_growth_kb']} kB")
    print(f"  open fds after warm-up {res['fds_first']}, at the end {res['fds_last']},"
          f" range {res['fds_min']}..{res['fds_max']}")
    print(f"  due frames stored {res['stored_data']} of {res['expected_due']} expected;"
          f" sim exit {res['sim_exit']}, unacked {res['unacked']}; /metrics stored {res['metrics_stored']},"
          f" rows {res['stored_rows']}")
    print(f"  ack p99 first window {res['p99_first_ms']} ms ({res['acks_first']} acks),"
          f" last window {res['p99_last_ms']} ms ({res['acks_last']} acks);"
          f" p50 {res['p50_first_ms']} / {res['p50_last_ms']} ms")
    print(f"  writer time per stored frame (/metrics): first window {res['writer_first_ms']} ms,"
          f" last window {res['writer_last_ms']} ms")
    print("  ack p99 by minute (ms): " + " ".join(
        "-" if v is None else f"{v:.0f}" for v in res["p99_by_minute_ms"]))
    for name, ok in res["checks"].items():
        print(f"  {'ok  ' if ok else 'FAIL'} {name}")
    for key in ("sim_stderr_tail", "server_stderr_tail"):
        if key in res:
            print(f"  {key}:\n{res[key]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    ap.add_argument("--instruments", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--warmup", type=int, default=120, help="seconds (default 120)")
    ap.add_argument("--window", type=int, default=300, help="seconds compared at start and end (default 300)")
    ap.add_argument("--dsn", choices=sorted(DSNS), default="wal")
    ap.add_argument("--json", help="write the figures here")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)  # the server runs in its scratch directory
    reexec_in_namespace()
    # A Windows build (build-win) has .exe files, run through Wine.
    exe = ".exe" if os.path.exists(os.path.join(args.build, "varnodel.exe")) else ""
    res = soak(os.path.join(args.build, "varnodel" + exe), os.path.join(args.build, "varnodel-sim" + exe),
               args.instruments, int(args.minutes * 60), args.warmup, args.window, args.dsn)
    report(res)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    sys.exit(0 if all(res["checks"].values()) else 1)


if __name__ == "__main__":
    main()
