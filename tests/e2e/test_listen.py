"""/Listen.htm in a real headless Chromium: the WebSocket A-law stream
played by the page's AudioWorklet while a CwNet client logged in on the same
server keys the transmitter. The receiver switches a 700 Hz tone on for 2 s
of every 4 s; the page notes when each switch-on arrives from the socket and
when its own output shows it. Checks: sound within 1 s of the start click,
every switch-on heard less than 0.5 s after it arrived (plus the context's
output latency and the server's pass), 60 s without an underrun or a lost
sample, the keying within tolerance, the client's slot kept."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import test_network as tn
from dalv import edges, free_port, marks_and_spaces, tempdir
from webtools import LATENCY_MS, WebServer

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "..", "browser")
SECONDS = 60
SERVER_PASS_MS = 30   # capture block, DSP loop and one server pass before a frame leaves


def report(text):
    sys.stderr.write("measured: %s\n" % text)
    sys.stderr.flush()


def code_step(ms):
    return 1 if ms <= 31 else (4 if ms <= 156 else 16)


class ListenPage(unittest.TestCase):
    def test_websocket_player_plays_at_once_without_gaps_while_a_client_keys(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = WebServer(ds, port, gated=True)
            client = node = None
            stop = threading.Event()
            try:
                client = tn.Client(dc, port)
                client.p.wait_for(tn.WELCOME)
                time.sleep(1.2)
                url = "http://127.0.0.1:%d/Listen.htm?user=Redozo&call=DL1ABC" % port
                node = subprocess.Popen(["node", os.path.join(BROWSER_DIR, "listen.js"), url, str(SECONDS)],
                                        cwd=BROWSER_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                b_start = len(server.b.snapshot())
                c_start = len(client.c.snapshot())

                def key():  # dots in holds of 4 s (a contact held longer than 5 s is ignored)
                    while not stop.is_set():
                        client.a.set_line("CTS", 0)
                        stop.wait(4.0)
                        client.a.set_line("CTS", 1)
                        stop.wait(0.3)

                keyer = threading.Thread(target=key, daemon=True)
                keyer.start()
                out, err = node.communicate(timeout=SECONDS + 60)
                node = None
                stop.set()
                keyer.join()
                time.sleep(LATENCY_MS / 1000.0 + 0.8)
                b_ev = server.b.snapshot()[b_start:]
                c_ev = client.c.snapshot()[c_start:]
                client_lines = list(client.p.lines)
            finally:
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
            behind = [d + L["outputLatencyMs"] + SERVER_PASS_MS for d in L["pageDelaysMs"]]
            self.assertTrue(behind)
            self.assertLess(max(behind), 500.0, behind)
            report("/Listen.htm (WebSocket): sound %.0f ms after the start click, receiver tone %.0f ms after it; "
                   "behind live %.0f..%.0f ms (page %.0f..%.0f ms + output latency %.0f ms + server <= %d ms); "
                   "%d underruns, %d samples dropped, %d repeated, jitter target %.0f ms, %d samples in %d s"
                   % (L["startToSoundMs"], L["startToAudibleMs"] or -1, min(behind), max(behind),
                      min(L["pageDelaysMs"]), max(L["pageDelaysMs"]), L["outputLatencyMs"], SERVER_PASS_MS,
                      st["underruns"], st["drops"], st["inserts"], st["target"] / 8.0, st["received"], SECONDS))
            # The client kept its slot and its keying tolerances.
            self.assertFalse([l for l in client_lines if "disconnected" in l.lower()], client_lines[-20:])
            b = edges(b_ev, "DTR")
            c = edges(c_ev, "DTR")
            self.assertGreater(len(c), 500)
            self.assertEqual(len(b), len(c))
            offsets = [(tb - tc) / 1000.0 for (tb, _), (tc, _) in zip(b, c)]
            self.assertGreaterEqual(min(offsets), LATENCY_MS - 20)
            self.assertLess(max(offsets), LATENCY_MS + 15)
            bm, bs = marks_and_spaces(b)
            cm, cs = marks_and_spaces(c)
            for g, w in zip(bm + bs, cm + cs):
                self.assertLessEqual(abs(g - w), max(3.0, code_step(w) + 2.0), (g, w))
            report("keying during the WebSocket session: %d edges, latency %.1f..%.1f ms, worst mark error %.2f ms"
                   % (len(b), min(offsets), max(offsets), max(abs(g - w) for g, w in zip(bm, cm))))


if __name__ == "__main__":
    unittest.main(verbosity=2)
