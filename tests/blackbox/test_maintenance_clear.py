"""/api/clear_database on both dialects: what it removes, what it keeps, and
the axis request it leaves for every connected instrument PC."""
import json

from support.answers import PLAIN
from support.capture_store import backend  # noqa: F401  (fixture)
from support.instrument import Peer, axis_frame
from support.maintenance_db import CAPTURE_TABLES, count, rows, scalar

CLEARED = b'{"status":"database cleared"}\n'


def clear(store, method="POST"):
    return store.server.request(method, "/api/clear_database")


def assert_cleared(store, method="POST"):
    status, headers, body = clear(store, method)
    assert (status, body) == (200, CLEARED)
    # No Content-Type of its own: the HTTP layer labels it.
    assert headers["content-type"] == PLAIN


def seed_two_batches(store):
    for batch in (11, 12):
        store.header(batch, "SN1", 1, 100 + batch).xs(batch, "SN1", [1.0, 2.0, 3.0])
        store.ys(batch, "SN1", 1, y1=[4.0, 5.0], y2=[6.0, 7.0])
    store.flush()


def store_alias(store, device_id, alias):
    status, _, body = store.server.post(
        "/api/aliases/update", json.dumps({"device_type": "sn", "device_id": device_id, "alias": alias}))
    assert (status, body) == (200, b'{"status":"ok"}\n')


def test_clearing_empties_the_capture_tables_and_keeps_the_aliases(backend):
    store_alias(backend, "SN1", "pump")
    store_alias(backend, "SN2", "valve")
    seed_two_batches(backend)
    for method in ("POST", "GET", "DELETE"):
        seed_two_batches(backend)
        assert_cleared(backend, method)
        assert [count(backend, t) for t in CAPTURE_TABLES] == [0, 0, 0, 0]
    assert backend.server.get("/api/tree")[2] == b"[]\n"
    status, _, body = backend.server.get("/api/aliases")
    assert status == 200
    assert sorted((i["device_id"], i["alias"]) for i in json.loads(body)) == [
        ("SN1", "pump"), ("SN2", "valve")]
    # The alias numbering goes on where it was.
    store_alias(backend, "SN3", "fan")
    assert scalar(backend, "SELECT MAX(id) FROM device_aliases") == "3"


def test_ids_of_every_capture_table_start_at_one_again(backend):
    seed_two_batches(backend)
    seed_two_batches(backend)
    assert_cleared(backend)
    backend.header(20, "SN1", 1, 500).xs(20, "SN1", [1.0, 2.0])
    backend.ys(20, "SN1", 1, y1=[3.0, 4.0], y2=[5.0]).flush()
    for table, ids in (("capture_points", ["1"]), ("data_x1", ["1", "2"]),
                       ("data_y1", ["1", "2"]), ("data_y2", ["1"])):
        assert [i for (i,) in rows(backend, f"SELECT id FROM {table} ORDER BY id")] == ids, table


def test_the_next_frame_stored_from_an_instrument_gets_id_one(backend):
    peer = Peer()
    try:
        for _ in range(2):
            peer.exchange(axis_frame())
        assert count(backend, "capture_points") == 2
        assert_cleared(backend)
        peer.exchange(axis_frame())
    finally:
        peer.close()
    assert rows(backend, "SELECT id FROM capture_points") == [("1",)]
    assert rows(backend, "SELECT MIN(id), MAX(id) FROM data_x1") == [("1", "4096")]


def test_clearing_an_empty_database_answers_the_same(backend):
    for _ in range(2):
        assert_cleared(backend)
    assert [count(backend, t) for t in CAPTURE_TABLES] == [0, 0, 0, 0]


def test_connected_instruments_are_asked_for_an_axis_after_clearing(backend):
    peers = [Peer(), Peer()]
    try:
        for p in peers:
            assert p.axis_requests() == 1  # a new peer address wants an axis
            assert p.axis_requests() == 0
        assert_cleared(backend)
        for p in peers:
            # Once after the next message, with the command reply first.
            assert p.axis_requests({"commands1": "2001"}) == 1
            assert p.axis_requests() == 0
    finally:
        for p in peers:
            p.close()


def test_a_failed_clearing_reports_the_error_and_asks_for_no_axis(backend):
    seed_two_batches(backend)
    peer = Peer()
    try:
        assert peer.axis_requests() == 1
        backend.sql("DROP TABLE data_y1").flush()
        status, headers, body = clear(backend)
        assert status == 500
        assert headers["content-type"] == PLAIN and headers["x-content-type-options"] == "nosniff"
        assert b"data_y1" in body and body.endswith(b"\n")
        assert peer.axis_requests() == 0
    finally:
        peer.close()
    if backend.dialect == "sqlite":
        # Each DELETE commits on its own: those before the failing one stay done.
        assert [count(backend, t) for t in ("capture_points", "data_x1", "data_y2")] == [0, 0, 4]
    else:
        # One TRUNCATE: all or nothing.
        assert [count(backend, t) for t in ("capture_points", "data_x1", "data_y2")] == [2, 6, 4]
    assert backend.server.alive()
