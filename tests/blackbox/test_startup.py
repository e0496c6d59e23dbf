"""Start-up: command line, console and log lines, configuration errors."""
import json
import re
import socket
import time

import pytest

from conftest import PORT, sqlite_config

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
    from conftest import BIN
    assert s.stderr() == stderr.format(bin=BIN)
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
