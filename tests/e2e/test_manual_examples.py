"""The manual's practice examples, taken from the manual's own text, run as a
user would type them: the settings files are read without a warning, the
simulated paddle keys the simulated radio port, F1 sends the memory, the
WAV output is written; the two-copy example logs the client in with the
welcome the manual quotes and keys the server's radio port from the
client's paddle. Paths are moved into a temporary folder, the fixed port
7355 to a free one."""
import html
import math
import os
import re
import struct
import time
import unittest
import wave

from dalv import Headless, free_port, tempdir
from simport import SimPort

MANUAL = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "manual", "Dalvenor.htm"))


def practice_blocks():
    """The <pre> blocks of the practice section, as text."""
    with open(MANUAL, encoding="utf-8") as f:
        text = f.read()
    start = text.index('<h2 id="practice">')
    end = text.index("<h2", start + 10)
    return [html.unescape(b) for b in re.findall(r"<pre>(.*?)</pre>", text[start:end], re.S)]


def ini_of(block):
    """The INI text of a block: a here-document's body, or the block itself."""
    m = re.search(r"<<'EOF'\n(.*?)\nEOF", block, re.S)
    return (m.group(1) if m else block).strip() + "\n"


def settings_warnings(p):
    return [l for l in p.lines if l.startswith("warning:") and ("outside" in l or "unknown" in l.lower()
                                                              or "not valid" in l)]


class PracticeExamples(unittest.TestCase):
    def setUp(self):
        self.blocks = [b for b in practice_blocks() if "[Keyer1]" in b]
        self.assertEqual(len(self.blocks), 2, "the practice section has two settings examples")

    def test_single_keyer_with_simulated_paddle_and_wav_output(self):
        with tempdir() as d:
            ini = ini_of(self.blocks[0]).replace("/tmp/practice", d)
            with open(os.path.join(d, "Dalvenor.ini"), "w") as f:
                f.write(ini)
            p = Headless(d)
            try:
                p.wait_for("Keyer thread running, 20 WPM.")
                with SimPort(os.path.join(d, "key")) as key, SimPort(os.path.join(d, "radio")) as radio:
                    time.sleep(0.5)                              # the program takes its controllers
                    start = len(radio.snapshot())
                    key.set_line("CTS", 1)                      # dot paddle closed: dots
                    self.assertIsNotNone(radio.wait_level("DTR", 1, start=start), "no keying on the radio port")
                    self.assertEqual(radio.level("RTS"), 1)      # PTT on with the keying
                    key.set_line("CTS", 0)
                    time.sleep(1.0)                              # hang time over
                    start = len(radio.snapshot())
                    p.command("F1")                              # "CQ TEST"
                    self.assertIsNotNone(radio.wait_level("DTR", 1, start=start), "F1 did not key")
                    time.sleep(4.0)
                self.assertEqual(settings_warnings(p), [])
            finally:
                self.assertEqual(p.stop(), 0)
            wav = os.path.join(d, "sidetone.wav")
            with wave.open(wav) as w:
                self.assertEqual((w.getframerate(), w.getnchannels()), (48000, 1))
                frames = w.readframes(w.getnframes())
            peak = max(abs(v) for (v,) in struct.iter_unpack("<h", frames)) if frames else 0
            self.assertGreater(peak, 1000, "the sidetone is not in the recording")

    def test_server_and_client_on_one_computer(self):
        with tempdir() as d:
            port = free_port()
            ini = ini_of(self.blocks[1]).replace("/tmp/pair", d).replace("7355", str(port))
            ini = ini.replace("[Network1Server]\n", "[Network1Server]\nListeningPort=%d\n" % port)
            with open(os.path.join(d, "Dalvenor.ini"), "w") as f:
                f.write(ini)
            with wave.open(os.path.join(d, "band.wav"), "wb") as w:   # the "receiver": a 700 Hz tone
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(48000)
                w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(i * 0.0916)))
                                       for i in range(48000)))
            server = Headless(d)
            client = None
            try:
                server.wait_for("Dalvenor [1]")
                server.wait_for("Keyer thread running")
                client = Headless(d)
                client.wait_for("Dalvenor [2]")
                client.wait_for("Welcome Redozo. You may talk,transmit,control the rig.", timeout=15)
                with SimPort(os.path.join(d, "key")) as key, SimPort(os.path.join(d, "radio")) as radio:
                    time.sleep(0.5)
                    start = len(radio.snapshot())
                    key.set_line("CTS", 1)
                    ev = radio.wait_level("DTR", 1, timeout=5.0, start=start)
                    self.assertIsNotNone(ev, "the client's paddle did not key the server's radio port")
                    key.set_line("CTS", 0)
                    time.sleep(1.5)
                self.assertEqual(settings_warnings(server), [])
                self.assertEqual(settings_warnings(client), [])
            finally:
                if client:
                    self.assertEqual(client.stop(), 0)
                self.assertEqual(server.stop(), 0)
            self.assertGreater(os.path.getsize(os.path.join(d, "desk.wav")), 44)


if __name__ == "__main__":
    unittest.main()
