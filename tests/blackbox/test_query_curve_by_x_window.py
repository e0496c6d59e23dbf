"""/api/curve_by_x with its optional from, to and max_points, on both dialects."""

from support.answers import PLAIN, get_json, query_path
from support.capture_store import backend  # noqa: F401  (fixture)

INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1


def curve(store, **params):
    return store.server.get(query_path("/api/curve_by_x", **params))


def curve_json(store, **params):
    return get_json(store.server, "/api/curve_by_x", **params)


def seed_two_batches(store):
    """Batch 7 (X 1, 2) with frames at 100..103, batch 9 (X 2, 1: position 1
    is X 1 in the newest batch) with frames at 200..202. The value at
    position p of a frame at time t is t * 10 + p. A header row of another
    SN at 150 shares batch 9's idx 1 and so its value, as in the answer
    without a window."""
    store.header(7, "S", 0, 99).xs(7, "S", [1.0, 2.0])
    for i, t in enumerate((100, 101, 102, 103)):
        store.frame(7, "S", i + 1, t, y1=[t * 10.0, t * 10.0 + 1])
    store.header(9, "S", 0, 199).xs(9, "S", [2.0, 1.0])
    for i, t in enumerate((200, 201, 202)):
        store.frame(9, "S", i + 1, t, y1=[t * 10.0, t * 10.0 + 1])
    store.header(9, "OTHER", 1, 150)
    return store.flush()


ALL = [(100, 1001), (101, 1011), (102, 1021), (103, 1031), (150, 2001), (200, 2001), (201, 2011), (202, 2021)]


def test_window_bounds_are_inclusive(backend):
    seed_two_batches(backend)
    cases = [
        ({"from": "101", "to": "201"}, ALL[1:7]),
        ({"from": "103"}, ALL[3:]),
        ({"to": "100"}, ALL[:1]),
        ({"from": "150", "to": "150"}, [(150, 2001)]),
        ({"from": "104", "to": "149"}, []),          # between the batches
        ({"from": str(INT64_MIN), "to": str(INT64_MAX)}, ALL),
    ]
    for params, pairs in cases:
        got = curve_json(backend, sn="S", nm="1", **params)
        # The position comes from the newest batch whatever the window holds.
        assert got["fix_id"] == 1, params
        if pairs:
            assert list(zip(got["x_values"], got["y_values"])) == pairs, params
        else:
            assert (got["x_values"], got["y_values"]) == (None, None), params
        assert "reduced" not in got


def test_without_the_new_parameters_the_answer_is_unchanged(backend):
    seed_two_batches(backend)
    status, _, whole = curve(backend, sn="S", nm="1")
    assert status == 200
    assert whole == (b'{"fix_id":1,"sn":"S","x_values":[100,101,102,103,150,200,201,202],'
                     b'"y_values":[1001,1011,1021,1031,2001,2001,2011,2021]}\n')
    # Empty parameters count as absent.
    assert curve(backend, sn="S", nm="1", **{"from": "", "to": "", "max_points": ""})[2] == whole
    # A window holding everything reads through other statements to the same bytes.
    assert curve(backend, sn="S", nm="1", **{"from": str(INT64_MIN), "to": str(INT64_MAX)})[2] == whole


def test_max_points_keeps_each_span_lowest_and_highest(backend):
    # Twelve frames at 1000..1011; max_points 4 gives two spans of six.
    values = [5, 9, 1, 7, 3, 6, 2, 2, 8, 0, 4, 8]
    backend.header(3, "S", 0, 1).xs(3, "S", [1.0])
    for i, v in enumerate(values):
        backend.frame(3, "S", i + 1, 1000 + i, y1=[float(v)])
    backend.flush()
    status, _, body = curve(backend, sn="S", nm="1", max_points="4")
    assert status == 200
    # Span one: 9 at 1001, 1 at 1002; span two: the first 8 at 1008, 0 at 1009.
    assert body == b'{"fix_id":0,"reduced":true,"sn":"S","x_values":[1001,1002,1008,1009],"y_values":[9,1,8,0]}\n'
    # Spans of one and two points; an odd max_points rounds the spans down.
    got = curve_json(backend, sn="S", nm="1", max_points="24")
    assert (got["reduced"], got["y_values"]) == (False, [float(v) for v in values])
    got = curve_json(backend, sn="S", nm="1", max_points="12")
    assert (got["reduced"], got["y_values"]) == (False, [float(v) for v in values])
    got = curve_json(backend, sn="S", nm="1", max_points="11")
    assert got["reduced"] is True and len(got["x_values"]) <= 11
    assert max(got["y_values"]) == 9 and min(got["y_values"]) == 0
    assert got["x_values"] == sorted(got["x_values"])


def test_max_points_on_a_window_keeps_a_lone_peak(backend):
    backend.header(3, "S", 0, 1).xs(3, "S", [1.0])
    for i in range(200):
        backend.frame(3, "S", i + 1, 5000 + i, y1=[1000.0 if i == 137 else float(i % 3)])
    backend.flush()
    got = curve_json(backend, sn="S", nm="1", max_points="10", **{"from": "5100", "to": "5199"})
    assert got["reduced"] is True
    assert len(got["x_values"]) <= 10
    assert all(5100 <= t <= 5199 for t in got["x_values"])
    assert dict(zip(got["x_values"], got["y_values"]))[5137] == 1000.0
    # One span: its earliest lowest value and the peak.
    got = curve_json(backend, sn="S", nm="1", max_points="2", **{"from": "5000", "to": "5199"})
    assert got["x_values"] == [5000, 5137]


def test_bad_parameters(backend):
    seed_two_batches(backend)
    cases = [
        ({"from": "x"}, "invalid from: x"),
        ({"to": "1.5"}, "invalid to: 1.5"),
        ({"from": "9223372036854775808"}, "invalid from: 9223372036854775808"),
        ({"from": "5", "to": "4"}, "invalid window: from is after to"),
        ({"max_points": "1"}, "invalid max_points: 1 (an integer of at least 2)"),
        ({"max_points": "-4"}, "invalid max_points: -4 (an integer of at least 2)"),
        ({"max_points": "ten"}, "invalid max_points: ten (an integer of at least 2)"),
    ]
    for params, text in cases:
        status, headers, body = curve(backend, sn="S", nm="1", **params)
        assert (status, body) == (400, (text + "\n").encode()), params
        assert headers["content-type"] == PLAIN
    # The checks of sn and nm come first, as before.
    assert curve(backend, sn="S", **{"from": "x"})[2] == b"missing sn or nm\n"
    assert curve(backend, sn="S", nm="abc", max_points="1")[2] == b"invalid nm\n"
    # And the lookups after them.
    status, _, body = curve(backend, sn="NONE", nm="1", **{"from": "1"})
    assert (status, body) == (404, b"no data for this SN\n")
