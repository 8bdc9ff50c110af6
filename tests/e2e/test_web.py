"""The web server of a real headless radio-site server, over plain sockets
and curl: 60 s of live Ogg/Vorbis audio checked with ogginfo and oggdec, the
request rules end to end, split requests, HTTP switched off, bad input on
the /LiveAudio.ws WebSocket, and 10,000 keep-alive requests against the
server's memory and descriptors. Measured figures go to standard error
("measured: ...")."""
import base64
import math
import os
import re
import socket
import struct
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
            report("largest gap: the longest stretch of 20 ms windows below 30 %% of the loudest is %d samples "
                   "(%.0f ms); the quietest window is at %.0f %% of the loudest"
                   % (run, run / 8.0, 100.0 * min(r for _, r in rms) / level))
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


def ws_frame(first_byte, payload, masked=True, length=None):
    """A client frame; length: the announced payload length, when it is to lie."""
    n = len(payload) if length is None else length
    m = 0x80 if masked else 0
    if n <= 125:
        head = bytes([first_byte, m | n])
    elif n <= 0xFFFF:
        head = bytes([first_byte, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first_byte, m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = b"\x37\xfa\x21\x3d"
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def ws_open(port):
    s = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /LiveAudio.ws%s HTTP/1.1\r\nHost: station\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (USER, key)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("closed during the handshake: %r" % data)
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101 "):
        raise AssertionError(head)
    return s, rest


def ws_read_until(sock, rest, wanted, timeout=5.0):
    """Reads server frames (audio and pings skipped) until a frame with opcode
    `wanted` or the end of the connection: (opcode, payload, closed), where
    opcode is None when the connection ended without such a frame."""
    buf = bytearray(rest)
    deadline = time.monotonic() + timeout
    sock.settimeout(0.2)
    closed = False
    found = None
    while time.monotonic() < deadline:
        while len(buf) >= 2 and found is None:
            b0, b1 = buf[0], buf[1]
            assert not b1 & 0x80, "a server frame is never masked"
            n, at = b1 & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack(">H", bytes(buf[2:4]))[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack(">Q", bytes(buf[2:10]))[0], 10
            if len(buf) < at + n:
                break
            if b0 & 0x0F == wanted:
                found = (wanted, bytes(buf[at:at + n]))
            del buf[:at + n]
        if found and wanted != 0x8:
            return found[0], found[1], False
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            closed = True
            break
        buf += chunk
    return (found[0], found[1], closed) if found else (None, b"", closed)


class WebSocketBadInput(unittest.TestCase):
    def test_bad_frames_are_closed_with_their_code_and_the_server_carries_on(self):
        close_1000 = ws_frame(0x88, struct.pack(">H", 1000))
        rows = [
            # (what, bytes sent after the handshake, close code expected: None = empty close frame)
            ("unmasked frame", ws_frame(0x89, b"hi", masked=False), 1002),
            ("reserved opcode", ws_frame(0x83, b"hi"), 1002),
            ("reserved bits", ws_frame(0xC2, b"hi"), 1002),
            ("fragmented control frame", ws_frame(0x09, b"hi"), 1002),
            ("control frame over 125 bytes", ws_frame(0x89, bytes(126)), 1002),
            ("continuation without a message", ws_frame(0x80, b"a"), 1002),
            ("new message inside a fragmented one", ws_frame(0x01, b"a") + ws_frame(0x81, b"b"), 1002),
            ("oversize message", ws_frame(0x82, bytes(4097)), 1009),
            ("oversize by fragments", ws_frame(0x02, bytes(4000)) + ws_frame(0x80, bytes(200)), 1009),
            ("huge announced length", ws_frame(0x82, b"", length=1 << 62), 1009),
            ("close in the middle of a message", ws_frame(0x02, b"ab") + close_1000, 1000),
            ("close without a code", ws_frame(0x88, b""), None),
            ("close with an invalid code", ws_frame(0x88, struct.pack(">H", 1005)), 1002),
        ]
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, keying_port=False)
            try:
                for what, data, code in rows:
                    s, rest = ws_open(port)
                    s.sendall(data)
                    op, payload, closed = ws_read_until(s, rest, 0x8)
                    s.close()
                    self.assertEqual(op, 0x8, what)
                    self.assertEqual(payload, b"" if code is None else struct.pack(">H", code), what)
                    self.assertTrue(closed, "%s: the server kept the connection open" % what)
                # A frame cut off by the end of the connection, and a good ping
                # on a fresh connection afterwards: answered, the stream goes on.
                s, _ = ws_open(port)
                s.sendall(ws_frame(0x82, bytes(100))[:20])
                s.close()
                s, rest = ws_open(port)
                s.sendall(ws_frame(0x89, b"still here"))
                self.assertEqual(ws_read_until(s, rest, 0xA)[:2], (0xA, b"still here"))
                self.assertEqual(ws_read_until(s, b"", 0x2)[0], 0x2)  # audio keeps coming
                s.close()
                line, _, _ = request(port, "/LiveData.htm" + USER)
                self.assertEqual(line, "HTTP/1.1 200 OK")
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
