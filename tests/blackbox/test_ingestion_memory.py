"""Memory for large instrument messages: while handled, only one message
above 1 MiB is in memory at a time, however many peers send one; after it,
the server's resident memory returns to within a few MB of where it was."""
import json
import struct
import threading
import time

import pytest

from conftest import sqlite_config
from support.instrument import Peer, axis_frame, measurement

MIB = 1 << 20
LARGE = 60 * MIB
SETTLED = 6 * MIB  # "within a few MB"
_texts = {}


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


def rss(srv):
    return status_kb(srv.proc.pid, "VmRSS")


def peak(srv):
    return status_kb(srv.proc.pid, "VmHWM")


def sized(msg, size):
    """`msg` with its Data grown to make the text about `size` bytes."""
    text = json.dumps(dict(msg, Data=[]))
    key = (json.dumps(dict(msg, Data=[], Unixtime1="")), size)  # the time stamp aside
    if key not in _texts:
        count = (size - len(text)) // 4
        _texts[key] = text.replace('"Data": []', '"Data": [' + ",".join(["1.5"] * count) + "]")
    return _texts[key]


def send(peer, text):
    """One text message, its payload unmasked (an all-zero mask): masking
    60 MiB in Python would take seconds."""
    data = text.encode("utf-8")
    if len(data) < 126:
        length = bytes([0x80 | len(data)])
    elif len(data) < 1 << 16:
        length = bytes([0x80 | 126]) + struct.pack("!H", len(data))
    else:
        length = bytes([0x80 | 127]) + struct.pack("!Q", len(data))
    peer.ws.sock.sendall(b"\x81" + length + b"\0\0\0\0" + data)


def exchange(peer, text):
    """Sends a message and then an echo request as a barrier; the replies
    before the barrier's echo."""
    send(peer, text)
    send(peer, '{"commands1":"2001"}')
    replies = []
    while True:
        reply = peer.ws.recv()
        if reply.startswith("2001,") and reply.endswith(' ,{"commands1":"2001"}'):
            return replies
        replies.append(reply)


def patient(peer):
    # 60 MiB take a while on a busy machine; four of them in turn longer.
    peer.ws.settimeout(120)
    return peer


def settles(srv, level, timeout=3.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if rss(srv) <= level + SETTLED:
            return True
        time.sleep(0.05)
    return rss(srv) <= level + SETTLED


@pytest.fixture
def server(make_server):
    # Never due for storage: a 60 MiB data frame is not written to disk.
    return make_server(config=sqlite_config(), args=["t", "1000000"])


# The message kinds, each with a size: the full 60 MiB for the data frame,
# less for the others, which still leave far more than "a few MB" behind if
# anything of them were kept.
KINDS = {
    "data-frame": (lambda: measurement(MType="9"), LARGE),
    "axis-frame": (lambda: axis_frame(), 20 * MIB),
    "echo": (lambda: {"commands1": "2001"}, 20 * MIB),
    "no-command": (lambda: {"commands1": "0000", "CHX": "1"}, 20 * MIB),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_memory_returns_after_a_large_message(server, kind):
    make, size = KINDS[kind]
    peer = patient(Peer())
    # Warm up with the same kind at its usual size, then with a large one
    # of another kind, so that nothing below is a first-time cost.
    exchange(peer, json.dumps(make()))
    exchange(peer, sized(measurement(MType="9"), 2 * MIB))
    before = rss(server)
    replies = exchange(peer, sized(make(), size))
    if kind != "no-command":
        assert replies, "no reply to the large message"
    assert peak(server) > before + size  # it was in memory
    assert settles(server, before), (before, rss(server))
    # /refresh still shows the start of the large records.
    if kind == "axis-frame":
        status, _, body = server.get("/refresh")
        assert status == 200 and json.loads(body)["datay1"][:2] == [1.5, 1.5]
    peer.close()


def test_peers_sending_large_messages_at_once_take_turns(server):
    warm = patient(Peer())
    exchange(warm, sized(measurement(MType="9"), LARGE))
    one = peak(server)  # what one large message costs at most
    base = rss(server)
    peers = [patient(Peer()) for _ in range(4)]
    text = sized(measurement(MType="9"), LARGE)
    answered = []

    def send(peer):
        replies = exchange(peer, text)
        answered.append(any(r.startswith("1001,") for r in replies))

    threads = [threading.Thread(target=send, args=(p,)) for p in peers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert answered == [True] * 4
    # Four at once cost no more than one: the others waited at 1 MiB each.
    assert peak(server) <= one + 4 * 2 * MIB + 16 * MIB, (one, peak(server))
    assert settles(server, base), (base, rss(server))
    for p in peers + [warm]:
        p.close()
