"""PostgreSQL stopped while 20 simulated instruments stream (on an instance of
this suite's own, see support/private_pg.py): the server ends with the
writer's line and exit status 1, no frame is stored in part, and once
PostgreSQL and the server are back the instruments, reconnecting with
back-off, have their next frames stored again."""
import re
import subprocess


from conftest import SIM, command, interrupt
from support.whole_frames import problems
from support.waiting import wait_until

INSTRUMENTS = 20


def count(pg, sql):
    return int(pg.query(sql) or 0)


def last_entry(server):
    return re.split(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", server.stderr())[-1]


def test_postgres_stopped_under_load(pg, make_server, tmp_path):
    config = {"db_type": "postgres", "postgres": pg.settings()}
    # t 1: one data-phase frame in two is stored, so the writer is busy.
    server = make_server(config=config, args=["t", "1"])
    sim_log = open(tmp_path / "sim.txt", "wb")
    sim = subprocess.Popen(command(SIM) + ["-n", str(INSTRUMENTS), "--duration", "0", "--quiet", "--reconnect",
                            "--reconnect-max", "2"], stdout=sim_log, stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: count(pg, "SELECT COUNT(*) FROM capture_points") >= 3 * INSTRUMENTS, 60, step=0.2)

        pg.stop()
        assert server.wait(timeout=30) == 1
        assert re.match(r"SQL ERR (1\.1|2\.1|2\.2):", last_entry(server)), server.stderr()[-2000:]

        pg.start()
        assert problems(lambda sql: pg.query(sql)) == {}
        before = count(pg, "SELECT COALESCE(MAX(id), 0) FROM capture_points")

        server = make_server(config=config, args=["t", "1"])
        # Every instrument is back: each has frames stored after the restart.
        sns = "SELECT COUNT(DISTINCT sn) FROM capture_points WHERE id > %d" % before
        assert wait_until(lambda: count(pg, sns) == INSTRUMENTS, 60, step=0.2), count(pg, sns)
        assert server.alive()
    finally:
        interrupt(sim)
        sim_log.close()
    assert problems(lambda sql: pg.query(sql)) == {}
