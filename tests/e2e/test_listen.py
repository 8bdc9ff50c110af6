"""/Listen.htm in a real headless Chromium: the WebSocket A-law stream
played by the page's AudioWorklet while a CwNet client logged in on the same
server keys the transmitter. The test switches a 700 Hz receiver tone on at
the source (the input device's WAV file, rewritten in place) for 2 s of every
4 s; the page notes when its own output shows each switch-on (wall clock,
the same clock as the test's). Checks: sound within 1 s of the start click,
every switch-on heard less than 0.5 s after it was made at the source (plus
the context's output latency, which no tap inside the page can see), 60 s
without an underrun or a lost sample, the keying within tolerance, the
client's slot kept."""
import json
import threading
import time
import unittest

import test_network as tn
from dalv import HiccupProbe, free_port, tempdir
from webtools import LATENCY_MS, WebServer, check_keying_alongside, report, start_browser

SECONDS = 60



class ListenPage(unittest.TestCase):
    def test_websocket_player_plays_at_once_without_gaps_while_a_client_keys(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = WebServer(ds, port, switched=True)
            client = node = None
            stop = threading.Event()
            probe = HiccupProbe()
            try:
                client = tn.Client(dc, port)
                client.p.wait_for(tn.WELCOME)
                time.sleep(1.2)
                url = "http://127.0.0.1:%d/Listen.htm?user=Redozo&call=DL1ABC" % port
                node = start_browser("listen.js", url, SECONDS)
                b_start = len(server.b.snapshot())
                c_start = len(client.c.snapshot())

                def key():  # dots in holds of 4 s (a contact held longer than 5 s is ignored)
                    while not stop.is_set():
                        client.a.set_line("CTS", 0)
                        stop.wait(4.0)
                        client.a.set_line("CTS", 1)
                        stop.wait(0.3)

                switched_on = []

                def switch():  # the receiver tone: 2 s on, 2 s off
                    stop.wait(3.0)
                    while not stop.is_set():
                        switched_on.append(server.switch.on())
                        stop.wait(2.0)
                        server.switch.off()
                        stop.wait(2.0)

                keyer = threading.Thread(target=key, daemon=True)
                switcher = threading.Thread(target=switch, daemon=True)
                keyer.start()
                switcher.start()
                out, err = node.communicate(timeout=SECONDS + 60)
                node = None
                stop.set()
                keyer.join()
                switcher.join()
                time.sleep(LATENCY_MS / 1000.0 + 0.8)
                b_ev = server.b.snapshot()[b_start:]
                c_ev = client.c.snapshot()[c_start:]
                client_lines = list(client.p.lines)
            finally:
                probe.stop()
                stop.set()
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
            self.assertEqual((r["status"], r["title"], r["errors"]), (200, "Dalvenor Web Server - Listen", []))
            L = r["listen"]
            self.assertEqual(L["state"], "listening")
            self.assertEqual(r["afterStop"], "stopped")
            self.assertIsNotNone(L["startToSoundMs"], L)
            self.assertLess(L["startToSoundMs"], 1000.0)
            st = L["stats"]
            self.assertEqual(st["underruns"], 0, st)
            # Every sample of the minute arrived (8000 per second, a second of slack for the start).
            self.assertGreater(st["received"], 8000 * (SECONDS - 1.5))
            self.assertGreaterEqual(L["onsetsOut"], SECONDS // 4 - 2)
            self.assertLessEqual(abs(L["onsetsIn"] - L["onsetsOut"]), 1)
            # Each switch-on heard at the page's output, against the moment it was made.
            delays = []
            for heard in L["onsetsWallMs"]:
                made = [t * 1000.0 for t in switched_on if t * 1000.0 <= heard]
                if made:
                    delays.append(heard - made[-1])
            self.assertGreaterEqual(len(delays), SECONDS // 4 - 3, (L["onsetsWallMs"], switched_on))
            behind = [d + L["outputLatencyMs"] for d in delays]
            self.assertLess(max(behind), 500.0, behind)
            report("/Listen.htm (WebSocket): sound %.0f ms after the start click; a tone switched on at the source "
                   "is heard %.0f..%.0f ms later (median %.0f; %d switch-ons; includes the context's output latency "
                   "%.0f ms; of it socket arrival to output %.0f..%.0f ms); %d underruns, %d samples dropped, "
                   "%d repeated, jitter target %.0f ms, %d samples in %d s"
                   % (L["startToSoundMs"], min(behind), max(behind), sorted(behind)[len(behind) // 2], len(behind),
                      L["outputLatencyMs"], min(L["pageDelaysMs"]), max(L["pageDelaysMs"]),
                      st["underruns"], st["drops"], st["inserts"], st["target"] / 8.0, st["received"], SECONDS))
            # The client kept its slot and its keying tolerances.
            self.assertFalse([l for l in client_lines if "disconnected" in l.lower()], client_lines[-20:])
            check_keying_alongside(self, b_ev, c_ev, 500, "during the WebSocket session", (server.p, client.p), probe)


if __name__ == "__main__":
    unittest.main(verbosity=2)
