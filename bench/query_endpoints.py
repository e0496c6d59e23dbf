#!/usr/bin/python3
"""Query endpoints against their own SQL run by the engine's command-line client.

    bench/query_endpoints.py [--bin build/varnodel] [--batches 200 50]
                             [--backends sqlite postgres] [--repeat 3]

For each database size (batches x frames x values, seeded directly with SQL)
and each backend, measures the median answer time of

    /sql_show (default), /sql_show?batch_counter=, /api/data with 50 keys,
    /api/curve_by_x, /api/tree

and the median time of the same statements, with the same values, run by
sqlite3 or psql with their output sent to /dev/null. The target is an
endpoint within 1.3x of its bare statements. The schema has no indexes, so the
statements scan; their cost grows with the table sizes.

PostgreSQL is reached through its Unix socket as the test role of
.ci/pg-setup.sh (VARNODEL_TEST_PG); a scratch database is created and dropped.
The run happens in a private network namespace so that port 8010 is free.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import uuid
from benchlib import conninfo_fields, psql_command, psql_script, reexec_in_namespace

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8010


def pg_fields():
    return conninfo_fields(os.environ.get("VARNODEL_TEST_PG", "user=varnodel password=varnodel-ci dbname=varnodel"))


# --- seeding -----------------------------------------------------------------

def seed_sql(dialect, batches, frames, values):
    """Batches 1..B, each an axis frame (idx 1, X values) and frames-1 data
    frames (idx 1..frames-1, values/2 paired Y1 and Y2 values each), spread
    over 4 devices on 2 PCs; ids rise in list order as the writer's do."""
    half = values // 2
    if dialect == "sqlite":
        series = "generate_series({lo}, {hi})"
        v = ".value"
        cat = "'{p}' || ({e})"
    else:
        series = "generate_series({lo}, {hi})"
        v = ""
        cat = "'{p}' || ({e})::text"

    def s(lo, hi, alias):
        return series.format(lo=lo, hi=hi) + " AS " + alias + ("" if dialect == "sqlite" else f"({alias})")

    b, f, p = "b" + v, "f" + v, "p" + v
    sn = cat.format(p="SN", e=f"{b} % 4")
    pc = cat.format(p="PC", e=f"{b} % 2")
    usb = cat.format(p="1-", e=f"{b} % 4")
    return f"""
BEGIN;
INSERT INTO capture_points (unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum,
                            mtype, ov_mode, batch_counter)
  SELECT 1700000000000 + {b} * 1000 + {f}, {pc}, {sn}, {usb}, CASE WHEN {f} = 0 THEN 1 ELSE {f} END,
         '1', '2', '1', '1001', '0', {b}
  FROM {s(1, batches, 'b')}, {s(0, frames - 1, 'f')} ORDER BY {b}, {f};
INSERT INTO data_x1 (batch_counter, sn, data_value)
  SELECT {b}, {sn}, 400 + {p} * 0.125
  FROM {s(1, batches, 'b')}, {s(0, values - 1, 'p')} ORDER BY {b}, {p};
INSERT INTO data_y1 (batch_counter, sn, idx, data_value)
  SELECT {b}, {sn}, {f}, (({b} * 7 + {f} * 13 + {p}) % 1000) * 0.37
  FROM {s(1, batches, 'b')}, {s(1, frames - 1, 'f')}, {s(0, half - 1, 'p')} ORDER BY {b}, {f}, {p};
INSERT INTO data_y2 (batch_counter, sn, idx, data_value)
  SELECT {b}, {sn}, {f}, (({b} * 11 + {f} * 3 + {p}) % 977) * 1.25
  FROM {s(1, batches, 'b')}, {s(1, frames - 1, 'f')}, {s(0, half - 1, 'p')} ORDER BY {b}, {f}, {p};
COMMIT;
"""


# --- the server ----------------------------------------------------------------

class Server:
    def __init__(self, binary, workdir, config):
        self.workdir = workdir
        with open(os.path.join(workdir, "config.json"), "w") as fh:
            json.dump(config, fh)
        self.log = open(os.path.join(workdir, "server.log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=workdir, stdout=self.log, stderr=self.log)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("server did not start; see " + self.log.name)

    def get(self, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)
        try:
            conn.request("POST" if body is not None else "GET", path, body=body)
            resp = conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                raise RuntimeError(f"{path}: {resp.status} {data[:200]!r}")
            return data
        finally:
            conn.close()

    def stop(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()


# --- the statements of each endpoint, with the values the endpoint binds -------

def in_list(ids):
    return ",".join(str(i) for i in ids)


def sql_show_statements(ids, head):
    lst = in_list(ids)
    return head + [
        "SELECT batch_counter, unixtime1, pc_mac, sn, usb_port_id, chx, num_channels, packagesnum, "
        f"mtype, ov_mode FROM capture_points WHERE batch_counter IN ({lst})",
        f"SELECT batch_counter, data_value FROM data_x1 WHERE batch_counter IN ({lst}) "
        "ORDER BY batch_counter, id ASC",
        f"SELECT batch_counter, idx, data_value FROM data_y1 WHERE batch_counter IN ({lst}) "
        "ORDER BY batch_counter, idx, id ASC",
        f"SELECT batch_counter, idx, data_value FROM data_y2 WHERE batch_counter IN ({lst}) "
        "ORDER BY batch_counter, idx, id ASC",
    ]


def api_data_statements(keys):
    """keys: (batch, sn, idx, unixtime); one statement per distinct look-up."""
    out, seen = [], set()
    for b, sn, idx, t in keys:
        if ("h", b, sn, t) not in seen:
            seen.add(("h", b, sn, t))
            out.append(f"SELECT chx, mtype FROM capture_points WHERE batch_counter = {b} "
                       f"AND TRIM(sn) = '{sn}' AND unixtime1 = {t} LIMIT 1")
    for b, sn, idx, t in keys:
        if ("x", b, sn) not in seen:
            seen.add(("x", b, sn))
            out.append(f"SELECT data_value FROM data_x1 WHERE batch_counter = {b} AND TRIM(sn) = '{sn}' "
                       "ORDER BY id ASC")
    for b, sn, idx, t in keys:
        if ("y", b, sn, idx) not in seen:
            seen.add(("y", b, sn, idx))
            for table in ("data_y1", "data_y2"):
                out.append(f"SELECT data_value FROM {table} WHERE batch_counter = {b} "
                           f"AND TRIM(sn) = '{sn}' AND idx = {idx} ORDER BY id ASC")
    return out


def curve_statements(sn, latest, fix_id):
    return [
        f"SELECT batch_counter FROM data_x1 WHERE sn = '{sn}' ORDER BY batch_counter DESC LIMIT 1",
        f"SELECT data_value FROM data_x1 WHERE batch_counter = {latest} AND sn = '{sn}' ORDER BY id ASC",
        "WITH y_data AS ( SELECT dy.batch_counter, dy.idx, dy.data_value, ROW_NUMBER() OVER "
        "(PARTITION BY dy.batch_counter, dy.idx ORDER BY dy.id) - 1 as row_num FROM data_y1 dy "
        f"WHERE dy.sn = '{sn}' ) SELECT cp.unixtime1, yd.data_value as y_value FROM capture_points cp "
        "JOIN y_data yd ON cp.batch_counter = yd.batch_counter AND cp.idx = yd.idx "
        f"WHERE yd.row_num = {fix_id} ORDER BY cp.unixtime1 ASC",
    ]


TREE_SQL = ("SELECT DISTINCT pc_mac, TRIM(sn) AS sn, batch_counter, unixtime1, idx FROM capture_points "
            "ORDER BY pc_mac, sn, batch_counter, unixtime1")


# --- measuring -------------------------------------------------------------------

def median_time(fn, repeat):
    t0 = time.perf_counter()
    fn()  # warm the caches once
    if time.perf_counter() - t0 > 20:
        repeat = 1  # long scans: one more run is enough to see the figure
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def cli_runner(dialect, db, fields, statements, workdir):
    path = os.path.join(workdir, "statements.sql")
    with open(path, "w") as fh:
        fh.write(";\n".join(statements) + ";\n")
    if dialect == "sqlite":
        cmd = ["sqlite3", "-bail", db]
        env = None
    else:
        cmd = psql_command(fields, db)
        env = dict(os.environ, PGPASSWORD=fields["password"])

    def run():
        with open(path) as src, open(os.devnull, "w") as sink:
            subprocess.run(cmd, stdin=src, stdout=sink, env=env, check=True)
    return run


def bench_one(args, dialect, batches, workdir, fields):
    frames, values = args.frames, args.values
    if dialect == "sqlite":
        db = os.path.join(workdir, "bench.db")
        config = {"db_type": "sqlite", "sqlite": {"dsn": "bench.db"}}
    else:
        db = "vn_bench_" + uuid.uuid4().hex[:10]
        psql_script(fields, f"CREATE DATABASE {db}", fields["dbname"])
        config = {"db_type": "postgres",
                  "postgres": {"host": fields["host"], "port": int(fields["port"]), "user": fields["user"],
                               "password": fields["password"], "dbname": db, "sslmode": "disable"}}
    server = Server(args.bin, workdir, config)  # creates the tables
    try:
        t0 = time.perf_counter()
        sql = seed_sql(dialect, batches, frames, values)
        if dialect == "sqlite":
            subprocess.run(["sqlite3", db], input=sql, text=True, check=True)
            subprocess.run(["sqlite3", db, "ANALYZE;"], check=True)
        else:
            psql_script(fields, sql, db)
            psql_script(fields, "VACUUM ANALYZE;", db)
        seeded = time.perf_counter() - t0
        rows = batches * frames * values
        print(f"\n== {dialect}: {batches} batches x {frames} frames x {values} values "
              f"(~{rows / 1e6:.1f} M value rows), seeded in {seeded:.0f} s", flush=True)

        # The values each endpoint will bind, taken as the endpoint takes them.
        ids = [batches - i // frames for i in range(min(100, batches * frames))]
        mid = batches // 2
        data_batches = [batches - 10 * k for k in range(5)]
        keys = [(b, f"SN{b % 4}", f, 1700000000000 + b * 1000 + f)
                for b in data_batches for f in range(1, 11)]
        key_texts = [f"{b}|{sn}|{idx}|{t}" for b, sn, idx, t in keys]
        curve_sn = "SN1"
        latest = max(b for b in range(1, batches + 1) if b % 4 == 1)
        fix_id = min(800, values - 1)  # X = 400 + p * 0.125, nm 500

        cases = [
            ("/sql_show", lambda: server.get("/sql_show"),
             sql_show_statements(ids, ["SELECT batch_counter FROM capture_points "
                                       "ORDER BY batch_counter DESC LIMIT 100"])),
            ("/sql_show?batch_counter", lambda: server.get(f"/sql_show?batch_counter={mid}"),
             sql_show_statements([mid], [f"SELECT 1 FROM capture_points WHERE batch_counter = {mid} LIMIT 1"])),
            ("/api/data (50 keys)",
             lambda: server.get("/api/data", body=json.dumps({"batch_ids": key_texts}).encode()),
             api_data_statements(keys)),
            ("/api/curve_by_x", lambda: server.get(f"/api/curve_by_x?sn={curve_sn}&nm=500"),
             curve_statements(curve_sn, latest, fix_id)),
            ("/api/tree", lambda: server.get("/api/tree"), [TREE_SQL]),
        ]
        # Sanity: the answers are what the statements describe.
        shown = json.loads(server.get("/sql_show"))
        assert [e["batch_counter"] for e in shown] == ids, "unexpected /sql_show selection"
        assert json.loads(server.get(f"/api/curve_by_x?sn={curve_sn}&nm=500"))["fix_id"] == fix_id

        results = []
        print(f"{'endpoint':28} {'answer':>10} {'endpoint s':>11} {'bare SQL s':>11} {'ratio':>6}", flush=True)
        for name, call, statements in cases:
            size = len(call())
            repeat = args.repeat
            t_end = median_time(call, repeat)
            t_sql = median_time(cli_runner(dialect, db, fields, statements, workdir), repeat)
            ratio = t_end / t_sql if t_sql > 0 else float("inf")
            results.append((name, t_end, t_sql))
            flag = "" if ratio <= 1.3 else "  > 1.3x"
            print(f"{name:28} {size / 1e6:8.2f}MB {t_end:11.3f} {t_sql:11.3f} {ratio:6.2f}{flag}", flush=True)
        return results
    finally:
        server.stop()
        if dialect == "postgres":
            psql_script(fields, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)", fields["dbname"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "varnodel"))
    ap.add_argument("--batches", type=int, nargs="+", default=[50, 200])
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--values", type=int, default=4096)
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres"], choices=["sqlite", "postgres"])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    reexec_in_namespace()
    fields = pg_fields()

    summary = {}
    for dialect in args.backends:
        for batches in args.batches:
            workdir = tempfile.mkdtemp(prefix="varnodel-bench-")
            try:
                summary[(dialect, batches)] = bench_one(args, dialect, batches, workdir, fields)
            finally:
                shutil.rmtree(workdir, ignore_errors=True)

    if len(args.batches) > 1:
        lo, hi = min(args.batches), max(args.batches)
        print(f"\n== growth from {lo} to {hi} batches ({hi / lo:.0f}x the rows): endpoint time ratio "
              "(bare SQL ratio)")
        for dialect in args.backends:
            for (name, e_lo, s_lo), (_, e_hi, s_hi) in zip(summary[(dialect, lo)], summary[(dialect, hi)]):
                print(f"{dialect:9} {name:28} {e_hi / e_lo:6.2f}x ({s_hi / s_lo:.2f}x)")


if __name__ == "__main__":
    main()
