"""Audio on real sound systems, and a sound system that hangs.

A sound server that is killed and started again while the key is worked: the
sidetone comes back in the server's null sink, the log has a few lines about
it, the program stays idle meanwhile and SIGTERM ends it. A stale lock of the
JACK client library (which PortAudio probes when it starts) makes that probe
wait for ever: keying still starts, the log says what is waited for, SIGTERM
still ends the program, and whatever needs no audio device never waits.
The servers run at user level in a folder of their own; the JACK lock lives in
a /dev/shm of the test's own (a mount namespace), never the machine's."""
import os
import subprocess
import sys
import threading
import time
import unittest

import soundserver as S
from dalv import BIN, Headless, tempdir, write_ini
from simport import SimPort

KEY_DOWN_S = 0.06
KEY_UP_S = 0.06
BACK_WITHIN_S = 3.0


def report(text):
    sys.stderr.write("measured: %s\n" % text)
    sys.stderr.flush()


def keyer_ini(d, output, extra=None):
    k = {"KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "B"),
         "MorseKeyType": 1, "TxDelayTime_ms": 0, "TxHangTime_ms": 500, "AudioSidetone_Hz": 650,
         "AudioOutputDevice": output, "AudioInputDevice": "None"}
    k.update(extra or {})
    write_ini(d, {"Keyer1": k})


class Keying:
    """Works the straight key on sim:A (CTS 0 = closed) until stopped."""

    def __init__(self, port):
        self.port = port
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.port.set_line("CTS", 0)
            time.sleep(KEY_DOWN_S)
            self.port.set_line("CTS", 1)
            time.sleep(KEY_UP_S)

    def stop(self):
        self.running = False
        self.thread.join()


def wait_for_stream(server, timeout=10.0):
    """Until the program's stream plays into the server."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if server.pactl("list", "short", "sink-inputs").stdout.strip():
            return
        time.sleep(0.1)
    raise AssertionError("no stream of the program reached the %s server" % server.kind)


def restart_mid_keying(test, kind, output="pulse"):
    with tempdir() as d:
        server = S.SoundServer(kind, d)
        server.start()
        keyer_ini(d, output)
        p = Headless(d, env=server.env)
        a = b = keying = rec = None
        try:
            p.wait_for("Keyer thread running")
            wait_for_stream(server)
            a = SimPort(os.path.join(d, "A"))
            b = SimPort(os.path.join(d, "B"))
            a.set_line("CTS", 1)
            keying = Keying(a)
            rec = server.record(os.path.join(d, "before.wav"))
            time.sleep(1.5)
            before = rec.stop()
            test.assertIsNotNone(S.first_loud(before), "no sidetone in the sink before the restart")

            mark = p.mark()
            server.kill()
            time.sleep(0.5)
            # While the server is away: no spinning thread, no flood.
            cpu0, t0 = S.cpu_seconds(p.proc.pid), time.monotonic()
            time.sleep(2.0)
            cpu_share = (S.cpu_seconds(p.proc.pid) - cpu0) / (time.monotonic() - t0)

            server.start()
            ready = time.monotonic()
            rec = server.record(os.path.join(d, "after.wav"))
            time.sleep(max(0.0, ready + BACK_WITHIN_S + 0.5 - time.monotonic()))
            after = rec.stop()
            first = S.first_loud(after)
            test.assertIsNotNone(first, "no sidetone in the sink after the restart")
            back_s = rec.started + first / float(S.RATE) - ready
            keying.stop()
            keying = None
            lines = p.lines[mark:]
            report("%s (%s) restarted mid-keying: sidetone back %.2f s after the server, %d log lines, "
                   "CPU %.1f %% of a core while it was away" % (kind, output, back_s, len(lines), 100 * cpu_share))
            test.assertLess(back_s, BACK_WITHIN_S)
            test.assertLess(cpu_share, 0.25)
            audio_lines = [l for l in lines if "Audio" in l]
            test.assertLessEqual(len(audio_lines), 8, "\n".join(lines))
            test.assertEqual(len([l for l in lines if "stopped" in l and "'%s'" % output in l]), 1, "\n".join(lines))
            # The keying line kept working while the audio was gone.
            test.assertTrue(any(e.kind == "DTR" for e in b.snapshot()))
        finally:
            if keying:
                keying.stop()
            t = time.monotonic()
            rc = p.stop(timeout=5)
            stop_s = time.monotonic() - t
            for port in (a, b):
                if port:
                    port.close()
            server.kill()
        test.assertEqual(rc, 0)
        test.assertLess(stop_s, 5)


class ServerRestart(unittest.TestCase):
    @unittest.skipUnless(S.available("pulseaudio"), "PulseAudio or the ALSA pulse plugin is not installed")
    def test_pulseaudio_restart_brings_the_sidetone_back(self):
        restart_mid_keying(self, "pulseaudio")

    @unittest.skipUnless(S.available("pipewire"), "PipeWire or the ALSA pulse plugin is not installed")
    def test_pipewire_restart_brings_the_sidetone_back(self):
        restart_mid_keying(self, "pipewire")

    @unittest.skipUnless(S.available("pulseaudio"), "PulseAudio or the ALSA pulse plugin is not installed")
    def test_a_device_missing_at_start_is_opened_once_the_server_is_there(self):
        with tempdir() as d:
            server = S.SoundServer("pulseaudio", d)
            keyer_ini(d, "pulse")
            p = Headless(d, env=server.env)
            try:
                p.wait_for("Keyer thread running")
                line = p.wait_for("No audio output device is named 'pulse'", timeout=10)
                # What is missing, and that nothing was found: not "no device is named".
                self.assertIn("lists no output device at all", line)
                server.start()
                p.wait_for("Audio output 'pulse' is back.", timeout=6)
                self.assertEqual(len([l for l in p.lines if "lists no output device" in l]), 1)
            finally:
                rc = p.stop(timeout=5)
                server.kill()
            self.assertEqual(rc, 0)


def private_shm_works():
    try:
        return subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev/shm"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# The program runs in a mount namespace whose /dev/shm holds the JACK
# library's database folder with its files as FIFOs: the library's open of
# them never returns, as with a lock left held by a process killed inside it.
STALE_JACK = ("mount -t tmpfs none /dev/shm && mkdir /dev/shm/jack_db-$(id -u) && "
              "mkfifo /dev/shm/jack_db-$(id -u)/__db.001 /dev/shm/jack_db-$(id -u)/metadata.db && exec \"$@\"")
STALE_PREFIX = ["unshare", "-m", "sh", "-c", STALE_JACK, "sh"]


@unittest.skipUnless(private_shm_works(), "no private mount namespace here (unshare -m)")
class HungAudioSystem(unittest.TestCase):
    def test_keying_starts_the_log_says_what_is_waited_for_and_sigterm_ends_it(self):
        with tempdir() as d:
            keyer_ini(d, "default")
            p = Headless(d, prefix=STALE_PREFIX)
            b = None
            try:
                p.wait_for("Keyer thread running", timeout=5)
                b = SimPort(os.path.join(d, "B"))
                b.wait_for(lambda e: e.kind == "RTS")
                line = p.wait_for("Audio: waiting", timeout=8)
                self.assertIn("starting the audio library", line)
            finally:
                t = time.monotonic()
                rc = p.stop(timeout=5)
                stop_s = time.monotonic() - t
                if b:
                    b.close()
            self.assertEqual(rc, 0)
            self.assertLess(stop_s, 4)
            self.assertTrue(any("did not answer" in l for l in p.lines), p.lines)

    def test_what_needs_no_audio_device_never_waits_for_it(self):
        cases = [
            ("--print-config", ["--print-config"], "AudioOutputDevice"),
            ("--help", ["--help"], "--headless"),
            ("--version", ["--version"], ""),
        ]
        for name, args, expect in cases:
            with self.subTest(name), tempdir() as d:
                keyer_ini(d, "default")
                r = subprocess.run([*STALE_PREFIX, BIN, "--config", d, *args], capture_output=True, text=True,
                                   timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(expect, r.stdout)

    def test_no_audio_device_set_never_touches_the_sound_system(self):
        with tempdir() as d:
            keyer_ini(d, "None")
            p = Headless(d, prefix=STALE_PREFIX)
            try:
                p.wait_for("Keyer thread running", timeout=5)
                time.sleep(1.0)
                threads = S.threads_named(p.proc.pid, "dv-audio")
            finally:
                rc = p.stop(timeout=5)
            self.assertEqual(rc, 0)
            self.assertEqual(threads, [])
            self.assertFalse([l for l in p.lines if "Audio" in l], p.lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
