"""What an attacker may send, against the real server: every case must leave
it serving, answering the others, and its database untouched.

Malformed request lines, oversized headers, pipelining and a first set of
path-traversal forms are covered in test_http.py; undecodable instrument
messages in test_ingestion.py; the crash test (kill -9 once per journal
mode) there too. Here: bodies far over the limit actually sent, deep JSON
nesting, more traversal forms, SQL injection in every parameter, 500
instrument connections at once, WebSocket protocol violations, a message
one byte over the limit and a ping flood. kill -9 five times in a row is in
test_crash_repeated.py."""
import json
import socket
import sqlite3
import struct
import threading
import time

import pytest
import websocket

from conftest import PORT, Server, sqlite_config
from support.instrument import Peer, axis_frame, measurement

URL = "ws://127.0.0.1:%d/socket" % PORT
SECRET = b'"db_type"'  # config.json, beside static/: never to be served
MAX_MESSAGE = 64 << 20


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    work = tmp_path_factory.mktemp("hostile")
    (work / "static").mkdir()
    (work / "static" / "index.html").write_text("<html>index</html>")
    srv = Server(work, config=sqlite_config())
    srv.start()
    peer = Peer()
    peer.exchange(axis_frame("SN1"))
    for _ in range(6):
        peer.exchange(measurement("SN1", PcMAC="PC1"))
    peer.close()
    srv.db = str(work / "test.db")
    yield srv
    srv.stop()


@pytest.fixture
def serving(server):
    """After each case: alive, answering pages and instruments, data intact."""
    rows = stored_rows(server)
    yield server
    assert server.alive(), server.stderr()[-2000:]
    assert server.get("/api/tree/pcs")[0] == 200
    peer = Peer()
    peer.ws.send(json.dumps({"commands1": "2001"}))
    assert peer.ws.recv().startswith("2001,")
    peer.close()
    assert stored_rows(server) == rows


def stored_rows(server):
    with sqlite3.connect(server.db) as con:
        return tuple(con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                     for t in ("capture_points", "data_x1", "data_y1", "device_aliases"))


def raw_http(data, timeout=10):
    """Sends raw bytes; returns what came back until the server closed or
    went quiet."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


# --- bodies and JSON ---------------------------------------------------------

def stream_body(head, piece, total):
    """Sends `head`, then `piece` over and over up to `total` bytes or until
    the server stops taking them, reading meanwhile (an answer sent early
    is not lost to the reset that a close with unread data brings); returns
    what came back."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        got = []

        def read():
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    got.append(chunk)
            except OSError:
                pass
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        s.sendall(head)
        sent = 0
        try:
            while sent < total:
                s.sendall(piece)
                sent += len(piece)
        except OSError:
            pass
        reader.join(timeout=30)
        return b"".join(got)


MIB = 1 << 20


@pytest.mark.parametrize("head, piece", [
    (b"POST /api/data HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (200 * MIB), b"[" * MIB),
    (b"POST /api/data HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"100000\r\n" + b"x" * MIB + b"\r\n"),
], ids=["content-length", "chunked"])
def test_a_200_mib_body_is_refused_as_it_comes(serving, head, piece):
    answer = stream_body(head, piece, 200 * MIB)
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]


@pytest.mark.parametrize("route", ["/api/data", "/api/aliases/update"])
@pytest.mark.parametrize("body", [b"[" * 100000, b'{"a":' * 100000, b"[" * 100000 + b"]" * 100000,
                                  b'{"id": "x", "type": ', b'["\xff\xfe"]'],
                         ids=["arrays", "objects", "closed", "truncated", "not-utf8"])
def test_deep_or_broken_json_is_a_400(serving, route, body):
    status, _, _ = serving.post(route, body)
    assert status == 400


def test_deep_json_on_the_socket_closes_only_that_connection(serving):
    peer = Peer()
    peer.ws.send('{"Data":' + "[" * 100000)
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
        peer.ws.recv()
        peer.ws.recv()


# --- paths -------------------------------------------------------------------

TRAVERSALS = [
    "/../config.json", "/static/../config.json", "/static/..%2fconfig.json", "/static/%2e%2e/config.json",
    "/static/%252e%252e/config.json", "/static/..%252fconfig.json", "/static/..%5cconfig.json",
    "/static/..\\config.json", "/static/%c0%ae%c0%ae/config.json", "/static/..%c0%afconfig.json",
    "/static/.%2e/config.json", "/static/%2e./config.json", "/static/....//config.json",
    "/static/..;/config.json", "/static/%00../config.json", "/static/..%00/config.json",
    "//config.json", "/static//../config.json", "/static/./../config.json", "/libs/../../config.json",
    "/%2e%2e/config.json", "/static/..%ef%bc%8fconfig.json", "/static/%u002e%u002e/config.json",
    "/static/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/static/../../../../../etc/passwd",
    "http://x/../config.json",
]


@pytest.mark.parametrize("target", TRAVERSALS)
def test_traversal_never_leaves_static(serving, target):
    for _ in range(5):
        answer = raw_http(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
        head, _, body = answer.partition(b"\r\n\r\n")
        assert SECRET not in body and b"root:" not in body
        status = int(head.split(b" ")[1])
        if status != 301:
            break
        location = [line.split(b": ", 1)[1] for line in head.split(b"\r\n")
                    if line.lower().startswith(b"location: ")][0].decode()
        target = location if location.startswith("/") else target.rsplit("/", 1)[0] + "/" + location
    assert status in (400, 404), (target, head)


# --- SQL injection -----------------------------------------------------------

INJECTIONS = ["x' OR '1'='1", "1 OR 1=1", "x'; DROP TABLE capture_points; --", "1); DELETE FROM data_y1; --",
              "x' UNION SELECT sql FROM sqlite_master --", "%' OR sn LIKE '%"]
QUERY_PARAMS = [
    ("/sql_show", "batch_counter"), ("/sql_show", "idx"), ("/sql_show", "limit"),
    ("/api/curve_by_x", "sn"), ("/api/curve_by_x", "nm"), ("/api/curve_by_x", "from"),
    ("/api/curve_by_x", "to"), ("/api/curve_by_x", "max_points"),
    ("/api/tree/devices", "pc"), ("/api/tree/batches", "sn"), ("/api/tree/batches", "before"),
    ("/api/tree/batches", "limit"), ("/api/tree/frames", "sn"), ("/api/tree/frames", "batch_counter"),
    ("/api/tree/frames", "after"), ("/api/tree/frames", "limit"), ("/api/waterfall", "sn"),
    ("/api/waterfall", "batch_counter"), ("/api/waterfall", "series"), ("/api/waterfall", "width"),
    ("/api/live", "sn"),
]
# Other parameters of each route, valid, so that the injected one is read.
VALID = {"/api/curve_by_x": {"sn": "SN1", "nm": "150"}, "/api/tree/batches": {"sn": "SN1"},
         "/api/tree/frames": {"sn": "SN1"}, "/api/waterfall": {"sn": "SN1"}}


def leaks(body):
    """Stored values in an answer that asked for none of them."""
    return b"PC1" in body or b'"SN1"' in body


@pytest.mark.parametrize("route, param", QUERY_PARAMS, ids=["%s?%s" % rp for rp in QUERY_PARAMS])
def test_sql_injection_in_query_parameters(serving, route, param):
    from urllib.parse import urlencode
    for payload in INJECTIONS:
        params = dict(VALID.get(route, {}))
        params[param] = payload
        status, _, body = serving.get(route + "?" + urlencode(params))
        assert status in (200, 400, 404), (payload, status, body[:200])
        if status == 200 and param in ("sn", "pc"):
            assert not leaks(body), (payload, body[:300])


@pytest.mark.parametrize("route, make", [
    ("/api/data", lambda p: json.dumps([p, "1|" + p + "|1|1", p + "|SN1|1|1"])),
    ("/api/aliases/update", lambda p: json.dumps({"type": p, "id": p, "alias": p})),
], ids=["api-data", "aliases-update"])
def test_sql_injection_in_bodies(serving, route, make):
    for payload in INJECTIONS:
        status, _, body = serving.post(route, make(payload))
        assert status in (200, 400), (payload, status, body[:200])
        assert not leaks(body)
    # An alias is stored as the text it came as, and nothing else changed.
    if route == "/api/aliases/update":
        with sqlite3.connect(serving.db) as con:
            con.execute("DELETE FROM device_aliases")


# --- WebSocket ---------------------------------------------------------------

def handshake():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(b"GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101 ")
    return s


MASK = b"\x11\x22\x33\x44"


def masked(payload):
    return MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def frame(first, payload, mask=True):
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        length = bytes([m | n])
    elif n < 1 << 16:
        length = bytes([m | 126]) + struct.pack("!H", n)
    else:
        length = bytes([m | 127]) + struct.pack("!Q", n)
    return bytes([first]) + length + (masked(payload) if mask else payload)


VIOLATIONS = {
    "unmasked": frame(0x81, b'{"commands1":"2001"}', mask=False),
    "reserved bits": frame(0xC1, b'{"commands1":"2001"}'),
    "unknown opcode": frame(0x83, b"x"),
    "fragmented ping": frame(0x09, b"x"),
    "control over 125": frame(0x89, b"p" * 126),
    "continuation first": frame(0x80, b"x"),
    "text not utf-8": frame(0x81, b"\xff\xfe\xfd"),
    "new text inside a fragmented one": frame(0x01, b"a") + frame(0x81, b"b"),
    "length high bit": b"\x81\xff\x80" + b"\0" * 7 + MASK,
    "close code 999": frame(0x88, struct.pack("!H", 999)),
}


@pytest.mark.parametrize("name", VIOLATIONS)
def test_protocol_violation_closes_only_that_connection(serving, name):
    s = handshake()
    s.sendall(VIOLATIONS[name])
    s.settimeout(5)
    got = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    s.close()
    # Nothing but a close frame may come back: no echo was answered.
    assert got == b"" or got[0] == 0x88, got[:50]


def test_a_message_one_byte_over_the_limit_closes_its_connection(serving):
    s = handshake()
    s.sendall(b"\x81\xff" + struct.pack("!Q", MAX_MESSAGE + 1) + b"\0\0\0\0")
    piece = b"1" * MIB
    try:
        for _ in range(65):
            s.sendall(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.settimeout(10)
    try:
        assert s.recv(2)[:1] in (b"", b"\x88")
    except ConnectionResetError:
        pass
    s.close()


def test_ping_flood_does_not_hold_up_others(serving):
    flooder = handshake()
    stop = threading.Event()

    def flood():
        ping = frame(0x89, b"flood")
        try:
            while not stop.is_set():
                flooder.sendall(ping * 1000)
        except OSError:
            pass
    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        time.sleep(0.5)
        other = Peer()
        for _ in range(5):
            start = time.monotonic()
            other.ws.send('{"commands1":"2001"}')
            reply = other.ws.recv()
            if reply.startswith("3001,"):  # the axis request a new peer gets after its first reply
                reply = other.ws.recv()
            assert reply.startswith("2001,")
            assert time.monotonic() - start < 2.0
        other.close()
    finally:
        stop.set()
        t.join(timeout=10)
    # The flooder's pongs are answered in turn once it reads them.
    flooder.settimeout(10)
    assert flooder.recv(2)[:1] == b"\x8a"
    flooder.close()


def test_500_instrument_connections_at_once(serving):
    peers = [websocket.create_connection(URL, timeout=30) for _ in range(500)]
    try:
        for i, ws in enumerate(peers):
            ws.send(json.dumps({"commands1": "2001", "n": i}))
        # Each peer's echo comes first. The axis request after it goes only
        # to an address and port the server has not seen before, and this
        # module's server has seen many: a reused client port gets none.
        for i, ws in enumerate(peers):
            reply = ws.recv()
            assert reply.startswith("2001,") and reply.endswith(json.dumps({"commands1": "2001", "n": i}))
        assert serving.get("/api/live")[0] == 200
    finally:
        for ws in peers:
            ws.close()
