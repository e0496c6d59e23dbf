"""Reads and shapes the database behind a running server, on either dialect.

Works with the Store objects of support.capture_store (store.dialect,
store.path for SQLite, store.psql for PostgreSQL).
"""
import sqlite3

CAPTURE_TABLES = ("capture_points", "data_x1", "data_y1", "data_y2")


def rows(store, sql):
    """All rows of a query as tuples of texts (None for NULL)."""
    if store.dialect == "sqlite":
        con = sqlite3.connect(store.path, timeout=30)
        try:
            return [tuple(None if v is None else str(v) for v in row) for row in con.execute(sql)]
        finally:
            con.close()
    # Unit separator between fields, NULL marked explicitly.
    out = store.psql("\\pset fieldsep '\\037'\n\\pset null '<NULL>'\n" + sql + ";\n")
    return [tuple(None if v == "<NULL>" else v for v in line.split("\x1f"))
            for line in out.splitlines() if line]


def scalar(store, sql):
    [(value,)] = rows(store, sql)
    return value


def counters(store, table):
    """Sorted distinct non-NULL batch counters of a table."""
    return sorted(int(v) for (v,) in rows(
        store, f"SELECT DISTINCT batch_counter FROM {table} WHERE batch_counter IS NOT NULL"))


def count(store, table):
    return int(scalar(store, f"SELECT COUNT(*) FROM {table}"))


def block_deletes(store, table, batch):
    """Makes every DELETE that reaches a row of `batch` in `table` fail with
    the text "kept by test"."""
    name = f"keep_{table}_{abs(batch)}"
    if store.dialect == "sqlite":
        store.sql(f"CREATE TRIGGER {name} BEFORE DELETE ON {table} "
                  f"WHEN old.batch_counter = {int(batch)} "
                  f"BEGIN SELECT RAISE(ABORT, 'kept by test'); END")
    else:
        store.sql(f"CREATE FUNCTION {name}() RETURNS trigger LANGUAGE plpgsql AS "
                  f"$$ BEGIN RAISE EXCEPTION 'kept by test'; END $$")
        store.sql(f"CREATE TRIGGER {name} BEFORE DELETE ON {table} FOR EACH ROW "
                  f"WHEN (OLD.batch_counter = {int(batch)}) EXECUTE FUNCTION {name}()")
    store.flush()
