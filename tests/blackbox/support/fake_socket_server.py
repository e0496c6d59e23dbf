"""A stand-in for the server's /socket endpoint, for testing clients.

It speaks just enough RFC 6455 (handshake, masked client frames, fragments,
ping, close) to answer instrument messages the way the server does: "1001,<ms>"
for a measurement frame, "2001,<ms> ,<message>" for an echo request and
"3001,<ms> ," as an axis request, each reply with the type (text or binary) of
the message it answers. What it receives is recorded for the test to inspect,
and a few knobs make it misbehave on purpose.

Run on its own: python3 fake_socket_server.py [PORT]
"""
import base64
import hashlib
import json
import socket
import socketserver
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def now_ms():
    return time.time_ns() // 1_000_000


class Received:
    """One data message as it arrived."""

    def __init__(self, conn, opcode, raw):
        self.conn = conn          # connection number, from 0 in order of opening
        self.opcode = opcode
        self.raw = raw            # bytes
        self.at = time.monotonic()
        try:
            self.msg = json.loads(raw)
        except ValueError:
            self.msg = None

    @property
    def is_axis(self):
        return self.msg.get("commands1") == "1001" and self.msg.get("commands2") == "A001"

    @property
    def is_measurement(self):
        return self.msg.get("commands1") == "1001"


class Behaviour:
    """What the fake does; the defaults answer like a well-behaved server."""

    def __init__(self, ack_delay=0.0, ack=True, axis_request_after=(),
                 close_first_after=None, stall_after=None, reply="normal"):
        self.ack_delay = ack_delay                   # seconds before each acknowledgement
        self.ack = ack                               # False: never acknowledge
        self.axis_request_after = set(axis_request_after)  # measurement frame numbers (from 1, per connection)
        self.close_first_after = close_first_after   # drop connection 0 after this many messages
        self.stall_after = stall_after               # stop reading after answering this many messages
        self.reply = reply                           # "normal", "garbage", "double_ack", "wrong_type"


def _read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("peer closed")
        buf += chunk
    return bytes(buf)


def _unmask(payload, mask):
    # Whole-buffer XOR through big integers: a byte loop is far too slow for
    # 40 KB messages at tens of frames a second.
    n = len(payload)
    if n == 0:
        return payload
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


def read_frame(sock):
    b0, b1 = _read_exact(sock, 2)
    fin, opcode = b0 & 0x80, b0 & 0x0F
    masked, length = b1 & 0x80, b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", _read_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", _read_exact(sock, 8))[0]
    mask = _read_exact(sock, 4) if masked else None
    payload = _read_exact(sock, length)
    if mask:
        payload = _unmask(payload, mask)
    return bool(fin), opcode, payload


def write_frame(sock, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    sock.sendall(head + payload)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not self._handshake(sock):
            return
        with server.lock:
            conn = server.connections
            server.connections += 1
        frames = 0      # measurement frames on this connection
        messages = 0
        b = server.behaviour
        try:
            while True:
                fin, opcode, payload = read_frame(sock)
                while not fin:  # gather a fragmented message
                    fin, _, more = read_frame(sock)
                    payload += more
                if opcode == OP_CLOSE:
                    write_frame(sock, OP_CLOSE, payload[:2])
                    return
                if opcode == OP_PING:
                    write_frame(sock, OP_PONG, payload)
                    continue
                if opcode not in (OP_TEXT, OP_BINARY):
                    continue
                rec = Received(conn, opcode, payload)
                with server.lock:
                    server.received.append(rec)
                messages += 1
                if b.close_first_after is not None and conn == 0 and messages > b.close_first_after:
                    return  # drop without a close message, as the server does
                self._answer(sock, opcode, rec, frames)
                if rec.msg and rec.is_measurement:
                    frames += 1
                    if frames in b.axis_request_after:
                        write_frame(sock, opcode, b"3001,%d ," % now_ms())
                if b.stall_after is not None and messages >= b.stall_after:
                    server.stopping.wait()  # a hung peer: nothing more is read
                    return
        except (ConnectionError, OSError):
            return

    def _answer(self, sock, opcode, rec, frames):
        b = self.server.behaviour
        msg = rec.msg or {}
        reply_op = opcode
        if b.reply == "wrong_type":
            reply_op = OP_BINARY if opcode == OP_TEXT else OP_TEXT
        if msg.get("commands1") == "2001":
            write_frame(sock, reply_op, b"2001,%d ," % now_ms() + rec.raw)
        elif msg.get("commands1") == "1001" and b.ack:
            if b.ack_delay:
                time.sleep(b.ack_delay)
            if b.reply == "garbage":
                write_frame(sock, reply_op, b"1001;%d" % now_ms())
                return
            write_frame(sock, reply_op, b"1001,%d" % now_ms())
            if b.reply == "double_ack":
                write_frame(sock, reply_op, b"1001,%d" % now_ms())

    def _handshake(self, sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return False
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        self.server.request_lines.append(head[0])
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        key = headers.get("sec-websocket-key", "")
        if not head[0].startswith("GET /socket ") or not key:
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return False
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True


class FakeSocketServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512  # a simulator opens its connections all at once

    def __init__(self, behaviour=None, port=0):
        super().__init__(("127.0.0.1", port), _Handler)
        self.behaviour = behaviour or Behaviour()
        self.lock = threading.Lock()
        self.received = []
        self.request_lines = []
        self.connections = 0
        self.stopping = threading.Event()
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)

    @property
    def url(self):
        return "ws://127.0.0.1:%d/socket" % self.server_address[1]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()

    def messages(self):
        with self.lock:
            return list(self.received)


if __name__ == "__main__":
    srv = FakeSocketServer(port=int(sys.argv[1]) if len(sys.argv) > 1 else 8010).start()
    print("fake /socket on", srv.url, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        srv.stop()
