#!/usr/bin/env python3
"""Sidetone key-to-sound latency of the real program, run by hand (not a test).

Starts `dalvenor --headless` with a straight key on sim:A (CTS), the keying
line on sim:B (DTR) and the output device "file:OUT.wav", lets the DSP thread
own the output for a while (as at a station that listens to its receiver),
then keys ROUNDS overs of irregular marks and spaces (none a multiple of the
device's 5 ms blocks), each over followed by an idle pause longer than the
hang time, so every over starts with the sidetone taking the output over.

Measured against the DTR edges (CLOCK_MONOTONIC stamps of the sim port):
- key-to-sound: the output sample where the envelope's ramp starts, as a time
  on the device's own clock (device start + sample index / 48 kHz; the start
  is found by watching the file grow, as the end-to-end test does), minus the
  DTR edge time. The file device takes each 5 ms block when it is due, so a
  sample leaves the ring up to one block after its device time: the column
  "taken" adds that.
- first edge of an over: the same for the key-down that takes the output.
- edge interval error: the distance between successive edges in the
  recording against the DTR's, in samples (96 = one 2 ms tick).

    python3 bench/sidetone_latency.py [--bin build/dalvenor] [--rounds 6]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402
import test_audio as TA  # noqa: E402
import wavtools as W  # noqa: E402
from dalv import Headless, edges, tempdir, write_ini  # noqa: E402
from simport import SimPort  # noqa: E402

RATE = W.RATE
BLOCK = 240          # the file device's block: 5 ms
HANG_MS = 300
PATTERN_MS = [(61, 29), (143, 88), (33, 151), (97, 41), (52, 66), (28, 113), (177, 31), (45, 57),
              (71, 25), (39, 97), (118, 44), (26, 73), (83, 35), (58, 122), (31, 49), (106, 27)]


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def run(binary, rounds):
    dalv.BIN = binary
    with tempdir() as d:
        out = os.path.join(d, "out.wav")
        write_ini(d, {"Keyer1": {
            "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "B"),
            "MorseKeyType": 1, "TxDelayTime_ms": 0, "TxHangTime_ms": HANG_MS,
            "AudioSidetone_Hz": 650, "SidetoneRiseTime_ms": 4, "SidetoneGain_dB": 0,
            "AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"}})
        watch = TA.DeviceStartWatch(out)
        p = Headless(d)
        a = b = None
        try:
            p.wait_for("Keyer thread running")
            a = SimPort(os.path.join(d, "A"))
            b = SimPort(os.path.join(d, "B"))
            b.wait_for(lambda e: e.kind == "RTS")
            a.set_line("CTS", 1)
            time.sleep(1.0)
            start = len(b.snapshot())
            for _ in range(rounds):
                for down_ms, up_ms in PATTERN_MS:
                    a.set_line("CTS", 0)
                    time.sleep(down_ms / 1000.0)
                    a.set_line("CTS", 1)
                    time.sleep(up_ms / 1000.0)
                time.sleep((HANG_MS + 400) / 1000.0)  # the DSP thread takes the output back
            time.sleep(0.5)
            ev = b.snapshot()[start:]
        finally:
            p.stop()
            for port in (a, b):
                if port:
                    port.close()
        device_start_s = watch.result()
        _, _, _, x = W.read_wav(out)

    dtr = edges(ev, "DTR")
    if dtr and dtr[0][1] == 0:
        dtr = dtr[1:]
    marks = TA.sidetone_marks(x)
    if len(dtr) != 2 * len(PATTERN_MS) * rounds or len(marks) != len(PATTERN_MS) * rounds:
        raise SystemExit("edges: %d DTR, %d tone bursts (want %d, %d)"
                         % (len(dtr), len(marks), 2 * len(PATTERN_MS) * rounds, len(PATTERN_MS) * rounds))
    wav_edges = []
    for first, end in marks:
        f = TA.SIDETONE_HZ
        up, down, _, _, _ = TA.ramp_half_points(x, f, first, end)
        wav_edges += [up, down]
    # The ramp starts half a ramp before its half point.
    ramp_start = [we - (TA.RISE_SAMPLES // 2 - 1) for we in wav_edges]
    lat = [(device_start_s + rs / RATE - t / 1e6) * 1000.0 for rs, (t, _) in zip(ramp_start, dtr)]
    taken = [(device_start_s + (int(rs) // BLOCK + 1) * BLOCK / RATE - t / 1e6) * 1000.0
             for rs, (t, _) in zip(ramp_start, dtr)]
    per_over = 2 * len(PATTERN_MS)
    first = [lat[i] for i in range(0, len(lat), per_over)]
    errors = []
    for i in range(1, len(dtr)):
        if i % per_over == 0:
            continue  # across an idle pause the sidetone anchors afresh
        want = (dtr[i][0] - dtr[i - 1][0]) * RATE / 1e6
        errors.append(abs(wav_edges[i] - wav_edges[i - 1] - want))
    return lat, taken, first, errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dalvenor"))
    ap.add_argument("--rounds", type=int, default=6)
    args = ap.parse_args()
    lat, taken, first, errors = run(os.path.abspath(args.bin), args.rounds)
    print("| edges | key-to-sound ms min / mean / median / p99 / max | taken from the ring ms median / max "
          "| first edge of an over ms max | edge interval error samples median / max |")
    print("|---|---|---|---|---|")
    print("| %d | %.2f / %.2f / %.2f / %.2f / %.2f | %.2f / %.2f | %.2f | %.1f / %.1f |"
          % (len(lat), min(lat), sum(lat) / len(lat), pct(lat, 0.5), pct(lat, 0.99), max(lat), pct(taken, 0.5), max(taken),
             max(first), pct(errors, 0.5), max(errors)))


if __name__ == "__main__":
    main()
