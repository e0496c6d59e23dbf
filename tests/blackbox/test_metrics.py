"""GET /metrics: the Prometheus text exposition, and figures that follow what
the server does (frames received and stored, acknowledgements, requests,
connections, retention sweeps)."""
import re
import sqlite3

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import sqlite_config
from support.instrument import Peer, axis_frame, measurement
from support.waiting import wait_until

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{({LABEL}(?:,{LABEL})*)?\}})? (\S+)$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
FAMILIES = {
    "varnodel_frames_received_total": "counter",
    "varnodel_frames_stored_total": "counter",
    "varnodel_writer_errors_total": "counter",
    "varnodel_ack_latency_seconds": "histogram",
    "varnodel_writer_seconds": "histogram",
    "varnodel_instrument_connections": "gauge",
    "varnodel_http_requests_total": "counter",
    "varnodel_db_pool_waits_total": "counter",
    "varnodel_db_pool_wait_seconds_total": "counter",
    "varnodel_retention_sweeps_total": "counter",
    "varnodel_retention_batches_removed_total": "counter",
}


def parse_strict(text):
    """The format's rules, checked line by line: each family's HELP and TYPE
    come before its samples, a sample belongs to a declared family (with the
    histogram suffixes), no series appears twice, every value is a number.
    Returns {(name, frozenset(labels)): value} and {family: type}."""
    assert text.endswith("\n")
    types, samples, current = {}, {}, None
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            assert re.fullmatch(NAME, name) and help_text and name not in types, line
            current = name
            continue
        if line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            assert name == current and kind in TYPES, line
            types[name] = kind
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, value = m.group(1), m.group(2) or "", m.group(3)
        family = current
        assert family is not None, f"{name} outside its family"
        suffixes = ("_bucket", "_sum", "_count") if types.get(family) == "histogram" else ("",)
        assert any(name == family + s for s in suffixes), f"{name} outside its family {family}"
        pairs = frozenset(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', labels))
        assert (name, pairs) not in samples, f"series twice: {line}"
        samples[(name, pairs)] = float(value)
    return samples, types


class Metrics:
    def __init__(self, server):
        self.server = server

    def scrape(self):
        status, headers, body = self.server.get("/metrics")
        assert status == 200
        assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
        text = body.decode("utf-8")
        samples, types = parse_strict(text)
        # And the reference parser of the Prometheus Python client agrees.
        parsed = {f.name: f for f in text_string_to_metric_families(text)}
        assert {n: types[n] for n in FAMILIES} == FAMILIES
        assert len(parsed) == len(types)
        return samples

    @staticmethod
    def value(samples, name, **labels):
        return samples[(name, frozenset(labels.items()))]

    @staticmethod
    def histogram(samples, name):
        buckets = sorted((float(dict(k[1])["le"]), v) for k, v in samples.items() if k[0] == name + "_bucket")
        counts = [v for _, v in buckets]
        assert buckets[-1][0] == float("inf")
        assert counts == sorted(counts), "buckets are cumulative"
        assert counts[-1] == Metrics.value(samples, name + "_count")
        return buckets, Metrics.value(samples, name + "_count"), Metrics.value(samples, name + "_sum")


def stored_header_rows(workdir):
    with sqlite3.connect(workdir / "test.db") as db:
        return db.execute("SELECT COUNT(*) FROM capture_points").fetchone()[0]


def test_figures_follow_frames_and_requests(make_server, workdir):
    # t 1: one data-phase frame in two is stored.
    server = make_server(args=["t", "1"])
    m = Metrics(server)
    before = m.scrape()
    assert Metrics.value(before, "varnodel_frames_stored_total", kind="data") == 0
    assert Metrics.value(before, "varnodel_instrument_connections") == 0
    assert Metrics.histogram(before, "varnodel_ack_latency_seconds")[1] == 0

    peer = Peer()
    peer.exchange(axis_frame())
    for _ in range(7):
        peer.exchange(measurement())
    assert wait_until(lambda: Metrics.value(m.scrape(), "varnodel_instrument_connections") == 1)
    peer.close()
    bad = Peer()
    bad.ws.send("{not json")
    bad.close()

    for _ in range(3):
        assert server.get("/api/live")[0] == 200
    assert server.get("/no/such/page")[0] == 404

    # A WebSocket request is counted when its connection has ended.
    assert wait_until(lambda: Metrics.value(m.scrape(), "varnodel_http_requests_total", route="/socket",
                                          **{"class": "1xx"}) == 2)
    after = m.scrape()
    assert Metrics.value(after, "varnodel_instrument_connections") == 0
    v = lambda name, **kw: Metrics.value(after, name, **kw) - Metrics.value(before, name, **kw)  # noqa: E731

    assert v("varnodel_frames_received_total", kind="axis") == 1
    assert v("varnodel_frames_received_total", kind="data") == 7
    # One barrier echo per exchange.
    assert v("varnodel_frames_received_total", kind="echo") == 8
    assert v("varnodel_frames_received_total", kind="invalid") == 1
    stored_axis = v("varnodel_frames_stored_total", kind="axis")
    stored_data = v("varnodel_frames_stored_total", kind="data")
    assert (stored_axis, stored_data) == (1, 3)
    assert stored_header_rows(workdir) == stored_axis + stored_data
    assert v("varnodel_writer_errors_total") == 0

    buckets, count, total = Metrics.histogram(after, "varnodel_ack_latency_seconds")
    assert count == 8
    # Data-phase frames are answered 100 ms after arrival at the earliest.
    assert total >= 7 * 0.1
    assert dict(buckets)[0.1] <= 1  # only the axis frame may be answered sooner
    _, wcount, wsum = Metrics.histogram(after, "varnodel_writer_seconds")
    assert wcount == stored_axis + stored_data and wsum > 0

    assert v("varnodel_http_requests_total", route="/api/live", **{"class": "2xx"}) == 3
    assert v("varnodel_http_requests_total", route="/", **{"class": "4xx"}) == 1
    # Every scrape so far, this one not yet.
    scrapes = Metrics.value(after, "varnodel_http_requests_total", route="/metrics", **{"class": "2xx"})
    assert scrapes >= 3
    assert Metrics.value(m.scrape(), "varnodel_http_requests_total", route="/metrics", **{"class": "2xx"}) == scrapes + 1
    assert Metrics.value(after, "varnodel_db_pool_waits_total", pool="write") >= 0


def test_retention_sweeps_are_counted(make_server):
    config = sqlite_config()
    config.update({"retention_days": 30, "retention_sweep_seconds": 1})
    server = make_server(config=config)
    m = Metrics(server)
    assert wait_until(lambda: Metrics.value(m.scrape(), "varnodel_retention_sweeps_total") >= 2, timeout=10)
    assert Metrics.value(m.scrape(), "varnodel_retention_batches_removed_total") == 0


@pytest.mark.parametrize("text, problem", [
    ('a{b="c"} 1\n', "outside its family"),
    ("# HELP a x\n# TYPE a counter\na 1\na 2\n", "series twice"),
    ("# HELP a x\n# TYPE a counter\na{b=c} 1\n", "not a sample line"),
])
def test_strict_parser_refuses(text, problem):
    # The checks above rest on this parser finding faults.
    with pytest.raises(AssertionError, match=problem):
        parse_strict(text)
