"""The station's main page in a real headless Chromium (Debian's chromium,
driven by playwright-core from tests/browser) while a CwNet client is logged
in and keys the transmitter: the page renders with the station's data, the
live-data block follows the UTC clock every second, the audio element plays
/LiveAudio.ogg with the receiver's tone, and the keying at the server's sim:
port keeps the remote-keying tolerances. Figures go to standard error."""
import datetime
import json
import time
import unittest

import test_network as tn
from dalv import HiccupProbe, edges, free_port, tempdir
from webtools import LATENCY_MS, TONE_HZ, WebServer, check_keying_alongside, report, start_browser

BROWSER_SECONDS = 40
DOTS_AFTER_S = 13.0   # the audio plays by then (Chromium buffers about 32 KB first)
DOTS_FOR_S = 6.0
TONE_ON_AFTER_S = 16.0  # the receiver tone is switched on at the source then


class MainPageInChromium(unittest.TestCase):
    def check_keying(self, b_ev, c_ev, t_paddle, procs, probe):
        """The server's radio port B keys at least the latency after the
        client's paddle closed, then follows the client's own keying line C
        edge for edge, marks and spaces kept."""
        b_dtr = edges(b_ev, "DTR")
        self.assertTrue(b_dtr)
        self.assertGreaterEqual(b_dtr[0][0] - t_paddle, LATENCY_MS * 1000)
        report("first keying edge at the server %.1f ms after the paddle" % ((b_dtr[0][0] - t_paddle) / 1000.0))
        check_keying_alongside(self, b_ev, c_ev, 99, "during the browser session", procs, probe)

    def test_main_page_live_data_and_audio_while_a_client_keys(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = WebServer(ds, port, switched=True)
            client = None
            node = None
            probe = None
            try:
                client = tn.Client(dc, port)
                client.p.wait_for(tn.WELCOME)
                server.p.wait_for("Server1: user Redozo (DL1ABC) logged in, permissions 7")
                url = "http://127.0.0.1:%d/?user=Redozo&call=DL1ABC" % port
                probe = HiccupProbe()
                node = start_browser("main_page.js", url, BROWSER_SECONDS, TONE_HZ)
                t_node = time.monotonic()
                time.sleep(DOTS_AFTER_S)
                b_start = len(server.b.snapshot())
                c_start = len(client.c.snapshot())
                t_paddle = client.a.set_line("CTS", 0)  # the dot paddle held
                time.sleep(DOTS_FOR_S)
                client.a.set_line("CTS", 1)
                time.sleep(LATENCY_MS / 1000.0 + 0.8)
                b_ev = server.b.snapshot()[b_start:]
                c_ev = client.c.snapshot()[c_start:]
                probe.stop()
                time.sleep(max(0.0, TONE_ON_AFTER_S - (time.monotonic() - t_node)))
                tone_on = server.switch.on()
                out, err = node.communicate(timeout=BROWSER_SECONDS + 60)
                node = None
                client_lines = list(client.p.lines)
            finally:
                if probe:
                    probe.stop()
                if node:
                    node.kill()
                    node.communicate()
                if client:
                    self.assertEqual(client.stop(), 0)
                self.assertEqual(server.stop(), 0)
            lines = [l for l in out.splitlines() if l.startswith("{")]
            self.assertTrue(lines, "browser script gave no result: %s %s" % (out, err))
            r = json.loads(lines[-1])
            self.assertNotIn("fatal", r, r.get("fatal"))
            self.assertEqual(r["status"], 200)
            self.assertEqual(r["title"], "Dalvenor Web Server - Main Page")
            self.assertEqual(r["errors"], [])
            # The CwNet client stayed logged in the whole time.
            self.assertFalse([l for l in client_lines if "disconnected" in l.lower()], client_lines[-20:])
            self.check_keying(b_ev, c_ev, t_paddle, (server.p, client.p), probe)
            # Live data: the station's data, a UTC clock that moves once a second.
            times = []
            for e in r["liveData"]:
                t = e["text"]
                if "Date and time" not in t:
                    continue
                self.assertIn("User Name       : Redozo", t)
                self.assertIn("User Callsign   : DL1ABC", t)
                self.assertIn("Permissions     : 7", t)
                shown = t.split("Date and time   : ")[1].splitlines()[0].strip()
                seen = datetime.datetime.strptime(shown, "%Y-%m-%d %H:%M:%S")
                at = datetime.datetime.strptime(e["utc"][:19], "%Y-%m-%dT%H:%M:%S")
                self.assertLessEqual(abs((at - seen).total_seconds()), 2.5, (shown, e["utc"]))
                times.append(shown)
            self.assertGreaterEqual(len(set(times)), BROWSER_SECONDS - 6, times)
            # Audio: plays, advances, carries the receiver's tone.
            a = r["audio"]
            self.assertIsNone(a["playError"])
            self.assertIsNotNone(a["startToPlayingMs"], a)
            self.assertIsNotNone(a["openToAudibleMs"], a)
            self.assertGreater(a["currentTime"], 5.0)
            onsets = [t for t in a["onsetsWallMs"] if t >= tone_on * 1000.0]
            self.assertTrue(onsets, (a["onsetsWallMs"], tone_on))
            delay = (onsets[0] - tone_on * 1000.0) / 1000.0
            # The last samples are after the switch: the receiver's tone.
            for s in a["samples"][-3:]:
                self.assertAlmostEqual(s["peakHz"], TONE_HZ, delta=25.0)
                self.assertGreater(s["tone"] - s["median"], 20.0)
            report("Chromium /LiveAudio.ogg: page loaded in %d ms; audio playing %.1f s after page open (%.1f s after "
                   "play()); a tone switched on at the source is heard %.1f s later"
                   % (r["pageLoadMs"], a["openToPlayingMs"] / 1000.0, a["startToPlayingMs"] / 1000.0, delay))


if __name__ == "__main__":
    unittest.main(verbosity=2)
