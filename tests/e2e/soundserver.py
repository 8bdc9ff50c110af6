"""A user-level sound server for the tests: PulseAudio, or PipeWire with
wireplumber and its pulse server, each in a runtime folder of its own (never
the one of a server the machine runs), with one null sink "dvnull" that is the
default sink. ALSA reaches it through the pulse plugin, so PortAudio's
"default" and "pulse" devices play into it; its monitor is recorded with parec."""
import array
import os
import shutil
import signal
import subprocess
import threading
import time

RATE = 48000
SINK = "dvnull"

PULSE_CONFIG = """load-module module-native-protocol-unix
load-module module-null-sink sink_name=%s rate=48000 channels=1
set-default-sink %s
set-default-source %s.monitor
""" % (SINK, SINK, SINK)


def available(kind):
    tools = {"pulseaudio": ["pulseaudio", "pactl", "parec"],
             "pipewire": ["pipewire", "wireplumber", "pipewire-pulse", "pactl", "parec", "dbus-daemon"]}[kind]
    plugin = any(os.path.exists(os.path.join(d, "libasound_module_pcm_pulse.so"))
                 for d in ("/usr/lib/x86_64-linux-gnu/alsa-lib", "/usr/lib/aarch64-linux-gnu/alsa-lib",
                           "/usr/lib/alsa-lib"))
    return plugin and all(shutil.which(t) for t in tools)


class SoundServer:
    def __init__(self, kind, root):
        self.kind = kind
        self.root = root
        self.rt = os.path.join(root, "runtime")
        os.makedirs(self.rt, mode=0o700, exist_ok=True)
        home = os.path.join(root, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.rt, HOME=home,
                        PULSE_SERVER="unix:" + os.path.join(self.rt, "pulse", "native"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        PIPEWIRE_RUNTIME_DIR=self.rt, DBUS_SESSION_BUS_ADDRESS="disabled:")
        self.env.pop("PIPEWIRE_REMOTE", None)
        self.procs = []
        self._n = 0

    def _spawn(self, args):
        self._n += 1
        log = open(os.path.join(self.root, "server-%d.log" % self._n), "w")
        p = subprocess.Popen(args, env=self.env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        self.procs.append(p)
        return p

    def pactl(self, *args, timeout=5):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, timeout=15.0):
        if self.kind == "pulseaudio":
            conf = os.path.join(self.root, "server.pa")
            with open(conf, "w") as f:
                f.write(PULSE_CONFIG)
            self._spawn(["pulseaudio", "-n", "-F", conf, "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--log-target=stderr"])
        else:
            # wireplumber wants a session bus: a private one.
            bus = os.path.join(self.rt, "bus")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
            self._spawn(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus])
            for _ in range(50):
                if os.path.exists(bus):
                    break
                time.sleep(0.02)
            self._spawn(["pipewire"])
            time.sleep(0.3)
            self._spawn(["wireplumber"])
            self._spawn(["pipewire-pulse"])
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.pactl("info").returncode == 0:
                    break
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.1)
        else:
            raise AssertionError("%s did not come up" % self.kind)
        if self.kind == "pipewire":
            r = self.pactl("load-module", "module-null-sink", "sink_name=" + SINK, "rate=48000", "channels=1")
            if r.returncode != 0:
                raise AssertionError("no null sink: " + r.stderr)
            self.pactl("set-default-sink", SINK)
            self.pactl("set-default-source", SINK + ".monitor")
        while time.monotonic() < deadline:
            if SINK in self.pactl("list", "short", "sinks").stdout:
                return
            time.sleep(0.1)
        raise AssertionError("%s has no sink %s" % (self.kind, SINK))

    def kill(self):
        """kill -9 of every process of the server, as a crash or an update does."""
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            p.wait()
        self.procs = []

    def record(self, path, native=False):
        """A recording of the sink's monitor into the WAV file path; stop() it.
        native: PipeWire's own pw-record (128-frame quantum) instead of parec."""
        return Recorder(self, path, native and self.kind == "pipewire")


class Recorder:
    """parec of the monitor into a WAV file. A record stream made right after
    the server started sometimes gets no data at all: such a parec is
    replaced until samples flow. started: CLOCK_MONOTONIC of sample 0."""
    FLOW_S = 1.0
    REFINE_S = 3.0

    def __init__(self, server, path, native=False):
        self.path = path
        if native:
            cmd = ["pw-record", "-P", "{ stream.capture.sink=true }", "--target", SINK, "--latency", "128",
                   "--rate", str(RATE), "--channels", "1", "--format", "s16", path]
        else:
            cmd = ["parec", "-d", SINK + ".monitor", "--rate=%d" % RATE, "--channels=1", "--format=s16le",
                   "--latency-msec=5", "--file-format=wav", path]
        for attempt in range(4):
            self.proc = subprocess.Popen(cmd, env=server.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + self.FLOW_S
            while time.monotonic() < deadline:
                try:
                    size = os.stat(path).st_size
                except FileNotFoundError:
                    size = 0
                if size > 44 + 960:
                    self.started = time.monotonic() - (size - 44) / 2.0 / RATE
                    self._watch = threading.Thread(target=self._refine, daemon=True)
                    self._watch.start()
                    return
                time.sleep(0.01)
            self.stop()
        raise AssertionError("parec records nothing from %s.monitor" % SINK)

    def _refine(self):
        """The least (now - samples / rate) seen while the file grows: each
        write of parec is a fresh chance to see one that came without delay."""
        end = time.monotonic() + self.REFINE_S
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                break
            est = time.monotonic() - (size - 44) / 2.0 / RATE
            if est < self.started:
                self.started = est
            time.sleep(0.0005)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # parec writes out what it holds
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        x = array.array("h")
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return x
        at = data.find(b"data", 12)  # the samples follow the data chunk's header
        if at >= 0:
            body = data[at + 8:]
            x.frombytes(body[:len(body) // 2 * 2])
        return x


def first_loud(x, threshold=300):
    """Index of the first sample louder than threshold, or None."""
    for i, v in enumerate(x):
        if v > threshold or v < -threshold:
            return i
    return None


def cpu_seconds(pid, tid=None):
    """User plus system CPU seconds of a process (or one of its threads)."""
    path = "/proc/%d/task/%d/stat" % (pid, tid) if tid else "/proc/%d/stat" % pid
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads_named(pid, prefix):
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip().startswith(prefix):
                    out.append(int(tid))
        except OSError:
            pass
    return out
