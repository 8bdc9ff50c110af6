#!/usr/bin/env python3
"""CPU of the radio-site server per listening path, run by hand (not a test).

A real headless server (receiver: a 700 Hz tone with noise) runs for SECONDS
in each of four set-ups, and its user + system CPU time over that window is
reported as a share of one core:
  idle        no listener;
  websocket   one /LiveAudio.ws listener (a plain socket client that reads
              the frames and answers nothing);
  icecast     the Icecast source pushing to a local icecast2 (no listener);
  both        the two together.

    python3 bench/web_cpu.py [--bin build/dalvenor] [--seconds 20]
"""
import argparse
import base64
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402


def ws_listener(port, stop, counts):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /LiveAudio.ws?user=Redozo&call=DL1ABC HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    s.settimeout(0.5)
    while not stop.is_set():
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        if not d:
            break
        counts[0] += len(d)
    s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dalvenor"))
    ap.add_argument("--seconds", type=int, default=20)
    args = ap.parse_args()
    dalv.BIN = os.path.abspath(args.bin)
    from webtools import WebServer, cpu_seconds
    from test_icecast import Icecast, MOUNT, SOURCE_PASSWORD
    rows = []
    for name in ("idle", "websocket", "icecast", "both"):
        with dalv.tempdir() as ds, dalv.tempdir() as di:
            ice = None
            extra = None
            if name in ("icecast", "both"):
                ice_port = dalv.free_port()
                ice = Icecast(di, ice_port)
                ice.start()
                extra = {"IcecastUrl": "http://127.0.0.1:%d%s" % (ice_port, MOUNT), "IcecastPwd": SOURCE_PASSWORD}
            port = dalv.free_port()
            server = WebServer(ds, port, keying_port=False, extra_server=extra, diag=0)
            stop = threading.Event()
            counts = [0]
            t = None
            try:
                if ice:
                    server.p.wait_for("Icecast source: streaming", timeout=10)
                if name in ("websocket", "both"):
                    t = threading.Thread(target=ws_listener, args=(port, stop, counts), daemon=True)
                    t.start()
                time.sleep(1.0)
                c0, t0 = cpu_seconds(server.pid()), time.monotonic()
                time.sleep(args.seconds)
                c1, t1 = cpu_seconds(server.pid()), time.monotonic()
            finally:
                stop.set()
                if t:
                    t.join()
                server.stop()
                if ice:
                    ice.stop()
            rows.append((name, 100.0 * (c1 - c0) / (t1 - t0), counts[0]))
    for name, cpu, n in rows:
        print("%-10s server CPU %5.1f %% of one core%s" % (name, cpu, (", %d WebSocket bytes" % n) if n else ""))


if __name__ == "__main__":
    main()
