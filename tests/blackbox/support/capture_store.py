"""Seeds the capture tables directly, on SQLite or PostgreSQL alike.

The query suites need exact control over what is stored (duplicate header
rows, NULLs, SNs with spaces, repeated idx), so rows are written with SQL
rather than through /socket. Statements are collected and sent together by
flush(); the values of each series are inserted in list order, so their ids
rise in that order as the capture writer's do. Like the writer, flush() also
enters the new value rows in the range directory (capture_ranges) that the
server's reads go through, in the same transaction.
"""
import math
import os
import sqlite3
import subprocess

import pytest

HEADER_SQL = ("INSERT INTO capture_points (unixtime1, pc_mac, sn, usb_port_id, idx, chx, "
              "num_channels, packagesnum, mtype, ov_mode, batch_counter) VALUES ")
X_SQL = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES "
Y_SQL = "INSERT INTO {table} (batch_counter, sn, idx, data_value) VALUES "


VALUE_TABLES = {"data_x1": 0, "data_y1": 1, "data_y2": 2}


def directory_sql(table):
    """Enters the rows of `table` above the directory's highest id, one entry
    per (batch_counter, sn, idx), as the writer does for each frame."""
    series = VALUE_TABLES[table]
    idx = "NULL" if table == "data_x1" else "idx"
    extremes = "MIN(data_value), MAX(data_value)" if table == "data_x1" else "NULL, NULL"
    group = "batch_counter, sn" if table == "data_x1" else "batch_counter, sn, idx"
    return ("INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
            f"SELECT batch_counter, {series}, sn, {idx}, MIN(id), MAX(id), COUNT(*), {extremes} FROM {table} "
            f"WHERE id > (SELECT COALESCE(MAX(last_id), 0) FROM capture_ranges WHERE series = {series}) "
            f"GROUP BY {group}")


def touched_tables(pending):
    """The value tables that the pending statements insert into."""
    out = []
    for prefix, _ in pending:
        for table in VALUE_TABLES:
            if f"INSERT INTO {table} " in prefix and table not in out:
                out.append(table)
    return out


def pg_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        raise TypeError("no bools in the capture tables")
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "'NaN'::float8"
        if math.isinf(v):
            return "'Infinity'::float8" if v > 0 else "'-Infinity'::float8"
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


class Store:
    """Collects inserts; flush() sends them in one transaction."""

    dialect = None

    def __init__(self):
        self._pending = []  # (statement prefix, rows)

    def header(self, batch, sn, idx, unixtime, pc="PC1", usb="1-1", chx="1", num="2",
               pkg="4", mtype="M1", ov="0"):
        self._pending.append((HEADER_SQL, [(unixtime, pc, sn, usb, idx, chx, num, pkg, mtype, ov,
                                            batch)]))
        return self

    def xs(self, batch, sn, values):
        if values:
            self._pending.append((X_SQL, [(batch, sn, v) for v in values]))
        return self

    def ys(self, batch, sn, idx, y1=(), y2=()):
        for table, values in (("data_y1", y1), ("data_y2", y2)):
            if values:
                self._pending.append((Y_SQL.format(table=table),
                                      [(batch, sn, idx, v) for v in values]))
        return self

    def frame(self, batch, sn, idx, unixtime, y1=(), y2=(), **header):
        """A data frame: its header row and its Y rows."""
        self.header(batch, sn, idx, unixtime, **header)
        return self.ys(batch, sn, idx, y1, y2)

    def sql(self, text):
        """A statement that reads the same on both dialects."""
        self._pending.append((text, None))
        return self

    def flush(self):
        pending, self._pending = self._pending, []
        if pending:
            self._send(pending + [(directory_sql(t), None) for t in touched_tables(pending)])
        return self


class SqliteStore(Store):
    dialect = "sqlite"

    def __init__(self, path):
        super().__init__()
        self.path = str(path)

    def _send(self, pending):
        con = sqlite3.connect(self.path, timeout=30)
        try:
            with con:
                for prefix, rows in pending:
                    if rows is None:
                        con.execute(prefix)
                    else:
                        marks = "(" + ",".join("?" * len(rows[0])) + ")"
                        con.executemany(prefix + marks, rows)
        finally:
            con.close()

    def many_headers(self, count, sn="BULK"):
        """`count` header rows, each its own batch 1..count."""
        rows = [(1000 + n, "PC1", sn, "1-1", 1, "1", "2", "4", "M1", "0", n)
                for n in range(1, count + 1)]
        self._pending.append((HEADER_SQL, rows))
        return self.flush()


class PgStore(Store):
    dialect = "postgres"

    def __init__(self, settings):
        super().__init__()
        self.settings = settings

    def psql(self, script):
        s = self.settings
        env = dict(os.environ, PGPASSWORD=s["password"])
        return subprocess.run(
            ["psql", "-h", s["host"], "-p", str(s["port"]), "-U", s["user"], "-d", s["dbname"],
             "-qtAX", "-v", "ON_ERROR_STOP=1", "-f", "-"],
            input=script, env=env, check=True, capture_output=True, text=True).stdout

    def _send(self, pending):
        parts = ["BEGIN;"]
        for prefix, rows in pending:
            if rows is None:
                parts.append(prefix + ";")
            else:
                values = ",".join("(" + ",".join(pg_literal(v) for v in row) + ")" for row in rows)
                parts.append(prefix + values + ";")
        parts.append("COMMIT;")
        self.psql("\n".join(parts))

    def many_headers(self, count, sn="BULK"):
        self.psql(HEADER_SQL.replace(" VALUES ", " ") +
                  f"SELECT 1000 + n, 'PC1', {pg_literal(sn)}, '1-1', 1, '1', '2', '4', 'M1', '0', n "
                  f"FROM generate_series(1, {int(count)}) AS n;")
        return self


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, make_server, tmp_path):
    """A running server on each backend in turn, with the Store that seeds it.

    Import it into a suite to run every test of the suite on both dialects.
    """
    if request.param == "sqlite":
        server = make_server()
        store = SqliteStore(os.path.join(tmp_path, "test.db"))
    else:
        settings = request.getfixturevalue("pg_database")
        server = make_server(config={"db_type": "postgres", "postgres": settings})
        store = PgStore(settings)
    store.server = server
    return store
