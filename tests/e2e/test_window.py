"""The real program with its window under Xvfb, driven by real key and mouse
events (xdotool) as a user would: the caption, typing in a text field keying
nothing, F2 there sending a memory (seen as keying on the simulated radio port),
Escape pausing, a click on the status indicator resuming, Shift and Control as
a paddle outside text fields, the window's
place kept across a restart, and the refused fourth copy."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from dalv import BIN, HiccupProbe, Headless, check_elements, edges, marks_and_spaces, read_ini, tempdir, write_ini
from simport import SimPort

HAVE_X = shutil.which("Xvfb") and shutil.which("xdotool")


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        with os.fdopen(r, "rb") as f:
            while not num.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    break
                num += c
        self.display = ":" + num.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Window:
    """One windowed copy of the program on the test's X server."""

    def __init__(self, x, config_dir, runtime_dir):
        self.env = dict(os.environ, DISPLAY=x.display, XDG_RUNTIME_DIR=runtime_dir, QT_QPA_PLATFORM="xcb")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([BIN, "--config", config_dir], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def xdo(self, *args, check=True):
        r = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError("xdotool %s: %s" % (" ".join(map(str, args)), r.stderr))
        return r.stdout.strip()

    def find(self, name_regex, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.xdo("search", "--onlyvisible", "--name", name_regex, check=False)
            if out:
                return out.split()[0]
            if self.proc.poll() is not None:
                raise AssertionError("dalvenor ended (%s): %s" % (self.proc.returncode, self.proc.stdout.read()))
            time.sleep(0.1)
        raise AssertionError("no window named %r" % name_regex)

    def geometry(self, wid):
        g = {}
        for line in self.xdo("getwindowgeometry", "--shell", wid).splitlines():
            k, v = line.split("=")
            g[k] = int(v)
        return g

    def stop(self, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        finally:
            self.output = self.proc.stdout.read()
            self.proc.stdout.close()


def rises_after(port, t_us):
    return [e for e in port.snapshot() if e.kind == "DTR" and e.value == 1 and e.t_us > t_us]


@unittest.skipUnless(HAVE_X, "needs Xvfb and xdotool")
class WindowUnderX(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()

    def tearDown(self):
        self.x.stop()

    def test_keys_mouse_and_window_place(self):
        with tempdir() as d:
            a_path, b_path = os.path.join(d, "A"), os.path.join(d, "B")
            run = os.path.join(d, "run")
            os.mkdir(run, 0o700)
            write_ini(d, {"Keyer1": {"KeyerPortDevice": "sim:" + a_path, "RadioPortDevice": "sim:" + b_path,
                                     "ComPort_IN": 1, "RadioControlAndKeyingPort": 2, "LaunchOnStart": 1,
                                     "CwViaShiftAndControlKey": 1, "WordsPerMinute": 30, "TxHangTime_ms": 100,
                                     "AudioOutputDevice": "None", "AudioInputDevice": "None", "Memory2": "TEST"},
                          "Keyer1MainWindow": {"Left": 120, "Top": 90}})
            w = Window(self.x, d, run)
            try:
                wid = w.find(r"^Dalvenor \[1\]$")
                self.assertEqual(w.xdo("getwindowname", wid), "Dalvenor [1]")
                g = w.geometry(wid)
                self.assertEqual((g["X"], g["Y"]), (120, 90))
                a, b = SimPort(a_path), SimPort(b_path)
                a.set_line("CTS", 1)  # both paddle contacts open
                a.set_line("DSR", 1)
                time.sleep(0.3)
                w.xdo("windowfocus", "--sync", wid)
                # The Memory tab, a click into the fifth (empty) memory field
                # and a word typed there: the field has the focus.
                w.xdo("mousemove", "--window", wid, 453, 34, "click", 1)
                time.sleep(0.3)
                w.xdo("mousemove", "--window", wid, 340, 222, "click", 1)
                time.sleep(0.2)
                # Typing there is never keying, though the keyboard paddle is
                # on: capitals press Shift, Ctrl+A selects the text.
                t_typed = a.send_raw("")
                w.xdo("type", "CQ DE DL0XYZ")
                w.xdo("key", "ctrl+a")
                w.xdo("keydown", "Control_L")
                time.sleep(0.3)
                w.xdo("keyup", "Control_L")
                w.xdo("type", "xyz")
                time.sleep(0.5)
                self.assertEqual(rises_after(b, t_typed), [], "typing in a memory field keyed the radio")

                t0 = a.send_raw("")
                w.xdo("key", "F2")
                first = b.wait_for(lambda e: e.kind == "DTR" and e.value == 1 and e.t_us > t0, timeout=3.0)
                self.assertIsNotNone(first)
                w.xdo("key", "Escape")
                time.sleep(0.3)
                t_paused = a.send_raw("")
                time.sleep(1.5)
                self.assertEqual(rises_after(b, t_paused), [], "keying went on after Escape")

                # A click on the indicator resumes; the paused memory has ended by now.
                time.sleep(1.0)
                w.xdo("mousemove", "--window", wid, g["WIDTH"] - 50, 10, "click", 1)
                time.sleep(0.3)
                # The focus leaves the text field (the read-only history takes it):
                # Shift and Control are the paddle again.
                w.xdo("mousemove", "--window", wid, 381, 34, "click", 1)  # the Debug tab
                time.sleep(0.3)
                w.xdo("mousemove", "--window", wid, 300, 200, "click", 1)
                time.sleep(0.3)

                for key, lo, hi in (("Control_L", 30, 50), ("Shift_L", 110, 130)):
                    t_start = a.send_raw("")
                    w.xdo("keydown", key)
                    time.sleep(0.8)
                    w.xdo("keyup", key)
                    time.sleep(0.4)
                    ev = [e for e in b.snapshot() if e.t_us > t_start]
                    marks, _ = marks_and_spaces(edges(ev, "DTR"))
                    self.assertGreaterEqual(len(marks), 3, "%s keyed %r" % (key, marks))
                    for m in marks:
                        self.assertTrue(lo <= m <= hi, "%s: marks %r" % (key, marks))

                # The paddle on the serial port keys with the keyer's timing
                # while the window runs: 40 ms dots and spaces at 30 wpm, each
                # edge on the tick nearest its time (the headless tolerance).
                w.xdo("mousemove", "--window", wid, 381, 34, "click", 1)  # the busy Debug tab
                time.sleep(0.3)
                with HiccupProbe() as probe:
                    t_start = a.set_line("CTS", 0)
                    time.sleep(1.0)
                    a.set_line("CTS", 1)
                    time.sleep(0.4)
                dtr = edges([e for e in b.snapshot() if e.t_us > t_start], "DTR")
                marks, spaces = marks_and_spaces(dtr)
                self.assertGreaterEqual(len(marks), 10, marks)
                check_elements(self, dtr, 40.0, 1.5, probe, "paddle beside the window", count=2 * len(marks) - 1)

                w.xdo("windowmove", wid, 200, 150)
                time.sleep(0.5)
                a.close()
                b.close()
            finally:
                rc = w.stop()
            self.assertEqual(rc, 0, w.output)
            ini = read_ini(os.path.join(d, "Dalvenor.ini"))
            self.assertEqual((ini["Keyer1MainWindow"]["Left"], ini["Keyer1MainWindow"]["Top"]), ("200", "150"))
            self.assertEqual(ini["Keyer1"]["LaunchOnStart"], "1")
            # The typed word reached the field; F2 and Escape did not.
            self.assertEqual(ini["Keyer1"]["Memory5"], "xyz")

            w = Window(self.x, d, run)
            try:
                wid = w.find(r"^Dalvenor \[1\]$")
                g = w.geometry(wid)
                self.assertEqual((g["X"], g["Y"]), (200, 150))
            finally:
                self.assertEqual(w.stop(), 0, w.output)

    def test_hotkeys_of_another_window_do_not_reach_this_copy(self):
        with tempdir() as d:
            a_path, b_path = os.path.join(d, "A"), os.path.join(d, "B")
            run = os.path.join(d, "run")
            os.mkdir(run, 0o700)
            write_ini(d, {"Keyer1": {"KeyerPortDevice": "sim:" + a_path, "RadioPortDevice": "sim:" + b_path,
                                     "ComPort_IN": 1, "RadioControlAndKeyingPort": 2, "LaunchOnStart": 1,
                                     "AudioOutputDevice": "None", "AudioInputDevice": "None"},
                          "Keyer2": {"AudioOutputDevice": "None", "AudioInputDevice": "None"}})
            one = Window(self.x, d, run)
            two = None
            try:
                w1 = one.find(r"^Dalvenor \[1\]$")
                a, b = SimPort(a_path), SimPort(b_path)
                a.set_line("CTS", 1)
                a.set_line("DSR", 1)
                two = Window(self.x, d, run)
                w2 = two.find(r"^Dalvenor \[2\]$")
                two.xdo("windowfocus", "--sync", w2)
                time.sleep(0.3)
                t0 = a.send_raw("")
                two.xdo("key", "F2")
                time.sleep(1.0)
                self.assertEqual(rises_after(b, t0), [], "F2 in the second window keyed the first copy")
                one.xdo("windowfocus", "--sync", w1)
                time.sleep(0.3)
                t1 = a.send_raw("")
                one.xdo("key", "F2")
                self.assertIsNotNone(b.wait_for(lambda e: e.kind == "DTR" and e.value == 1 and e.t_us > t1, timeout=3.0))
                one.xdo("key", "Escape")
                a.close()
                b.close()
            finally:
                if two:
                    self.assertEqual(two.stop(), 0, two.output)
                self.assertEqual(one.stop(), 0, one.output)

    def test_fourth_copy_shows_the_refusal_and_ends_with_status_3(self):
        with tempdir() as d:
            run = os.path.join(d, "run")
            os.mkdir(run, 0o700)
            write_ini(d, {"Keyer1": {"AudioOutputDevice": "None", "AudioInputDevice": "None"}})
            with open(os.path.join(d, "Dalvenor.ini")) as f:
                before = f.read()
            others = [Headless(d) for _ in range(3)]
            try:
                for i, h in enumerate(others):
                    h.wait_for("Dalvenor [")
                w = Window(self.x, d, run)
                box = w.find(r"^Dalvenor$")
                w.xdo("windowfocus", "--sync", box)
                w.xdo("key", "Return")
                rc = w.proc.wait(15)
                self.assertEqual(rc, 3)
                w.stop()
            finally:
                for h in others:
                    h.stop()
            with open(os.path.join(d, "Dalvenor.ini")) as f:
                self.assertEqual(f.read(), before)


class WithoutDisplay(unittest.TestCase):
    def test_says_so_in_one_line_and_runs_headless(self):
        with tempdir() as d:
            write_ini(d, {"Keyer1": {"AudioOutputDevice": "None", "AudioInputDevice": "None"}})
            env = dict(os.environ)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            p = subprocess.Popen([BIN, "--config", d], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            first = p.stdout.readline().rstrip("\n")
            second = p.stdout.readline().rstrip("\n")
            # The first message line comes from the loop, which runs once
            # the stop signals are taken care of.
            while not p.stdout.readline().startswith("info:"):
                pass
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=15)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(first, "No display (DISPLAY and WAYLAND_DISPLAY are not set): running headless.")
            self.assertEqual(second, "Dalvenor [1]")


if __name__ == "__main__":
    unittest.main()
