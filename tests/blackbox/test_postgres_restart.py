"""PostgreSQL going away while the server is idle, on an instance of this
suite's own (see support/private_pg.py): a restart goes unnoticed; a
database still gone after one reconnect, or lost inside a frame's
transaction, ends the process with the writer's line and nothing of the
frame stored."""
import json
import re

import pytest

from support.instrument import Peer, axis_frame


@pytest.fixture
def server(pg, make_server):
    return make_server(config={"db_type": "postgres", "postgres": pg.settings()})


def stored(pg):
    """(header rows, X value rows)."""
    return tuple(int(pg.query("SELECT count(*) FROM %s" % t)) for t in ("capture_points", "data_x1"))


def last_entry(server):
    """The last logger entry, whole: a client error may run over lines."""
    return re.split(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", server.stderr())[-1]


def acked(replies):
    return any(r.startswith("1001,") for r in replies)


def test_restart_while_idle_goes_unnoticed(pg, server):
    peer = Peer()
    assert acked(peer.exchange(axis_frame()))
    assert server.get("/sql_show")[0] == 200
    pg.restart()
    # Both pools lost their connections: the writer's and the readers'.
    assert acked(peer.exchange(axis_frame()))
    assert server.get("/sql_show")[0] == 200
    assert server.alive()
    assert stored(pg) == (2, 2 * 4096)
    assert not any("SQL ERR" in line for line in server.log_lines())


def test_database_still_gone_after_one_reconnect_ends_the_process(pg, server):
    peer = Peer()
    assert acked(peer.exchange(axis_frame()))
    pg.stop()
    peer.ws.send(json.dumps(axis_frame()))
    assert server.wait(timeout=15) == 1
    assert last_entry(server).startswith("SQL ERR 1.1:")
    pg.start()
    assert stored(pg) == (1, 4096)


def test_connection_lost_inside_a_transaction_ends_the_process(pg, server):
    peer = Peer()
    assert acked(peer.exchange(axis_frame()))
    # The next frame's first X value ends its own session, mid-transaction,
    # while the database stays up: a retry would have something to talk to.
    pg.query("""CREATE FUNCTION end_own_session() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$;
                CREATE TRIGGER end_session AFTER INSERT ON data_x1
                FOR EACH STATEMENT EXECUTE FUNCTION end_own_session();""")
    peer.ws.send(json.dumps(axis_frame()))
    assert server.wait(timeout=15) == 1
    # The X values are written after the header row, in the same transaction.
    assert last_entry(server).startswith("SQL ERR 1.1:插入 data_x1 失败: ")
    assert stored(pg) == (1, 4096)
