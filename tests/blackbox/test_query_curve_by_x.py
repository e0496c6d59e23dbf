"""/api/curve_by_x: one X position followed across a device's frames, on both dialects."""
import json

import pytest

from support.answers import PLAIN, assert_plain_error, query_path
from support.capture_store import backend  # noqa: F401  (fixture)


def curve(store, sn=None, nm=None, method="GET"):
    params = {}
    if sn is not None:
        params["sn"] = sn
    if nm is not None:
        params["nm"] = nm
    return store.server.request(method, query_path("/api/curve_by_x", **params))


def curve_json(store, sn, nm):
    status, headers, body = curve(store, sn, nm)
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    return json.loads(body)


def seed_device(store, sn="SN1", xs=(400.0, 500.0, 600.0), batch=7, frames=((2, 1000), (3, 1001))):
    """One batch with X series `xs` and one frame per (idx, unixtime); frame
    values are idx * 10 + position. The axis frame's header gets idx 0 here,
    so that it joins no frame's values."""
    store.header(batch, sn, 0, 1)
    store.xs(batch, sn, list(xs))
    for idx, t in frames:
        store.frame(batch, sn, idx, t, y1=[idx * 10.0 + p for p in range(len(xs))])
    return store.flush()


@pytest.mark.parametrize("sn,nm", [(None, None), ("SN1", None), (None, "5"), ("", "5"), ("SN1", "")])
def test_missing_parameters(backend, sn, nm):
    assert_plain_error(curve(backend, sn, nm), 400, "missing sn or nm")


@pytest.mark.parametrize("nm", ["abc", "1e999", "-1e999", "0x1.8", "+nan", "1,5", " 5", "infin", "5e"])
def test_invalid_nm(backend, nm):
    seed_device(backend)
    assert_plain_error(curve(backend, "SN1", nm), 400, "invalid nm")


@pytest.mark.parametrize("nm,fix_id", [
    ("550", 1),          # 150, 50, 50: the earlier of the tie
    ("549.9", 1), ("550.1", 2),
    ("-1e9", 0), ("1e9", 2),
    ("NaN", 0), ("nan", 0),
    ("Inf", 0), ("-Infinity", 0), ("+inf", 0),  # every difference infinite
    ("0x1.13p9", 1),     # 550 in hexadecimal
    ("5.5E2", 1),
    ("1e-400", 0),       # underflows to 0
])
def test_nearest_position(backend, nm, fix_id):
    seed_device(backend)
    got = curve_json(backend, "SN1", nm)
    assert got["fix_id"] == fix_id
    assert got["x_values"] == [1000, 1001]
    assert got["y_values"] == [20.0 + fix_id, 30.0 + fix_id]


def test_repeated_extreme_takes_its_first_occurrence(backend):
    seed_device(backend, xs=(600.0, 400.0, 700.0, 700.0, 400.0))
    assert curve_json(backend, "SN1", "1e9")["fix_id"] == 2
    assert curve_json(backend, "SN1", "0")["fix_id"] == 1


def test_byte_for_byte_and_any_method(backend):
    seed_device(backend, sn="S<1>", xs=(1.0, 2.0), frames=((3, 1700000000456), (4, 1700000000123)))
    for method in ("GET", "POST"):
        status, headers, body = curve(backend, "S<1>", "2", method=method)
        assert status == 200
        assert headers["content-type"] == "application/json"
        # Sorted keys; frames in time order.
        assert body == (b'{"fix_id":1,"sn":"S\\u003c1\\u003e","x_values":[1700000000123,1700000000456],'
                        b'"y_values":[41,31]}\n')


def test_position_of_the_newest_batch_applies_to_every_batch(backend):
    # Older batch: X 0..9; newest: X 100..109. nm 103 is position 3 of the newest.
    backend.header(1, "S", 1, 10).xs(1, "S", [float(i) for i in range(10)])
    backend.frame(1, "S", 2, 11, y1=[100.0 + i for i in range(10)])
    backend.header(2, "S", 1, 20).xs(2, "S", [100.0 + i for i in range(10)])
    backend.frame(2, "S", 2, 21, y1=[200.0 + i for i in range(10)])
    backend.flush()
    got = curve_json(backend, "S", "103")
    assert got == {"fix_id": 3, "sn": "S", "x_values": [11, 21], "y_values": [103.0, 203.0]}


def test_short_frames_null_values_and_shared_headers(backend):
    backend.header(3, "S", 1, 5).xs(3, "S", [1.0, 2.0, 3.0])
    backend.frame(3, "S", 2, 30, y1=[1.0])                 # too short: contributes nothing
    backend.frame(3, "S", 3, 40, y1=[1.0, None, 3.0])      # NULL at the position: 0
    backend.frame(3, "S", 4, 50, y1=[0.0, 4.5])
    backend.header(3, "S", 4, 60)                          # second header of idx 4
    backend.flush()
    got = curve_json(backend, "S", "2")
    assert got["fix_id"] == 1
    assert list(zip(got["x_values"], got["y_values"])) == [(40, 0.0), (50, 4.5), (60, 4.5)]


def test_no_value_at_the_position_gives_null_lists(backend):
    backend.header(3, "S", 1, 5).xs(3, "S", [1.0, 2.0]).flush()
    status, _, body = curve(backend, "S", "1")
    assert (status, body) == (200, b'{"fix_id":0,"sn":"S","x_values":null,"y_values":null}\n')


@pytest.mark.parametrize("stored,asked,found", [
    ("SN1 ", "SN1 ", True), ("SN1 ", "SN1", False), ("SN1", "sn1", False), ("SN1", "SN1", True)])
def test_serial_number_is_compared_exactly(backend, stored, asked, found):
    seed_device(backend, sn=stored)
    result = curve(backend, asked, "500")
    if found:
        assert result[0] == 200 and json.loads(result[2])["sn"] == asked
    else:
        assert_plain_error(result, 404, "no data for this SN")


def test_frames_without_x_rows_are_no_data(backend):
    backend.frame(3, "S", 1, 10, y1=[1.0, 2.0]).frame(3, "S", 2, 11, y1=[1.0, 2.0]).flush()
    assert_plain_error(curve(backend, "S", "1"), 404, "no data for this SN")


@pytest.mark.parametrize("statement", [
    "UPDATE data_x1 SET data_value = NULL",
    "UPDATE capture_points SET unixtime1 = NULL",
])
def test_unreadable_rows_answer_500_with_the_layer_text(backend, statement):
    seed_device(backend).sql(statement).flush()
    status, headers, body = curve(backend, "SN1", "500")
    assert status == 500
    assert headers["content-type"] == PLAIN
    assert body.endswith(b"\n") and len(body) > 1


def test_non_finite_value_is_not_answered_as_success(backend):
    value = float("inf") if backend.dialect == "sqlite" else float("nan")
    seed_device(backend, xs=(1.0, 2.0), frames=())
    backend.frame(7, "SN1", 2, 10, y1=[value, 1.0]).flush()
    status, _, body = curve(backend, "SN1", "1")
    assert status == 500
    assert body.startswith(b"JSON encoding error: json: unsupported value: ")
