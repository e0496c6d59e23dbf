"""/api/waterfall: a JSON header line, then the matrix as little-endian
32-bit floats, on both dialects."""
import json
import math
import struct

from support.answers import PLAIN, query_path, split_binary
from support.capture_store import backend  # noqa: F401  (fixture)


def waterfall(store, **params):
    return store.server.get(query_path("/api/waterfall", **params))


def decode(store, **params):
    """(header, planes as lists of rows)."""
    header, cells = split_binary(waterfall(store, **params))
    rows, cols, planes = header["rows"], header["cols"], header["planes"]
    assert len(cells) == planes * rows * cols * 4
    values = struct.unpack("<%df" % (planes * rows * cols), cells)
    matrix = [[list(values[(p * rows + r) * cols:(p * rows + r + 1) * cols]) for r in range(rows)]
              for p in range(planes)]
    return header, matrix


def same(got, want):
    """Rows of floats equal, NaN where None is wanted."""
    assert len(got) == len(want)
    for g_row, w_row in zip(got, want):
        assert len(g_row) == len(w_row)
        for g, w in zip(g_row, w_row):
            assert (math.isnan(g) if w is None else g == w), (got, want)


def seed_batch(store):
    """Batch 5 of SN "W": the axis frame (idx 1 at t 100, as the writer
    stores it) with X 10, 20, 30; frames idx 1 at 130, idx 2 at 110 (short,
    with a NULL), idx 3 at 120; after a reconnect idx 1 again at 140. Another
    SN shares the batch number."""
    store.header(5, "W", 1, 100).xs(5, "W", [10.0, 20.0, 30.0])
    store.frame(5, "W", 1, 130, y1=[1.0, 2.0, 3.0], y2=[-1.0, -2.0, -3.0])
    store.frame(5, "W", 2, 110, y1=[4.0, None], y2=[-4.0, -5.0])
    store.frame(5, "W", 3, 120, y1=[7.0, 8.0, 9.5], y2=[-7.0, -8.0, -9.0])
    store.frame(5, "OTHER", 1, 125, y1=[99.0, 99.0, 99.0])
    store.flush()
    # Flushed apart: the directory enters each frame of a repeated idx on its own.
    store.frame(5, "W", 1, 140, y1=[0.5, 0.25, 0.0], y2=[0.0, 0.0, 0.0])
    return store.flush()


def test_one_value_a_cell_in_time_order(backend):
    seed_batch(backend)
    header, [plane] = decode(backend, batch_counter="5", sn="W")
    assert header == {
        "batch_counter": 5, "sn": "W", "series": "y1", "frames": 4, "positions": 3, "rows": 4, "cols": 3,
        "reduced": False, "planes": 1, "vmin": 0, "vmax": 9.5,
        "x_lo": [10, 20, 30], "x_hi": [10, 20, 30],
        "t_lo": [110, 120, 130, 140], "t_hi": [110, 120, 130, 140], "idx": [2, 3, 1, 1]}
    same(plane, [[4.0, None, None], [7.0, 8.0, 9.5], [1.0, 2.0, 3.0], [0.5, 0.25, 0.0]])
    # A row's key loads the same frame from /api/data (which trims nothing
    # from series this short).
    key = "5|W|%d|%d" % (header["idx"][1], header["t_lo"][1])
    status, _, body = backend.server.post("/api/data", json.dumps({"batch_ids": [key]}))
    assert [d["datay1"] for d in json.loads(body)] == [[7.0, 8.0, 9.5]]


def test_second_series(backend):
    seed_batch(backend)
    header, [plane] = decode(backend, batch_counter="5", sn="W", series="y2")
    assert (header["series"], header["vmin"], header["vmax"]) == ("y2", -9, 0)
    same(plane, [[-4.0, -5.0, None], [-7.0, -8.0, -9.0], [-1.0, -2.0, -3.0], [0.0, 0.0, 0.0]])


def test_reduced_cells_keep_their_minimum_and_maximum(backend):
    # Ten frames of eight values; frame i has i * 10 + p at position p.
    backend.header(8, "R", 1, 1).xs(8, "R", [400.0 + p for p in range(8)])
    for i in range(10):
        backend.frame(8, "R", i + 1, 1000 + i, y1=[i * 10.0 + p for p in range(8)])
    backend.flush()
    header, [lo, hi] = decode(backend, batch_counter="8", sn="R", width="4", height="3")
    assert (header["rows"], header["cols"], header["reduced"], header["planes"]) == (3, 4, True, 2)
    # Rows of frames 0-3, 4-6, 7-9; columns of positions 0-1, 2-3, 4-5, 6-7.
    assert (header["t_lo"], header["t_hi"], header["idx"]) == ([1000, 1004, 1007], [1003, 1006, 1009], [1, 5, 8])
    assert (header["x_lo"], header["x_hi"]) == ([400, 402, 404, 406], [401, 403, 405, 407])
    same(lo, [[f * 10.0 + 2 * c for c in range(4)] for f in (0, 4, 7)])
    same(hi, [[f * 10.0 + 2 * c + 1 for c in range(4)] for f in (3, 6, 9)])
    # Only the columns reduced.
    header, [lo, hi] = decode(backend, batch_counter="8", sn="R", width="3")
    assert (header["rows"], header["cols"], header["reduced"]) == (10, 3, True)
    assert (header["x_lo"], header["x_hi"]) == ([400, 403, 406], [402, 405, 407])
    assert (lo[9], hi[9]) == ([90.0, 93.0, 96.0], [92.0, 95.0, 97.0])


def test_a_batch_without_its_axis_has_no_x(backend):
    backend.frame(9, "N", 1, 10, y1=[1.0]).frame(9, "N", 2, 11, y1=[2.0, 3.0]).flush()
    header, [plane] = decode(backend, batch_counter="9", sn="N")
    assert (header["x_lo"], header["positions"]) == ([None, None], 2)
    same(plane, [[1.0, None], [2.0, 3.0]])


def test_errors(backend):
    seed_batch(backend)
    cases = [
        ({"sn": "W"}, 400, "missing batch_counter"),
        ({"batch_counter": "5x", "sn": "W"}, 400, "invalid batch_counter: 5x"),
        ({"batch_counter": "5"}, 400, "missing sn"),
        ({"batch_counter": "5", "sn": "W", "series": "y3"}, 400, "invalid series: y3 (y1 or y2)"),
        ({"batch_counter": "5", "sn": "W", "width": "0"}, 400, "invalid width: 0 (1 to 4096)"),
        ({"batch_counter": "5", "sn": "W", "height": "4097"}, 400, "invalid height: 4097 (1 to 4096)"),
        ({"batch_counter": "5", "sn": "W", "width": "wide"}, 400, "invalid width: wide (1 to 4096)"),
        ({"batch_counter": "5", "sn": "W", "width": "4096", "height": "2048"}, 400,
         "invalid size: width times height is at most 4194304"),
        ({"batch_counter": "6", "sn": "W"}, 404, "no frames of this batch and SN"),
        ({"batch_counter": "5", "sn": "NONE"}, 404, "no frames of this batch and SN"),
    ]
    for params, status, text in cases:
        got_status, headers, body = waterfall(backend, **params)
        assert (got_status, body) == (status, (text + "\n").encode()), params
        assert headers["content-type"] == PLAIN
