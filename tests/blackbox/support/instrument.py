"""A minimal instrument PC on /socket for the maintenance suites."""
import itertools
import json

import websocket

from conftest import PORT

NOOP = {"commands1": "0000"}  # decodes, has no command meaning

_stamps = itertools.count(1_700_000_000_000)


def measurement(sn="SN1", data=(1.0, 2.0, 3.0, 4.0), **fields):
    msg = {"Unixtime1": str(next(_stamps)), "commands1": "1001", "commands2": "B001",
           "PcMAC": "PC1", "SN": sn, "USBPortID": "1-1", "CHX": "1", "NumChannels": "2",
           "Packagesnum": "1", "MType": "1", "OV_Mode": "0", "Data": list(data)}
    msg.update(fields)
    return msg


def axis_frame(sn="SN1"):
    """An "A001" frame whose 2048 X values rise: it opens a new batch."""
    return measurement(sn, [100.0 + i for i in range(4096)], commands2="A001")


class Peer:
    """One WebSocket connection to /socket."""

    def __init__(self):
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/socket" % PORT, timeout=15)
        self._barriers = itertools.count()

    def exchange(self, msg):
        """Sends `msg` and then an echo request as a barrier; returns the
        replies that came before the barrier's echo."""
        self.ws.send(json.dumps(msg))
        barrier = json.dumps({"commands1": "2001", "barrier": next(self._barriers)})
        self.ws.send(barrier)
        replies = []
        while True:
            reply = self.ws.recv()
            if reply.startswith("2001,") and reply.endswith(" ," + barrier):
                return replies
            replies.append(reply)

    def axis_requests(self, msg=NOOP):
        """How many axis requests follow `msg`; checks their form and that they
        come after the command reply."""
        replies = self.exchange(msg)
        axis = [r for r in replies if r.startswith("3001,")]
        assert replies[len(replies) - len(axis):] == axis
        for r in axis:
            stamp, sep, tail = r[len("3001,"):].partition(" ")
            assert stamp.isdigit() and (sep, tail) == (" ", ",")
        return len(axis)

    def close(self):
        self.ws.close()
