"""The TRX tab of the real window under Xvfb: the radio site's window with the
CI-V simulator on its radio port serves a desk's window over the network;
both show the spectrum and the waterfall moving at the sweep rate, the desk's
waterfall matches the radio site's row for row, in both colour schemes.
Screenshots go to build/screenshots/."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from dalv import BIN, REALTIME, SANITIZE, HiccupProbe, check_elements, edges, free_port, marks_and_spaces, tempdir, write_ini  # noqa: E402
from civsim import CivSim  # noqa: E402
from simport import SimPort  # noqa: E402
from xshot import XShot  # noqa: E402

TICK_MS = 2.0
# As for the keying tests without a window: half a tick plus scheduling jitter.
# A sanitizer build's keyer thread takes several times longer per tick while
# the window draws and the scope streams through it, and may wake one tick late;
# so may a keyer thread the machine grants no real-time priority.
EDGE_TOL_MS = 1.5 + (TICK_MS if SANITIZE or not REALTIME else 0.0)
SWEEP_RATE = 20          # sweeps per second from the simulator
# The heat palette's defining rows (level, r, g, b); the levels between are
# interpolated with rounding, as the window does.
HEAT_ROWS = ((0, 4, 4, 9), (32, 3, 3, 77), (64, 25, 3, 106), (96, 85, 3, 106), (128, 140, 39, 82),
             (160, 197, 110, 27), (192, 254, 168, 4), (224, 252, 224, 4), (240, 252, 246, 123), (255, 253, 254, 254))


def heat_palette():
    out = set()
    for (la, *a), (lb, *b) in zip(HEAT_ROWS, HEAT_ROWS[1:]):
        span = lb - la
        for t in range(span + 1):
            out.add(tuple((u * (span - t) + v * t + span // 2) // span for u, v in zip(a, b)))
    return out


HEAT = heat_palette()
SHOTS = os.path.join(os.path.dirname(os.path.abspath(BIN)), "screenshots")
HAVE_X = all(shutil.which(t) for t in ("Xvfb", "xdotool", "xwd"))


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1700x800x24", "-nolisten",
                                      "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Window:
    """One copy of the program with its window on the Xvfb display."""

    def __init__(self, d, display, sections, left):
        sections.setdefault("Keyer1MainWindow", {}).update({"Left": left, "Top": 0, "Width": 820, "Height": 640})
        sections["Keyer1"].update({"LaunchOnStart": 1, "AudioOutputDevice": "None", "AudioInputDevice": "None",
                                   "TRXOptions": 1})
        write_ini(d, sections)
        self.display = display
        self.env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        self.proc = subprocess.Popen([BIN, "--config", d], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.id = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not self.id:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "Dalvenor"],
                                 capture_output=True, text=True, env=self.env).stdout.split()
            self.id = out[-1] if out else None
            time.sleep(0.2)
        if not self.id:
            raise AssertionError("no window")

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=10)

    def shot(self):
        return XShot.capture(self.id, self.display)

    def show_trx_tab(self):
        """The wheel over the tab bar walks to the last tab (TRX)."""
        for y in (42, 50, 36, 58):
            self.tab_y = y
            self.xdo("mousemove", "--window", self.id, "60", str(y))
            for _ in range(8):
                self.xdo("click", "5")
                time.sleep(0.05)
            time.sleep(0.5)
            if len(waterfall_rows(self.shot())) > 20:
                return
        raise AssertionError("the TRX tab did not come up")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def waterfall_rows(img):
    """Indices of the rows that belong to the waterfall: mostly heat-palette colours."""
    out = []
    for y, row in enumerate(img.rows):
        heat = sum(1 for p in row if p in HEAT)
        if heat > img.width * 0.4:
            out.append(y)
    return out


def band(img):
    ys = waterfall_rows(img)
    return ys[0], ys[-1] + 1, [tuple(img.rows[y]) for y in range(ys[0], ys[-1] + 1)]


def best_shift(older, newer, max_shift):
    """(d, matches, overlap): newer[i + d] == older[i] for the most i; overlap
    is how many rows of older have a row d lower in newer."""
    best = (0, -1, 0)
    for d in range(0, max_shift):
        overlap = max(0, min(len(older), len(newer) - d))
        m = sum(1 for i in range(overlap) if newer[i + d] == older[i])
        if m > best[1]:
            best = (d, m, overlap)
    return best


@unittest.skipUnless(HAVE_X, "needs Xvfb, xdotool and xwd")
class TrxTabUnderX(unittest.TestCase):
    def run_pair(self, scheme):
        os.makedirs(SHOTS, exist_ok=True)
        x = Xvfb()
        port = free_port()
        with tempdir() as ds, tempdir() as dc:
            b = os.path.join(ds, "B")
            server = client = radio = None
            try:
                server = Window(ds, x.display, {
                    "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(ds, "A"), "RadioPortDevice": "sim:" + b},
                    "Keyer1MainWindow": {"ColourScheme": scheme},
                    "Network1": {"Functionality": 2},
                    "Network1Server": {"ListeningPort": port, "AcceptUsers": "Max:0,Redozo:7"},
                }, left=0)
                radio = CivSim.on_sim_port(b, sweep_rate=SWEEP_RATE)
                self.assertTrue(radio.radio.wait_scope_on(timeout=20), "the scope was never switched on")
                client = Window(dc, x.display, {
                    "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(dc, "A"),
                               "RadioPortDevice": "sim:" + os.path.join(dc, "C")},
                    "Keyer1MainWindow": {"ColourScheme": scheme},
                    "Network1": {"Functionality": 1},
                    "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                       "Callsign": "DL1ABC"},
                }, left=860)
                server.show_trx_tab()
                client.show_trx_tab()
                time.sleep(8)  # the waterfalls fill
                name = "default" if scheme == 0 else "dark"
                for who, w in (("server", server), ("client", client)):
                    a = w.shot()
                    time.sleep(1.5)
                    b_img = w.shot()
                    dt = b_img.taken - a.taken
                    b_img.save_png(os.path.join(SHOTS, "trx_%s_%s.png" % (who, name)))
                    top, bottom, rows_a = band(a)
                    _, _, rows_b = band(b_img)
                    self.assertGreater(bottom - top, 100, who)
                    # The waterfall moved down by one row per sweep.
                    d, m, overlap = best_shift(rows_a, rows_b, len(rows_a) // 2)
                    print("%s %s: waterfall %d rows, moved %d rows in %.2f s, %d of %d rows kept" %
                          (who, name, bottom - top, d, dt, m, overlap), file=sys.stderr)
                    self.assertEqual(m, overlap, "%s: rows are only moved, never redrawn" % who)
                    self.assertGreater(d, SWEEP_RATE * dt * 0.6, who)
                    self.assertLess(d, SWEEP_RATE * dt * 1.4 + 2, who)
                    # The spectrum graph above it changed too.
                    self.assertNotEqual(a.rows[top // 2 + 30:top - 20], b_img.rows[top // 2 + 30:top - 20], who)
                # Row for row: the desk's waterfall shows the radio site's rows.
                s_img, c_img = server.shot(), client.shot()
                _, _, s_rows = band(s_img)
                _, _, c_rows = band(c_img)
                best = max(best_shift(s_rows, c_rows, 60), best_shift(c_rows, s_rows, 60), key=lambda r: r[1])
                d1, m1, overlap = best
                print("client vs server %s: %d of %d overlapping rows equal, shift %d" % (name, m1, overlap, d1),
                      file=sys.stderr)
                self.assertEqual(m1, overlap, "every overlapping row equal (shift %d)" % d1)
                self.assertGreater(m1, 100)
                if scheme == 0:
                    self.keying_with_scope(server, radio, os.path.join(ds, "A"))
            finally:
                for w in (client, server):
                    if w:
                        w.close()
                if radio:
                    radio.close()
                x.close()

    def keying_with_scope(self, server, radio, keyer_path):
        """Dots at 25 wpm keep their 48 ms while the scope (Keyer Settings tab,
        shown) and the waterfall (kept running) are drawn."""
        server.xdo("mousemove", "--window", server.id, "60", str(server.tab_y))
        for _ in range(8):
            server.xdo("click", "4")  # wheel up: the first tab
            time.sleep(0.05)
        server.xdo("click", "5")      # Keyer Settings
        time.sleep(0.5)
        paddle = SimPort(keyer_path)
        probe = HiccupProbe()
        try:
            paddle.set_line("CTS", 1)
            paddle.set_line("DSR", 1)
            time.sleep(0.3)
            start = len(radio.port.snapshot())
            sweeps = len(radio.radio.sweeps)
            paddle.set_line("CTS", 0)  # the dot paddle held for 2 s
            time.sleep(2.0)
            shot = server.shot()
            paddle.set_line("CTS", 1)
            time.sleep(0.3)
            ev = radio.port.snapshot()[start:]
            sweeps = len(radio.radio.sweeps) - sweeps
        finally:
            paddle.close()
            probe.stop()
        shot.save_png(os.path.join(SHOTS, "scope_keyer_tab_keying.png"))
        dtr = edges(ev, "DTR")
        marks, spaces = marks_and_spaces(dtr)
        print("keying with scope and waterfall: %d marks, %d spaces, %d sweeps" % (len(marks), len(spaces), sweeps),
              file=sys.stderr)
        self.assertGreaterEqual(len(marks), 18)
        self.assertGreater(sweeps, SWEEP_RATE)
        check_elements(self, dtr, 48.0, EDGE_TOL_MS, probe, "keying with scope and waterfall")

    def test_default_scheme(self):
        self.run_pair(0)

    def test_dark_scheme(self):
        self.run_pair(1)


if __name__ == "__main__":
    unittest.main()
