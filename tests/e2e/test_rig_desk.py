"""The radio at the desk: a headless site with the CI-V radio simulator and a
headless desk logged in to it; Hamlib's rigctl at the desk's
rigctld-compatible port reads and tunes the radio at the site, and a user
without the right to control the rig is refused with a message."""
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from dalv import Headless, free_port, tempdir, write_ini
from simport import SimPort
from test_rig import RIGCTL, Station, cwnet_read, running_line


class Desk:
    def __init__(self, d, port, user):
        self.a_path = os.path.join(d, "A")
        self.rigctld_port = free_port()
        write_ini(d, {
            "Keyer1": {"KeyerPortDevice": "sim:" + self.a_path, "WordsPerMinute": 25, "AudioOutputDevice": "None"},
            "Network1": {"Functionality": 1, "DiagnosticFlags": 0x10},  # verbose: ping results
            "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": user, "Callsign": "DL1ABC"},
            "RigControl1": {"RigctldPort": self.rigctld_port},
        })
        self.p = Headless(d)
        self.p.wait_for("Keyer thread running")

    def rigctl(self, *args, timeout=20):
        return subprocess.run([RIGCTL, "-m", "2", "-r", "127.0.0.1:%d" % self.rigctld_port, *args],
                              capture_output=True, text=True, timeout=timeout)

    def wait_f(self, hz, timeout=5.0):
        end = time.monotonic() + timeout
        out = None
        while time.monotonic() < end:
            out = self.rigctl("f").stdout.split()
            if out == [str(hz)]:
                return out
            time.sleep(0.1)
        return out


def site(d, port):
    net = {"Network1": {"Functionality": 2},
           "Network1Server": {"ListeningPort": port, "AcceptUsers": "Redozo:7,Max:3"}}
    st = Station(d, net=net, sweep_rate=5)
    st.p.wait_for(running_line(), timeout=15)
    return st


class DeskRig(unittest.TestCase):
    def test_rigctl_at_the_desk_reads_and_tunes_the_radio_at_the_site(self):
        port = free_port()
        with tempdir() as ds, tempdir() as dd:
            st = site(ds, port)
            desk = None
            try:
                desk = Desk(dd, port, "Redozo")
                self.assertEqual(desk.wait_f(7074000), ["7074000"])
                self.assertEqual(desk.rigctl("m").stdout.split()[0], "CW")
                self.assertEqual(desk.rigctl("v").stdout.split(), ["VFOA"])
                r = desk.rigctl("F", "7030000")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(7030000, st.radio.set_frequencies)  # confirmed before rigctl returned
                self.assertEqual(desk.wait_f(7030000), ["7030000"])
                r = desk.rigctl("M", "USB", "2400")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(st.radio.mode, 0x01)
                st.radio.turn_dial(7012345)  # the dial at the site
                self.assertEqual(desk.wait_f(7012345), ["7012345"])
                t = desk.rigctl("T", "1")
                self.assertIn("Feature not available", t.stdout + t.stderr)
            finally:
                if desk:
                    desk.p.stop()
                st.close()

    def test_a_desk_without_the_right_is_refused_with_a_message(self):
        port = free_port()
        with tempdir() as ds, tempdir() as dd:
            st = site(ds, port)
            desk = None
            try:
                desk = Desk(dd, port, "Max")
                self.assertEqual(desk.wait_f(7074000), ["7074000"])  # reading is for every user
                r = desk.rigctl("F", "7030000")
                self.assertIn("rejected", (r.stdout + r.stderr).lower())  # Hamlib -9
                desk.p.wait_for("Rig: not tuned: you may not control the rig", timeout=5)
                time.sleep(0.3)
                self.assertNotIn(7030000, st.radio.set_frequencies)
                self.assertEqual(desk.rigctl("f").stdout.split(), ["7074000"])
            finally:
                if desk:
                    desk.p.stop()
                st.close()

    def test_a_tune_from_the_desk_waits_for_the_key_up_at_the_site(self):
        port = free_port()
        with tempdir() as ds, tempdir() as dd:
            st = site(ds, port)
            desk = paddle = None
            try:
                desk = Desk(dd, port, "Redozo")
                paddle = SimPort(desk.a_path)
                paddle.set_line("CTS", 1)  # both paddle contacts open
                paddle.set_line("DSR", 1)
                self.assertEqual(desk.wait_f(7074000), ["7074000"])
                desk.p.wait_for("Ping test", timeout=10)  # the latency is measured before keying
                time.sleep(0.5)
                start = len(st.sim.port.snapshot())
                paddle.set_line("DSR", 0)  # dashes from the desk key the site
                self.assertIsNotNone(st.sim.port.wait_level("DTR", 1, timeout=8, start=start))
                result = {}
                tuner = threading.Thread(target=lambda: result.update(r=desk.rigctl("F", "7040000")))
                tuner.start()
                time.sleep(1.0)
                paddle.set_line("DSR", 1)
                tuner.join(10)
                ev = st.sim.port.snapshot()[start:]
            finally:
                if paddle:
                    paddle.close()
                if desk:
                    desk.p.stop()
                st.close()
        want = bytes.fromhex("05") + bytes.fromhex("%010d" % 7040000)[::-1]
        frame = [e.t_us for e in ev if e.kind == "TX" and want in e.value]
        self.assertEqual(result["r"].returncode, 0, result["r"].stdout + result["r"].stderr)
        self.assertEqual(len(frame), 1)
        # Up to the frame, the last keying and PTT edges were key-up: nothing
        # was retuned while the transmitter was keyed.
        for line in ("DTR", "RTS"):
            before = [e for e in ev if e.kind == line and e.t_us <= frame[0]]
            self.assertTrue(before, line)
            self.assertEqual(before[-1].value, 0, line)
        self.assertGreater(frame[0] - [e.t_us for e in ev if e.kind == "DTR" and e.value == 1][0], 900000)


class PeersOfTodaysProtocol(unittest.TestCase):
    """A client of today's protocol at this server, and this desk at a server of
    today's protocol: nothing new reaches the old peer, everything else works."""

    def test_a_client_that_does_not_announce_the_extension_gets_no_rig_state(self):
        port = free_port()
        with tempdir() as ds:
            st = site(ds, port)
            try:
                msgs = {}
                for name, announce in (("today's client", b""), ("this client", bytes([0x40 | 6, 1, 0x04]))):
                    c = socket.create_connection(("127.0.0.1", port))
                    login = b"Redozo,DL0XX\0"
                    c.sendall(bytes([0x40 | 1, len(login)]) + login + announce)
                    buf = bytearray()
                    got = cwnet_read(c, time.monotonic() + 1.5, buf)
                    st.radio.turn_dial(7012345 if announce else 7023456)
                    got += cwnet_read(c, time.monotonic() + 1.0, buf)
                    msgs[name] = got
                    c.close()
            finally:
                st.close()
        old = msgs["today's client"]
        self.assertEqual(old[0], (1, bytes([7, 0x05, 0])))  # offered, not used
        self.assertEqual([c for c, _ in old if c == 22], [])
        self.assertGreater(len([c for c, _ in old if c == 21]), 3, "spectra as before")
        new = [struct.unpack("<Q", p[:8])[0] for c, p in msgs["this client"] if c == 22]
        self.assertEqual(new[:1], [7023456])  # the state at log-in (the dial turned for the first client)
        self.assertIn(7012345, new)           # and the dial turned
        states = [p for c, p in msgs["this client"] if c == 22]
        self.assertEqual({len(p) for p in states}, {17})
        self.assertTrue(any(p[16] != 0xFF for p in states), "the radio's S-meter reading goes with the state")

    def test_this_desk_at_a_server_of_todays_protocol(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with tempdir() as dd:
            desk = None
            try:
                desk = Desk(dd, port, "Redozo")
                listener.settimeout(10)
                conn, _ = listener.accept()
                buf = bytearray()
                got = cwnet_read(conn, time.monotonic() + 1.0, buf)
                self.assertEqual(got[0][0], 1)
                welcome = b"Welcome Redozo. You may talk,transmit,control the rig.\0"
                conn.sendall(bytes([0x40 | 1, 3, 7, 0, 0, 0x40 | 4, len(welcome)]) + welcome)
                desk.p.wait_for("> Welcome Redozo", timeout=5)
                r = desk.rigctl("F", "7030000")
                f = desk.rigctl("f")
                got += cwnet_read(conn, time.monotonic() + 1.0, buf)
                conn.close()
            finally:
                if desk:
                    desk.p.stop()
                listener.close()
        self.assertEqual(sorted({c for c, _ in got}), [1, 16])  # the log-in and keying tails only
        self.assertIn("Feature not available", r.stdout + r.stderr)
        self.assertNotEqual(f.stdout.split(), ["7030000"])
        desk.p.wait_for("Rig: not tuned: the server does not offer rig control over the network", timeout=1)


if __name__ == "__main__":
    unittest.main()
