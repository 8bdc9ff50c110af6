#!/usr/bin/env python3
"""A CI-V radio simulator for tests: an IC-7300-like transceiver.

It answers "get radio ID" (19 00) with its address (94h), frequency (03) and
mode (04) reads, sets frequency (05) and mode (06) with FB, the scope queries
(27 14/15/16/17/18/19), scope data output on/off (27 11) and speed (27 1A),
and while the scope data output is on it sends waveform data (27 00) of 475
points in 11 fragments per sweep at a configurable rate. The sweeps show a
band: a noise floor with random spread, steady carriers and keyed CW signals
at several strengths (at fixed frequencies, so tuning moves them across the
scope), and the station's own signal at the dial frequency while it transmits
(DTR or RTS of a sim: port on, or .transmitting set by the test). It can broadcast
transceive frequency reports (00h) as if the dial was turned, echo every byte
the controller sends (a one-wire CI-V bus), take the scope's span (27 15) and
reference level (27 19) as set by the controller, read its S-meter (15 02), answer NG (FA) to chosen
commands, stay silent, or flood spectra as fast as the link takes them.

Two transports:
  CivSim.on_sim_port(path)  the controller of a dalvenor "sim:PATH" radio port:
                            bytes travel as RX/TX lines, and the port's DTR/RTS
                            changes are recorded too (keying on the same port)
  CivSim.on_pty()           a pseudo-terminal; .device is the path to give
                            the program as RadioPortDevice (real termios path)

    with CivSim.on_sim_port(path, sweep_rate=30) as radio:
        radio.wait_scope_on()
        f = radio.frequency

Used as a script: civsim.py sim:PATH | pty [--rate N] [--echo] runs until ^C
(with pty it prints the device path first).
"""

import math
import os
import random
import select
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simport import SimPort  # noqa: E402

CONTROLLER = 0xE0
POINTS = 475          # amplitude points per sweep
FRAGMENTS = 11        # fragments per sweep: the first carries the range only
PER_FRAGMENT = 50     # amplitude points in fragments 2..10 (11 carries 25)


def bcd_le(value, nbytes):
    """value as packed BCD, least significant byte first."""
    out = bytearray()
    for _ in range(nbytes):
        lo = value % 10
        value //= 10
        hi = value % 10
        value //= 10
        out.append(hi << 4 | lo)
    return bytes(out)


def from_bcd_le(data):
    v, scale = 0, 1
    for b in data:
        v += (b & 0x0F) * scale + (b >> 4) * scale * 10
        scale *= 100
    return v


def bcd_byte(n):
    return (n // 10) << 4 | (n % 10)


# The band around 7.074 MHz: (offset from 7 074 000 Hz, level above the
# floor, keying speed in wpm or 0 for a steady carrier, message keyed).
BAND_SIGNALS = (
    (-19000, 62, 0, ""),         # a strong carrier
    (-11500, 22, 0, ""),         # a weak carrier
    (-6000, 55, 24, "CQ CQ DE DL1ABC"),
    (-2500, 30, 18, "TEST DE OE3XYZ"),
    (3500, 45, 30, "5NN TU"),
    (8000, 14, 15, "QRL?"),
    (14500, 38, 20, "DE G4ABC K"),
    (21000, 130, 0, ""),         # a broadcast-strong carrier near the edge: beyond 127 (int8 on the network)
)
BAND_CENTRE = 7074000
FLOOR = 22            # mean noise floor (amplitude units 0..160 of the radio)
FLOOR_SPREAD = 4.0    # its standard deviation
TX_LEVEL = 95         # the station's own signal above the floor while keyed

_MORSE = {
    "A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "F": "..-.", "G": "--.", "H": "....",
    "I": "..", "J": ".---", "K": "-.-", "L": ".-..", "M": "--", "N": "-.", "O": "---", "P": ".--.",
    "Q": "--.-", "R": ".-.", "S": "...", "T": "-", "U": "..-", "V": "...-", "W": ".--", "X": "-..-",
    "Y": "-.--", "Z": "--..", "0": "-----", "1": ".----", "2": "..---", "3": "...--", "4": "....-",
    "5": ".....", "6": "-....", "7": "--...", "8": "---..", "9": "----.", "?": "..--..",
}


def keying_pattern(text):
    """On/off per dot time of text in Morse, with the word gap at the end."""
    out = []
    for word in text.split():
        for ch in word:
            for el in _MORSE.get(ch, ""):
                out += [1] * (3 if el == "-" else 1) + [0]
            out += [0, 0]
        out += [0] * 4
    return out or [0]


def band_amplitudes(centre, span, t, rng, transmitting=False):
    """POINTS amplitudes of the band at time t (s) for a scope of centre +- span Hz."""
    step = 2.0 * span / (POINTS - 1)
    amps = [rng.gauss(FLOOR, FLOOR_SPREAD) for _ in range(POINTS)]
    signals = [(BAND_CENTRE + off, lvl, wpm, msg) for off, lvl, wpm, msg in BAND_SIGNALS]
    if transmitting:
        signals.append((centre, TX_LEVEL, 0, ""))
    for f, level, wpm, msg in signals:
        if wpm:
            pattern = keying_pattern(msg)
            if not pattern[int(t * wpm / 1.2) % len(pattern)]:
                continue
        pos = (f - (centre - span)) / step
        width = 1.2 + 40.0 / step  # a CW signal is a few tens of hertz wide, plus the radio's filter
        for i in range(max(0, int(pos - 4 * width)), min(POINTS, int(pos + 4 * width) + 2)):
            d = (i - pos) / width
            a = FLOOR + level * math.exp(-d * d / 2) + rng.gauss(0, 1.0)
            amps[i] = max(amps[i], a)
    return [max(0, min(160, int(round(a)))) for a in amps]


MODE_BYTES = {"LSB": 0x00, "USB": 0x01, "AM": 0x02, "CW": 0x03, "RTTY": 0x04, "FM": 0x05, "CW-R": 0x07}


class Radio:
    """The protocol engine, independent of the transport. Thread-safe."""

    def __init__(self, address=0x94, frequency=7074000, mode=0x03, filt=1, span=25000, sweep_rate=0.0,
                 echo=False, silent=False, ng=(), flood=False, seed=7):
        self.address = address
        self.frequency = frequency
        self.mode = mode
        self.filter = filt
        self.span = span                # half the span, Hz
        self.sweep_rate = sweep_rate    # sweeps per second while the scope output is on
        self.echo = echo                # a one-wire bus: every byte sent comes back
        self.silent = silent            # answers nothing
        self.ng = set(ng)               # command keys answered with FA: "2714", "03", ...
        self.flood = flood              # sweeps back to back, as fast as the link takes them
        self.scope_on = False
        self.frames = []                # every complete frame received, as bytes
        self.set_frequencies = []       # frequencies set by 05 frames
        self.sweeps = []                # amplitudes of each sweep sent (lists of ints)
        self.sweep_times = []
        self._buf = bytearray()
        self._lock = threading.Condition()
        self._send = None               # transport's function taking bytes
        self._sweep_no = 0
        self._rng = random.Random(seed)
        self._t0 = time.monotonic()
        self.transmitting = False       # the station's own signal on the scope
        self.keyed_by = None            # the transport's "station keys" test
        self.ref_level = 0.0            # the scope's reference level, dB (27 19)

    # --- frames -----------------------------------------------------------

    def frame(self, to, body):
        return bytes([0xFE, 0xFE, to, self.address]) + bytes(body) + b"\xFD"

    def feed(self, data):
        """Bytes from the controller."""
        if self.echo:
            self._out(bytes(data))
        for b in data:
            if b == 0xFE and self._buf[-1:] == b"\xFE":
                self._buf = bytearray(b"\xFE\xFE")
                continue
            self._buf.append(b)
            if b == 0xFD:
                f = bytes(self._buf)
                self._buf = bytearray()
                if len(f) >= 6 and f[0] == 0xFE and f[1] == 0xFE:
                    self._handle(f)
            elif len(self._buf) > 4096:
                self._buf = bytearray()

    def _key(self, f):
        body = f[4:-1]
        return body[:2].hex().upper() if body and body[0] in (0x19, 0x27, 0x1A, 0x14, 0x15, 0x16) \
            else body[:1].hex().upper()

    def _handle(self, f):
        to, fm = f[2], f[3]
        with self._lock:
            self.frames.append(f)
            self._lock.notify_all()
        if to not in (self.address, 0x00) or fm == self.address:
            return
        body = f[4:-1]
        if not body:
            return
        cmd = body[0]
        if cmd == 0x05 and len(body) >= 5:
            with self._lock:
                self.frequency = from_bcd_le(body[1:])
                self.set_frequencies.append(self.frequency)
                self._lock.notify_all()
        elif cmd == 0x06 and len(body) >= 2:
            with self._lock:
                self.mode = body[1]
                if len(body) >= 3:
                    self.filter = body[2]
        if self.silent:
            return
        if self._key(f) in self.ng or body[:1].hex().upper() in self.ng:
            self._out(self.frame(fm, [0xFA]))
            return
        reply = self._reply(body)
        if reply is not None:
            self._out(self.frame(fm, reply))

    def _reply(self, body):
        cmd, sub = body[0], (body[1] if len(body) > 1 else None)
        if cmd == 0x19 and sub == 0x00:
            return [0x19, 0x00, self.address]
        if cmd == 0x03:
            return [0x03] + list(bcd_le(self.frequency, 5))
        if cmd == 0x04:
            return [0x04, self.mode, self.filter]
        if cmd in (0x05, 0x06, 0x07):
            return [0xFB]
        if cmd == 0x15 and sub == 0x02:  # S-meter: what the scope shows at the dial frequency
            with self._lock:
                last = self.sweeps[-1] if self.sweeps else [FLOOR] * POINTS
            mid = POINTS // 2
            level = max(last[mid - 3:mid + 4])
            raw = max(0, min(241, int((level - FLOOR + 12) * 241 / 130)))
            return [0x15, 0x02, raw // 100, (raw // 10 % 10) << 4 | raw % 10]
        if cmd == 0x27:
            if sub == 0x11 and len(body) >= 3:
                with self._lock:
                    self.scope_on = body[2] != 0
                    self._lock.notify_all()
                return [0xFB]
            if sub in (0x10, 0x1A) and len(body) >= 3:
                return [0xFB]
            if sub == 0x14:
                return [0x27, 0x14, 0x00, 0x00]
            if sub == 0x15 and len(body) >= 8:  # span set: the sweeps follow it
                with self._lock:
                    self.span = from_bcd_le(body[3:8])
                    self._lock.notify_all()
                return [0xFB]
            if sub == 0x15:
                return [0x27, 0x15, 0x00] + list(bcd_le(self.span, 5))
            if sub == 0x19 and len(body) >= 6:  # reference level set: hundredths of dB, sign
                v = (body[3] >> 4) * 1000 + (body[3] & 15) * 100 + (body[4] >> 4) * 10 + (body[4] & 15)
                self.ref_level = -v / 100.0 if body[5] else v / 100.0
                return [0xFB]
            if sub == 0x16:
                return [0x27, 0x16, 0x00, 0x01]
            if sub == 0x17:
                return [0x27, 0x17, 0x00, 0x00]
            if sub == 0x18:
                return [0x27, 0x18, 0x00, 0x00]
            if sub == 0x19:
                return [0x27, 0x19, 0x00, 0x00, 0x00, 0x00]
        return [0xFA]

    def _out(self, data):
        if self._send:
            self._send(data)

    # --- actions ------------------------------------------------------------

    def turn_dial(self, hz):
        """The operator turns the dial: a transceive broadcast of the new frequency."""
        self.frequency = hz
        self._out(self.frame(0x00, [0x00] + list(bcd_le(hz, 5))))

    def send_raw(self, data):
        self._out(bytes(data))

    def sweep_frames(self):
        """The 11 waveform frames of the next sweep; records its amplitudes."""
        self._sweep_no += 1
        amps = band_amplitudes(self.frequency, self.span, time.monotonic() - self._t0, self._rng,
                               self.transmitting or self.keyed())
        with self._lock:
            self.sweeps.append(amps)
            self.sweep_times.append(time.monotonic())
            self._lock.notify_all()
        frames = [self.frame(0x00, [0x27, 0x00, 0x00, 0x01, bcd_byte(FRAGMENTS), 0x00]
                             + list(bcd_le(self.frequency, 5)) + list(bcd_le(self.span, 5)) + [0x00])]
        pos = 0
        for k in range(2, FRAGMENTS + 1):
            chunk = amps[pos:pos + PER_FRAGMENT]
            pos += PER_FRAGMENT
            frames.append(self.frame(0x00, [0x27, 0x00, 0x00, bcd_byte(k), bcd_byte(FRAGMENTS)] + chunk))
        return frames

    def keyed(self):
        """The transport reports the station keying (a sim: port's DTR or RTS on)."""
        return bool(self.keyed_by and self.keyed_by())

    def run_scope(self, stop):
        """Sends sweeps at the sweep rate while the scope output is on (a thread)."""
        next_t = time.monotonic()
        while not stop.is_set():
            if not self.scope_on or (self.sweep_rate <= 0 and not self.flood):
                time.sleep(0.01)
                next_t = time.monotonic()
                continue
            for f in self.sweep_frames():
                self._out(f)
            if self.flood:
                time.sleep(0.0005)
                continue
            next_t += 1.0 / self.sweep_rate
            delay = next_t - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_t = time.monotonic()

    # --- waiting ------------------------------------------------------------

    def wait(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(min(left, 0.1))
            return True

    def wait_scope_on(self, timeout=15.0):
        return self.wait(lambda: self.scope_on, timeout)

    def count(self, key):
        """How many frames with this command key ("1900", "03", "2711", ...) came in."""
        with self._lock:
            return sum(1 for f in self.frames if f[3] != self.address and
                       (f[4:6].hex().upper().startswith(key)))


class CivSim:
    """A Radio on a transport, with its scope thread."""

    def __init__(self, radio):
        self.radio = radio
        self._stop = threading.Event()
        self._threads = []
        self.port = None      # SimPort for sim: ports (DTR/RTS events)
        self.device = None    # pty slave path
        self._master = None
        self._slave = None

    @classmethod
    def on_sim_port(cls, path, **radio_args):
        sim = cls(Radio(**radio_args))
        sim.port = SimPort(path)
        sim.radio._send = lambda data: sim._send_sim(data)
        sim.radio.keyed_by = lambda: sim.port.level("DTR") == 1 or sim.port.level("RTS") == 1
        sim._start(sim._pump_sim)
        return sim

    @classmethod
    def on_pty(cls, **radio_args):
        import pty
        import tty
        sim = cls(Radio(**radio_args))
        sim._master, sim._slave = pty.openpty()
        tty.setraw(sim._master)
        sim.device = os.ttyname(sim._slave)
        sim._wlock = threading.Lock()
        sim.radio._send = lambda data: sim._send_pty(data)
        sim._start(sim._pump_pty)
        return sim

    def _start(self, pump):
        for target in (pump, lambda: self.radio.run_scope(self._stop)):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)

    # sim: port transport: "RX <hex>" lines of at most 256 bytes
    def _send_sim(self, data):
        for i in range(0, len(data), 256):
            try:
                self.port.rx(data[i:i + 256])
            except OSError:
                return

    def _pump_sim(self):
        idx = 0
        while not self._stop.is_set():
            ev = self.port.wait_for(lambda e: e.kind == "TX", timeout=0.05, start=idx)
            events = self.port.snapshot()
            for e in events[idx:]:
                if e.kind == "TX":
                    self.radio.feed(e.value)
            idx = len(events)
            if self.port.closed:
                return
            del ev

    def _send_pty(self, data):
        with self._wlock:
            view = memoryview(data)
            while view:
                try:
                    n = os.write(self._master, view)
                except BlockingIOError:
                    time.sleep(0.001)
                    continue
                except OSError:
                    return
                view = view[n:]

    def _pump_pty(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self._master], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                time.sleep(0.01)
                continue
            if data:
                self.radio.feed(data)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(2)
        if self.port:
            self.port.close()
        for fd in (self._master, self._slave):
            if fd is not None:
                os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 2
    rate = 10.0
    if "--rate" in argv:
        rate = float(argv[argv.index("--rate") + 1])
    args = dict(sweep_rate=rate, echo="--echo" in argv)
    if argv[1] == "pty":
        sim = CivSim.on_pty(**args)
        print(sim.device, flush=True)
    elif argv[1].startswith("sim:"):
        sim = CivSim.on_sim_port(argv[1][4:], **args)
    else:
        print("sim:PATH or pty", file=sys.stderr)
        return 2
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
