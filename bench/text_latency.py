#!/usr/bin/env python3
"""Logger keying through the real program, run by hand (not a test).

A headless copy with its radio port on sim:B (DTR keys, TX delay 0) and its
cwdaemon-compatible UDP port: N times a one-letter datagram ("e") is sent and
the time to the first DTR rise at B is taken (the figure: at most one keyer
tick plus 1 ms at p99); then N times a long text is sent, aborted (ESC 4)
mid-dash, and the time to the DTR fall is taken (within one tick, plus the
simulated port's own delivery). Prints p50, p99 and max of each.

    python3 bench/text_latency.py [--bin build/dalvenor] [--count 200]
"""
import argparse
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
import dalv  # noqa: E402
from simport import SimPort, now_us  # noqa: E402


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dalvenor"))
    ap.add_argument("--count", type=int, default=200)
    args = ap.parse_args()
    d = tempfile.mkdtemp(prefix="dalvenor-bench-")
    port = dalv.free_port()
    dalv.write_ini(d, {"Keyer1": {"RadioPortDevice": "sim:" + d + "/B", "WordsPerMinute": 40,
                                  "TxDelayTime_ms": 0, "TxHangTime_ms": 50, "AudioOutputDevice": "None"},
                       "Network1": {"CwdaemonPort": port}})
    p = dalv.Headless(d, binary=args.bin)
    try:
        p.wait_for("cwdaemon: listening")
        b = SimPort(d + "/B")
        b.wait_for(lambda e: e.kind == "RTS")
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        first, abort = [], []
        for _ in range(args.count):
            start = len(b.snapshot())
            t0 = now_us()
            udp.sendto(b"e", ("127.0.0.1", port))
            e = b.wait_for(lambda e: e.kind == "DTR" and e.value == 1, start=start, timeout=2)
            first.append((e.t_us - t0) / 1000.0)
            time.sleep(0.15)
        for _ in range(args.count):
            start = len(b.snapshot())
            udp.sendto(b"tttt", ("127.0.0.1", port))
            b.wait_for(lambda e: e.kind == "DTR" and e.value == 1, start=start, timeout=2)
            time.sleep(0.05)
            start = len(b.snapshot())
            t0 = now_us()
            udp.sendto(b"\x1b4", ("127.0.0.1", port))
            e = b.wait_for(lambda e: e.kind == "DTR" and e.value == 0, start=start, timeout=2)
            abort.append((e.t_us - t0) / 1000.0)
            time.sleep(0.2)
        for name, v in (("datagram to first key-down", first), ("abort to key-up", abort)):
            print("%s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d)" % (name, pct(v, 50), pct(v, 99), max(v), len(v)))
        udp.close()
        b.close()
    finally:
        p.stop()


if __name__ == "__main__":
    main()
