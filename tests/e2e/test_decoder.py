"""The Morse decoder of a real headless server reading keying of another speed.

A client keys a memory text at 40 wpm; the server is set to 20 wpm and prints
what its decoder reads ("Show Morse decoder output", DiagnosticFlags bit 0).
Adapting to the sender, it reads the text and shows the sender's speed; at the
fixed speed it cannot. A straight key on the server's own sim: port, keyed at
35 wpm, is read the same way."""
import os
import re
import time
import unittest

from dalv import Headless, free_port, tempdir, write_ini
from simport import SimPort

TEXT = "PARIS CQ TEST DE DL1ABC K"
SHOW_DECODER = 0x01
VERBOSE = 0x14
WELCOME = "> Welcome Redozo. You may talk,transmit,control the rig."
LINE = re.compile(r"^decoder: (.*?)(?:\[(\d+) wpm\])?$")


def decoded(lines):
    """The decoder lines as one text and the speeds they showed."""
    words, speeds = [], []
    for l in lines:
        m = LINE.match(l)
        if m:
            words.append(m.group(1).strip())
            if m.group(2):
                speeds.append(int(m.group(2)))
    return " ".join(w for w in words if w), speeds


def start_server(d, port, adaptive, key_port=None):
    keyer = {"WordsPerMinute": 20, "AdaptiveDecoder": adaptive, "AudioOutputDevice": "None",
             "RadioPortDevice": "sim:" + os.path.join(d, "B")}
    if key_port:
        keyer.update({"KeyerPortDevice": "sim:" + key_port, "MorseKeyType": 1, "DotInputSignal": -5})
    write_ini(d, {
        "Keyer1": keyer,
        "Network1": {"Functionality": 2, "DiagnosticFlags": SHOW_DECODER | VERBOSE},
        "Network1Server": {"ListeningPort": port, "Latency_ms": 100, "AcceptUsers": "Max:0,Redozo:7"},
    })
    p = Headless(d)
    p.wait_for("Server: thread running")
    return p


def send_from_client(adaptive):
    """Returns the server's output after a 40 wpm client sent TEXT."""
    with tempdir() as ds, tempdir() as dc:
        port = free_port()
        server = start_server(ds, port, adaptive)
        client = None
        try:
            write_ini(dc, {
                "Keyer1": {"WordsPerMinute": 40, "AudioOutputDevice": "None", "Memory1": TEXT,
                           "RadioPortDevice": "sim:" + os.path.join(dc, "C")},
                "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE},
                "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                   "Callsign": "DL1ABC"},
            })
            client = Headless(dc)
            client.wait_for(WELCOME)
            server.wait_for("logged in")
            time.sleep(0.5)
            client.command("F1")
            # 25 characters at 40 wpm take about 5 s; then latency and the word gap.
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                text, _ = decoded(server.lines)
                if text.endswith(" K") or (not adaptive and time.monotonic() > deadline - 7):
                    break
                time.sleep(0.2)
            time.sleep(0.5)
        finally:
            if client:
                client.stop()
            rc = server.stop()
        assert rc == 0, rc
        return server.lines


class RemoteKeying(unittest.TestCase):
    def test_adapting_server_reads_a_40_wpm_client_while_set_to_20(self):
        lines = send_from_client(1)
        text, speeds = decoded(lines)
        self.assertEqual(text, TEXT, "\n".join(lines))
        self.assertTrue(speeds, lines)
        for wpm in speeds:
            self.assertGreaterEqual(wpm, 37, speeds)
            self.assertLessEqual(wpm, 43, speeds)

    def test_fixed_speed_server_does_not(self):
        lines = send_from_client(0)
        text, speeds = decoded(lines)
        self.assertNotEqual(text, TEXT)
        self.assertEqual(speeds, [])


class StraightKey(unittest.TestCase):
    def test_straight_key_at_35_wpm_reads_on_a_server_set_to_20(self):
        dot = 1.2 / 35
        with tempdir() as d:
            a = os.path.join(d, "A")
            server = start_server(d, free_port(), 1, key_port=a)
            try:
                port = SimPort(a)
                port.set_line("CTS", 1)  # key open (the input is inverted)
                time.sleep(0.3)
                t = time.monotonic()

                def hold(level, units):
                    nonlocal t
                    port.set_line("CTS", 0 if level else 1)
                    t += units * dot
                    while time.monotonic() < t:
                        time.sleep(min(0.001, max(0.0, t - time.monotonic())))

                words = ["CQ", "DE", "DL1ABC"]
                for w, word in enumerate(words):
                    for i, c in enumerate(word):
                        from_table = MORSE[c]
                        for k, e in enumerate(from_table):
                            hold(1, 3 if e == "-" else 1)
                            if k + 1 < len(from_table):
                                hold(0, 1)
                        if i + 1 < len(word):
                            hold(0, 3)
                    hold(0, 7)
                server.wait_for(lambda l: l.startswith("decoder: DL1ABC"), timeout=5)
                port.close()
            finally:
                self.assertEqual(server.stop(), 0)
            text, speeds = decoded(server.lines)
            self.assertEqual(text, " ".join(words), "\n".join(server.lines))
            self.assertTrue(all(30 <= s <= 40 for s in speeds), speeds)


MORSE = {"A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "L": ".-..", "Q": "--.-", "1": ".----"}

if __name__ == "__main__":
    unittest.main(verbosity=2)
