#!/usr/bin/env python3
"""Rig control figures of the real program, run by hand.

Starts `dalvenor --headless` with its radio port on the CI-V simulator
(tests/tools/civsim.py, sim: port) streaming the scope at --rate sweeps/s and
the rigctld-compatible port on loopback, then measures:

1. latency of a set-frequency: a client on the rigctld port sends "F <hz>";
   from that moment to the "RPRT 0" reply, and to the 05h frame appearing on
   the radio port (the sim port's TX time stamp, CLOCK_MONOTONIC like
   time.monotonic_ns here). The program serves the port on its 100 ms tick,
   so the figures spread over one tick;
2. CPU of the whole program (utime + stime from /proc/PID/stat) for
   --seconds with the scope streaming, and as long with the scope quiet.

    python3 bench/rig_latency.py [--bin build/dalvenor] [--count 50] [--rate 30] [--seconds 10]
"""
import argparse
import os
import random
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

from dalv import Headless, free_port, write_ini  # noqa: E402
from civsim import CivSim  # noqa: E402
from simport import now_us  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/dalvenor")
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--rate", type=float, default=30)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    os.environ["DALVENOR_BIN"] = a.bin
    import dalv
    dalv.BIN = a.bin
    with tempfile.TemporaryDirectory(prefix="dalvenor-bench-") as d:
        port = free_port()
        write_ini(d, {"Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(d, "A"),
                                 "RadioPortDevice": "sim:" + os.path.join(d, "B"), "AudioOutputDevice": "None"},
                      "RigControl1": {"RigctldPort": port}})
        p = Headless(d)
        p.wait_for("Keyer thread running")
        sim = CivSim.on_sim_port(os.path.join(d, "B"), sweep_rate=a.rate)
        try:
            p.wait_for("RigControl: IC-7300", timeout=20)
            sim.radio.wait_scope_on()
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(2)
            reply_ms, port_ms = [], []
            for i in range(a.count):
                hz = 7000000 + 100 * i
                want = bytes.fromhex("05") + bytes.fromhex("%010d" % hz)[::-1]
                start = len(sim.port.snapshot())
                t0 = now_us()
                s.sendall(b"F %d\n" % hz)
                buf = b""
                while not buf.endswith(b"\n"):
                    buf += s.recv(64)
                t1 = now_us()
                ev = sim.port.wait_for(lambda e: e.kind == "TX" and want in e.value, timeout=2, start=start)
                reply_ms.append((t1 - t0) / 1000.0)
                if ev:
                    port_ms.append((ev.t_us - t0) / 1000.0)
                time.sleep(random.uniform(0.02, 0.12))  # land anywhere in the 100 ms tick
            s.close()
            c0 = cpu_seconds(p.proc.pid)
            time.sleep(a.seconds)
            busy = (cpu_seconds(p.proc.pid) - c0) / a.seconds * 100
            n0 = len(sim.radio.sweeps)
            sim.radio.sweep_rate = 0
            time.sleep(0.5)
            c0 = cpu_seconds(p.proc.pid)
            time.sleep(a.seconds)
            quiet = (cpu_seconds(p.proc.pid) - c0) / a.seconds * 100
        finally:
            p.stop()
            sim.close()
    print("F -> RPRT 0 reply   ms: median %.1f  p95 %.1f  max %.1f  (%d)" % (
        statistics.median(reply_ms), pct(reply_ms, 95), max(reply_ms), len(reply_ms)))
    if port_ms:
        print("F -> CI-V frame on port ms: median %.1f  p95 %.1f  max %.1f  (%d of %d seen)" % (
            statistics.median(port_ms), pct(port_ms, 95), max(port_ms), len(port_ms), a.count))
    print("program CPU: %.1f %% with the scope at %.0f sweeps/s (%d sweeps), %.1f %% with it quiet" % (
        busy, a.rate, n0, quiet))


if __name__ == "__main__":
    main()
