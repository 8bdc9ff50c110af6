#!/usr/bin/env python3
"""The two browser listening paths side by side in Debian's chromium, run by
hand (not a test): the main page's audio element on /LiveAudio.ogg and
/Listen.htm's WebSocket player on /LiveAudio.ws.

A real headless server (receiver: noise, a 700 Hz tone switched on at the
source by rewriting the input device's WAV file) serves one page at a time.
The tone stays off for QUIET seconds after the page opens, then goes on for
2 s of every 4 s until the end. The first switch-on heard gives the delay
without doubt (nothing loud came before it); every later one is paired with
the switch-on made nearest to "heard minus that delay". Reported per path:
the time from the start (page open and play() for the audio element, the
Start click for the player) to playback, every switch-on's delay behind the
source (min, median, max), the switch-ons heard against those made from the
first heard one to the last (and onsets heard again after a stall), and the
gaps: for the audio element how far its currentTime fell behind the
wall clock over the playing time (a stall adds to it), for the player its
underruns, dropped and repeated samples.

    python3 bench/browser_audio.py [--bin build/dalvenor] [--seconds 60] [--quiet 20]

--seconds is the listening time after playback has begun (the audio element
needs about 7 s before it plays; the run is made that much longer).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
BROWSER_DIR = os.path.join(HERE, "..", "tests", "browser")

import dalv  # noqa: E402 (after the path set-up)

OGG_START_S = 8.0   # the audio element plays by then
DUMP = None


def run_page(script, url, seconds, quiet, extra_args):
    """Runs one browser script against a fresh server; (result, switch-ons)."""
    from webtools import WebServer
    with dalv.tempdir() as d:
        port = dalv.free_port()
        server = WebServer(d, port, keying_port=False, switched=True, diag=0)
        stop = threading.Event()
        made = []
        try:
            node = subprocess.Popen(["node", os.path.join(BROWSER_DIR, script), url % port, str(seconds)]
                                    + extra_args, cwd=BROWSER_DIR, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)

            def switch():
                stop.wait(quiet)
                while not stop.is_set():
                    made.append(server.switch.on())
                    stop.wait(2.0)
                    server.switch.off()
                    stop.wait(2.0)

            t = threading.Thread(target=switch, daemon=True)
            t.start()
            out, err = node.communicate(timeout=seconds + 90)
            stop.set()
            t.join()
        finally:
            stop.set()
            server.stop()
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if not lines:
        raise SystemExit("%s gave no result: %s %s" % (script, out, err))
    r = json.loads(lines[-1])
    if "fatal" in r:
        raise SystemExit("%s: %s" % (script, r["fatal"]))
    if DUMP:
        with open("%s.%s.json" % (DUMP, script.split(".")[0]), "w") as f:
            json.dump({"result": r, "switched_on": made}, f)
    return r, made


def delays(heard_ms, made_s):
    """Each switch-on at the source against the first time it was heard, in
    ms; how many switch-ons were made from the first heard one to the last
    (each of them should be heard); how many more onsets were heard (the
    tone coming back after a stall)."""
    made_ms = [t * 1000.0 for t in made_s]
    heard = [h for h in heard_ms if h >= made_ms[0]] if made_ms else []
    if not heard:
        return [], 0, 0
    d0 = heard[0] - made_ms[0]
    first = {}
    for h in heard:
        m = min(made_ms, key=lambda t: abs(h - t - d0))
        first.setdefault(m, h - m)
    between = [t for t in made_ms if min(first) <= t <= max(first)]
    return list(first.values()), len(between), len(heard) - len(first)


def figures(name, start_ms, ds, n_made, extra, gaps):
    s = sorted(ds)
    return (name, "%.0f ms" % start_ms if start_ms is not None else "never",
            "%.0f / %.0f / %.0f ms" % (s[0], statistics.median(s), s[-1]) if s else "-",
            "%d / %d%s" % (len(s), n_made, " (+%d after stalls)" % extra if extra else ""), gaps)



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dalvenor"))
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--quiet", type=float, default=20.0)
    ap.add_argument("--dump", help="PREFIX: each page's raw result to PREFIX.<script>.json")
    ap.add_argument("--only", choices=("ogg", "ws"))
    args = ap.parse_args()
    global DUMP
    DUMP = args.dump
    dalv.BIN = os.path.abspath(args.bin)
    rows = []

    # The audio element of the main page.
    if args.only != "ws":
        rows.append(ogg_row(args))
    if args.only != "ogg":
        rows.append(ws_row(args))
    print("| path | start to playback | tone behind the source (min / median / max) | switch-ons heard / made "
          "(first to last heard) | gaps |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))


def ogg_row(args):
    from webtools import TONE_HZ
    r, made = run_page("main_page.js", "http://127.0.0.1:%d/?user=Redozo&call=DL1ABC",
                              args.seconds + int(OGG_START_S) + 2, args.quiet, [str(int(TONE_HZ))])
    a = r["audio"]
    ds, n_made, extra = delays(a["onsetsWallMs"], made)
    play = [s for s in a["samples"] if s["ct"] > 0]
    drift = ((play[-1]["t"] - play[0]["t"]) / 1000.0 - (play[-1]["ct"] - play[0]["ct"])) if len(play) > 1 else None
    gaps = ("currentTime %.1f s over %.1f s of playing: fell behind the wall clock by %.2f s"
            % (play[-1]["ct"] - play[0]["ct"], (play[-1]["t"] - play[0]["t"]) / 1000.0, drift)
            if drift is not None else "no playback")
    sys.stderr.write("ogg: page loaded in %d ms, playing %.0f ms after play(), first tone at the analyser %s ms "
                     "after the page opened\n" % (r["pageLoadMs"], a["startToPlayingMs"] or -1,
                                                  a["openToAudibleMs"]))
    return figures("/LiveAudio.ogg (audio element)", a["openToPlayingMs"], ds, n_made, extra, gaps)


def ws_row(args):
    r, made = run_page("listen.js", "http://127.0.0.1:%d/Listen.htm?user=Redozo&call=DL1ABC",
                              args.seconds, args.quiet, [])
    L = r["listen"]
    st = L["stats"]
    ds, n_made, extra = delays(L["onsetsWallMs"], made)
    ds = [d + L["outputLatencyMs"] for d in ds]
    gaps = ("%d underruns, %d samples dropped, %d repeated; %d samples received in %d s; jitter target at the "
            "end %.0f ms" % (st["underruns"], st["drops"], st["inserts"], st["received"], args.seconds,
                             st["target"] / 8.0))
    sys.stderr.write("ws: context output latency %.0f ms (added to the delays), sample rate %d\n"
                     % (L["outputLatencyMs"], L["sampleRate"]))
    return figures("/Listen.htm (WebSocket player)", L["startToSoundMs"], ds, n_made, extra, gaps)


if __name__ == "__main__":
    main()
