"""varnodel-sim, the simulated instrument PCs.

Most cases run the simulator against a scripted stand-in for /socket
(support/fake_socket_server.py), which records what arrives and answers, or
misbehaves, on cue. The last case drives the real server and looks at the rows
it stored.
"""
import csv
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import SIM, PORT, UNDER_WINE, command, wine_difference

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from fake_socket_server import Behaviour, FakeSocketServer, OP_BINARY, OP_TEXT  # noqa: E402

STRING_KEYS = ["Unixtime1", "commands1", "PcMAC", "SN", "USBPortID", "commands2", "CHX",
               "NumChannels", "Packagesnum", "MType", "OV_Mode"]
WIRE_KEYS = STRING_KEYS + ["Data"]


class SimRun:
    def __init__(self, proc, out, err):
        self.status = proc.returncode
        self.out = out
        self.err = err
        self.summary = parse_summary(out)


def parse_summary(text):
    """The summary's figures, keyed by the label before the colon."""
    s = {}
    m = re.search(r"^frames sent: +(\d+) \(axis (\d+), data (\d+)\)$", text, re.M)
    if m:
        s["sent"], s["axis_sent"], s["data_sent"] = map(int, m.groups())
    for key, label in [("acked", "frames acknowledged"), ("unacked", "frames unacknowledged"),
                       ("held", r"sends held \(ack lag\)"), ("axis_requests", "axis requests seen"),
                       ("protocol_errors", "protocol errors")]:
        m = re.search(r"^%s: +(\d+)" % label, text, re.M)
        if m:
            s[key] = int(m.group(1))
    m = re.search(r"^echoes: +(\d+) sent, (\d+) answered$", text, re.M)
    if m:
        s["echoes_sent"], s["echoes_answered"] = map(int, m.groups())
    m = re.search(r"^connections: +(\d+) opened, (\d+) failed, (\d+) disconnected$", text, re.M)
    if m:
        s["opened"], s["failed"], s["disconnected"] = map(int, m.groups())
    for kind in ("all", "axis", "data"):
        m = re.search(r"^ack latency ms \(%s\): p50 (\S+)  p99 (\S+)  max (\S+)  \(n (\d+)\)$" % kind,
                      text, re.M)
        if m:
            p50, p99, mx, n = m.groups()
            num = lambda v: None if v == "-" else float(v)  # noqa: E731
            s["latency_" + kind] = {"p50": num(p50), "p99": num(p99), "max": num(mx), "n": int(n)}
    return s


def run_sim(url, *args, timeout=60):
    assert SIM and os.path.exists(SIM), "VARNODEL_SIM does not name the built varnodel-sim"
    proc = subprocess.run(command(SIM) + ["--url", url, "--quiet"] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)
    return SimRun(proc, proc.stdout, proc.stderr)


@pytest.fixture
def fake():
    """Factory: fake(**Behaviour kwargs) -> a running stand-in for /socket."""
    servers = []

    def start(**kw):
        srv = FakeSocketServer(Behaviour(**kw)).start()
        servers.append(srv)
        return srv

    yield start
    for srv in servers:
        srv.stop()


def by_connection(messages):
    conns = {}
    for m in messages:
        conns.setdefault(m.conn, []).append(m)
    return [conns[k] for k in sorted(conns)]


def assert_axis_frame(m, values=4096):
    assert m.is_axis, m.msg
    data = m.msg["Data"]
    assert len(data) == values
    xs = data[0::2]
    assert all(b > a for a, b in zip(xs, xs[1:])), "X axis must rise"
    assert all(v > 0 for v in data)
    # The server's axis test.
    assert data[200] - data[99] >= 1


# --- Against the stand-in -----------------------------------------------------


@pytest.mark.parametrize("flags,opcode", [([], OP_TEXT), (["--binary"], OP_BINARY)])
def test_frames_well_formed_and_all_acknowledged(fake, flags, opcode):
    srv = fake(ack_delay=0.01)
    run = run_sim(srv.url, "-n", 2, "--duration", 2, *flags)
    assert run.status == 0, run.err
    s = run.summary
    got = srv.messages()
    assert s["sent"] == s["acked"] == len(got) and s["unacked"] == 0
    assert s["axis_sent"] == 2 and s["opened"] == 2 and s["protocol_errors"] == 0
    # 10 frames a second for 2 s, give or take a slot at either end.
    assert 17 <= s["sent"] / 2 <= 22

    conns = by_connection(got)
    assert len(conns) == 2
    sns = set()
    for frames in conns:
        assert all(f.opcode == opcode for f in frames)
        assert_axis_frame(frames[0])
        sn = frames[0].msg["SN"]
        sns.add(sn)
        stamps = []
        for f in frames:
            keys = list(json.loads(f.raw, object_pairs_hook=lambda kv: [k for k, _ in kv]))
            assert keys == WIRE_KEYS
            assert all(isinstance(f.msg[k], str) for k in STRING_KEYS)
            assert f.msg["commands1"] == "1001" and f.msg["SN"] == sn
            assert f.msg["PcMAC"] == "PC-" + sn and f.msg["CHX"] == "1" and f.msg["MType"] == "1"
            stamps.append(int(f.msg["Unixtime1"]))
        assert all(b > a for a, b in zip(stamps, stamps[1:])), "Unixtime1 must rise per SN"
        for f in frames[1:]:
            assert not f.is_axis
            assert len(f.msg["Data"]) == 4096 and all(v > 0 for v in f.msg["Data"])
        # Data frames differ from one another, as measurements do.
        assert frames[1].msg["Data"] != frames[2].msg["Data"]
    assert sns == {"SIM001", "SIM002"}


@pytest.mark.parametrize("flags,check", [
    (["--chx", "0", "--mtype", "3", "--values", "4100"],
     lambda m: m.msg["CHX"] == "0" and m.msg["MType"] == "3" and m.msg["NumChannels"] == "1"
     and len(m.msg["Data"]) == 4100),
    (["--sn-prefix", "DEV-", "--pc-prefix", "HOST"],
     lambda m: m.msg["SN"] == "DEV-001" and m.msg["PcMAC"] == "HOST001"),
    (["--decimals", "2"],
     lambda m: m.is_axis or any(v != int(v) for v in m.msg["Data"])),
])
def test_message_options(fake, flags, check):
    srv = fake()
    run = run_sim(srv.url, "--duration", 0.5, *flags)
    assert run.status == 0, run.err
    got = srv.messages()
    assert len(got) >= 3
    assert all(check(m) for m in got), [m.msg["SN"] for m in got]


@pytest.mark.parametrize("flags,per_connection,first_gap", [
    (["--rate", "25", "--duration", "1"], (20, 27), None),
    (["--rate", "4", "--duration", "2", "--connect-stagger", "400"], None, 0.4),
])
def test_schedule(fake, flags, per_connection, first_gap):
    srv = fake()
    run = run_sim(srv.url, "-n", 3, *flags)
    assert run.status == 0, run.err
    conns = by_connection(srv.messages())
    assert len(conns) == 3
    if per_connection:
        assert all(per_connection[0] <= len(c) <= per_connection[1] for c in conns)
    if first_gap:
        firsts = sorted(c[0].at for c in conns)
        assert all(b - a >= first_gap for a, b in zip(firsts, firsts[1:]))


def test_latency_log_quotes_odd_serial_numbers(fake, tmp_path):
    srv = fake()
    log = tmp_path / "latency.csv"
    run = run_sim(srv.url, "--duration", 0.5, "--sn-prefix", 'A,"B', "--latency-log", log)
    assert run.status == 0, run.err
    with open(log, newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == run.summary["acked"] > 0
    assert {r["sn"] for r in rows} == {'A,"B001'}


def test_axis_request_makes_next_frame_an_axis_frame(fake):
    # Acknowledged at once, so the request is in before the next slot.
    srv = fake(axis_request_after=(5, 12))
    run = run_sim(srv.url, "-n", 2, "--duration", 2)
    assert run.status == 0, run.err
    assert run.summary["axis_requests"] == 4
    assert run.summary["axis_sent"] == 6
    for frames in by_connection(srv.messages()):
        axis_at = [i for i, f in enumerate(frames) if f.is_axis]
        assert axis_at == [0, 5, 12]
        for i in axis_at:
            assert_axis_frame(frames[i])


def test_latency_log_matches_frames_and_delay(fake, tmp_path):
    # Slower than the send rate, like a busy server: several frames are
    # outstanding at once, so a mismatch of acknowledgement and frame shows.
    delay = 0.25
    srv = fake(ack_delay=delay, axis_request_after=(4,))
    log = tmp_path / "latency.csv"
    run = run_sim(srv.url, "-n", 2, "--duration", 1.5, "--latency-log", log)
    assert run.status == 0, run.err
    with open(log, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["sn", "unixtime1", "kind", "latency_ms"]
    rows = rows[1:]
    assert len(rows) == run.summary["acked"]
    logged = {(sn, int(t), kind) for sn, t, kind, _ in rows}
    sent = {(m.msg["SN"], int(m.msg["Unixtime1"]), "axis" if m.is_axis else "data")
            for m in srv.messages()}
    assert logged == sent
    latencies = [float(r[3]) for r in rows]
    # The stand-in holds each acknowledgement for `delay`, one frame after the
    # other: no frame is acknowledged faster, and the queue only grows.
    assert all(delay * 1000 <= v < 10000 for v in latencies), latencies
    for sn in ("SIM001", "SIM002"):
        mine = [float(r[3]) for r in rows if r[0] == sn]
        assert mine[-1] > mine[0] + 2 * delay * 1000
    s = run.summary
    assert s["latency_axis"]["n"] == 4 and s["latency_data"]["n"] == len(rows) - 4
    assert s["latency_all"]["p50"] >= delay * 1000
    assert s["latency_all"]["max"] == pytest.approx(max(latencies), abs=0.1)


def test_echo_every_k_frames(fake):
    srv = fake()
    run = run_sim(srv.url, "--duration", 1.5, "--echo-every", 4)
    assert run.status == 0, run.err
    got = srv.messages()
    kinds = [m.msg["commands1"] for m in got]
    # After every fourth measurement frame, one echo request.
    for i, k in enumerate(kinds):
        if k == "2001":
            assert kinds[i - 4:i] == ["1001"] * 4
    frames = kinds.count("1001")
    assert kinds.count("2001") == frames // 4 > 0
    assert run.summary["echoes_sent"] == run.summary["echoes_answered"] == frames // 4


def test_unacknowledged_frames_hold_sending(fake):
    srv = fake(ack=False)
    run = run_sim(srv.url, "-n", 2, "--duration", 1.5, "--max-outstanding", 4,
                  "--drain-timeout", 0.3)
    assert run.status == 3, run.out
    per_conn = [len(frames) for frames in by_connection(srv.messages())]
    assert per_conn == [4, 4]
    s = run.summary
    assert s["sent"] == 8 and s["acked"] == 0 and s["unacked"] == 8
    assert s["held"] > 10
    assert "frames left unacknowledged" in run.out


@pytest.mark.parametrize("reply,complaint", [
    ("garbage", "unexpected reply '1001;"),
    ("double_ack", "acknowledgement with no frame awaiting one"),
    ("wrong_type", "reply sent as a binary message"),
])
def test_replies_off_protocol_are_reported(fake, reply, complaint):
    srv = fake(reply=reply)
    run = run_sim(srv.url, "--duration", 0.6)
    assert run.status == 1
    assert run.summary["protocol_errors"] > 0
    assert complaint in run.err


@pytest.mark.parametrize("reconnect", [False, True])
def test_server_drops_connection(fake, reconnect):
    srv = fake(close_first_after=5)
    flags = ["--reconnect"] if reconnect else []
    run = run_sim(srv.url, "--duration", 2.5, *flags)
    assert run.status == 1
    s = run.summary
    assert s["disconnected"] == 1
    assert "connection lost" in run.err
    conns = by_connection(srv.messages())
    if not reconnect:
        assert len(conns) == 1 and s["opened"] == 1
        assert s["sent"] == 6 and s["acked"] == 5
        return
    # A new connection opens a new batch: its first frame is the axis again.
    assert len(conns) == 2 and s["opened"] == 2
    assert_axis_frame(conns[1][0])
    assert not any(f.is_axis for f in conns[1][1:])
    assert s["unacked"] == 1


def test_connection_refused():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens on it once closed
    run = run_sim("ws://127.0.0.1:%d/socket" % port, "-n", 3, "--duration", 1)
    assert run.status == 1
    assert run.summary["failed"] == 3 and run.summary["sent"] == 0
    assert run.err.count("cannot connect to ws://127.0.0.1:%d/socket (connect)" % port) == 3


# Against a port where nothing listens every attempt fails at once. Waits
# of 1, 2, 4, ... s cut by up to half: 3 to 4 attempts in 7 s (ends
# 0-1, 0.5-3, 1.5-7 s, and one more only if all were cut short). Waits of at
# most 1 s, cut by up to half: 7 to 15.
@pytest.mark.parametrize("longest, low, high", [(30, 3, 4), (1, 7, 15)])
def test_reconnect_backs_off(longest, low, high):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    run = run_sim("ws://127.0.0.1:%d/socket" % port, "--duration", 7, "--reconnect",
                  "--reconnect-max", longest)
    assert low <= run.summary["failed"] <= high, run.summary
    # One line per streak of failures, not one per attempt.
    assert run.err.count("cannot connect") == 1


def test_wrong_path_refused_by_handshake(fake):
    srv = fake()
    run = run_sim(srv.url.replace("/socket", "/nosuch"), "--duration", 1)
    assert run.status == 1 and run.summary["failed"] == 1
    assert "(handshake)" in run.err
    assert srv.request_lines == ["GET /nosuch HTTP/1.1"]


# Windows delivers Ctrl+C (and closing the console) as a console control
# event, which the C runtime raises as SIGINT; Wine does not turn a POSIX
# signal sent to its process into that event, so the run just ends.
WINE_SIGNALS = wine_difference("a POSIX SIGINT/SIGTERM sent to a Wine process is not delivered as the "
                               "console control event that Ctrl+C raises on Windows")


@WINE_SIGNALS
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_run_with_summary(fake, sig):
    srv = fake(ack_delay=0.01)
    proc = subprocess.Popen(command(SIM) + ["--url", srv.url, "-n", "2", "--duration", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    s = parse_summary(out)
    assert "(interrupted)" in out
    assert s["sent"] == len(srv.messages()) >= 20
    # Progress lines, once a second, on stderr.
    assert re.search(r"^ +1\.\ds  open 2  sent \d+  acked \d+  axis-req 0  latency p50 ", err, re.M)


@WINE_SIGNALS
def test_signal_ends_run_even_when_server_stops_reading(fake):
    # Big frames with no bound on outstanding ones fill the socket buffers, so
    # a write hangs; the interrupt must still end the run, as an interruption.
    srv = fake(stall_after=2)
    proc = subprocess.Popen(command(SIM) + ["--url", srv.url, "--duration", "0", "--rate", "50",
                             "--values", "200000", "--max-outstanding", "100000", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2)
    proc.send_signal(signal.SIGINT)
    start = time.monotonic()
    out, err = proc.communicate(timeout=15)
    assert time.monotonic() - start < 6
    assert proc.returncode == 0, out + err
    s = parse_summary(out)
    assert s["disconnected"] == 0 and s["acked"] == 2 and s["sent"] > 2
    assert "(interrupted)" in out


@pytest.mark.parametrize("args,status,text", [
    (["--help"], 0, "Exit status:"),
    (["--rate", "ten"], 2, "--rate: not a number: 'ten'"),
    (["--rate", "0"], 2, "--rate: out of range"),
    (["-n", "0"], 2, "--instruments: out of range"),
    (["--url", "http://127.0.0.1:8010/socket"], 2, "--url must start with ws://"),
    (["--url", "ws://:8010/socket"], 2, "--url: no host"),
    (["--url", "ws://127.0.0.1:99999/socket"], 2, "out of range"),
    (["--frobnicate"], 2, "unknown option: --frobnicate"),
    (["--reconnect-max", "0.5"], 2, "--reconnect-max: out of range"),
    (["extra"], 2, "unexpected argument: extra"),
    (["--latency-log", "/nonexistent-dir/x.csv"], 2, "cannot write latency log"),
])
def test_command_line(args, status, text):
    # Wine takes seconds to start a program, and more to find that a folder
    # of drive Z: is missing.
    proc = subprocess.run(command(SIM) + args, capture_output=True, text=True, timeout=60 if UNDER_WINE else 10)
    assert proc.returncode == status
    assert text in (proc.stdout if status == 0 else proc.stderr)


# --- Against the real server --------------------------------------------------

def socket_route_answers():
    """True once the server upgrades /socket (until then the route is missing)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(b"GET /socket HTTP/1.1\r\nHost: 127.0.0.1:8010\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n")
        return s.recv(64).startswith(b"HTTP/1.1 101")


def test_real_server_stores_what_the_sim_sends(make_server, workdir):
    server = make_server()
    if not socket_route_answers():
        pytest.skip("the server does not serve /socket yet")
    log = workdir / "latency.csv"
    run = run_sim("ws://127.0.0.1:%d/socket" % PORT, "-n", 2, "--duration", 3,
                  "--latency-log", log, timeout=120)
    assert run.status == 0, run.out + run.err
    s = run.summary
    assert s["sent"] == s["acked"] > 40 and s["axis_sent"] == 2 and s["protocol_errors"] == 0
    # Every data frame waits 100 ms in the server before its acknowledgement.
    assert s["latency_data"]["p50"] >= 100
    assert server.alive()

    with open(log, newline="") as f:
        frames = {(r["sn"], int(r["unixtime1"])): r["kind"] for r in csv.DictReader(f)}
    db = sqlite3.connect(os.path.join(server.workdir, "test.db"))
    rows = db.execute("SELECT sn, unixtime1, idx, batch_counter, pc_mac FROM capture_points").fetchall()
    axis_rows = [r for r in rows if frames.get((r[0], r[1])) == "axis"]
    data_rows = [r for r in rows if frames.get((r[0], r[1])) == "data"]
    # Each stored row is a frame the sim sent; one batch per device, opened
    # by its axis frame; with the default save interval one data frame in six
    # is kept.
    assert len(axis_rows) + len(data_rows) == len(rows)
    assert sorted(r[0] for r in axis_rows) == ["SIM001", "SIM002"]
    assert all(r[2] == 1 and r[4] == "PC-" + r[0] for r in axis_rows)
    assert len(data_rows) >= s["data_sent"] // 6 - 1
    for sn, _, _, batch, _ in axis_rows:
        (xs,) = db.execute("SELECT COUNT(*) FROM data_x1 WHERE batch_counter = ? AND sn = ?",
                           (batch, sn)).fetchone()
        assert xs == 4096
