"""The manual in a real headless Chromium (Debian's chromium, driven by
playwright-core from tests/browser): it loads from its folder without script
errors, every picture loads, the help link's anchor #Circuits scrolls its
section to the top, and screenshots of the first screen and of the Circuits
section land in <build>/screenshots/."""
import json
import os
import struct
import subprocess
import unittest

from dalv import BIN

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "..", "browser")
MANUAL = os.path.abspath(os.path.join(HERE, "..", "..", "docs", "manual", "Dalvenor.htm"))
SHOTS = os.path.join(os.path.dirname(os.path.abspath(BIN)), "screenshots")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class ManualInChromium(unittest.TestCase):
    def test_renders_with_its_pictures_and_the_circuits_anchor(self):
        url = "file://" + MANUAL
        for name in ("manual_first_screen.png", "manual_circuits.png"):
            if os.path.exists(os.path.join(SHOTS, name)):
                os.unlink(os.path.join(SHOTS, name))
        r = subprocess.run(["node", os.path.join(BROWSER_DIR, "manual_page.js"), url, SHOTS],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        res = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(res["errors"], [])
        self.assertEqual(res["consoleErrors"], [])
        self.assertIn("Dalvenor", res["title"])
        self.assertGreaterEqual(res["images"], 8)
        self.assertEqual(res["brokenImages"], [])
        self.assertTrue(res["hasCircuits"])
        self.assertGreater(res["scrollY"], 500)            # the page moved down to the section
        self.assertLess(abs(res["circuitsTop"]), 40)       # and its heading is at the top
        for name in ("manual_first_screen.png", "manual_circuits.png"):
            path = os.path.join(SHOTS, name)
            self.assertTrue(os.path.exists(path), path)
            self.assertEqual(png_size(path), (1000, 760))
            self.assertGreater(os.path.getsize(path), 20000, path + " looks empty")


if __name__ == "__main__":
    unittest.main()
