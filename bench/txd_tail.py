#!/usr/bin/env python3
"""TXD sidetone past key-up, run by hand (not a test).

Starts `dalvenor --headless --config TMP` with a straight key on sim:TMP/A
(CTS), the TXD sidetone on that port (SidetoneOnTXD, 4800 baud: a byte is
2.083 ms on the line), the keying line on sim:TMP/B (DTR) and no TX delay,
and keys marks of MARKS ms. The sim port paces its bytes by time as a serial
port does, and passes each byte on when it is written, as a UART's FIFO or a
USB adapter's buffer drains the kernel's queue at once; so a byte's time
stamp is when it starts on the line. Per mark: the DTR mark length, the
bytes sent, their time on the line, and when the last byte is over measured
from the DTR key-up (the tone running past key-up).

    python3 bench/txd_tail.py [--bin build-rel/dalvenor] [--marks 40,150,500,1000,2000,3000]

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
from dalv import Headless, edges, tempdir, write_ini  # noqa: E402
from simport import SimPort  # noqa: E402

BAUD = 4800
BYTE_US = 10 * 1e6 / BAUD
GAP_S = 0.4   # between marks: past the 100 ms hang time


def run(binary, marks_ms):
    dalv.BIN = binary
    with tempdir() as d:
        write_ini(d, {"Keyer1": {
            "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "B"),
            "MorseKeyType": 1, "TxDelayTime_ms": 0, "TxHangTime_ms": 100, "SidetoneOnTXD": 480,
            "AudioOutputDevice": "None", "AudioInputDevice": "None"}})
        p = Headless(d)
        a = b = None
        try:
            p.wait_for("Keyer thread running")
            a, b = SimPort(os.path.join(d, "A")), SimPort(os.path.join(d, "B"))
            b.wait_for(lambda e: e.kind == "RTS")
            a.set_line("CTS", 1)
            time.sleep(0.5)
            for m in marks_ms:
                a.set_line("CTS", 0)
                time.sleep(m / 1000.0)
                a.set_line("CTS", 1)
                time.sleep(GAP_S)
            ev_a, ev_b = a.snapshot(), b.snapshot()
        finally:
            p.stop()
            for port in (a, b):
                if port:
                    port.close()
    dtr = edges(ev_b, "DTR")
    while dtr and dtr[0][1] == 0:
        dtr = dtr[1:]
    if len(dtr) != 2 * len(marks_ms):
        raise SystemExit("txd_tail: %d DTR edges, want %d" % (len(dtr), 2 * len(marks_ms)))
    tx = [e for e in ev_a if e.kind == "TX"]
    rows = []
    for i, m in enumerate(marks_ms):
        up, down = dtr[2 * i][0], dtr[2 * i + 1][0]
        nxt = dtr[2 * i + 2][0] if 2 * i + 2 < len(dtr) else float("inf")
        # A mark's first byte may go out just before its DTR rise, in the same tick.
        mine = [e for e in tx if up - 5000 <= e.t_us < nxt - 5000]
        n = sum(len(e.value) for e in mine)
        tail = (mine[-1].t_us + BYTE_US * len(mine[-1].value) - down) / 1000.0 if mine else float("nan")
        rows.append((m, (down - up) / 1000.0, n, n * BYTE_US / 1000.0, tail))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.environ.get("DALVENOR_BIN", "build/dalvenor"))
    ap.add_argument("--marks", default="40,150,500,1000,2000,3000", help="comma-separated mark lengths in ms")
    args = ap.parse_args()
    rows = run(os.path.abspath(args.bin), [int(v) for v in args.marks.split(",") if v.strip()])
    print("| key down ms | DTR mark ms | TXD bytes | bytes on the line ms | last byte over after DTR key-up ms |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| %d | %.1f | %d | %.1f | %+.2f |" % r)


if __name__ == "__main__":
    main()
