"""Pacing of data-phase acknowledgements on one /socket connection.

The server reads one message ahead so that a frame's 100 ms pause counts
from its arrival; these cases check that the read-ahead keeps the order and
the limits: every data-phase frame is answered no sooner than 100 ms after it
was sent, a burst is still answered at the pace of ten frames a second, a
late frame does not hold up the ones after it, replies stay in message order, and a peer that closes with frames still queued does
not take the server down.
"""
import json
import re
import sqlite3
import time

import pytest
import websocket

from conftest import sqlite_config
from support.instrument import axis_frame, measurement

REPLY = re.compile(r"(1001|2001|3001),([1-9][0-9]*)(.*)", re.S)


@pytest.fixture
def server(make_server):
    return make_server(config=sqlite_config(), args=["t", "1"])


def connect():
    return websocket.create_connection("ws://127.0.0.1:8010/socket", timeout=15)


def replies_until(ws, count):
    """The next `count` replies as (code, server time ms, rest)."""
    out = []
    while len(out) < count:
        m = REPLY.fullmatch(ws.recv())
        assert m, "reply out of protocol"
        out.append((m.group(1), int(m.group(2)), m.group(3)))
    return out


@pytest.mark.parametrize("burst", [2, 5, 12])
def test_burst_is_answered_at_most_ten_a_second(server, burst):
    ws = connect()
    ws.send(json.dumps(axis_frame("PACE")))
    # Axis frame of a new peer: acknowledgement only (the axis test passed).
    assert [r[0] for r in replies_until(ws, 1)] == ["1001"]
    sent_ms = int(time.time() * 1000)
    for i in range(burst):
        ws.send(json.dumps(measurement("PACE", Packagesnum=str(i))))
    acks = replies_until(ws, burst)
    assert [r[0] for r in acks] == ["1001"] * burst
    # Every frame waits 100 ms, and beyond that the pace is ten a second with
    # one frame of slack: the k-th acknowledgement (from 0) of a burst comes
    # no sooner than max(1, k) * 100 ms after the burst was sent.
    late_by = [t - (sent_ms + 100 * max(1, k)) for k, (_, t, _) in enumerate(acks)]
    assert all(d >= 0 for d in late_by), late_by
    if burst >= 5:
        # ... and no later than the pace needs: the burst does not drag.
        assert acks[-1][1] - sent_ms < 100 * (burst - 1) + 400
    ws.close()


def test_one_late_frame_does_not_delay_the_ones_after_it(server):
    """A sender at exactly ten frames a second whose third frame leaves 90 ms
    late: the frames after it are answered 100 ms after they were sent, not
    100 ms after the late one's answer."""
    ws = connect()
    ws.send(json.dumps(axis_frame("LATE")))
    replies_until(ws, 1)
    frames = 12
    start = time.time() + 0.05
    sent = []
    for i in range(frames):
        due = start + 0.1 * i + (0.09 if i == 2 else 0.0)
        time.sleep(max(0.0, due - time.time()))
        sent.append(time.time() * 1000)
        ws.send(json.dumps(measurement("LATE", Packagesnum=str(i))))
    acks = replies_until(ws, frames)
    latency = [t - s for (_, t, _), s in zip(acks, sent)]
    assert all(lat >= 99 for lat in latency), latency
    # Strict 100 ms spacing would answer every later frame some 190 ms after
    # it was sent.
    assert max(latency[5:]) < 145, latency
    ws.close()


def test_replies_follow_message_order_with_echoes_between(server):
    ws = connect()
    ws.send(json.dumps(axis_frame("ORDER")))
    replies_until(ws, 1)
    sequence = []
    for i in range(4):
        ws.send(json.dumps(measurement("ORDER")))
        echo = json.dumps({"commands1": "2001", "n": i})
        ws.send(echo)
        sequence += ["1001", "2001 " + echo]
    got = []
    for code, _, rest in replies_until(ws, len(sequence)):
        got.append(code if code == "1001" else "2001" + rest.replace(" ,", " ", 1))
    assert got == sequence
    ws.close()


def test_peer_gone_with_frames_queued_leaves_server_serving(server, workdir):
    ws = connect()
    ws.send(json.dumps(axis_frame("GONE")))
    replies_until(ws, 1)
    for _ in range(6):
        ws.send(json.dumps(measurement("GONE")))
    ws.sock.close()  # no close handshake, replies unread
    time.sleep(1.0)
    assert server.alive()
    # A new connection is served as before, and frames are stored.
    ws = connect()
    ws.send(json.dumps(axis_frame("AFTER")))
    ws.send(json.dumps(measurement("AFTER")))
    ws.send(json.dumps(measurement("AFTER")))
    assert [r[0] for r in replies_until(ws, 3)] == ["1001"] * 3
    ws.close()
    con = sqlite3.connect(str(workdir / "test.db"))
    try:
        stored = con.execute("SELECT COUNT(*) FROM capture_points WHERE sn = 'AFTER'").fetchone()[0]
    finally:
        con.close()
    assert stored == 2  # the axis frame, and with "t 1" one of the two data frames
