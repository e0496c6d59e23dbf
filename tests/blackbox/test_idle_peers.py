"""Many idle and slow HTTP peers at once: the server raises its limit of open
descriptors, keeps taking instruments and serving pages meanwhile, and
closes the peers once they overrun their time-outs."""
import os
import resource
import selectors
import socket
import time

import pytest

from conftest import PORT, UNDER_WINE, sqlite_config
from support.instrument import Peer, axis_frame, measurement

IDLE = 2000
SLOW = 600
HEADER_TIMEOUT = 10  # long enough to open every peer and show service meanwhile, on a busy machine
INDEX = b"<!DOCTYPE html><title>varnodel</title>\n"


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def max_open_files(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return soft, hard
    raise AssertionError("no open files limit")


@pytest.fixture
def many_descriptors():
    """The test itself holds every client socket; the server it starts must
    raise its own limit, so it starts with the usual soft limit of 1024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 2 * (IDLE + SLOW) + 256:
        pytest.skip("hard limit of open files too low: %d" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    yield lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_and_slow_peers_lock_out_neither_instruments_nor_pages(many_descriptors, make_server, workdir):
    srv = make_server(config=dict(sqlite_config(), http_header_timeout_seconds=HEADER_TIMEOUT),
                      args=["t", "1"], static=True)
    many_descriptors()  # the server has started with 1024
    with open(os.path.join(workdir, "static", "index.html"), "wb") as f:
        f.write(INDEX)
    # Under Wine the server's sockets are held by wineserver, not in the
    # server's descriptor table, and the limit seen is Wine's own: there the
    # limit and descriptor checks are left out (Windows has neither to look
    # at); serving meanwhile and closing every peer are still checked.
    fds = None if UNDER_WINE else (lambda: open_fds(srv.proc.pid))
    if fds:
        soft, hard = max_open_files(srv.proc.pid)
        assert soft == hard, (soft, hard)
        before = fds()

    peers = []
    sel = selectors.DefaultSelector()
    try:
        started = time.monotonic()
        for i in range(IDLE + SLOW):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.setblocking(False)
            if i >= IDLE:
                s.send(b"GET / HTTP/1.1\r\n")
            peers.append(s)
            sel.register(s, selectors.EVENT_READ)
        # The server has taken every one of them.
        while fds and fds() < IDLE + SLOW and time.monotonic() - started < HEADER_TIMEOUT / 2:
            time.sleep(0.05)
        assert not fds or fds() >= IDLE + SLOW

        # Meanwhile an instrument streams and pages load.
        instrument = Peer()
        assert any(r.startswith("1001,") for r in instrument.exchange(axis_frame()))
        for n in range(10):
            assert any(r.startswith("1001,") for r in instrument.exchange(measurement(data=[1.0] * 4096)))
            for s in peers[IDLE:IDLE + SLOW:60]:
                s.send(b"X-Slow-%d: y\r\n" % n)  # slow senders keep sending
            page = srv.get("/")
            assert (page[0], page[2]) == (200, INDEX)
            assert srv.get("/refresh")[0] == 200
        assert time.monotonic() - started < HEADER_TIMEOUT, "service was not shown while the peers were open"

        # Then the server closes every one of them.
        closed = set()
        deadline = started + HEADER_TIMEOUT + 8
        while len(closed) < len(peers) and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                assert data == b"", data  # closed without an answer
                closed.add(key.fileobj)
                sel.unregister(key.fileobj)
        assert len(closed) == len(peers)
        assert srv.alive()
        # All their descriptors are free again; the instrument stays.
        assert not fds or fds() <= before + 2
        assert any(r.startswith("1001,") for r in instrument.exchange(measurement()))
        instrument.close()
    finally:
        sel.close()
        for s in peers:
            s.close()
