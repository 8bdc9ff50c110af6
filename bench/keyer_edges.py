#!/usr/bin/env python3
"""Keying edge timing of the real program, run by hand (not a test).

Starts `dalvenor --headless` with its keyer port on sim:A and its radio port
on sim:B, holds the dot paddle (and, unless --no-squeeze, both paddles) for a
while at each speed, and compares the DTR edges on B (the keying line) with
the ideal timeline: the first edge is the origin, and edge k belongs at the
sum of the nominal element lengths before it (k dots for a held dot paddle;
dot, space, dash, space, ... for a squeeze). The first-edge origin also
removes the constant TX delay (TxDelayTime_ms, 25 ms by default).

The keyer ignores a contact held closed for more than 5 s (stuck-contact
filter), so the keying time is cut into holds of at most 4.5 s with the
paddles open in between; each hold is judged against its own first edge.

Because the first mark of a hold can come out a tick long, which shifts every
later edge, the table also gives that excess and the errors of the edges after
the first mark measured from its end. Also reported: the delay from the
paddle closing to the first DTR rise
(TX delay plus up to a tick or two), and the program's CPU use from
/proc/PID/stat while idle and while keying.

    python3 bench/keyer_edges.py [--bin build/dalvenor] [--seconds 10]
                                 [--wpm 15,25,40] [--idle 5] [--no-squeeze]
                                 [--tx-delay MS]
"""
import argparse
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402
from dalv import Headless, edges, tempdir, write_ini  # noqa: E402
from simport import SimPort  # noqa: E402

DASH_DOTS = 3           # a dash is three dots long
PTT_HANG_WAIT_S = 0.8   # lets the 500 ms PTT hang time run out after the last element
SETTLE_S = 0.3          # after opening the contacts, before measuring
HOLD_MAX_S = 4.5        # the keyer ignores a contact closed for more than 5 s
HOLD_GAP_S = 0.8        # open between holds: outlasts the last element (a dash and
                        # one more squeeze element at 15 wpm, plus the TX delay)


def dot_ms(wpm):
    """The nominal dot length: 1200 / wpm ms exactly (the keyer carries the
    tick rounding, so its edges stay on this timeline at every speed)."""
    return 1200.0 / wpm


def cpu_seconds(pid):
    """utime + stime of the whole process (every thread)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_cpu(pid, seconds):
    """Percent of one core used by the process over seconds of wall time."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100.0 * (c1 - c0) / (t1 - t0)


def ideal_units(first_mark_units, count, squeeze):
    """Nominal length in dots of each interval between successive edges."""
    if not squeeze:
        return [1] * count
    other = DASH_DOTS if first_mark_units == 1 else 1
    cycle = [first_mark_units, 1, other, 1]  # mark, space, the other mark, space
    return [cycle[i % 4] for i in range(count)]


def edge_errors(dtr, dot, squeeze):
    """Signed errors in ms of each edge against the ideal timeline (from the first rise)."""
    while dtr and dtr[0][1] != 1:
        dtr = dtr[1:]
    if len(dtr) < 2:
        return [], None, 0.0
    first_mark = (dtr[1][0] - dtr[0][0]) / 1000.0
    first_units = DASH_DOTS if squeeze and first_mark > 2 * dot else 1
    units = ideal_units(first_units, len(dtr) - 1, squeeze)
    t0 = dtr[0][0]
    errors, ideal = [0.0], 0
    for (t, _), u in zip(dtr[1:], units):
        ideal += u
        errors.append((t - t0) / 1000.0 - ideal * dot)
    return errors, ("dash" if first_units == DASH_DOTS else "dot"), ideal * dot


def hold_plan(seconds):
    """Number and length of the holds that make up seconds of keying."""
    holds = max(1, math.ceil(seconds / HOLD_MAX_S))
    return holds, seconds / holds


def run_case(binary, wpm, seconds, idle_s, squeeze, tx_delay=None):
    """One fresh program at one speed; returns a dict of figures."""
    with tempdir() as d:
        a_path, b_path = os.path.join(d, "A"), os.path.join(d, "B")
        keyer = {"KeyerPortDevice": "sim:" + a_path, "RadioPortDevice": "sim:" + b_path,
                 "WordsPerMinute": wpm, "AudioOutputDevice": "None"}
        if tx_delay is not None:
            keyer["TxDelayTime_ms"] = tx_delay
        write_ini(d, {"Keyer1": keyer})
        dalv.BIN = binary
        p = Headless(d)
        a = b = None
        closes = []
        try:
            p.wait_for("Keyer thread running")
            a, b = SimPort(a_path), SimPort(b_path)
            b.wait_for(lambda e: e.kind == "RTS")  # the greeting
            a.set_line("CTS", 1)  # both contacts open (the lines are inverted)
            a.set_line("DSR", 1)
            time.sleep(SETTLE_S)
            idle_cpu = measure_cpu(p.proc.pid, idle_s)
            start = len(b.snapshot())
            holds, hold_s = hold_plan(seconds)
            c0, t0 = cpu_seconds(p.proc.pid), time.monotonic()
            for _ in range(holds):
                # Both contacts in one write so the keyer sees them on the same tick.
                closes.append(a.send_raw("CTS 0\nDSR 0\n" if squeeze else "CTS 0\n"))
                time.sleep(hold_s)
                a.send_raw("CTS 1\nDSR 1\n")
                time.sleep(HOLD_GAP_S)
            keyed_cpu = 100.0 * (cpu_seconds(p.proc.pid) - c0) / (time.monotonic() - t0)
            time.sleep(PTT_HANG_WAIT_S)
            ev = b.snapshot()[start:]
        finally:
            rc = p.stop()
            for port in (a, b):
                if port:
                    port.close()
        dtr = edges(ev, "DTR")
        dot = dot_ms(wpm)
        errors, steady, excess, latencies, firsts = [], [], [], [], set()
        span_err, span_ideal = 0.0, 0.0
        bounds = closes + [float("inf")]
        for i in range(len(closes)):
            # Each hold has its own origin: its edges lie between its close and the next.
            part = [(t, v) for t, v in dtr if bounds[i] <= t < bounds[i + 1]]
            errs, first, ideal_ms = edge_errors(part, dot, squeeze)
            errors += errs
            if len(errs) >= 2:
                # The speed: the hold's last edge against its nominal time.
                span_err += errs[-1]
                span_ideal += ideal_ms
            if len(errs) >= 2:
                # The first mark's excess over its nominal length, and the edges
                # after it measured from its end: the timeline once keying runs.
                excess.append(errs[1])
                steady += [e - errs[1] for e in errs[2:]]
            if first:
                firsts.add(first)
            rises = [t for t, v in part if v == 1]
            if rises:
                latencies.append((rises[0] - closes[i]) / 1000.0)
        mags = [abs(e) for e in errors]
        steady_mags = [abs(e) for e in steady]
        nan = float("nan")
        return {
            "wpm": wpm, "dot": dot, "mode": "squeeze" if squeeze else "dot held",
            "first": "/".join(sorted(firsts)), "holds": len(closes), "edges": len(errors),
            "mean": sum(mags) / len(mags) if mags else nan,
            "max": max(mags) if mags else nan,
            "steady_mean": sum(steady_mags) / len(steady_mags) if steady_mags else nan,
            "steady_max": max(steady_mags) if steady_mags else nan,
            "excess_min": min(excess) if excess else nan, "excess_max": max(excess) if excess else nan,
            "latency_mean": sum(latencies) / len(latencies) if latencies else nan,
            "latency_max": max(latencies) if latencies else nan,
            "speed_err": 100.0 * span_err / span_ideal if span_ideal else nan,
            "idle_cpu": idle_cpu, "keyed_cpu": keyed_cpu, "rc": rc,
        }


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--seconds", type=float, default=10.0, help="how long each paddle is held")
    ap.add_argument("--wpm", default="15,25,40", help="comma-separated speeds")
    ap.add_argument("--idle", type=float, default=5.0, help="seconds of idle CPU measurement per run")
    ap.add_argument("--no-squeeze", action="store_true", help="held dot paddle only")
    ap.add_argument("--tx-delay", type=int, default=None, help="TxDelayTime_ms (default: the program's, 25)")
    args = ap.parse_args(argv[1:])
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        print("keyer_edges: no program at %s (use --bin)" % binary, file=sys.stderr)
        return 2
    speeds = [int(w) for w in args.wpm.split(",") if w.strip()]
    modes = [False] if args.no_squeeze else [False, True]
    rows = []
    for squeeze in modes:
        for wpm in speeds:
            r = run_case(binary, wpm, args.seconds, args.idle, squeeze, args.tx_delay)
            rows.append(r)
            print("%-8s %2d wpm: %d edges, mean |err| %.3f ms, max |err| %.3f ms" %
                  (r["mode"], wpm, r["edges"], r["mean"], r["max"]), file=sys.stderr, flush=True)
    holds, hold_s = hold_plan(args.seconds)
    print("program: %s; TxDelayTime_ms %s; per run %.0f s idle, then %d hold(s) of %.2f s (%.1f s open between)"
          % (binary, "default" if args.tx_delay is None else args.tx_delay, args.idle, holds, hold_s, HOLD_GAP_S))
    print()
    print("| paddles | wpm | dot ms | edges | mean abs err ms | max abs err ms | 1st mark excess ms (min/max) "
          "| from 2nd edge: mean / max abs err ms | speed err % | close to 1st rise ms (mean/max) "
          "| CPU keying % | CPU idle % |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        mode = r["mode"] + (" (%s first)" % r["first"] if r["mode"] == "squeeze" and r["first"] else "")
        print("| %s | %d | %.3f | %d | %.3f | %.3f | %+.3f / %+.3f | %.3f / %.3f | %+.3f | %.1f / %.1f | %.2f | %.2f |" %
              (mode, r["wpm"], r["dot"], r["edges"], r["mean"], r["max"], r["excess_min"], r["excess_max"],
               r["steady_mean"], r["steady_max"], r["speed_err"], r["latency_mean"], r["latency_max"], r["keyed_cpu"],
               r["idle_cpu"]))
    bad = [r for r in rows if r["rc"] != 0 or r["edges"] < 2 * r["holds"]]
    for r in bad:
        print("warning: %s at %d wpm: exit code %s, %d edges" % (r["mode"], r["wpm"], r["rc"], r["edges"]),
              file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
