"""The web server of a real headless radio-site server, over plain sockets
and curl: 60 s of live Ogg/Vorbis audio checked with ogginfo and oggdec, the
request rules end to end, split requests, HTTP switched off, and 10,000
keep-alive requests against the server's memory and descriptors. Measured
figures go to standard error ("measured: ...")."""
import math
import os
import re
import subprocess
import sys
import time
import unittest

import wavtools as W
from dalv import SANITIZE, free_port, tempdir
from webtools import (TONE_HZ, WebServer, closed_without_answer, connect, proc_status, read_response,
                      request)

USER = "?user=Redozo&call=DL1ABC"


def report(text):
    sys.stderr.write("measured: %s\n" % text)
    sys.stderr.flush()


class LiveAudio(unittest.TestCase):
    def test_sixty_seconds_of_live_audio_pass_ogginfo_and_carry_the_tone(self):
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, keying_port=False)
            ogg = os.path.join(d, "live.ogg")
            try:
                time.sleep(1.0)
                t0 = time.monotonic()
                curl = subprocess.run(["curl", "-s", "-S", "--max-time", "61", "-o", ogg, "-w", "%{http_code}",
                                       "http://127.0.0.1:%d/LiveAudio.ogg%s" % (port, USER)],
                                      capture_output=True, text=True, timeout=90)
                wall = time.monotonic() - t0
                self.assertIsNone(server.p.proc.poll())
            finally:
                self.assertEqual(server.stop(), 0)
            self.assertEqual(curl.stdout, "200")
            self.assertEqual(curl.returncode, 28, curl.stderr)  # ended by the time limit, not by the server
            info = subprocess.run(["ogginfo", ogg], capture_output=True, text=True, timeout=60)
            text = info.stdout + info.stderr
            self.assertNotIn("ERROR", text, text)
            # The listener starts with the newest audio page after the header
            # pages: one page-number jump there, and none later.
            gaps = re.findall(r"sequence number gap.*", text)
            self.assertLessEqual(len(gaps), 1, text)
            m = re.search(r"Playback length: (\d+)m:([\d.]+)s", text)
            self.assertTrue(m, text)
            played = int(m.group(1)) * 60 + float(m.group(2))
            m = re.search(r"Average bitrate: ([\d.]+) kb/s", text)
            report("60 s of /LiveAudio.ogg: %d bytes, %.1f s of audio in %.1f s, %s kb/s; ogginfo: %s"
                   % (os.path.getsize(ogg), played, wall, m.group(1) if m else "?", "; ".join(gaps) or "no gap"))
            self.assertGreater(played, wall - 1.5)
            wav = os.path.join(d, "live.wav")
            subprocess.run(["oggdec", "-Q", "-o", wav, ogg], check=True, timeout=60)
            rate, channels, _, x = W.read_wav(wav)
            self.assertEqual((rate, channels), (8000, 1))
            # Skip the decoder's first half second; whole periods: 800 samples = 70 periods.
            snr, _, _, worst = W.block_snr(x, TONE_HZ, 4000, len(x), 800, rate=8000)
            report("oggdec SNR of the %g Hz receiver tone: %.1f dB (worst 0.1 s block %.1f dB)"
                   % (TONE_HZ, snr, worst))
            self.assertGreaterEqual(snr, 20.0)
            # No gap: every 20 ms window carries the tone.
            rms = W.window_rms(x, 4000, len(x), 160, 80)
            level = max(r for _, r in rms)
            run, at = W.longest_low_run(rms, level * 0.3, 160)
            self.assertLess(run, 160 * 2, "a quiet stretch of %d samples at %s" % (run, at))


class Rules(unittest.TestCase):
    def test_http_switched_off_closes_a_browser_without_an_answer(self):
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, http_options=0, keying_port=False)
            try:
                s = connect(port)
                s.sendall(("GET /%s HTTP/1.1\r\nHost: station\r\n\r\n" % USER).encode())
                self.assertTrue(closed_without_answer(s))
                s.close()
            finally:
                self.assertEqual(server.stop(), 0)

    def test_request_rules_and_blacklisting_end_to_end(self):
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, keying_port=False)
            try:
                rows = [
                    ("/" + USER, "HTTP/1.1 200 OK"),
                    ("/LiveData.htm", "HTTP/1.1 200 OK"),          # the address's session
                    ("/favicon.ico", "HTTP/1.1 200 OK"),
                    ("/nope", "HTTP/1.1 404 Not Found"),           # Redozo has permission 7
                    ("/?user=stranger", "HTTP/1.1 401 Unauthorized"),
                ]
                for target, status in rows:
                    line, headers, body = request(port, target)
                    self.assertEqual(line, status, target)
                line, headers, body = request(port, "/favicon.ico" + USER)
                with open(os.path.join(os.path.dirname(__file__), "..", "..", "src", "web", "favicon.ico"), "rb") as f:
                    self.assertEqual(body, f.read())
                self.assertEqual(headers["content-type"], "image/x-icon")
                s = connect(port)
                s.sendall(("POST /%s HTTP/1.1\r\nHost: station\r\n\r\n" % USER).encode())
                self.assertEqual(read_response(s)[0], "HTTP/1.1 501 Not Implemented")
                s.close()
                # Split over segments: collected, answered.
                s = connect(port)
                req = ("GET /LiveData.htm%s HTTP/1.1\r\nHost: station\r\nUser-Agent: test\r\n\r\n" % USER).encode()
                for part in (req[:7], req[7:40], req[40:]):
                    s.sendall(part)
                    time.sleep(0.15)
                line, _, body = read_response(s)
                self.assertEqual(line, "HTTP/1.1 200 OK")
                self.assertIn(b"User Name       : Redozo", body)
                s.close()
                # Probing: ".php" closes at once and blacklists; the next connection is refused.
                s = connect(port)
                s.sendall(b"GET /wp-login.php HTTP/1.1\r\nHost: station\r\n\r\n")
                self.assertTrue(closed_without_answer(s))
                s.close()
                server.p.wait_for("Blacklisted IP 127.0.0.1 (Asking for .php)")
                s = connect(port)
                s.sendall(("GET /%s HTTP/1.1\r\n\r\n" % USER).encode())
                self.assertTrue(closed_without_answer(s))
                s.close()
                self.assertIsNone(server.p.proc.poll())
            finally:
                self.assertEqual(server.stop(), 0)


class KeepAlive(unittest.TestCase):
    def test_ten_thousand_keep_alive_requests_leave_memory_and_descriptors_alone(self):
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, diag=0, keying_port=False)
            try:
                req = ("GET /LiveData.htm%s HTTP/1.1\r\nHost: station\r\n\r\n" % USER).encode()

                def run(n, per_connection):
                    s = None
                    for i in range(n):
                        if i % per_connection == 0:
                            if s:
                                s.close()
                            s = connect(port)
                        s.sendall(req)
                        line, _, body = read_response(s)
                        self.assertEqual(line, "HTTP/1.1 200 OK", i)
                    s.close()

                run(500, 100)  # warm-up: every lazily taken resource taken once
                time.sleep(0.3)
                before = proc_status(server.pid())
                t0 = time.monotonic()
                run(10000, 1000)
                took = time.monotonic() - t0
                time.sleep(0.3)
                after = proc_status(server.pid())
                report("10000 keep-alive requests (10 connections) in %.2f s (%.0f/s); VmRSS %d -> %d kB, "
                       "descriptors %d -> %d" % (took, 10000 / took, before[0], after[0], before[1], after[1]))
                self.assertEqual(after[1], before[1])
                # A sanitizer's own records grow with every allocation; there the
                # leak check at exit (ASan) is what catches a leak.
                self.assertLess(after[0] - before[0], 8192 if SANITIZE else 256)
            finally:
                self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
