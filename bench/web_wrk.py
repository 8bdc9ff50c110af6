#!/usr/bin/env python3
"""Web load while a CwNet client keys, run by hand (not a test).

A real headless radio-site server (receiver: a 700 Hz tone with noise, keying
line DTR on sim:B) and a real headless client logged in as Redozo, keying
dots from its paddle on sim:A in holds of 4 s; meanwhile `wrk -c 2` fetches
/LiveData.htm for the given time. Reports wrk's requests per second, the
server's CPU share over the run (user + system time from /proc), and the
keying at B against the client's own line C: every edge's latency and the
worst mark/space error (tolerance 3 ms, latency setting 250 ms).

    python3 bench/web_wrk.py [--bin build/dalvenor] [--seconds 30] [--connections 2]
"""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402 (after the path set-up)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dalvenor"))
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--connections", type=int, default=2)
    args = ap.parse_args()
    dalv.BIN = os.path.abspath(args.bin)
    import test_network as tn
    from webtools import LATENCY_MS, WebServer, cpu_seconds
    with dalv.tempdir() as ds, dalv.tempdir() as dc:
        port = dalv.free_port()
        server = WebServer(ds, port)
        client = tn.Client(dc, port)
        try:
            client.p.wait_for(tn.WELCOME)
            time.sleep(1.2)
            b_start = len(server.b.snapshot())
            c_start = len(client.c.snapshot())
            stop = threading.Event()

            def key():
                while not stop.is_set():
                    client.a.set_line("CTS", 0)
                    stop.wait(4.0)
                    client.a.set_line("CTS", 1)
                    stop.wait(0.3)

            keyer = threading.Thread(target=key, daemon=True)
            cpu0, t0 = cpu_seconds(server.pid()), time.monotonic()
            keyer.start()
            url = "http://127.0.0.1:%d/LiveData.htm?user=Redozo&call=DL1ABC" % port
            wrk = subprocess.run(["wrk", "-t", "2", "-c", str(args.connections), "-d", "%ds" % args.seconds,
                                  "--latency", url], capture_output=True, text=True, timeout=args.seconds + 60)
            stop.set()
            keyer.join()
            cpu1, t1 = cpu_seconds(server.pid()), time.monotonic()
            time.sleep(LATENCY_MS / 1000.0 + 0.8)
            b_ev = server.b.snapshot()[b_start:]
            c_ev = client.c.snapshot()[c_start:]
        finally:
            client.stop()
            server.stop()
    print(wrk.stdout)
    b = dalv.edges(b_ev, "DTR")
    c = dalv.edges(c_ev, "DTR")
    offsets = [(tb - tc) / 1000.0 for (tb, _), (tc, _) in zip(b, c)]
    bm, bs = dalv.marks_and_spaces(b)
    cm, cs = dalv.marks_and_spaces(c)
    # The keying byte codes a duration in steps of 1, 4 or 16 ms; the long
    # pauses between holds are rounded to 16 ms, so each length is judged
    # against max(3 ms, its code step + 2 ms), and an edge may run early by
    # one coarse step plus a tick at either end (20 ms).
    def step(ms):
        return 1 if ms <= 31 else (4 if ms <= 156 else 16)
    errors = [abs(g - w) for g, w in zip(bm + bs, cm + cs)]
    excess = [abs(g - w) - max(3.0, step(w) + 2.0) for g, w in zip(bm + bs, cm + cs)]
    mark_err = max(abs(g - w) for g, w in zip(bm, cm))
    rps = [l for l in wrk.stdout.splitlines() if "Requests/sec" in l]
    print("server CPU: %.1f %% of one core over %.1f s" % (100.0 * (cpu1 - cpu0) / (t1 - t0), t1 - t0))
    print("keying: %d edges at B, %d at C; latency %.1f..%.1f ms; worst mark error %.2f ms, worst length error "
          "%.2f ms; %s" % (len(b), len(c), min(offsets), max(offsets), mark_err, max(errors),
                           "WITHIN tolerance" if len(b) == len(c) and max(excess) <= 0 and
                           min(offsets) >= LATENCY_MS - 20 and max(offsets) < LATENCY_MS + 15
                           else "OUT OF TOLERANCE"))
    print(rps[0].strip() if rps else "no wrk figure")


if __name__ == "__main__":
    main()
