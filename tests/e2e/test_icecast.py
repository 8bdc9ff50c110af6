"""The Icecast source against a real icecast2 on loopback, started here: the
station's stream appears on the mount, 50 concurrent curl listeners on
Icecast each receive a stream that passes ogginfo while the station's own
slots stay free, Icecast stopped and started again is found again by the
source within 10 s, and a CwNet client keys within tolerance through all of
it. Figures go to standard error."""
import os
import subprocess
import threading
import time
import unittest
import json
import urllib.request

import test_network as tn
from dalv import HiccupProbe, free_port, tempdir
from webtools import LATENCY_MS, WebServer, connect, cpu_seconds, read_response, check_keying_alongside, report

SOURCE_PASSWORD = "Ice-Sesame-7"
MOUNT = "/dalvenor.ogg"
LISTENERS = 50



class Icecast:
    def __init__(self, d, port):
        self.dir = d
        self.port = port
        os.chmod(d, 0o777)  # icecast2 gives up root and writes its logs here
        owner = ("<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
                 if os.getuid() == 0 else "")
        self.conf = os.path.join(d, "icecast.xml")
        with open(self.conf, "w") as f:
            f.write("""<icecast>
  <limits><clients>200</clients><sources>4</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout><source-timeout>10</source-timeout>
    <burst-size>65535</burst-size></limits>
  <authentication><source-password>%s</source-password><relay-password>relay-x</relay-password>
    <admin-user>admin</admin-user><admin-password>admin-x</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>%d</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir><webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot>%s</security>
</icecast>
""" % (SOURCE_PASSWORD, port, d, owner))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["icecast2", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/status-json.xsl" % self.port, timeout=1).read()
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("icecast2 did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def mounts(self):
        s = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/status-json.xsl" % self.port,
                                              timeout=2).read().decode("utf-8", "replace"))
        src = s.get("icestats", {}).get("source", [])
        if isinstance(src, dict):
            src = [src]
        return [x.get("listenurl", "") for x in src]


class IcecastRelay(unittest.TestCase):
    def test_source_serves_many_listeners_and_reconnects(self):
        with tempdir() as ds, tempdir() as dc, tempdir() as di:
            ice_port = free_port()
            ice = Icecast(di, ice_port)
            ice.start()
            port = free_port()
            server = WebServer(ds, port, extra_server={
                "IcecastUrl": "http://127.0.0.1:%d%s" % (ice_port, MOUNT), "IcecastPwd": SOURCE_PASSWORD,
                "IcecastName": "Test station"})
            client = None
            stop = threading.Event()
            probe = HiccupProbe()
            try:
                server.p.wait_for("Icecast source: streaming", timeout=10)
                client = tn.Client(dc, port)
                client.p.wait_for(tn.WELCOME)
                time.sleep(1.2)
                b_start = len(server.b.snapshot())
                c_start = len(client.c.snapshot())

                def key():
                    while not stop.is_set():
                        client.a.set_line("CTS", 0)
                        stop.wait(4.0)
                        client.a.set_line("CTS", 1)
                        stop.wait(0.3)

                keyer = threading.Thread(target=key, daemon=True)
                keyer.start()
                # The mount is there.
                deadline = time.monotonic() + 5
                while not any(u.endswith(MOUNT) for u in ice.mounts()) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertTrue(any(u.endswith(MOUNT) for u in ice.mounts()), ice.mounts())
                # 50 listeners at once; meanwhile the station's own slots are free.
                cpu0, t0 = cpu_seconds(server.pid()), time.monotonic()
                files = [os.path.join(di, "l%02d.ogg" % i) for i in range(LISTENERS)]
                curls = [subprocess.Popen(["curl", "-s", "--max-time", "8", "-o", f,
                                           "http://127.0.0.1:%d%s" % (ice_port, MOUNT)]) for f in files]
                time.sleep(2)
                # Both slots the client leaves are free: two browsers connected
                # at once are both answered.
                socks = [connect(port) for _ in range(2)]
                try:
                    for s in socks:
                        s.sendall(b"GET /LiveData.htm?user=Redozo&call=DL1ABC HTTP/1.1\r\nHost: station\r\n\r\n")
                    for s in socks:
                        self.assertEqual(read_response(s)[0], "HTTP/1.1 200 OK")
                finally:
                    for s in socks:
                        s.close()
                for c in curls:
                    c.wait(30)
                cpu_ice = (cpu_seconds(server.pid()) - cpu0) / (time.monotonic() - t0)
                sizes = []
                for f in files:
                    info = subprocess.run(["ogginfo", f], capture_output=True, text=True, timeout=30)
                    self.assertNotIn("ERROR", info.stdout + info.stderr, f)
                    self.assertIn("Vorbis stream 1", info.stdout, f)
                    sizes.append(os.path.getsize(f))
                report("Icecast: %d listeners each got a stream that passes ogginfo (%d..%d bytes in 8 s); "
                       "server CPU with the source on: %.1f %% of a core"
                       % (LISTENERS, min(sizes), max(sizes), 100 * cpu_ice))
                # Icecast goes away and comes back.
                mark = server.p.mark()
                ice.stop()
                server.p.wait_for("Icecast source: waiting to reconnect", timeout=10, since=mark)
                time.sleep(3.0)
                t_restart = time.monotonic()
                ice.start()
                mark = server.p.mark()
                server.p.wait_for("Icecast source: streaming", timeout=15, since=mark)
                took = time.monotonic() - t_restart
                report("Icecast restarted: the source was streaming again %.1f s later" % took)
                self.assertLess(took, 10.0)
                time.sleep(1.0)
                self.assertTrue(any(u.endswith(MOUNT) for u in ice.mounts()))
                stop.set()
                keyer.join()
                time.sleep(LATENCY_MS / 1000.0 + 0.8)
                b_ev = server.b.snapshot()[b_start:]
                c_ev = client.c.snapshot()[c_start:]
                lines = list(server.p.lines)
            finally:
                probe.stop()
                stop.set()
                if client:
                    client.stop()
                self.assertEqual(server.stop(), 0)
                ice.stop()
            self.assertFalse([l for l in lines if SOURCE_PASSWORD in l], "the source password reached the log")
            check_keying_alongside(self, b_ev, c_ev, 100, "through the Icecast run", (server.p, client.p), probe)


if __name__ == "__main__":
    unittest.main(verbosity=2)
