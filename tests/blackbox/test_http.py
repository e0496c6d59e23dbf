"""The HTTP front door: routes, static files, redirects, the listener's
limits and its start-up, driven over real sockets.

Most cases run against the server binary (VARNODEL_BIN). Cases that need a
handler to fault, to wait for the client or to take the stream over run
against the front door alone with test routes (VARNODEL_HTTP_TEST_BIN).
"""
import email.utils
import http.client
import os
import resource
import socket
import time

import pytest

import conftest
from conftest import PORT, WINDOWS_BUILD, Server, sqlite_config, windows_difference
from support.answers import assert_plain_error

HTTP_TEST_BIN = os.environ.get("VARNODEL_HTTP_TEST_BIN", "")

INDEX = b"<!DOCTYPE html>\n<title>varnodel test page</title>\n"
STYLES = b"body { margin: 0 }\n"
LIB_JS = b"export const x = 1;\n"
SECRET = b"outside the static directory\n"
DIGITS = b"0123456789abcdef"
NOT_FOUND = b"404 page not found\n"


def make_static_tree(root):
    """static/ with an index page, a style sheet and libs/ without an index."""
    static = os.path.join(root, "static")
    os.makedirs(os.path.join(static, "libs"), exist_ok=True)
    files = {
        "index.html": INDEX,
        "styles.css": STYLES,
        "libs/x.js": LIB_JS,
        "digits.txt": DIGITS,
    }
    for name, data in files.items():
        with open(os.path.join(static, name), "wb") as f:
            f.write(data)
    with open(os.path.join(root, "secret.txt"), "wb") as f:
        f.write(SECRET)
    os.mkfifo(os.path.join(static, "fifo"))


def request(method, target, headers=None, body=None):
    """One request on a fresh connection; the target is sent as it is."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def raw_exchange(data, read_limit=1 << 16):
    """Sends bytes on a raw socket; returns everything read until the server
    closes (or 10 s pass) and whether it closed."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        try:
            while len(got) < read_limit:
                chunk = s.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        except ConnectionResetError:
            return got, True
        except socket.timeout:
            return got, False
        return got, False


def assert_plain_answer(result, status, text):
    """A plain-text error that states its length."""
    assert_plain_error(result, status, text)
    assert result[1]["content-length"] == str(len(text.encode()) + 1)


_shared = {}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("front")
    make_static_tree(str(root))
    s = Server(root, config=sqlite_config())
    _shared["server"] = s
    yield s
    s.stop()


@pytest.fixture
def serving(server):
    """The shared server; every test leaves it serving."""
    if not server.alive():
        server.start()
    yield server
    assert server.alive(), server.stderr()
    status, _, body = request("GET", "/")
    assert (status, body) == (200, INDEX)


@pytest.fixture
def free_port():
    """Port 8010 without the shared server on it."""
    s = _shared.get("server")
    if s is not None and s.alive():
        s.stop()


@pytest.fixture
def test_routes_server(free_port, tmp_path, monkeypatch):
    """The front door alone, with routes that fault, wait or take over."""
    if not HTTP_TEST_BIN:
        pytest.skip("VARNODEL_HTTP_TEST_BIN is not set")
    make_static_tree(str(tmp_path))
    monkeypatch.setattr(conftest, "BIN", HTTP_TEST_BIN)
    s = Server(tmp_path)
    s.start()
    yield s
    assert s.alive(), s.stderr()
    s.stop()


def wait_for_log(server, text, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(text in line for line in server.log_lines()):
            return True
        time.sleep(0.02)
    return False


# --- routes and static files ------------------------------------------------

@pytest.mark.parametrize("target,body,ctype", [
    ("/", INDEX, "text/html; charset=utf-8"),
    ("/static/", INDEX, "text/html; charset=utf-8"),
    ("/static/libs/x.js", LIB_JS, "text/javascript; charset=utf-8"),
    ("/libs/x.js", LIB_JS, "text/javascript; charset=utf-8"),
    ("/styles.css", STYLES, "text/css; charset=utf-8"),
    ("/styles.css?x=1", STYLES, "text/css; charset=utf-8"),
    ("/static/styles.css", STYLES, "text/css; charset=utf-8"),
    ("/static/digits.txt", DIGITS, "text/plain; charset=utf-8"),
    ("/?q=%zz", INDEX, "text/html; charset=utf-8"),
])
def test_files_served(serving, target, body, ctype):
    status, headers, got = request("GET", target)
    assert (status, got) == (200, body)
    assert headers["content-type"] == ctype
    assert headers["content-length"] == str(len(body))
    assert "date" in headers


@pytest.mark.parametrize("target", [
    "/index.html", "/api/tree/", "/socket/", "/favicon.ico", "/api", "/static/missing.js",
    "/libs/nothing/", "/%73tatic/styles.css",
])
def test_not_found(serving, target):
    assert_plain_answer(request("GET", target), 404, NOT_FOUND.decode().rstrip("\n"))


@pytest.mark.parametrize("target,location", [
    ("/static/index.html", "./"),
    ("/static/index.html?v=1", "./?v=1"),
    ("/static", "/static/"),
    ("/libs", "/libs/"),
    ("/static?a=b", "/static/?a=b"),
    ("/api//tree", "/api/tree"),
    ("/api//tree?sn=A&x=%20", "/api/tree?sn=A&x=%20"),
    ("/static/./styles.css", "/static/styles.css"),
    ("/static/libs/../styles.css", "/static/styles.css"),
    ("/static/libs", "./libs/"),
    ("/static/styles.css/", "../styles.css"),
])
def test_redirects(serving, target, location):
    status, headers, _ = request("GET", target)
    assert status == 301
    assert headers["location"] == location


def test_libs_listing_without_index(serving):
    status, headers, body = request("GET", "/libs/")
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert b'href="./x.js"' in body


@pytest.mark.parametrize("target", [
    "/static/%2e%2e/secret.txt",
    "/static/%2E%2E%2Fsecret.txt",
    "/static/..%2fsecret.txt",
    "/static/../secret.txt",
    "/libs/..%2f..%2fsecret.txt",
    "/libs/%2e%2e/%2e%2e/secret.txt",
    "/..%2f..%2fsecret.txt",
    "/static/%2e%2e%5csecret.txt",
    "/styles.css/..%2f..%2fsecret.txt",
])
def test_traversal_stays_inside_static(serving, target):
    for _ in range(5):
        status, headers, body = request("GET", target)
        assert SECRET not in body
        if status != 301:
            break
        location = headers["location"]
        if not location.startswith("/"):
            location = target.rsplit("/", 1)[0] + "/" + location
        target = location
    assert status in (200, 404)


def test_forbidden_special_file(serving):
    # A FIFO is not a file to send; opening it must not stall the server.
    assert_plain_answer(request("GET", "/static/fifo"), 403, "403 Forbidden")


def test_forbidden_unreadable_file(serving):
    if os.geteuid() == 0:
        pytest.skip("root reads a file whatever its mode; the FIFO case covers 403 as root")
    path = os.path.join(serving.workdir, "static", "locked.txt")
    with open(path, "wb") as f:
        f.write(b"locked\n")
    os.chmod(path, 0)
    assert_plain_answer(request("GET", "/static/locked.txt"), 403, "403 Forbidden")


def test_if_modified_since(serving):
    status, headers, _ = request("GET", "/styles.css")
    last_modified = headers["last-modified"]
    mtime = os.stat(os.path.join(serving.workdir, "static", "styles.css")).st_mtime
    assert email.utils.parsedate_to_datetime(last_modified).timestamp() == int(mtime)

    status, headers, body = request("GET", "/styles.css", {"If-Modified-Since": last_modified})
    assert (status, body) == (304, b"")
    assert headers["last-modified"] == last_modified
    assert "content-type" not in headers

    earlier = email.utils.formatdate(int(mtime) - 60, usegmt=True)
    status, _, body = request("GET", "/styles.css", {"If-Modified-Since": earlier})
    assert (status, body) == (200, STYLES)


@pytest.mark.parametrize("range_header,status,body,content_range", [
    ("bytes=0-3", 206, DIGITS[0:4], "bytes 0-3/16"),
    ("bytes=10-", 206, DIGITS[10:], "bytes 10-15/16"),
    ("bytes=-3", 206, DIGITS[-3:], "bytes 13-15/16"),
    ("bytes=4-4", 206, DIGITS[4:5], "bytes 4-4/16"),
    ("bytes=16-", 416, b"416 Requested Range Not Satisfiable\n", "bytes */16"),
    ("bytes=0-1,4-5", 200, DIGITS, None),
])
def test_ranges(serving, range_header, status, body, content_range):
    got_status, headers, got = request("GET", "/static/digits.txt", {"Range": range_header})
    assert (got_status, got) == (status, body)
    assert headers.get("content-range") == content_range
    assert headers["content-length"] == str(len(body))
    if status != 416:
        assert headers["accept-ranges"] == "bytes"


@pytest.mark.parametrize("target,length", [
    ("/static/digits.txt", len(DIGITS)),
    ("/", len(INDEX)),
    ("/favicon.ico", len(NOT_FOUND)),
])
def test_head_sends_headers_only(serving, target, length):
    # A raw exchange shows that no body bytes follow the header.
    data, _ = raw_exchange(
        f"HEAD {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(), read_limit=1 << 20)
    head, _, rest = data.partition(b"\r\n\r\n")
    assert rest == b""
    assert f"\r\ncontent-length: {length}".encode() in head.lower()


def test_keep_alive_two_requests_on_one_connection(serving):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        conn.request("GET", "/styles.css")
        first = conn.getresponse()
        assert (first.status, first.read()) == (200, STYLES)
        sock = conn.sock
        conn.request("GET", "/static/libs/x.js")
        second = conn.getresponse()
        assert (second.status, second.read()) == (200, LIB_JS)
        assert conn.sock is sock
    finally:
        conn.close()


def test_pipelined_requests_answered_in_order(serving):
    data, closed = raw_exchange(
        b"GET /styles.css HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /libs/x.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert closed
    assert data.count(b"HTTP/1.1 ") == 3
    assert data.index(STYLES) < data.index(NOT_FOUND) < data.index(LIB_JS)


def test_http10_closes_after_answer(serving):
    data, closed = raw_exchange(b"GET /styles.css HTTP/1.0\r\n\r\n")
    assert closed
    assert data.startswith(b"HTTP/1.0 200 ")
    assert data.endswith(STYLES)


# --- what a client may send wrong --------------------------------------------

@pytest.mark.parametrize("raw", [
    b"GARBAGE\r\n\r\n",
    b"GET /\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost x\r\n\r\n",
    b"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
    b"GET /bad%zzescape HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
])
def test_malformed_request_gets_400_and_close(serving, raw):
    data, closed = raw_exchange(raw)
    assert data.startswith(b"HTTP/1.1 400 ")
    assert data.endswith(b"\r\n\r\n400 Bad Request\n")
    assert closed


def test_header_over_one_mebibyte_refused(serving):
    big = b"a" * ((1 << 20) + 100)
    data, closed = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + b"\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 431 ") or data.startswith(b"HTTP/1.1 400 ")
    assert closed


def test_header_just_under_limit_accepted(serving):
    # Sixteen fields of 60 KiB: just under 1 MiB in all.
    fields = b"".join(b"X-Fill-%d: %s\r\n" % (i, b"b" * (60 << 10)) for i in range(16))
    data, _ = raw_exchange(b"GET /styles.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + b"\r\n")
    assert data.startswith(b"HTTP/1.1 200 ")
    assert data.endswith(STYLES)


def test_single_field_over_64k_refused(serving):
    # One field line cannot hold 64 KiB or more; it is refused like an
    # oversized header instead of breaking the connection silently.
    data, closed = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"c" * (100 << 10) + b"\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 431 ")
    assert data.endswith(b"\r\n\r\n431 Request Header Fields Too Large\n")
    assert closed


def test_body_over_limit_refused(serving):
    data, closed = raw_exchange(
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % ((64 << 20) + 1))
    assert data.startswith(b"HTTP/1.1 413 ")
    assert closed


def test_client_leaving_mid_request_is_harmless(serving):
    for raw in (b"GET /sty", b"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort"):
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(raw)


# Windows has no limit of open descriptors to lower: sockets are handles,
# limited by memory only.
@windows_difference("no per-process limit of open descriptors to run out of")
def test_accept_retried_when_out_of_descriptors(serving):
    pid = serving.proc.pid
    saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    in_use = len(os.listdir(f"/proc/{pid}/fd"))
    clients = []
    try:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 2, saved[1]))
        for _ in range(8):
            clients.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        assert wait_for_log(serving, "Too many open files")
        retries = [line for line in serving.log_lines() if "accept" in line and "retrying in" in line]
        assert retries and "retrying in 5ms" in retries[0]
    finally:
        for c in clients:
            c.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
    # Served again once descriptors are free (the serving fixture checks it).


# --- time-outs ------------------------------------------------------------------

HEADER_TIMEOUT = 3
IDLE_TIMEOUT = 2
LATE = 3.0  # how late a close may be seen on a busy machine
BIG_FILE = 32 << 20


@pytest.fixture
def timed(free_port, tmp_path):
    """A server with short time-outs; the idle one the shorter, so that a
    close tells which of the two applied."""
    make_static_tree(str(tmp_path))
    with open(os.path.join(tmp_path, "static", "big.bin"), "wb") as f:
        f.truncate(BIG_FILE)
    s = Server(tmp_path, config=dict(sqlite_config(), http_header_timeout_seconds=HEADER_TIMEOUT,
                                     http_idle_timeout_seconds=IDLE_TIMEOUT))
    s.start()
    yield s
    assert s.alive(), s.stderr()
    s.stop()


def seconds_until_closed(sock, trickle=None, limit=10.0):
    """Reads and drops whatever comes until the server closes `sock`; sends
    one byte of `trickle` every 0.3 s meanwhile. Seconds taken, or None when
    still open after `limit`."""
    start = time.monotonic()
    sock.settimeout(0.3)
    sent = 0
    while time.monotonic() - start < limit:
        try:
            if not sock.recv(65536):
                return time.monotonic() - start
        except socket.timeout:
            if trickle is not None:
                try:
                    sock.sendall(trickle[sent % len(trickle):][:1])
                except OSError:
                    return time.monotonic() - start
                sent += 1
        except ConnectionResetError:
            return time.monotonic() - start
    return None


GET = b"GET /styles.css HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("opening, trickle, low, high", [
    (b"", None, HEADER_TIMEOUT, HEADER_TIMEOUT + LATE),
    (b"GET / HTTP/1.1\r\nHost: x\r\n", b"X-Slow: y\r\n", HEADER_TIMEOUT, HEADER_TIMEOUT + LATE),
    (GET, None, IDLE_TIMEOUT, IDLE_TIMEOUT + LATE),
    (GET + b"GET / HTTP/1.1\r\n", b"X-Slow: y\r\n", HEADER_TIMEOUT, HEADER_TIMEOUT + LATE),
    (b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", None, IDLE_TIMEOUT, IDLE_TIMEOUT + LATE),
], ids=["silent", "slow-headers", "kept-alive", "slow-headers-of-a-second-request", "stalled-body"])
def test_connections_that_overrun_a_timeout_are_closed(timed, opening, trickle, low, high):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(opening)
        took = seconds_until_closed(s, trickle)
    assert took is not None and low - 0.2 <= took <= high, took


def test_reading_on_after_an_error_answer_is_bounded(timed):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"GARBAGE\r\n\r\n")
        start = time.monotonic()
        # The answer comes and the server stops sending, but reads on what
        # the client still sends, for a while: then a byte meets a closed
        # socket and the next send fails.
        while time.monotonic() - start < 10:
            time.sleep(0.2)
            try:
                s.sendall(b"z")
            except (BrokenPipeError, ConnectionResetError):
                break
        took = time.monotonic() - start
    assert IDLE_TIMEOUT - 0.2 <= took <= IDLE_TIMEOUT + LATE, took


def test_a_connection_in_use_is_not_cut(timed):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        # Requests spaced well within the idle time-out, for longer than the
        # header time-out in all: each request's headers are timed alone.
        for _ in range(8):
            time.sleep(IDLE_TIMEOUT / 4)
            conn.request("GET", "/styles.css")
            resp = conn.getresponse()
            assert (resp.status, resp.read()) == (200, STYLES)
        sock = conn.sock
        # A body that keeps coming, byte by byte, may take longer than both.
        conn.putrequest("POST", "/x")
        conn.putheader("Content-Length", "8")
        conn.endheaders()
        for byte in b"12345678":
            time.sleep(IDLE_TIMEOUT / 4)
            conn.send(bytes([byte]))
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (404, NOT_FOUND)
        assert conn.sock is sock
    finally:
        conn.close()


def test_an_answer_the_client_stops_taking_is_cut_off(timed):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(IDLE_TIMEOUT + LATE)
        got = 0
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except ConnectionResetError:
            pass
    assert 0 < got < BIG_FILE


@pytest.mark.parametrize("key", ["http_header_timeout_seconds", "http_idle_timeout_seconds"])
@pytest.mark.parametrize("value", ["0", "-5", "1.5", "\"20\""])
def test_a_timeout_that_is_not_a_positive_whole_number_is_fatal(free_port, tmp_path, key, value):
    s = Server(tmp_path, config_text='{"db_type":"sqlite","sqlite":{"dsn":"x.db"},"%s":%s}' % (key, value))
    try:
        s.start(wait=False)
        assert s.wait() == 1
        assert s.stdout() == ""
        assert s.log_lines()[-1].startswith("invalid %s: must be a positive whole number" % key)
    finally:
        s.stop()


# --- listener start-up and failure -------------------------------------------

def test_port_taken_is_fatal(free_port, tmp_path):
    make_static_tree(str(tmp_path))
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen()
    s = Server(tmp_path, config=sqlite_config())
    try:
        started = time.monotonic()
        s.start(wait=False)
        assert s.wait(timeout=15) == 1
        elapsed = time.monotonic() - started
        assert elapsed >= 0.1
        assert s.stdout() != ""  # the start-up lines came first
        lines = s.log_lines()
        fatal = [line for line in lines if "8010" in line]
        assert len(fatal) == 1, lines
        assert fatal[0] == lines[-1]
        # Windows names WSAEADDRINUSE (10048) in its own words ("Only one usage
        # of each socket address ..."; Wine has no text for it).
        text = fatal[0].lower()
        assert "address already in use" in text or (
            WINDOWS_BUILD and ("only one usage of each socket address" in text or "(10048)" in text))
    finally:
        s.stop()
        blocker.close()


def test_listening_begins_100ms_after_start_lines(free_port, tmp_path):
    make_static_tree(str(tmp_path))
    s = Server(tmp_path, config=sqlite_config())
    attempts = []  # (start time in ns, connected)
    try:
        s.start(wait=False)
        deadline = time.time() + 15
        while time.time() < deadline:
            begun = time.time_ns()
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=1):
                    attempts.append((begun, True))
                    break
            except ConnectionRefusedError:
                attempts.append((begun, False))
            time.sleep(0.001)
        assert attempts and attempts[-1][1], s.stderr()
        # The last console line is written just before serving begins; the
        # file's modification time tells when.
        serve_called = os.stat(s.out_path).st_mtime_ns
        first_ok = attempts[-1][0]
        # File times advance in clock ticks; allow one.
        assert first_ok - serve_called >= 100_000_000 - 10_000_000
        refused_after_line = [t for t, ok in attempts if not ok and t >= serve_called]
        assert refused_after_line, "no attempt fell inside the first 100 ms"
        status, _, body = request("GET", "/")
        assert (status, body) == (200, INDEX)
    finally:
        s.stop()


# --- handler faults, the client leaving, taking the stream -------------------

def test_handler_fault_ends_only_its_request(test_routes_server):
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        request("GET", "/test/fault")
    assert wait_for_log(test_routes_server, "injected fault")
    status, _, body = request("GET", "/styles.css")
    assert (status, body) == (200, STYLES)


def test_body_without_content_type_is_sniffed(test_routes_server):
    status, headers, body = request("GET", "/test/plain")
    assert (status, body) == (200, b'{"status":"ok"}\n')
    assert headers["content-type"] == "text/plain; charset=utf-8"


def test_handler_sees_request(test_routes_server):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        payload = b"x" * (3 << 20)
        conn.request("POST", "/test/echo?q=a%20b&q=second", body=payload)
        resp = conn.getresponse()
        body = resp.read()
        assert resp.status == 200
        assert resp.getheader("Content-Type") == "application/json"
        assert body == b'{"len":%d,"q":"a b"}\n' % len(payload)
        host, port = conn.sock.getsockname()
        assert resp.getheader("X-Remote") == f"{host}:{port}"
    finally:
        conn.close()


def test_expect_continue(test_routes_server):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"POST /test/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        interim = s.recv(1024)
        assert interim.startswith(b"HTTP/1.1 100 ")
        s.sendall(b"hello")
        final = b""
        while b'"len":5' not in final:
            chunk = s.recv(4096)
            assert chunk
            final += chunk
        assert final.startswith(b"HTTP/1.1 200 ")


@pytest.mark.parametrize("route,log_text", [
    ("/test/wait-gone", "client gone"),
    ("/test/block-gone", "client gone while blocked"),
])
def test_client_gone_reaches_handler(test_routes_server, route, log_text):
    if route == "/test/block-gone" and (os.cpu_count() or 1) < 2:
        pytest.skip("a blocked handler needs a second io thread to notice the client leaving")
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(f"GET {route} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        time.sleep(0.2)
    assert wait_for_log(test_routes_server, log_text)


def test_client_staying_is_not_reported_gone(test_routes_server):
    # Bytes sent ahead while the handler waits are kept for the next request.
    with socket.create_connection(("127.0.0.1", PORT), timeout=15) as s:
        s.sendall(b"GET /test/block-gone HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        s.sendall(b"GET /styles.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 200 ")
    assert b"done\n" in data
    assert data.endswith(STYLES)
    assert not any("client gone" in line for line in test_routes_server.log_lines())


def test_take_stream(test_routes_server):
    data, closed = raw_exchange(b"GET /test/take HTTP/1.1\r\nHost: x\r\n\r\n")
    assert data == b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntaken\n"
    assert closed
