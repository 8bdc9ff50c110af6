"""A wide-area link between two network namespaces on this machine.

Two namespaces (a server side and a client side), each with one tap device
whose address is 10.213.N.1 (server) or 10.213.N.2 (client); each tap is
plugged into a VDE hub switch of its own, and a VDE wirefilter joins the two
switches with a delay, jitter and packet loss in both directions (this kernel
has no netem). Everything stays inside the two namespaces.

    with WanWire(delay_ms=40, jitter_ms=20, loss_pct=1) as wire:
        subprocess.run(wire.in_server(["dalvenor", ...]))
        wire.server_ip  # "10.213.N.1"

Needs root, `ip` (iproute2), `vde_switch` and `wirefilter`; WanWire.missing()
says what is not there (or None). The wire removes its processes (by the pids
they wrote) and namespaces on every way out: close(), the context manager, and
at interpreter exit.
"""
import atexit
import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time

_counter = itertools.count()
_open_wires = []


def _run(*cmd, check=True):
    return subprocess.run(list(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=check, timeout=30)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


class WanWire:
    def __init__(self, delay_ms=40, jitter_ms=20, loss_pct=0.0):
        self.n = (os.getpid() + next(_counter)) % 200 + 20
        tag = "dvwan%d_%d" % (os.getpid(), next(_counter))
        self.ns_server, self.ns_client = tag + "s", tag + "c"
        self.server_ip = "10.213.%d.1" % self.n
        self.client_ip = "10.213.%d.2" % self.n
        self.dir = tempfile.mkdtemp(prefix="dalvenor-wan-")
        self.pidfiles = []
        self.namespaces = []
        _open_wires.append(self)
        try:
            self._build(delay_ms, jitter_ms, loss_pct)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def missing():
        """None when a wire can be built here, else why not."""
        if os.geteuid() != 0:
            return "not root: network namespaces need it"
        for tool in ("ip", "vde_switch", "wirefilter"):
            if not shutil.which(tool):
                return "%s is not installed" % tool
        probe = "dvwanprobe%d" % os.getpid()
        r = _run("ip", "netns", "add", probe, check=False)
        if r.returncode != 0:
            return "cannot make a network namespace: " + r.stderr.strip()
        _run("ip", "netns", "del", probe, check=False)
        return None

    def _build(self, delay_ms, jitter_ms, loss_pct):
        for ns, ip, side in ((self.ns_server, self.server_ip, "s"), (self.ns_client, self.client_ip, "c")):
            _run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            _run("ip", "-n", ns, "link", "set", "lo", "up")
            _run("ip", "netns", "exec", ns, "ip", "tuntap", "add", "dev", "dvtap", "mode", "tap")
            _run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", "dvtap")
            _run("ip", "-n", ns, "link", "set", "dvtap", "up")
            sock, pidfile = os.path.join(self.dir, "sw_" + side), os.path.join(self.dir, "sw_%s.pid" % side)
            self.pidfiles.append(pidfile)
            _run("ip", "netns", "exec", ns, "vde_switch", "--daemon", "--hub", "--tap", "dvtap", "--sock", sock,
                 "--pidfile", pidfile)
        pidfile = os.path.join(self.dir, "wf.pid")
        self.pidfiles.append(pidfile)
        delay = "%d+%d" % (delay_ms, jitter_ms) if jitter_ms else "%d" % delay_ms
        cmd = ["wirefilter", "--daemon", "--pidfile", pidfile, "-v",
               os.path.join(self.dir, "sw_s") + ":" + os.path.join(self.dir, "sw_c"), "-d", delay]
        if loss_pct:
            cmd += ["-l", "%g" % loss_pct]
        _run(*cmd)
        self._wait_pids()

    def _wait_pids(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while any(not os.path.exists(p) or not open(p).read().strip() for p in self.pidfiles):
            if time.monotonic() > deadline:
                raise RuntimeError("the VDE processes did not start")
            time.sleep(0.02)

    def in_server(self, cmd):
        return ["ip", "netns", "exec", self.ns_server] + list(cmd)

    def in_client(self, cmd):
        return ["ip", "netns", "exec", self.ns_client] + list(cmd)

    def close(self):
        for p in self.pidfiles:
            try:
                pid = int(open(p).read().strip())
            except (OSError, ValueError):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                continue
            deadline = time.monotonic() + 2.0
            while _pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            if _pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.pidfiles = []
        for ns in self.namespaces:
            _run("ip", "netns", "del", ns, check=False)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)
        if self in _open_wires:
            _open_wires.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@atexit.register
def _close_all():
    for w in list(_open_wires):
        w.close()


def _on_signal(signum, frame):
    _close_all()
    raise SystemExit(128 + signum)


# A bench stopped with Ctrl-C or a test run ended by its time-out still cleans up.
for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_sig, _on_signal)
