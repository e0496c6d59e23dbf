"""Reads on a WAL database run on connections of their own: frames are stored
while a long read is still running."""
import sqlite3
import threading
import time

import pytest

from conftest import sqlite_config
from support.capture_store import SqliteStore
from support.instrument import Peer, axis_frame, measurement

WAL = "file:test.db?_journal_mode=WAL&_synchronous=NORMAL"


def seed_long_batch(store, rows=8_000_000):
    store.header(1, "S", 1, 10)
    store.sql("INSERT INTO data_y1 (batch_counter, sn, idx, data_value) "
              "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < "
              f"{rows - 1}) SELECT 1, 'S', n % 50, n * 0.5 FROM s")
    store.flush()


def stored_frames(path, sn):
    con = sqlite3.connect(path, timeout=30)
    try:
        return con.execute("SELECT COUNT(*) FROM capture_points WHERE sn = ?", (sn,)).fetchone()[0]
    finally:
        con.close()


def test_frames_are_stored_while_a_long_read_runs(make_server, tmp_path):
    # Every second data-phase frame is stored.
    server = make_server(config=sqlite_config(WAL), args=["t", "1"])
    path = str(tmp_path / "test.db")
    seed_long_batch(SqliteStore(path))

    t0 = time.monotonic()
    assert server.get("/sql_show?batch_counter=1&idx=0")[0] == 200
    full = time.monotonic() - t0
    if full < 1.0:
        pytest.skip(f"the read takes {full:.2f} s here: too quick to overlap frames with it")

    peer = Peer()
    try:
        peer.exchange(axis_frame("W"))
        before = stored_frames(path, "W")
        answer = {}
        reader = threading.Thread(target=lambda: answer.update(r=server.get("/sql_show?batch_counter=1&idx=0")))
        reader.start()
        time.sleep(0.1)
        for _ in range(4):
            peer.exchange(measurement("W"))
        stored = stored_frames(path, "W") - before
        still_reading = reader.is_alive()
        reader.join()
    finally:
        peer.close()
    assert answer["r"][0] == 200
    assert still_reading, "the read ended before the frames were through; nothing was shown"
    assert stored >= 2
    assert server.alive()
