"""Helpers for the web end-to-end tests: a radio-site server whose receiver is
a 700 Hz tone with noise (a WAV file looped by the input device), its keying
line on sim:B, and plain-socket HTTP requests."""
import array
import os
import random
import socket
import subprocess
import sys
import time

import wavtools as W
from dalv import Headless, edges, elements, write_ini
from simport import SimPort

TONE_HZ = 700.0
TONE_DBFS = -10.0
NOISE_RMS = 400        # sample units at 48 kHz: about 33 dB below the tone in the 4 kHz band
VERBOSE = 0x14         # connect/disconnect log and verbose network messages
LATENCY_MS = 250


def write_receiver(path, seconds=10.0, gated=False):
    """A tone with noise; 10 s hold whole periods of 700 Hz, so the loop is
    seamless. gated: the tone is on for the first 2 s of every 4 s (a signal
    that switches on at known moments of the loop), the noise stays."""
    t = W.tone(TONE_HZ, seconds, TONE_DBFS)
    r = random.Random(7)
    period = 4 * W.RATE
    x = array.array("h", (max(-32767, min(32767, (v if not gated or i % period < period // 2 else 0)
                                          + int(r.gauss(0, NOISE_RMS)))) for i, v in enumerate(t)))
    W.write_wav(path, x)


class ToneSwitch:
    """Switches the receiver's tone at the source: the input device reads its
    WAV file block by block while it runs, so rewriting the samples in place
    changes what it captures from the next 5 ms block on. on()/off() return
    the wall-clock time (time.time()) of the switch."""

    def __init__(self, path, seconds=10.0):
        self.path = path
        t = W.tone(TONE_HZ, seconds, TONE_DBFS)
        r = random.Random(11)
        noise = [int(r.gauss(0, NOISE_RMS)) for _ in range(len(t))]
        self.tone = array.array("h", (max(-32767, min(32767, v + n)) for v, n in zip(t, noise))).tobytes()
        self.quiet = array.array("h", noise).tobytes()
        W.write_wav(path, array.array("h", noise))
        self.fd = os.open(path, os.O_WRONLY)

    def _put(self, data):
        t = time.time()
        os.pwrite(self.fd, data, 44)  # the data chunk of write_wav's 44-byte header
        return t

    def on(self):
        return self._put(self.tone)

    def off(self):
        return self._put(self.quiet)

    def close(self):
        os.close(self.fd)


class WebServer:
    def __init__(self, d, port, http_options=3, diag=VERBOSE, users="Max:0,Redozo:7", keying_port=True,
                 gated=False, extra_server=None, switched=False, extra_keyer=None):
        self.dir = d
        self.port = port
        self.b_path = os.path.join(d, "B")
        tone = os.path.join(d, "rx.wav")
        self.switch = None
        if switched:
            self.switch = ToneSwitch(tone)  # quiet (noise only) until switched on
        else:
            write_receiver(tone, 12.0 if gated else 10.0, gated)
        keyer = {"AudioOutputDevice": "None", "AudioInputDevice": "file:" + tone}
        if keying_port:
            keyer["RadioPortDevice"] = "sim:" + self.b_path
        keyer.update(extra_keyer or {})
        write_ini(d, {
            "Keyer1": keyer,
            "Network1": {"Functionality": 2, "DiagnosticFlags": diag},
            "Network1Server": dict({"ListeningPort": port, "Latency_ms": LATENCY_MS, "HttpOptions": http_options,
                                    "AcceptUsers": users}, **(extra_server or {})),
        })
        self.p = Headless(d)
        self.p.wait_for("Keyer thread running")
        deadline = time.monotonic() + 10.0
        while True:  # listening once a connection is accepted
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.b = None
        if keying_port:
            self.b = SimPort(self.b_path)
            self.b.wait_for(lambda e: e.kind == "RTS")  # greeting

    def pid(self):
        return self.p.proc.pid

    def stop(self):
        rc = self.p.stop()
        if self.b:
            self.b.close()
        if self.switch:
            self.switch.close()
        return rc


BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")


def start_browser(script, *args):
    """Starts a tests/browser script (node, playwright-core, Chromium) with
    its output piped. The browser stands for a listener on another machine,
    so it runs at the lowest CPU priority: on a small test machine it would
    otherwise delay the ticks of the keyer threads that share the cores with
    it (a station without real-time priority sees a late tick as a longer
    mark or space)."""
    return subprocess.Popen(["chrt", "--idle", "0", "node", os.path.join(BROWSER_DIR, script)]
                            + [str(a) for a in args], cwd=BROWSER_DIR, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_response(sock, timeout=5.0):
    """(status line, headers dict (lower-case names), body) of one response
    with Content-Length, or of an error page that ends with the close;
    (None, {}, b"") when the connection closed without a byte."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    if not data:
        return None, {}, b""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(body) < n:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    else:
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        except socket.timeout:
            pass
    return lines[0], headers, body


def request(port, target, more=""):
    """One GET on a new connection: (status line, headers, body)."""
    s = connect(port)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: station\r\n%s\r\n" % (target, more)).encode("latin-1"))
        return read_response(s)
    finally:
        s.close()


def closed_without_answer(sock, timeout=3.0):
    """True when the server closes the connection without sending a byte."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def proc_status(pid):
    """(VmRSS in kB, open descriptors) of a process."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                rss = int(l.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    """User plus system CPU time of a process in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))


def report(text):
    """A figure for the closing note: on standard error, never asserted."""
    sys.stderr.write("measured: %s\n" % text)
    sys.stderr.flush()


def code_step(ms):
    """The resolution of a keying duration code of this length (ms)."""
    return 1 if ms <= 31 else (4 if ms <= 156 else 16)


NO_REALTIME = "Keyer thread runs without real-time priority"


def late_tick_allowance(procs):
    """Extra ms a mark or space may be off when a keyer thread of these
    programs runs without real-time priority (a machine that does not grant
    SCHED_FIFO, as some CI containers): its 2 ms tick then comes late now and
    then under load, at the client (the reference line C) or the server."""
    return 2.0 if any(NO_REALTIME in l for p in procs for l in p.lines) else 0.0


def check_keying_alongside(tc, b_ev, c_ev, min_edges, what, procs=(), hiccups=None):
    """Keying by a client while the web side is busy: the server's line B
    follows the client's own line C edge for edge by the latency, every mark
    and space within 3.5 ms or its code step + 2.5 ms (one more tick when procs,
    the server and the client, run without real-time priority), plus how late
    the machine itself woke a thread at its edges when a HiccupProbe watched
    the session. Reports the figures."""
    b = edges(b_ev, "DTR")
    c = edges(c_ev, "DTR")
    tc.assertGreater(len(c), min_edges)
    tc.assertEqual(len(b), len(c))
    offsets = [(tb - tcl) / 1000.0 for (tb, _), (tcl, _) in zip(b, c)]
    tc.assertGreaterEqual(min(offsets), LATENCY_MS - 20)
    tc.assertLess(max(offsets), LATENCY_MS + 15)
    late = late_tick_allowance(procs)
    # A code step (less 1 ms, plus 0.5 ms of rounding) and a 2 ms tick can be
    # used up in full. The server's keyer stamps an edge when it wakes, and a
    # real-time thread wakes up to about 0.5 ms late on a busy machine (seen
    # on a 2-core CI machine: 6.16 ms for a 48 ms mark): 1 ms for the two
    # edges. A longer late wake-up the probe saw at the same moment is the
    # machine's too.
    rows = []  # (got, keyed, base tolerance, the machine's lateness there)
    for (gb, b0, b1), (gc, c0, c1) in zip(elements(b), elements(c)):
        machine = max(hiccups.late_near(t) for t in (b0, b1, c0, c1)) / 1000.0 if hiccups else 0.0
        rows.append((gb, gc, max(3.0, code_step(gc) + 2.0) + 0.5 + late, machine))
    beyond = [r for r in rows if abs(r[0] - r[1]) > r[2]]
    seen = ""
    if hiccups:
        big = [l for _, l in hiccups.records if l >= 500]
        seen = "; a probe thread woken 0.5 ms or more late %d times (latest %.2f ms)" % (
            len(big), max(big, default=0) / 1000.0)
    errors = [abs(got - keyed) for got, keyed, _, _ in rows]
    report("keying %s: %d edges, latency %.1f..%.1f ms, worst mark error %.2f ms, worst space error %.2f ms%s%s%s"
           % (what, len(b), min(offsets), max(offsets), max(errors[0::2]), max(errors[1::2]),
              " (without real-time priority: %.0f ms more allowed)" % late if late else "", seen,
              "; %d elements beyond the tolerance, where the machine woke a thread up to %.2f ms late"
              % (len(beyond), max(r[3] for r in beyond)) if beyond else ""))
    for got, keyed, base, machine in beyond:
        tc.assertLessEqual(abs(got - keyed), base + machine,
                           "%.3f ms where %.3f ms were keyed (the machine woke a thread %.2f ms late there)"
                           % (got, keyed, machine))
