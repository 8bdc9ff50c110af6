"""What a web visitor can do to a real headless radio-site server, over curl,
plain sockets and a real Chromium: the pages' own links, HEAD, absolute-form
targets, pipelined requests and an oversized header lock nobody out; a
blacklisted address still logs in over CwNet (behind an SSH tunnel every peer
is 127.0.0.1); web listeners of one address leave the operator a slot; and
with "allow 'Network audio'" unticked no receiver audio leaves the site."""
import array
import json
import os
import socket
import subprocess
import time
import unittest

import test_network as tn
import wavtools as W
from dalv import free_port, tempdir
from test_web import ws_open, ws_read_until
from webtools import WebServer, closed_without_answer, connect, read_response, start_browser

MAX = "?user=Max&call=N0CALL"    # permission 0: an unlisted path blacklists


def curl(port, target, *args):
    """(HTTP status, stdout) of one curl request; status 0 when no answer."""
    r = subprocess.run(["curl", "-s", "--max-time", "5", "-w", "\n%{http_code}", *args,
                        "http://127.0.0.1:%d%s" % (port, target)], capture_output=True, text=True, timeout=20)
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


def read_responses(sock, n, timeout=5.0):
    """n responses with Content-Length from one connection, as (status line, body)."""
    sock.settimeout(timeout)
    data, out = b"", []
    while len(out) < n:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1")
            length = int([l.split(":", 1)[1] for l in head.split("\r\n") if l.lower().startswith("content-length:")][0])
            if len(data) >= head_end + 4 + length:
                out.append((head.split("\r\n")[0], data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return out


def status_line(sock, timeout=5.0):
    """The status line of the answer on sock (a stream's endless body is not read)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def blacklisted(server, ip):
    return [l for l in server.p.lines if "Blacklisted IP %s " % ip in l]


class LockOut(unittest.TestCase):
    def test_nothing_a_web_visitor_does_locks_the_operator_out(self):
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            server = WebServer(ds, port, keying_port=False)
            client = None
            try:
                rows = [
                    ("/" + MAX, (), 200),
                    ("/links.htm", (), 200),                         # the main page's "Links"
                    ("/statistics/", (), 404),                       # listed, empty
                    ("/", ("--request-target", "http://127.0.0.1:%d/LiveData.htm" % port), 200),
                    ("/", ("--request-target", "http://station.example"), 200),
                    ("/", ("-H", "X-Long: " + "a" * 3000), 431),     # answered, not blacklisted
                    ("/LiveData.htm", (), 200),
                ]
                for target, args, status in rows:
                    self.assertEqual(curl(port, target, *args)[0], status, (target, args))
                # HEAD: the head of the GET answer alone.
                head = subprocess.run(["curl", "-s", "-I", "--max-time", "5", "http://127.0.0.1:%d/%s" % (port, MAX)],
                                      capture_output=True, text=True, timeout=20).stdout
                self.assertEqual(head.splitlines()[0], "HTTP/1.1 200 OK", head)
                self.assertIn("Content-Length:", head)
                # Three requests in one segment: three answers, in order.
                s = connect(port)
                s.sendall(b"".join(("GET %s HTTP/1.1\r\nHost: station\r\n\r\n" % t).encode()
                                   for t in ("/", "/HeadStyles.css", "/LiveData.htm?call=PIPE3")))
                answers = read_responses(s, 3)
                s.close()
                self.assertEqual([a[0] for a in answers], ["HTTP/1.1 200 OK"] * 3)
                self.assertIn(b"<title>Dalvenor Web Server - Main Page", answers[0][1])
                self.assertIn(b"pre { font-family", answers[1][1])
                self.assertIn(b"User Callsign   : PIPE3", answers[2][1])
                self.assertEqual(blacklisted(server, "127.0.0.1"), [])
                # A scanner (from another address) is still blacklisted.
                p = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
                p.sendall(b"GET /wp-login.php HTTP/1.1\r\nHost: station\r\n\r\n")
                self.assertTrue(closed_without_answer(p))
                p.close()
                server.p.wait_for("Blacklisted IP 127.0.0.2 (Asking for .php)")
                # An unlisted path of the visitor with permission 0: its web
                # access ends, the operator behind the same address logs in.
                self.assertEqual(curl(port, "/nope")[0], 0)
                server.p.wait_for("Blacklisted IP 127.0.0.1 ")
                self.assertEqual(curl(port, "/" + MAX)[0], 0)
                client = tn.Client(dc, port)
                client.p.wait_for(tn.WELCOME, timeout=20)
                server.p.wait_for("user Redozo (DL1ABC) logged in, permissions 7")
            finally:
                if client:
                    self.assertEqual(client.stop(), 0)
                self.assertEqual(server.stop(), 0)

    def test_a_visitor_clicking_through_the_pages_in_chromium_is_never_blacklisted(self):
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, keying_port=False)
            try:
                node = start_browser("links.js", "http://127.0.0.1:%d/%s" % (port, MAX))
                out, err = node.communicate(timeout=120)
                lines = [l for l in out.splitlines() if l.startswith("{")]
                self.assertTrue(lines, "browser script gave no result: %s %s" % (out, err))
                r = json.loads(lines[-1])
                self.assertNotIn("fatal", r, r.get("fatal"))
                paths = [p["path"] for p in r["pages"]]
                self.assertIn("/links.htm", paths)
                self.assertIn("/Listen.htm", paths)
                self.assertEqual([p for p in r["pages"] if p["status"] != 200], [], r["pages"])
                self.assertEqual([q for q in r["requests"] if q["status"] not in (200, 101, 404)], [],
                                 r["requests"])
                self.assertEqual(blacklisted(server, "127.0.0.1"), [])
                self.assertEqual(curl(port, "/LiveData.htm")[0], 200)
            finally:
                self.assertEqual(server.stop(), 0)


class Slots(unittest.TestCase):
    def test_listeners_of_one_address_leave_the_operator_a_slot(self):
        with tempdir() as ds, tempdir() as d1, tempdir() as d2:
            port = free_port()
            server = WebServer(ds, port, keying_port=False)
            clients = []
            try:
                w1, rest1 = ws_open(port)
                time.sleep(0.05)
                w2, rest2 = ws_open(port)
                s = connect(port)
                s.sendall(b"GET /LiveAudio.ws?user=Redozo HTTP/1.1\r\nHost: station\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
                self.assertEqual(status_line(s), "HTTP/1.1 503 Service Unavailable")
                s.close()
                clients.append(tn.Client(d1, port, callsign="DL1AAA"))
                clients[0].p.wait_for(tn.WELCOME, timeout=20)
                # Every slot taken: a second operator's log-in takes the oldest listener's.
                clients.append(tn.Client(d2, port, callsign="DL1BBB"))
                clients[1].p.wait_for(tn.WELCOME, timeout=20)
                server.p.wait_for("closed for a CwNet log-in")
                self.assertTrue(ws_read_until(w1, rest1, 0x8, timeout=5.0)[2], "the oldest listener went")
                self.assertEqual(ws_read_until(w2, rest2, 0x2)[0], 0x2)  # the other one still hears
                w1.close()
                w2.close()
            finally:
                for c in clients:
                    self.assertEqual(c.stop(), 0)
                self.assertEqual(server.stop(), 0)


class NetworkAudio(unittest.TestCase):
    def test_unticked_network_audio_leaves_no_receiver_audio_on_any_stream(self):
        with tempdir() as d:
            port = free_port()
            server = WebServer(d, port, keying_port=False, extra_keyer={"AudioFlags": 0})
            ogg = os.path.join(d, "live.ogg")
            try:
                time.sleep(1.0)
                subprocess.run(["curl", "-s", "--max-time", "4", "-o", ogg,
                                "http://127.0.0.1:%d/LiveAudio.ogg?user=Redozo" % port], timeout=20)
                s, rest = ws_open(port)
                payload = b""
                while len(payload) < 8000:
                    op, data, closed = ws_read_until(s, rest, 0x2)
                    self.assertEqual(op, 0x2)
                    payload += data
                    rest = b""
                s.close()
            finally:
                self.assertEqual(server.stop(), 0)
            # The WebSocket frames: one A-law value, silence.
            self.assertEqual(len(set(payload)), 1, sorted(set(payload))[:10])
            wav = os.path.join(d, "live.wav")
            subprocess.run(["oggdec", "-Q", "-o", wav, ogg], check=True, timeout=60)
            rate, _, _, x = W.read_wav(wav)
            self.assertGreater(len(x), rate)  # the stream went on
            peak = max(abs(v) for v in x)
            self.assertLess(peak, 100, "receiver audio in the Ogg stream (peak %d)" % peak)


if __name__ == "__main__":
    unittest.main(verbosity=2)
