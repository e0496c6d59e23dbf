"""Disk full under SQLite: the working directory is a small tmpfs that the
instruments fill. The server ends with the writer's line and exit status 1,
nothing is stored in part, the database passes PRAGMA integrity_check, and
once the disk has room again a restarted server stores frames again.

The suite mounts its tmpfs in a mount namespace of its own (so nothing
outlives it, whatever happens); that needs root, and the suite is skipped
without it."""
import ctypes
import os
import re
import sqlite3
import subprocess

import pytest

from conftest import SIM, UNDER_WINE, Server, command, interrupt
from support.instrument import Peer, axis_frame, measurement
from support.whole_frames import problems, sqlite_query

CLONE_NEWNS = 0x00020000


@pytest.fixture(scope="module")
def private_mounts():
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip("no mount namespace: " + os.strerror(ctypes.get_errno()))
    # Mounts made from here on stay in this process and its children.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    if UNDER_WINE:
        # Wine's programs open their files through wineserver: one started
        # outside this namespace would not see the tmpfs. Start it afresh here.
        subprocess.run(["wineserver", "-k"], check=False)
        subprocess.run(["wineserver", "-w"], check=False)
        subprocess.run(["wineserver", "-p"], check=True)


@pytest.fixture
def small_disk(private_mounts, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(disk)], check=True)
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


def grow(disk):
    subprocess.run(["mount", "-o", "remount,size=64m", str(disk)], check=True)


def start_server(disk, tmp_path, dsn, tag):
    server = Server(disk, config={"db_type": "sqlite", "sqlite": {"dsn": dsn}})
    # The logs live off the small disk, so the last lines are never lost.
    server.out_path = str(tmp_path / f"stdout-{tag}.txt")
    server.err_path = str(tmp_path / f"stderr-{tag}.txt")
    return server.start()


def last_entry(server):
    return re.split(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", server.stderr())[-1]


@pytest.mark.parametrize("dsn", ["test.db", "file:test.db?_journal_mode=WAL&_synchronous=NORMAL"],
                         ids=["rollback-journal", "wal"])
def test_disk_full(small_disk, tmp_path, dsn):
    server = start_server(small_disk, tmp_path, dsn, "full")
    sim = subprocess.Popen(command(SIM) + ["-n", "10", "--duration", "120", "--quiet"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert server.wait(timeout=120) == 1
    finally:
        server.stop()
        interrupt(sim)
    entry = last_entry(server)
    assert re.match(r"SQL ERR (1\.1|2\.1|2\.2):", entry), server.stderr()[-2000:]
    assert "full" in entry

    grow(small_disk)
    db = str(small_disk / "test.db")
    with sqlite3.connect(db) as con:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        stored = con.execute("SELECT COUNT(*) FROM capture_points").fetchone()[0]
    assert stored > 0
    assert problems(sqlite_query(db)) == {}

    server = start_server(small_disk, tmp_path, dsn, "freed")
    try:
        peer = Peer()
        assert any(r.startswith("1001,") for r in peer.exchange(axis_frame("AFTER")))
        for _ in range(6):
            # Frames as large as the simulator's: every frame's groups are alike.
            peer.exchange(measurement("AFTER", data=[float(i) for i in range(4096)]))
        peer.close()
        assert server.alive()
    finally:
        server.stop()
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT COUNT(*) FROM capture_points WHERE sn = 'AFTER'").fetchone()[0] == 2
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert problems(sqlite_query(db)) == {}
