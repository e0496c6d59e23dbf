"""/api/tree: PC > device > batch > frame, on both dialects."""
import json

import pytest

from support.answers import PLAIN
from support.capture_store import backend  # noqa: F401  (fixture)


def tree(store, method="GET"):
    return store.server.request(method, "/api/tree")


def tree_json(store):
    status, headers, body = tree(store)
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    return json.loads(body)


def by_id(nodes):
    return {n["id"]: n for n in nodes}


def test_empty_table_gives_an_empty_array(backend):
    for method in ("GET", "POST", "DELETE"):
        status, headers, body = tree(backend, method)
        assert (status, body) == (200, b"[]\n")
        assert headers["content-type"] == "application/json"


def test_node_texts_and_key_order_byte_for_byte(backend):
    backend.header(41, "SN7", 2, 977, pc="PC1").header(41, "SN7", 1, 978, pc="PC1").flush()
    status, _, body = tree(backend)
    assert status == 200
    assert body == (
        '[{"id":"PC1","name":"PC1","type":"pcmac","children":['
        '{"id":"PC1_SN7","name":"SN7","type":"sn","children":['
        '{"id":"PC1_SN7_41","name":"批次 41","type":"batch","children":['
        '{"id":"PC1_SN7_41_977_2","name":"977","type":"time","batch_id":"41|SN7|2|977"},'
        '{"id":"PC1_SN7_41_978_1","name":"978","type":"time","batch_id":"41|SN7|1|978"}]}]}]}]\n'
    ).encode()


def test_negative_numbers_and_escaped_texts(backend):
    backend.header(-5, "S&1", -1, -100, pc="<pc>").header(-5, "S&1", 0, -99, pc="<pc>").flush()
    body = tree(backend)[2].decode()
    assert '"id":"\\u003cpc\\u003e_S\\u00261_-5_-100_-1"' in body
    assert '"batch_id":"-5|S\\u00261|-1|-100"' in body
    assert '"name":"批次 -5"' in body


def test_batches_with_fewer_than_two_frames_are_dropped(backend):
    backend.header(1, "ONE", 1, 10)                                    # one frame: dropped
    backend.header(2, "MIX", 1, 20)                                    # dropped
    backend.header(3, "MIX", 1, 30).header(3, "MIX", 2, 31)             # kept
    backend.flush()
    [pc] = tree_json(backend)
    devices = by_id(pc["children"])
    # A device whose batches are all dropped stays, without a children key.
    assert devices["PC1_ONE"] == {"id": "PC1_ONE", "name": "ONE", "type": "sn"}
    assert [b["id"] for b in devices["PC1_MIX"]["children"]] == ["PC1_MIX_3"]
    assert len(devices["PC1_MIX"]["children"][0]["children"]) == 2


def test_spaces_around_the_serial_number_are_one_device(backend):
    backend.header(4, " SN7", 1, 10).header(4, "SN7 ", 1, 10).header(4, "SN7", 2, 10).flush()
    [pc] = tree_json(backend)
    [device] = pc["children"]
    assert device["id"] == "PC1_SN7" and device["name"] == "SN7"
    [batch] = device["children"]
    # Same time stamp, different idx: two leaves of the same name.
    leaves = sorted(batch["children"], key=lambda n: n["id"])
    assert [(n["id"], n["name"], n["batch_id"]) for n in leaves] == [
        ("PC1_SN7_4_10_1", "10", "4|SN7|1|10"), ("PC1_SN7_4_10_2", "10", "4|SN7|2|10")]


def test_a_batch_under_two_pcs_is_split(backend):
    backend.header(8, "S", 1, 10, pc="PA").header(8, "S", 2, 11, pc="PA")
    backend.header(8, "S", 3, 12, pc="PB").header(8, "S", 4, 13, pc="PB")
    backend.header(8, "S", 5, 14, pc="PC")   # a single frame under PC: dropped there
    backend.flush()
    pcs = by_id(tree_json(backend))
    assert set(pcs) == {"PA", "PB", "PC"}
    for pc, idxs in (("PA", ["1", "2"]), ("PB", ["3", "4"])):
        [device] = pcs[pc]["children"]
        [batch] = device["children"]
        assert batch["id"] == f"{pc}_S_8"
        assert [leaf["id"].rsplit("_", 1)[1] for leaf in batch["children"]] == idxs
    assert "children" not in pcs["PC"]["children"][0]


def test_siblings_are_matched_within_one_parent(backend):
    # "A_B" + "C" and "A" + "B_C" give the same device id under different PCs.
    for pc, sn in (("A_B", "C"), ("A", "B_C")):
        backend.header(1, sn, 1, 10, pc=pc).header(1, sn, 2, 11, pc=pc)
    backend.flush()
    pcs = by_id(tree_json(backend))
    for pc, sn in (("A_B", "C"), ("A", "B_C")):
        [device] = pcs[pc]["children"]
        assert (device["id"], device["name"]) == ("A_B_C", sn)
        [batch] = device["children"]
        assert len(batch["children"]) == 2


def test_children_are_ordered(backend):
    # Inserted out of order: devices by serial number, batches by counter,
    # leaves by time stamp.
    for sn in ("SN9", "SN10", "SN2"):
        for batch in (30, 4, 100):
            for t in (500, 7, 60):
                backend.header(batch, sn, 1, t)
    backend.flush()
    [pc] = tree_json(backend)
    assert [d["name"] for d in pc["children"]] == ["SN10", "SN2", "SN9"]
    for d in pc["children"]:
        assert [b["name"] for b in d["children"]] == ["批次 4", "批次 30", "批次 100"]
        for b in d["children"]:
            assert [leaf["name"] for leaf in b["children"]] == ["7", "60", "500"]


def test_duplicate_header_rows_give_one_leaf(backend):
    for _ in range(3):
        backend.header(6, "S", 1, 10).header(6, "S", 2, 11)
    backend.flush()
    [pc] = tree_json(backend)
    assert len(pc["children"][0]["children"][0]["children"]) == 2


@pytest.mark.parametrize("column", ["pc_mac", "sn", "batch_counter", "unixtime1", "idx"])
def test_null_column_is_an_error_without_partial_tree(backend, column):
    backend.header(1, "S", 1, 10).header(1, "S", 2, 11).header(2, "T", 1, 10)
    backend.sql(f"UPDATE capture_points SET {column} = NULL WHERE batch_counter = 2").flush()
    status, headers, body = tree(backend)
    assert status == 500
    assert headers["content-type"] == PLAIN
    assert body.endswith(b"\n") and not body.startswith(b"[")
