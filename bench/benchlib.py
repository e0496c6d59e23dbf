"""Helpers shared by the benchmark scripts in this directory."""
import os
import socket
import sys
import time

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


def wait_for_port(timeout=15.0, port=PORT):
    """True once something accepts connections on the loopback port."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False
