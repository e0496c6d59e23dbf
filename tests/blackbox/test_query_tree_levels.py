"""/api/tree/pcs, /api/tree/devices, /api/tree/batches, /api/tree/frames:
the device tree one level at a time, on both dialects."""
import json

import pytest

from support import answers
from support.answers import PLAIN, query_path
from support.capture_store import backend  # noqa: F401  (fixture)


def get(store, path, **params):
    return store.server.get(query_path(path, **params))


def get_json(store, path, **params):
    return answers.get_json(store.server, path, **params)


def seed_lab(store):
    """Two PCs. SN7 has batches 41 (axis frame and first data frame share
    idx 1, as the writer stores them) and 45 under PC1 and 43, stored with a
    leading space, under PC2; SN8 has one batch of one frame."""
    store.header(41, "SN7", 1, 970, pc="PC1").xs(41, "SN7", [1.0, 2.0])
    store.frame(41, "SN7", 1, 977, y1=[1.0, 2.0], pc="PC1")
    store.frame(41, "SN7", 2, 978, y1=[3.0, 4.0], pc="PC1")
    store.header(41, "SN7", 2, 978, pc="PC1")                   # a duplicate header row: one frame
    store.header(43, " SN7", 1, 990, pc="PC2").header(43, " SN7", 2, 991, pc="PC2")
    store.header(45, "SN7", 1, 1000, pc="PC1").header(45, "SN7", 2, 1005, pc="PC1")
    store.header(44, "SN8", 1, 995, pc="PC1")
    store.sql("INSERT INTO device_aliases (device_type, device_id, alias) VALUES ('sn', 'SN7', 'Seven'), "
              "('pcmac', 'PC2', 'Bench <2>'), ('pcmac', 'SN8', 'not a PC')")
    return store.flush()


def test_every_level_of_an_empty_database(backend):
    cases = [
        ("/api/tree/pcs", {}, b"[]\n"),
        ("/api/tree/devices", {"pc": "PC1"}, b"[]\n"),
        ("/api/tree/devices", {}, b"[]\n"),
        ("/api/tree/batches", {"sn": "SN7"}, b'{"sn":"SN7","batches":[],"next":null}\n'),
        ("/api/tree/frames", {"batch_counter": "41", "sn": "SN7"},
         b'{"batch_counter":41,"sn":"SN7","frames":[],"next":null}\n'),
    ]
    for path, params, body in cases:
        status, headers, got = get(backend, path, **params)
        assert (status, got) == (200, body), path
        assert headers["content-type"] == "application/json"


def test_pcs_byte_for_byte(backend):
    seed_lab(backend)
    status, _, body = get(backend, "/api/tree/pcs")
    assert status == 200
    assert body == (
        '[{"pc_mac":"PC1","alias":"","device_count":2,"first_unixtime1":970,"last_unixtime1":1005},'
        '{"pc_mac":"PC2","alias":"Bench \\u003c2\\u003e","device_count":1,"first_unixtime1":990,'
        '"last_unixtime1":991}]\n').encode()


def test_devices_of_a_pc(backend):
    seed_lab(backend)
    assert get_json(backend, "/api/tree/devices", pc="PC1") == [
        # Times under this PC; batches under any PC, as /api/tree/batches lists them.
        {"pc_mac": "PC1", "sn": "SN7", "alias": "Seven", "batch_count": 3,
         "first_unixtime1": 970, "last_unixtime1": 1005},
        {"pc_mac": "PC1", "sn": "SN8", "alias": "", "batch_count": 1,
         "first_unixtime1": 995, "last_unixtime1": 995},
    ]
    # The SN stored with a space is the same trimmed device.
    assert get_json(backend, "/api/tree/devices", pc="PC2") == [
        {"pc_mac": "PC2", "sn": "SN7", "alias": "Seven", "batch_count": 3,
         "first_unixtime1": 990, "last_unixtime1": 991}]
    assert get_json(backend, "/api/tree/devices", pc="PC9") == []


def test_batches_newest_first_with_their_frames(backend):
    seed_lab(backend)
    page = get_json(backend, "/api/tree/batches", sn="SN7")
    assert page == {"sn": "SN7", "next": None, "batches": [
        {"batch_counter": 45, "first_unixtime1": 1000, "last_unixtime1": 1005, "frame_count": 2},
        {"batch_counter": 43, "first_unixtime1": 990, "last_unixtime1": 991, "frame_count": 2},
        {"batch_counter": 41, "first_unixtime1": 970, "last_unixtime1": 978, "frame_count": 3},
    ]}
    # A batch of a single frame is listed too.
    assert get_json(backend, "/api/tree/batches", sn="SN8")["batches"] == [
        {"batch_counter": 44, "first_unixtime1": 995, "last_unixtime1": 995, "frame_count": 1}]
    assert get_json(backend, "/api/tree/batches", sn="SN9")["batches"] == []


@pytest.mark.parametrize("limit", [1, 2, 3, 4])
def test_batch_pages_walk_every_batch_once(backend, limit):
    for b in (-7, 5, 6, 9, 12, 30, 31):
        backend.header(b, "D", 1, 100 + b)
    backend.header(8, "OTHER", 1, 50).flush()
    seen, before, pages = [], None, 0
    while True:
        params = {"sn": "D", "limit": limit}
        if before is not None:
            params["before"] = before
        page = get_json(backend, "/api/tree/batches", **params)
        pages += 1
        assert len(page["batches"]) <= limit
        seen += [b["batch_counter"] for b in page["batches"]]
        before = page["next"]
        if before is None:
            break
        assert before == seen[-1]
    assert seen == [31, 30, 12, 9, 6, 5, -7]
    assert pages == -(-7 // limit)  # no empty last page


BEFORE_CASES = [
    ("31", [30, 12], 12),        # exclusive
    ("13", [12, 9], 9),          # not a batch of the device
    ("9", [-7], None),
    ("-7", [], None),            # past the end
    ("-9223372036854775808", [], None),
    ("9223372036854775807", [31, 30], 30),
]


def test_batches_before(backend):
    for b in (-7, 9, 12, 30, 31):
        backend.header(b, "D", 1, 100)
    backend.flush()
    for before, expected, next_before in BEFORE_CASES:
        page = get_json(backend, "/api/tree/batches", sn="D", before=before, limit="2")
        assert ([b["batch_counter"] for b in page["batches"]], page["next"]) == (expected, next_before), before


def test_frames_in_idx_order_with_keys_that_load(backend):
    seed_lab(backend)
    page = get_json(backend, "/api/tree/frames", batch_counter="41", sn="SN7")
    assert page == {"batch_counter": 41, "sn": "SN7", "next": None, "frames": [
        {"idx": 1, "unixtime1": 970, "batch_id": "41|SN7|1|970"},
        {"idx": 1, "unixtime1": 977, "batch_id": "41|SN7|1|977"},
        {"idx": 2, "unixtime1": 978, "batch_id": "41|SN7|2|978"},
    ]}
    keys = [f["batch_id"] for f in page["frames"]]
    status, _, body = backend.server.post("/api/data", json.dumps({"batch_ids": keys}))
    assert status == 200, body
    assert [d["unixtime1"] for d in json.loads(body)] == [970, 977, 978]
    # A batch under another SN, and an SN stored with a space.
    assert get_json(backend, "/api/tree/frames", batch_counter="41", sn="SN8")["frames"] == []
    assert [f["batch_id"] for f in get_json(backend, "/api/tree/frames", batch_counter="43", sn="SN7")["frames"]] \
        == ["43|SN7|1|990", "43|SN7|2|991"]


@pytest.mark.parametrize("limit", [1, 2, 5])
def test_frame_pages_walk_every_frame_once(backend, limit):
    # Equal idx with different times, times out of idx order.
    frames = [(3, 10), (1, 50), (1, 20), (2, 5), (3, 9), (-4, 7), (2, 6)]
    for idx, t in frames:
        backend.header(77, "D", idx, t)
    backend.header(77, "E", 1, 1).header(78, "D", 1, 1).flush()
    seen, after = [], None
    while True:
        params = {"batch_counter": "77", "sn": "D", "limit": limit}
        if after is not None:
            params["after"] = after
        page = get_json(backend, "/api/tree/frames", **params)
        assert len(page["frames"]) <= limit
        seen += [(f["idx"], f["unixtime1"]) for f in page["frames"]]
        after = page["next"]
        if after is None:
            break
        assert after == "%d|%d" % seen[-1]
    assert seen == sorted(frames)
    batch = get_json(backend, "/api/tree/batches", sn="D")["batches"]
    assert [(b["batch_counter"], b["frame_count"]) for b in batch] == [(78, 1), (77, len(frames))]


AFTER_CASES = [
    ("1", [(2, 5), (2, 6), (3, 9)]),        # past every frame of idx 1
    ("1|20", [(1, 50), (2, 5), (2, 6)]),
    ("+2|5", [(2, 6), (3, 9)]),
    ("3|9", []),                            # past the end
    ("-9223372036854775808|-9223372036854775808", [(1, 20), (1, 50), (2, 5)]),
]


def test_frames_after(backend):
    for idx, t in [(1, 50), (1, 20), (2, 5), (3, 9), (2, 6)]:
        backend.header(77, "D", idx, t)
    backend.flush()
    for after, expected in AFTER_CASES:
        page = get_json(backend, "/api/tree/frames", batch_counter="77", sn="D", after=after, limit="3")
        assert [(f["idx"], f["unixtime1"]) for f in page["frames"]] == expected, after


BAD_PARAMETERS = [
    ("/api/tree/batches", {}, "missing sn"),
    ("/api/tree/batches", {"sn": "D", "before": "x"}, "invalid before: x"),
    ("/api/tree/batches", {"sn": "D", "before": "9223372036854775808"}, "invalid before: 9223372036854775808"),
    ("/api/tree/batches", {"sn": "D", "limit": "0"}, "invalid limit: 0 (1 to 1000)"),
    ("/api/tree/batches", {"sn": "D", "limit": "1001"}, "invalid limit: 1001 (1 to 1000)"),
    ("/api/tree/batches", {"sn": "D", "limit": "2.5"}, "invalid limit: 2.5 (1 to 1000)"),
    ("/api/tree/frames", {"sn": "D"}, "missing batch_counter"),
    ("/api/tree/frames", {"batch_counter": "1e3", "sn": "D"}, "invalid batch_counter: 1e3"),
    ("/api/tree/frames", {"batch_counter": "1"}, "missing sn"),
    ("/api/tree/frames", {"batch_counter": "1", "sn": "D", "after": "x"},
     "invalid after: x (idx or idx|unixtime1)"),
    ("/api/tree/frames", {"batch_counter": "1", "sn": "D", "after": "1|"},
     "invalid after: 1| (idx or idx|unixtime1)"),
    ("/api/tree/frames", {"batch_counter": "1", "sn": "D", "after": "1|2|3"},
     "invalid after: 1|2|3 (idx or idx|unixtime1)"),
    ("/api/tree/frames", {"batch_counter": "1", "sn": "D", "limit": "-1"}, "invalid limit: -1 (1 to 1000)"),
]


def test_bad_parameters(backend):
    for path, params, text in BAD_PARAMETERS:
        status, headers, body = get(backend, path, **params)
        assert (status, body) == (400, (text + "\n").encode()), (path, params)
        assert headers["content-type"] == PLAIN
        assert headers["x-content-type-options"] == "nosniff"


def test_levels_agree_with_the_whole_tree(backend):
    """Every frame leaf of /api/tree is found by walking the levels down, with
    the same composite key."""
    seed_lab(backend)
    for b, sn, pc in ((50, "A", "PC1"), (51, "A", "PC1"), (52, "B", "PC3")):
        for idx in (1, 2, 3):
            backend.header(b, sn, idx, 2000 + b * 10 + idx, pc=pc)
    backend.flush()
    from_tree = set()
    for pc in get_json(backend, "/api/tree"):
        for device in pc.get("children", []):
            for batch in device.get("children", []):
                from_tree |= {(pc["id"], leaf["batch_id"]) for leaf in batch["children"]}
    from_levels = set()
    for pc in get_json(backend, "/api/tree/pcs"):
        for device in get_json(backend, "/api/tree/devices", pc=pc["pc_mac"]):
            for batch in get_json(backend, "/api/tree/batches", sn=device["sn"])["batches"]:
                frames = get_json(backend, "/api/tree/frames", batch_counter=batch["batch_counter"],
                                  sn=device["sn"])["frames"]
                assert len(frames) == batch["frame_count"]
                from_levels |= {(pc["pc_mac"], f["batch_id"]) for f in frames}
    # The levels also list single-frame batches, which /api/tree leaves out,
    # and a batch under every PC of its SN.
    assert from_tree <= from_levels
    assert {k for _, k in from_levels} - {k for _, k in from_tree} == {"44|SN8|1|995"}
