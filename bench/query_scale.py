#!/usr/bin/python3
"""The UI's calls as the database grows, on the real server.

    bench/query_scale.py [--build build-bench] [--db-dir DIR] [--quick]
                         [--backends sqlite postgres] [--sqlite-sizes 10M,50M,200M]
                         [--pg-sizes 10M,50M] [--repeat 5] [--no-writer] [--no-e2e]
                         [--no-load] [--fresh] [--json out.json]

One database per backend (DIR/scale-sqlite.db, WAL + synchronous NORMAL; the
PostgreSQL database varnodel_scale) is grown by build/bench/scale_seed, which
writes every frame through the server's own writer as 50 interleaved
instruments would, up to each size in turn. The database is kept: a later
run with the same sizes only measures, one with larger sizes grows it, one
whose smallest size it has outgrown starts it again. Growing costs what one
build to the largest size costs, and a database measured on its way up has
the history a real one has; each growth starts new batches, as a server
restart does. At each size the real server is started on it and
these calls are timed (median of --repeat, after one warm-up call):

    /sql_show?batch_counter=   one batch chosen at the smallest size, the same
                               at every size
    /sql_show                  the newest 100 header rows and their batches
    /api/data                  1 key, and 50 keys spread over the history
    /api/tree/pcs, /api/tree/devices?pc=, /api/tree/batches?sn=,
    /api/tree/frames?batch_counter=&sn=
                               the tree level by level: every PC, the devices
                               of SN0001's PC, SN0001's newest 50 batches, the
                               first 50 frames of the batch above
    /api/curve_by_x            one device's whole history at one wavelength
    /api/curve_by_x (a day)    the same over its newest day, at most 2000 points
    /api/waterfall             the batch above, reduced to 1024 x 600 at most
    /api/tree                  every header row
    POST /api/cleanup_orphan_batches
                               after a few batches of only an axis frame are
                               written (server stopped, writer again), each
                               repetition on a fresh start
    retention sweep            when the server knows "retention_days": started
                               with a setting that leaves out the oldest half
                               day to day and a half (the seeder sets
                               created_at to each frame's capture time), the
                               duration its "retention sweep" log line reports
                               and the header rows it removed

The clean-up removes only the orphans written for it; the retention sweep
removes its slice from the kept database, and the next size's seeding makes
up the rows. The keyed calls (the first four and the tree levels) aim at <= 100 ms at the largest size and a
growth (largest / smallest size) <= 1.5x; the whole-history calls are shown
beside the growth of the header rows. A call slower than --slow seconds is
timed once more only, one slower than --give-up not again.

At the largest SQLite size, unless switched off:
  * --writer: frames/s of the writer against the same frames written with the
    bare SQLite C API (the original schema on a copy: header INSERT, one
    INSERT per value, one transaction per frame), rounds alternating, pinned
    to one core; target ratio >= 0.9;
  * --e2e: bench/ingest_e2e.py --from-db on copies of the database;
  * --load: 20 simulated instruments streaming into a copy while the heaviest
    calls run back to back; ack p99 <= 120 ms and every due frame stored.

Runs in a private network namespace so that port 8010 is free. PostgreSQL is
reached through its Unix socket as the role of .ci/pg-setup.sh
(VARNODEL_TEST_PG).
"""
import argparse
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import reexec_in_namespace
from benchlib import psql_command
from query_endpoints import pg_fields
import ingest_e2e

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PORT = 8010
DAY_MS = 86_400_000

KEYED_MS = 100.0
KEYED_GROWTH = 1.5
LOAD_P99 = 120.0


def say(text=""):
    print(text, flush=True)


def parse_sizes(text):
    out = []
    for part in text.split(","):
        part = part.strip().lower()
        if not part:
            continue
        mult = {"k": 1_000, "m": 1_000_000, "g": 1_000_000_000}.get(part[-1], 1)
        out.append(int(float(part.rstrip("kmg")) * mult))
    return sorted(out)


def size_name(n):
    if n >= 1_000_000 and n % 1_000_000 == 0:
        return f"{n // 1_000_000}M"
    if n >= 1_000_000:
        return f"{n / 1e6:.1f}M"
    return f"{n // 1000}k"


# --- the two backends ---------------------------------------------------------------

class SQLiteDB:
    name = "sqlite"

    def __init__(self, path):
        self.path = path

    def exists(self):
        return os.path.exists(self.path)

    def remove(self):
        for suffix in ("", "-wal", "-shm", "-journal"):
            if os.path.exists(self.path + suffix):
                os.remove(self.path + suffix)

    def seed_args(self):
        return ["--sqlite", self.path]

    def server_config(self):
        return {"db_type": "sqlite",
                "sqlite": {"dsn": f"file:{self.path}?_journal_mode=WAL&_synchronous=NORMAL"}}

    def query(self, sql):
        import sqlite3
        con = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def size_bytes(self):
        return sum(os.path.getsize(self.path + s) for s in ("", "-wal") if os.path.exists(self.path + s))


class PostgresDB:
    name = "postgres"

    def __init__(self, fields, dbname):
        self.fields = fields
        self.dbname = dbname

    def _psql(self, db, sql):
        env = dict(os.environ, PGPASSWORD=self.fields["password"])
        out = subprocess.run(psql_command(self.fields, db, ["-F", "\t", "-c", sql]), env=env, check=True,
                             capture_output=True, text=True).stdout
        return [tuple(line.split("\t")) for line in out.splitlines() if line]

    def exists(self):
        return (self.dbname,) in self._psql(self.fields["dbname"], "SELECT datname FROM pg_database")

    def create(self):
        if not self.exists():
            self._psql(self.fields["dbname"], f"CREATE DATABASE {self.dbname}")

    def remove(self):
        self._psql(self.fields["dbname"], f"DROP DATABASE IF EXISTS {self.dbname} WITH (FORCE)")

    def conninfo(self):
        f = self.fields
        return (f"host={f['host']} port={f['port']} user={f['user']} password={f['password']} "
                f"dbname={self.dbname} sslmode=disable")

    def seed_args(self):
        return ["--postgres", self.conninfo()]

    def server_config(self):
        f = self.fields
        return {"db_type": "postgres",
                "postgres": {"host": f["host"], "port": int(f["port"]), "user": f["user"],
                             "password": f["password"], "dbname": self.dbname, "sslmode": "disable"}}

    def query(self, sql):
        rows = self._psql(self.dbname, sql)
        return [tuple(int(v) if re.fullmatch(r"-?\d+", v) else v for v in r) for r in rows]

    def size_bytes(self):
        return int(self._psql(self.dbname, "SELECT pg_database_size(current_database())")[0][0])


# --- the server -----------------------------------------------------------------------

class Server:
    call_timeout = 1800.0

    def __init__(self, binary, workdir, config, cpu=None, timeout=3600):
        self.workdir = workdir
        with open(os.path.join(workdir, "config.json"), "w") as fh:
            json.dump(config, fh)
        self.log_path = os.path.join(workdir, "server.log")
        self.log = open(self.log_path, "ab")
        self.log_start = self.log.tell()
        cmd = (["taskset", "-c", cpu] if cpu else []) + [binary]
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(cmd, cwd=workdir, stdout=self.log, stderr=self.log)
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
                self.start_s = time.perf_counter() - t0
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("server did not start; see " + self.log_path + ": " + self.log_tail())

    def log_text(self):
        with open(self.log_path, "rb") as fh:
            fh.seek(self.log_start)
            return fh.read().decode(errors="replace")

    def log_tail(self):
        return " | ".join(self.log_text().splitlines()[-5:])

    def request(self, path, body=None, method=None, timeout=None):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout or self.call_timeout)
        try:
            conn.request(method or ("POST" if body is not None else "GET"), path, body=body)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()


def has_retention(binary):
    """The configuration key is a literal of the server's JSON field table."""
    with open(binary, "rb") as fh:
        return b"retention_days" in fh.read()


# --- seeding --------------------------------------------------------------------------

def run_seeder(args, db, extra, label):
    """Runs scale_seed, echoing its lines; returns the fields of its RESULT line."""
    cmd = [args.seeder] + db.seed_args() + extra
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    result = {}
    err_lines = []

    def drain_err():
        for line in proc.stderr:
            if "NEW SN batchID" not in line:
                err_lines.append(line.rstrip())
    t = threading.Thread(target=drain_err, daemon=True)
    t.start()
    for line in proc.stdout:
        line = line.rstrip()
        if line.startswith("RESULT "):
            parts = line.split()
            result["kind"] = parts[1]
            for p in parts[2:]:
                if "=" in p:
                    k, v = p.split("=", 1)
                    result[k] = v
            rest = line.split("batches=", 1)
            if len(rest) == 2:
                result["batches"] = rest[1].split()
        if label:
            say(f"  [{label}] {line}")
    proc.wait()
    t.join()
    if proc.returncode != 0:
        raise RuntimeError("scale_seed failed: " + " | ".join(err_lines[-5:]))
    return result


# --- what the database holds ------------------------------------------------------------

def read_facts(db):
    """Header rows in id order and what the calls need from them."""
    rows = db.query("SELECT id, batch_counter, sn, idx, unixtime1 FROM capture_points ORDER BY id")
    batches = {}
    for rid, b, sn, idx, t in rows:
        e = batches.setdefault(b, {"batch": b, "sn": sn, "first": rid, "frames": 0, "last": rid})
        e["frames"] += 1
        e["last"] = rid
    # The first row of a batch is its axis frame; the others are data frames.
    data = [r for r in rows if batches[r[1]]["first"] != r[0]]
    per_device = {}
    for e in sorted(batches.values(), key=lambda e: e["first"]):
        per_device.setdefault(e["sn"], []).append(e)
    for seq in per_device.values():
        for e, nxt in zip(seq, seq[1:] + [None]):
            e["finished"] = nxt is not None
    return {"rows": rows, "data": data, "batches": batches,
            "oldest": min((r[4] for r in rows), default=None)}


def pick_batch(facts):
    """A finished batch of 20 data frames or more near the middle of the
    history; failing that the longest batch of the middle third."""
    order = sorted(facts["batches"].values(), key=lambda e: e["first"])
    if not order:
        return None
    mid = order[len(order) // 2]["first"]
    good = [e for e in order if e["finished"] and e["frames"] - 1 >= 20]
    if good:
        return min(good, key=lambda e: abs(e["first"] - mid))["batch"]
    third = order[len(order) // 3: max(len(order) // 3 + 1, 2 * len(order) // 3)]
    return max(third, key=lambda e: e["frames"])["batch"]


def pick_keys(facts, n):
    data = facts["data"]
    if not data:
        return []
    step = len(data) / n
    picked = [data[min(len(data) - 1, int(step * k + step / 2))] for k in range(n)]
    return [f"{b}|{sn}|{idx}|{t}" for _, b, sn, idx, t in picked]


# --- timing ---------------------------------------------------------------------------------

class NoAnswer(Exception):
    """No answer within --call-timeout: the server is left busy and must go."""


def timed(call):
    t0 = time.perf_counter()
    try:
        status, data = call()
    except (TimeoutError, socket.timeout) as e:
        raise NoAnswer() from e
    return time.perf_counter() - t0, status, data


def measure(call, args):
    """Median ms of --repeat runs after a warm-up run."""
    try:
        first, status, data = timed(call)
    except NoAnswer:
        return {"ms": None, "error": f"no answer within {args.call_timeout:.0f} s",
                "timeout": args.call_timeout}
    if status != 200:
        return {"error": f"HTTP {status}: {data[:160].decode(errors='replace')}", "ms": None}
    out = {"size": len(data), "body": data}
    if first > args.give_up:
        out.update(ms=first * 1000, runs=1, note="warm-up run only")
        return out
    runs = 1 if first > args.slow else args.repeat
    times = []
    for _ in range(runs):
        try:
            t, status, _ = timed(call)
        except NoAnswer:
            return {"ms": None, "error": f"no answer within {args.call_timeout:.0f} s",
                    "timeout": args.call_timeout}
        if status != 200:
            return {"error": f"HTTP {status}", "ms": None}
        times.append(t)
    out.update(ms=statistics.median(times) * 1000, runs=runs)
    return out


def pin_client(args):
    """The timing client on a core of its own, away from the server's."""
    os.sched_setaffinity(0, {int(c) for c in args.client_cpu.split(",")})


def unpin_client():
    os.sched_setaffinity(0, set(range(os.cpu_count())))


def check(ok, text):
    if not ok:
        say(f"  CHECK FAILED: {text}")
    return ok


# --- one size -----------------------------------------------------------------------------

SAME_SIZE = "file of the /sql_show size"
CALLS = ["/sql_show?batch_counter", "/sql_show", SAME_SIZE, "/api/data (1 key)", "/api/data (50 keys)",
         "/api/tree/pcs", "/api/tree/devices", "/api/tree/batches", "/api/tree/frames",
         "/api/curve_by_x", "/api/curve_by_x (a day)", "/api/waterfall", "/api/tree",
         "cleanup_orphan_batches", "retention sweep"]
KEYED = ["/sql_show?batch_counter", "/sql_show", "/api/data (1 key)", "/api/data (50 keys)",
         "/api/tree/pcs", "/api/tree/devices", "/api/tree/batches", "/api/tree/frames"]
WHOLE = ["/api/curve_by_x", "/api/tree", "cleanup_orphan_batches"]


def bench_size(args, db, size, state, workdir):
    res = {"size": size}
    t0 = time.perf_counter()
    seeded = run_seeder(args, db, ["--rows", str(size)], f"seed {db.name} {size_name(size)}")
    res["seed_s"] = time.perf_counter() - t0
    res["rows"] = int(seeded.get("rows", 0))
    facts = read_facts(db)
    res["header_rows"] = len(facts["rows"])
    res["batches"] = len(facts["batches"])
    res["db_bytes"] = db.size_bytes()
    say(f"== {db.name} {size_name(size)}: {res['rows']:,} value rows, {res['header_rows']:,} header rows, "
        f"{res['batches']} batches, {res['db_bytes'] / 1e9:.2f} GB; seeding took {res['seed_s']:.0f} s")

    if state.get("batch") is None or state["batch"] not in facts["batches"]:
        state["batch"] = pick_batch(facts)
    batch = state["batch"]
    keys50 = pick_keys(facts, 50)
    key1 = pick_keys(facts, 1)
    sn = "SN0001"
    res["batch"] = batch
    res["batch_frames"] = facts["batches"][batch]["frames"] if batch in facts["batches"] else 0
    say(f"  batch {batch}: {res['batch_frames']} frames; keys from {len(facts['data'])} data frames")

    batch_sn = facts["batches"][batch]["sn"] if batch in facts["batches"] else sn
    pc = next(iter(db.query(f"SELECT pc_mac FROM capture_points WHERE sn = '{sn}' LIMIT 1")), ("",))[0]
    newest = max((r[4] for r in facts["rows"] if r[2] == sn), default=0)
    day = f"from={newest - DAY_MS}&to={newest}&max_points=2000"

    server = Server(args.bin, workdir, db.server_config(), cpu=args.server_cpu)
    res["start_s"] = server.start_s
    live = {"server": server}
    body1 = json.dumps({"batch_ids": key1}).encode()
    body50 = json.dumps({"batch_ids": keys50}).encode()
    cases = [
        ("/sql_show?batch_counter", lambda: live["server"].request(f"/sql_show?batch_counter={batch}")),
        ("/sql_show", lambda: live["server"].request("/sql_show")),
        ("/api/data (1 key)", lambda: live["server"].request("/api/data", body1)),
        ("/api/data (50 keys)", lambda: live["server"].request("/api/data", body50)),
        ("/api/tree/pcs", lambda: live["server"].request("/api/tree/pcs")),
        ("/api/tree/devices", lambda: live["server"].request(f"/api/tree/devices?pc={pc}")),
        ("/api/tree/batches", lambda: live["server"].request(f"/api/tree/batches?sn={sn}")),
        ("/api/tree/frames", lambda: live["server"].request(f"/api/tree/frames?batch_counter={batch}&sn={batch_sn}")),
        ("/api/curve_by_x", lambda: live["server"].request(f"/api/curve_by_x?sn={sn}&nm=550")),
        ("/api/curve_by_x (a day)", lambda: live["server"].request(f"/api/curve_by_x?sn={sn}&nm=550&{day}")),
        ("/api/waterfall", lambda: live["server"].request(
            f"/api/waterfall?batch_counter={batch}&sn={batch_sn}&width=1024&height=600")),
        ("/api/tree", lambda: live["server"].request("/api/tree")),
    ]
    calls = {}
    pin_client(args)
    try:
        for name, call in cases:
            if live["server"] is None:
                live["server"] = Server(args.bin, workdir, db.server_config(), cpu=args.server_cpu)
            m = measure(call, args)
            if m.get("timeout"):
                live["server"].stop()  # still working on the call
                live["server"] = None
            body = m.pop("body", None)
            if body is not None:
                sanity(name, body, batch, key1, keys50)
            calls[name] = m
            say(f"  {name:26} " + (f"{m['ms']:10.1f} ms  ({m['size'] / 1e6:.2f} MB, {m['runs']} runs)"
                                    if m.get("ms") is not None else m["error"]))
    finally:
        unpin_client()
        if live["server"] is not None:
            live["server"].stop()

    # The default /sql_show answer repeats each batch once per header row: its
    # size, not the database, bounds its time. A static file of the same size,
    # served by the same server, is the floor it is compared with.
    if calls.get("/sql_show", {}).get("size"):
        calls[SAME_SIZE] = bench_same_size_file(args, db, workdir, calls["/sql_show"]["size"])
    calls["cleanup_orphan_batches"] = bench_cleanup(args, db, workdir)
    calls["retention sweep"] = bench_retention(args, db, facts, workdir)
    res["calls"] = calls
    return res


def bench_same_size_file(args, db, workdir, size):
    static = os.path.join(workdir, "static")
    os.makedirs(static, exist_ok=True)
    path = os.path.join(static, "same-size.bin")
    with open(path, "wb") as fh:
        fh.write(b"0" * size)
    server = Server(args.bin, workdir, db.server_config(), cpu=args.server_cpu)
    pin_client(args)
    try:
        m = measure(lambda: server.request("/static/same-size.bin"), args)
    finally:
        unpin_client()
        server.stop()
        os.remove(path)
    m.pop("body", None)
    say(f"  {SAME_SIZE:26} " + (f"{m['ms']:10.1f} ms  ({m['size'] / 1e6:.2f} MB, {m['runs']} runs)"
                                                  if m.get("ms") is not None else m["error"]))
    return m


def sanity(name, body, batch, key1, keys50):
    if name == "/api/waterfall":
        head = json.loads(body[:body.index(b"\n")])
        return check(head.get("batch_counter") == batch and head.get("rows", 0) > 0, f"{name}: no rows")
    try:
        doc = json.loads(body)
    except ValueError:
        return check(False, f"{name}: answer is not JSON")
    if name == "/sql_show?batch_counter":
        return check(isinstance(doc, list) and doc and all(e.get("batch_counter") == batch for e in doc),
                     f"{name}: answer is not batch {batch}")
    if name.startswith("/api/data"):
        want = len(key1) if "1 key" in name else len(keys50)
        ok = isinstance(doc, list) and len(doc) == want and all(len(e.get("datay1") or []) >= 2000 for e in doc)
        return check(ok, f"{name}: expected {want} frames of 2048 values each")
    if name == "/api/curve_by_x":
        return check(isinstance(doc, dict) and doc.get("fix_id") is not None, f"{name}: no fix_id")
    if name == "/api/tree":
        return check(bool(doc), f"{name}: empty tree")
    if name.startswith("/api/tree/"):
        items = doc if isinstance(doc, list) else doc.get("batches", doc.get("frames"))
        return check(bool(items), f"{name}: empty level")
    return True


def bench_cleanup(args, db, workdir):
    """Each repetition: a few orphan batches written, a fresh server, one clean-up."""
    times, removed = [], True
    for _ in range(args.repeat):
        r = run_seeder(args, db, ["--orphans", str(args.orphans)], None)
        made = {int(b) for b in r.get("batches", [])}
        server = Server(args.bin, workdir, db.server_config(), cpu=args.server_cpu)
        pin_client(args)
        try:
            t, status, data = timed(lambda: server.request("/api/cleanup_orphan_batches", method="POST",
                                                           timeout=args.call_timeout))
        except NoAnswer:
            say(f"  {'cleanup_orphan_batches':26} no answer within {args.call_timeout:.0f} s")
            return {"ms": None, "error": f"no answer within {args.call_timeout:.0f} s",
                    "timeout": args.call_timeout}
        finally:
            unpin_client()
            server.stop()
        if status != 200:
            return {"error": f"HTTP {status}: {data[:160].decode(errors='replace')}", "ms": None}
        left = {b for (b,) in db.query("SELECT DISTINCT batch_counter FROM capture_points")} & made
        removed = removed and not left and bool(made)
        times.append(t)
        if t > args.give_up or (t > args.slow and len(times) >= 2):
            break  # as measure() does for slow calls
    check(removed, "cleanup_orphan_batches left orphan batches behind")
    ms = statistics.median(times) * 1000
    say(f"  {'cleanup_orphan_batches':26} {ms:10.1f} ms  ({args.orphans} orphan batches each time, "
        f"removed: {'yes' if removed else 'NO'})")
    return {"ms": ms, "runs": len(times), "removed": removed}


def retention_days_for(oldest_ms):
    """Whole days that leave out the oldest 0.5 to 1.5 days of the history."""
    age = (time.time() * 1000 - oldest_ms) / DAY_MS
    days = math.floor(age - 0.5)
    return days if days >= 1 else None


SWEEP_RE = re.compile(r"retention sweep.*?(\d+(?:\.\d+)?)\s*ms|(\d+(?:\.\d+)?)\s*ms.*retention sweep")


def wait_for_sweep(server, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for line in server.log_text().splitlines():
            if "retention sweep" in line:
                m = SWEEP_RE.search(line)
                if m:
                    return float(m.group(1) or m.group(2)), line.strip()
        if not server.alive():
            return None, "server ended: " + server.log_tail()
        time.sleep(0.2)
    return None, f"no 'retention sweep' line with a duration within {timeout} s"


def bench_retention(args, db, facts, workdir):
    if not args.retention:
        say(f"  {'retention sweep':26}        n/a  (the server has no retention_days setting)")
        return {"ms": None, "note": "n/a: no retention_days in this server"}
    days = retention_days_for(facts["oldest"]) if facts["oldest"] else None
    if days is None:
        say(f"  {'retention sweep':26}        n/a  (history shorter than 1.5 days)")
        return {"ms": None, "note": "n/a: history too short"}
    before = db.query("SELECT COUNT(*) FROM capture_points")[0][0]
    config = dict(db.server_config(), retention_days=days)
    server = Server(args.bin, workdir, config, cpu=args.server_cpu)
    try:
        ms, line = wait_for_sweep(server, args.sweep_wait)
    finally:
        server.stop()
    after = db.query("SELECT COUNT(*) FROM capture_points")[0][0]
    if ms is None:
        say(f"  {'retention sweep':26}        n/a  ({line})")
        return {"ms": None, "note": "n/a: " + line, "days": days}
    say(f"  {'retention sweep':26} {ms:10.1f} ms  (retention_days {days}: {before - after} of {before} "
        f"header rows removed; log: {line[-120:]})")
    return {"ms": ms, "runs": 1, "days": days, "header_removed": before - after}


# --- the largest SQLite size ------------------------------------------------------------

def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def checkpoint(path):
    import sqlite3
    con = sqlite3.connect(path)
    try:
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    finally:
        con.close()


def room_for(copies, db, where):
    need = copies * db.size_bytes() * 1.1
    if free_bytes(where) < need:
        say(f"  skipped: {copies} copies need {need / 1e9:.1f} GB, {free_bytes(where) / 1e9:.1f} GB free")
        return False
    return True


def bench_writer(args, db):
    say(f"== writer against the bare SQLite C API at {db.size_bytes() / 1e9:.1f} GB "
        f"({args.compare_rounds} rounds x {args.compare_frames} frames, cpu {args.bench_cpu})")
    if not room_for(2, db, args.db_dir):
        return None
    checkpoint(db.path)
    w = os.path.join(args.db_dir, "compare-writer.db")
    b = os.path.join(args.db_dir, "compare-bare.db")
    try:
        t0 = time.perf_counter()
        shutil.copyfile(db.path, w)
        shutil.copyfile(db.path, b)
        say(f"  two copies made in {time.perf_counter() - t0:.0f} s")
        cmd = ["taskset", "-c", args.bench_cpu, args.seeder, "--sqlite", w, "--compare-bare", b,
               "--frames", str(args.compare_frames), "--rounds", str(args.compare_rounds)]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        result = {}
        for line in out.stdout.splitlines():
            say("  " + line)
            if line.startswith("RESULT compare"):
                result = dict(p.split("=", 1) for p in line.split()[2:])
        if out.returncode != 0:
            say("  FAILED: " + out.stderr[-500:])
            return None
        ratio = float(result["ratio"])
        say(f"  writer/bare frames/s ratio {ratio:.3f} (target >= 0.9: {'ok' if ratio >= 0.9 else 'MISSED'})")
        return {"writer_fps": float(result["writer_fps"]), "bare_fps": float(result["bare_fps"]), "ratio": ratio}
    finally:
        for p in (w, b):
            for s in ("", "-wal", "-shm"):
                if os.path.exists(p + s):
                    os.remove(p + s)


def run_e2e(args, extra):
    out_json = os.path.join(args.db_dir, "e2e-scale.json")
    cmd = [sys.executable, os.path.join(HERE, "ingest_e2e.py"), "--build", args.build, "--dsn", "wal",
           "--workdir", args.db_dir, "--json", out_json] + extra
    if args.quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout.splitlines():
        say("  " + line)
    if proc.returncode != 0 or not os.path.exists(out_json):
        return None
    with open(out_json) as fh:
        doc = json.load(fh)
    os.remove(out_json)
    return doc


def bench_e2e(args, db):
    """ingest_e2e.py on copies of the database, beside its main run on an
    empty one just before: the machine's load moves both alike."""
    say("== bench/ingest_e2e.py: main run on an empty database (baseline)")
    empty = run_e2e(args, ["--saturation", ""])
    say("== bench/ingest_e2e.py on copies of the largest SQLite database")
    if not room_for(1, db, args.db_dir):
        return None
    checkpoint(db.path)
    doc = run_e2e(args, ["--from-db", db.path, "--saturation", args.e2e_saturation])
    if doc is None:
        return None
    main = doc["main"][0] if doc["main"] else {}
    base = (empty or {}).get("main", [{}])[0]
    out = {"all_due_stored": main.get("all_due_stored"), "p99_due": main.get("p99_due"),
           "p99_not_due": main.get("p99_not_due"), "saturation": doc.get("saturation_point"),
           "empty_p99_due": base.get("p99_due"), "empty_p99_not_due": base.get("p99_not_due")}
    fmt = ingest_e2e.fmt
    ratio = (main["p99_due"] / base["p99_due"]) if main.get("p99_due") and base.get("p99_due") else None
    say(f"  due p99 {fmt(main.get('p99_due'))} ms on the large database, {fmt(base.get('p99_due'))} ms on an "
        f"empty one (ratio {fmt(ratio, '.2f')}); not due p99 {fmt(main.get('p99_not_due'))} / "
        f"{fmt(base.get('p99_not_due'))} ms; saturation {doc.get('saturation_point')}")
    out["p99_due_ratio"] = ratio
    return out


def bench_load(args, db, facts):
    """20 instruments streaming while the heaviest calls run back to back."""
    say(f"== load: {args.load_instruments} instruments for {args.load_duration} s while the heaviest calls "
        "run back to back")
    if not room_for(1, db, args.db_dir):
        return None
    checkpoint(db.path)
    work = tempfile.mkdtemp(prefix="scale-load-", dir=args.db_dir)
    try:
        copy = os.path.join(work, "load.db")
        shutil.copyfile(db.path, copy)
        marks = ingest_e2e.id_marks(copy)
        target = SQLiteDB(copy)
        # The batch nearest 600 frames, and 50 keys over the history.
        big = min(facts["batches"].values(), key=lambda e: abs(e["frames"] - 601))
        keys50 = pick_keys(facts, 50)
        config = target.server_config()
        days = retention_days_for(facts["oldest"]) if args.retention and facts["oldest"] else None
        if days:
            config["retention_days"] = days
        server = Server(args.bin, work, config, cpu=args.load_server_cpu)
        calls = [
            ("POST /api/data (50 keys)",
             lambda: server.request("/api/data", json.dumps({"batch_ids": keys50}).encode())),
            (f"/sql_show?batch_counter ({big['frames']} frames)",
             lambda: server.request(f"/sql_show?batch_counter={big['batch']}")),
            ("/sql_show?limit=100", lambda: server.request("/sql_show?limit=100")),
            ("cleanup_orphan_batches", lambda: server.request("/api/cleanup_orphan_batches", method="POST")),
        ]
        log_path = os.path.join(work, "latency.csv")
        times = {name: [] for name, _ in calls}
        errors = []
        stop = threading.Event()
        start_ms = int(time.time() * 1000)
        sim = subprocess.Popen(
            ["taskset", "-c", args.sim_cpu, args.sim, "-n", str(args.load_instruments), "--rate", "10",
             "--duration", str(args.load_duration), "--latency-log", log_path, "--quiet", "--drain-timeout", "30"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        current = {}

        def reader():
            # Every instrument's batch holds data frames before the first
            # clean-up: a batch of only its axis frame would be removed.
            if stop.wait(args.load_delay):
                return
            while not stop.is_set():
                for name, call in calls:
                    if stop.is_set():
                        break
                    current.update(name=name, t0=time.perf_counter())
                    try:
                        t, status, _ = timed(call)
                    except (OSError, http.client.HTTPException, NoAnswer) as e:
                        if not stop.is_set():
                            errors.append(f"{name}: {e!r}")
                        continue
                    finally:
                        current.clear()
                    if status != 200:
                        errors.append(f"{name}: HTTP {status}")
                    times[name].append(t * 1000)
        os.sched_setaffinity(0, {int(c) for c in args.sim_cpu.split(",")})  # the reader thread inherits it
        th = threading.Thread(target=reader, daemon=True)
        th.start()
        sim_out, sim_err = sim.communicate()
        stop.set()
        busy = dict(current)
        busy_s = time.perf_counter() - busy["t0"] if busy else 0
        alive = server.alive()
        sweep_lines = [l.strip() for l in server.log_text().splitlines() if "retention sweep" in l]
        server.stop()  # a call still running ends with it
        th.join()
        unpin_client()
        summary = ingest_e2e.parse_sim_summary(sim_out)
        acks = ingest_e2e.read_latency_log(log_path)
        rows = ingest_e2e.stored_rows(copy, *marks)
        j = ingest_e2e.judge(acks, rows, summary, start_ms, 3.0, alive)
        fmt = ingest_e2e.fmt
        say(f"  frames sent: axis {summary['axis_sent']}, data {summary['data_sent']}; unacked "
            f"{summary['unacked']}; stored data {j['stored_data']} (expected {j['expected_due']}), unmatched "
            f"{j['stored_unmatched']} -> every due frame stored: {'yes' if j['all_due_stored'] else 'NO'}")
        # A frame never acknowledged counts as never answered, not as absent.
        settled = start_ms + 3000
        lats = [lat for (_, t), (_, lat) in acks.items() if t >= settled]
        lats += [math.inf] * (summary["unacked"] or 0)
        p99 = ingest_e2e.percentile(lats, 0.99)
        say(f"  ack latency ms (after warm-up): not due p99 {fmt(j['p99_not_due'])}, due p99 {fmt(j['p99_due'])} "
            f"max {fmt(j['max_due'])}; every frame, unacknowledged ones as never answered: p99 {fmt(p99)} "
            f"(target <= {LOAD_P99:g}: {'ok' if p99 is not None and p99 <= LOAD_P99 else 'MISSED'}); "
            f"sends held for acknowledgements {summary['held']}")
        for name, ts in times.items():
            say(f"  {name:40} {len(ts):4} calls, median {fmt(statistics.median(ts) if ts else None)} ms, "
                f"max {fmt(max(ts) if ts else None)} ms")
        if busy:
            say(f"  {busy['name']} still unanswered after {busy_s:.0f} s when the instruments stopped")
        for e in errors[:5]:
            say(f"  call failed: {e}")
        if days:
            say(f"  retention_days {days}: " + ("; ".join(sweep_lines[:3]) if sweep_lines
                                                 else "no 'retention sweep' line during the run"))
        if not alive:
            say("  SERVER ENDED: " + sim_err[-300:])
        return {"all_due_stored": j["all_due_stored"], "p99": p99, "p99_due": j["p99_due"],
                "p99_not_due": j["p99_not_due"], "unacked": summary["unacked"],
                "calls": {k: len(v) for k, v in times.items()}, "errors": len(errors),
                "sweeps": len(sweep_lines)}
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --- report -----------------------------------------------------------------------------

def report(backend, results):
    if not results:
        return
    sizes = [r["size"] for r in results]
    lo, hi = results[0], results[-1]
    say(f"\n== {backend}: median ms per call (growth = {size_name(hi['size'])} / {size_name(lo['size'])})")
    head = f"{'':28}" + "".join(f"{size_name(s):>11}" for s in sizes) + f"{'growth':>9}  target"
    say(head)
    say(f"{'value rows':28}" + "".join(f"{r['rows'] / 1e6:10.1f}M" for r in results))
    hgrowth = hi["header_rows"] / lo["header_rows"] if lo["header_rows"] else float("nan")
    say(f"{'header rows':28}" + "".join(f"{r['header_rows']:11,}" for r in results) + f"{hgrowth:8.2f}x")
    say(f"{'seeding to this size, s':28}" + "".join(f"{r['seed_s']:11.0f}" for r in results))
    say(f"{'server start, s':28}" + "".join(f"{r['start_s']:11.2f}" for r in results))
    for name in CALLS:
        vals = [r["calls"].get(name, {}).get("ms") for r in results]
        cells = "".join(f"{v:11.1f}" if v is not None else
                        (f"{'>' + str(int(r['calls'][name]['timeout'])) + ' s':>11}"
                         if r["calls"].get(name, {}).get("timeout")
                         else f"{'n/a':>11}") for v, r in zip(vals, results))
        growth = vals[-1] / vals[0] if vals[0] and vals[-1] is not None else None
        g = f"{growth:8.2f}x" if growth is not None else f"{'-':>9}"
        if name in KEYED:
            ok = vals[-1] is not None and vals[-1] <= KEYED_MS and growth is not None and growth <= KEYED_GROWTH
            target = (f"<= {KEYED_MS:g} ms at {size_name(hi['size'])}, growth <= {KEYED_GROWTH}x: "
                      f"{'ok' if ok else 'MISSED'}")
        elif name in WHOLE:
            target = f"header rows grew {hgrowth:.2f}x"
        elif name == SAME_SIZE:
            shows = [r["calls"].get("/sql_show", {}).get("ms") for r in results]
            ratios = [f"{a / b:.1f}x" if a and b else "-" for a, b in zip(shows, vals)]
            target = "/sql_show takes " + " / ".join(ratios) + " of this"
        else:
            note = next((r["calls"].get(name, {}).get("note") for r in results
                         if r["calls"].get(name, {}).get("note")), "")
            target = f"header rows grew {hgrowth:.2f}x" + (f"; {note}" if note else "")
        say(f"{name:28}{cells}{g}  {target}")
    b = [r.get("batch_frames") for r in results]
    say(f"  (/sql_show?batch_counter: batch {lo['batch']}, frames at each size {b})")
    for name in KEYED:
        mb = [r["calls"].get(name, {}).get("size") for r in results]
        if all(mb) and max(mb) > 1.1 * min(mb):
            say(f"  ({name}: the answer differs between sizes: "
                + ", ".join(f"{m / 1e6:.2f}" for m in mb) + " MB)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--db-dir", default=None, help="where the databases and copies go (default BUILD/scale-db)")
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres"], choices=["sqlite", "postgres"])
    ap.add_argument("--sqlite-sizes", default="10M,50M,200M")
    ap.add_argument("--pg-sizes", default="10M,50M")
    ap.add_argument("--quick", action="store_true",
                    help="small sizes (SQLite 1M,2M,4M; PostgreSQL 1M,2M), short runs, databases removed after")
    ap.add_argument("--fresh", action="store_true", help="start from empty databases")
    ap.add_argument("--keep", action="store_true", help="keep the --quick databases")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--slow", type=float, default=20.0, help="seconds above which a call is timed once more only")
    ap.add_argument("--give-up", type=float, default=180.0, help="seconds above which the warm-up run is the figure")
    ap.add_argument("--call-timeout", type=float, default=1800.0,
                    help="seconds after which a call counts as unanswered (the server is restarted)")
    ap.add_argument("--orphans", type=int, default=3, help="orphan batches written before each clean-up")
    ap.add_argument("--sweep-wait", type=float, default=600.0, help="seconds to wait for a retention sweep line")
    ap.add_argument("--server-cpu", default="0", help="cores of the server while calls are timed")
    ap.add_argument("--client-cpu", default="1", help="cores of this script while it times calls")
    ap.add_argument("--bench-cpu", default="1", help="core of the writer comparison")
    ap.add_argument("--no-writer", action="store_true")
    ap.add_argument("--no-e2e", action="store_true")
    ap.add_argument("--no-load", action="store_true")
    ap.add_argument("--compare-frames", type=int, default=200)
    ap.add_argument("--compare-rounds", type=int, default=5)
    ap.add_argument("--e2e-saturation", default="60,80,90,100")
    ap.add_argument("--load-instruments", type=int, default=20)
    ap.add_argument("--load-duration", type=int, default=60)
    ap.add_argument("--load-delay", type=float, default=5.0,
                    help="seconds of streaming before the calls start")
    ap.add_argument("--load-server-cpu", default="0,1")
    ap.add_argument("--sim-cpu", default="1")
    ap.add_argument("--json", help="write the results to this file")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.bin = os.path.join(args.build, "varnodel")
    args.sim = os.path.join(args.build, "varnodel-sim")
    args.seeder = os.path.join(args.build, "bench", "scale_seed")
    for b in (args.bin, args.sim, args.seeder):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the varnodel, varnodel-sim and scale_seed targets first")
    if args.quick:
        args.sqlite_sizes, args.pg_sizes = "1M,2M,4M", "1M,2M"
        args.slow, args.give_up, args.call_timeout = 5.0, 20.0, 120.0
        args.compare_frames, args.compare_rounds = 50, 3
        args.e2e_saturation = "60"
        args.load_duration = 20
    Server.call_timeout = args.call_timeout
    args.db_dir = os.path.abspath(args.db_dir or os.path.join(args.build, "scale-db"))
    os.makedirs(args.db_dir, exist_ok=True)
    reexec_in_namespace()
    args.retention = has_retention(args.bin)

    say(f"== scale benchmark: {os.cpu_count()} cores, databases in {args.db_dir} "
        f"({free_bytes(args.db_dir) / 1e9:.0f} GB free); retention setting: "
        f"{'yes' if args.retention else 'not in this server'}")
    tag = "-quick" if args.quick else ""
    all_results = {}
    for backend in args.backends:
        sizes = parse_sizes(args.sqlite_sizes if backend == "sqlite" else args.pg_sizes)
        if not sizes:
            continue
        if backend == "sqlite":
            db = SQLiteDB(os.path.join(args.db_dir, f"scale-sqlite{tag}.db"))
        else:
            if not os.environ.get("VARNODEL_TEST_PG"):
                say("== postgres: VARNODEL_TEST_PG not set, skipped")
                continue
            db = PostgresDB(pg_fields(), "varnodel_scale" + tag.replace("-", "_"))
        if args.fresh or args.quick:
            db.remove()
        if backend == "postgres":
            db.create()
        # Sizes are measured on the way up: a kept database already past the
        # smallest size is started again.
        present = int(run_seeder(args, db, ["--rows", "0"], None).get("rows", 0))
        if present > sizes[0] * 1.05:
            say(f"== {backend}: the kept database holds {present:,} value rows, more than "
                f"{size_name(sizes[0])}: starting it again")
            db.remove()
            if backend == "postgres":
                db.create()
        workdir = tempfile.mkdtemp(prefix=f"scale-{backend}-", dir=args.db_dir)
        results = []
        state = {}
        try:
            for size in sizes:
                results.append(bench_size(args, db, size, state, workdir))
            out = {"sizes": results}
            if backend == "sqlite":
                if not args.no_writer:
                    out["writer"] = bench_writer(args, db)
                if not args.no_e2e:
                    out["e2e"] = bench_e2e(args, db)
                if not args.no_load:
                    out["load"] = bench_load(args, db, read_facts(db))
            all_results[backend] = out
            report(backend, results)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
            if args.quick and not args.keep:
                db.remove()

    say("\n== summary")
    for backend, out in all_results.items():
        rs = out["sizes"]
        for name in KEYED:
            vals = [r["calls"].get(name, {}).get("ms") for r in rs]
            if vals[0] and vals[-1] is not None:
                say(f"RESULT scale {backend} {name.replace(' ', '_')} ms_at_{size_name(rs[-1]['size'])}="
                    f"{vals[-1]:.1f} growth={vals[-1] / vals[0]:.2f}")
        if out.get("writer"):
            say(f"RESULT scale writer ratio={out['writer']['ratio']:.3f} (target >= 0.9)")
        fmt = ingest_e2e.fmt
        if out.get("e2e"):
            e = out["e2e"]
            say(f"RESULT scale e2e all_due_stored={e['all_due_stored']} p99_due={fmt(e['p99_due'])} "
                f"p99_not_due={fmt(e['p99_not_due'])} empty_db_p99_due={fmt(e['empty_p99_due'])} "
                f"saturation={e['saturation']} (targets 120/105 ms, >= 85)")
        if out.get("load"):
            l = out["load"]
            say(f"RESULT scale load all_due_stored={l['all_due_stored']} p99={fmt(l['p99'])} "
                f"unacked={l['unacked']} (target <= {LOAD_P99:g} ms, every due frame stored)")
    if args.json:
        for out in all_results.values():
            for r in out["sizes"]:
                r["calls"] = {k: {kk: vv for kk, vv in v.items() if kk != "body"} for k, v in r["calls"].items()}
        with open(args.json, "w") as fh:
            json.dump(all_results, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
