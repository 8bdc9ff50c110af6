#!/usr/bin/env python3
"""Idle cost of a headless station, thread by thread, run by hand (not a test).

Starts `dalvenor --headless --config TMP` as a radio site would run with
nothing keyed: input file:TMP/tone.wav and output file:TMP/out.wav, and the
serial ports of the set-up:

  sim   keyer port sim:TMP/A and radio port sim:TMP/B, each with a controller
        connected (the paddle contacts open), as tests and demos drive them;
  open  the same ports without controllers (unplugged ports);
  none  no serial ports.

After SETTLE seconds it reads every thread's CPU time (the scheduler's
nanosecond sum in /proc/PID/task/TID/sched) and its voluntary context switches
before and after SECONDS, and names the threads by their names (dv-keyer,
dv-dsp, dv-net, dv-wavclock for the WAV devices' own clocks, the rest is the
main thread). The figure to compare with the 2 % goal is "program threads":
every thread but the WAV clocks, which stand in for a sound card. It also
prints the keyer's own report of its port I/O per tick ("serial port I/O per
tick: mean ..., max ..."), logged 10 s after the start.

    python3 bench/idle_cpu.py [--bin build-rel/dalvenor] [--seconds 30] [--setup sim,open,none]

Prints a Markdown table per set-up on standard output.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402
import dsp_cpu  # noqa: E402  (its per-thread sampling)
import wavtools  # noqa: E402
from dalv import Headless, tempdir, write_ini  # noqa: E402
from simport import SimPort  # noqa: E402

SETTLE_S = 11.0  # past the start's hang time and the keyer's 10 s port I/O report
WAV_CLOCK = "dv-wavclock"


def thread_sample(pid, tid):
    """(name, cpu_ms, voluntary switches) of one thread, or None if it is gone."""
    try:
        with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
            name = f.read().strip()
    except OSError:
        return None
    s = dsp_cpu.thread_sample(pid, tid)
    return (name, s[0], s[1]) if s else None


def snapshot(pid):
    out = {}
    for name in os.listdir("/proc/%d/task" % pid):
        s = thread_sample(pid, int(name))
        if s:
            out[int(name)] = s
    return out


def measure(setup, seconds):
    with tempdir() as d:
        tone = os.path.join(d, "tone.wav")
        wavtools.write_wav(tone, wavtools.tone(1000.0, 3.0, -6.0))
        keyer = {"AudioInputDevice": "file:" + tone, "AudioOutputDevice": "file:" + os.path.join(d, "out.wav")}
        a_path, b_path = os.path.join(d, "A"), os.path.join(d, "B")
        if setup in ("sim", "open"):
            keyer.update({"KeyerPortDevice": "sim:" + a_path, "RadioPortDevice": "sim:" + b_path})
        write_ini(d, {"Keyer1": keyer})
        p = Headless(d)
        ports = []
        try:
            p.wait_for("Keyer thread running")
            if setup == "sim":
                ports = [SimPort(a_path), SimPort(b_path)]
                ports[0].set_line("CTS", 1)
                ports[0].set_line("DSR", 1)
            time.sleep(SETTLE_S)
            pid = p.proc.pid
            s0, t0 = snapshot(pid), time.monotonic()
            time.sleep(seconds)
            s1, t1 = snapshot(pid), time.monotonic()
        finally:
            p.stop()
            for port in ports:
                port.close()
    wall = t1 - t0
    rows = []
    for tid in sorted(set(s0) & set(s1)):
        name = s1[tid][0]
        cpu = s1[tid][1] - s0[tid][1]
        rows.append((name, tid, cpu, 100.0 * cpu / (wall * 1000.0), (s1[tid][2] - s0[tid][2]) / wall))
    io = [l for l in p.lines if "serial port I/O per tick" in l]
    return rows, io[0].split(": ", 1)[-1] if io else "(no port I/O report)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--setup", default="sim,open,none", help="comma-separated: sim, open, none")
    args = ap.parse_args()
    dalv.BIN = args.bin
    print("dalvenor headless at idle, %.0f s per set-up, %s\n" % (args.seconds, args.bin))
    for setup in args.setup.split(","):
        rows, io = measure(setup.strip(), args.seconds)
        print("### set-up: %s\n" % setup)
        print("| thread | tid | CPU ms | % of a core | wake-ups/s |")
        print("|---|---|---|---|---|")
        program = 0.0
        for name, tid, cpu, pct, wakeups in rows:
            print("| %s | %d | %.1f | %.3f | %.0f |" % (name, tid, cpu, pct, wakeups))
            if name != WAV_CLOCK:
                program += pct
        print("| **program threads** (all but %s) | | | **%.3f** | |\n" % (WAV_CLOCK, program))
        print("keyer port I/O: %s\n" % io)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
