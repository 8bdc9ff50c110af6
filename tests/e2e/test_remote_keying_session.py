"""Remote keying sessions and long marks, with real headless copies on loopback.

- A peer of today's protocol (a Python client that logs in, keys and answers
  pings, nothing else): a 900 ms dash arrives whole, a 3 s mark is cut at the
  safety cap of 1.2 s.
- A Dalvenor client with a straight key: a 3 s mark is 3 s at the site; a key
  held past the transmit time-out ends at the time-out, with a log line.
- The server frozen (SIGSTOP) in a mark while the desk keys on: after SIGCONT
  the mark ends and nothing the desk keyed meanwhile goes on the air.
- The client killed in a mark: the server's key goes up at once.
- The server's radio port unplugged while a client keys: after the replug
  nothing of that keying goes on the air, and new keying does.
"""
import os
import signal
import socket
import struct
import sys
import threading
import time
import unittest

from dalv import Headless, free_port, edges, tempdir, write_ini
from simport import SimPort
from test_network_faults import wait_listening

LATENCY_MS = 250
VERBOSE = 0x14
CAP_MS = 1200
WELCOME = "> Welcome Redozo. You may talk,transmit,control the rig."


def report(text):
    print("measured: " + text, file=sys.stderr, flush=True)


def frame(cmd, payload=b""):
    if not payload:
        return bytes([cmd])
    return bytes([0x40 | cmd, len(payload)]) + payload


def code(ms):
    """The duration code of a keying byte."""
    if ms <= 0:
        return 0
    if ms <= 31:
        return ms
    if ms <= 156:
        return 32 + (ms - 32) // 4
    if ms <= 1165:
        return 64 + (ms - 157) // 16
    return 127


def server_ini(d, port, timeout_s=10):
    write_ini(d, {
        "Keyer1": {"RadioPortDevice": "sim:" + os.path.join(d, "B"), "AudioOutputDevice": "None",
                   "TxTimeout_s": timeout_s},
        "Network1": {"Functionality": 2, "DiagnosticFlags": VERBOSE},
        "Network1Server": {"ListeningPort": port, "Latency_ms": LATENCY_MS, "AcceptUsers": "Redozo:7"},
    })


def straight_key_client_ini(d, port):
    write_ini(d, {
        "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "C"),
                   "MorseKeyType": 1, "AudioOutputDevice": "None"},
        "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE},
        "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo", "Callsign": "DL1ABC"},
    })


class OldPeer:
    """A client of today's protocol: log-in, keying bytes, ping answers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.settimeout(None)
        self.messages = []
        self.cond = threading.Condition()
        self.sock.sendall(frame(1, b"Redozo,DL1ABC\0"))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        with self.cond:
            self.cond.wait_for(lambda: any(c == 4 for c, _ in self.messages), timeout=5)

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while buf:
                h = buf[0]
                form = h & 0xC0
                if form == 0:
                    n, skip = 0, 1
                elif form == 0x40:
                    if len(buf) < 2:
                        break
                    n, skip = buf[1], 2
                elif form == 0x80:
                    if len(buf) < 3:
                        break
                    n, skip = buf[1] | buf[2] << 8, 3
                else:
                    buf = buf[1:]
                    continue
                if len(buf) < skip + n:
                    break
                cmd, payload, buf = h & 0x3F, buf[skip:skip + n], buf[skip + n:]
                if cmd == 3 and len(payload) == 16 and payload[0] == 0:
                    answer = bytes([1]) + payload[1:8] + struct.pack("<I", 0) + payload[12:]
                    try:
                        self.sock.sendall(frame(3, answer))
                    except OSError:
                        return
                with self.cond:
                    if cmd != 17:  # audio is not kept
                        self.messages.append((cmd, payload))
                    self.cond.notify_all()

    def key(self, *bytes_):
        self.sock.sendall(frame(16, bytes(bytes_)))

    def close(self):
        self.sock.close()


class Site:
    """A server with its transmitter on DTR of sim:B."""

    def __init__(self, d, timeout_s=10):
        port = free_port()
        for attempt in range(3):
            server_ini(d, port, timeout_s)
            self.server = Headless(d)
            self.b = SimPort(os.path.join(d, "B"))
            self.b.wait_for(lambda e: e.kind == "RTS")
            if wait_listening(port):
                break
            self.server.stop()
            self.b.close()
            if attempt == 2:
                raise AssertionError("nothing listens on %d" % port)
            port = free_port()
        self.port = port
        self.dir = d

    def marks(self, start):
        """[(rise_us, fall_us or None)] of DTR from snapshot index start."""
        e = edges(self.b.snapshot()[start:], "DTR")
        out = []
        for t, v in e:
            if v == 1:
                out.append([t, None])
            elif out and out[-1][1] is None:
                out[-1][1] = t
        return out

    def close(self):
        if self.server.proc.poll() is None:
            self.server.proc.send_signal(signal.SIGCONT)
            self.server.stop()
        self.b.close()


class Desk:
    """A Dalvenor client with a straight key on CTS of sim:A (closed = 0)."""

    def __init__(self, d, port):
        straight_key_client_ini(d, port)
        self.client = Headless(d)
        self.client.wait_for("Keyer thread running")
        self.a = SimPort(os.path.join(d, "A"))
        self.c = SimPort(os.path.join(d, "C"))
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)
        self.a.set_line("DSR", 1)
        self.client.wait_for(WELCOME, timeout=10)

    def down(self):
        return self.a.set_line("CTS", 0)

    def up(self):
        return self.a.set_line("CTS", 1)

    def close(self):
        if self.client.proc.poll() is None:
            self.client.stop()
        self.a.close()
        self.c.close()


class PeerOfTodaysProtocol(unittest.TestCase):
    def test_a_dash_arrives_whole_and_a_long_mark_is_cut_at_the_safety_cap(self):
        with tempdir() as d:
            site = Site(d)
            try:
                peer = OldPeer(site.port)
                start = len(site.b.snapshot())
                time.sleep(1.2)
                peer.key(0x80)                 # a 4 wpm dash: 900 ms
                time.sleep(0.9)
                peer.key(code(900))
                time.sleep(1.5)
                peer.key(0x80)                 # a 3 s mark
                time.sleep(3.0)
                peer.key(0x00)                 # its key-up carries no duration
                time.sleep(LATENCY_MS / 1000.0 + 0.6)
                marks = site.marks(start)
                cmds = sorted({c for c, _ in peer.messages})
                peer.close()
            finally:
                site.close()
            self.assertEqual(len(marks), 2, marks)
            dash = (marks[0][1] - marks[0][0]) / 1000.0
            long_mark = (marks[1][1] - marks[1][0]) / 1000.0
            report("peer of today's protocol: 900 ms dash -> %.1f ms, 3 s mark -> %.1f ms" % (dash, long_mark))
            self.assertGreater(dash, 900 - 16 - 5)  # the code's 16 ms step, a tick or two
            self.assertLess(dash, 900 + 10)
            self.assertGreater(long_mark, CAP_MS - 5)
            self.assertLess(long_mark, CAP_MS + 15)
            self.assertTrue(set(cmds) <= {1, 3, 4, 5, 21}, cmds)  # nothing but today's messages


class HeldKey(unittest.TestCase):
    def test_a_3s_mark_is_3s_at_the_site_and_a_key_held_too_long_ends_at_the_time_out(self):
        with tempdir() as ds, tempdir() as dc:
            site = Site(ds, timeout_s=4)
            desk = None
            try:
                desk = Desk(dc, site.port)
                time.sleep(1.2)
                start = len(site.b.snapshot())
                mark = site.server.mark()
                desk.down()
                time.sleep(3.0)
                desk.up()
                time.sleep(1.5)
                # Held for 4.7 s, past the 4 s time-out (and within the 5 s
                # after which the desk takes a closed contact for a stuck one).
                desk.down()
                time.sleep(4.7)
                desk.up()
                time.sleep(LATENCY_MS / 1000.0 + 0.5)
                marks = site.marks(start)
                line = site.server.wait_for("transmit time-out", timeout=1.0, since=mark)
            finally:
                if desk:
                    desk.close()
                site.close()
            self.assertEqual(len(marks), 2, marks)
            first = (marks[0][1] - marks[0][0]) / 1000.0
            held = (marks[1][1] - marks[1][0]) / 1000.0
            report("new client: 3 s mark -> %.1f ms; key held 4.7 s with a 4 s time-out -> %.1f ms (%s)"
                   % (first, held, line.strip()))
            self.assertGreater(first, 3000 - 30)
            self.assertLess(first, 3000 + 30)
            self.assertGreater(held, 4000 - 5)
            self.assertLess(held, 4000 + 30)


class FrozenSite(unittest.TestCase):
    def test_keying_sent_into_a_frozen_server_never_goes_on_the_air(self):
        results = []
        for freeze_s in (4.0, 10.0):
            with tempdir() as ds, tempdir() as dc:
                site = Site(ds)
                desk = None
                try:
                    desk = Desk(dc, site.port)
                    time.sleep(1.2)
                    start = len(site.b.snapshot())
                    desk.down()
                    site.b.wait_for(lambda e: e.kind == "DTR" and e.value == 1, start=start)
                    time.sleep(0.1)
                    site.server.proc.send_signal(signal.SIGSTOP)  # in the mark
                    t_stop = time.monotonic()
                    time.sleep(0.3)
                    desk.up()
                    time.sleep(0.4)
                    desk.down()                # a 200 ms mark 0.7 s into the freeze
                    time.sleep(0.2)
                    desk.up()
                    time.sleep(freeze_s - (time.monotonic() - t_stop))
                    cont_index = len(site.b.snapshot())
                    site.server.proc.send_signal(signal.SIGCONT)
                    t_cont_us = time.monotonic_ns() // 1000
                    time.sleep(2.0)
                    after = edges(site.b.snapshot()[cont_index:], "DTR")
                finally:
                    if desk:
                        desk.close()
                    site.close()
                rises = [t for t, v in after if v == 1]
                falls = [(t - t_cont_us) / 1000.0 for t, v in after if v == 0]
                results.append((freeze_s, rises, falls))
        for freeze_s, rises, falls in results:
            report("server frozen %.0f s in a mark: after SIGCONT %d rise(s), the mark ended %s ms after it"
                   % (freeze_s, len(rises), ", ".join("%.0f" % f for f in falls) or "-"))
            self.assertEqual(rises, [], "keying from the freeze went on the air")
            self.assertTrue(falls and falls[0] < 100, falls)


class DeskGone(unittest.TestCase):
    def test_a_client_killed_in_a_mark_leaves_the_key_up_at_once(self):
        with tempdir() as ds, tempdir() as dc:
            site = Site(ds)
            desk = None
            try:
                desk = Desk(dc, site.port)
                time.sleep(1.2)
                start = len(site.b.snapshot())
                desk.down()
                site.b.wait_for(lambda e: e.kind == "DTR" and e.value == 1, start=start)
                time.sleep(0.3)
                desk.client.proc.send_signal(signal.SIGKILL)
                t_kill_us = time.monotonic_ns() // 1000
                time.sleep(LATENCY_MS / 1000.0 + 1.0)
                marks = site.marks(start)
            finally:
                if desk:
                    desk.close()
                site.close()
            self.assertEqual(len(marks), 1, marks)
            self.assertIsNotNone(marks[0][1])
            after = (marks[0][1] - t_kill_us) / 1000.0
            report("client killed 300 ms into a mark: the server's key went up %.0f ms after the kill" % after)
            self.assertLess(after, 60)  # its session ended with the connection: a tick or a pass


class Replug(unittest.TestCase):
    """The radio port is a pty behind a symlink (unplugged: the pty closes);
    the transmitter is keyed on RTS of the keyer port, a sim: port."""

    @staticmethod
    def plug(link):
        master, slave = os.openpty()
        dev = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(dev, link)
        return master

    def test_keying_that_came_while_the_radio_port_was_unplugged_is_not_replayed(self):
        with tempdir() as d:
            link = os.path.join(d, "radio")
            master = self.plug(link)
            port = free_port()
            write_ini(d, {
                "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(d, "K"), "RadioPortDevice": link,
                           "CwKeyingSignal": 2, "PTTControlSignal": 0, "TxDelayTime_ms": 0,
                           "AudioOutputDevice": "None"},
                "Network1": {"Functionality": 2, "DiagnosticFlags": VERBOSE},
                "Network1Server": {"ListeningPort": port, "Latency_ms": LATENCY_MS, "AcceptUsers": "Redozo:7"},
            })
            server = Headless(d)
            k = None
            try:
                server.wait_for("Keyer thread running")
                k = SimPort(os.path.join(d, "K"))
                self.assertTrue(wait_listening(port))
                peer = OldPeer(port)
                mark = server.mark()
                os.close(master)               # unplugged
                master = None
                server.wait_for("trying the serial ports again", since=mark)
                time.sleep(0.3)
                for _ in range(5):             # the desk keys on meanwhile
                    peer.key(0x80)
                    time.sleep(0.06)
                    peer.key(code(60))
                    time.sleep(0.06)
                mark = server.mark()
                master = self.plug(link)       # plugged in again
                server.wait_for("Keyer thread running again", timeout=5, since=mark)
                k.close()                      # the keyer port was reopened with it
                k = SimPort(os.path.join(d, "K"))
                start = 0
                time.sleep(LATENCY_MS / 1000.0 + 1.0)
                stale = [v for _, v in edges(k.snapshot()[start:], "RTS") if v == 1]
                start = len(k.snapshot())
                time.sleep(1.2)
                peer.key(0x80)                 # new keying goes on the air
                time.sleep(0.1)
                peer.key(code(100))
                time.sleep(LATENCY_MS / 1000.0 + 0.4)
                fresh = [v for _, v in edges(k.snapshot()[start:], "RTS") if v == 1]
                peer.close()
            finally:
                server.stop()
                if k:
                    k.close()
                if master is not None:
                    os.close(master)
            report("radio port replugged: %d stale mark(s) replayed, %d new one(s)" % (len(stale), len(fresh)))
            self.assertEqual(stale, [])
            self.assertEqual(len(fresh), 1)


if __name__ == "__main__":
    unittest.main()
