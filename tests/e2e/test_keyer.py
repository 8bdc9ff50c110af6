"""The keyer thread of the real program, driven through simulated serial ports.

The keyer port is sim:A (paddle on CTS = dot, DSR = dash, both inverted: a
line that is not asserted reads as a closed contact), the radio port sim:B
(DTR keys the transmitter, RTS is PTT)."""
import os
import time
import unittest

from dalv import HiccupProbe, Headless, check_elements, edges, marks_and_spaces, tempdir, write_ini
from simport import SimPort

TICK_MS = 2.0
# Edges fall on the tick nearest their ideal time: half a tick, plus scheduling jitter.
EDGE_TOL_MS = 1.5


class KeyerRig:
    """A headless copy with its two simulated ports connected."""

    def __init__(self, d, keyer=None, extra_args=()):
        self.a_path = os.path.join(d, "A")
        self.b_path = os.path.join(d, "B")
        cfg = {"KeyerPortDevice": "sim:" + self.a_path, "RadioPortDevice": "sim:" + self.b_path,
               "WordsPerMinute": 25, "AudioOutputDevice": "None"}
        cfg.update(keyer or {})
        write_ini(d, {"Keyer1": cfg})
        self.p = Headless(d, *extra_args)
        self.p.wait_for("Keyer thread running")
        self.a = SimPort(self.a_path)
        self.b = SimPort(self.b_path)
        self.b.wait_for(lambda e: e.kind == "RTS")  # greeting

    def open_contacts(self):
        self.a.set_line("CTS", 1)
        self.a.set_line("DSR", 1)
        time.sleep(0.1)

    def close(self):
        rc = self.p.stop()
        self.a.close()
        self.b.close()
        return rc


class PaddleKeying(unittest.TestCase):
    def test_held_dot_gives_48ms_elements_and_ptt_hang(self):
        with tempdir() as d, HiccupProbe() as probe:
            rig = KeyerRig(d)
            try:
                rig.open_contacts()
                start = len(rig.b.snapshot())
                t_close = rig.a.set_line("CTS", 0)
                time.sleep(1.0)
                rig.a.set_line("CTS", 1)
                time.sleep(0.9)
                ev = rig.b.snapshot()[start:]
            finally:
                self.assertEqual(rig.close(), 0)
                probe.stop()
            dtr = edges(ev, "DTR")
            rts = edges(ev, "RTS")
            marks, spaces = marks_and_spaces(dtr)
            self.assertGreaterEqual(len(marks), 10)
            check_elements(self, dtr, 48.0, EDGE_TOL_MS, probe, "held dot")
            # Each edge within one tick of its ideal time on the 48 ms grid
            # (later only as far as the machine held the keyer up).
            t0 = dtr[0][0]
            for i, (t, _) in enumerate(dtr):
                self.assertAlmostEqual((t - t0) / 1000.0, 48.0 * i, delta=EDGE_TOL_MS + probe.allowance_ms(t0, t),
                                       msg="edge %d" % i)
            # The first mark starts one TX delay (25 ms) after PTT, within a tick of the close.
            self.assertEqual(rts[0][1], 1)
            self.assertAlmostEqual((dtr[0][0] - rts[0][0]) / 1000.0, 25.0,
                                   delta=TICK_MS / 2 + EDGE_TOL_MS + probe.allowance_ms(rts[0][0], dtr[0][0]))
            self.assertLess((rts[0][0] - t_close) / 1000.0, 2 * TICK_MS + 3 + probe.allowance_ms(rts[0][0]))
            # PTT drops 500 ms after the last key-up.
            self.assertEqual(rts[-1][1], 0)
            self.assertAlmostEqual((rts[-1][0] - dtr[-1][0]) / 1000.0, 500.0,
                                   delta=TICK_MS + EDGE_TOL_MS + probe.allowance_ms(dtr[-1][0], rts[-1][0]))
            self.assertEqual(len(rts), 2)

    def test_stuck_dash_stops_after_5s_and_contact_closed_at_start_is_ignored(self):
        with tempdir() as d:
            rig = KeyerRig(d)
            try:
                # No controller line set yet: both contacts read closed since the
                # start and must not key anything.
                time.sleep(1.0)
                self.assertEqual([e for e in rig.b.snapshot() if e.kind == "DTR" and e.value == 1], [])
                rig.open_contacts()
                start = len(rig.b.snapshot())
                t_close = rig.a.set_line("DSR", 0)
                time.sleep(6.0)
                ev = rig.b.snapshot()[start:]
                rig.a.set_line("DSR", 1)
            finally:
                rig.close()
            dtr = edges(ev, "DTR")
            last_fall = [t for t, v in dtr if v == 0][-1]
            self.assertGreater((last_fall - t_close) / 1e6, 4.8)
            self.assertLess((last_fall - t_close) / 1e6, 5.3)
            self.assertEqual(dtr[-1][1], 0)

    def test_txd_sidetone_while_keyed_and_none_while_paused(self):
        with tempdir() as d:
            rig = KeyerRig(d, {"SidetoneOnTXD": 480})
            try:
                rig.open_contacts()
                t0 = rig.a.set_line("DSR", 0)
                time.sleep(0.5)
                rig.a.set_line("DSR", 1)
                time.sleep(0.3)
                keyed = rig.a.tx_bytes(since_us=t0)
                rig.p.command("ESC")
                rig.p.wait_for("TX paused")
                t1 = rig.a.set_line("DSR", 0)
                time.sleep(0.5)
                rig.a.set_line("DSR", 1)
                time.sleep(0.2)
                paused = rig.a.tx_bytes(since_us=t1)
                b_ev = [e for e in rig.b.snapshot() if e.t_us >= t1]
            finally:
                rig.close()
            self.assertGreater(len(keyed), 100)
            self.assertEqual(set(keyed), {0xF0})
            self.assertEqual(paused, b"")
            self.assertEqual([e for e in b_ev if e.kind == "DTR" and e.value == 1], [])  # no keying while paused

    def test_memory_paris_paris_at_20wpm(self):
        with tempdir() as d:
            rig = KeyerRig(d, {"WordsPerMinute": 20, "Memory1": "PARIS PARIS "})
            try:
                rig.open_contacts()
                start = len(rig.b.snapshot())
                mark = rig.p.mark()
                rig.p.command("F1")
                rig.p.wait_for("[ TX MEM #1 ]", since=mark)
                rig.p.wait_for("[ idle ]", timeout=15, since=mark)
                ev = rig.b.snapshot()[start:]
            finally:
                rig.close()
            dtr = edges(ev, "DTR")
            marks, spaces = marks_and_spaces(dtr)
            span = (dtr[-1][0] - dtr[0][0]) / 1000.0
            # Two words of 50 dots at 60 ms, less the final word gap of 7 dots.
            self.assertAlmostEqual(span, 93 * 60.0, delta=93 * 60.0 * 0.002)
            self.assertAlmostEqual(sum(marks), 44 * 60.0, delta=44 * 60.0 * 0.002)
            self.assertEqual(len(marks), 2 * 14)


class PortFailures(unittest.TestCase):
    def test_keyer_port_that_cannot_be_opened(self):
        with tempdir() as d:
            write_ini(d, {"Keyer1": {"KeyerPortDevice": "/nonexistent/ttyUSB9", "AudioOutputDevice": "None"}})
            p = Headless(d)
            line = p.wait_for("Could not open serial port")
            self.assertTrue(line.startswith("keyer: "), line)
            self.assertIn("'/nonexistent/ttyUSB9'", line)
            p.wait_for("Status [ off ]")
            time.sleep(0.3)
            self.assertIsNone(p.proc.poll())
            self.assertEqual(p.stop(), 0)

    def test_unplugged_adapter_reports_once_and_does_not_spin(self):
        with tempdir() as d:
            master, slave = os.openpty()
            dev = os.ttyname(slave)
            os.close(slave)
            write_ini(d, {"Keyer1": {"KeyerPortDevice": dev, "AudioOutputDevice": "None"}})
            p = Headless(d)
            try:
                p.wait_for("Keyer thread running")
                time.sleep(0.3)
                os.close(master)  # the adapter is gone
                p.wait_for(lambda l: l.startswith("error:") and dev in l)
                cpu0 = cpu_seconds(p.proc.pid)
                time.sleep(2.0)
                cpu = cpu_seconds(p.proc.pid) - cpu0
                self.assertIsNone(p.proc.poll())
            finally:
                p.stop()
            self.assertEqual(len([l for l in p.lines if l.startswith("error:")]), 1)
            self.assertLess(cpu, 0.5)  # a spinning thread would use ~2 s


class SimControllers(unittest.TestCase):
    """A sim: controller that goes away is an unplugged port; each controller event is logged."""

    def test_controller_gone_keys_nothing_and_a_new_one_must_open_the_contacts_first(self):
        with tempdir() as d:
            rig = KeyerRig(d)
            try:
                rig.open_contacts()
                rig.p.wait_for("controller connected")
                mark = rig.p.mark()
                start = len(rig.b.snapshot())
                rig.a.close()  # the controller goes: its lines would read 0, both paddles closed
                rig.p.wait_for("controller gone", since=mark)
                time.sleep(2.0)
                gone_ev = rig.b.snapshot()[start:]
                # A new controller starts with its lines at 0 (closed contacts):
                # nothing keys until they have been seen open.
                mark = rig.p.mark()
                rig.a = SimPort(rig.a_path)
                rig.p.wait_for("controller connected", since=mark)
                time.sleep(0.5)
                closed_ev = rig.b.snapshot()[start:]
                rig.open_contacts()
                t = rig.a.set_line("CTS", 0)
                hit = rig.b.wait_for(lambda e: e.kind == "DTR" and e.value == 1 and e.t_us > t, timeout=2.0)
                rig.a.set_line("CTS", 1)
            finally:
                rig.close()
            self.assertEqual([e for e in gone_ev if e.kind in ("DTR", "RTS") and e.value == 1], [])
            self.assertEqual([e for e in closed_ev if e.kind in ("DTR", "RTS") and e.value == 1], [])
            self.assertIsNotNone(hit, "the replugged controller keys once its contacts opened")
            self.assertEqual(len([l for l in rig.p.lines if "controller gone" in l]), 1)

    def test_second_controller_is_refused_with_one_log_line(self):
        with tempdir() as d:
            rig = KeyerRig(d)
            try:
                mark = rig.p.mark()
                other = SimPort(rig.a_path)
                line = rig.p.wait_for("another controller was refused", since=mark)
                other.close()
                rig.open_contacts()  # the first one still works
                t = rig.a.set_line("CTS", 0)
                hit = rig.b.wait_for(lambda e: e.kind == "DTR" and e.value == 1 and e.t_us > t, timeout=2.0)
                rig.a.set_line("CTS", 1)
            finally:
                rig.close()
            self.assertIn(rig.a_path, line)
            self.assertIsNotNone(hit)


class PortsThatComeBack(unittest.TestCase):
    """Headless, a serial port missing at start or unplugged later is tried again every 2 s."""

    def _replug(self, link):
        master, slave = os.openpty()
        dev = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(dev, link)
        return master

    def _key_once(self, a_path):
        a = SimPort(a_path)
        try:
            a.set_line("CTS", 1)
            a.set_line("DSR", 1)
            time.sleep(0.1)
            t = a.set_line("CTS", 0)
            hit = a.wait_for(lambda e: e.kind == "RTS" and e.value == 1 and e.t_us > t, timeout=2.0)
            a.set_line("CTS", 1)
            return hit
        finally:
            a.close()

    def test_missing_radio_port_appears_then_is_unplugged_and_replugged(self):
        with tempdir() as d:
            a_path = os.path.join(d, "A")
            link = os.path.join(d, "radio")
            # Keying on the keyer port's RTS, so the sim: controller sees it.
            write_ini(d, {"Keyer1": {"KeyerPortDevice": "sim:" + a_path, "RadioPortDevice": link,
                                     "CwKeyingSignal": 2, "PTTControlSignal": 0, "TxDelayTime_ms": 0,
                                     "AudioOutputDevice": "None"}})
            p = Headless(d)
            masters = []
            try:
                line = p.wait_for("Could not open serial port")
                self.assertIn("No such file or directory; ", line)
                p.wait_for("trying the serial ports again every 2 s")
                time.sleep(2.5)  # retries with the same reason stay silent
                masters.append(self._replug(link))
                mark = p.mark()
                p.wait_for("Keyer thread running again", timeout=5, since=mark)
                self.assertIsNotNone(self._key_once(a_path))
                mark = p.mark()
                os.close(masters.pop())  # unplugged
                p.wait_for(lambda l: l.startswith("error:") and "is gone" in l, since=mark)
                p.wait_for("trying the serial ports again", since=mark)
                masters.append(self._replug(link))
                p.wait_for("Keyer thread running again", timeout=5, since=mark)
                self.assertIsNotNone(self._key_once(a_path))
            finally:
                rc = p.stop()
                for m in masters:
                    os.close(m)
            self.assertEqual(rc, 0)
            self.assertEqual(len([l for l in p.lines if "Could not open serial port" in l]), 1)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main(verbosity=2)
