#!/usr/bin/env python3
"""Latency, traffic and CPU figures of remote keying on loopback, run by hand.

Four measurements, each with real headless copies (the client's paddle on
sim:A, its own keying line on sim:C; the server's transmitter on DTR of sim:B):

1. client send path: a fake server in this script (log-in answer and welcome,
   nothing else) timestamps each CMD_KEYING segment as it arrives
   (time.monotonic_ns, the clock sim ports stamp with). Figures: paddle closed
   at A (the time simport sent "CTS 0") to the arrival of the key-down byte
   (the keyer's tick included; the stream leaves before the TX delay that the
   client's own keying line C waits), and the key-up byte's arrival minus the
   key-down's minus the dot length (the jitter of the send path).
2. end to end: the real server; single dots at least 1.3 s apart (so each key-
   down carries no duration and is replayed exactly L after it arrives):
   DTR rise at B minus the paddle closing at A minus L (this includes the
   server's TX delay, 25 ms by default, like C), and B minus C minus L.
3. bytes per second on the wire, both directions, with the server capturing a
   1 kHz receiver (file:rx.wav) and the client keying a squeeze: a counting
   TCP relay in this script sits between client and server (it adds one hop
   of loopback forwarding, well under a millisecond).
4. server CPU (utime + stime from /proc/PID/stat) with no client, with three
   clients connected and idle, and with the three keying at once.

    python3 bench/net_latency.py [--bin build/dalvenor] [--taps 200]
        [--seconds 30] [--wpm 25] [--latency 250] [--only send,e2e,bytes,cpu]

--latency is the server's Latency_ms (0 = auto-detect). The end-to-end
figures subtract what the latency rule gives: the largest of the setting,
50 ms and the client's ping latency (the largest "pk" the server logged; on
loopback a millisecond or two), and list the "latency in use" the server logged.
"""
import argparse
import os
import random
import select
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

from dalv import free_port  # noqa: E402 (after the path set-up)

LATENCY_MS = 250
CMD_LOGIN, CMD_TEXT, CMD_KEYING = 1, 4, 16


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))] if v else float("nan")


def summary(name, values_ms):
    if not values_ms:
        return "%s: no samples" % name
    return "%s: n=%d p50 %.2f ms, p99 %.2f ms, max %.2f ms, min %.2f ms" % (
        name, len(values_ms), pct(values_ms, 0.5), pct(values_ms, 0.99), max(values_ms), min(values_ms))




def client_ini(d, port, wpm, extra=None):
    from dalv import write_ini
    keyer = {"KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "C"),
             "WordsPerMinute": wpm, "AudioOutputDevice": "None", "AudioInputDevice": "None"}
    keyer.update(extra or {})
    write_ini(d, {"Keyer1": keyer,
                  "Network1": {"Functionality": 1, "DiagnosticFlags": 0x14},
                  "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                     "Callsign": "DL1ABC"}})


def server_ini(d, port, audio=True):
    from dalv import write_ini
    import wavtools as W
    keyer = {"RadioPortDevice": "sim:" + os.path.join(d, "B"), "AudioOutputDevice": "None",
             "AudioInputDevice": "None"}
    if audio:
        rx = os.path.join(d, "rx.wav")
        W.write_wav(rx, W.tone(1000.0, 3.0, -6.0))
        keyer["AudioInputDevice"] = "file:" + rx
    write_ini(d, {"Keyer1": keyer,
                  "Network1": {"Functionality": 2, "DiagnosticFlags": 0x14},
                  "Network1Server": {"ListeningPort": port, "Latency_ms": LATENCY_MS,
                                     "AcceptUsers": "Max:0,Redozo:7"}})


class ClientSide:
    def __init__(self, d, port, wpm, extra=None):
        from dalv import Headless
        from simport import SimPort
        client_ini(d, port, wpm, extra)
        self.p = Headless(d)
        self.p.wait_for("Keyer thread running")
        self.a = SimPort(os.path.join(d, "A"))
        self.c = SimPort(os.path.join(d, "C"))
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)
        self.a.set_line("DSR", 1)

    def tap(self, hold_s=0.01):
        """One dot: the paddle closed briefly; returns the send time (us)."""
        t = self.a.set_line("CTS", 0)
        time.sleep(hold_s)
        self.a.set_line("CTS", 1)
        return t

    def stop(self):
        self.p.stop()
        self.a.close()
        self.c.close()


# ------------------------------------------------------------ 1. send path

class FakeServer:
    """Accepts one client, answers its log-in, timestamps keying segments."""

    def __init__(self):
        from test_network_rules import MessageReader, frame
        self._frame = frame
        self.reader = MessageReader()
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.keying = []  # (arrival_us, bytes)
        self.logged_in = threading.Event()
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        conn, _ = self.lsock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while not self._stop:
            r, _, _ = select.select([conn], [], [], 0.1)
            if not r:
                continue
            data = conn.recv(65536)
            t = time.monotonic_ns() // 1000
            if not data:
                return
            for cmd, payload in self.reader.feed(data):
                if cmd == CMD_LOGIN:
                    conn.sendall(self._frame(CMD_LOGIN, bytes([7, 0, 0])) +
                                 self._frame(CMD_TEXT, b"Welcome Redozo. You may talk,transmit,control the rig.\0"))
                    self.logged_in.set()
                elif cmd == CMD_KEYING:
                    self.keying.append((t, payload))

    def close(self):
        self._stop = True
        self.lsock.close()


def measure_send_path(bin_dir, taps, wpm):
    dot_ms = (1200 + wpm // 2) // wpm
    fake = FakeServer()
    with tempfile.TemporaryDirectory(prefix="dalvenor-nl-") as d:
        cl = ClientSide(d, fake.port, wpm)
        try:
            fake.logged_in.wait(10)
            time.sleep(1.5)
            down, up = [], []
            rng = random.Random(3)
            for _ in range(taps):
                n0 = len(fake.keying)
                c0 = len(cl.c.snapshot())
                t_a = cl.tap()
                time.sleep(0.25 + rng.uniform(0, 0.05))
                segs = fake.keying[n0:]
                downs = [t for t, p in segs if any(b & 0x80 for b in p)]
                ups = [t for t, p in segs if any(not b & 0x80 for b in p)]
                if downs:
                    down.append((downs[0] - t_a) / 1000.0)
                if downs and ups:
                    up.append((ups[0] - downs[0]) / 1000.0 - dot_ms)
        finally:
            cl.stop()
            fake.close()
    print(summary("send path, paddle closed at A -> key-down segment at the server", down))
    print(summary("send path, key-up segment minus key-down segment minus the dot (%d ms): send jitter" % dot_ms, up))


# ------------------------------------------------------------ 2. end to end

def latency_rule(server_lines):
    """(the latency rule's value, the ping latency): max(setting, 50 ms, ping)."""
    pk = [0]
    for l in server_lines:
        if "Ping test, client #1:" in l and "pk = " in l:
            try:
                pk.append(int(l.split("pk = ")[1].split(" ms")[0]))
            except ValueError:
                pass
    return max(LATENCY_MS, 50, max(pk)), max(pk)


def measure_end_to_end(bin_dir, taps, wpm):
    from dalv import Headless, edges
    from simport import SimPort
    with tempfile.TemporaryDirectory(prefix="dalvenor-nl-") as ds, \
            tempfile.TemporaryDirectory(prefix="dalvenor-nl-") as dc:
        port = free_port()
        server_ini(ds, port)
        server = Headless(ds)
        server.wait_for("Server: thread running")
        b = SimPort(os.path.join(ds, "B"))
        b.wait_for(lambda e: e.kind == "RTS")
        cl = ClientSide(dc, port, wpm)
        ab, cb = [], []
        try:
            cl.p.wait_for("> Welcome", timeout=10)
            time.sleep(1.5)
            rng = random.Random(5)
            for _ in range(taps):
                b0, c0 = len(b.snapshot()), len(cl.c.snapshot())
                t_a = cl.tap()
                time.sleep(1.3 + rng.uniform(0, 0.1))  # > 1 s: the key-down carries no duration
                rb = [t for t, v in edges(b.snapshot()[b0:], "DTR") if v == 1]
                rc = [t for t, v in edges(cl.c.snapshot()[c0:], "DTR") if v == 1]
                if rb:
                    ab.append((rb[0] - t_a) / 1000.0)
                if rb and rc:
                    cb.append((rb[0] - rc[0]) / 1000.0)
        finally:
            cl.stop()
            server.stop()
            b.close()
    rule, ping = latency_rule(server.lines)
    in_use = sorted({int(l.split("latency in use ")[1].split(" ms")[0])
                     for l in server.lines if "Remote keying: latency in use " in l})
    print("latency rule: Latency_ms %d, largest ping pk %d ms -> L = %d ms; latency in use logged: %s"
          % (LATENCY_MS, ping, rule, in_use or "none"))
    print(summary("end to end, A -> DTR rise at B, minus L = %d ms" % rule, [x - rule for x in ab]))
    print(summary("end to end, C (client keyed) -> B, minus L", [x - rule for x in cb]))


# ------------------------------------------------------------ 3. bytes

class CountingRelay:
    """127.0.0.1:port -> 127.0.0.1:target, counting bytes each way."""

    def __init__(self, target):
        self.target = target
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.up = self.down = 0  # client->server, server->client
        self._lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.lsock.accept()
        s = socket.create_connection(("127.0.0.1", self.target))
        for x in (c, s):
            x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            r, _, _ = select.select([c, s], [], [], 1.0)
            for x in r:
                data = x.recv(65536)
                if not data:
                    return
                (s if x is c else c).sendall(data)
                with self._lock:
                    if x is c:
                        self.up += len(data)
                    else:
                        self.down += len(data)

    def counts(self):
        with self._lock:
            return self.up, self.down


def measure_bytes(bin_dir, seconds, wpm):
    from dalv import Headless
    from simport import SimPort
    with tempfile.TemporaryDirectory(prefix="dalvenor-nl-") as ds, \
            tempfile.TemporaryDirectory(prefix="dalvenor-nl-") as dc:
        port = free_port()
        server_ini(ds, port, audio=True)
        server = Headless(ds)
        server.wait_for("Server: thread running")
        b = SimPort(os.path.join(ds, "B"))
        relay = CountingRelay(port)
        cl = ClientSide(dc, relay.port, wpm)
        try:
            cl.p.wait_for("> Welcome", timeout=10)
            time.sleep(2.0)
            for label, keying in (("audio, no keying", False), ("audio and a %d wpm squeeze" % wpm, True)):
                u0, d0 = relay.counts()
                t0 = time.monotonic()
                end = t0 + seconds
                while time.monotonic() < end:
                    if keying:  # holds of 3 s: the keyer ignores a contact held over 5 s
                        cl.a.set_line("CTS", 0)
                        cl.a.set_line("DSR", 0)
                        time.sleep(min(3.0, max(0.0, end - time.monotonic())))
                        cl.a.set_line("CTS", 1)
                        cl.a.set_line("DSR", 1)
                        time.sleep(0.2)
                    else:
                        time.sleep(0.5)
                dt = time.monotonic() - t0
                u1, d1 = relay.counts()
                print("bytes on the wire (%s): client->server %.1f B/s, server->client %.1f B/s, total %.1f B/s"
                      % (label, (u1 - u0) / dt, (d1 - d0) / dt, (u1 - u0 + d1 - d0) / dt))
        finally:
            cl.stop()
            server.stop()
            b.close()


# ------------------------------------------------------------ 4. CPU

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def measure_cpu(bin_dir, seconds, wpm):
    from dalv import Headless
    from simport import SimPort
    dirs = [tempfile.TemporaryDirectory(prefix="dalvenor-nl-") for _ in range(4)]
    clients = []
    server = b = None
    try:
        port = free_port()
        server_ini(dirs[0].name, port, audio=True)
        server = Headless(dirs[0].name)
        server.wait_for("Server: thread running")
        b = SimPort(os.path.join(dirs[0].name, "B"))
        pid = server.proc.pid

        def sample(label):
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            c1, t1 = cpu_seconds(pid), time.monotonic()
            print("server CPU (%s): %.2f %% of one core" % (label, 100.0 * (c1 - c0) / (t1 - t0)))

        sample("no client")
        for i in range(3):
            clients.append(ClientSide(dirs[i + 1].name, port, wpm))
            clients[-1].p.wait_for("> Welcome", timeout=10)
        time.sleep(1.0)
        sample("three clients connected, idle")
        stop = threading.Event()

        def work(cl, seed):
            rng = random.Random(seed)
            while not stop.is_set():
                cl.a.set_line("CTS", 0)
                cl.a.set_line("DSR", 0)
                stop.wait(rng.uniform(1.0, 3.0))
                cl.a.set_line("CTS", 1)
                cl.a.set_line("DSR", 1)
                stop.wait(0.2)
        threads = [threading.Thread(target=work, args=(cl, i), daemon=True) for i, cl in enumerate(clients)]
        for t in threads:
            t.start()
        sample("three clients keying a squeeze at %d wpm" % wpm)
        stop.set()
        for t in threads:
            t.join()
    finally:
        for cl in clients:
            cl.stop()
        if server:
            server.stop()
        if b:
            b.close()
        for d in dirs:
            d.cleanup()


def main():
    global LATENCY_MS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--taps", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--wpm", type=int, default=25)
    ap.add_argument("--latency", type=int, default=LATENCY_MS, help="the server's Latency_ms (0 = auto-detect)")
    ap.add_argument("--only", default="send,e2e,bytes,cpu")
    args = ap.parse_args()
    LATENCY_MS = args.latency
    import dalv
    os.environ["DALVENOR_BIN"] = dalv.BIN = os.path.abspath(args.bin)  # dalv read it at its import
    only = args.only.split(",")
    if "send" in only:
        measure_send_path(args.bin, args.taps, args.wpm)
    if "e2e" in only:
        measure_end_to_end(args.bin, max(10, args.taps // 2), args.wpm)
    if "bytes" in only:
        measure_bytes(args.bin, args.seconds, args.wpm)
    if "cpu" in only:
        measure_cpu(args.bin, args.seconds, args.wpm)
    return 0


if __name__ == "__main__":
    sys.exit(main())
