"""Tuning the radio at the site from the desk's window, under Xvfb: the site's
window has the CI-V simulator on its radio port, the desk's window is logged
in to it. Typed (Enter), arrow, wheel and click tuning at the desk move the
simulated radio, and both readouts (read through each copy's
rigctld-compatible port, which answers from the same values) follow it; a
click on the site's own waterfall tunes as well."""
import os
import subprocess
import time
import unittest

from dalv import free_port, tempdir
from civsim import CivSim
from test_trx_window import HAVE_X, Window, Xvfb
from test_rig import RIGCTL

# Where the controls are in an 820 x 640 window with the TRX tab shown.
VFO_Y = 72
WATERFALL_Y = 420
# The frequency scale spans 50 kHz around the radio's frequency over the
# picture's width (x = 5 .. 815).
PICTURE_LEFT, PICTURE_WIDTH = 5, 810


def rigctl_f(port):
    out = subprocess.run([RIGCTL, "-m", "2", "-r", "127.0.0.1:%d" % port, "f"], capture_output=True, text=True,
                         timeout=20).stdout.split()
    return int(out[0]) if out and out[0].isdigit() else None


def until(pred, timeout=6.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


@unittest.skipUnless(HAVE_X, "needs Xvfb, xdotool and xwd")
class DeskWindow(unittest.TestCase):
    def test_typed_arrow_wheel_and_click_tuning_at_the_desk_move_the_radio(self):
        x = Xvfb()
        port, site_rig, desk_rig = free_port(), free_port(), free_port()
        with tempdir() as ds, tempdir() as dc:
            b = os.path.join(ds, "B")
            site = desk = sim = None
            try:
                site = Window(ds, x.display, {
                    "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(ds, "A"), "RadioPortDevice": "sim:" + b},
                    "Network1": {"Functionality": 2},
                    "Network1Server": {"ListeningPort": port, "AcceptUsers": "Redozo:7"},
                    "RigControl1": {"RigctldPort": site_rig},
                }, left=0)
                sim = CivSim.on_sim_port(b, sweep_rate=10)
                radio = sim.radio
                self.assertTrue(radio.wait_scope_on(timeout=20))
                desk = Window(dc, x.display, {
                    "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(dc, "A")},
                    "Network1": {"Functionality": 1},
                    "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                       "Callsign": "DL1ABC"},
                    "RigControl1": {"RigctldPort": desk_rig},
                }, left=860)
                desk.show_trx_tab()
                site.show_trx_tab()
                self.assertTrue(until(lambda: rigctl_f(desk_rig) == 7074000))

                def both_show(hz):
                    return until(lambda: radio.frequency == hz and rigctl_f(desk_rig) == hz and
                                 rigctl_f(site_rig) == hz)

                # Typed, then Enter.
                desk.xdo("mousemove", "--window", desk.id, "400", str(VFO_Y), "click", "1")
                desk.xdo("key", "--window", desk.id, "ctrl+a")
                desk.xdo("type", "--window", desk.id, "7.030 MHz")
                desk.xdo("key", "--window", desk.id, "Return")
                self.assertTrue(both_show(7030000), "typed: radio %d" % radio.frequency)
                # Up with the caret before the kilohertz digit of "   7.03000 MHz" (Enter
                # shows the value understood in the field's own form).
                desk.xdo("key", "--window", desk.id, "End", *["Left"] * 7, "Up")
                self.assertTrue(both_show(7031000), "arrow: radio %d" % radio.frequency)
                # One notch of the wheel over the window, the field keeping the focus and
                # its caret before the kilohertz digit of "   7.03100 MHz".
                desk.xdo("key", "--window", desk.id, "End", *["Left"] * 7)
                desk.xdo("mousemove", "--window", desk.id, "400", "200", "click", "4")
                self.assertTrue(both_show(7032000), "wheel: radio %d" % radio.frequency)
                time.sleep(1.5)
                # A click on the waterfall: the frequency under the pointer.
                before = radio.frequency
                desk.xdo("mousemove", "--window", desk.id, "610", str(WATERFALL_Y), "click", "1")
                want = before - 25000 + (610 - PICTURE_LEFT + 0.5) * 50000 / PICTURE_WIDTH
                self.assertTrue(until(lambda: abs(radio.frequency - want) < 300), "click: radio %d, want %d" %
                                (radio.frequency, want))
                self.assertTrue(both_show(radio.frequency))
                # And on the site's own waterfall, once its spectrum is centred on the radio again.
                time.sleep(1.5)
                before = radio.frequency
                site.xdo("mousemove", "--window", site.id, "210", str(WATERFALL_Y), "click", "1")
                want = before - 25000 + (210 - PICTURE_LEFT + 0.5) * 50000 / PICTURE_WIDTH
                self.assertTrue(until(lambda: abs(radio.frequency - want) < 300), "site click: radio %d, want %d" %
                                (radio.frequency, want))
                self.assertTrue(until(lambda: rigctl_f(desk_rig) == radio.frequency))
            finally:
                for w in (desk, site):
                    if w:
                        w.close()
                if sim:
                    sim.close()
                x.close()


if __name__ == "__main__":
    unittest.main()
