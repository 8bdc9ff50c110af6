"""dalvenor --decode-audio on recordings: one the program made itself with its
WAV output device while its memory sender keyed a text (the sidetone at
650 Hz), a noise-only file and files it cannot use. The file mode needs no
settings folder, display or audio device: it runs with HOME and the XDG
folders pointing at an empty folder and without DISPLAY, and leaves that
folder empty."""
import array
import math
import os
import random
import re
import subprocess
import time
import unittest

import wavtools as W
from dalv import BIN, Headless, tempdir, write_ini

TEXT = "CQ CQ DE DL1ABC K"
LINE = re.compile(r"^(\d+) Hz: (.*)$")


def decode(path, *args):
    """(exit status, stdout lines, stderr) of --decode-audio in a bare environment."""
    with tempdir() as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_CONFIG_HOME": home,
               "XDG_STATE_HOME": home, "XDG_DATA_HOME": home, "XDG_RUNTIME_DIR": home}
        r = subprocess.run([BIN, "--decode-audio", path, *args], capture_output=True, text=True, env=env, timeout=60)
        left = os.listdir(home)
    return r.returncode, r.stdout.splitlines(), r.stderr, left


def record_memory_text(d, out):
    """Keys TEXT from memory 1 at 25 wpm with the sidetone recorded to out."""
    write_ini(d, {"Keyer1": {
        "RadioPortDevice": "sim:" + os.path.join(d, "B"), "WordsPerMinute": 25, "Memory1": TEXT,
        "AudioSidetone_Hz": 650, "SidetoneGain_dB": 0, "TxDelayTime_ms": 0,
        "AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"}})
    p = Headless(d)
    try:
        p.wait_for("Keyer thread running")
        time.sleep(0.8)
        p.command("F1")
        # 17 characters at 25 wpm: about 7 s.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and os.path.getsize(out) < 44 + 2 * W.RATE * 12:
            time.sleep(0.2)
    finally:
        rc = p.stop()
    assert rc == 0, rc


class DecodeAudio(unittest.TestCase):
    def test_reads_the_text_the_program_recorded_with_its_own_wav_device(self):
        with tempdir() as d:
            out = os.path.join(d, "rec.wav")
            record_memory_text(d, out)
            rc, lines, err, left = decode(out)
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(lines), 1, lines)
            m = LINE.match(lines[0])
            self.assertTrue(m, lines)
            self.assertLessEqual(abs(int(m.group(1)) - 645), 10, lines)  # the sidetone sounds at 644.5 Hz
            self.assertEqual(m.group(2), TEXT)
            self.assertEqual(left, [])
            # Given the pitch it reads the same; given another pitch, nothing.
            rc, lines, err, _ = decode(out, "--pitch", "650")
            self.assertEqual((rc, [LINE.match(l).group(2) for l in lines]), (0, [TEXT]), err)
            rc, lines, err, _ = decode(out, "--pitch", "1200")
            self.assertEqual((rc, lines), (0, []), err)

    def test_noise_gives_no_line(self):
        with tempdir() as d:
            path = os.path.join(d, "noise.wav")
            rnd = random.Random(7)
            W.write_wav(path, array.array("h", (int(rnd.gauss(0, 3000)) for _ in range(8000 * 20))), rate=8000)
            rc, lines, err, _ = decode(path)
            self.assertEqual((rc, lines), (0, []), err)

    def test_unusable_files_are_refused_with_a_reason(self):
        with tempdir() as d:
            text = os.path.join(d, "text.wav")
            with open(text, "w") as f:
                f.write("not audio at all")
            slow = os.path.join(d, "slow.wav")
            W.write_wav(slow, array.array("h", [0] * 4000), rate=4000)
            for path, reason in ((os.path.join(d, "missing.wav"), "No such file"), (text, "not a WAV file"),
                                 (slow, "4000 Hz")):
                with self.subTest(path=os.path.basename(path)):
                    rc, lines, err, _ = decode(path)
                    self.assertEqual((rc, lines), (2, []))
                    self.assertIn(reason, err)


MORSE = {"C": "-.-.", "Q": "--.-", "D": "-..", "E": ".", "L": ".-..", "1": ".----", "A": ".-", "B": "-..."}
LIVE_TEXT = "CQ DE DL1ABC"


def write_keyed(path, text, pitch, wpm, rate=48000, tail_s=2.5, amplitude=8000):
    """A keyed tone of text at wpm (4 ms raised-cosine edges), silence after it."""
    dot = 1.2 / wpm
    marks, t = [], 0.3
    for ch in text:
        if ch == " ":
            t += 4 * dot
            continue
        for i, e in enumerate(MORSE[ch]):
            n = 3 if e == "-" else 1
            marks.append((t, t + n * dot))
            t += n * dot + (dot if i + 1 < len(MORSE[ch]) else 0)
        t += 3 * dot
    total = int((t + tail_s) * rate)
    x = [0] * total
    edge = int(0.004 * rate)
    for a, b in marks:
        i0, i1 = int(a * rate), int(b * rate)
        for i in range(i0, i1):
            g = min(1.0, (i - i0) / edge, (i1 - i) / edge)
            x[i] = int(amplitude * g * math.sin(2 * math.pi * pitch * i / rate))
    W.write_wav(path, x, rate=rate)


class LiveDecoding(unittest.TestCase):
    """A headless station with its receiver on the WAV input device (the file
    loops) prints what the decoder reads, when "Show Morse decoder output" is on."""

    def run_station(self, on, seconds):
        with tempdir() as d:
            rx = os.path.join(d, "rx.wav")
            write_keyed(rx, LIVE_TEXT, 800, 22)
            write_ini(d, {"Keyer1": {"AudioInputDevice": "file:" + rx, "AudioOutputDevice": "None",
                                     "AudioDecoder": on},
                          "Network1": {"DiagnosticFlags": 1}})
            p = Headless(d)
            try:
                if on:
                    return p.wait_for(lambda l: l.startswith("rx-audio:") and LIVE_TEXT in l, timeout=seconds)
                time.sleep(seconds)
                return [l for l in p.lines if l.startswith("rx-audio:")]
            finally:
                self.assertEqual(p.stop(), 0)

    def test_the_receiver_audio_is_read_while_the_setting_is_on(self):
        line = self.run_station(1, 25)
        m = re.match(r"^rx-audio: (\d+) Hz: ", line)
        self.assertTrue(m, line)
        self.assertLessEqual(abs(int(m.group(1)) - 800), 10, line)

    def test_nothing_is_read_with_the_setting_off(self):
        self.assertEqual(self.run_station(0, 8), [])


if __name__ == "__main__":
    unittest.main()
