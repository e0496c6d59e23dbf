"""Live ingestion: instrument PCs on /socket and the live view on /refresh.

Every case talks to the real server over a real WebSocket and looks at what
it answered, logged and stored. Cases that store frames run on SQLite and on
PostgreSQL. Most servers run with the save interval "t 1" (one data-phase
frame in two is due), so that decimation shows within a few frames.
"""
import http.client
import itertools
import json
import os
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import time

import pytest
import websocket

from conftest import PORT, SIM, UNDER_WINE, command, interrupt, pg_query, sqlite_config
from support.capture_store import PgStore, SqliteStore
from support.waiting import wait_until

URL = "ws://127.0.0.1:%d/socket" % PORT
OP_TEXT = websocket.ABNF.OPCODE_TEXT
OP_BINARY = websocket.ABNF.OPCODE_BINARY
SHOWN = 2016  # points per series on /refresh

_stamps = itertools.count(1_700_000_000_000)


def rising(n, start=100.0):
    return [start + i for i in range(n)]


def flat(n, value=5.0):
    return [value] * n


def frame(data=(1.0, 2.0), **fields):
    """A measurement frame; a field given as None is left out."""
    msg = {"Unixtime1": str(next(_stamps)), "commands1": "1001", "PcMAC": "PC1", "SN": "SN1",
           "USBPortID": "1-1", "commands2": "B001", "CHX": "1", "NumChannels": "2",
           "Packagesnum": "1", "MType": "1", "OV_Mode": "0", "Data": list(data)}
    for key, value in fields.items():
        if value is None:
            msg.pop(key, None)
        else:
            msg[key] = value
    return msg


def axis(n=4096, passing=True, **fields):
    """An "A001" frame whose X values rise (passing) or stay flat."""
    fields.setdefault("data", rising(n) if passing else flat(n))
    return frame(commands2="A001", **fields)


NOOP = {"commands1": "0000"}  # decodes, has no command meaning


REPLY = re.compile(r"(1001|2001|3001),([1-9][0-9]*)(.*)", re.S)


def code(reply):
    return REPLY.fullmatch(reply[1]).group(1)


def codes(replies):
    return [code(r) for r in replies]


class Peer:
    """One instrument PC: a WebSocket on /socket, from a chosen local port."""

    def __init__(self, local_port=0, binary=False):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", local_port))
        sock.connect(("127.0.0.1", PORT))
        self.sock = sock
        self.port = sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.binary = binary
        self.ws = websocket.create_connection(URL, socket=sock, timeout=15)
        self._barriers = itertools.count()

    def send(self, msg):
        raw = msg if isinstance(msg, (str, bytes)) else json.dumps(msg)
        if isinstance(raw, str):
            raw = raw.encode("utf-8")
        self.ws.send(raw, opcode=OP_BINARY if self.binary else OP_TEXT)

    def recv(self):
        """The next reply as (opcode, text)."""
        op, data = self.ws.recv_data()
        if isinstance(data, bytes):
            data = data.decode("utf-8", "surrogateescape")
        return op, data

    def exchange(self, msg):
        """Sends `msg`, then an echo request as a barrier; returns the replies
        that came before the barrier's echo, as (opcode, text)."""
        self.send(msg)
        barrier = json.dumps({"commands1": "2001", "barrier": next(self._barriers)})
        self.send(barrier)
        replies = []
        while True:
            op, text = self.recv()
            if text.startswith("2001,") and text.endswith(" ," + barrier):
                return replies
            replies.append((op, text))

    def closed_without_reply(self):
        """True when the server closes the connection before any reply."""
        try:
            op, data = self.ws.recv_data()
        except (websocket.WebSocketConnectionClosedException, ConnectionError):
            return True
        raise AssertionError("unexpected reply %r" % (data,))

    def abort(self):
        """Closes with a reset, so the local port is free again at once."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class Stored:
    """Read access to the capture tables of one backend."""

    def __init__(self, query):
        self._query = query

    def rows(self, sql):
        return self._query(sql)

    def headers(self):
        """Header rows in insertion order: (batch, sn, idx, unixtime1, chx, mtype)."""
        return [(int(b), sn, int(i), int(u), chx, mt) for b, sn, i, u, chx, mt in self.rows(
            "SELECT batch_counter, sn, idx, unixtime1, chx, mtype FROM capture_points ORDER BY id")]

    def xs(self, batch):
        return [float(v) for (v,) in self.rows(
            "SELECT data_value FROM data_x1 WHERE batch_counter = %d ORDER BY id" % batch)]

    def ys(self, table, batch, idx):
        return [float(v) for (v,) in self.rows(
            "SELECT data_value FROM %s WHERE batch_counter = %d AND idx = %d ORDER BY id"
            % (table, batch, idx))]

    def count(self, table):
        return int(self.rows("SELECT count(*) FROM %s" % table)[0][0])


def sqlite_stored(path):
    def query(sql):
        con = sqlite3.connect(path, timeout=30)
        try:
            return [tuple(r) for r in con.execute(sql)]
        finally:
            con.close()
    return Stored(query)


def pg_stored(settings):
    def query(sql):
        return [tuple(line.split("|")) for line in pg_query(settings, sql).splitlines() if line]
    return Stored(query)


@pytest.fixture
def server(make_server, workdir):
    """A server on SQLite with the save interval 1."""
    srv = make_server(args=["t", "1"])
    srv.db = sqlite_stored(os.path.join(workdir, "test.db"))
    return srv


@pytest.fixture(params=["sqlite", "postgres"])
def storing_server(request, make_server, workdir):
    """A server with the save interval 1 on each backend in turn."""
    if request.param == "sqlite":
        srv = make_server(args=["t", "1"])
        srv.db = sqlite_stored(os.path.join(workdir, "test.db"))
    else:
        settings = request.getfixturevalue("pg_database")
        srv = make_server(config={"db_type": "postgres", "postgres": settings}, args=["t", "1"])
        srv.db = pg_stored(settings)
    return srv


def fresh_peer(binary=False):
    """A peer whose axis request for being new has been taken."""
    p = Peer(binary=binary)
    assert codes(p.exchange(NOOP)) == ["3001"]
    return p


def refresh(srv):
    status, headers, body = srv.get("/refresh")
    assert status == 200, body
    return json.loads(body)


def data_x(values):
    """What the server stores as X for an axis frame of `values`."""
    x = [v if v > 0 else 0.0 for v in values[0:4096:2]]
    x += [0.0] * (4096 - len(x))
    top = max((k for k, v in enumerate(x) if v != 0), default=None)
    if top is not None:
        x[top + 1:] = [x[top]] * (4096 - top - 1)
    return x


# --- replies and axis requests ---------------------------------------------


def test_new_address_gets_one_axis_request(server):
    p = Peer()
    first = p.exchange(NOOP)
    assert codes(first) == ["3001"]
    assert REPLY.fullmatch(first[0][1]).group(3) == " ,"
    assert p.exchange(NOOP) == []
    assert codes(p.exchange(frame(MType="9"))) == ["1001"]
    assert p.exchange(NOOP) == []


def test_axis_requests_per_peer_address(server):
    first = Peer()
    assert codes(first.exchange(NOOP)) == ["3001"]
    port = first.port
    first.abort()

    # The same address again starts with nothing pending.
    again = Peer(local_port=port)
    assert again.exchange(NOOP) == []
    other = Peer()
    assert codes(other.exchange(NOOP)) == ["3001"]

    # A failed /refresh asks every open connection for an axis frame, once.
    status, _, _ = server.get("/refresh")
    assert status == 500
    for p in (again, other):
        assert codes(p.exchange(NOOP)) == ["3001"]
        assert p.exchange(NOOP) == []

    # An address that reconnects after the request starts from 0 again.
    server.get("/refresh")
    again.abort()
    back = Peer(local_port=port)
    assert back.exchange(NOOP) == []
    assert codes(other.exchange(NOOP)) == ["3001"]


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_replies_follow_the_message_type(server, binary):
    p = Peer(binary=binary)
    op = OP_BINARY if binary else OP_TEXT
    raw = ' {"SN" : "é<x>",\n\t"commands1":"2001",  "Data":[1e0, 2.50]}  '

    before = int(time.time() * 1000)
    p.send(raw)
    replies = [p.recv(), p.recv()]
    after = int(time.time() * 1000)
    assert [r[0] for r in replies] == [op, op]
    echo = REPLY.fullmatch(replies[0][1])
    assert echo.group(1) == "2001" and echo.group(3) == " ," + raw
    assert before <= int(echo.group(2)) <= after
    assert REPLY.fullmatch(replies[1][1]).group(1, 3) == ("3001", " ,")
    assert "Received message:  " + raw in server.stdout()

    before = int(time.time() * 1000)
    ack = p.exchange(frame(MType="9"))
    after = int(time.time() * 1000)
    assert len(ack) == 1 and ack[0][0] == op
    m = REPLY.fullmatch(ack[0][1])
    assert m.group(1) == "1001" and m.group(3) == ""
    # Data-phase frames are answered after the 100 ms pause.
    assert before + 100 <= int(m.group(2)) <= after


def test_echo_is_byte_for_byte(server):
    # Invalid UTF-8 inside a string still decodes (it is replaced), so the
    # message is echoed: the echo carries the bytes as received.
    p = fresh_peer(binary=True)
    raw = b'{"commands1":"2001","x":"\xff\xfe \xc3","y" : [ 1 ,2 ] }\r\n'
    p.ws.send(raw, opcode=OP_BINARY)
    op, data = p.ws.recv_data()
    assert op == OP_BINARY
    assert re.fullmatch(rb"2001,[1-9][0-9]* ,", data[:-len(raw)])
    assert data.endswith(raw)


@pytest.mark.parametrize("msg, want", [
    ({"commands1": " 1001"}, []),
    ({"commands1": "1001 "}, []),
    ({"commands1": "1001", "MType": "9"}, ["1001"]),
    ({"COMMANDS1": "1001", "MType": "9"}, ["1001"]),
    ({"Commands1": "2001"}, ["2001"]),
    ({"commands1": "2001 "}, []),
    ({"commands1": "3001"}, []),
    ({}, []),
    ("null", []),
    ("  null\r\n", []),
])
def test_command_codes(server, msg, want):
    p = fresh_peer()
    assert codes(p.exchange(msg)) == want


@pytest.mark.parametrize("raw", [
    '{"commands1":1001}',
    '{"SN":"a"',
    '{"SN":"a"} x',
    '{"SN":"a"}{}',
    '[]',
    '"text"',
    '',
    '{"Data":[1,"2"]}',
    '{"Data":[1e999]}',
    '{"Data":{"a":1}}',
    '{"MType":null,"SN":false}',
])
def test_undecodable_message_closes_the_connection(server, raw):
    p = fresh_peer()
    other = fresh_peer()
    p.send(raw)
    assert p.closed_without_reply()
    assert wait_until(lambda: "解析失败1: " in server.stdout())
    assert server.alive()
    assert codes(other.exchange({"commands1": "2001"})) == ["2001"]


def test_read_error_is_logged(server):
    p = fresh_peer()
    p.ws.close()
    assert wait_until(lambda: any(l.startswith("Error during message reading: 2 ")
                                for l in server.log_lines()))


def server_socket_inode(peer):
    """The inode of the server's end of peer's connection, from ss."""
    port = peer.sock.getsockname()[1]
    out = subprocess.run(["ss", "-tneH", "state", "established",
                          "( sport = :%d and dport = :%d )" % (PORT, port)],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"\bino:(\d+)", out)
    assert found, out
    return found.group(1)


def holds_socket(srv, inode):
    fd_dir = "/proc/%d/fd" % srv.proc.pid
    target = "socket:[%s]" % inode
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == target:
                return True
        except FileNotFoundError:
            pass
    return False


def test_after_the_closing_handshake_the_server_closes_first(server):
    p = fresh_peer()
    # Under Wine the server's sockets live in wineserver, not in the server
    # process's descriptor table: there the descriptor checks are left out
    # (Windows itself has no such table to look at either).
    inode = None if UNDER_WINE else server_socket_inode(p)
    if inode is not None:
        assert holds_socket(server, inode)
    p.ws.send_close(1000, b"bye")
    sent = time.monotonic()
    reply = p.ws.recv_frame()
    assert reply.opcode == websocket.ABNF.OPCODE_CLOSE
    assert struct.unpack("!H", reply.data[:2])[0] == 1000
    # The peer keeps its socket open; the server must not wait for it.
    p.sock.settimeout(1.0)
    try:
        assert p.sock.recv(1) == b""
    except ConnectionResetError:
        pass
    assert time.monotonic() - sent < 1.0
    assert wait_until(lambda: any(l.startswith("Error during message reading: 2 ")
                                for l in server.log_lines()), timeout=1.0)
    # Its descriptor is freed, not just shut down. Other tests' connections
    # may still be closing, so the count of descriptors proves nothing.
    if inode is not None:
        assert wait_until(lambda: not holds_socket(server, inode), timeout=1.0)
    p.sock.close()


def server_side_timers():
    """ss's timer column of each connection to port 8010, by peer port."""
    out = subprocess.run(["ss", "-tnoH", "state", "established", "( sport = :%d )" % PORT],
                         capture_output=True, text=True, check=True).stdout
    timers = {}
    for line in out.splitlines():
        fields = line.split()
        peer_port = int(fields[3].rsplit(":", 1)[1])
        timers[peer_port] = " ".join(fields[4:])
    return timers


def test_tcp_keep_alive_watches_instruments_only(server):
    instrument = fresh_peer()
    browser = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    browser.request("GET", "/refresh")
    browser.getresponse().read()
    browser_port = browser.sock.getsockname()[1]
    # ss shows one timer: until the replies just sent are acknowledged, the
    # retransmission timer stands in the keep-alive timer's place.
    keep_alive = re.compile(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)sec)?")
    assert wait_until(lambda: keep_alive.search(server_side_timers()[instrument.port]), timeout=2)
    timers = server_side_timers()
    # The time left shows as "59sec" or "1min" (whole seconds above 9).
    found = keep_alive.search(timers[instrument.port])
    left = int(found.group(1) or 0) * 60 + int(found.group(2) or 0)
    assert 50 <= left <= 60, timers
    assert "keepalive" not in timers[browser_port], timers
    browser.close()


# --- refused handshakes ------------------------------------------------------

GOOD_HEADERS = {"Host": "127.0.0.1:%d" % PORT, "Connection": "Upgrade", "Upgrade": "websocket",
                "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


@pytest.mark.parametrize("method, changes, status", [
    ("GET", {"Connection": "keep-alive"}, 400),
    ("GET", {"Upgrade": None}, 400),
    ("POST", {"Upgrade": None}, 400),  # the tokens come before the method
    ("POST", {}, 405),
    ("PUT", {"Sec-WebSocket-Version": "8"}, 405),
    ("GET", {"Sec-WebSocket-Version": "8"}, 400),
    ("GET", {"Sec-WebSocket-Version": "8", "Origin": "http://elsewhere"}, 400),
    ("GET", {"Origin": "http://elsewhere:%d" % PORT}, 403),
    ("GET", {"Origin": "http://127.0.0.1:1"}, 403),
    ("GET", {"Origin": "null", "Sec-WebSocket-Key": "bad"}, 403),
    ("GET", {"Sec-WebSocket-Key": "bad"}, 400),
    ("GET", {"Sec-WebSocket-Key": None}, 400),
])
def test_refused_handshakes(server, method, changes, status):
    headers = dict(GOOD_HEADERS)
    for k, v in changes.items():
        if v is None:
            headers.pop(k)
        else:
            headers[k] = v
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    conn.putrequest(method, "/socket", skip_host=True, skip_accept_encoding=True)
    for k, v in headers.items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    assert resp.status == status
    assert body == (http.client.responses[status] + "\n").encode()
    assert resp.getheader("Sec-Websocket-Version") == "13"
    assert resp.getheader("Content-Type") == "text/plain; charset=utf-8"
    assert wait_until(lambda: any(l.startswith("Error during connection upgradation: 1websocket")
                                for l in server.log_lines()))
    assert server.alive()


@pytest.mark.parametrize("origin", [None, "http://127.0.0.1:%d" % PORT, "HTTP://127.0.0.1:%d/x" % PORT])
def test_accepted_origins(server, origin):
    if origin is None:
        ws = websocket.create_connection(URL, suppress_origin=True, timeout=10)
    else:
        ws = websocket.create_connection(URL, origin=origin, timeout=10)
    ws.send('{"commands1":"2001"}')
    assert ws.recv().startswith("2001,")
    ws.close()


# --- the phase machine and the capture writer --------------------------------


def test_passing_axis_frame_opens_a_batch_and_the_data_phase(storing_server):
    p = Peer()
    msg = axis(SN="DEV1")
    # A first message that passes the axis test needs no axis request.
    assert codes(p.exchange(msg)) == ["1001"]
    [(batch, sn, idx, unixtime, chx, mtype)] = storing_server.db.headers()
    assert (sn, idx, unixtime) == ("DEV1", 1, int(msg["Unixtime1"]))
    assert storing_server.db.xs(batch) == data_x(msg["Data"])
    assert "NEW SN batchID DEV1 %d" % batch in storing_server.log_lines()
    assert "New package 4096 %s" % msg["Unixtime1"] in storing_server.stdout().splitlines()

    # Data phase: with "t 1" every second frame is stored, Idx counting up.
    for n in range(4):
        assert codes(p.exchange(frame(SN="DEV1", data=[1, 2, 3, 4, 5], MType="1"))) == ["1001"]
    assert [(h[0], h[2]) for h in storing_server.db.headers()] == [(batch, 1), (batch, 1), (batch, 2)]
    for i in (1, 2):
        assert storing_server.db.ys("data_y1", batch, i) == [1, 3]
        assert storing_server.db.ys("data_y2", batch, i) == [2, 4]


def test_failing_axis_test_keeps_the_axis_phase(storing_server):
    p = Peer()
    assert codes(p.exchange(axis(passing=False))) == ["1001", "3001"]
    # In the axis phase every measurement frame is an axis frame, marked or not.
    assert codes(p.exchange(frame(data=flat(4096)))) == ["1001", "3001"]
    assert codes(p.exchange(frame(data=rising(4096)))) == ["1001"]
    headers = storing_server.db.headers()
    assert [h[2] for h in headers] == [1, 1, 1]
    batches = [h[0] for h in headers]
    assert batches == sorted(set(batches))
    assert [len(storing_server.db.xs(b)) for b in batches] == [4096] * 3
    assert storing_server.db.xs(batches[0]) == [5.0] * 4096
    # Now in the data phase: the next frame is paused, counted and not stored.
    t0 = time.time()
    assert codes(p.exchange(frame())) == ["1001"]
    assert time.time() - t0 >= 0.1
    assert len(storing_server.db.headers()) == 3


def test_decimation_idx_and_chx_splits(storing_server):
    p = Peer()
    assert codes(p.exchange(axis(SN="D"))) == ["1001"]
    batch = storing_server.db.headers()[0][0]
    six = [5, 7, 0, 9, 3, 1]
    # (fields of the due frame, stored?) - each due frame follows one that is
    # not due.
    due = [
        (dict(MType="1", CHX="1", data=six), True),
        (dict(MType="7", CHX="1", data=six), False),        # Idx still advances
        (dict(MType="0", CHX="0", data=[1, -2, 3]), True),
        (dict(MType="2", CHX="2", data=[1, 2, 3, 4, 5]), True),
        (dict(MType="3", CHX="x", data=[8]), True),
        (dict(MType="0", CHX="1", data=[]), True),
        (dict(MType="", CHX="1", data=six), False),
    ]
    for fields, _ in due:
        assert codes(p.exchange(frame(SN="D", MType="9"))) == ["1001"]
        assert codes(p.exchange(frame(SN="D", **fields))) == ["1001"]
    headers = storing_server.db.headers()
    assert [(h[0], h[2], h[4], h[5]) for h in headers[1:]] == [
        (batch, 1, "1", "1"), (batch, 3, "0", "0"), (batch, 4, "2", "2"), (batch, 5, "x", "3"),
        (batch, 6, "1", "0")]
    ys = {i: (storing_server.db.ys("data_y1", batch, i), storing_server.db.ys("data_y2", batch, i))
          for i in (1, 3, 4, 5, 6)}
    assert ys[1] == ([5, 0, 3], [7, 9, 1])
    assert ys[3] == ([1, -2, 3], [1, -2, 3])
    assert ys[4] == ([1, 3], [2, 4])
    assert ys[5] == ([], [])
    assert ys[6] == ([], [])


@pytest.mark.parametrize("passing", [True, False])
def test_mtype0_with_other_chx_becomes_an_axis_frame(storing_server, passing):
    p = Peer()
    assert codes(p.exchange(axis(SN="D"))) == ["1001"]
    first_batch = storing_server.db.headers()[0][0]
    data = rising(4096, 50.0) if passing else flat(4096, 7.0)
    assert codes(p.exchange(frame(SN="D", MType="0", CHX="2", data=data))) == ["1001"]  # not due
    replies = p.exchange(frame(SN="D", MType="0", CHX="2", data=data))
    assert codes(replies) == (["1001"] if passing else ["1001", "3001"])
    assert "BYPCdata.CHX =2" in storing_server.log_lines()
    headers = storing_server.db.headers()
    assert len(headers) == 2
    batch, sn, idx = headers[1][:3]
    assert batch > first_batch and (sn, idx) == ("D", 1)
    assert storing_server.db.xs(batch) == data_x(data)
    assert storing_server.db.count("data_y1") == 0
    if passing:
        # Back in the data phase, counting from a fresh decimation cycle and
        # Idx 1 in the new batch.
        p.exchange(frame(SN="D"))
        p.exchange(frame(SN="D"))
        assert storing_server.db.headers()[2][:3] == (batch, "D", 1)


@pytest.mark.parametrize("n, position, announced", [(150, 200, False), (200, 200, False),
                                                    (3000, 3000, True), (4093, 4094, True)])
def test_short_axis_frame_closes_the_connection(storing_server, n, position, announced):
    p = fresh_peer()
    msg = axis(n)
    p.send(msg)
    assert p.closed_without_reply()
    assert storing_server.db.count("capture_points") == 0
    assert storing_server.db.count("data_x1") == 0
    assert wait_until(lambda: any(p.address in l and "position %d " % position in l
                                for l in storing_server.log_lines()))
    package = "New package %d %s" % (n, msg["Unixtime1"])
    assert (package in storing_server.stdout().splitlines()) == announced
    # Everything else goes on.
    other = fresh_peer()
    assert codes(other.exchange(axis(SN="OK"))) == ["1001"]
    assert [h[1] for h in storing_server.db.headers()] == ["OK"]


def test_decimation_counts_over_all_connections(server):
    a, b = fresh_peer(), fresh_peer()
    assert codes(a.exchange(axis(SN="A"))) == ["1001"]
    for _ in range(3):
        a.exchange(frame(SN="A"))
        b.exchange(frame(SN="B"))
    rows = server.db.headers()
    assert [(h[1], h[2]) for h in rows] == [("A", 1), ("B", 1), ("B", 2), ("B", 3)]
    # B never sent an axis: its first data frame opened a batch without X.
    assert rows[1][0] != rows[0][0] and server.db.xs(rows[1][0]) == []
    assert len({h[0] for h in rows[1:]}) == 1


@pytest.mark.parametrize("kind, fields, line", [
    ("data", dict(SN="", MType="1"), "SQL ERR 2.2:SN 为空"),
    ("data", dict(Unixtime1="17e9", MType="2"), "SQL ERR 2.2:unixtime 无效"),
    ("data", dict(SN="", MType="0", CHX="0"), "SQL ERR 2.1:SN 为空"),
    ("data", dict(Unixtime1="", SN="", MType="0", CHX="1"), "SQL ERR 2.1:unixtime 无效"),
    ("axis", dict(SN=""), "SQL ERR 1.1:SN 为空"),
    ("axis", dict(Unixtime1=None), "SQL ERR 1.1:unixtime 无效"),
])
def test_unusable_frame_closes_only_its_connection(storing_server, kind, fields, line):
    other = fresh_peer()
    if kind == "data":
        assert codes(other.exchange(axis(SN="OTHER"))) == ["1001"]
    stored = storing_server.db.count("capture_points")
    p = fresh_peer()
    if kind == "data":
        assert codes(p.exchange(frame(MType="9"))) == ["1001"]  # not due
        p.send(frame(**fields))
    else:
        p.send(axis(**fields))
    assert p.closed_without_reply()
    assert wait_until(lambda: line in storing_server.log_lines())
    assert storing_server.alive()
    assert storing_server.db.count("capture_points") == stored
    # The other connection carries on, and the writer still works.
    assert codes(other.exchange(axis(SN="OTHER"))) == ["1001"]
    assert storing_server.db.count("capture_points") == stored + 1


# --- batch counters across runs ----------------------------------------------


@pytest.mark.parametrize("stored_ahead", [10**6, -10**6], ids=["stored-above-clock", "clock-above-stored"])
@pytest.mark.parametrize("dialect", ["sqlite", "postgres"])
def test_first_batch_of_a_run_is_above_every_stored_one(request, make_server, workdir, dialect,
                                                        stored_ahead):
    if dialect == "sqlite":
        config = sqlite_config()
        path = os.path.join(workdir, "test.db")
        store, db = SqliteStore(path), sqlite_stored(path)
    else:
        settings = request.getfixturevalue("pg_database")
        config = {"db_type": "postgres", "postgres": settings}
        store, db = PgStore(settings), pg_stored(settings)
    make_server(config=config).stop()  # a first run makes the tables
    # As if that run had opened far more (or far fewer) batches than seconds
    # pass before the next start.
    highest = int(time.time()) + stored_ahead
    store.header(highest, "OLD", 1, 1_700_000_000_000).header(highest - 9, "OLD", 2, 1_700_000_000_001)
    store.flush()

    started = int(time.time())
    make_server(config=config)
    assert codes(Peer().exchange(axis(SN="NEW"))) == ["1001"]
    now = int(time.time())
    [batch] = [h[0] for h in db.headers() if h[1] == "NEW"]
    # Start-up advances the seed once, the axis frame once more.
    if stored_ahead > 0:
        assert batch == highest + 2
    else:
        assert started + 2 <= batch <= now + 2


# --- /refresh -----------------------------------------------------------------


def test_refresh_without_axis_fails(server):
    p = fresh_peer()
    status, headers, body = server.get("/refresh")
    assert status == 500
    assert body == b"invalid data: WEBtime_x_BYPCdata.Data is nil or too short\n"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert "invalid WEBtime_x_BYPCdata.Data: len=0" in server.log_lines()
    assert codes(p.exchange(NOOP)) == ["3001"]


@pytest.mark.parametrize("n, ok", [(300, False), (2047, False), (2048, True)])
def test_refresh_needs_2048_axis_values(server, n, ok):
    p = fresh_peer()
    p.send(axis(n))  # too short to be stored: the connection ends
    assert p.closed_without_reply()
    status, _, body = server.get("/refresh")
    if not ok:
        assert status == 500
        assert "invalid WEBtime_x_BYPCdata.Data: len=%d" % n in server.log_lines()
    else:
        x = json.loads(body)["datax1"]
        assert x[:1024] == rising(2048)[0::2] and x[1024:] == [0] * (SHOWN - 1024)


def test_refresh_layout_and_axis_fill_down(server):
    p = fresh_peer()
    values = rising(4096)
    values[0] = -4.0
    values[10] = 0.0       # point 5: position 9 is positive
    values[20] = -1.0      # point 10: positions 19 ...
    values[19] = 0.0
    values[18] = 0.0       # ... down to 17, which point 9 takes as well
    msg = axis(data=values, SN="AX", PcMAC="<&>")
    assert codes(p.exchange(msg)) == ["1001"]
    status, headers, body = server.get("/refresh")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert body.endswith(b"]}\n") and body.count(b"\n") == 1
    assert b'"PcMAC":"\\u003c\\u0026\\u003e"' in body
    pairs = json.loads(body, object_pairs_hook=lambda kv: kv)
    assert [k for k, _ in pairs] == [
        "Batch_counter", "Unixtime1", "commands1", "PcMAC", "SN", "USBPortID", "commands2", "CHX",
        "NumChannels", "Packagesnum", "MType", "OV_Mode", "datax1", "datay1", "datay2"]
    r = dict(pairs)
    want = values[0:4032:2]
    want[5] = values[9]
    want[9] = want[10] = values[17]
    assert r["datax1"] == want
    assert r["Batch_counter"] == server.db.headers()[0][0]
    assert all(len(r[k]) == SHOWN for k in ("datax1", "datay1", "datay2"))


@pytest.mark.parametrize("chx, y1, y2", [
    ("1", [5, 0, 3], [7, 0, 1]),
    ("2", [7, 0, 1], [5, 0, 3]),
    ("0", [5, 7, 0, 9, 3, 1], []),
    ("3", [], []),
    ("", [], []),
])
def test_refresh_series_per_chx(server, chx, y1, y2):
    p = fresh_peer()
    p.exchange(axis())
    msg = frame(CHX=chx, MType="9", data=[5, 7, 0, 9, 3, 1], SN="S-" + chx)
    p.exchange(msg)
    r = refresh(server)
    pad = lambda v: v + [0] * (SHOWN - len(v))  # noqa: E731
    assert r["datay1"] == pad(y1)
    assert r["datay2"] == pad(y2)
    assert (r["SN"], r["CHX"], r["Unixtime1"]) == ("S-" + chx, chx, msg["Unixtime1"])
    assert r["commands1"] == "2001"  # the barrier came last


def test_refresh_merges_messages(server):
    p = fresh_peer()
    ax = axis(SN="AX", CHX="1")
    p.exchange(ax)
    r1 = refresh(server)
    assert r1["datay1"] == ax["Data"][0:4032:2]  # the axis message is a message too
    assert refresh(server) == r1

    # A message without "Data" keeps the series; its own keys show.
    p.exchange({"commands1": "2001", "PcMAC": "PC9", "sn": "lower"})
    r2 = refresh(server)
    assert (r2["PcMAC"], r2["SN"], r2["USBPortID"]) == ("PC9", "lower", ax["USBPortID"])
    assert r2["datay1"] == r1["datay1"] and r2["Unixtime1"] == ax["Unixtime1"]

    # A null "Data" empties the series; the axis stays.
    p.exchange({"Data": None})
    r3 = refresh(server)
    assert r3["datay1"] == [0] * SHOWN and r3["datax1"] == r1["datax1"]

    # A new batch of any device raises Batch_counter.
    q = fresh_peer()
    q.exchange(axis(SN="OTHER"))
    r4 = refresh(server)
    assert r4["Batch_counter"] == r1["Batch_counter"] + 1
    assert r4["SN"] == "OTHER"


# --- crash --------------------------------------------------------------------


# In WAL mode the log is copied back on a thread of its own while frames
# are written: a kill can land in the middle of that copy too.
@pytest.mark.parametrize("dsn", ["test.db", "file:test.db?_journal_mode=WAL&_synchronous=NORMAL"],
                         ids=["rollback-journal", "wal"])
def test_kill_during_streaming_leaves_only_whole_frames(make_server, workdir, dsn):
    if not SIM or not os.path.exists(SIM):
        pytest.skip("VARNODEL_SIM does not name a built varnodel-sim")
    srv = make_server(config=sqlite_config(dsn), args=["t", "1"])
    db = sqlite_stored(os.path.join(workdir, "test.db"))
    sim = subprocess.Popen(command(SIM) + ["-n", "20", "--rate", "10", "--duration", "0", "--quiet"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: db.count("capture_points") >= 200, timeout=90)
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait(timeout=10)
    finally:
        interrupt(sim, timeout=20)

    again = make_server(config=sqlite_config(dsn), args=["t", "1"])
    assert again.alive()
    headers = db.rows("SELECT id, batch_counter, sn, idx FROM capture_points ORDER BY id")
    x_counts = dict(db.rows("SELECT batch_counter, count(*) FROM data_x1 GROUP BY batch_counter"))
    y_counts = {}
    for table in ("data_y1", "data_y2"):
        for b, sn, idx, n in db.rows("SELECT batch_counter, sn, idx, count(*) FROM %s "
                                     "GROUP BY batch_counter, sn, idx" % table):
            y_counts.setdefault((b, sn, idx), {})[table] = n
    assert headers and x_counts and y_counts

    # Each batch's X axis is whole, and belongs to its first header row.
    first_in_batch = {}
    for row_id, b, sn, idx in headers:
        first_in_batch.setdefault(b, (row_id, idx))
    for b, n in x_counts.items():
        assert n == 4096, (b, n)
        assert b in first_in_batch and first_in_batch[b][1] == 1
    # Each data frame has its 2048 pairs; no Y rows without a header.
    frames = {}
    for row_id, b, sn, idx in headers:
        if b in x_counts and first_in_batch[b][0] == row_id:
            continue  # the axis frame
        frames[(b, sn, idx)] = frames.get((b, sn, idx), 0) + 1
    assert set(y_counts) == set(frames)
    for key, n in frames.items():
        assert y_counts[key] == {"data_y1": 2048 * n, "data_y2": 2048 * n}, key
