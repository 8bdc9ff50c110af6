"""How the output ends: after SIGTERM, and after an over whose hang time is
shorter than the sidetone's key-up ramp; and the speed the keyer reports.

A device that keeps playing while nobody writes to it loops over its ring:
the program must leave silence there, not the last 40 ms of audio again (a
buzz on a sound card). The output is "file:PATH.wav", which records what the
device plays at the real pace until it is closed."""
import os
import time
import unittest

import test_audio as TA
import wavtools as W
from dalv import HiccupProbe, Headless, edges, tempdir, write_ini
from simport import SimPort

RATE = W.RATE
TAIL_SILENCE = RATE // 50   # the device plays on for at least 20 ms while it is being closed
RAMP = TA.RISE_SAMPLES


class Shutdown(unittest.TestCase):
    def last_sound(self, x):
        last = -1
        for i in range(len(x) - 1, -1, -1):
            if x[i] != 0:
                last = i
                break
        return last

    def test_the_monitor_ends_in_silence_after_sigterm(self):
        with tempdir() as d:
            out = os.path.join(d, "out.wav")
            tone = os.path.join(d, "tone.wav")
            TA.write_marked_tone(tone, 1.0)
            write_ini(d, {"Keyer1": {"AudioInputDevice": "file:" + tone, "AudioOutputDevice": "file:" + out}})
            p = Headless(d)
            try:
                p.wait_for("Keyer thread running")
                time.sleep(2.0)
            finally:
                rc = p.stop()
            self.assertEqual(rc, 0)
            _, _, _, x = W.read_wav(out)
            last = self.last_sound(x)
            TA.report("after SIGTERM: %.1f ms of silence at the end of %.2f s of monitor"
                      % ((len(x) - 1 - last) * 1000.0 / RATE, len(x) / RATE))
            self.assertGreater(last, RATE)  # the monitor did play
            self.assertGreaterEqual(len(x) - 1 - last, TAIL_SILENCE)

    def test_a_sidetone_held_at_sigterm_ends_in_silence(self):
        with tempdir() as d:
            out = os.path.join(d, "out.wav")
            write_ini(d, {"Keyer1": {
                "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "MorseKeyType": 1, "TxHangTime_ms": 500,
                "AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"}})
            p = Headless(d)
            a = None
            try:
                p.wait_for("Keyer thread running")
                a = SimPort(os.path.join(d, "A"))
                a.set_line("CTS", 1)
                time.sleep(0.8)
                a.set_line("CTS", 0)  # key down, and it stays down
                time.sleep(0.5)
            finally:
                rc = p.stop()
                if a:
                    a.close()
            self.assertEqual(rc, 0)
            _, _, _, x = W.read_wav(out)
            marks = TA.sidetone_marks(x)
            last = self.last_sound(x)
            TA.report("sidetone at SIGTERM: %d burst(s), %.1f ms of silence at the end"
                      % (len(marks), (len(x) - 1 - last) * 1000.0 / RATE))
            self.assertEqual(len(marks), 1, marks)  # no stale repeat after the tone
            self.assertGreaterEqual(len(x) - 1 - last, TAIL_SILENCE)


class ShortHangTime(unittest.TestCase):
    # Marks and spaces in ms; each space outlasts the 1 ms hang time, so the
    # output goes back to the DSP thread after every mark.
    PATTERN_MS = [(120, 200), (60, 150), (200, 250), (45, 180)]

    def test_every_mark_ends_on_its_key_up_ramp(self):
        with tempdir() as d:
            out = os.path.join(d, "out.wav")
            write_ini(d, {"Keyer1": {
                "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "B"),
                "MorseKeyType": 1, "TxDelayTime_ms": 0, "TxHangTime_ms": 1,
                "AudioSidetone_Hz": 650, "SidetoneRiseTime_ms": 4,
                "AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"}})
            probe = HiccupProbe()
            p = Headless(d)
            a = b = None
            try:
                p.wait_for("Keyer thread running")
                a = SimPort(os.path.join(d, "A"))
                b = SimPort(os.path.join(d, "B"))
                b.wait_for(lambda e: e.kind == "RTS")
                a.set_line("CTS", 1)
                time.sleep(0.8)
                start = len(b.snapshot())
                for down_ms, up_ms in self.PATTERN_MS:
                    a.set_line("CTS", 0)
                    time.sleep(down_ms / 1000.0)
                    a.set_line("CTS", 1)
                    time.sleep(up_ms / 1000.0)
                time.sleep(0.3)
                ev = b.snapshot()[start:]
            finally:
                rc = p.stop()
                probe.stop()
                for port in (a, b):
                    if port:
                        port.close()
            self.assertEqual(rc, 0)
            _, _, _, x = W.read_wav(out)
            dtr = edges(ev, "DTR")
            if dtr and dtr[0][1] == 0:
                dtr = dtr[1:]
            self.assertEqual(len(dtr), 2 * len(self.PATTERN_MS))
            marks = TA.sidetone_marks(x)
            self.assertEqual(len(marks), len(self.PATTERN_MS), marks)  # nothing replayed between them
            falls, lengths, allowed = [], [], []
            for i, (first, end) in enumerate(marks):
                up, down, rise, fall, amp = TA.ramp_half_points(x, TA.SIDETONE_HZ, first, end)
                falls.append(fall)
                t_up, t_down = dtr[2 * i][0], dtr[2 * i + 1][0]
                want = (t_down - t_up) * RATE / 1e6
                lengths.append(down - up - want)
                # More than a tick off only as far as the machine held a probe up meanwhile.
                allowed.append(TA.TICK_SAMPLES + probe.late_near(t_down, before_us=t_down - t_up + 10000) * RATE / 1e6)
                self.assertAlmostEqual(amp, TA.SIDETONE_PEAK, delta=TA.SIDETONE_PEAK * 0.02)
            TA.report("hang time 1 ms: key-up ramps %s samples, mark length errors %s samples"
                      % (["%.1f" % f for f in falls], ["%.1f" % e for e in lengths]))
            for f in falls:
                self.assertAlmostEqual(f, RAMP, delta=2.0)
            for e, limit in zip(lengths, allowed):
                self.assertLessEqual(abs(e), limit, ["%.1f" % e for e in lengths])


class Speed(unittest.TestCase):
    def test_the_start_line_shows_the_configured_speed(self):
        for wpm in (45, 23, 60):
            with tempdir() as d:
                write_ini(d, {"Keyer1": {"WordsPerMinute": wpm}})
                p = Headless(d)
                try:
                    line = p.wait_for("Keyer thread running")
                finally:
                    p.stop()
                self.assertIn("Keyer thread running, %d WPM." % wpm, line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
