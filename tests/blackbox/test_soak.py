"""The soak of bench/soak.py, three minutes long: 50 instruments on SQLite,
and the same checks as the 30-minute run (README "Benchmarks").

Shorter windows only where three minutes cannot hold the long ones: the
warm-up is 30 s instead of 120 s and the ack p99 windows are 60 s instead
of 300 s (two five-minute windows do not fit in three minutes); a minute of
50 instruments still gives some 25,000 acknowledgements per window. The
memory, descriptor, storage and /metrics checks are the long run's own. The
p99 drift is printed but not asserted here: it is a speed figure, judged by
the benchmark run, and a shared CI machine decides it more than the server.

Against the Windows build under Wine the same checks hold, with one
difference in what they see: the descriptors counted are Wine's own files,
as the program's sockets are held by wineserver."""
import os
import sys

from conftest import BIN, SIM, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import soak  # noqa: E402


def test_soak_three_minutes(tmp_path):
    res = soak.soak(BIN, SIM, instruments=50, seconds=180, warmup_s=30, window_s=60, dsn="wal",
                    workdir=str(tmp_path), progress=False)
    soak.report(res)
    judged = {k: ok for k, ok in res["checks"].items() if k != "p99_drift_under_5ms"}
    assert all(judged.values()), {k: v for k, v in res.items() if k != "samples"}
