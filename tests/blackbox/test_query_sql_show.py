"""/sql_show: newest batches or one chosen batch, on SQLite and PostgreSQL."""
import json
import socket
import sqlite3
import time

import pytest

from conftest import PORT, UNDER_WINE
from support.answers import PLAIN, assert_plain_error
from support.capture_store import backend  # noqa: F401  (fixture)


def show(store, query="", method="GET"):
    status, headers, body = store.server.request(method, "/sql_show" + query)
    return status, headers, body


def show_json(store, query=""):
    status, headers, body = show(store, query)
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    return json.loads(body)


def seed_batches(store, count, rows_each, first=1):
    """`count` batches first..first+count-1, each with `rows_each` header rows."""
    for b in range(first, first + count):
        for r in range(rows_each):
            store.header(b, "SN1", r + 1, 10_000 + b * 10 + r)
    store.flush()


@pytest.mark.parametrize("query", ["", "?batch_counter=5", "?limit=3&idx=1"])
def test_nothing_stored_gives_an_empty_array(backend, query):
    status, headers, body = show(backend, query)
    assert (status, body) == (200, b"[]\n")
    assert headers["content-type"] == "application/json"


def test_one_batch_byte_for_byte(backend):
    backend.header(77, "SN<1>", 1, 1700000000123, pc="PC&1", usb="2-3", chx="0", num="1",
                   pkg="8", mtype="1001", ov="1")
    backend.xs(77, "SN<1>", [1.5, 2.0, 1e21, -1e-7])
    backend.ys(77, "SN<1>", 1, y1=[3.25, 4.0], y2=[5.0, 0.0])
    backend.flush()
    status, headers, body = show(backend, "?batch_counter=77")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert body == (
        b'[{"batch_counter":77,"Unixtime1":1700000000123,"PcMAC":"PC\\u00261","SN":"SN\\u003c1\\u003e",'
        b'"USBPortID":"2-3","CHX":"0","NumChannels":"1","Packagesnum":"8","MType":"1001","OV_Mode":"1",'
        b'"datax1":[1.5,2,1e+21,-1e-7],'
        b'"datay_groups":[{"idx":1,"datay1":[3.25,4],"datay2":[5,0]}]}]\n')


def test_any_method_is_served_alike(backend):
    seed_batches(backend, 2, 1)
    bodies = {m: show(backend, "?limit=2", method=m) for m in ("GET", "POST", "PUT", "DELETE")}
    assert {(s, b) for s, _, b in bodies.values()} == {bodies["GET"][::2]}
    assert bodies["GET"][0] == 200


@pytest.mark.parametrize("limit,expected", [
    ("", 100), ("0", 100), ("-3", 100), ("abc", 100), ("5x", 100), ("1.5", 100),
    ("99999999999999999999", 100), ("5", 5), ("%2B5", 5), ("150", 120),
    ("9223372036854775807", 120),
])
def test_limit_counts_header_rows(backend, limit, expected):
    seed_batches(backend, 60, 2)  # 120 header rows
    got = show_json(backend, "?limit=" + limit if limit else "")
    assert len(got) == expected
    counters = [e["batch_counter"] for e in got]
    assert counters == sorted(counters, reverse=True)
    assert counters[0] == 60


def test_limit_repeats_batches_per_header_row(backend):
    seed_batches(backend, 4, 3)
    backend.xs(4, "SN1", [1.0, 2.0]).ys(4, "SN1", 1, y1=[7.0]).flush()
    status, _, body = show(backend, "?limit=5")
    assert status == 200
    got = json.loads(body)
    assert [e["batch_counter"] for e in got] == [4, 4, 4, 3, 3]
    # Repeats are identical elements, down to the bytes.
    elements = [json.dumps(e, sort_keys=True) for e in got]
    assert elements[0] == elements[1] == elements[2]
    assert elements[3] == elements[4]
    assert got[0]["datax1"] == [1.0, 2.0]


@pytest.mark.parametrize("counter", ["abc", "1.0", "0x10", "9223372036854775808", "--1"])
def test_invalid_batch_counter(backend, counter):
    assert_plain_error(show(backend, "?batch_counter=" + counter), 400, "Invalid batch_counter")


@pytest.mark.parametrize("query,expected", [
    ("?batch_counter=2", 2),
    ("?batch_counter=%2B2", 2),
    ("?batch_counter=2&limit=50", 2),   # limit plays no part
    ("?batch_counter=999", 3),          # unknown: the newest instead
    ("?batch_counter=-1", 3),
    ("?batch_counter=&limit=1", 3),     # empty is absent
])
def test_chosen_batch_and_fallback(backend, query, expected):
    seed_batches(backend, 3, 3)
    got = show_json(backend, query)
    assert [e["batch_counter"] for e in got] == [expected]


def frames_0_to_4(store, batch=9):
    store.header(batch, "SN1", 0, 500)
    for idx in range(5):
        store.ys(batch, "SN1", idx, y1=[idx * 1.0, idx + 0.5], y2=[-idx * 1.0])
    store.flush()


@pytest.mark.parametrize("idx,expected", [
    ("2", [2]), ("%2B2", [2]), ("9", None), ("-1", None),
    ("x", [0, 1, 2, 3, 4]), ("", [0, 1, 2, 3, 4]), ("2.0", [0, 1, 2, 3, 4]),
])
def test_idx_narrows_the_groups(backend, idx, expected):
    frames_0_to_4(backend)
    got = show_json(backend, "?batch_counter=9&idx=" + idx)
    groups = got[0]["datay_groups"]
    if expected is None:
        assert groups is None
        return
    # The order of groups is not fixed: find each by its idx.
    assert sorted(g["idx"] for g in groups) == expected
    for g in groups:
        assert g["datay1"] == [g["idx"] * 1.0, g["idx"] + 0.5]
        assert g["datay2"] == [-g["idx"] * 1.0]


def test_null_versus_empty_lists(backend):
    backend.header(1, "A", 1, 100)                                   # header only
    backend.header(2, "B", 1, 200).xs(2, "B", [1.0])                  # X, no Y
    backend.header(3, "C", 1, 300).ys(3, "C", 4, y2=[8.0, 9.0])        # Y2 only
    backend.header(4, "D", 1, 400).ys(4, "D", 1, y1=[1.0])             # Y1 only
    backend.flush()
    status, _, body = show(backend, "?limit=10")
    assert status == 200
    text = body.decode()
    by_batch = {e["batch_counter"]: e for e in json.loads(body)}
    assert by_batch[1]["datax1"] is None and by_batch[1]["datay_groups"] is None
    assert by_batch[2]["datax1"] == [1.0] and by_batch[2]["datay_groups"] is None
    assert by_batch[3]["datay_groups"] == [{"idx": 4, "datay1": [], "datay2": [8.0, 9.0]}]
    assert by_batch[4]["datay_groups"] == [{"idx": 1, "datay1": [1.0], "datay2": []}]
    assert '"datax1":null,"datay_groups":null' in text
    assert '"datay1":[],"datay2":[8,9]' in text


def test_series_follow_insertion_order_and_stay_with_their_batch(backend):
    # Interleaved inserts of two batches: each series comes back in id order.
    backend.header(1, "A", 1, 100).header(2, "A", 1, 200)
    for i in range(5):
        backend.xs(1, "A", [10.0 - i]).xs(2, "A", [20.0 + i])
        backend.ys(1, "A", 1, y1=[float(i)]).ys(2, "A", 1, y2=[float(-i)])
    backend.flush()
    by_batch = {e["batch_counter"]: e for e in show_json(backend, "?limit=2")}
    assert by_batch[1]["datax1"] == [10.0, 9.0, 8.0, 7.0, 6.0]
    assert by_batch[2]["datax1"] == [20.0, 21.0, 22.0, 23.0, 24.0]
    assert by_batch[1]["datay_groups"][0]["datay1"] == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert by_batch[2]["datay_groups"][0]["datay2"] == [0.0, -1.0, -2.0, -3.0, -4.0]


def test_header_fields_come_from_one_of_the_batch_rows(backend):
    backend.header(5, "SN1", 1, 100, mtype="first").header(5, "SN1", 2, 200, mtype="second").flush()
    got = show_json(backend, "?batch_counter=5")
    assert len(got) == 1
    assert (got[0]["Unixtime1"], got[0]["MType"]) in {(100, "first"), (200, "second")}


@pytest.mark.parametrize("statement", [
    "UPDATE capture_points SET pc_mac = NULL",
    "UPDATE capture_points SET unixtime1 = NULL",
    "UPDATE data_x1 SET data_value = NULL",
    "UPDATE data_y2 SET data_value = NULL",
])
def test_null_in_a_read_column_is_a_scan_error(backend, statement):
    backend.header(1, "A", 1, 100).xs(1, "A", [1.0]).ys(1, "A", 1, y1=[1.0], y2=[2.0])
    backend.sql(statement).flush()
    status, headers, body = show(backend)
    assert status == 500
    assert body.startswith(b"Scan error: ") and body.endswith(b"\n") and len(body) > 13
    assert headers["content-type"] == PLAIN


@pytest.mark.parametrize("value,text", [
    (float("inf"), "+Inf"), (float("-inf"), "-Inf"), (float("nan"), "NaN")])
def test_non_finite_value_is_an_encoding_error(backend, value, text):
    if backend.dialect == "sqlite" and value != value:
        pytest.skip("SQLite stores NaN as NULL")
    backend.header(1, "A", 1, 100).ys(1, "A", 1, y1=[1.0, value]).flush()
    assert_plain_error(show(backend), 500, "JSON encoding error: json: unsupported value: " + text)


def engine_cap(store):
    """Most bound parameters one statement may carry: the SQLite library's
    own limit (Debian builds it far above the upstream 32766), PostgreSQL's
    protocol limit."""
    if store.dialect == "sqlite":
        con = sqlite3.connect(":memory:")
        try:
            return con.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
        finally:
            con.close()
    return 65535


def test_more_markers_than_the_engine_allows(backend):
    count = engine_cap(backend) + 1
    backend.many_headers(count)
    status, headers, body = show(backend, "?limit=1000000000")
    assert status == 500
    assert body.startswith(b"Database error: ")
    assert headers["content-type"] == PLAIN
    if backend.dialect == "sqlite":
        assert body == b"Database error: too many SQL variables\n"
    # The server goes on serving, and a smaller limit still works.
    got = show_json(backend, "?limit=3")
    assert [e["batch_counter"] for e in got] == [count, count - 1, count - 2]


def test_huge_limit_returns_every_header_row(backend):
    count = min(engine_cap(backend), 65535)
    if UNDER_WINE:
        # Wine differs from Windows here: the answer takes some 200,000
        # statements, and under Wine each one's file locks or socket round
        # trips go through wineserver, about ten times their native cost,
        # which passes the 30 s request limit. Fewer rows show the same.
        count = 5000
    backend.many_headers(count)
    got = show_json(backend, "?limit=999999999")
    assert len(got) == count
    assert got[-1] == {"batch_counter": 1, "Unixtime1": 1001, "PcMAC": "PC1", "SN": "BULK",
                       "USBPortID": "1-1", "CHX": "1", "NumChannels": "2", "Packagesnum": "4",
                       "MType": "M1", "OV_Mode": "0", "datax1": None, "datay_groups": None}


def seed_long_batch(store, rows=3_000_000):
    """One batch whose Y1 statement reads and sorts `rows` rows."""
    store.header(1, "S", 1, 10)
    if store.dialect == "sqlite":
        store.sql("INSERT INTO data_y1 (batch_counter, sn, idx, data_value) "
                  "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < "
                  f"{rows - 1}) SELECT 1, 'S', n % 50, n * 0.5 FROM s")
    else:
        store.sql("INSERT INTO data_y1 (batch_counter, sn, idx, data_value) "
                  f"SELECT 1, 'S', n % 50, n * 0.5 FROM generate_series(0, {rows - 1}) AS n")
    store.flush()


def statement_still_running(store):
    """PostgreSQL: whether a session of the server still runs a Y1 statement."""
    out = store.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND state = 'active' AND query LIKE '%FROM data_y1%' AND pid <> pg_backend_pid();")
    return int(out.strip()) > 0


def test_a_client_that_hangs_up_ends_its_statements(backend):
    seed_long_batch(backend)
    query = "/sql_show?batch_counter=1&idx=0"
    t0 = time.monotonic()
    status, _, body = show(backend, query[len("/sql_show"):])
    full = time.monotonic() - t0
    assert status == 200 and len(json.loads(body)[0]["datay_groups"][0]["datay1"]) == 60_000
    if full < 1.0:
        pytest.skip(f"the statements take {full:.2f} s here: too quick to tell a cancelled run apart")

    sock = socket.create_connection(("127.0.0.1", PORT))
    sock.sendall(f"GET {query} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    time.sleep(min(0.3, full / 4))
    sock.close()
    t1 = time.monotonic()
    if backend.dialect == "sqlite":
        # The pool's one connection is free again only once the statement ended.
        assert backend.server.get("/api/tree")[0] == 200
    else:
        while statement_still_running(backend) and time.monotonic() - t1 < full:
            time.sleep(0.02)
    assert time.monotonic() - t1 < full / 2
    assert backend.server.alive()
