"""Waiting for a condition that the server brings about in its own time."""
import time


def wait_until(pred, timeout=10.0, step=0.05):
    """True as soon as pred() holds, else pred()'s last answer after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()
