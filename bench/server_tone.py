#!/usr/bin/env python3
"""Continuity of a long sidetone on a real sound server, run by hand.

Starts the PipeWire server of the tests (own runtime folder, null sink), then
`dalvenor --headless` with a straight key on sim:A and the output device
given, holds the key down for 3 s and records the null sink's monitor with
parec. Inside the tone (its first and last 0.1 s left out) it counts the
1 ms windows whose peak is below 70 % of the median peak (a drop-out) and the
650 Hz cycles whose length is off by more than 3 samples (a jump in phase).

    python3 bench/server_tone.py [--bin build/dalvenor] [--devices pipewire:default,pulse] [--latency 0,5,10]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402
import soundserver as S  # noqa: E402
from server_latency import keyed_program  # noqa: E402

PITCH = 650


def record_tone(device, latency_ms, hold_s=3.0):
    with keyed_program("pipewire", device, latency_ms, 5000, PITCH) as (server, p, a, d):
        rec = server.record(os.path.join(d, "rec.wav"))
        a.set_line("CTS", 0)
        time.sleep(hold_s)
        a.set_line("CTS", 1)
        time.sleep(0.3)
        return rec.stop()


def judge(x):
    loud = [i for i, v in enumerate(x) if abs(v) > 300]
    if not loud:
        return None
    s0, s1 = loud[0] + S.RATE // 10, loud[-1] - S.RATE // 10
    peaks = [max(abs(v) for v in x[i:i + 48]) for i in range(s0, s1 - 48, 48)]
    top = sorted(peaks)[len(peaks) // 2]
    drops = sum(1 for pk in peaks if pk < top * 0.7)
    zc = [i for i in range(s0, s1) if x[i - 1] < 0 <= x[i]]
    cycles = [b - a for a, b in zip(zc, zc[1:])]
    bad = sum(1 for c in cycles if abs(c - S.RATE / float(PITCH)) > 3)
    return (s1 - s0) / float(S.RATE), drops, bad, len(cycles)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/dalvenor")
    ap.add_argument("--devices", default="pipewire:default,pulse")
    ap.add_argument("--latency", default="0,5,10")
    args = ap.parse_args()
    dalv.BIN = os.path.abspath(args.bin)
    if not S.available("pipewire"):
        print("PipeWire is not installed")
        return
    print("| device | latency asked | tone judged | 1 ms drop-outs | irregular cycles |")
    for device in args.devices.split(","):
        for ms in [int(v) for v in args.latency.split(",")]:
            r = judge(record_tone(device, ms))
            if not r:
                print("| %s | %s | no tone found |" % (device, ms or "default"))
                continue
            print("| %s | %s | %.2f s | %d | %d of %d |" % (device, "%d ms" % ms if ms else "default", r[0], r[1],
                                                             r[2], r[3]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
