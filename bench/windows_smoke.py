#!/usr/bin/python3
"""Windows smoke run: varnodel.exe and varnodel-sim.exe under Wine.

    bench/windows_smoke.py [--build build-win] [--instruments 5] [--duration 20]

In a private network namespace and a scratch working directory (config.json
on SQLite, static/ from the source tree): starts varnodel.exe through Wine,
checks that it serves the UI (/) and /refresh, streams varnodel-sim.exe -n 5
for 20 s, then joins the stored rows with the simulator's latency log as
bench/ingest_e2e.py does (every due frame stored) and checks /refresh once
more. Figures: start-up time (process start to the port answering),
resident memory of the server process before and during the run (Wine's
own share included), ack latency p50/p99. Wine is not Windows: the figures
say how the build behaves under Wine on this machine, not on a Windows PC.
Exit status 0 when every check passed.

Set WINEPREFIX to a prepared prefix (tests/windows/wine-prefix.sh) to skip
Wine's first-start set-up.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import reexec_in_namespace, wait_for_port
from ingest_e2e import judge, parse_sim_summary, percentile, read_latency_log, rss_kb, stored_rows

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def get(path):
    conn = http.client.HTTPConnection("127.0.0.1", 8010, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build-win"))
    p.add_argument("--instruments", type=int, default=5)
    p.add_argument("--duration", type=int, default=20)
    p.add_argument("--wine", default=os.environ.get("VARNODEL_WINE", "wine"))
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = p.parse_args()
    reexec_in_namespace()
    os.environ.setdefault("WINEDEBUG", "-all")
    os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    build = os.path.abspath(args.build)
    server_exe = os.path.join(build, "varnodel.exe")
    sim_exe = os.path.join(build, "varnodel-sim.exe")
    work = tempfile.mkdtemp(prefix="varnodel-winsmoke-")
    checks = []

    def check(name, ok, detail=""):
        checks.append(ok)
        print(f"  {'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")

    try:
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"db_type": "sqlite", "sqlite": {"dsn": "smoke.db"}}, f)
        shutil.copytree(os.path.join(ROOT, "static"), os.path.join(work, "static"))
        err = open(os.path.join(work, "server.err"), "wb")
        t0 = time.monotonic()
        server = subprocess.Popen([args.wine, server_exe], cwd=work, stdout=subprocess.DEVNULL, stderr=err)
        try:
            listening = wait_for_port(timeout=60)
            startup_s = time.monotonic() - t0
            check("server listens", listening, f"start-up {startup_s:.2f} s")
            if not listening:
                return 1
            time.sleep(0.5)
            rss_idle = rss_kb(server.pid)
            status, body = get("/")
            check("UI served", status == 200 and b"<html" in body.lower(), f"/ {status}, {len(body)} bytes")
            status, body = get("/refresh")
            # Before any axis frame the answer is this error, as on Linux.
            check("/refresh answers before any frame",
                  status == 500 and body.startswith(b"invalid data: WEBtime_x_BYPCdata.Data is nil or too short"),
                  f"{status} {body.decode(errors='replace').strip()}")

            log_path = os.path.join(work, "latency.csv")
            start_ms = int(time.time() * 1000)
            sim = subprocess.Popen([args.wine, sim_exe, "-n", str(args.instruments), "--rate", "10",
                                    "--duration", str(args.duration), "--latency-log", log_path, "--quiet",
                                    "--drain-timeout", "30"],
                                   cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            samples, stop = [], threading.Event()

            def sample():
                while not stop.wait(1.0):
                    r = rss_kb(server.pid)
                    if r is not None:
                        samples.append(r)
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            time.sleep(min(10, args.duration / 2))
            refresh_mid = get("/refresh")
            sim_out, sim_err = sim.communicate(timeout=args.duration + 120)
            stop.set()
            sampler.join()
            # With frames coming in, the answer holds curves of thousands of values.
            check("/refresh answers with live curves", refresh_mid[0] == 200 and len(refresh_mid[1]) > 10000,
                  f"{refresh_mid[0]}, {len(refresh_mid[1])} bytes mid-run")
            alive = server.poll() is None
            check("server alive after the run", alive)
            check("simulator exit status 0", sim.returncode == 0, sim_err.strip().splitlines()[-1] if sim.returncode else "")
        finally:
            if server.poll() is None:
                server.send_signal(signal.SIGKILL)
                server.wait()
            err.close()
        summary = parse_sim_summary(sim_out)
        acks = read_latency_log(log_path)
        rows = stored_rows(os.path.join(work, "smoke.db"))
        res = judge(acks, rows, summary, start_ms, 2.0, alive)
        lat = [v for _, v in acks.values()]
        check("every due frame stored", res["all_due_stored"],
              f"{res['stored_data']} data rows stored, {res['expected_due']} due; "
              f"{summary['data_sent']} data + {summary['axis_sent']} axis frames sent, {summary['unacked']} unacked")
        peak = max(samples) if samples else None
        print(f"figures: start-up {startup_s:.2f} s; RSS idle {rss_idle} kB, peak {peak} kB;"
              f" ack latency all frames p50 {percentile(lat, 0.5):.1f} ms p99 {percentile(lat, 0.99):.1f} ms;"
              f" after warm-up: not due p99 {res['p99_not_due']:.1f} ms, due p99 {res['p99_due']:.1f} ms,"
              f" max due {res['max_due']:.1f} ms")
        print("RESULT windows-smoke " + json.dumps({
            "startup_s": round(startup_s, 3), "rss_idle_kb": rss_idle, "rss_peak_kb": peak,
            "ack_p50_ms": percentile(lat, 0.5), "ack_p99_ms": percentile(lat, 0.99),
            "p99_not_due_ms": res["p99_not_due"], "p99_due_ms": res["p99_due"],
            "all_due_stored": res["all_due_stored"]}))
        return 0 if all(checks) else 1
    finally:
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
