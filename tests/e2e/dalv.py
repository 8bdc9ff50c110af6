"""Helpers for end-to-end tests that run the real `dalvenor --headless`."""
import os
import signal
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("DALVENOR_BIN", "build/dalvenor")
SETTINGS_TOOL = os.environ.get("DALVENOR_SETTINGS_TOOL", "build/tests/tools/dalvenor_settings_tool")


class Headless:
    """One headless instance; its standard output lines are collected."""

    def __init__(self, config_dir, *args, env=None):
        self.lines = []
        self._cv = threading.Condition()
        e = dict(os.environ)
        if env:
            e.update(env)
        self.proc = subprocess.Popen([BIN, "--headless", "--config", config_dir, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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

    def wait_for(self, predicate, timeout=10.0):
        """Waits until a line satisfies predicate (a substring or a function); returns it."""
        test = predicate if callable(predicate) else (lambda l: predicate in l)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for l in self.lines:
                    if test(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("no line matching %r; output so far:\n%s"
                                         % (predicate, "\n".join(self.lines)))
                self._cv.wait(min(left, 0.1))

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
