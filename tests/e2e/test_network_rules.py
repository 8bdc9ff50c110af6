"""Rules of the remote-keying network, checked against real headless copies.

- Receiver audio: a server that captures a 1 kHz receiver from file:rx.wav is
  heard in the client's file:out.wav, clean and without a drop-out, for 60 s.
- Bad peers: raw sockets that send noise, announce a 65535-byte message or say
  nothing never key the server's transmitter (DTR of sim:B is watched the
  whole time), are closed by the server's rules (not a CwNet peer, no log-in in
  time, inactivity, unknown user, no free slot), and leave the server serving
  a proper client, whose keying then does reach DTR.
- A client without a callsign logs in but cannot key.
- The server's own operator takes the key from a client at once.

The small protocol helpers (frame, MessageReader) are also used by
bench/net_latency.py as a fake server."""
import math
import os
import random
import socket
import sys
import threading
import time
import unittest

import wavtools as W
from dalv import Headless, free_port, edges, tempdir, write_ini
from simport import SimPort

CMD_LOGIN, CMD_PING, CMD_TEXT, CMD_ONKEY, CMD_KEYING, CMD_AUDIO = 1, 3, 4, 5, 16, 17
VERBOSE = 0x14           # connect/disconnect log and verbose network messages
LOGIN_TIMEOUT_S = 5.0    # a binary peer that has not logged in by then is closed
INACTIVITY_S = 5.0       # a slot without received traffic is closed after this
WELCOME = "Welcome Redozo. You may talk,transmit,control the rig."


def report(text):
    print("measured: " + text, file=sys.stderr, flush=True)




# ------------------------------------------------------------ protocol

def frame(cmd, payload=b""):
    """One message in the shortest length form."""
    n = len(payload)
    if n == 0:
        return bytes([cmd])
    if n <= 255:
        return bytes([0x40 | cmd, n]) + payload
    return bytes([0x80 | cmd, n & 0xFF, n >> 8]) + payload


class MessageReader:
    """Incremental parser of the byte stream: feed blocks, take (cmd, payload)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            h = self.buf[0]
            form = h & 0xC0
            if form == 0xC0:
                self.buf = self.buf[1:]
                continue
            if form == 0:
                out.append((h & 0x3F, b""))
                self.buf = self.buf[1:]
                continue
            hl = 2 if form == 0x40 else 3
            if len(self.buf) < hl:
                break
            n = self.buf[1] if form == 0x40 else self.buf[1] | (self.buf[2] << 8)
            if len(self.buf) < hl + n:
                break
            out.append((h & 0x3F, self.buf[hl:hl + n]))
            self.buf = self.buf[hl + n:]
        return out


class RawPeer:
    """A TCP peer of the server; a reader thread collects what arrives and
    notes when (and whether) the server closed the connection."""

    def __init__(self, port, source="127.0.0.1"):
        """source: the local address, any of 127/8 (all of it is loopback)."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
        self.t_connect = time.monotonic()
        self.received = b""
        self.t_closed = None
        self.messages = []
        self._reader = MessageReader()
        self._cv = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        self.sock.settimeout(None)
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self._cv:
                if not chunk:
                    self.t_closed = time.monotonic()
                    self._cv.notify_all()
                    return
                self.received += chunk
                self.messages.extend(self._reader.feed(chunk))
                self._cv.notify_all()

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def wait_closed(self, timeout):
        """Seconds from connect to the server's close, or None."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while self.t_closed is None and time.monotonic() < deadline:
                self._cv.wait(0.05)
            return None if self.t_closed is None else self.t_closed - self.t_connect

    def wait_message(self, test, timeout):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for m in self.messages:
                    if test(m):
                        return m
                if self.t_closed is not None or time.monotonic() > deadline:
                    return None
                self._cv.wait(0.05)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ------------------------------------------------------------ instances

def start_server(d, extra_keyer=None, latency_ms=250):
    """A server on a free port: (program, sim:B, port). A port free_port()
    found may be taken by another socket before the server binds it; the
    server then says so and is started again on a fresh one."""
    tone = os.path.join(d, "rx.wav")
    W.write_wav(tone, W.tone(1000.0, 3.0, -6.0))
    keyer = {"RadioPortDevice": "sim:" + os.path.join(d, "B"), "AudioOutputDevice": "None",
             "AudioInputDevice": "file:" + tone}
    keyer.update(extra_keyer or {})
    for attempt in range(3):
        port = free_port()
        write_ini(d, {"Keyer1": keyer,
                      "Network1": {"Functionality": 2, "DiagnosticFlags": VERBOSE},
                      "Network1Server": {"ListeningPort": port, "Latency_ms": latency_ms,
                                         "AcceptUsers": "Max:0,Redozo:7"}})
        p = Headless(d)
        try:
            line = p.wait_for(lambda l: "Server: thread running" in l or "could not bind socket" in l)
        except AssertionError:
            p.stop()
            raise
        if "could not bind socket" not in line:
            break
        p.stop()
        if attempt == 2:
            raise AssertionError("the server could not bind a port: " + line)
    b = SimPort(os.path.join(d, "B"))
    b.wait_for(lambda e: e.kind == "RTS")
    return p, b, port


def client_ini(d, port, callsign="DL1ABC", keyer=None):
    k = {"AudioInputDevice": "None", "AudioOutputDevice": "None"}
    k.update(keyer or {})
    write_ini(d, {"Keyer1": k,
                  "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE},
                  "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                     "Callsign": callsign}})


def dtr_rises(port_events):
    return [t for t, v in edges(port_events, "DTR") if v == 1]


class ReceiverAudio(unittest.TestCase):
    JUDGED_S = 60.0
    BLOCK = 4800     # 100 ms: 100 whole cycles of 1 kHz
    WINDOW = 48      # 1 ms windows for the drop-out search ...
    HOP = 24         # ... every 0.5 ms
    MAX_GAP_MS = 5.0

    def test_server_receiver_tone_reaches_the_client_for_60s_without_gaps(self):
        with tempdir() as ds, tempdir() as dc:
            out = os.path.join(dc, "out.wav")
            server, b, port = start_server(ds)
            client = None
            try:
                client_ini(dc, port, keyer={"AudioOutputDevice": "file:" + out})
                client = Headless(dc)
                client.wait_for("> " + WELCOME, timeout=10)
                time.sleep(self.JUDGED_S + 2.5)
                self.assertIsNone(server.proc.poll())
            finally:
                rc_client = client.stop() if client else 0
                rc_server = server.stop()
                b.close()
            self.assertEqual((rc_server, rc_client), (0, 0))
            # The link's latency is measured every 2 s at both ends.
            for who, p in (("server", server), ("client", client)):
                pings = [l for l in p.lines if "Ping test, client #1: " in l]
                self.assertGreaterEqual(len(pings), int(self.JUDGED_S / 2) - 3, who)
            _, _, _, x = W.read_wav(out)
            bursts = W.active_regions(x, threshold=2000, merge_gap=400, min_length=W.RATE)
            self.assertTrue(bursts, "no tone at the client")
            first = bursts[0][0] + W.RATE // 2       # the network stream has settled
            stop = first + int(self.JUDGED_S * W.RATE)
            self.assertLessEqual(stop, len(x) - W.RATE // 4, "recording shorter than %.0f s" % self.JUDGED_S)
            snr, tone_p, _, worst = W.block_snr(x, 1000.0, first, stop, self.BLOCK)
            level = 10.0 * math.log10(2.0 * tone_p) - 20.0 * math.log10(W.FULL_SCALE)
            rms = W.window_rms(x, first, stop, self.WINDOW, self.HOP)
            longest, at = W.longest_low_run(rms, math.sqrt(tone_p) / 4, self.WINDOW)
            report("network audio over %.0f s: SNR %.1f dB (worst 100 ms block %.1f dB), tone %.2f dBFS, "
                   "longest stretch below -12 dB %.1f ms" % (self.JUDGED_S, snr, worst, level,
                                                          longest * 1000.0 / W.RATE))
            self.assertGreaterEqual(snr, 30.0)
            self.assertAlmostEqual(level, -6.0, delta=2.0)
            self.assertLessEqual(longest * 1000.0 / W.RATE, self.MAX_GAP_MS,
                                 "drop-out at %.3f s" % ((at or 0) / W.RATE))


class BadPeers(unittest.TestCase):
    def test_noise_huge_lengths_and_silence_never_key_and_are_closed(self):
        with tempdir() as ds:
            server, b, port = start_server(ds)
            peers = []
            try:
                # Three peers take the three slots: one silent, one that
                # announces a 65535-byte keying message and stops after a few
                # bytes, one that keeps sending keying frames without a log-in.
                silent = RawPeer(port)
                huge = RawPeer(port)
                chatty = RawPeer(port)
                peers += [silent, huge, chatty]
                huge.send(bytes([0x80 | CMD_KEYING, 0xFF, 0xFF]) + bytes([0x80, 0x24] * 8))
                chatty_stop = threading.Event()

                def chat():
                    rng = random.Random(7)
                    while not chatty_stop.is_set() and chatty.t_closed is None:
                        chatty.send(frame(CMD_KEYING, bytes(rng.choice((0x80, 0x24, 0xA4)) for _ in range(20))))
                        time.sleep(0.2)
                threading.Thread(target=chat, daemon=True).start()
                time.sleep(0.5)
                # A fourth connection finds every slot held by a peer that has
                # not logged in: the oldest of them (silent) is closed for it.
                fourth = RawPeer(port)
                peers.append(fourth)
                self.assertIsNotNone(silent.wait_closed(1.0), "no slot made for the fourth connection")
                server.wait_for("closed for a new connection (not logged in after ")
                t_fourth = fourth.wait_closed(INACTIVITY_S + 3.0)
                t_huge = huge.wait_closed(INACTIVITY_S + 3.0)
                t_chatty = chatty.wait_closed(LOGIN_TIMEOUT_S + 3.0)
                chatty_stop.set()
                for name, t in (("fourth", t_fourth), ("huge", t_huge), ("chatty", t_chatty)):
                    self.assertIsNotNone(t, name + " peer never closed")
                    self.assertGreater(t, 4.5, name)
                for p in (silent, huge, chatty, fourth):
                    self.assertEqual(p.received, b"")  # nothing is ever answered before a log-in
                server.wait_for("(timeout after")
                server.wait_for("(no log-in after")
                # Noise: neither CwNet nor HTTP, closed at once, and its
                # address gets no slot for a while, even with a proper log-in.
                noise = RawPeer(port, source="127.0.0.77")
                peers.append(noise)
                rng = random.Random(12345)
                noise.send(bytes([0xC7]) + bytes(rng.randrange(256) for _ in range(4000)))
                self.assertIsNotNone(noise.wait_closed(0.5), "noise peer kept open")
                server.wait_for("address blocked for 60 s")
                again = RawPeer(port, source="127.0.0.77")
                peers.append(again)
                again.send(frame(CMD_LOGIN, b"Redozo,DL1ABC\0"))
                self.assertIsNotNone(again.wait_closed(0.5), "a blocked address got a slot")
                self.assertEqual(again.received, b"")
                # A 65535-byte log-in of an unknown user: refused, no answer.
                intruder = RawPeer(port)
                peers.append(intruder)
                name = b"Mallory," + b"X" * (65535 - 9) + b"\0"
                intruder.send(frame(CMD_LOGIN, name))
                self.assertIsNotNone(intruder.wait_closed(3.0), "unknown user kept open")
                self.assertEqual(intruder.received, b"")
                time.sleep(0.3)
                self.assertEqual(dtr_rises(b.snapshot()), [], "a bad peer keyed the transmitter")
                self.assertIsNone(server.proc.poll())
                # The server still serves a proper client, whose keying reaches DTR.
                good = RawPeer(port)
                peers.append(good)
                good.send(frame(CMD_LOGIN, b"Redozo,DL1ABC\0"))
                login = good.wait_message(lambda m: m[0] == CMD_LOGIN, 3.0)
                # Permissions, the offered protocol extensions (key hold, rig), 0.
                self.assertEqual(login, (CMD_LOGIN, bytes([7, 0x01 | 0x04, 0])))
                self.assertEqual(good.wait_message(lambda m: m[0] == CMD_TEXT, 3.0),
                                 (CMD_TEXT, WELCOME.encode() + b"\0"))
                good.send(frame(CMD_KEYING, bytes([0x80, 0x24, 0x80 | 0x24, 0x24])))
                self.assertIsNotNone(b.wait_level("DTR", 1, timeout=3.0), "a logged-in client could not key")
                self.assertIsNotNone(b.wait_level("DTR", 0, timeout=3.0, start=len(b.snapshot()) - 1))
            finally:
                for p in peers:
                    p.close()
                rc = server.stop()
                b.close()
            self.assertEqual(rc, 0)
            self.assertEqual(server.err_text, "")


class NoCallsign(unittest.TestCase):
    def test_client_without_callsign_logs_in_but_cannot_key(self):
        with tempdir() as ds, tempdir() as dc:
            server, b, port = start_server(ds)
            client = a = c = None
            try:
                client_ini(dc, port, callsign="", keyer={"KeyerPortDevice": "sim:" + os.path.join(dc, "A"),
                                                         "RadioPortDevice": "sim:" + os.path.join(dc, "C")})
                client = Headless(dc)
                client.wait_for("> Welcome Redozo. You may talk,control the rig.", timeout=10)
                server.wait_for("user Redozo () logged in, permissions 5")
                a = SimPort(os.path.join(dc, "A"))
                c = SimPort(os.path.join(dc, "C"))  # the client's own keying: it did key
                a.set_line("CTS", 1)
                a.set_line("DSR", 1)
                time.sleep(1.2)
                start = len(b.snapshot())
                c_start = len(c.snapshot())
                a.set_line("CTS", 0)   # dots for a second
                time.sleep(1.0)
                a.set_line("CTS", 1)
                time.sleep(1.0)        # well past the 250 ms latency
                self.assertGreaterEqual(len(dtr_rises(c.snapshot()[c_start:])), 10)
                self.assertEqual(dtr_rises(b.snapshot()[start:]), [])
            finally:
                if client:
                    client.stop()
                for p in (a, c):
                    if p:
                        p.close()
                server.stop()
                b.close()


class LocalOperator(unittest.TestCase):
    """The server's own operator (paddle on sim:S) and a logged-in raw client."""

    def run_takeover(self):
        """The client keys down; 20 ms later the operator taps a dot; at 100 ms
        the client's key-up follows. Returns (t0_us, DTR edges at B, the
        client's messages, the operator's tap time)."""
        with tempdir() as ds:
            server, b, port = start_server(ds, extra_keyer={"KeyerPortDevice": "sim:" + os.path.join(ds, "S"),
                                                      "WordsPerMinute": 25})
            s = peer = None
            try:
                s = SimPort(os.path.join(ds, "S"))
                s.set_line("CTS", 1)
                s.set_line("DSR", 1)
                peer = RawPeer(port)
                peer.send(frame(CMD_LOGIN, b"Redozo,DL1ABC\0"))
                self.assertIsNotNone(peer.wait_message(lambda m: m[0] == CMD_TEXT, 3.0))
                time.sleep(0.3)
                start = len(b.snapshot())
                t0 = time.monotonic_ns() // 1000
                peer.send(frame(CMD_KEYING, bytes([0x80])))          # key down, no duration
                self.assertIsNotNone(peer.wait_message(lambda m: m[0] == CMD_ONKEY and m[1][:1] == b"\x01", 2.0))
                time.sleep(max(0.0, 0.02 - (time.monotonic_ns() // 1000 - t0) / 1e6))
                t_tap = s.set_line("CTS", 0)                             # the operator's dot
                time.sleep(0.01)
                s.set_line("CTS", 1)
                time.sleep(max(0.0, 0.1 - (time.monotonic_ns() // 1000 - t0) / 1e6))
                peer.send(frame(CMD_KEYING, bytes([0x31])))          # key up after 100 ms
                time.sleep(1.2)
                return t0, edges(b.snapshot()[start:], "DTR"), list(peer.messages), t_tap
            finally:
                if peer:
                    peer.close()
                server.stop()
                b.close()
                if s:
                    s.close()

    def test_operator_takes_the_key_from_a_client_at_once(self):
        t0, dtr, messages, t_tap = self.run_takeover()
        onkey = [m for m in messages if m[0] == CMD_ONKEY]
        self.assertIn((CMD_ONKEY, b"\x00The Sysop\0"), onkey, onkey)
        # The operator's dot is keyed at once (TX delay and a tick), not after
        # the latency the client's keying waits.
        rises = [(t - t_tap) / 1000.0 for t, v in dtr if v == 1]
        self.assertTrue(rises and rises[0] < 60.0, dtr)

    # The operator takes the key while the client's mark is being replayed;
    # the client's key-up then arrives from a user no longer on the key and
    # is dropped, so the server's transmitter stays keyed by the client's
    # stream until the hang time (500 ms) has passed after the mark began,
    # instead of 100 ms. Remove the decorator once taking the key from a
    # client ends that client's stream with a key-up.
    def test_client_mark_ends_where_the_client_ended_it_when_the_operator_takes_over(self):
        t0, dtr, _, _ = self.run_takeover()
        falls = [(t - t0) / 1000.0 for t, v in dtr if v == 0]
        # Replayed L = 250 ms after it arrived, behind the TX delay of 25 ms:
        # the client's 100 ms mark ends by 250 + 100 + 25 ms, plus slack.
        self.assertTrue(falls, dtr)
        self.assertLess(falls[-1], 250 + 100 + 25 + 60, dtr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
