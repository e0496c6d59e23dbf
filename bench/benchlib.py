"""Helpers shared by the benchmark scripts in this directory; what they
share with the black-box suites comes from the suites' support package."""
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "blackbox"))
from support import ports  # noqa: E402
from support.pg_client import conninfo_fields, psql, psql_command, psql_script  # noqa: E402,F401
from support.programs import command  # noqa: E402,F401

PORT = 8010


def reexec_in_namespace():
    """Runs the calling script again inside a private network namespace, so
    that port 8010 is free; returns at once when already inside one."""
    if os.environ.get("VARNODEL_BENCH_NS") == "1":
        return
    cmd = ["unshare", "-n", "--", "sh", "-c",
           'ip link set lo up && exec env VARNODEL_BENCH_NS=1 "$0" "$@"', sys.executable,
           os.path.abspath(sys.argv[0])] + sys.argv[1:]
    os.execvp(cmd[0], cmd)


class Sampler:
    """Calls `take` every `every` seconds on a thread of its own while the
    with-block runs (for instance the simulator)."""

    def __init__(self, every, take):
        self._every = every
        self._take = take
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(self._every):
            self._take()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


def wait_for_port(timeout=15.0, port=PORT):
    """True once something accepts connections on the loopback port."""
    return ports.wait_for_port(port, timeout)
