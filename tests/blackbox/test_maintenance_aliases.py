"""/api/aliases and /api/aliases/update on both dialects."""
import json
import threading

import pytest

from support.answers import PLAIN
from support.capture_store import backend  # noqa: F401  (fixture)

OK = b'{"status":"ok"}\n'


def listing(store, method="GET"):
    status, headers, body = store.server.request(method, "/api/aliases")
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    return body


def aliases(store):
    """The listed items as (device_type, device_id, alias), sorted."""
    items = json.loads(listing(store)) or []
    for item in items:
        assert list(item) == ["device_type", "device_id", "alias"]
    return sorted((i["device_type"], i["device_id"], i["alias"]) for i in items)


def update(store, body, method="POST"):
    if isinstance(body, str):
        body = body.encode("utf-8")
    return store.server.request(method, "/api/aliases/update", body=body)


def store_alias(store, body, method="POST"):
    status, headers, reply = update(store, json.dumps(body) if not isinstance(body, str) else body,
                                    method)
    assert (status, reply) == (200, OK)
    # The handler sets no Content-Type; the HTTP layer labels the body.
    assert headers["content-type"] == PLAIN
    assert "x-content-type-options" not in headers


def test_empty_table_lists_null_for_every_method(backend):
    for method in ("GET", "POST", "PUT", "DELETE"):
        assert listing(backend, method) == b"null\n"


def test_no_readable_row_is_null_not_an_empty_array(backend):
    backend.sql("INSERT INTO device_aliases (device_type, device_id, alias) "
                "VALUES ('pc', 'P9', NULL)").flush()
    assert listing(backend) == b"null\n"


def test_a_null_alias_row_is_skipped_and_the_others_listed(backend):
    store_alias(backend, {"device_type": "sn", "device_id": "S1", "alias": "first"})
    backend.sql("INSERT INTO device_aliases (device_type, device_id, alias) "
                "VALUES ('pc', 'P9', NULL)").flush()
    store_alias(backend, {"device_type": "sn", "device_id": "S2", "alias": "second"})
    assert aliases(backend) == [("sn", "S1", "first"), ("sn", "S2", "second")]


def test_a_second_store_replaces_the_alias(backend):
    for method, alias in (("POST", "A"), ("PUT", "B")):
        store_alias(backend, {"device_type": "sn", "device_id": "SN7", "alias": alias}, method)
    assert listing(backend) == b'[{"device_type":"sn","device_id":"SN7","alias":"B"}]\n'


def test_same_id_under_two_types_gives_two_items(backend):
    store_alias(backend, {"device_type": "sn", "device_id": "X1", "alias": "device"})
    store_alias(backend, {"device_type": "pcmac", "device_id": "X1", "alias": "pc"})
    assert aliases(backend) == [("pcmac", "X1", "pc"), ("sn", "X1", "device")]


def test_texts_are_stored_as_they_come(backend):
    texts = [("sn", "S 1 ", "泵 一号"), ("", "", ""), ("<t>", "a&b", "line\nbreak \u2028")]
    for t, i, a in texts:
        store_alias(backend, {"device_type": t, "device_id": i, "alias": a})
    # Storing the same alias again changes nothing and still succeeds.
    store_alias(backend, {"device_type": "sn", "device_id": "S 1 ", "alias": "泵 一号"})
    assert aliases(backend) == sorted(texts)
    body = listing(backend).decode()
    assert '"device_type":"\\u003ct\\u003e"' in body and '"device_id":"a\\u0026b"' in body
    assert '"alias":"line\\nbreak \\u2028"' in body


@pytest.mark.parametrize("body,stored", [
    # Only alias: empty type and id; a later one replaces that row's alias.
    (['{"alias":"one"}', '{"alias":"two"}'], [("", "", "two")]),
    # The literal null reads as an object with no keys.
    (["null"], [("", "", "")]),
    # Unknown keys are ignored; keys match without regard to case.
    (['{"DEVICE_TYPE":"sn","Device_Id":"S3","alias":"a","extra":[1,{"x":null}],"n":5}'],
     [("sn", "S3", "a")]),
    # Only the first value counts; what follows, even garbage, is ignored.
    (['{"device_type":"sn","device_id":"S4","alias":"first"} {"alias":"second"} ]]] not json'],
     [("sn", "S4", "first")]),
    # A key given as null keeps its (empty) value.
    (['{"device_type":"sn","device_id":"S5","alias":null}'], [("sn", "S5", "")]),
], ids=["only-alias", "null", "unknown-keys", "trailing-data", "null-key"])
def test_bodies_that_store(backend, body, stored):
    for text in body:
        store_alias(backend, text)
    assert aliases(backend) == stored


@pytest.mark.parametrize("body", [
    "", "   ", "{", '{"device_type":"sn",', "nonsense",
    '{"device_type":"sn","device_id":7,"alias":"A"}',
    '{"device_type":"sn","device_id":"S","alias":["A"]}',
    '{"device_type":true}',
    "[]", '"text"', "12",
])
def test_unreadable_bodies_are_refused(backend, body):
    for method in ("POST", "GET"):
        status, headers, reply = update(backend, body, method)
        assert (status, reply) == (400, b"Invalid request\n")
        assert headers["content-type"] == PLAIN
        assert headers["x-content-type-options"] == "nosniff"
    assert listing(backend) == b"null\n"


def test_concurrent_stores_for_one_device_leave_one_row(backend):
    results = []

    def worker(n):
        results.append(update(backend, json.dumps(
            {"device_type": "sn", "device_id": "RACE", "alias": f"a{n}"}))[0])

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * 16
    [(t, i, a)] = aliases(backend)
    assert (t, i) == ("sn", "RACE") and a in {f"a{n}" for n in range(16)}


def test_a_failing_statement_is_a_500_with_the_database_text(backend):
    backend.sql("DROP TABLE device_aliases").flush()
    status, headers, body = update(backend, '{"device_type":"sn","device_id":"S","alias":"A"}')
    assert status == 500 and headers["content-type"] == PLAIN
    assert b"device_aliases" in body and body.endswith(b"\n")
    status, headers, body = backend.server.get("/api/aliases")
    assert status == 500 and headers["content-type"] == PLAIN
    assert b"device_aliases" in body
    assert backend.server.alive()
