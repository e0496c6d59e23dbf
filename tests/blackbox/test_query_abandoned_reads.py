"""A read whose client goes away stops its database work: the database is
free for the next request at once, not when the abandoned answer would have
been complete. Also the clean-up preview, which reads without removing."""
import json
import socket
import threading
import time

import pytest

from conftest import PORT, pg_query
from support.capture_store import backend  # noqa: F401  (fixture)

LONG_READ = "/sql_show?batch_counter=1&idx=0"


def seed_long_batch(store):
    store.header(1, "S", 1, 10)
    if store.dialect == "sqlite":
        store.sql("INSERT INTO data_y1 (batch_counter, sn, idx, data_value) "
                  "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < 7999999) "
                  "SELECT 1, 'S', n % 50, n * 0.5 FROM s")
    else:
        store.sql("INSERT INTO data_y1 (batch_counter, sn, idx, data_value) "
                  "SELECT 1, 'S', n % 50, n * 0.5 FROM generate_series(0, 3999999) AS n")
    store.flush()


def abandon(path, after):
    """Sends a request and closes the connection `after` seconds later, unread."""
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    time.sleep(after)
    s.close()


def active_reads(store):
    return int(pg_query(store.settings, "SELECT count(*) FROM pg_stat_activity "
                        "WHERE datname = current_database() AND state = 'active' "
                        "AND query LIKE '%data_y1%' AND pid <> pg_backend_pid()").strip())


def test_an_abandoned_read_frees_the_database(backend):
    store = backend
    seed_long_batch(store)
    server = store.server

    t0 = time.monotonic()
    assert server.get(LONG_READ)[0] == 200
    full = time.monotonic() - t0
    if full < 1.5:
        pytest.skip(f"the read takes {full:.2f} s here: too quick to abandon halfway")

    abandon(LONG_READ, 0.3)
    if store.dialect == "postgres":
        # The statement itself ends on the database server, not only the wait for it.
        deadline = time.monotonic() + full / 2
        while active_reads(store) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert active_reads(store) == 0, "the abandoned statement still runs"
    t0 = time.monotonic()
    status, _, body = server.get("/api/tree/pcs")
    answered = time.monotonic() - t0
    assert status == 200 and json.loads(body)[0]["pc_mac"] == "PC1"
    # The whole read took `full`; abandoned after 0.3 s, what is left must not be waited for.
    assert answered < full / 3, f"next request waited {answered:.2f} s (a full read takes {full:.2f} s)"

    # Many clients going away at different moments leave it answering as promptly.
    threads = [threading.Thread(target=abandon, args=(LONG_READ, 0.1 + 0.05 * i)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    t0 = time.monotonic()
    assert server.get("/api/tree/pcs")[0] == 200
    answered = time.monotonic() - t0
    assert answered < full / 3, f"after six abandoned reads the next request waited {answered:.2f} s"
    assert server.alive()


def test_cleanup_preview_lists_orphans_and_removes_nothing(backend):
    store = backend
    # 1: axis only; 2: data only; 3: axis of zeros with data; 4: complete.
    store.header(1, "A", 1, 100).xs(1, "A", [400, 401])
    store.header(2, "B", 1, 200).ys(2, "B", 1, y1=[1.0], y2=[2.0])
    store.header(3, "C", 1, 300).xs(3, "C", [0, 0]).ys(3, "C", 1, y1=[1.0], y2=[2.0])
    store.header(4, "D", 1, 400).xs(4, "D", [400, 401]).ys(4, "D", 1, y1=[1.0], y2=[2.0])
    store.flush()
    server = store.server
    before = server.get("/api/tree")[2]
    status, headers, body = server.get("/api/cleanup_orphan_batches/preview")
    assert status == 200
    assert json.loads(body) == {"without_data": [1], "without_axis": [2], "zero_axis": [3]}
    assert server.get("/api/tree")[2] == before
    assert server.post("/api/cleanup_orphan_batches", b"")[0] == 200
    status, _, body = server.get("/api/cleanup_orphan_batches/preview")
    assert json.loads(body) == {"without_data": [], "without_axis": [], "zero_axis": []}
