"""/api/live: the latest data frame of every device, from memory, beside an
unchanged /refresh."""
import json
import time

import pytest

from support.capture_store import backend  # noqa: F401  (fixture)
from support.instrument import Peer, axis_frame, measurement

SHOWN = 2016  # points per series, as on /refresh


def live(server, sn=None):
    status, headers, body = server.get("/api/live" + ("?sn=" + sn if sn is not None else ""))
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    assert body.endswith(b"\n")
    return json.loads(body)


def axis_of(sn, start):
    msg = axis_frame(sn)
    msg["Data"] = [start + i for i in range(4096)]
    return msg


def padded(values):
    return values + [0.0] * (SHOWN - len(values))


@pytest.fixture
def server(make_server):
    return make_server()


def test_no_device_yet(server):
    before = time.time() * 1000
    got = live(server)
    assert got["devices"] == []
    assert before - 5000 <= got["now_ms"] <= time.time() * 1000 + 5000
    assert set(got) == {"now_ms", "devices"}


def test_every_device_with_its_own_axis_and_batch(backend):
    server = backend.server
    a, b = Peer(), Peer()
    try:
        a.exchange(axis_of("SN2", 100.0))
        b.exchange(axis_of("SN1", 500.0))
        a.exchange(measurement("SN2", [5.0, 7.0, 0.0, 9.0, 3.0, 1.0], PcMAC="PC-A", Unixtime1="111"))
        b.exchange(measurement("SN1", [4.0, 6.0], PcMAC="PC-B", USBPortID="2-1", CHX="0", Unixtime1="222"))
        before = time.time() * 1000
        a.exchange(measurement("SN2", [8.0, 2.0], PcMAC="PC-A", Unixtime1="333"))
        after = time.time() * 1000
    finally:
        a.close()
        b.close()
    got = live(server)
    sn1, sn2 = got["devices"]
    # In SN order, each with the header fields of its own latest data frame.
    assert [sn1["SN"], sn2["SN"]] == ["SN1", "SN2"]
    assert (sn1["PcMAC"], sn1["USBPortID"], sn1["Unixtime1"], sn1["CHX"]) == ("PC-B", "2-1", "222", "0")
    assert (sn2["PcMAC"], sn2["Unixtime1"]) == ("PC-A", "333")
    assert before - 1000 <= sn2["received_ms"] <= after + 1000
    assert sn1["received_ms"] <= sn2["received_ms"] <= got["now_ms"]
    # Series decoded as /refresh decodes them, against each device's own axis.
    assert sn1["datax1"][:3] == [500.0, 502.0, 504.0] and len(sn1["datax1"]) == SHOWN
    assert sn2["datax1"][:3] == [100.0, 102.0, 104.0]
    assert (sn1["datay1"], sn1["datay2"]) == (padded([4.0, 6.0]), padded([]))
    assert (sn2["datay1"], sn2["datay2"]) == (padded([8.0]), padded([2.0]))
    # The batch each device's frames go to, as stored.
    for dev in (sn1, sn2):
        status, _, body = server.get("/api/tree/batches?sn=" + dev["SN"])
        assert dev["Batch_counter"] == json.loads(body)["batches"][0]["batch_counter"]
    assert sn1["Batch_counter"] != sn2["Batch_counter"]
    # One device alone; an unknown one.
    assert live(server, "SN2")["devices"] == [sn2]
    assert live(server, "NONE")["devices"] == []
    # /refresh still shows whichever message came last.
    status, _, body = server.get("/refresh")
    assert status == 200 and json.loads(body)["Unixtime1"] == "333"


def test_who_is_listed(server):
    p = Peer()
    try:
        p.exchange(axis_of("AXIS-ONLY", 100.0))              # no data frame: not listed
        p.exchange(measurement("", [1.0, 2.0]))              # no SN: not kept
        p.exchange(measurement("NO-AXIS", [1.0, 2.0]))       # no axis of its own: datax1 null
        p.exchange(measurement("LATE", [1.0, 2.0]))
        p.exchange(axis_of("LATE", 700.0))                   # an axis after the data frame
        short = axis_of("LATE", 900.0)
        short["Data"] = short["Data"][:2047]                 # too short to be an axis: ignored
        p.ws.send(json.dumps(short))
        with pytest.raises(Exception):
            p.ws.recv()                                      # handled: the server closes
    finally:
        p.close()
    devices = {d["SN"]: d for d in live(server)["devices"]}
    assert set(devices) == {"NO-AXIS", "LATE"}
    assert devices["NO-AXIS"]["datax1"] is None
    assert devices["NO-AXIS"]["Batch_counter"] is None   # nothing of it stored yet
    assert devices["LATE"]["datax1"][0] == 700.0
    assert devices["LATE"]["datay1"][:1] == [1.0]
