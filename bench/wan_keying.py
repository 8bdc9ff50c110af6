#!/usr/bin/env python3
"""Remote keying over a lossy wide-area link, run by hand as root (not a test;
tests/e2e/test_wan.py is its short form).

For each packet-loss figure a server and a client (real headless copies) run
in two network namespaces of their own, joined by a VDE wire with a delay and
jitter in both directions (tests/tools/wanwire.py). The client's paddle on
sim:A is worked at random as in remote_keying.py (holds of 0.3..4 s of dots,
dashes or both paddles, pauses of 0.12..0.45 s); its own keying line sim:C is
compared with the server's transmitter line sim:B element by element, with
the same judgement as remote_keying.py (tolerance max(3 ms, code step + 2 ms),
no element lost or added, PTT around every mark). Each row also gives the
keying latency the server used (its "latency in use" lines, counted from each
byte's arrival; "-" for a build without them), the delay B - C it kept
(first/min/max/last edge: the client's own keying to the transmitter, what an
operator hears; it includes the link's one-way delay) and the ping.

    sudo python3 bench/wan_keying.py [--bin build/dalvenor] [--minutes 5]
        [--delay 40] [--jitter 20] [--loss 0,1,2,5] [--wpm 25] [--latency MS]
        [--warmup S] [--no-audio] [--label NAME] [--json FILE] [--dump DIR]

The server sends its receiver audio (a WAV file as its input device) to the
client, as a station does; --no-audio leaves the link to the keying alone.
The runs for the loss figures go in parallel (one pair of namespaces each).
--latency sets the server's Latency_ms (default: not written, the program's
default). Namespaces and processes are removed on every way out.
"""
import argparse
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
sys.path.insert(0, HERE)

import remote_keying as RK  # noqa: E402 (after the path set-up)
from wanwire import WanWire  # noqa: E402

PORT = 7355
WELCOME = RK.WELCOME
# The pairs whose programs may be running, for a stop by signal; once it has
# come, no program is started any more.
_live_pairs = []
_live_lock = threading.Lock()
_stopping = []


def _spawn(start):
    """Starts a program unless a signal has stopped the bench."""
    with _live_lock:
        if _stopping:
            raise RuntimeError("stopped by a signal")
        return start()


class WanPair:
    """A server in the wire's server namespace, a client in its client one."""

    def key(self, seconds, seed, warmup_s=0.0):
        """The same random paddle work as remote_keying.py (after warmup_s of
        the link logged in without keying), and time for a latency grown
        beyond the setting to drain."""
        time.sleep(warmup_s)
        holds = RK.Pair.key(self, seconds, seed)
        time.sleep(1.0)
        return holds

    def __init__(self, root, wire, wpm, latency_ms, rx_audio=True):
        self.wpm = wpm
        self.rx_audio = rx_audio
        self.latency_ms = latency_ms if latency_ms is not None else 250
        self.server = self.client = None
        self.a = self.b = self.c = None
        with _live_lock:
            _live_pairs.append(self)
        try:
            self._start(root, wire, latency_ms)
        except BaseException:
            self.stop()  # what was started is stopped on this way out too
            raise

    def _start(self, root, wire, latency_ms):
        from dalv import Headless, write_ini
        from simport import SimPort
        ds, dc = os.path.join(root, "server"), os.path.join(root, "client")
        os.makedirs(ds)
        os.makedirs(dc)
        server_net = {"ListeningPort": PORT, "AcceptUsers": "Max:0,Redozo:7"}
        server_keyer = {"RadioPortDevice": "sim:" + os.path.join(ds, "B"), "AudioOutputDevice": "None",
                        "TxHangTime_ms": RK.HANG_MS}
        if self.rx_audio:  # the station's receiver: 8 kB/s of audio to the client, as at a real site
            import wavtools as W
            rx = os.path.join(ds, "rx.wav")
            W.write_wav(rx, W.tone(700.0, 3.0, -20.0))
            server_keyer["AudioInputDevice"] = "file:" + rx
        else:
            server_keyer["AudioInputDevice"] = "None"
        if latency_ms is not None:
            server_net["Latency_ms"] = latency_ms
        write_ini(ds, {
            "Keyer1": server_keyer,
            "Network1": {"Functionality": 2, "DiagnosticFlags": RK.VERBOSE},
            "Network1Server": server_net,
        })
        write_ini(dc, {
            "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(dc, "A"),
                       "RadioPortDevice": "sim:" + os.path.join(dc, "C"),
                       "WordsPerMinute": self.wpm, "TxHangTime_ms": RK.HANG_MS, "AudioOutputDevice": "None"},
            "Network1": {"Functionality": 1, "DiagnosticFlags": RK.VERBOSE},
            "Network1Client": {"RemoteServerIP": "%s:%d" % (wire.server_ip, PORT), "UserName": "Redozo",
                               "Callsign": "DL1ABC"},
        })
        self.server = _spawn(lambda: Headless(ds, prefix=wire.in_server([])))
        self.server.wait_for("Server: thread running")
        self.b = SimPort(os.path.join(ds, "B"))
        self.b.wait_for(lambda e: e.kind == "RTS")
        self.client = _spawn(lambda: Headless(dc, prefix=wire.in_client([])))
        self.client.wait_for("Keyer thread running")
        self.a = SimPort(os.path.join(dc, "A"))
        self.c = SimPort(os.path.join(dc, "C"))
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)
        self.a.set_line("DSR", 1)
        self.client.wait_for(WELCOME, timeout=20)

    def stop(self):
        with _live_lock:
            if self in _live_pairs:
                _live_pairs.remove(self)
        rcs = []
        for p in (self.client, self.server):
            rcs.append(p.stop() if p else None)
        for s in (self.a, self.b, self.c):
            if s:
                s.close()
        return tuple(rcs)

    def kill(self):
        """On a signal: ends both programs by their pids at once."""
        for p in (self.client, self.server):
            if p and p.proc.poll() is None:
                p.proc.terminate()
        for p in (self.client, self.server):
            if p:
                try:
                    p.proc.wait(5)
                except Exception:  # noqa: BLE001 - a program that ignores SIGTERM is killed
                    p.proc.kill()
                    p.proc.wait()


def _on_signal(signum, frame):
    """Ctrl-C or SIGTERM: the runs' programs, then the wires, are ended now
    (the keying threads are daemons and end with the interpreter)."""
    with _live_lock:
        _stopping.append(signum)
        pairs = list(_live_pairs)
        _live_pairs.clear()
    for pair in pairs:
        pair.kill()
    import wanwire
    wanwire._close_all()
    print("wan_keying: stopped by signal %d; programs, VDE processes and namespaces removed" % signum,
          file=sys.stderr)
    raise SystemExit(128 + signum)


def latency_used(lines):
    """(last, largest) "latency in use" the server logged, or None."""
    vals = []
    for l in lines:
        if "Remote keying: latency in use " in l:
            try:
                vals.append(int(l.split("latency in use ")[1].split(" ms")[0]))
            except ValueError:
                pass
    return (vals[-1], max(vals)) if vals else None


def run_one(args, loss, results):
    import tempfile
    r = {"loss_pct": loss}
    pair = None
    try:
        with WanWire(args.delay, args.jitter, loss) as wire, \
                tempfile.TemporaryDirectory(prefix="dalvenor-wan-run-") as root:
            try:
                pair = WanPair(root, wire, args.wpm, args.latency, not args.no_audio)
                holds = pair.key(args.minutes * 60.0, args.seed, args.warmup)
                r.update(RK.analyse(pair, holds))
                r["latency_used"] = latency_used(pair.server.lines)
                r["late_lines"] = sum("mark ended" in l or "held down for more" in l for l in pair.server.lines)
                if args.dump:
                    from dalv import edges
                    with open(os.path.join(args.dump, "wan-%s-%g.json" % (args.label, loss)), "w") as f:
                        json.dump({"b_dtr": edges(pair.b.snapshot()[pair.b_start:], "DTR"),
                                   "c_dtr": edges(pair.c.snapshot()[pair.c_start:], "DTR"),
                                   "server_log": pair.server.lines, "client_log": pair.client.lines}, f)
            finally:
                if pair:
                    r["exit_codes"] = pair.stop()
    except Exception as e:  # noqa: BLE001 - reported in the table
        r["error"] = repr(e)
        r["pass"] = False
    results[loss] = r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--delay", type=int, default=40)
    ap.add_argument("--jitter", type=int, default=20)
    ap.add_argument("--loss", default="0,1,2,5")
    ap.add_argument("--wpm", type=int, default=25)
    ap.add_argument("--latency", type=int, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--warmup", type=float, default=0.0, help="seconds logged in before the keying starts")
    ap.add_argument("--no-audio", action="store_true",
                    help="the server sends no receiver audio (only keying, pings and their answers on the link)")
    ap.add_argument("--label", default="")
    ap.add_argument("--json", default=None)
    ap.add_argument("--dump", default=None, help="folder for the raw edges and logs (JSON per loss figure)")
    args = ap.parse_args()
    why = WanWire.missing()
    if why:
        print("wan_keying: cannot run here: " + why, file=sys.stderr)
        return 2
    import dalv
    os.environ["DALVENOR_BIN"] = dalv.BIN = os.path.abspath(args.bin)  # dalv read it at its import
    losses = [float(x) for x in args.loss.split(",")]
    results = {}
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _on_signal)
    threads = [threading.Thread(target=run_one, args=(args, loss, results), daemon=True) for loss in losses]
    for t in threads:
        t.start()
        time.sleep(0.5)
    for t in threads:
        while t.is_alive():
            t.join(0.5)
    print("WAN keying %s: %d+-%d ms each way, %.1f min at %d wpm after %.0f s logged in, Latency_ms %s, %s"
          % (args.label, args.delay, args.jitter, args.minutes, args.wpm, args.warmup,
             args.latency if args.latency is not None else "default",
             "no receiver audio" if args.no_audio else "receiver audio to the client"))
    print("| loss | elements judged | out of tolerance (one edge late / other) "
          "| first out of tolerance (kind, #, client ms, server ms) "
          "| latency in use last/max ms | B-C delay first/min/max/last ms | ping p50/max ms | marks C/B | pass |")
    print("|---|---|---|---|---|---|---|---|---|")
    for loss in losses:
        r = results[loss]
        if "error" in r:
            print("| %g %% | error: %s | | | | | | | FAIL |" % (loss, r["error"]))
            continue
        print("| %g %% | %d | %d (%d/%d) | %s | %s | %s | %s | %d/%d | %s |" % (
            loss, r["elements_judged"], r["out_of_tolerance"], r["one_edge_displaced"],
            r["unexplained_out_of_tolerance"], r["first_out_of_tolerance"] or "-",
            "%d/%d" % r["latency_used"] if r["latency_used"] else "-",
            "/".join("%.0f" % r[k] for k in ("offset_first_ms", "offset_min_ms", "offset_max_ms", "offset_last_ms"))
            if "offset_first_ms" in r else "-",
            "%s/%s" % tuple(r["ping_ms_p50_max"]) if r["ping_ms_p50_max"] else "-",
            r["marks_c"], r["marks_b"], "pass" if r["pass"] else "FAIL"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({str(k): v for k, v in results.items()}, f, indent=1, sort_keys=True)
    return 0 if all(r.get("pass") for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
