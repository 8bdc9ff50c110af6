#!/usr/bin/env python3
"""Controller for a simulated serial port ("sim:PATH") of a running dalvenor.

The program listens on a Unix-domain stream socket at PATH. This end sets the
port's input lines and feeds it received bytes; the program reports every
output-line change and every written byte with its CLOCK_MONOTONIC time in
microseconds:

    to the program:    "CTS 1", "DSR 0", "DCD 1", "RI 0", "RX 0A1BFE"
    from the program:  "DTR 1 <t>", "RTS 0 <t>", "TX 0A1BFE <t>"

time.monotonic_ns() is the same clock on Linux, so the times this helper
stamps on what it sends compare directly with the program's.

    with SimPort(path) as port:
        t_down = port.set_line("CTS", 1)        # dot paddle closed
        ev = port.wait_for(lambda e: e.kind == "RTS" and e.value == 1)
        print("keyed after", ev.t_us - t_down, "us")

A reader thread collects the lines, so the program never finds the socket
full however long the test sleeps. Used as a script it prints the trace:
    simport.py PATH [--send "CTS 1"]...
"""

import collections
import socket
import sys
import threading
import time

INPUT_LINES = ("CTS", "DSR", "DCD", "RI")
OUTPUT_LINES = ("DTR", "RTS")

# kind: "DTR", "RTS" (value 0/1) or "TX" (value: bytes); t_us: the program's
# CLOCK_MONOTONIC microseconds; line: the text as received.
Event = collections.namedtuple("Event", "kind value t_us line")


def now_us():
    """CLOCK_MONOTONIC in microseconds, the program's time base."""
    return time.monotonic_ns() // 1000


def parse_line(line):
    """Event for a program line, or None when it is not one."""
    parts = line.split(" ")
    if len(parts) != 3:
        return None
    kind, value, t = parts
    try:
        t_us = int(t)
        if kind in OUTPUT_LINES and value in ("0", "1"):
            return Event(kind, int(value), t_us, line)
        if kind == "TX" and value and len(value) % 2 == 0:
            return Event(kind, bytes.fromhex(value), t_us, line)
    except ValueError:
        pass
    return None


class SimPort:
    """One controller connection to a simulated port."""

    def __init__(self, path, connect_timeout=5.0):
        self.path = path
        self.events = []      # every Event in arrival order
        self.unparsed = []    # lines that were not events (should stay empty)
        self.closed = False   # the program closed the connection
        self._cond = threading.Condition()
        self._sock = self._connect(path, connect_timeout)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    @staticmethod
    def _connect(path, timeout):
        # The program may still be starting: wait for its socket to appear.
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def _read_loop(self):
        pending = b""
        while True:
            try:
                chunk = self._sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            with self._cond:
                for raw in lines:
                    line = raw.decode("ascii", "replace")
                    ev = parse_line(line)
                    if ev is None:
                        self.unparsed.append(line)
                    else:
                        self.events.append(ev)
                self._cond.notify_all()
        # A partial last line (the program dropped a controller that stopped
        # reading) is not an event.
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    # --- to the program -------------------------------------------------

    def send_raw(self, text):
        """Sends text as it stands; returns now_us() taken just before."""
        t = now_us()
        self._sock.sendall(text.encode("ascii"))
        return t

    def set_line(self, name, level):
        """Sets input line CTS, DSR, DCD or RI; returns the send time in us."""
        if name not in INPUT_LINES:
            raise ValueError("not an input line: %r" % name)
        return self.send_raw("%s %d\n" % (name, 1 if level else 0))

    def rx(self, data):
        """Bytes arriving on the port; returns the send time in us."""
        if not data:
            return now_us()
        return self.send_raw("RX %s\n" % bytes(data).hex().upper())

    # --- from the program -----------------------------------------------

    def snapshot(self):
        """A copy of the events received so far."""
        with self._cond:
            return list(self.events)

    def wait_for(self, predicate, timeout=5.0, start=0):
        """First event from index start on that satisfies predicate, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for ev in self.events[start:]:
                    if predicate(ev):
                        return ev
                remaining = deadline - time.monotonic()
                if self.closed or remaining <= 0:
                    return None
                self._cond.wait(remaining)

    def wait_level(self, name, level, timeout=5.0, start=0):
        """First DTR/RTS event from index start on with that level, or None."""
        return self.wait_for(lambda e: e.kind == name and e.value == level, timeout, start)

    def level(self, name):
        """Last reported level of DTR or RTS (None before the greeting)."""
        with self._cond:
            for ev in reversed(self.events):
                if ev.kind == name:
                    return ev.value
        return None

    def tx_bytes(self, since_us=None):
        """All written bytes (from events at or after since_us), joined."""
        with self._cond:
            return b"".join(e.value for e in self.events
                            if e.kind == "TX" and (since_us is None or e.t_us >= since_us))

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._reader.join(timeout=2.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 2
    port = SimPort(argv[1])
    args = argv[2:]
    while args:
        if args[0] == "--send" and len(args) >= 2:
            port.send_raw(args[1] + "\n")
            args = args[2:]
        else:
            print("unknown argument: %s" % args[0], file=sys.stderr)
            return 2
    shown = 0
    try:
        while True:
            port.wait_for(lambda e: False, timeout=0.2)
            events = port.snapshot()
            for ev in events[shown:]:
                print(ev.line, flush=True)
            shown = len(events)
            if port.closed:
                return 0
    except KeyboardInterrupt:
        return 0
    finally:
        port.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
