#!/usr/bin/env python3
"""CPU time of the real program at idle, thread by thread, run by hand (not a test).

Starts `dalvenor --headless --config TMP` without serial ports and without
keying, lets it settle, and reads every thread's CPU time from
/proc/PID/task/TID (the scheduler's nanosecond sum in `sched` where the kernel
offers it, else utime + stime of `stat` in clock ticks) and its voluntary
context switches (wake-ups) before and after SECONDS of idling. Two set-ups:

  file  input file:TMP/tone.wav (a looping 1 kHz tone) and output
        file:TMP/out.wav: the DSP thread captures, resamples and plays all the
        time (local monitor), and each file device runs its own clock thread;
  none  both devices "None": the DSP thread loops with nothing to do.

The threads are labelled by their names (dv-dsp, dv-keyer, dv-wavclock for
a file device's clock, dv-audio for the audio keeper that opens the devices).
The wake-up rates confirm the labels: keyer about 500/s (2 ms ticks), DSP and
file clocks about 200/s (5 ms), keeper 20/s (50 ms), main about 10/s (100 ms loop).

    python3 bench/dsp_cpu.py [--bin build-rel/dalvenor] [--seconds 30] [--setup file,none]

Prints a Markdown table per set-up on standard output.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402
import wavtools  # noqa: E402
from dalv import Headless, tempdir, write_ini  # noqa: E402

SETTLE_S = 2.0  # after "Keyer thread running": the start's hang time is over, the monitor runs
CLK_TCK = os.sysconf("SC_CLK_TCK")
NAMES = {"dalvenor": "main", "dv-dsp": "DSP", "dv-keyer": "keyer", "dv-stderr": "library output reader",
         "dv-wavclock": "file device clock"}
AUDIO_NAMES = ["audio keeper"]


def thread_names(pid, tids):
    """Labels in tid order (the order the threads were started)."""
    names, audio = [], 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
                comm = f.read().strip()
        except OSError:
            comm = "?"
        if comm == "dv-audio":
            names.append(AUDIO_NAMES[audio] if audio < len(AUDIO_NAMES) else "dv-audio %d" % audio)
            audio += 1
        else:
            names.append(NAMES.get(comm, comm))
    return names


def thread_sample(pid, tid):
    """(cpu_ms, voluntary switches, precise) of one thread, or None if it is gone."""
    base = "/proc/%d/task/%d/" % (pid, tid)
    try:
        cpu_ms, precise = None, False
        try:
            with open(base + "sched") as f:
                for line in f:
                    if line.startswith("se.sum_exec_runtime"):
                        cpu_ms, precise = float(line.split(":")[1]), True
                        break
        except OSError:
            pass
        if cpu_ms is None:
            with open(base + "stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu_ms = (int(fields[11]) + int(fields[12])) * 1000.0 / CLK_TCK
        switches = 0
        with open(base + "status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches"):
                    switches = int(line.split(":")[1])
        return cpu_ms, switches, precise
    except OSError:
        return None


def process_cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / CLK_TCK


def snapshot(pid):
    out = {}
    for name in os.listdir("/proc/%d/task" % pid):
        tid = int(name)
        s = thread_sample(pid, tid)
        if s:
            out[tid] = s
    return out


def measure(setup, seconds):
    with tempdir() as d:
        keyer = {"AudioInputDevice": "None", "AudioOutputDevice": "None"}
        if setup == "file":
            tone = os.path.join(d, "tone.wav")
            wavtools.write_wav(tone, wavtools.tone(1000.0, 3.0, -6.0))
            keyer = {"AudioInputDevice": "file:" + tone, "AudioOutputDevice": "file:" + os.path.join(d, "out.wav")}
        write_ini(d, {"Keyer1": keyer})
        p = Headless(d)
        try:
            p.wait_for("Keyer thread running")
            time.sleep(SETTLE_S)
            pid = p.proc.pid
            s0, c0, t0 = snapshot(pid), process_cpu_ms(pid), time.monotonic()
            time.sleep(seconds)
            s1, c1, t1 = snapshot(pid), process_cpu_ms(pid), time.monotonic()
            labels = dict(zip(sorted(s1), thread_names(pid, sorted(s1))))
        finally:
            p.stop()
    wall = t1 - t0
    tids = sorted(set(s0) & set(s1))
    names = [labels.get(t, "?") for t in tids]
    rows = []
    precise = all(s1[t][2] for t in tids)
    for tid, name in zip(tids, names):
        cpu = s1[tid][0] - s0[tid][0]
        wakeups = (s1[tid][1] - s0[tid][1]) / wall
        rows.append((name, tid, cpu, 100.0 * cpu / (wall * 1000.0), wakeups))
    return rows, (c1 - c0), wall, precise


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--setup", default="file,none", help="comma-separated: file, none")
    args = ap.parse_args()
    dalv.BIN = args.bin
    print("dalvenor at idle, %.0f s per set-up, %s\n" % (args.seconds, args.bin))
    for setup in args.setup.split(","):
        rows, total_ms, wall, precise = measure(setup.strip(), args.seconds)
        source = "sched, ns" if precise else "stat, %d ms ticks" % (1000 // CLK_TCK)
        print("### set-up: %s (per-thread CPU from %s)\n" % (setup, source))
        print("| thread | tid | CPU ms | % of a core | wake-ups/s |")
        print("|---|---|---|---|---|")
        for name, tid, cpu, pct, wakeups in rows:
            print("| %s | %d | %.1f | %.3f | %.0f |" % (name, tid, cpu, pct, wakeups))
        print("| **process** (stat) | | %.0f | %.3f | |\n" % (total_ms, 100.0 * total_ms / (wall * 1000.0)))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
