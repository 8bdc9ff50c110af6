"""The native PipeWire device on a real PipeWire server (user-level, with
wireplumber and its pulse server, in a runtime folder of the test's own).

Killed and started again while the key is worked: the sidetone comes back in
the null sink, the log has a few lines about it, the program stays idle
meanwhile and SIGTERM ends it. PipeWire's library is in the process only
when a PipeWire device is used."""
import os
import time
import unittest

import soundserver as S
from dalv import BIN, Headless, tempdir
from test_audio_servers import keyer_ini, restart_mid_keying, wait_for_stream

DEVICE = "pipewire:default"


def built_with_pipewire():
    try:
        with open(BIN, "rb") as f:
            return b"libpipewire-0.3.so.0" in f.read()
    except OSError:
        return False


def mapped(pid, name):
    with open("/proc/%d/maps" % pid) as f:
        return name in f.read()


@unittest.skipUnless(S.available("pipewire") and built_with_pipewire(),
                     "PipeWire is not installed or the program was built without it")
class NativePipeWire(unittest.TestCase):
    def test_restart_brings_the_sidetone_back(self):
        restart_mid_keying(self, "pipewire", DEVICE)

    def test_the_library_is_loaded_only_for_a_pipewire_device(self):
        cases = [
            # device, PipeWire's library expected in the process
            (DEVICE, True),
            ("pulse", False),
        ]
        for device, loaded in cases:
            with self.subTest(device), tempdir() as d:
                server = S.SoundServer("pipewire", d)
                server.start()
                keyer_ini(d, device)
                p = Headless(d, env=server.env)
                try:
                    p.wait_for("Audio output '%s' is open." % device, timeout=10)
                    wait_for_stream(server)
                    time.sleep(0.3)
                    self.assertEqual(mapped(p.proc.pid, "libpipewire-0.3"), loaded)
                finally:
                    rc = p.stop(timeout=5)
                    server.kill()
                self.assertEqual(rc, 0)

    def test_the_input_captures_the_default_source(self):
        # The default source is the null sink's monitor: silence, but samples
        # flow; a capture that moved none would be closed by the watchdog.
        with tempdir() as d:
            server = S.SoundServer("pipewire", d)
            server.start()
            keyer_ini(d, "None", {"AudioInputDevice": DEVICE})
            p = Headless(d, env=server.env)
            try:
                p.wait_for("Audio input '%s' is open." % DEVICE, timeout=10)
                mark = p.mark()
                time.sleep(4.0)  # past the watchdog's grace after an open
                self.assertFalse([l for l in p.lines[mark:] if "stopped" in l], p.lines)
            finally:
                rc = p.stop(timeout=5)
                server.kill()
            self.assertEqual(rc, 0)

    def test_without_a_server_it_is_not_listed_and_opens_once_the_server_is_there(self):
        with tempdir() as d:
            server = S.SoundServer("pipewire", d)
            keyer_ini(d, DEVICE)
            p = Headless(d, env=server.env)
            try:
                p.wait_for("Keyer thread running")
                line = p.wait_for("No audio output device is named '%s'" % DEVICE, timeout=10)
                self.assertIn("Trying again every 2 s", line)
                self.assertFalse(os.path.exists(os.path.join(server.rt, "pipewire-0")))
                server.start()
                p.wait_for("Audio output '%s' is back." % DEVICE, timeout=6)
                wait_for_stream(server)
                self.assertEqual(len([l for l in p.lines if "is named '%s'" % DEVICE in l]), 1, p.lines)
            finally:
                rc = p.stop(timeout=5)
                server.kill()
            self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
