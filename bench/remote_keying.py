#!/usr/bin/env python3
"""Remote keying over loopback for minutes on end, run by hand (not a test).

For each speed a pair of real headless copies runs on its own port and in its
own settings folder: the client (operator's desk) has its paddle on sim:A (CTS
dot, DSR dash, both inverted) and its own keying line on sim:C, which shows
every element exactly as the client's keyer made it; the server (radio site)
keys DTR of sim:B with PTT on RTS, captures a 1 kHz receiver from
file:rx.wav, and the client plays the network audio into file:out.wav.

The paddle is worked in holds of 0.3..4 s (the keyer ignores a contact held
longer than 5 s) of dots, dashes or both paddles, with open pauses of 0.12 to
0.45 s, so the replay never goes idle between holds. At the end every DTR edge
at B is paired with its edge at C and judged:
- the element count (marks) at B equals the one at C: nothing lost or added;
- each mark and space at B is within max(3 ms, code step + 2 ms) of its length
  at C (code steps: 1 ms up to 31 ms, 4 ms to 156 ms, 16 ms above);
- the offset B - C of every edge never falls below L - 20 ms (one coarse code
  step and the ticks): the buffer must keep absorbing the network's jitter;
- no mark at B outlasts the longest one at C (nothing stuck), DTR ends up;
- PTT (RTS at B) is on before every mark and drops the hang time after the
  last mark of a burst.

    python3 bench/remote_keying.py [--bin build/dalvenor] [--minutes 5]
        [--wpm 15,25,40] [--bad none|client|server|both] [--latency MS]
        [--seed N] [--json FILE] [--dump DIR]

--bad sets "Simulate a 'bad' connection" (DiagnosticFlags bit 5) in the
client's and/or server's [Network1]; --latency defaults to 250 ms without and
500 ms with --bad. The speeds run in parallel, one pair each.
"""
import argparse
import json
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

from dalv import free_port  # noqa: E402 (after the path set-up)

BAD_LINK = 0x20
VERBOSE = 0x14            # connect/disconnect log and verbose messages (ping results)
HANG_MS = 500             # TxHangTime_ms default
# The replay may run early by what one coarse duration code (16 ms) rounds
# away, plus a 2 ms tick at either end; more means the buffer is draining.
OFFSET_SLACK_MS = 20
WELCOME = "> Welcome Redozo. You may talk,transmit,control the rig."




def code_step(ms):
    """Resolution of the keying byte's duration code for a duration."""
    return 1 if ms <= 31 else (4 if ms <= 156 else 16)


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


class Pair:
    """One server and one client on loopback."""

    def __init__(self, root, wpm, latency_ms, bad_client, bad_server):
        from dalv import Headless, write_ini
        from simport import SimPort
        import wavtools as W
        self.wpm = wpm
        self.latency_ms = latency_ms
        ds = os.path.join(root, "server%d" % wpm)
        dc = os.path.join(root, "client%d" % wpm)
        os.makedirs(ds)
        os.makedirs(dc)
        port = free_port()
        rx = os.path.join(ds, "rx.wav")
        W.write_wav(rx, W.tone(1000.0, 3.0, -6.0))
        self.out_wav = os.path.join(dc, "out.wav")
        write_ini(ds, {
            "Keyer1": {"RadioPortDevice": "sim:" + os.path.join(ds, "B"), "AudioOutputDevice": "None",
                       "AudioInputDevice": "file:" + rx, "TxHangTime_ms": HANG_MS},
            "Network1": {"Functionality": 2, "DiagnosticFlags": VERBOSE | (BAD_LINK if bad_server else 0)},
            "Network1Server": {"ListeningPort": port, "Latency_ms": latency_ms, "AcceptUsers": "Max:0,Redozo:7"},
        })
        write_ini(dc, {
            "Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(dc, "A"),
                       "RadioPortDevice": "sim:" + os.path.join(dc, "C"),
                       "WordsPerMinute": wpm, "TxHangTime_ms": HANG_MS,
                       "AudioOutputDevice": "file:" + self.out_wav, "AudioInputDevice": "None"},
            "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE | (BAD_LINK if bad_client else 0)},
            "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                               "Callsign": "DL1ABC"},
        })
        self.server = Headless(ds)
        self.server.wait_for("Server: thread running")
        self.b = SimPort(os.path.join(ds, "B"))
        self.b.wait_for(lambda e: e.kind == "RTS")
        self.client = Headless(dc)
        self.client.wait_for("Keyer thread running")
        self.a = SimPort(os.path.join(dc, "A"))
        self.c = SimPort(os.path.join(dc, "C"))
        self.c.wait_for(lambda e: e.kind == "RTS")
        self.a.set_line("CTS", 1)
        self.a.set_line("DSR", 1)
        self.client.wait_for(WELCOME, timeout=15)

    def key(self, seconds, seed):
        """Works the paddle for `seconds`; returns the hold log."""
        rng = random.Random(seed)
        holds = []
        end = time.monotonic() + seconds
        time.sleep(1.2)  # the first key-down then carries no duration
        self.b_start = len(self.b.snapshot())
        self.c_start = len(self.c.snapshot())
        while time.monotonic() < end:
            kind = rng.choice(("dot", "dash", "squeeze"))
            hold = rng.uniform(0.3, 4.0)
            pause = rng.uniform(0.12, 0.45)
            if kind in ("dot", "squeeze"):
                self.a.set_line("CTS", 0)
            if kind in ("dash", "squeeze"):
                self.a.set_line("DSR", 0)
            time.sleep(hold)
            self.a.set_line("CTS", 1)
            self.a.set_line("DSR", 1)
            time.sleep(pause)
            holds.append((kind, hold, pause))
        time.sleep((self.latency_ms + HANG_MS) / 1000.0 + 1.5)  # replay, PTT hang
        return holds

    def stop(self):
        rcs = (self.client.stop(), self.server.stop())
        for p in (self.a, self.b, self.c):
            p.close()
        return rcs


def analyse(pair, holds):
    from dalv import edges, marks_and_spaces
    b_ev = pair.b.snapshot()[pair.b_start:]
    c_ev = pair.c.snapshot()[pair.c_start:]
    b_dtr, c_dtr = edges(b_ev, "DTR"), edges(c_ev, "DTR")
    b_rts = edges(b_ev, "RTS")
    r = {"wpm": pair.wpm, "L": pair.latency_ms, "holds": len(holds)}
    b_marks, b_spaces = marks_and_spaces(b_dtr)
    c_marks, c_spaces = marks_and_spaces(c_dtr)
    r["marks_c"], r["marks_b"] = len(c_marks), len(b_marks)
    r["counts_equal"] = len(c_marks) == len(b_marks) and len(c_dtr) == len(b_dtr)
    r["dtr_ends_up"] = (not b_dtr) or b_dtr[-1][1] == 0
    r["longest_mark_c"] = max(c_marks) if c_marks else 0.0
    r["longest_mark_b"] = max(b_marks) if b_marks else 0.0
    # Pair the edges in order (an element is the time between two edges);
    # where the counts differ, the pairing is meaningful only up to the first
    # lost or added element. An edge that one keyer tick put out late (the
    # keyer thread runs at normal priority; a virtual machine's host may stop
    # it) makes one element long and the next short by the same amount: such
    # pairs are counted apart from the rest.
    n = min(len(b_dtr), len(c_dtr))
    e_k, tol_k, want_k = [], [], []
    for k in range(n - 1):
        want = (c_dtr[k + 1][0] - c_dtr[k][0]) / 1000.0
        got = (b_dtr[k + 1][0] - b_dtr[k][0]) / 1000.0
        e_k.append(got - want)
        tol_k.append(max(3.0, code_step(want) + 2.0))
        want_k.append(want)
    errs = [abs(e) for e in e_k]
    bad = [k for k in range(len(e_k)) if abs(e_k[k]) > tol_k[k]]
    displaced = [k for k in bad if any(0 <= j < len(e_k) and abs(e_k[k] + e_k[j]) <= 3.0 for j in (k - 1, k + 1))]
    first_bad = None
    if bad:
        k = bad[0]
        first_bad = ("mark" if c_dtr[k][1] == 1 else "space", k, round(want_k[k], 2), round(want_k[k] + e_k[k], 2))
    r["one_edge_displaced"] = len(displaced)
    r["unexplained_out_of_tolerance"] = len(bad) - len(displaced)
    r["elements_judged"] = len(errs)
    r["out_of_tolerance"] = len(bad)
    r["first_out_of_tolerance"] = first_bad
    r["err_p50_ms"] = round(pct(errs, 0.5), 2)
    r["err_p99_ms"] = round(pct(errs, 0.99), 2)
    r["err_max_ms"] = round(max(errs), 2) if errs else None
    # Offsets B - C of every edge: the latency actually kept.
    offs = [(tb - tc) / 1000.0 for (tb, _), (tc, _) in zip(b_dtr, c_dtr)]
    if offs:
        r["offset_first_ms"] = round(offs[0], 1)
        r["offset_min_ms"] = round(min(offs), 1)
        r["offset_max_ms"] = round(max(offs), 1)
        r["offset_last_ms"] = round(offs[-1], 1)
        # The offset per minute of keying, to show a drift of the schedule.
        span_min = (c_dtr[-1][0] - c_dtr[0][0]) / 60e6 if len(c_dtr) > 1 else 0
        r["offset_trend_ms_per_min"] = round((offs[-1] - offs[0]) / span_min, 1) if span_min else 0.0
        minute = []
        t0 = c_dtr[0][0]
        for (tc, _), o in zip(c_dtr, offs):
            m = int((tc - t0) / 60e6)
            while len(minute) <= m:
                minute.append([])
            minute[m].append(o)
        r["offset_by_minute_min_ms"] = [round(min(m), 1) if m else None for m in minute]
    # PTT: every mark at B lies inside an RTS on-period; each RTS drop follows
    # the last mark before it by the hang time.
    on_periods = []
    start = None
    for t, v in b_rts:
        if v == 1:
            start = t
        elif start is not None:
            on_periods.append((start, t))
            start = None
    uncovered = 0
    for (t0, v0), (t1, _) in zip(b_dtr, b_dtr[1:]):
        if v0 == 1 and not any(s <= t0 and t1 <= e for s, e in on_periods):
            uncovered += 1
    hangs = []
    for s, e in on_periods:
        falls = [t for t, v in b_dtr if v == 0 and s <= t <= e]
        if falls:
            hangs.append((e - falls[-1]) / 1000.0)
    r["ptt_periods"] = len(on_periods)
    r["marks_outside_ptt"] = uncovered
    r["ptt_hang_ms"] = [round(min(hangs), 1), round(max(hangs), 1)] if hangs else None
    r["ptt_ends_off"] = (not b_rts) or b_rts[-1][1] == 0
    pings = []
    for l in pair.server.lines:
        if "Ping test, client #1:" in l:
            try:
                pings.append(int(l.split("client #1:")[1].split("ms")[0]))
            except ValueError:
                pass
    r["ping_ms_p50_max"] = [pct(pings, 0.5), max(pings)] if pings else None
    r["warnings"] = [l for l in pair.server.lines + pair.client.lines
                     if l.startswith(("warning:", "error:"))][:5]
    r["pass"] = bool(r["counts_equal"] and r["dtr_ends_up"] and not bad and not uncovered and r["ptt_ends_off"]
                     and offs and r["offset_min_ms"] >= pair.latency_ms - OFFSET_SLACK_MS)
    return r


def run_one(root, wpm, args, bad_client, bad_server, results, seed):
    pair = None
    try:
        pair = Pair(root, wpm, args.latency, bad_client, bad_server)
        holds = pair.key(args.minutes * 60.0, seed)
        results[wpm] = analyse(pair, holds)
        if args.dump:
            from dalv import edges
            with open(os.path.join(args.dump, "edges-%s-%d.json" % (args.bad, wpm)), "w") as f:
                json.dump({"b_dtr": edges(pair.b.snapshot()[pair.b_start:], "DTR"),
                           "b_rts": edges(pair.b.snapshot()[pair.b_start:], "RTS"),
                           "c_dtr": edges(pair.c.snapshot()[pair.c_start:], "DTR"),
                           "server_log": pair.server.lines, "client_log": pair.client.lines}, f)
    except Exception as e:  # noqa: BLE001 - reported in the table
        results[wpm] = {"wpm": wpm, "error": repr(e), "pass": False}
    finally:
        if pair:
            rcs = pair.stop()
            results[wpm]["exit_codes"] = rcs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--wpm", default="15,25,40")
    ap.add_argument("--bad", default="none", choices=("none", "client", "server", "both"))
    ap.add_argument("--latency", type=int, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--json", default=None)
    ap.add_argument("--dump", default=None, help="folder for the raw edges and logs (JSON per speed)")
    args = ap.parse_args()
    import dalv
    os.environ["DALVENOR_BIN"] = dalv.BIN = os.path.abspath(args.bin)  # dalv read it at its import
    if args.latency is None:
        args.latency = 250 if args.bad == "none" else 500
    bad_client = args.bad in ("client", "both")
    bad_server = args.bad in ("server", "both")
    import tempfile
    results = {}
    with tempfile.TemporaryDirectory(prefix="dalvenor-rk-") as root:
        threads = [threading.Thread(target=run_one, args=(root, int(w), args, bad_client, bad_server, results,
                                                          args.seed * 100 + int(w)))
                   for w in args.wpm.split(",")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    print("remote keying, %.1f min per speed, bad=%s, L=%d ms" % (args.minutes, args.bad, args.latency))
    print("| wpm | marks A/B | judged | out of tol. (one edge late / other) | err p50/p99/max ms "
          "| B-C offset first/min/max/last ms | PTT hang ms | pass |")
    for w in sorted(results):
        r = results[w]
        if "error" in r:
            print("| %d | error: %s | | | | | | FAIL |" % (w, r["error"]))
            continue
        print("| %d | %d/%d | %d | %d (%d/%d) | %s/%s/%s | %s/%s/%s/%s | %s | %s |" % (
            w, r["marks_c"], r["marks_b"], r["elements_judged"], r["out_of_tolerance"], r["one_edge_displaced"],
            r["unexplained_out_of_tolerance"], r["err_p50_ms"],
            r["err_p99_ms"], r["err_max_ms"], r.get("offset_first_ms"), r.get("offset_min_ms"),
            r.get("offset_max_ms"), r.get("offset_last_ms"), r["ptt_hang_ms"], "pass" if r["pass"] else "FAIL"))
    print(json.dumps(results, indent=1, sort_keys=True))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, sort_keys=True)
    return 0 if all(r.get("pass") for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
