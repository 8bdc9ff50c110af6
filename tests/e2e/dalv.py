"""Helpers for end-to-end tests that run the real `dalvenor --headless`."""
import bisect
import os
import random
import signal
import socket
import sys
import subprocess
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

BIN = os.environ.get("DALVENOR_BIN", "build/dalvenor")
SETTINGS_TOOL = os.environ.get("DALVENOR_SETTINGS_TOOL", "build/tests/tools/dalvenor_settings_tool")
# "address" or "thread" when the programs are sanitizer builds (slower, larger).
SANITIZE = os.environ.get("DALVENOR_SANITIZE", "")
# Set when the programs run under an emulator (make test-arm64: qemu-user). The
# emulator translates code the first time it runs, which can hold a tick up by
# a few ms that no probe on this machine sees; the order and number of the
# edges are checked as ever, their timing only this much more loosely.
EMULATED_SLACK_MS = 6.0 if os.environ.get("DALVENOR_EMULATED") else 0.0


def _realtime_allowed():
    """Whether processes started from here get SCHED_FIFO, as the keyer
    thread asks for it (priority 60); without it a tick can come late."""
    try:
        return subprocess.run(["chrt", "-f", "60", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


REALTIME = _realtime_allowed()


PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hiccup_probe.py")


class HiccupProbe:
    """The machine's own late wake-ups while a test runs: one probe per CPU
    (tests/tools/hiccup_probe.py; at most 8 CPUs) at the keyer thread's
    scheduling class, one real-time priority below it so that it never
    delays a keyer. A mark that comes out long where a probe woke late at
    the same moment was lengthened by the machine, not by the program."""

    def __init__(self):
        cpus = sorted(os.sched_getaffinity(0))[:8]
        rt = ["59"] if REALTIME else []
        self.records = []
        self._procs = [subprocess.Popen([sys.executable, PROBE, str(c)] + rt, stdout=subprocess.PIPE, text=True)
                       for c in cpus]
        for p in self._procs:
            if p.stdout.readline().strip() != "ready":
                self.stop()
                raise RuntimeError("a hiccup probe did not start")

    def stop(self):
        """Ends the probes and collects their records [(deadline_us, late_us)]."""
        for p in self._procs:
            p.terminate()
        for p in self._procs:
            out, _ = p.communicate(timeout=10)
            self.records += [tuple(int(v) for v in l.split()) for l in out.splitlines() if l.strip()]
        self._procs = []
        self.records.sort()
        return self.records

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def allowance_ms(self, *stamps_us):
        """How much later than usual any of these stamps may have come (ms)."""
        return max((self.late_near(t) for t in stamps_us), default=0) / 1000.0 + EMULATED_SLACK_MS

    def summary(self):
        """For a figure line: how often and how late the probes woke late."""
        return "probes: %d late wake-ups, latest %d us" % (len(self.records),
                                                          max((l for _, l in self.records), default=0))

    def late_near(self, t_us, before_us=10000, after_us=1000):
        """The latest wake-up (us) of any probe whose deadline lies from
        before_us ahead of t_us to after_us after it (0 if none): a stamp at
        t_us may have come that late."""
        i = bisect.bisect_left(self.records, (t_us - before_us, -1))
        j = bisect.bisect_right(self.records, (t_us + after_us, 1 << 62))
        return max((late for _, late in self.records[i:j]), default=0)


class Headless:
    """One headless instance; its standard output lines are collected."""

    def __init__(self, config_dir, *args, env=None, prefix=None, binary=None):
        """prefix: a command that runs the program, e.g. ["ip", "netns", "exec", NS]
        (it must exec the program, so proc is the program itself)."""
        self.lines = []
        self._cv = threading.Condition()
        e = dict(os.environ)
        if env:
            e.update(env)
        self.proc = subprocess.Popen([*(prefix or []), binary or BIN, "--headless", "--config", config_dir, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=e)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def mark(self):
        """The number of lines so far: pass it as since= to wait only for newer lines."""
        with self._cv:
            return len(self.lines)

    def wait_for(self, predicate, timeout=10.0, since=0):
        """Waits until a line (from index since on) satisfies predicate (a substring
        or a function); returns it."""
        test = predicate if callable(predicate) else (lambda l: predicate in l)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for l in self.lines[since:]:
                    if test(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("no line matching %r; output so far:\n%s"
                                         % (predicate, "\n".join(self.lines)))
                self._cv.wait(min(left, 0.1))

    def command(self, text):
        """Types a line on the program's standard input (F1..F6, ESC, RESUME)."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
            raise AssertionError("dalvenor did not stop within %.0f s" % timeout)
        self._reader.join(2)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.err_text = self.proc.stderr.read()
        self.proc.stderr.close()
        return rc



def read_ini(path):
    """{section: {key: value}} of an INI file (last one wins), keys as written."""
    sections = {}
    cur = None
    with open(path, encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\n").rstrip("\r")
            if line.startswith("["):
                cur = sections.setdefault(line[1:line.index("]")], {})
            elif "=" in line and cur is not None and not line.startswith(";"):
                k, v = line.split("=", 1)
                cur[k] = v
    return sections


def settings_tool(config_dir, *args, timeout=30):
    return subprocess.run([SETTINGS_TOOL, config_dir, *args], capture_output=True, text=True,
                          timeout=timeout)


def tempdir():
    return tempfile.TemporaryDirectory(prefix="dalvenor-e2e-")


def write_ini(config_dir, sections):
    """Writes Dalvenor.ini from {section: {key: value}}."""
    with open(os.path.join(config_dir, "Dalvenor.ini"), "w") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))


def edges(events, kind):
    """[(t_us, level)] of one output line, the greeting and repeats removed."""
    out = []
    for e in events:
        if e.kind == kind and (not out or out[-1][1] != e.value):
            out.append((e.t_us, e.value))
    return out


def elements(edge_list):
    """[(ms, t_start_us, t_end_us)] of the marks and spaces in turn, from the first rise."""
    while edge_list and edge_list[0][1] != 1:
        edge_list = edge_list[1:]
    return [((t1 - t0) / 1000.0, t0, t1) for (t0, _), (t1, _) in zip(edge_list, edge_list[1:])]


def check_elements(tc, edge_list, want_ms, tol_ms, probe, what, count=None):
    """Asserts that the marks and spaces of edge_list (from the first rise;
    the first count of them if given) last want_ms within tol_ms. One off by
    more passes only by as much as the probe saw the machine wake a thread
    late near either of its edges: a keyer thread held up stamps its edge
    that late. Reports the worst error and what the probe excused."""
    elems = elements(edge_list)[:count]
    worst, excused = 0.0, []
    for i, (ms, t0, t1) in enumerate(elems):
        err = abs(ms - want_ms)
        worst = max(worst, err)
        if err <= tol_ms:
            continue
        machine = probe.allowance_ms(t0, t1)
        tc.assertLessEqual(err, tol_ms + machine, "%s: element %d lasts %.2f ms, want %.1f +- %.1f ms "
                           "(+ %.2f ms the machine stalled); all: %s" % (
                               what, i, ms, want_ms, tol_ms, machine, ["%.2f" % e[0] for e in elems]))
        excused.append("%d (%.2f ms)" % (i, ms))
    sys.stderr.write("measured: %s: %d elements, worst %.2f ms off %.1f ms; beyond %.1f ms where the machine "
                     "stalled: %s; %s\n" % (what, len(elems), worst, want_ms, tol_ms,
                                            ", ".join(excused) or "none", probe.summary()))
    return elems


def marks_and_spaces(edge_list):
    """Lengths in ms of the marks (1) and the spaces between them, from the first rise."""
    lengths = [ms for ms, _, _ in elements(edge_list)]
    return lengths[0::2], lengths[1::2]


def _test_port_range():
    """(low, high) of the ports the tests hand out: the 12000 just below the
    system's ephemeral range, or None if that range starts too low."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return (max(1024, low - 12000), low - 1) if low > 3072 else None


_ports_given = set()


def free_port():
    """A TCP port that nothing is bound to right now, for a server the test
    starts. It is taken below the system's ephemeral range: a port bind(0)
    finds lies in that range, and any connection opened before the server
    binds it (a browser's, another test's) could take it as its local port.
    One test process never gets the same port twice."""
    span = _test_port_range()
    rnd = random.SystemRandom()
    for _ in range(500):
        want = rnd.randint(*span) if span else 0
        if want in _ports_given:
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("", want))
            port = s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
        _ports_given.add(port)
        return port
    raise RuntimeError("no free TCP port found")
