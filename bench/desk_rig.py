#!/usr/bin/env python3
"""The radio at the desk, figures of the real programs, run by hand.

A headless site (server) has its radio port on the CI-V simulator
(tests/tools/civsim.py, sim: port; the same port keys the transmitter on DTR
with PTT on RTS), and a headless desk (client) on loopback has its own
rigctld-compatible port. Measured:

1. desk tune: a logger at the desk sends "F <hz>"; from then to the
   set-frequency frame (05h) on the site's radio port (the sim port's TX time
   stamp, CLOCK_MONOTONIC like time.monotonic_ns here), and to the desk's
   "RPRT 0" (sent once the radio confirmed). The loopback round trip is a
   few tens of microseconds, so these are the figures "beyond" it;
2. the dial turned at the site (a transceive report from the simulator) until
   the desk's "f" answers the new frequency (polled every millisecond);
3. the desk's "f" alone: COUNT requests on one connection;
4. remote keying while a logger at the desk tunes at --tune-rate steps a
   second (with HoldTuningWhileKeyed as --hold says): the desk's paddle is
   worked as in remote_keying.py for --keying seconds and every mark and
   space at the site is judged against the desk's own keying line with the
   same rules (bench/remote_keying.py's analysis).

    python3 bench/desk_rig.py [--bin build/dalvenor] [--count 200] [--keying 60] [--tune-rate 20] [--hold 0|1]
"""
import argparse
import json
import os
import random
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

from dalv import Headless, free_port, write_ini  # noqa: E402
from civsim import CivSim  # noqa: E402
from simport import SimPort, now_us  # noqa: E402
import remote_keying as RK  # noqa: E402

LATENCY_MS = 250


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def summary(name, values):
    return "%-44s median %6.2f  p95 %6.2f  p99 %6.2f  max %6.2f  (%d)" % (
        name, statistics.median(values), pct(values, 95), pct(values, 99), max(values), len(values))


class Logger:
    """One rigctld connection at the desk."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.settimeout(5)
        self.buf = b""

    def ask(self, line):
        self.s.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            self.buf += self.s.recv(256)
        reply, self.buf = self.buf.split(b"\n", 1)
        return reply.decode()

    def close(self):
        self.s.close()


class Stations:
    def __init__(self, root, hold):
        ds, dc = os.path.join(root, "site"), os.path.join(root, "desk")
        os.makedirs(ds)
        os.makedirs(dc)
        port = free_port()
        self.rigctld_port = free_port()
        self.latency_ms = LATENCY_MS
        write_ini(ds, {
            "Keyer1": {"RadioPortDevice": "sim:" + os.path.join(ds, "B"), "AudioOutputDevice": "None",
                       "TxHangTime_ms": RK.HANG_MS},
            "Network1": {"Functionality": 2, "DiagnosticFlags": RK.VERBOSE},
            "Network1Server": {"ListeningPort": port, "Latency_ms": LATENCY_MS, "AcceptUsers": "Redozo:7"},
            "RigControl1": {"RigctldPort": 0, "HoldTuningWhileKeyed": hold},
        })
        write_ini(dc, {
            "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(dc, "A"),
                       "RadioPortDevice": "sim:" + os.path.join(dc, "C"), "RadioCIVAddress": -1,
                       "WordsPerMinute": 25, "TxHangTime_ms": RK.HANG_MS, "AudioOutputDevice": "None"},
            "Network1": {"Functionality": 1, "DiagnosticFlags": RK.VERBOSE},
            "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                               "Callsign": "DL1ABC"},
            "RigControl1": {"RigctldPort": self.rigctld_port},
        })
        self.server = Headless(ds)
        self.server.wait_for("Keyer thread running")
        self.sim = CivSim.on_sim_port(os.path.join(ds, "B"), sweep_rate=10)
        self.radio = self.sim.radio
        self.b = self.sim.port
        self.server.wait_for("RigControl: IC-7300", timeout=20)
        self.client = Headless(dc)
        self.client.wait_for("Keyer thread running")
        self.a = SimPort(os.path.join(dc, "A"))
        self.c = SimPort(os.path.join(dc, "C"))
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)
        self.a.set_line("DSR", 1)
        self.client.wait_for(RK.WELCOME, timeout=15)
        self.wpm = 25

    def stop(self):
        rcs = (self.client.stop(), self.server.stop())
        for p in (self.a, self.c):
            p.close()
        self.sim.close()
        return rcs


def tune_figures(st, count):
    log = Logger(st.rigctld_port)
    end = time.monotonic() + 10
    while log.ask("f") != str(st.radio.frequency) and time.monotonic() < end:
        time.sleep(0.05)
    to_frame, to_reply = [], []
    for i in range(count):
        hz = 7000000 + 100 * (i % 500) + 10
        want = bytes.fromhex("05") + bytes.fromhex("%010d" % hz)[::-1]
        start = len(st.b.snapshot())
        t0 = now_us()
        r = log.ask("F %d" % hz)
        t1 = now_us()
        ev = st.b.wait_for(lambda e: e.kind == "TX" and want in e.value, timeout=2, start=start)
        if r == "RPRT 0":
            to_reply.append((t1 - t0) / 1000.0)
        if ev:
            to_frame.append((ev.t_us - t0) / 1000.0)
        time.sleep(random.uniform(0.02, 0.12))
    dial = []
    for i in range(count // 4):
        hz = 14000000 + 1000 * i + 70
        t0 = now_us()
        st.radio.turn_dial(hz)
        while log.ask("f") != str(hz):
            if now_us() - t0 > 2000000:
                break
            time.sleep(0.001)
        else:
            dial.append((now_us() - t0) / 1000.0)
        time.sleep(random.uniform(0.02, 0.12))
    f_only = []
    for i in range(count * 5):
        t0 = now_us()
        log.ask("f")
        f_only.append((now_us() - t0) / 1000.0)
        if i % 50 == 0:
            time.sleep(0.003)
    log.close()
    return to_frame, to_reply, dial, f_only


def keying_while_tuning(st, seconds, rate):
    stop = threading.Event()
    sent = [0]

    def tuner():
        log = Logger(st.rigctld_port)
        k = 0
        while not stop.is_set():
            t = time.monotonic()
            log.ask("F %d" % (7020000 + 10 * (k % 200)))
            k += 1
            sent[0] = k
            time.sleep(max(0.0, 1.0 / rate - (time.monotonic() - t)))
        log.close()

    th = threading.Thread(target=tuner, daemon=True)
    if rate > 0:  # 0: the same keying without tuning, for comparison
        th.start()
    holds = RK.Pair.key(st, seconds, 1)
    stop.set()
    if rate > 0:
        th.join(5)
    r = RK.analyse(st, holds)
    r["tune_requests"] = sent[0]
    r["frames_05_at_site"] = sum(1 for e in st.b.snapshot() if e.kind == "TX" and "FEFE94E005" in e.value.hex().upper())
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--keying", type=float, default=60)
    ap.add_argument("--tune-rate", type=float, default=20)
    ap.add_argument("--hold", type=int, default=1)
    a = ap.parse_args()
    os.environ["DALVENOR_BIN"] = a.bin
    import dalv
    dalv.BIN = a.bin
    with tempfile.TemporaryDirectory(prefix="dalvenor-bench-") as d:
        st = Stations(d, a.hold)
        try:
            to_frame, to_reply, dial, f_only = tune_figures(st, a.count)
            r = keying_while_tuning(st, a.keying, a.tune_rate) if a.keying > 0 else None
        finally:
            st.stop()
    print(summary("desk F -> CI-V set frame at the site, ms", to_frame))
    print(summary("desk F -> RPRT 0 (radio confirmed), ms", to_reply))
    print(summary("dial at the site -> desk f shows it, ms", dial))
    print(summary("desk f answered, ms", f_only))
    if r:
        keys = ("pass", "elements_judged", "out_of_tolerance", "one_edge_displaced", "err_p50_ms", "err_p99_ms",
                "err_max_ms", "counts_equal", "marks_outside_ptt", "offset_min_ms", "tune_requests",
                "frames_05_at_site")
        print("keying while tuning at %.0f/s (hold %d): %s" % (a.tune_rate, a.hold,
                                                             json.dumps({k: r.get(k) for k in keys})))


if __name__ == "__main__":
    main()
