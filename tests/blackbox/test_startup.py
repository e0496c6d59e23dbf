"""Start-up: command line, console and log lines, configuration errors."""
import re
import socket

import pytest

from conftest import PORT
from support.waiting import wait_until

BANNER_ROWS = 15


def test_successful_start_prints_banner_then_lines(make_server):
    s = make_server()
    lines = s.stdout().splitlines()
    assert lines == [
        "start varnodel -",
        "Open the browser and return to the interface: http://127.0.0.1:8010",
        "Open the browser and return JSON data: http://127.0.0.1:8010/refresh",
        "In the command line during startup, enter 't' followed by 'n' to set the frequency at "
        "which data is saved to the database, where n (1\u201310,000) is a numerical value.",
        "varnodel running",
    ]
    err = s.stderr()
    # The banner is one logger entry: the prefix alone on the first line,
    # 15 drawing rows of 104 characters and a row of 20 blanks.
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \n", err)
    rows = err.split("\n")
    assert all(len(r) == 104 for r in rows[1:1 + BANNER_ROWS])
    assert rows[1 + BANNER_ROWS].startswith(" " * 20)
    assert re.search(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d init DB: sqlite\n", err)
    assert rows[1 + BANNER_ROWS] == " " * 20


@pytest.mark.parametrize("args,status,stderr", [
    (["-h"], 0, "Usage of {bin}:\n"),
    (["--help"], 0, "Usage of {bin}:\n"),
    (["-x"], 2, "flag provided but not defined: -x\nUsage of {bin}:\n"),
    (["-5"], 2, "flag provided but not defined: -5\nUsage of {bin}:\n"),
    (["---x"], 2, "bad flag syntax: ---x\nUsage of {bin}:\n"),
])
def test_flags_end_the_process_before_the_banner(make_server, args, status, stderr):
    # No config.json: a flag must end the process before it is read.
    s = make_server(config_text=None, config=None, args=args, start=False)
    import os
    os.remove(os.path.join(s.workdir, "config.json"))
    s.start(wait=False)
    assert s.wait() == status
    from conftest import BIN, program_name
    assert s.stderr() == stderr.format(bin=program_name(BIN))
    assert s.stdout() == ""


def test_missing_config_is_fatal(make_server):
    s = make_server(start=False)
    import os
    os.remove(os.path.join(s.workdir, "config.json"))
    s.start(wait=False)
    assert s.wait() == 1
    assert s.stdout() == ""
    last = s.log_lines()[-1]
    assert "config.json" in last


@pytest.mark.parametrize("text,fragment", [
    ("", None),
    ("{", None),
    ('\ufeff{"db_type":"sqlite"}', None),
    ('{"db_type": 5}', None),
    ('{"postgres": {"port": "5432"}}', None),
    ('{"postgres": {"port": 5432.0}}', None),
    ('{"postgres": {"port": 5e3}}', None),
    ('{"sqlite": "x.db"}', None),
    ('{"db_type":"sqlite3"}', "unsupported db_type: sqlite3"),
    ('{"db_type":"SQLite"}', "unsupported db_type: SQLite"),
    ('{"db_type":"Postgres"}', "unsupported db_type: Postgres"),
    ("null", "unsupported db_type: "),
    ("{}", "unsupported db_type: "),
])
def test_bad_configuration_is_fatal(make_server, text, fragment):
    s = make_server(config_text=text, start=False)
    s.start(wait=False)
    assert s.wait() == 1
    assert s.stdout() == ""
    if fragment is not None:
        assert s.log_lines()[-1] == fragment


@pytest.mark.parametrize("text", [
    '{"DB_TYPE":"sqlite","SQLITE":{"DSN":"x.db"}}',
    '{"db_type":"sqlite","sqlite":{"dsn":"x.db"}} trailing text is ignored {{{',
    '{"db_type":"postgres","db_type":"sqlite","sqlite":{"dsn":"x.db"},"unknown":[1,2]}',
    '{"db_type":"sqlite","sqlite":{"dsn":"x.db"},"sqlite":{"other":1},"postgres":null}',
])
def test_configuration_decoding_rules(make_server, text):
    import os
    s = make_server(config_text=text)
    assert s.alive()
    assert os.path.exists(os.path.join(s.workdir, "x.db"))


def test_empty_sqlite_dsn_runs_on_a_private_database(make_server):
    s = make_server(config={"db_type": "sqlite"})
    assert s.alive()
    assert "varnodel running" in s.stdout()


def test_port_taken_is_fatal_after_start_lines(make_server):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen(1)
    try:
        s = make_server(start=False)
        s.start(wait=False)
        assert s.wait() == 1
        assert s.stdout().endswith("varnodel running\n")
        assert len(s.log_lines()) >= 2
    finally:
        blocker.close()


def test_postgres_start_logs_masked_dsn(make_server, pg_database):
    cfg = {"db_type": "postgres", "postgres": pg_database}
    s = make_server(config=cfg)
    assert s.alive()
    entries = [l for l in s.log_lines() if l.startswith("PostgreSQL DSN: ")]
    assert len(entries) == 1
    assert pg_database["password"] not in entries[0]
    assert "user=" + pg_database["user"] in entries[0]


def test_postgres_unreachable_is_fatal(make_server):
    cfg = {"db_type": "postgres", "postgres": {
        "host": "127.0.0.1", "port": 1, "user": "x", "password": "y", "dbname": "z",
        "sslmode": "disable"}}
    s = make_server(config=cfg, start=False)
    s.start(wait=False)
    assert s.wait() == 1
    lines = s.log_lines()
    dsn = [i for i, l in enumerate(lines) if l.startswith("PostgreSQL DSN: ")]
    assert len(dsn) == 1
    # One fatal entry with the client's error follows; no retry.
    assert "Connection refused" in "\n".join(lines[dsn[0] + 1:])
    assert s.stdout() == ""


TABLES = ["capture_points", "data_x1", "data_y1", "data_y2", "device_aliases"]


def test_schema_created_in_sqlite_file_and_kept_on_restart(make_server):
    import os
    import sqlite3
    s = make_server()
    path = os.path.join(s.workdir, "test.db")
    with sqlite3.connect(path) as c:
        names = {r[0] for r in c.execute("select name from sqlite_master where type='table'")}
        c.execute("insert into device_aliases (device_type, device_id, alias) values ('sn','A','x')")
    assert set(TABLES) <= names
    s.stop()
    s2 = make_server()
    assert s2.alive()
    with sqlite3.connect(path) as c:
        assert c.execute("select alias from device_aliases").fetchall() == [("x",)]


def test_schema_created_on_postgres(make_server, pg_database):
    from conftest import pg_query
    s = make_server(config={"db_type": "postgres", "postgres": pg_database})
    assert s.alive()
    names = set(pg_query(pg_database,
                         "select table_name from information_schema.tables "
                         "where table_schema='public'").split())
    assert set(TABLES) <= names


# --- 64-bit ids on PostgreSQL ----------------------------------------------

# The tables as releases with 32-bit ids made them.
OLD_SCHEMA = """
CREATE TABLE capture_points (id SERIAL PRIMARY KEY, unixtime1 BIGINT, pc_mac TEXT, sn TEXT,
    usb_port_id TEXT, idx INTEGER, chx TEXT, num_channels TEXT, packagesnum TEXT, mtype TEXT,
    ov_mode TEXT, batch_counter BIGINT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE data_x1 (id SERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT,
    data_value DOUBLE PRECISION);
CREATE TABLE data_y1 (id SERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT, idx INTEGER,
    data_value DOUBLE PRECISION);
CREATE TABLE data_y2 (id SERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT, idx INTEGER,
    data_value DOUBLE PRECISION);
CREATE TABLE device_aliases (id SERIAL PRIMARY KEY, device_type TEXT NOT NULL,
    device_id TEXT NOT NULL, alias TEXT, UNIQUE(device_type, device_id));
INSERT INTO capture_points (unixtime1, sn, idx, chx, batch_counter)
    SELECT 1700000000000 + n, 'OLD', n, '1', 7 FROM generate_series(1, 3) n;
INSERT INTO data_x1 (batch_counter, sn, data_value) SELECT 7, 'OLD', n FROM generate_series(1, 50) n;
INSERT INTO data_y1 (batch_counter, sn, idx, data_value)
    SELECT 7, 'OLD', 2, n FROM generate_series(1, 40) n;
INSERT INTO data_y2 (batch_counter, sn, idx, data_value)
    SELECT 7, 'OLD', 2, -n FROM generate_series(1, 40) n;
INSERT INTO device_aliases (device_type, device_id, alias) VALUES ('sn', 'OLD', 'old one');
"""

ID_TYPES = ("SELECT c.relname, format_type(a.atttypid, NULL), format_type(s.seqtypid, NULL) "
            "FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attname = 'id' "
            "JOIN pg_sequence s ON s.seqrelid = pg_get_serial_sequence(c.relname, 'id')::regclass "
            "WHERE c.relkind = 'r' AND c.relnamespace = 'public'::regnamespace "
            "AND c.relname IN ('capture_points', 'data_x1', 'data_y1', 'data_y2', 'device_aliases') ORDER BY 1")
BEFORE = "widening 32-bit ids to bigint, each table locked while it is rewritten: "
AFTER = re.compile(r"ids widened to bigint in \d+\.\d\d s \(.*\)")


def id_types(settings):
    """{table: "column type/sequence type"}"""
    from conftest import pg_query
    return dict((t, c + "/" + s) for t, c, s in
                (line.split("|") for line in pg_query(settings, ID_TYPES).split()))


def all_rows(settings):
    from conftest import pg_query
    return [pg_query(settings, "SELECT t::text FROM %s t ORDER BY id" % t) for t in TABLES]


def widening_lines(server):
    return [l for l in server.log_lines() if l.startswith(BEFORE) or AFTER.fullmatch(l)]


def widened_tables(line):
    """The tables a "widening" line names, in order."""
    return re.findall(r"(?:: |, )(\w+) \((?:column id|sequence)", line)


def pg_old_schema(settings, extra=""):
    from conftest import pg_query
    pg_query(settings, OLD_SCHEMA + extra)
    assert set(id_types(settings).values()) == {"integer/integer"}


def test_postgres_32bit_ids_are_widened_once_at_start(make_server, pg_database):
    from conftest import pg_query
    from support.instrument import Peer, axis_frame, measurement
    pg_old_schema(pg_database)
    before = all_rows(pg_database)
    cfg = {"db_type": "postgres", "postgres": pg_database}
    s = make_server(config=cfg, args=["t", "1"])
    lines = widening_lines(s)
    assert len(lines) == 2 and lines[0].startswith(BEFORE) and AFTER.fullmatch(lines[1]), lines
    assert widened_tables(lines[0]) == TABLES
    assert "data_y1 (column id, sequence public.data_y1_id_seq; " in lines[0]
    assert set(id_types(pg_database).values()) == {"bigint/bigint"}
    assert all_rows(pg_database) == before

    # Frames go on being stored past 2^31.
    for t in TABLES:
        pg_query(pg_database, "SELECT setval(pg_get_serial_sequence('%s', 'id'), 2147483640)" % t)
    p = Peer()
    assert p.exchange(axis_frame("NEW"))[0].startswith("1001,")
    for _ in range(16):  # with "t 1" every second one is stored
        p.exchange(measurement("NEW", [float(i) for i in range(4096)]))
    p.close()
    for table, n in [("capture_points", 9), ("data_x1", 4096), ("data_y1", 8 * 2048),
                     ("data_y2", 8 * 2048)]:
        got = pg_query(pg_database, "SELECT count(*), min(id), max(id) FROM %s WHERE id > 2147483640"
                       % table).split("|")
        assert [int(v) for v in got] == [n, 2147483641, 2147483640 + n], table

    # The next start finds nothing to widen.
    stored = all_rows(pg_database)
    s.stop()
    again = make_server(config=cfg)
    assert again.alive()
    assert widening_lines(again) == []
    assert set(id_types(pg_database).values()) == {"bigint/bigint"}
    assert all_rows(pg_database) == stored


def test_postgres_failed_widening_is_fatal(make_server, pg_database):
    # A view on the id column makes its type unchangeable.
    pg_old_schema(pg_database, "CREATE VIEW y1_ids AS SELECT id FROM data_y1;")
    s = make_server(config={"db_type": "postgres", "postgres": pg_database}, start=False)
    s.start(wait=False)
    assert s.wait() == 1
    assert s.stdout() == ""
    lines = s.log_lines()
    assert lines[-1] == ("widening the ids of data_y1 to bigint failed: ERROR: cannot alter type of "
                         "a column used by a view or rule (SQLSTATE 0A000)")
    assert lines[-2].startswith(BEFORE)
    types = id_types(pg_database)
    assert [types[t] for t in TABLES] == ["bigint/bigint"] * 2 + ["integer/integer"] * 3


def test_postgres_kill_during_widening_leaves_whole_tables(make_server, pg_database):
    import os
    import subprocess
    from conftest import pg_query
    pg_old_schema(pg_database)
    before = all_rows(pg_database)
    cfg = {"db_type": "postgres", "postgres": pg_database}

    # Another session holds data_y1, so the widening stops there until the
    # server is killed.
    db = pg_database
    holder = subprocess.Popen(
        ["psql", "-h", db["host"], "-p", str(db["port"]), "-U", db["user"], "-d", db["dbname"],
         "-qtAX", "-v", "ON_ERROR_STOP=1"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
        env=dict(os.environ, PGPASSWORD=db["password"]))
    held = ("SELECT count(*) FROM pg_locks WHERE relation = 'data_y1'::regclass "
            "AND mode = '%s' AND granted = %s")
    try:
        holder.stdin.write("BEGIN; LOCK TABLE data_y1 IN ACCESS SHARE MODE;\n")
        holder.stdin.flush()
        assert wait_until(lambda: pg_query(db, held % ("AccessShareLock", "true")).strip() == "1", 20)
        s = make_server(config=cfg, start=False)
        s.start(wait=False)
        assert wait_until(lambda: pg_query(db, held % ("AccessExclusiveLock", "false")).strip() == "1", 20)
        types = id_types(db)
        assert [types[t] for t in TABLES] == ["bigint/bigint"] * 2 + ["integer/integer"] * 3
        s.stop()
    finally:
        holder.stdin.write("COMMIT;\n")
        holder.stdin.close()
        holder.wait(timeout=30)
    types = id_types(db)
    assert [types[t] for t in TABLES] == ["bigint/bigint"] * 2 + ["integer/integer"] * 3
    assert all_rows(db) == before

    again = make_server(config=cfg)
    lines = widening_lines(again)
    assert len(lines) == 2 and AFTER.fullmatch(lines[1]), lines
    assert widened_tables(lines[0]) == ["data_y1", "data_y2", "device_aliases"]
    assert set(id_types(db).values()) == {"bigint/bigint"}
    assert all_rows(db) == before

