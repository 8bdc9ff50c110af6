"""Rig control of the real program against the CI-V radio simulator: polling,
scope spectra (also to a logged-in network client), the rigctld-compatible
port with Hamlib's own rigctl, bad input on the radio port, keying on the
same port while the scope streams."""
import os
import random
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

from dalv import HiccupProbe, Headless, check_elements, edges, free_port, marks_and_spaces, tempdir, write_ini
from civsim import CivSim, POINTS
from simport import SimPort

RIGCTL = "rigctl"
EDGE_TOL_MS = 1.5


class Station:
    """A headless copy whose radio port is the simulator (sim: port, or a pty)."""

    def __init__(self, d, keyer=None, rig=None, net=None, pty=False, **radio):
        self.a_path = os.path.join(d, "A")
        self.b_path = os.path.join(d, "B")
        self.rigctld_port = free_port()
        self.sim = CivSim.on_pty(**radio) if pty else None
        cfg = {"KeyerPortDevice": "sim:" + self.a_path,
               "RadioPortDevice": self.sim.device if pty else "sim:" + self.b_path,
               "WordsPerMinute": 25, "AudioOutputDevice": "None"}
        cfg.update(keyer or {})
        sections = {"Keyer1": cfg, "RigControl1": {"RigctldPort": self.rigctld_port}}
        sections["RigControl1"].update(rig or {})
        sections.update(net or {})
        write_ini(d, sections)
        self.p = Headless(d)
        self.p.wait_for("Keyer thread running")
        if not pty:
            self.sim = CivSim.on_sim_port(self.b_path, **radio)
        self.radio = self.sim.radio

    def rigctl(self, *args, timeout=20):
        return subprocess.run([RIGCTL, "-m", "2", "-r", "127.0.0.1:%d" % self.rigctld_port, *args],
                              capture_output=True, text=True, timeout=timeout)

    def close(self):
        rc = self.p.stop()
        self.sim.close()
        return rc


def running_line(model="IC-7300"):
    return lambda l: "RigControl: %s," % model in l and l.startswith("info:")


class PollingAndLog(unittest.TestCase):
    def test_identifies_reads_frequency_and_mode_and_logs_in_columns(self):
        with tempdir() as d:
            st = Station(d, rig={"TrafficMonitorOptions": 1, "RejectMessagesInLog": 1 << 15}, sweep_rate=10)
            try:
                line = st.p.wait_for(running_line(), timeout=15)
                self.assertTrue(line.endswith("RigControl: IC-7300, 7074.0 kHz, CW"), line)
                self.assertTrue(st.radio.wait_scope_on())
                lines = list(st.p.lines)
            finally:
                self.assertEqual(st.close(), 0)
            civ = [l[5:] for l in lines if l.startswith("civ: ")]
            header = "; Nr hh:mm:ss.s tr len CiV |pre| to fm parameters..  postamble=FD"
            self.assertIn(header, civ)
            numbered = re.compile(r"^[ \d]{4} \d\d:\d\d:\d\d\.\d (TX|RX) [0-9A-F]{3} ((?:[0-9A-F]{2} )+)(\.\. )? +"
                                  r"\((.+?)\)(?: +; (.*))?$")
            rows = [numbered.match(l) for l in civ if l and l[0] != ";" and l[5:16].strip() and l[16:18] in ("TX", "RX")]
            self.assertTrue(rows and all(rows), civ[:20])
            by_text = {r.group(5): r for r in rows}
            self.assertEqual(by_text["get radio ID"].group(2), "FE FE 94 E0 19 00 FD ")
            self.assertEqual(by_text["rig=IC-7300"].group(2), "FE FE E0 94 19 00 94 FD ")
            self.assertEqual(by_text["7074000.0 Hz"].group(4), "VFO freq")
            self.assertIn("span=25000 Hz", by_text)
            # Columns: sequence in 0-3, time from 5, direction at 16, length at 19, bytes from 23.
            l = [c for c in civ if c.endswith("; get radio ID")][0]
            self.assertEqual(l[16:23], "TX 007 ")
            self.assertEqual(l[23:26], "FE ")
            self.assertFalse([c for c in civ if "(wform)" in c])  # rejected by the mask

    def test_ng_replies_cost_nothing_and_silent_radio_one_line_per_state(self):
        with tempdir() as d:
            st = Station(d, ng=("2714", "2715", "2716", "2718", "2719"))
            try:
                st.p.wait_for(running_line(), timeout=10)
                self.assertTrue(st.radio.wait_scope_on())
                ng_lines = [l for l in st.p.lines if "timed out" in l]
            finally:
                st.close()
            self.assertEqual(ng_lines, [])
        with tempdir() as d:
            st = Station(d, silent=True)
            try:
                time.sleep(14)
                out = list(st.p.lines)
                alive = st.rigctl("v")
            finally:
                self.assertEqual(st.close(), 0)
            timeouts = [l.split(" ", 2)[2] for l in out if "timed out waiting" in l]
            self.assertTrue(timeouts)
            self.assertEqual(len(timeouts), len(set(timeouts)), timeouts)  # never the same line twice
            self.assertLessEqual(len(timeouts), 3)
            self.assertEqual(alive.stdout.strip(), "VFOA")

    def test_watchdog_restarts_a_scope_that_stops(self):
        with tempdir() as d:
            st = Station(d, sweep_rate=20)
            try:
                st.p.wait_for(running_line(), timeout=10)
                self.assertTrue(st.radio.wait_scope_on())
                time.sleep(1)
                starts = st.radio.count("2711")
                st.radio.sweep_rate = 0  # the scope stops without a word
                t0 = time.monotonic()
                ok = st.radio.wait(lambda: st.radio.count("2711") > starts, timeout=20)
                elapsed = time.monotonic() - t0
                st.p.wait_for("Remote spectrum timeout", timeout=2)
            finally:
                st.close()
            self.assertTrue(ok)
            self.assertGreater(elapsed, 10.5)  # 6000 nominal ms at 50 per 100 ms tick: 12 s
            self.assertLess(elapsed, 15.0)


def cwnet_read(sock, until, buf):
    """Parses CwNet messages from sock until time until: list of (cmd, payload)."""
    out = []
    sock.settimeout(0.1)
    while time.monotonic() < until:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            data = None
        if data == b"":
            break
        if data:
            buf.extend(data)
        while buf:
            h = buf[0]
            form = h & 0xC0
            if form == 0x00:
                out.append((h & 0x3F, b""))
                del buf[:1]
            elif form == 0x40:
                if len(buf) < 2 or len(buf) < 2 + buf[1]:
                    break
                n = buf[1]
                out.append((h & 0x3F, bytes(buf[2:2 + n])))
                del buf[:2 + n]
            elif form == 0x80:
                if len(buf) < 3:
                    break
                n = buf[1] | buf[2] << 8
                if len(buf) < 3 + n:
                    break
                out.append((h & 0x3F, bytes(buf[3:3 + n])))
                del buf[:3 + n]
            else:
                del buf[:1]
    return out


class SpectraToClients(unittest.TestCase):
    def test_logged_in_client_gets_the_assembled_spectra_and_a_stranger_none(self):
        port = free_port()
        net = {"Network1": {"Functionality": 2}, "Network1Server": {"ListeningPort": port, "AcceptUsers": "Max:0,Redozo:7"}}
        with tempdir() as d:
            st = Station(d, net=net, sweep_rate=30)
            try:
                st.p.wait_for(running_line(), timeout=15)
                self.assertTrue(st.radio.wait_scope_on())
                stranger = socket.create_connection(("127.0.0.1", port))
                client = socket.create_connection(("127.0.0.1", port))
                login = b"Redozo,DL0XX\0"
                client.sendall(bytes([0x40 | 1, len(login)]) + login)
                buf = bytearray()
                t0 = time.monotonic()
                msgs = cwnet_read(client, t0 + 4.0, buf)
                sent = list(st.radio.sweeps)
                strange = cwnet_read(stranger, time.monotonic() + 0.2, bytearray())
                client.close()
                stranger.close()
            finally:
                st.close()
        spectra = [p for c, p in msgs if c == 21]
        # 30 sweeps/s for about 4 s (less the login), all assembled and sent.
        self.assertGreater(len(spectra), 80)
        self.assertEqual([c for c, _ in strange if c == 21], [])
        expect = {tuple(max(-127, min(127, a)) for a in s) for s in sent}
        for p in spectra:
            n, zero, spacing, first = struct.unpack("<HHff", p[:12])
            self.assertEqual((n, zero, len(p)), (POINTS, 0, POINTS + 12))
            self.assertAlmostEqual(first, 7074000 - 25000, delta=1)
            self.assertAlmostEqual(spacing, 50000 / (POINTS - 1), places=3)
            bins = struct.unpack("<%db" % n, p[12:])
            self.assertIn(bins, expect)
        self.assertTrue(any(max(struct.unpack("<%db" % POINTS, p[12:])) == 127 for p in spectra))


class Rigctld(unittest.TestCase):
    def test_rigctl_reads_and_sets_frequency_and_mode_and_ptt_is_refused(self):
        with tempdir() as d:
            st = Station(d, keyer={"PTTControlSignal": 9}, sweep_rate=5)
            try:
                st.p.wait_for(running_line(), timeout=15)
                self.assertEqual(st.rigctl("f").stdout.split(), ["7074000"])
                self.assertEqual(st.rigctl("F", "7030000").returncode, 0)
                self.assertTrue(st.radio.wait(lambda: 7030000 in st.radio.set_frequencies, 3))
                self.assertEqual(st.rigctl("f").stdout.split(), ["7030000"])
                st.radio.turn_dial(7012345)
                time.sleep(0.4)
                self.assertEqual(st.rigctl("f").stdout.split(), ["7012345"])
                self.assertEqual(st.rigctl("m").stdout.split(), ["CW", "1200"])
                self.assertEqual(st.rigctl("M", "CW", "500").returncode, 0)
                self.assertTrue(st.radio.wait(lambda: (st.radio.mode, st.radio.filter) == (3, 2), 3))
                self.assertEqual(st.rigctl("m").stdout.split(), ["CW", "500"])
                rts_before = [e for e in st.sim.port.snapshot() if e.kind in ("RTS", "DTR")]
                t = st.rigctl("T", "1")
                time.sleep(0.5)
                rts_after = [e for e in st.sim.port.snapshot() if e.kind in ("RTS", "DTR")]
                self.assertEqual(st.rigctl("t").stdout.split(), ["0"])
            finally:
                st.close()
            self.assertIn("Feature not available", t.stdout + t.stderr)
            self.assertEqual(rts_after, rts_before)  # nothing keyed

    def test_a_port_another_program_holds_is_named_with_what_to_do(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        with tempdir() as d:
            st = Station(d, rig={"RigctldPort": port}, sweep_rate=5)
            try:
                line = st.p.wait_for("rigctld: cannot listen on port %d" % port, timeout=15)
                self.assertIn("address already in use", line)
                self.assertIn("another copy of this program or a running rigctld holds it", line)
                held.close()  # the other program ends: the port is taken on the next try
                st.p.wait_for("rigctld: listening on 127.0.0.1:%d" % port, timeout=10)
                st.p.wait_for(running_line(), timeout=15)
                st.rigctld_port = port
                self.assertEqual(st.rigctl("f").stdout.split(), ["7074000"])
            finally:
                held.close()
                self.assertEqual(st.close(), 0)

    def test_twenty_clients_and_garbage_cost_nothing_else(self):
        with tempdir() as d:
            st = Station(d, sweep_rate=5)
            try:
                st.p.wait_for(running_line(), timeout=15)
                rnd = random.Random(7)
                bad = []
                for i in range(5):
                    s = socket.create_connection(("127.0.0.1", st.rigctld_port))
                    s.sendall(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 3000))))
                    bad.append(s)
                half = socket.create_connection(("127.0.0.1", st.rigctld_port))
                half.sendall(b"F 70")  # disconnects mid-command
                half.close()
                procs = [subprocess.Popen([RIGCTL, "-m", "2", "-r", "127.0.0.1:%d" % st.rigctld_port, "f", "m"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                         for _ in range(20)]
                outs = [p.communicate(timeout=30)[0].split() for p in procs]
                for s in bad:
                    s.close()
                after = st.rigctl("f").stdout.split()
                sets = list(st.radio.set_frequencies)
            finally:
                self.assertEqual(st.close(), 0)
            self.assertEqual(outs, [["7074000", "CW", "1200"]] * 20)
            self.assertEqual(after, ["7074000"])
            self.assertEqual(sets, [])  # no garbage became a set-frequency command


class RadioPortInput(unittest.TestCase):
    def test_bad_input_stores_nothing_wrong(self):
        with tempdir() as d:
            st = Station(d, sweep_rate=5)
            try:
                st.p.wait_for(running_line(), timeout=15)
                rnd = random.Random(11)
                r = st.radio
                junk = [
                    bytes(rnd.randrange(256) for _ in range(3000)),
                    bytes.fromhex("FEFEE09400"),                        # truncated, then restarted by FE FE
                    bytes.fromhex("FEFEE094000040"),
                    bytes.fromhex("FEFE98E0000000000909FD"),           # another radio's address
                    bytes.fromhex("FEFE00940000") + b"\x11" * 2100 + b"\xFD",  # 2048+ bytes without FD
                    b"\xFE\xFE\x00\x94\x00" + b"\x99" * 3000,            # no end at all ...
                ]
                for j in junk:
                    r.send_raw(j)
                    time.sleep(0.05)
                time.sleep(0.5)
                f_after_junk = st.rigctl("f").stdout.split()
                r.turn_dial(14025000)  # ... until a good frame follows
                time.sleep(0.5)
                f_after_good = st.rigctl("f").stdout.split()
            finally:
                self.assertEqual(st.close(), 0)
            self.assertEqual(f_after_junk, ["7074000"])
            self.assertEqual(f_after_good, ["14025000"])

    def test_keying_on_dtr_keeps_its_tolerances_while_the_scope_streams(self):
        for label, radio in (("30 sweeps/s", {"sweep_rate": 30}), ("flood", {"flood": True})):
            with self.subTest(label), tempdir() as d, HiccupProbe() as probe:
                st = Station(d, **radio)
                a = SimPort(st.a_path)
                try:
                    st.p.wait_for(running_line(), timeout=15)
                    self.assertTrue(st.radio.wait_scope_on())
                    a.set_line("CTS", 1)
                    a.set_line("DSR", 1)
                    time.sleep(0.2)
                    start = len(st.sim.port.snapshot())
                    n_sweeps = len(st.radio.sweeps)
                    a.set_line("CTS", 0)  # dot paddle held for 1.5 s
                    time.sleep(1.5)
                    a.set_line("CTS", 1)
                    time.sleep(0.3)
                    ev = st.sim.port.snapshot()[start:]
                    n_sweeps = len(st.radio.sweeps) - n_sweeps
                finally:
                    a.close()
                    st.close()
                    probe.stop()
                dtr = edges(ev, "DTR")
                marks, spaces = marks_and_spaces(dtr)
                self.assertGreaterEqual(len(marks), 14)
                self.assertGreater(n_sweeps, 40)
                check_elements(self, dtr, 48.0, EDGE_TOL_MS, probe, "keying beside the scope, " + label)


class TermiosPath(unittest.TestCase):
    def test_radio_on_a_pseudo_terminal(self):
        with tempdir() as d:
            st = Station(d, pty=True, sweep_rate=10)
            try:
                st.p.wait_for(running_line(), timeout=15)
                self.assertTrue(st.radio.wait_scope_on())
                self.assertEqual(st.rigctl("F", "10110000").returncode, 0)
                self.assertTrue(st.radio.wait(lambda: 10110000 in st.radio.set_frequencies, 3))
            finally:
                self.assertEqual(st.close(), 0)


if __name__ == "__main__":
    unittest.main()
