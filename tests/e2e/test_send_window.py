"""Typing to send in the real window under Xvfb with real key events
(xdotool): typed text keys the simulated radio port in order, Backspace takes
back a character not yet sent, Page Up raises the speed, Escape stops it all."""
import os
import time
import unittest

from dalv import edges, marks_and_spaces, tempdir, write_ini
from simport import SimPort
import test_window


@unittest.skipUnless(test_window.HAVE_X, "needs Xvfb and xdotool")
class TypingToSend(unittest.TestCase):
    SETTINGS = {"ComPort_IN": 1, "RadioControlAndKeyingPort": 2, "LaunchOnStart": 1, "CwViaShiftAndControlKey": 0,
                "WordsPerMinute": 20, "TxHangTime_ms": 100, "SpeedStep": 5, "AudioOutputDevice": "None",
                "AudioInputDevice": "None"}

    def test_typed_text_backspace_speed_key_and_escape(self):
        x = test_window.Xvfb()
        self.addCleanup(x.stop)
        with tempdir() as d:
            a_path, b_path = os.path.join(d, "A"), os.path.join(d, "B")
            os.mkdir(os.path.join(d, "run"), 0o700)
            write_ini(d, {"Keyer1": dict(self.SETTINGS, KeyerPortDevice="sim:" + a_path,
                                         RadioPortDevice="sim:" + b_path)})
            w = test_window.Window(x, d, os.path.join(d, "run"))
            a = b = None
            try:
                wid = w.find(r"^Dalvenor \[1\]$")
                a, b = SimPort(a_path), SimPort(b_path)
                a.set_line("CTS", 1)  # both paddle contacts open
                a.set_line("DSR", 1)
                time.sleep(0.3)
                w.xdo("windowfocus", "--sync", wid)
                w.xdo("key", "alt+n")  # the Send tab; its type-ahead field takes the keys
                time.sleep(0.4)

                # Six dashes typed, the last one taken back before it went out.
                t0 = a.send_raw("")
                w.xdo("type", "tttttt")
                w.xdo("key", "BackSpace")
                time.sleep(2.6)  # five T at 20 wpm: 5 x 6 dots of 60 ms
                ev = [e for e in b.snapshot() if e.t_us > t0]
                marks, _ = marks_and_spaces(edges(ev, "DTR"))
                self.assertEqual(len(marks), 5, "marks %r" % marks)
                for m in marks:
                    self.assertAlmostEqual(m, 180.0, delta=4.0)

                # Page Up: 5 wpm faster, a dot of 48 ms.
                w.xdo("key", "Prior")
                time.sleep(0.2)
                t1 = a.send_raw("")
                w.xdo("type", "e")
                time.sleep(0.5)
                marks, _ = marks_and_spaces(edges([e for e in b.snapshot() if e.t_us > t1], "DTR"))
                self.assertEqual(len(marks), 1)
                self.assertAlmostEqual(marks[0], 48.0, delta=4.0)

                # Escape (the pause) stops typed-ahead text at once.
                w.xdo("type", "tttttttttt")
                time.sleep(0.5)
                w.xdo("key", "Escape")
                time.sleep(0.2)
                t2 = a.send_raw("")
                time.sleep(1.5)
                self.assertEqual(test_window.rises_after(b, t2), [], "keying went on after Escape")
            finally:
                w.stop()
                for port in (a, b):
                    if port:
                        port.close()


if __name__ == "__main__":
    unittest.main()
