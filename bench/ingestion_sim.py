#!/usr/bin/env python3
"""End-to-end ingestion benchmark: the real server, simulated instrument PCs.

For each instrument count it starts build/varnodel in a scratch working
directory on the chosen database, runs varnodel-sim against /socket for a
fixed time, then prints what the simulator saw (frames sent and acknowledged,
acknowledgement latency of axis and data frames) and what the server stored
(capture_points rows, value rows, stored frames per second).

    bench/ingestion_sim.py BUILD_DIR [--db sqlite|sqlite-wal|postgres]
                           [-n 1,4,16] [--duration 10] [--rate 10] [--save-interval 5]
                           [-- extra varnodel-sim flags]

Runs inside a network namespace of its own (unshare -n) so that port 8010 is
free and all traffic stays on a private loopback; PostgreSQL is then reached
through its Unix socket with the test role of VARNODEL_BENCH_PG or
VARNODEL_TEST_PG, in a scratch database that is dropped afterwards.
"""
import argparse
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
import uuid
from benchlib import conninfo_fields, psql, reexec_in_namespace, wait_for_port

PORT = 8010


def pg_fields():
    info = os.environ.get("VARNODEL_BENCH_PG") or os.environ.get("VARNODEL_TEST_PG")
    if not info:
        sys.exit("--db postgres needs VARNODEL_BENCH_PG or VARNODEL_TEST_PG")
    return conninfo_fields(info)


class Storage:
    """The database the server writes to, and how to count what it stored."""

    def __init__(self, kind, workdir):
        self.kind = kind
        self.workdir = workdir
        self.pg = None
        self.pgdb = None
        if kind == "postgres":
            self.pg = pg_fields()
            self.pgdb = "vn_bench_" + uuid.uuid4().hex[:10]
            psql(self.pg, f"CREATE DATABASE {self.pgdb}")

    def config(self):
        if self.kind == "postgres":
            return {"db_type": "postgres",
                    "postgres": {"host": self.pg["host"], "port": int(self.pg.get("port", 5432)),
                                 "user": self.pg["user"], "password": self.pg.get("password", ""),
                                 "dbname": self.pgdb, "sslmode": "disable"}}
        dsn = "bench.db"
        if self.kind == "sqlite-wal":
            dsn = "file:bench.db?_journal_mode=WAL&_synchronous=NORMAL"
        return {"db_type": "sqlite", "sqlite": {"dsn": dsn}}

    def counts(self):
        tables = ("capture_points", "data_x1", "data_y1", "data_y2")
        if self.kind == "postgres":
            sql = " UNION ALL ".join(f"SELECT COUNT(*) FROM {t}" for t in tables)
            values = [int(v) for v in psql(self.pg, sql, dbname=self.pgdb).split()]
        else:
            db = sqlite3.connect(os.path.join(self.workdir, "bench.db"))
            try:
                values = [db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in tables]
            finally:
                db.close()
        return dict(zip(tables, values))

    def drop(self):
        if self.pgdb:
            psql(self.pg, f"DROP DATABASE IF EXISTS {self.pgdb} WITH (FORCE)")


def parse_summary(text):
    s = {}
    m = re.search(r"^frames sent: +(\d+) \(axis (\d+), data (\d+)\)$", text, re.M)
    if m:
        s["sent"], s["axis_sent"], s["data_sent"] = map(int, m.groups())
    m = re.search(r"^frames acknowledged: +(\d+)", text, re.M)
    if m:
        s["acked"] = int(m.group(1))
    for kind in ("axis", "data"):
        m = re.search(r"^ack latency ms \(%s\): p50 (\S+)  p99 (\S+)  max (\S+)" % kind, text, re.M)
        if m:
            s[kind] = m.groups()
    return s


def run_once(args, instruments):
    workdir = tempfile.mkdtemp(prefix="varnodel-bench-ingest-")
    storage = Storage(args.db, workdir)
    server = None
    try:
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(storage.config(), f)
        err = open(os.path.join(workdir, "server.err"), "wb")
        server = subprocess.Popen([os.path.join(args.build, "varnodel"), "t", str(args.save_interval)],
                                  cwd=workdir, stdout=subprocess.DEVNULL, stderr=err)
        if not wait_for_port():
            sys.exit("server did not start:\n" + open(os.path.join(workdir, "server.err")).read())
        started = time.time()
        sim = subprocess.run(
            [os.path.join(args.build, "varnodel-sim"), "--quiet", "-n", str(instruments),
             "--rate", str(args.rate), "--duration", str(args.duration)] + args.sim_args,
            capture_output=True, text=True, timeout=args.duration + 120)
        elapsed = time.time() - started
        if server.poll() is not None:
            print(f"  server exited with status {server.returncode}:")
            print(open(os.path.join(workdir, "server.err"), errors="replace").read()[-2000:])
        s = parse_summary(sim.stdout)
        c = storage.counts()
        frames = c["capture_points"]
        values = c["data_x1"] + c["data_y1"] + c["data_y2"]
        print(f"{args.db:10s} n={instruments:<3d} sim exit {sim.returncode}  "
              f"sent {s.get('sent', '?')} acked {s.get('acked', '?')} "
              f"({s.get('acked', 0) / args.duration:.1f}/s)  "
              f"ack ms axis p50/p99 {'/'.join(s.get('axis', ('-', '-'))[:2])}  "
              f"data p50/p99 {'/'.join(s.get('data', ('-', '-'))[:2])}  "
              f"stored {frames} frames, {values} values ({frames / elapsed:.1f} frames/s)")
        if sim.returncode not in (0,):
            print("  " + sim.stdout.strip().replace("\n", "\n  "))
    finally:
        if server and server.poll() is None:
            server.send_signal(signal.SIGKILL)
            server.wait(timeout=10)
        storage.drop()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    reexec_in_namespace()
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--db", choices=("sqlite", "sqlite-wal", "postgres"), default="sqlite")
    p.add_argument("-n", "--instruments", default="1,4,16", help="comma-separated instrument counts")
    p.add_argument("--duration", type=float, default=10)
    p.add_argument("--rate", type=float, default=10, help="frames per second per instrument")
    p.add_argument("--save-interval", type=int, default=5, help="server's 't N': one data frame in N+1 stored")
    p.add_argument("sim_args", nargs="*", help="extra varnodel-sim flags, after --")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    for n in (int(x) for x in args.instruments.split(",")):
        run_once(args, n)


if __name__ == "__main__":
    main()
