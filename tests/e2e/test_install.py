"""make install into an empty DESTDIR: the tree is complete and runs from there.

The desktop entry passes desktop-file-validate, the service unit passes
systemd-analyze verify (its paths pointed into the tree, since the binary
is not installed on this machine), the installed program starts headless
and shuts down cleanly, and its window (under Xvfb, driven by real key
events) opens the installed manual at the chosen topic in the browser, a
stand-in $BROWSER that records its argument."""
import os
import shutil
import signal
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from dalv import BIN, Headless, tempdir

BUILD = os.path.dirname(os.path.abspath(BIN))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# A build without the window installs no desktop entry or icon and opens no window.
WINDOW = os.environ.get("DALVENOR_WINDOW", "1") != "0"
needs_window = unittest.skipUnless(WINDOW, "a build without the window")


def cached_prefix():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_INSTALL_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no CMAKE_INSTALL_PREFIX in the cache")


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempdir()
        cls.tmp = cls._tmp.name
        cls.dest = os.path.join(cls.tmp, "dest")
        os.mkdir(cls.dest)
        env = dict(os.environ, DESTDIR=cls.dest)
        r = subprocess.run(["cmake", "--install", BUILD], env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        cls.root = cls.dest + cached_prefix()

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def test_files_in_place(self):
        for rel in ["bin/dalvenor", "lib/systemd/system/dalvenor.service", "share/man/man1/dalvenor.1"]:
            self.assertTrue(os.path.exists(self.path(rel)), rel)
        desktop = os.path.exists(self.path("share/applications/dalvenor.desktop"))
        self.assertEqual(desktop, WINDOW)
        self.assertTrue(os.access(self.path("bin/dalvenor"), os.X_OK))
        if os.path.isdir(os.path.join(SOURCE, "docs", "manual")):
            self.assertTrue(os.path.exists(self.path("share/dalvenor/manual/Dalvenor.htm")))

    @needs_window
    def test_desktop_entry_valid(self):
        r = subprocess.run(["desktop-file-validate", self.path("share/applications/dalvenor.desktop")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("error", (r.stdout + r.stderr).lower())

    def test_service_unit_verifies(self):
        with open(self.path("lib/systemd/system/dalvenor.service")) as f:
            unit = f.read()
        prefix = cached_prefix()
        self.assertIn("ExecStart=%s/bin/dalvenor --headless" % prefix, unit)
        # systemd-analyze checks that ExecStart names an executable: point it into the tree.
        moved = os.path.join(self.tmp, "dalvenor.service")
        with open(moved, "w") as f:
            f.write(unit.replace(prefix + "/", self.root + "/"))
        r = subprocess.run(["systemd-analyze", "verify", moved], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual((r.stdout + r.stderr).strip(), "")

    def test_installed_program_runs(self):
        cfg = os.path.join(self.tmp, "cfg")
        os.mkdir(cfg)
        p = Headless(cfg, binary=self.path("bin/dalvenor"))
        p.wait_for("Dalvenor [1]")
        p.wait_for("Status")
        self.assertEqual(p.stop(signal.SIGTERM), 0)

    @needs_window
    def test_icon_installed(self):
        icon = self.path("share/icons/hicolor/256x256/apps/dalvenor.png")
        self.assertTrue(os.path.exists(icon))
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        svg = self.path("share/icons/hicolor/scalable/apps/dalvenor.svg")
        root = ET.parse(svg).getroot()
        self.assertTrue(root.tag.endswith("svg"))
        self.assertEqual(root.get("viewBox"), "0 0 32 32")
        with open(self.path("share/applications/dalvenor.desktop")) as f:
            self.assertIn("Icon=dalvenor\n", f.read())

    @needs_window
    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
    def test_installed_window_opens_the_installed_manual(self):
        manual = os.path.realpath(self.path("share/dalvenor/manual/Dalvenor.htm"))
        self.assertTrue(os.path.exists(manual))
        work = os.path.join(self.tmp, "window")
        os.makedirs(os.path.join(work, "cfg"))
        launched = os.path.join(work, "launched")
        browser = os.path.join(work, "browser.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s.part && mv %s.part %s\n" % (launched, launched, launched))
        os.chmod(browser, 0o755)
        with open(os.path.join(work, "cfg", "Dalvenor.ini"), "w") as f:
            f.write("[Keyer1]\nAudioOutputDevice=None\nAudioInputDevice=None\n[Keyer1MainWindow]\nLeft=0\nTop=0\n")
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=[wfd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        prog = None
        try:
            with os.fdopen(rfd) as f:
                display = ":" + f.readline().strip()
            # (A sanitizer build takes its suppressions from LSAN_OPTIONS / TSAN_OPTIONS,
            # which make test exports.)
            env = dict(os.environ, DISPLAY=display, BROWSER=browser)
            env.pop("QT_QPA_PLATFORM", None)
            env.pop("WAYLAND_DISPLAY", None)
            errors = open(os.path.join(work, "stderr"), "w+")
            prog = subprocess.Popen([self.path("bin/dalvenor"), "--config", os.path.join(work, "cfg")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=errors)

            def xdo(*args):
                return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20)

            # Only a mapped window can take the focus: one found before it is
            # mapped (a slow start) would never see the keys below.
            wid = xdo("search", "--sync", "--onlyvisible", "--name", r"Dalvenor \[1\]").stdout.split()[0]
            xdo("windowfocus", "--sync", wid)
            time.sleep(0.5)
            # Alt+S opens "Settings", Right moves to "Help" (its first item
            # selected), Down to "I/O Configuration", Return opens it.
            for key in ("alt+s", "Right", "Down", "Return"):
                xdo("key", "--window", wid, key)
                time.sleep(0.3)
            deadline = time.time() + 10
            while not os.path.exists(launched) and time.time() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(launched), "no browser was started")
            with open(launched) as f:
                url = f.read().strip()
            self.assertEqual(url, "file://" + manual + "#keyer_IO_config_tab")
        finally:
            if prog:
                prog.terminate()
                rc = prog.wait(timeout=15)
                errors.seek(0)
                self.assertEqual(rc, 0, errors.read()[-3000:])
                errors.close()
            xvfb.terminate()
            xvfb.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
