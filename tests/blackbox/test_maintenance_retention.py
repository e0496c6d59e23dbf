"""Retention (config.json "retention_days"): whole batches whose newest frame
was stored longer ago than the setting are removed, oldest first; a batch that
still receives frames stays; a bad setting stops start-up."""
import re
import time

import pytest

from conftest import sqlite_config
from support.capture_store import PgStore, SqliteStore, backend  # noqa: F401  (fixture)
from support.instrument import Peer, axis_frame, measurement
from support.maintenance_db import CAPTURE_TABLES, counters, rows

OLD = "2001-02-03 04:05:06"


@pytest.fixture(params=["sqlite", "postgres"])
def retained(request, make_server, tmp_path):
    """A server keeping one day, sweeping every second, and its Store."""
    extra = {"retention_days": 1, "retention_sweep_seconds": 1}
    if request.param == "sqlite":
        server = make_server(config=dict(sqlite_config(), **extra))
        store = SqliteStore(tmp_path / "test.db")
    else:
        settings = request.getfixturevalue("pg_database")
        server = make_server(config={"db_type": "postgres", "postgres": settings, **extra})
        store = PgStore(settings)
    store.server = server
    return store


def age(store, batches):
    """Makes every header row of `batches` look stored long ago."""
    listed = ",".join(str(b) for b in batches)
    store.sql(f"UPDATE capture_points SET created_at = '{OLD}' WHERE batch_counter IN ({listed})").flush()


def sweeps(server):
    return [line for line in server.log_lines() if line.startswith("retention sweep: ")]


def wait_for_sweep(server, removing=None, timeout=20):
    """Waits for a sweep that starts after this call; with `removing`, for one
    that removed at least that many batches. Returns its log line."""
    seen = len(sweeps(server))
    deadline = time.time() + timeout
    while time.time() < deadline:
        new = sweeps(server)[seen:]
        for line in new:
            got = int(re.match(r"retention sweep: (\d+) batches", line).group(1))
            if removing is None or got >= removing:
                return line
        seen += len(new)
        time.sleep(0.1)
    raise AssertionError("no sweep: " + "\n".join(server.log_lines()[-5:]))


def seed(store):
    # 11 and 12 are old, 13 is old but one of its frames is new, 14 is new.
    for batch in (11, 12, 13, 14):
        store.header(batch, "SN1", 1, 1000 + batch).xs(batch, "SN1", [1.0, 2.0])
        store.frame(batch, "SN1", 2, 2000 + batch, y1=[1.0, 2.0], y2=[3.0, 4.0])
    store.flush()
    age(store, (11, 12))
    store.sql(f"UPDATE capture_points SET created_at = '{OLD}' WHERE batch_counter = 13 AND idx = 1").flush()


def test_old_batches_go_whole_and_the_rest_stay(retained):
    seed(retained)
    line = wait_for_sweep(retained.server, removing=2)
    assert re.fullmatch(r"retention sweep: 2 batches, 12 value rows older than 1\.00 days removed in \d+ ms", line)
    for table in CAPTURE_TABLES:
        assert counters(retained, table) == [13, 14], table
    assert sorted({int(b) for (b,) in rows(retained, "SELECT batch_counter FROM capture_ranges")}) == [13, 14]
    assert rows(retained, "SELECT COUNT(*) FROM capture_deletions") == [("0",)]
    # Later sweeps find nothing more and say so.
    assert wait_for_sweep(retained.server).startswith("retention sweep: 0 batches, 0 value rows")
    assert retained.server.alive()


def test_a_batch_still_receiving_frames_stays(retained):
    peer = Peer()
    try:
        peer.exchange(axis_frame("LIVE"))
        for _ in range(6):
            peer.exchange(measurement("LIVE"))
        [(first,)] = rows(retained, "SELECT DISTINCT batch_counter FROM capture_points WHERE sn = 'LIVE'")
        age(retained, (int(first),))
        wait_for_sweep(retained.server)
        wait_for_sweep(retained.server)
        assert counters(retained, "data_x1") == [int(first)]

        # A new axis frame makes another batch the current one: the old one
        # can go now.
        peer.exchange(axis_frame("LIVE"))
        wait_for_sweep(retained.server, removing=1)
        assert int(first) not in counters(retained, "capture_points")
        assert int(first) not in counters(retained, "data_y1")
        assert len(counters(retained, "data_x1")) == 1
    finally:
        peer.close()


@pytest.mark.parametrize("value", ["0", "-1", "\"30\"", "true", "[]", "1e999"])
def test_a_retention_that_is_not_a_positive_number_is_fatal(make_server, value):
    s = make_server(config_text='{"db_type":"sqlite","sqlite":{"dsn":"x.db"},"retention_days":%s}' % value,
                    start=False)
    s.start(wait=False)
    assert s.wait() == 1
    assert s.stdout() == ""
    assert s.log_lines()[-1].startswith("invalid retention_days: must be a positive number of days")


def test_without_the_setting_nothing_is_swept(make_server, tmp_path):
    server = make_server()
    store = SqliteStore(tmp_path / "test.db")
    store.header(1, "SN1", 1, 5).xs(1, "SN1", [1.0]).flush()
    age(store, (1,))
    time.sleep(2)
    assert not any("retention" in line for line in server.log_lines())
    assert counters(store, "capture_points") == [1]


def test_storage_facts_for_the_maintenance_page(backend):
    import json
    status, headers, body = backend.server.get("/api/storage")
    assert status == 200 and headers["content-type"] == "application/json"
    empty = json.loads(body)
    assert empty["oldest"] is None and empty["newest"] is None
    assert empty["db_type"] == backend.dialect and empty["size_bytes"] > 0
    assert empty["retention_days"] is None and empty["retention_sweep_seconds"] is None

    seed(backend)
    facts = json.loads(backend.server.get("/api/storage")[2])
    assert facts["oldest"].startswith(OLD)
    assert facts["newest"] > OLD


def test_storage_facts_show_the_retention(retained):
    import json
    facts = json.loads(retained.server.get("/api/storage")[2])
    assert (facts["retention_days"], facts["retention_sweep_seconds"]) == (1, 1)
