#!/usr/bin/env python3
"""Key-to-sound latency and audio CPU on real sound servers, run by hand.

For each server (a user-level PulseAudio, and PipeWire with wireplumber and
its pulse server, each with a null sink, as the tests start them: own runtime
folder, never the machine's own server) and each suggested latency: starts
`dalvenor --headless` with a straight key on sim:A (CTS) and each output
device of --devices: "pulse" (ALSA's pulse plugin into the server) and, on
PipeWire, "pipewire:default" (the native PipeWire stream), records the null
sink's monitor with parec, and keys ROUNDS marks, each after a pause longer
than the hang time (so each mark starts the sidetone afresh, the case a
first dot is heard in).

- key-to-sound: the first sample of a tone burst in the recording, as a time
  (the moment the recording's first sample reached the file, from watching it
  grow, plus index / 48 kHz), minus the CLOCK_MONOTONIC stamp of the sim port's
  key edge. It includes the recorder's own path (parec asks for 5 ms
  fragments; with --pw-record PipeWire's monitor is taken by pw-record at a
  128-frame quantum instead): the program's share is a little less.
- CPU: time on a CPU (schedstat) of the audio keeper thread (the first
  dv-audio), PortAudio's callback thread with the sound server's client
  threads (libpulse's threaded-ml; for the native device PipeWire's loop and
  data threads), and the DSP thread (dv-dsp), over the run, as a percentage
  of one core.

    python3 bench/server_latency.py [--bin build/dalvenor] [--rounds 30] [--latency 0,5,10,20]
        [--servers pulseaudio,pipewire] [--devices pulse,pipewire:default]
"""
import argparse
import contextlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))

import dalv  # noqa: E402
import soundserver as S  # noqa: E402
from dalv import Headless, tempdir, write_ini  # noqa: E402
from simport import SimPort  # noqa: E402

HANG_MS = 150
MARK_S = 0.08
PAUSE_S = 0.35


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def bursts(x, threshold=300, gap=2400):
    """First samples of the tone bursts (runs louder than threshold, gaps below `gap` joined)."""
    starts, last = [], None
    for i, v in enumerate(x):
        if v > threshold or v < -threshold:
            if last is None or i - last > gap:
                starts.append(i)
            last = i
    return starts


def thread_cpu(pid):
    """{tid: (name, seconds on a CPU)} from schedstat (nanoseconds, unlike the
    10 ms ticks of stat)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[int(tid)] = (name, int(f.read().split()[0]) / 1e9)
        except OSError:
            pass
    return out


@contextlib.contextmanager
def keyed_program(kind, device, latency_ms, hang_ms, pitch=650):
    """The server of the tests and dalvenor --headless playing into it on
    device, a straight key on sim:A held open, settled for 1 s: yields
    (server, program, key port, folder); everything ends after."""
    with tempdir() as d:
        server = S.SoundServer(kind, d)
        server.start()
        write_ini(d, {"Keyer1": {
            "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "B"),
            "MorseKeyType": 1, "TxDelayTime_ms": 0, "TxHangTime_ms": hang_ms, "AudioSidetone_Hz": pitch,
            "AudioOutputDevice": device, "AudioInputDevice": "None", "AudioLatency_ms": latency_ms}})
        p = Headless(d, env=server.env)
        a = None
        try:
            p.wait_for("Audio output '%s' is open." % device, timeout=10)
            a = SimPort(os.path.join(d, "A"))
            a.set_line("CTS", 1)
            time.sleep(1.0)
            yield server, p, a, d
        finally:
            p.stop(timeout=5)
            if a:
                a.close()
            server.kill()


def run(kind, device, latency_ms, rounds, native=False):
    with keyed_program(kind, device, latency_ms, HANG_MS) as (server, p, a, d):
        rec = server.record(os.path.join(d, "rec.wav"), native=native)
        cpu0, t0 = thread_cpu(p.proc.pid), time.monotonic()
        downs = []
        for _ in range(rounds):
            a.set_line("CTS", 0)
            downs.append(time.monotonic())
            time.sleep(MARK_S)
            a.set_line("CTS", 1)
            time.sleep(PAUSE_S)
        cpu1, t1 = thread_cpu(p.proc.pid), time.monotonic()
        x = rec.stop()
    starts = [rec.started + i / float(S.RATE) for i in bursts(x)]
    lat = []
    for t in downs:
        after = [s for s in starts if s >= t - 0.002]
        if after and after[0] - t < PAUSE_S:
            lat.append((after[0] - t) * 1000.0)
    cpu = {"audio": 0.0, "dsp": 0.0, "portaudio": 0.0}
    # The keeper is the first dv-audio thread; PortAudio's callback threads
    # inherit its name, the sound server's client threads have their own.
    keeper = min(t for t, (n, _) in cpu1.items() if n == "dv-audio")
    for tid, (name, c1) in cpu1.items():
        c0 = cpu0.get(tid, (name, 0.0))[1]
        key = "audio" if tid == keeper else "dsp" if name == "dv-dsp" else \
            None if name in ("dv-keyer", "dv-stderr", "dalvenor") else "portaudio"
        if key:
            cpu[key] += (c1 - c0) / (t1 - t0) * 100.0
    return lat, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/dalvenor")
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--latency", default="0,5,10,20")
    ap.add_argument("--servers", default="pulseaudio,pipewire")
    ap.add_argument("--devices", default="pulse,pipewire:default",
                    help="output devices; pipewire: ones are run on the PipeWire server only")
    ap.add_argument("--pw-record", action="store_true",
                    help="record PipeWire's monitor with pw-record (128 frames) instead of parec")
    args = ap.parse_args()
    dalv.BIN = os.path.abspath(args.bin)
    print("| server | device | latency asked | marks | key-to-sound p50 | p90 | max | CPU: all (keeper + PortAudio and client + DSP) |")
    for kind in args.servers.split(","):
        if not S.available(kind):
            print("| %s | not installed |" % kind)
            continue
        for device in args.devices.split(","):
            if device.startswith("pipewire:") and kind != "pipewire":
                continue
            for ms in [int(v) for v in args.latency.split(",")]:
                lat, cpu = run(kind, device, ms, args.rounds, args.pw_record)
                if not lat:
                    print("| %s | %s | %s | 0 | no tone found |" % (kind, device, ms or "default"))
                    continue
                print("| %s | %s | %s | %d | %.1f ms | %.1f ms | %.1f ms | %.2f %% (%.2f + %.2f + %.2f) |" % (
                    kind, device, "%d ms" % ms if ms else "default", len(lat), pct(lat, 0.5), pct(lat, 0.9),
                    max(lat), cpu["audio"] + cpu["portaudio"] + cpu["dsp"], cpu["audio"], cpu["portaudio"],
                    cpu["dsp"]))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
