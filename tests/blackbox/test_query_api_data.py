"""/api/data: stored curves of frames named by composite keys, on both dialects."""
import json
import math
import struct

import pytest

from support.answers import PLAIN, assert_plain_error, split_binary
from support.capture_store import backend  # noqa: F401  (fixture)


def post(store, body, method="POST"):
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    return store.server.request(method, "/api/data", body=body)


def data(store, keys):
    status, headers, body = post(store, {"batch_ids": keys})
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    return json.loads(body)


def seed_frame(store, batch=12, sn="A1", idx=3, unixtime=99, nx=4, ny1=4, ny2=4, **header):
    """X, Y1 and Y2 counting from 0, 1000 and 2000."""
    store.header(batch, sn, idx, unixtime, **header)
    store.xs(batch, sn, [float(i) for i in range(nx)])
    store.ys(batch, sn, idx, y1=[1000.0 + i for i in range(ny1)], y2=[2000.0 + i for i in range(ny2)])
    return store


@pytest.mark.parametrize("body,text", [
    (b"", "Invalid request body"),
    (b"{", "Invalid request body"),
    (b"[1]", "Invalid request body"),
    (b'"12|A1|3|99"', "Invalid request body"),
    (b"42", "Invalid request body"),
    (b'{"batch_ids": "12|A1|3|99"}', "Invalid request body"),
    (b'{"batch_ids": [12]}', "Invalid request body"),
    (b'{"batch_ids": [["12|A1|3|99"]]}', "Invalid request body"),
    (b"{}", "No batch_ids provided"),
    (b"null", "No batch_ids provided"),
    (b'{"batch_ids": []}', "No batch_ids provided"),
    (b'{"batch_ids": null}', "No batch_ids provided"),
    (b'{"other": ["12|A1|3|99"]}', "No batch_ids provided"),
])
def test_bad_bodies(backend, body, text):
    assert_plain_error(post(backend, body), 400, text)


@pytest.mark.parametrize("body", [
    b'{"batch_ids": ["12|A1|3|99"]}',
    b'{"BATCH_IDS": ["12|A1|3|99"]}',                 # key matched without letter case
    b'{"batch_ids": ["12|A1|3|99"]} trailing words',  # only the first value is read
    b'{"x": 1, "batch_ids": ["12|A1|3|99"], "y": [true]}',
])
def test_accepted_bodies(backend, body):
    seed_frame(backend).flush()
    status, _, got = post(backend, body)
    assert status == 200
    assert [e["batch_counter"] for e in json.loads(got)] == [12]


def test_one_frame_byte_for_byte(backend):
    backend.header(12, "A1", 3, 99, chx="<0>", mtype="1001&")
    backend.xs(12, "A1", [400.5, 401.0])
    backend.ys(12, "A1", 3, y1=[0.125, -2.0], y2=[1e-7, 3.0])
    backend.flush()
    for method in ("POST", "GET", "PUT"):
        status, headers, body = post(backend, {"batch_ids": ["12|A1| 3 |99"]}, method=method)
        assert status == 200
        assert headers["content-type"] == "application/json"
        assert body == (b'[{"batch_counter":12,"unixtime1":99,"CHX":"\\u003c0\\u003e","MType":"1001\\u0026",'
                        b'"datax1":[400.5,401],"datay1":[0.125,-2],"datay2":[1e-7,3]}]\n')


@pytest.mark.parametrize("key,text", [
    ("12|A1|3", "invalid composite key: 12|A1|3 (expected 4 parts: batch_counter|sn|idx|unixtime)"),
    ("1 2|A|B|3|4", "invalid composite key: 1 2|A|B|3|4 (expected 4 parts: batch_counter|sn|idx|unixtime)"),
    ("x|A1|3|5", "invalid batch_counter: x"),
    ("12|A1|3.5|5", "invalid idx: 3.5"),
    ("12|A1|3|99x", "invalid unixtime: 99x"),
    ("99999999999999999999|A1|3|5", "invalid batch_counter: 99999999999999999999"),
])
def test_a_bad_key_fails_the_whole_request(backend, key, text):
    seed_frame(backend).flush()
    assert_plain_error(post(backend, {"batch_ids": ["12|A1|3|99", key, "12|A1|3|99"]}), 500, text)


def test_missing_frames_are_left_out_and_none_gives_null(backend):
    seed_frame(backend).flush()
    status, headers, body = post(backend, {"batch_ids": ["12|A1|3|98", "13|A1|3|99", "12|A2|3|99"]})
    assert (status, body) == (200, b"null\n")
    assert headers["content-type"] == "application/json"
    got = data(backend, ["12|A1|3|98", "12|A1|3|99", "13|A1|3|99"])
    assert [(e["batch_counter"], e["unixtime1"]) for e in got] == [(12, 99)]


def test_answers_keep_key_order_and_repeats(backend):
    seed_frame(backend, batch=1, sn="S", idx=1, unixtime=10, nx=2, ny1=2, ny2=2)
    seed_frame(backend, batch=2, sn="S", idx=1, unixtime=20, nx=3, ny1=3, ny2=3)
    backend.flush()
    got = data(backend, ["2|S|1|20", "1|S|1|10", "2|S|1|20", "9|S|1|1", "1|S|1|10"])
    assert [e["unixtime1"] for e in got] == [20, 10, 20, 10]
    assert got[0] == got[2] and got[1] == got[3]
    assert got[0]["datax1"] == [0.0, 1.0, 2.0]


def test_many_keys_answer_as_each_key_alone(backend):
    # Enough keys to be read in two halves; repeats and misses on both sides.
    for batch in range(1, 6):
        for idx in (1, 2):
            seed_frame(backend, batch=batch, sn="S", idx=idx, unixtime=batch * 10 + idx,
                       nx=20 + batch, ny1=20 + idx, ny2=20 + batch + idx)
    backend.flush()
    keys = ["3|S|2|32", "1|S|1|11", "9|S|1|1", "5|S|2|52", "1|S|1|11", "2|S|2|22",
            "4|S|1|41", "3|S|2|32", "5|S|1|51", "7|S|7|7", "2|S|1|21", "1|S|1|11"]
    got = data(backend, keys)
    want = [e for k in keys for e in (data(backend, [k]) or [])]
    assert len(got) == 10 and got == want
    # The first bad key in order is named, whichever half it falls in.
    assert_plain_error(post(backend, {"batch_ids": keys + ["x|S|1|1"] + keys + ["12|A1|3.5|5"]}), 500,
                       "invalid batch_counter: x")


@pytest.mark.parametrize("nx,ny1,ny2,want", [
    # (X, Y1, Y2) lengths stored and the (first, count) windows returned
    (40, 40, 40, ((16, 8), (16, 8), (16, 8))),
    (32, 32, 32, ((0, 32), (0, 32), (0, 32))),
    (33, 33, 33, ((16, 1), (16, 1), (16, 1))),
    (20, 18, 25, ((0, 20), (0, 18), (0, 18))),
    (100, 100, 10, ((16, 68), (16, 68), (0, 10))),
    (10, 0, 10, ((0, 0), (0, 0), (0, 0))),
    (0, 10, 10, ((0, 0), (0, 0), (0, 0))),
])
def test_trimming(backend, nx, ny1, ny2, want):
    seed_frame(backend, nx=nx, ny1=ny1, ny2=ny2).flush()
    [got] = data(backend, ["12|A1|3|99"])
    for name, base, (first, count) in zip(("datax1", "datay1", "datay2"), (0, 1000, 2000), want):
        assert got[name] == [base + float(i) for i in range(first, first + count)], name


def test_frames_of_one_batch_share_x_but_trim_by_their_own_length(backend):
    backend.header(5, "S", 1, 100).header(5, "S", 2, 200)
    backend.xs(5, "S", [float(i) for i in range(40)])
    backend.ys(5, "S", 1, y1=[float(i) for i in range(40)])
    backend.ys(5, "S", 2, y1=[float(i) for i in range(10)])
    backend.flush()
    first, second = data(backend, ["5|S|1|100", "5|S|2|200"])
    assert first["datax1"] == [float(i) for i in range(16, 24)]
    assert second["datax1"] == [float(i) for i in range(40)]
    assert second["datay1"] == [float(i) for i in range(10)]
    assert first["datay2"] == second["datay2"] == []


def test_repeated_idx_rows_are_one_series(backend):
    # Two frames stored under the same batch and idx share their Y rows.
    backend.header(5, "S", 1, 100).header(5, "S", 1, 200)
    backend.xs(5, "S", [1.0, 2.0, 3.0, 4.0])
    backend.ys(5, "S", 1, y1=[1.0, 2.0]).ys(5, "S", 1, y1=[3.0, 4.0])
    backend.flush()
    a, b = data(backend, ["5|S|1|100", "5|S|1|200"])
    assert a["datay1"] == b["datay1"] == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("stored,key,found", [
    ("  SN7 ", "4|SN7|1|50", True),     # stored side is trimmed
    ("SN7", "4| SN7 |1|50", True),      # key side loses its spaces
    ("S N7", "4|S N7|1|50", False),     # inner spaces: the key says "SN7"
    ("SN7", "4|sn7|1|50", False),       # exact case
])
def test_serial_number_matching(backend, stored, key, found):
    seed_frame(backend, batch=4, sn=stored, idx=1, unixtime=50).flush()
    status, _, body = post(backend, {"batch_ids": [key]})
    assert status == 200
    got = json.loads(body)
    assert (got is not None) == found
    if found:
        assert got[0]["datax1"] == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("statement", [
    "UPDATE capture_points SET chx = NULL",
    "UPDATE data_x1 SET data_value = NULL",
    "UPDATE data_y2 SET data_value = NULL",
])
def test_null_in_a_read_column_is_an_error(backend, statement):
    seed_frame(backend).sql(statement).flush()
    status, headers, body = post(backend, {"batch_ids": ["12|A1|3|99"]})
    assert status == 500
    assert headers["content-type"] == PLAIN
    assert body.endswith(b"\n") and len(body) > 1
    # The layer's own text, without a prefix of ours.
    assert not body.startswith((b"Database error", b"Scan error", b"invalid"))


def test_non_finite_value_is_not_answered_as_success(backend):
    if backend.dialect == "sqlite":
        backend.header(12, "A1", 3, 99).xs(12, "A1", [1.0, float("inf")])
    else:
        backend.header(12, "A1", 3, 99).xs(12, "A1", [1.0, float("nan")])
    backend.ys(12, "A1", 3, y1=[1.0, 2.0]).flush()
    status, headers, body = post(backend, {"batch_ids": ["12|A1|3|99"]})
    assert status == 500
    assert body.startswith(b"JSON encoding error: json: unsupported value: ")


def test_thousands_of_keys(backend):
    seed_frame(backend, nx=40, ny1=40, ny2=40).flush()
    got = data(backend, ["12|A1|3|99"] * 5000)
    assert len(got) == 5000 and all(e == got[0] for e in got)
    assert got[0]["datax1"] == [float(i) for i in range(16, 24)]
    # Thousands of keys that find nothing: one look-up each, then null.
    status, _, body = post(backend, {"batch_ids": [f"{n}|A1|3|99" for n in range(100, 3100)]})
    assert (status, body) == (200, b"null\n")


# --- the binary form (?format=binary) ------------------------------------------------


def binary(store, keys, query="format=binary"):
    header, values = split_binary(store.server.request(
        "POST", f"/api/data?{query}", body=json.dumps({"batch_ids": keys}).encode()))
    assert len(values) % 8 == 0
    doubles = list(struct.unpack(f"<{len(values) // 8}d", values))
    want = sum(header["axes"]) + sum(f["y1"] + f["y2"] for f in header["frames"])
    assert len(doubles) == want, "nothing more, nothing less than the header names"
    axes = []
    for n in header["axes"]:
        axes.append(doubles[:n])
        doubles = doubles[n:]
    frames = []
    for f in header["frames"]:
        y1, y2 = doubles[:f["y1"]], doubles[f["y1"]:f["y1"] + f["y2"]]
        doubles = doubles[f["y1"] + f["y2"]:]
        frames.append({"batch_counter": f["batch_counter"], "unixtime1": f["unixtime1"], "CHX": f["CHX"],
                       "MType": f["MType"], "datax1": axes[f["x"]], "datay1": y1, "datay2": y2})
    return header, frames


def test_binary_form_holds_what_the_json_answer_holds(backend):
    # Frames of two batches; in batch 5 two frames trim the shared X alike and one by its own length.
    backend.header(5, "S", 1, 100, chx="c1", mtype="m").header(5, "S", 2, 200).header(5, "S", 3, 300)
    backend.xs(5, "S", [float(i) for i in range(40)])
    backend.ys(5, "S", 1, y1=[1.0 * i for i in range(40)], y2=[2.0 * i for i in range(40)])
    backend.ys(5, "S", 2, y1=[3.0 * i for i in range(40)], y2=[4.0 * i for i in range(7)])
    backend.ys(5, "S", 3, y1=[5.0 * i for i in range(10)])
    seed_frame(backend, batch=6, sn="S", idx=1, unixtime=600, nx=50, ny1=50, ny2=50)
    backend.flush()
    # Enough keys for the two-halves read, with repeats and a miss.
    keys = ["5|S|1|100", "5|S|2|200", "6|S|1|600", "9|S|1|1", "5|S|3|300", "5|S|1|100",
            "6|S|1|600", "5|S|2|200", "5|S|1|100"]
    header, frames = binary(backend, keys)
    assert frames == data(backend, keys)
    # X goes once per distinct list: batch 5 trimmed, batch 5 untrimmed, batch 6.
    assert sorted(header["axes"]) == [8, 18, 40]
    assert [f["x"] for f in header["frames"]][:3] == [0, 0, 1]


def test_binary_form_of_nothing_found_and_of_values_json_cannot_carry(backend):
    backend.header(12, "A1", 3, 99).xs(12, "A1", [1.0, float("inf")])
    backend.ys(12, "A1", 3, y1=[-float("inf"), 2.0]).flush()
    header, frames = binary(backend, ["12|A1|3|99"])
    assert frames[0]["datax1"] == [1.0, math.inf] and frames[0]["datay1"] == [-math.inf, 2.0]
    assert binary(backend, ["13|A1|3|99"]) == ({"frames": [], "axes": []}, [])


@pytest.mark.parametrize("query,keys,status,text", [
    ("format=csv", ["12|A1|3|99"], 400, "invalid format: csv (binary)"),
    ("format=", ["12|A1|3|99"], 200, None),  # empty is the JSON answer
    ("format=binary", ["12|A1|x|99"], 500, "invalid idx: x"),
])
def test_binary_form_errors(backend, query, keys, status, text):
    seed_frame(backend).flush()
    answer = backend.server.request("POST", f"/api/data?{query}", body=json.dumps({"batch_ids": keys}).encode())
    if text is None:
        assert answer[0] == status and json.loads(answer[2])[0]["unixtime1"] == 99
    else:
        assert_plain_error(answer, status, text)
    assert_plain_error(backend.server.request("POST", "/api/data?format=binary", body=b"{}"), 400,
                       "No batch_ids provided")
