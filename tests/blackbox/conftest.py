"""Shared fixtures for the black-box suites.

Every suite runs in a network namespace of its own (see tests/CMakeLists.txt),
so the server can always take port 8010. The server binary comes from
VARNODEL_BIN; PostgreSQL is reached through its Unix socket because the
namespace has a private loopback.

A Windows build is tested by pointing VARNODEL_BIN (and VARNODEL_SIM) at the
.exe files: off Windows they then run through Wine (VARNODEL_WINE, default
"wine"), and cases that Wine cannot show as Windows would are skipped with
`wine_difference`.
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import time
import uuid

import pytest

from support import private_pg
from support.pg_client import conninfo_fields, psql  # noqa: F401 (suites import psql from here)
from support.programs import command  # noqa: F401 (suites import it from here)
from support.ports import wait_for_port as _wait_for_port

BIN = os.environ.get("VARNODEL_BIN", "")
SIM = os.environ.get("VARNODEL_SIM", "")
PORT = 8010
WINDOWS_BUILD = BIN.lower().endswith(".exe")
UNDER_WINE = WINDOWS_BUILD and os.name != "nt"

def program_name(program):
    """The name a program started by `command` sees as its argv[0]: Wine
    hands a Windows program the path of its drive Z:."""
    if UNDER_WINE and program.startswith("/"):
        return "Z:" + program.replace("/", "\\")
    return program


def interrupt(proc, timeout=30):
    """Ends a program started with `command` as Ctrl+C would. Under Wine a
    POSIX SIGINT does not reach a Windows program as a console event, so
    there the program is killed instead."""
    if UNDER_WINE:
        proc.kill()
    else:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def wine_difference(reason):
    """Skips a case under Wine, where `reason` says how Wine differs from Windows."""
    return pytest.mark.skipif(UNDER_WINE, reason="Wine differs from Windows: " + reason)


def windows_difference(reason):
    """Skips a case for the Windows build, where `reason` says what Windows does otherwise."""
    return pytest.mark.skipif(WINDOWS_BUILD, reason="Windows differs: " + reason)
SOURCE_DIR = os.environ.get(
    "VARNODEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


def sqlite_config(dsn="test.db"):
    return {"db_type": "sqlite", "sqlite": {"dsn": dsn}}


def wait_for_port(port=PORT, timeout=10.0):
    if UNDER_WINE:
        timeout *= 3  # Wine takes seconds to start a program, more on a busy machine
    return _wait_for_port(port, timeout)


def _wait_port_closed(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        except OSError:
            return True
        time.sleep(0.05)
    return False


class Server:
    """The real varnodel binary running in a scratch working directory."""

    def __init__(self, workdir, args=(), config=None, config_text=None):
        self.workdir = str(workdir)
        self.args = list(args)
        if config_text is not None:
            with open(os.path.join(self.workdir, "config.json"), "w", encoding="utf-8") as f:
                f.write(config_text)
        elif config is not None:
            import json
            with open(os.path.join(self.workdir, "config.json"), "w", encoding="utf-8") as f:
                json.dump(config, f)
        self.out_path = os.path.join(self.workdir, "stdout.txt")
        self.err_path = os.path.join(self.workdir, "stderr.txt")
        self.proc = None

    def start(self, wait=True):
        assert BIN, "VARNODEL_BIN is not set"
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(command(BIN) + self.args, cwd=self.workdir,
                                     stdout=self._out, stderr=self._err)
        if wait and not wait_for_port():
            self.stop()
            raise RuntimeError("server did not start listening:\n" + self.stderr())
        return self

    def wait(self, timeout=10):
        if UNDER_WINE:
            timeout *= 3  # as in wait_for_port
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
            if UNDER_WINE:
                # wineserver owns the program's sockets and closes them only
                # once it notices the program gone: until then the next
                # server's start would find the port answering.
                _wait_port_closed(PORT, 30)
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        """Logger entries with their date and time prefix removed."""
        prefix = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        return [prefix.sub("", line) for line in self.stderr().splitlines()]

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), resp.read()
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        if isinstance(body, str):
            body = body.encode("utf-8")
        return self.request("POST", path, body=body, **kw)


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


@pytest.fixture
def make_server(tmp_path):
    """Factory: make_server(config=..., args=..., static=True) -> started Server."""
    servers = []

    def factory(config=None, args=(), static=False, start=True, config_text=None, wait=True):
        if config is None and config_text is None:
            config = sqlite_config()
        if static:
            os.makedirs(os.path.join(tmp_path, "static"), exist_ok=True)
        s = Server(tmp_path, args=args, config=config, config_text=config_text)
        servers.append(s)
        if start:
            s.start(wait=wait)
        return s

    yield factory
    for s in servers:
        s.stop()


_pg_forward = None


def _forward_to_unix_socket(path):
    """A loopback TCP port whose connections are relayed to the Unix socket
    `path`; returns the port. Wine has no AF_UNIX sockets (Windows 10 has),
    so under Wine the server reaches PostgreSQL through this."""
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def accept():
        while True:
            client, _ = listener.accept()
            upstream = socket.socket(socket.AF_UNIX)
            try:
                upstream.connect(path)
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=pump, args=(a, b), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def pg_conninfo():
    """Connection settings of the test role, through the Unix socket (under
    Wine through a loopback port relayed to it)."""
    global _pg_forward
    info = os.environ.get("VARNODEL_TEST_PG", "")
    if not info:
        return None
    fields = conninfo_fields(info)
    if UNDER_WINE:
        if _pg_forward is None:
            _pg_forward = _forward_to_unix_socket(
                "/var/run/postgresql/.s.PGSQL.%s" % fields.get("port", "5432"))
        fields["host"] = "127.0.0.1"
        fields["port"] = str(_pg_forward)
    return fields


@pytest.fixture
def pg_database():
    """A scratch PostgreSQL database; yields the server's "postgres" settings."""
    fields = pg_conninfo()
    if fields is None:
        pytest.skip("VARNODEL_TEST_PG is not set")
    name = "vn_bb_" + uuid.uuid4().hex[:12]
    psql(fields, f"CREATE DATABASE {name}")
    settings = {"host": fields["host"], "port": int(fields.get("port", 5432)),
                "user": fields["user"], "password": fields["password"],
                "dbname": name, "sslmode": "disable"}
    try:
        yield settings
    finally:
        drop_database(fields, name)


def drop_database(fields, name):
    """Drops a scratch database. An autovacuum worker busy in it belongs to
    the server, not to the test role, and cannot be forced out: wait it out."""
    for attempt in range(40):
        try:
            psql(fields, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
            return
        except subprocess.CalledProcessError:
            if attempt == 39:
                raise
            time.sleep(0.25)


def pg_query(settings, sql):
    fields = dict(settings)
    return psql(fields, sql, dbname=settings["dbname"])


# A PostgreSQL 15 instance of the test's own, for suites that stop and start
# the database server (support/private_pg.py).
@pytest.fixture
def pg():
    if not private_pg.available():
        pytest.skip("PostgreSQL 15 server binaries are not installed")
    instance = private_pg.PrivatePostgres()
    instance.start()
    if UNDER_WINE:
        instance.reach = ("127.0.0.1", _forward_to_unix_socket(instance.socket))
    yield instance
    instance.close()
