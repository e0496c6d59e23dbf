"""kill -9 five times in a row while 20 instruments stream on SQLite (WAL,
whose log is copied back on a thread of its own, so a kill may land in that
copy too): after every kill the database passes PRAGMA integrity_check and
every stored frame is whole. The instruments reconnect to each new server."""
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import SIM, Server, command, interrupt, sqlite_config
from support.whole_frames import problems, sqlite_query


@pytest.mark.skipif(not SIM, reason="VARNODEL_SIM is not set")
def test_kill_9_five_times_mid_ingest(tmp_path):
    config = sqlite_config("file:test.db?_journal_mode=WAL&_synchronous=NORMAL")
    db = str(tmp_path / "test.db")
    sim = None
    try:
        for round_ in range(5):
            srv = Server(tmp_path, args=["t", "1"], config=config)
            srv.out_path = str(tmp_path / f"stdout-{round_}.txt")
            srv.err_path = str(tmp_path / f"stderr-{round_}.txt")
            srv.start()
            if sim is None:
                sim = subprocess.Popen(command(SIM) + ["-n", "20", "--duration", "0", "--quiet", "--reconnect",
                                        "--reconnect-max", "1"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            before = count_headers(db)
            deadline = time.time() + 60
            while count_headers(db) < before + 40 and time.time() < deadline:
                time.sleep(0.1)
            assert count_headers(db) >= before + 40
            srv.proc.send_signal(signal.SIGKILL)
            srv.proc.wait(timeout=10)
            srv.stop()
            with sqlite3.connect(db) as con:
                assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            assert problems(sqlite_query(db)) == {}, round_
    finally:
        if sim:
            interrupt(sim)


def count_headers(db):
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
            return con.execute("SELECT COUNT(*) FROM capture_points").fetchone()[0]
    except sqlite3.Error:
        return 0
