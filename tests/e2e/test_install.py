"""make install into an empty DESTDIR: the tree is complete and runs from there.

The desktop entry passes desktop-file-validate, the service unit passes
systemd-analyze verify (its paths pointed into the tree, since the binary
is not installed on this machine), the installed program starts headless
and shuts down cleanly."""
import os
import signal
import subprocess
import unittest

from dalv import BIN, Headless, tempdir

BUILD = os.path.dirname(os.path.abspath(BIN))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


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
        for rel in ["bin/dalvenor", "share/applications/dalvenor.desktop",
                    "lib/systemd/system/dalvenor.service"]:
            self.assertTrue(os.path.exists(self.path(rel)), rel)
        self.assertTrue(os.access(self.path("bin/dalvenor"), os.X_OK))
        if os.path.isdir(os.path.join(SOURCE, "docs", "manual")):
            self.assertTrue(os.path.exists(self.path("share/dalvenor/manual/Dalvenor.htm")))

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


if __name__ == "__main__":
    unittest.main()
