"""A new user's first start in the window, under Xvfb with real mouse clicks
and typing (xdotool): from an empty settings folder, the I/O Config tab says
what to choose first; the key's and the radio's port are typed into their
fields, "Apply new settings and Start" is clicked, and the paddle then keys
the simulated radio port. No file is written or edited by the test; the
program saves the choices itself."""
import os
import time
import unittest

from dalv import edges, read_ini, tempdir
from simport import SimPort
from test_window import HAVE_X, Window, Xvfb

# Where the window (600 x 419 at its first start) has these controls; the
# window tests check that these places still hit them.
MORSE_KEY_PORT = (400, 66)
RADIO_PORT = (400, 93)
APPLY_AND_START = (400, 336)


@unittest.skipUnless(HAVE_X, "needs Xvfb and xdotool")
class FirstStartInTheWindow(unittest.TestCase):
    def test_empty_folder_to_a_station_that_keys(self):
        x = Xvfb()
        try:
            with tempdir() as parent:
                d = os.path.join(parent, "station")  # not there yet: the program creates it
                run = os.path.join(parent, "run")
                os.mkdir(run, 0o700)
                a_path, b_path = os.path.join(parent, "A"), os.path.join(parent, "B")
                w = Window(x, d, run)
                try:
                    wid = w.find("^Dalvenor")
                    w.xdo("windowfocus", "--sync", wid)
                    time.sleep(0.5)
                    for place, device in ((MORSE_KEY_PORT, a_path), (RADIO_PORT, b_path)):
                        w.xdo("mousemove", "--window", wid, *place, "click", 1)
                        w.xdo("key", "ctrl+a")
                        w.xdo("type", "--delay", "5", "sim:" + device)
                        w.xdo("key", "Tab")
                    w.xdo("mousemove", "--window", wid, *APPLY_AND_START, "click", 1)
                    radio = SimPort(b_path, connect_timeout=15.0)
                    paddle = SimPort(a_path, connect_timeout=15.0)
                    try:
                        paddle.set_line("CTS", 1)  # both contacts open (inverted inputs)
                        paddle.set_line("DSR", 1)
                        time.sleep(0.5)
                        start = len(radio.snapshot())
                        paddle.set_line("CTS", 0)  # the dot paddle held
                        time.sleep(1.0)
                        paddle.set_line("CTS", 1)
                        time.sleep(0.3)
                        rises = [e for e in edges(radio.snapshot()[start:], "DTR") if e[1] == 1]
                    finally:
                        paddle.close()
                        radio.close()
                finally:
                    w.stop()
                self.assertGreaterEqual(len(rises), 8, "the paddle keyed the radio port: %r\n%s" % (rises, w.output))
                ini = read_ini(os.path.join(d, "Dalvenor.ini"))
                self.assertEqual(ini["Keyer1"]["KeyerPortDevice"], "sim:" + a_path, w.output)
                self.assertEqual(ini["Keyer1"]["RadioPortDevice"], "sim:" + b_path, w.output)
        finally:
            x.stop()


if __name__ == "__main__":
    unittest.main()
