#!/usr/bin/env python3
"""A client's receiver audio after an over, run by hand (not a test).

Starts a headless server that captures a looping 1 kHz receiver
(file:TMP/tone.wav, a 20 ms gap at the start of every second) and a headless
client on loopback that plays the network audio into file:TMP/out.wav and
keys overs of OVERS seconds with a straight key (CTS on sim:TMP/A), each
followed by LISTEN seconds of listening; the hang time is 500 ms. While the
client's sidetone owns the output the receiver audio is not played; what
arrived meanwhile must not be played afterwards either, or the receiver is
heard late by some of it after every over.

The gap markers' phase in the client's output (where in its second each
gap starts) before the first over is the path's own delay; the table gives
each marker after an over (judged from 100 ms past the hang time) against
it. The path delay itself, from the server's capture to the client's
output, is not known here: only the change after an over is measured.

    python3 bench/monitor_after_over.py [--bin build-rel/dalvenor] [--overs 0.4,1.125,0.25,3.3,0.6,2.0]
                                        [--listen 4]

Prints a Markdown table on standard output.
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
from dalv import Headless, free_port, tempdir, write_ini  # noqa: E402
from simport import SimPort  # noqa: E402

RATE = W.RATE
HANG_S = 0.5
NET_RATE = 8000   # the network audio's sample rate


def gap_starts(x, first, stop, level):
    """First samples of the runs of 1 ms windows below level."""
    out, run = [], None
    for w0, r in W.window_rms(x, first, stop, 48, 24):
        if r < level:
            run = w0 if run is None else run
        elif run is not None:
            out.append(run)
            run = None
    return out


def record(binary, overs_s, listen_s):
    dalv.BIN = binary
    with tempdir() as ds, tempdir() as dc:
        port = free_port()
        tone, out = os.path.join(ds, "tone.wav"), os.path.join(dc, "out.wav")
        TA.write_marked_tone(tone, 1.0, gap_ms=20)
        write_ini(ds, {"Keyer1": {"AudioOutputDevice": "None", "AudioInputDevice": "file:" + tone},
                       "Network1": {"Functionality": 2, "DiagnosticFlags": 0x14},
                       "Network1Server": {"ListeningPort": port, "AcceptUsers": "Max:0,Redozo:7"}})
        write_ini(dc, {"Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(dc, "A"), "MorseKeyType": 1,
                                  "TxHangTime_ms": int(HANG_S * 1000),
                                  "AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"},
                       "Network1": {"Functionality": 1, "DiagnosticFlags": 0x14},
                       "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                          "Callsign": "DL1ABC"}})
        server = Headless(ds)
        client = a = None
        overs = []
        try:
            server.wait_for("Keyer thread running")
            watch = TA.DeviceStartWatch(out)
            client = Headless(dc)
            client.wait_for("> Welcome", timeout=10)
            a = SimPort(os.path.join(dc, "A"))
            a.set_line("CTS", 1)
            time.sleep(listen_s)
            for o in overs_s:
                t0 = a.set_line("CTS", 0)
                time.sleep(o)
                t1 = a.set_line("CTS", 1)
                overs.append((t0 / 1e6, t1 / 1e6))
                time.sleep(listen_s)
        finally:
            if a:
                a.close()
            if client:
                client.stop()
            server.stop()
        start_s = watch.result()
        _, _, _, x = W.read_wav(out)
    return x, start_s, overs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--overs", default="0.4,1.125,0.25,3.3,0.6,2.0", help="comma-separated over lengths in s")
    ap.add_argument("--listen", type=float, default=4.0, help="seconds of listening before and after each over")
    args = ap.parse_args()
    overs_s = [float(v) for v in args.overs.split(",") if v.strip()]
    if args.listen < 2.5 or not overs_s:
        raise SystemExit("monitor_after_over: need --listen 2.5 or more and at least one over")
    x, start_s, overs = record(os.path.abspath(args.bin), overs_s, args.listen)

    def index(t):
        return int((t - start_s) * RATE)

    # A quarter of the monitor's 90th-percentile level finds the gaps.
    body = sorted(abs(v) for v in x[index(overs[0][0]) - 2 * RATE:index(overs[0][0])])
    level = body[int(0.9 * len(body))] / 4
    windows = [("before the first over", index(overs[0][0]) - int(2.5 * RATE), index(overs[0][0]) - 100)]
    for i, (t0, t1) in enumerate(overs):
        stop = index(overs[i + 1][0]) - 100 if i + 1 < len(overs) else len(x) - int(0.3 * RATE)
        windows.append(("after a %.2f s over (%d samples at 8 kHz)" % (overs_s[i], round((t1 - t0) * NET_RATE)),
                        index(t1 + HANG_S + 0.1), stop))
    base = None
    print("| window | markers | phase in the output s | later than before the first over ms |")
    print("|---|---|---|---|")
    for name, first, stop in windows:
        phases = [(g / RATE) % 1.0 for g in gap_starts(x, max(0, first), stop, level)]
        if not phases:
            print("| %s | 0 | - | - |" % name)
            continue
        if base is None:
            base = phases[0]
        later = [((p - base + 0.5) % 1.0 - 0.5) * 1000.0 for p in phases]
        print("| %s | %d | %s | %s |" % (name, len(phases), " ".join("%.3f" % p for p in phases),
                                         " ".join("%+.0f" % v for v in later)))


if __name__ == "__main__":
    main()
