"""Remote keying between two real headless copies on loopback.

The server (radio site) keys its transmitter on DTR of sim:B with PTT on RTS.
The client (operator's desk) has its paddle on sim:A (CTS dot, DSR dash, both
inverted) and its own keying line on sim:C, which shows when the client keyed,
so every edge at B can be compared with the same edge at C."""
import os
import signal
import time
import unittest

from dalv import HiccupProbe, Headless, elements, free_port, edges, marks_and_spaces, tempdir, write_ini
from simport import SimPort

TICK_MS = 2.0
LATENCY_MS = 250  # the Latency_ms setting: the largest part of the keying latency here
VERBOSE = 0x14    # connect/disconnect log and verbose network messages




class Server:
    def __init__(self, d, port):
        self.dir = d
        self.b_path = os.path.join(d, "B")
        write_ini(d, {
            "Keyer1": {"RadioPortDevice": "sim:" + self.b_path, "AudioOutputDevice": "None"},
            "Network1": {"Functionality": 2, "DiagnosticFlags": VERBOSE},
            "Network1Server": {"ListeningPort": port, "Latency_ms": LATENCY_MS, "AcceptUsers": "Max:0,Redozo:7"},
        })
        self.start()

    def start(self):
        self.p = Headless(self.dir)
        self.p.wait_for("Server: thread running")
        self.b = SimPort(self.b_path)
        self.b.wait_for(lambda e: e.kind == "RTS")  # greeting

    def stop(self, sig=signal.SIGTERM):
        rc = self.p.stop(sig)
        self.b.close()
        return rc


class Client:
    def __init__(self, d, port, user="Redozo", callsign="DL1ABC"):
        self.a_path = os.path.join(d, "A")
        self.c_path = os.path.join(d, "C")
        write_ini(d, {
            "Keyer1": {"KeyerPortDevice": "sim:" + self.a_path, "RadioPortDevice": "sim:" + self.c_path,
                       "WordsPerMinute": 25, "AudioOutputDevice": "None"},
            "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE},
            "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": user, "Callsign": callsign},
        })
        self.p = Headless(d)
        self.p.wait_for("Keyer thread running")
        self.a = SimPort(self.a_path)
        self.c = SimPort(self.c_path)
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)  # both paddle contacts open
        self.a.set_line("DSR", 1)

    def stop(self, sig=signal.SIGTERM):
        rc = self.p.stop(sig)
        self.a.close()
        self.c.close()
        return rc


WELCOME = "> Welcome Redozo. You may talk,transmit,control the rig."


def dots(client, seconds):
    """Holds the dot paddle; returns the index of C's events before it."""
    start = len(client.c.snapshot())
    client.a.set_line("CTS", 0)
    time.sleep(seconds)
    client.a.set_line("CTS", 1)
    return start


class RemoteKeying(unittest.TestCase):
    def test_paddle_dots_reappear_on_the_server_after_the_latency(self):
        with tempdir() as ds, tempdir() as dc, HiccupProbe() as probe:
            port = free_port()
            server = Server(ds, port)
            client = None
            try:
                client = Client(dc, port)
                client.p.wait_for(WELCOME)
                server.p.wait_for("Server1: user Redozo (DL1ABC) logged in, permissions 7")
                time.sleep(1.2)  # the first key-down then carries no duration
                b_start = len(server.b.snapshot())
                c_start = dots(client, 0.6)
                time.sleep(LATENCY_MS / 1000.0 + 0.8)  # replay plus PTT hang time
                c_dtr = edges(client.c.snapshot()[c_start:], "DTR")
                b_ev = server.b.snapshot()[b_start:]
            finally:
                if client:
                    self.assertEqual(client.stop(), 0)
                self.assertEqual(server.stop(), 0)
                probe.stop()
            b_dtr = edges(b_ev, "DTR")
            b_rts = edges(b_ev, "RTS")
            self.assertGreaterEqual(len(c_dtr), 12, c_dtr)
            self.assertEqual(len(b_dtr), len(c_dtr), (b_dtr, c_dtr))
            # Each edge at B follows its edge at C by the same latency.
            offsets = [(tb - tc) / 1000.0 for (tb, _), (tc, _) in zip(b_dtr, c_dtr)]
            self.assertGreaterEqual(offsets[0], LATENCY_MS - 1)
            self.assertLess(offsets[0], LATENCY_MS + 15)
            for (b, c) in zip(b_dtr, c_dtr):
                self.assertEqual(b[1], c[1])
            # Each element as long at B as at C, each mark 48 ms; off by more
            # only as far as the machine held a keyer thread up meanwhile.
            b_marks, b_spaces = marks_and_spaces(b_dtr)
            c_marks, c_spaces = marks_and_spaces(c_dtr)
            for i, ((got, b0, b1), (want, c0, c1)) in enumerate(zip(elements(b_dtr), elements(c_dtr))):
                machine = probe.allowance_ms(b0, b1, c0, c1)
                self.assertAlmostEqual(got, want, delta=3.0 + machine, msg="marks %s vs %s, spaces %s vs %s"
                                       % (b_marks, c_marks, b_spaces, c_spaces))
                if i % 2 == 0:
                    self.assertAlmostEqual(got, 48.0, delta=3.0 + probe.allowance_ms(b0, b1))
            # PTT at the server: on before the first mark, off after the hang time.
            self.assertEqual([v for _, v in b_rts], [1, 0])
            self.assertAlmostEqual((b_rts[-1][0] - b_dtr[-1][0]) / 1000.0, 500.0,
                                   delta=TICK_MS + 1 + probe.allowance_ms(b_dtr[-1][0], b_rts[-1][0]))

    def test_client_killed_mid_dash_leaves_no_carrier(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = Server(ds, port)
            try:
                client = Client(dc, port)
                client.p.wait_for(WELCOME)
                time.sleep(1.2)  # the first key-down then carries no duration
                b_start = len(server.b.snapshot())
                t_down = client.a.set_line("DSR", 0)  # dash paddle held ...
                time.sleep(0.1)
                client.stop(signal.SIGKILL)  # ... when the client dies
                t_kill = time.monotonic_ns() // 1000
                time.sleep(LATENCY_MS / 1000.0 + 1.2)
                b_ev = server.b.snapshot()[b_start:]
            finally:
                self.assertEqual(server.stop(), 0)
            b_dtr = edges(b_ev, "DTR")
            b_rts = edges(b_ev, "RTS")
            # Its session ends with its connection: nothing it sent is replayed
            # any more, so the dash, killed before its latency had passed,
            # never goes on the air (or, on a slow machine, ends at the kill).
            self.assertIn([v for _, v in b_dtr], ([], [1, 0]), b_dtr)
            self.assertIn([v for _, v in b_rts], ([], [1, 0]), b_rts)
            if b_dtr:
                self.assertLess((b_dtr[-1][0] - t_kill) / 1000.0, 60.0, (b_dtr, b_rts, t_kill, t_down))


class Login(unittest.TestCase):
    def test_unknown_user_is_refused(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = Server(ds, port)
            client = None
            try:
                client = Client(dc, port, user="Mallory")
                server.p.wait_for("log-in of unknown user 'Mallory' refused")
                client.p.wait_for("Client: recv() returned 0 (disconnected?)")
                time.sleep(0.3)
                self.assertFalse([l for l in client.p.lines if "> Welcome" in l])
                self.assertFalse([l for l in server.p.lines if "logged in" in l])
            finally:
                if client:
                    client.stop()
                server.stop()

    def test_client_reconnects_after_a_server_restart_and_keys_again(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = Server(ds, port)
            client = None
            try:
                client = Client(dc, port)
                client.p.wait_for(WELCOME)
                mark = client.p.mark()
                self.assertEqual(server.stop(), 0)
                t_stop = time.monotonic()
                server.start()
                client.p.wait_for(WELCOME, timeout=8.0, since=mark)
                self.assertLess(time.monotonic() - t_stop, 6.0)
                time.sleep(1.2)
                b_start = len(server.b.snapshot())
                dots(client, 0.3)
                time.sleep(LATENCY_MS / 1000.0 + 0.3)
                b_dtr = edges(server.b.snapshot()[b_start:], "DTR")
            finally:
                if client:
                    self.assertEqual(client.stop(), 0)
                server.stop()
            marks, _ = marks_and_spaces(b_dtr)
            self.assertGreaterEqual(len(marks), 3, b_dtr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
