"""Waiting for a server to listen."""
import socket
import time


def wait_for_port(port, timeout, host="127.0.0.1"):
    """True once something accepts connections on host:port within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False
