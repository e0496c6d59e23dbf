"""/api/cleanup_orphan_batches on both dialects: which batches go, which stay,
and what a failure in each routine leaves behind."""
import json
import threading

import pytest

from support.answers import PLAIN
from support.capture_store import backend  # noqa: F401  (fixture)
from support.instrument import Peer, axis_frame, measurement
from support.maintenance_db import CAPTURE_TABLES, block_deletes, counters, rows

DONE = '{"message":"所有孤立批次清理完成"}\n'.encode()
BIG = 2**62  # counters beyond a double's exact range: 2**62 + 1 and + 2 differ

# batch: (header rows, X values, Y1 values, Y2 values); None is a NULL value.
BATCHES = {
    100: (1, [1.0, 2.0], [1.0], [1.0]),        # complete
    101: (1, [1.0, 2.0], [], []),              # no data values           -> routine 1
    102: (3, [], [1.0, 2.0], [3.0]),           # no axis, three frames    -> routine 2
    103: (1, [1.0, 2.0], [], [5.0]),           # only Y2: neither routine
    104: (1, [0.0, 0.0], [], []),              # zero axis, no data       -> routine 1
    105: (1, [0.0, 0.0], [1.0], [1.0]),        # zero axis                -> routine 3
    106: (0, [0.0], [1.0], []),                # zero axis, no header     -> routine 3
    107: (0, [1.0], [], []),                   # no header: not an orphan
    108: (0, [], [1.0], []),                   # no header: not an orphan
    109: (1, [0.0, None, 0.0], [1.0], []),     # NULLs take no part       -> routine 3
    110: (1, [0.0, 0.5, 0.0], [1.0], []),      # one value not zero
    111: (1, [-1.0, 0.0], [1.0], []),          # largest 0, smallest -1
    112: (1, [None, None], [1.0], []),         # no largest or smallest value
    113: (1, [1.0, 2.0], [1.0], []),           # Y1 without Y2 is enough
    114: (1, [], [], [1.0]),                   # no X, no Y1: neither routine
    -5: (1, [3.0], [], []),                    # negative counter         -> routine 1
    BIG + 1: (1, [], [1.0], [2.0]),            # no axis                  -> routine 2
    BIG + 2: (1, [1.0], [1.0], [1.0]),         # complete, next to it
}
REMOVED_BY = [{101, 104, -5}, {102, BIG + 1}, {105, 106, 109}]


def seed(store):
    for batch, (headers, xs, y1, y2) in BATCHES.items():
        for idx in range(1, headers + 1):
            store.header(batch, "SN1", idx, 1000 + idx)
        store.xs(batch, "SN1", xs).ys(batch, "SN1", 1, y1=y1, y2=y2)
    store.flush()


def expected(removed):
    """Remaining counters per table once the batches in `removed` are gone."""
    columns = dict(zip(CAPTURE_TABLES, range(4)))
    return {t: sorted(b for b, shape in BATCHES.items() if b not in removed and shape[i])
            for t, i in columns.items()}


def state(store):
    return {t: counters(store, t) for t in CAPTURE_TABLES}


def cleanup(store, method="POST"):
    return store.server.request(method, "/api/cleanup_orphan_batches")


def assert_done(store, method="POST"):
    status, headers, body = cleanup(store, method)
    assert (status, body) == (200, DONE)
    assert headers["content-type"] == "application/json"


def test_nothing_to_remove(backend):
    for method in ("GET", "POST", "DELETE"):
        assert_done(backend, method)


def test_exactly_the_incomplete_batches_are_removed(backend):
    backend.sql("INSERT INTO device_aliases (device_type, device_id, alias) "
                "VALUES ('sn', 'SN1', 'pump')").flush()
    seed(backend)
    assert state(backend) == expected(set())
    assert_done(backend)
    assert state(backend) == expected(set().union(*REMOVED_BY))
    # The values of the batches that stay are all still there.
    assert rows(backend, "SELECT COUNT(*) FROM data_x1 WHERE batch_counter = 109") == [("0",)]
    assert rows(backend, "SELECT COUNT(*) FROM data_x1 WHERE batch_counter = 110") == [("3",)]
    assert rows(backend, "SELECT device_id, alias FROM device_aliases") == [("SN1", "pump")]
    # A second run finds nothing more.
    assert_done(backend)
    assert state(backend) == expected(set().union(*REMOVED_BY))


def drop_range_directory(store):
    store.sql("DROP TABLE capture_ranges").flush()


def null_zero_counter(store):
    store.sql("INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (NULL, 'SN1', 0)").flush()


@pytest.mark.parametrize("arrange,message,routines_done", [
    (lambda s: block_deletes(s, "data_x1", 101),
     "清理无Y数据批次失败: 删除 data_x1 失败: ", 0),
    (lambda s: block_deletes(s, "capture_points", 101),
     "清理无Y数据批次失败: 删除 capture_points 失败: ", 0),
    (lambda s: block_deletes(s, "data_y1", 102),
     "清理无X数据批次失败: 删除 data_y1 失败: ", 1),
    (lambda s: block_deletes(s, "data_y2", BIG + 1),
     "清理无X数据批次失败: 删除 data_y2 失败: ", 1),
    (lambda s: block_deletes(s, "data_y2", 105),
     "清理全零X数据批次失败: 删除 data_y2 失败: ", 2),
    (lambda s: block_deletes(s, "data_x1", 106),
     "清理全零X数据批次失败: 删除 data_x1 失败: ", 2),
    (null_zero_counter, "清理全零X数据批次失败: 扫描 batch_counter 失败: ", 2),
], ids=["r1-x1", "r1-cp", "r2-y1", "r2-y2", "r3-y2", "r3-x1", "r3-null-counter"])
def test_a_failing_routine_keeps_the_removals_of_the_routines_before_it(
        backend, arrange, message, routines_done):
    seed(backend)
    arrange(backend)
    status, headers, body = cleanup(backend)
    assert status == 500
    assert headers["content-type"] == PLAIN and headers["x-content-type-options"] == "nosniff"
    text = body.decode()
    assert text.startswith(message) and text.endswith("\n")
    if "扫描" not in message:
        assert "kept by test" in text
    # Removal goes in steps of about one frame's rows; these small batches
    # fit in one step, which the failure undoes whole. Later routines never ran.
    assert state(backend) == expected(set().union(set(), *REMOVED_BY[:routines_done]))
    assert backend.server.alive()


def test_a_failing_selection_removes_nothing(backend):
    seed(backend)
    drop_range_directory(backend)
    status, headers, body = cleanup(backend)
    assert status == 500 and headers["content-type"] == PLAIN
    assert body.decode().startswith("清理无Y数据批次失败: 查询孤立 batch_counter 失败: ")
    assert b"capture_ranges" in body
    assert state(backend) == expected(set())


def test_thousands_of_orphans_go_in_one_run(backend):
    backend.many_headers(3000, sn="BULK")
    backend.sql("INSERT INTO data_x1 (batch_counter, sn, data_value) "
                "SELECT batch_counter, sn, 2.5 FROM capture_points WHERE sn = 'BULK'").flush()
    backend.header(1, "KEEP", 1, 5).xs(1, "KEEP", [1.0]).ys(1, "KEEP", 1, y1=[1.0]).flush()
    assert len(counters(backend, "capture_points")) == 3000
    assert_done(backend)
    assert state(backend) == {"capture_points": [1], "data_x1": [1], "data_y1": [1], "data_y2": []}


def test_simultaneous_runs_all_succeed(backend):
    seed(backend)
    answers = []

    def run():
        answers.append(cleanup(backend)[:3:2])

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [(200, DONE)] * 4
    assert state(backend) == expected(set().union(*REMOVED_BY))


def test_a_batch_still_being_captured_is_spared(backend):
    """A device's current batch stays, even while it holds only its axis
    frame: removing it would lose every frame the device sends under it."""
    peer = Peer()
    try:
        peer.exchange(axis_frame("SN1"))
        [(current,)] = [(int(b),) for (b,) in rows(
            backend, "SELECT batch_counter FROM capture_points WHERE sn = 'SN1'")]
        # Beside it, a batch of the same shape that no device is capturing.
        backend.header(101, "SN1", 1, 1001)
        backend.xs(101, "SN1", [1.0, 2.0]).flush()
        assert_done(backend)
        assert counters(backend, "capture_points") == [current]
        assert counters(backend, "data_x1") == [current]

        for _ in range(6):
            peer.exchange(measurement("SN1"))
        assert counters(backend, "data_y1") == [current]
        assert_done(backend)
        assert state(backend) == {t: [current] for t in CAPTURE_TABLES}
    finally:
        peer.close()
