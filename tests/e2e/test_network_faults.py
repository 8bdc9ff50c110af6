"""Remote keying under faults, with real headless copies on loopback.

- Dead link: the server freezes (SIGSTOP; its connection stays open, nothing
  arrives any more). The client says so within a few seconds, closes the link
  and, once the server runs again, logs in again by itself.
- Stalled stream: the client freezes in the middle of a dash. The server's
  transmitter (DTR of sim:B) drops at most 100 ms past the last word it heard,
  not after the 500 ms hang time.
- Flood: 200 peers from 200 loopback addresses (127.0.0.2 to 127.0.0.201; half
  send garbage, half say nothing, each reopens its connection once closed).
  A client logged in before the flood keys through it, and a client started
  during the flood logs in within 5 s. The server's CPU share is reported.
"""
import os
import random
import signal
import socket
import sys
import threading
import time
import unittest

from dalv import Headless, free_port, edges, tempdir, write_ini
from simport import SimPort

LATENCY_MS = 250
VERBOSE = 0x14
STALL_MS = 100           # a mark outlives its silent sender by at most this beyond the latency
WELCOME = "> Welcome Redozo. You may talk,transmit,control the rig."
FLOOD_PEERS = 200
FLOOD_S = 12.0
LOGIN_WITHIN_S = 5.0


def report(text):
    print("measured: " + text, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_ini(d, port, flags=VERBOSE):
    write_ini(d, {
        "Keyer1": {"RadioPortDevice": "sim:" + os.path.join(d, "B"), "AudioOutputDevice": "None"},
        "Network1": {"Functionality": 2, "DiagnosticFlags": flags},
        "Network1Server": {"ListeningPort": port, "Latency_ms": LATENCY_MS, "AcceptUsers": "Max:0,Redozo:7"},
    })


def client_ini(d, port):
    write_ini(d, {
        "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "C"),
                   "WordsPerMinute": 25, "AudioOutputDevice": "None"},
        "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE},
        "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo", "Callsign": "DL1ABC"},
    })


def wait_listening(port, timeout=10.0):
    """True once something accepts connections on the port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def frame(cmd, payload):
    return bytes([0x40 | cmd, len(payload)]) + payload


class Pair:
    """A server with sim:B and a client with its paddle on sim:A and its own
    keying line on sim:C."""

    def __init__(self, ds, dc, port, server_flags=VERBOSE):
        # A port free_port() found may be taken by another socket before the
        # server binds it; the server then says it could not bind, and the
        # pair starts again on a fresh port.
        for attempt in range(3):
            server_ini(ds, port, server_flags)
            self.server = Headless(ds)
            self.b = SimPort(os.path.join(ds, "B"))
            self.b.wait_for(lambda e: e.kind == "RTS")
            if wait_listening(port):
                break
            lines = list(self.server.lines)
            self.server.stop()
            self.b.close()
            if attempt == 2 or not any("could not bind socket" in l or "can't listen on port" in l for l in lines):
                raise AssertionError("nothing listens on %d; the server said:\n%s" % (port, "\n".join(lines)))
            port = free_port()
        self.client_dir = dc
        self.port = port
        self.client = self.a = self.c = None

    def start_client(self):
        client_ini(self.client_dir, self.port)
        self.client = Headless(self.client_dir)
        self.client.wait_for("Keyer thread running")
        self.a = SimPort(os.path.join(self.client_dir, "A"))
        self.c = SimPort(os.path.join(self.client_dir, "C"))
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)  # both paddle contacts open (inverted inputs)
        self.a.set_line("DSR", 1)

    def close(self):
        for p in (self.client, self.server):
            if p and p.proc.poll() is None:
                p.proc.send_signal(signal.SIGCONT)
                p.stop()
        for s in (self.a, self.b, self.c):
            if s:
                s.close()


class DeadLink(unittest.TestCase):
    def test_client_gives_up_a_frozen_server_and_logs_in_again_when_it_runs(self):
        with tempdir() as ds, tempdir() as dc:
            pair = Pair(ds, dc, free_port())
            try:
                pair.start_client()
                pair.client.wait_for(WELCOME)
                mark = pair.client.mark()
                pair.server.proc.send_signal(signal.SIGSTOP)
                t_stop = time.monotonic()
                line = pair.client.wait_for("link dead? Closing it.", timeout=6.0, since=mark)
                t_dead = time.monotonic() - t_stop
                time.sleep(0.5)
                pair.server.proc.send_signal(signal.SIGCONT)
                pair.client.wait_for(WELCOME, timeout=10.0, since=mark)
                t_again = time.monotonic() - t_stop
            finally:
                pair.close()
            report("dead link noticed after %.2f s (%s), logged in again %.2f s after the freeze"
                   % (t_dead, line.split("Client: ")[-1], t_again))
            self.assertGreater(t_dead, 2.8)
            self.assertLess(t_dead, 4.0)
            self.assertLess(t_again, 3.0 + 0.5 + 5.0 + 2.0)


class StalledStream(unittest.TestCase):
    def test_a_client_frozen_mid_dash_leaves_the_mark_short(self):
        with tempdir() as ds, tempdir() as dc:
            pair = Pair(ds, dc, free_port())
            try:
                pair.start_client()
                pair.client.wait_for(WELCOME)
                time.sleep(1.2)  # the first key-down then carries no duration
                b_start = len(pair.b.snapshot())
                c_start = len(pair.c.snapshot())
                pair.a.set_line("DSR", 0)  # the dash paddle ...
                rise = pair.c.wait_for(lambda e: e.kind == "DTR" and e.value == 1, start=c_start)
                time.sleep(max(0.0, 0.09 - (time.monotonic_ns() // 1000 - rise.t_us) / 1e6))
                pair.client.proc.send_signal(signal.SIGSTOP)  # ... when the client freezes
                t_freeze = time.monotonic_ns() // 1000
                time.sleep(LATENCY_MS / 1000.0 + 1.0)
                b_dtr = edges(pair.b.snapshot()[b_start:], "DTR")
                pair.client.proc.send_signal(signal.SIGKILL)
            finally:
                pair.close()
            frozen_after = (t_freeze - rise.t_us) / 1000.0
            self.assertEqual([v for _, v in b_dtr], [1, 0], b_dtr)
            mark = (b_dtr[1][0] - b_dtr[0][0]) / 1000.0
            report("client frozen %.0f ms into a dash: the server's mark lasted %.1f ms" % (frozen_after, mark))
            # The last "key still down" came within 50 ms (and a pass) before
            # the freeze; the mark ends STALL_MS after it, on a 2 ms tick.
            self.assertLessEqual(mark, frozen_after + STALL_MS + 6.0)
            self.assertGreaterEqual(mark, frozen_after - 50.0 - 25.0 + STALL_MS)


class Flood(unittest.TestCase):
    def flood(self, port, stop, counts):
        """One thread per address; garbage senders send 64 random bytes."""
        def peer(i):
            rng = random.Random(i)
            garbage = i % 2 == 0
            addr = "127.0.0.%d" % (2 + i)
            while not stop.is_set():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    s.bind((addr, 0))
                    s.settimeout(2.0)
                    s.connect(("127.0.0.1", port))
                    counts[i] += 1
                    if garbage:
                        s.sendall(bytes([0xC0 | rng.randrange(64)]) + bytes(rng.randrange(256) for _ in range(63)))
                    while not stop.is_set():  # until the server closes it
                        try:
                            if not s.recv(4096):
                                break
                        except socket.timeout:
                            continue
                except OSError:
                    time.sleep(0.01)
                finally:
                    s.close()
        threads = [threading.Thread(target=peer, args=(i,), daemon=True) for i in range(FLOOD_PEERS)]
        for t in threads:
            t.start()
        return threads

    def test_a_client_logs_in_during_a_flood_and_an_established_one_keys_through_it(self):
        with tempdir() as ds, tempdir() as dc:
            pair = Pair(ds, dc, free_port(), server_flags=0)  # no per-connection log lines
            port = pair.port
            stop = threading.Event()
            counts = [0] * FLOOD_PEERS
            threads = []
            established = None
            try:
                # A client logged in before the flood, keying a dot now and then.
                established = socket.create_connection(("127.0.0.1", port), timeout=5,
                                                       source_address=("127.0.0.250", 0))
                established.sendall(frame(1, b"Redozo,DL1EST\0"))
                dots_sent = [0]

                def key_dots():  # a dot every 0.5 s, which also keeps the slot from timing out
                    while not stop.is_set():
                        established.sendall(frame(16, bytes([0x80, 0x24])))
                        dots_sent[0] += 1
                        time.sleep(0.5)
                keying = threading.Thread(target=key_dots, daemon=True)
                keying.start()
                threads.append(keying)
                time.sleep(0.5)
                b_start = len(pair.b.snapshot())
                cpu0, t0 = cpu_seconds(pair.server.proc.pid), time.monotonic()
                threads += self.flood(port, stop, counts)
                time.sleep(2.0)
                start = time.monotonic()
                pair.start_client()
                pair.client.wait_for(WELCOME, timeout=LOGIN_WITHIN_S + 2.0)
                t_login = time.monotonic() - start
                time.sleep(max(0.0, FLOOD_S - (time.monotonic() - t0)))
                cpu1, t1 = cpu_seconds(pair.server.proc.pid), time.monotonic()
                stop.set()
                time.sleep(LATENCY_MS / 1000.0 + 0.1)
                rises = [t for t, v in edges(pair.b.snapshot()[b_start:], "DTR") if v == 1]
                established.settimeout(0.2)
                try:
                    still_open = established.recv(65536) != b""
                except socket.timeout:
                    still_open = True
            finally:
                stop.set()
                for t in threads:  # each ends within its 2 s socket time-out
                    t.join(10.0)
                # Their sockets must be gone: a later test's server may be
                # given one of their ports.
                if established:
                    established.close()
                pair.close()
            cpu_share = 100.0 * (cpu1 - cpu0) / (t1 - t0)
            report("flood of %d addresses for %.1f s: %d connections made; client logged in after %.2f s; "
                   "server CPU %.1f %% of one core; established client: %d of %d dots keyed"
                   % (FLOOD_PEERS, t1 - t0, sum(counts), t_login, cpu_share, len(rises), dots_sent[0]))
            self.assertLess(t_login, LOGIN_WITHIN_S)
            self.assertTrue(still_open, "the established client was closed")
            self.assertGreaterEqual(len(rises), dots_sent[0] - 2)
            self.assertGreater(sum(counts), FLOOD_PEERS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
