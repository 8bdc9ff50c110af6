#!/usr/bin/env python3
"""How late this machine wakes a sleeping thread: one thread pinned to one
CPU sleeps to a 1 ms schedule on CLOCK_MONOTONIC and notes every wake-up
that came 150 us or more after its deadline. Given a SCHED_FIFO priority
it sees what a real-time thread of that priority sees (interrupts, a busy
kernel, a virtual CPU the host did not run), without one what a normal
thread sees. It takes that priority only once it is pinned and set up (an
interpreter starting at real-time priority would hold the CPU from the
program under test) and then prints "ready". Runs until SIGTERM or SIGINT,
then prints one line per late wake-up: "DEADLINE_US LATE_US"
(CLOCK_MONOTONIC, the programs' time base).

Usage: hiccup_probe.py CPU [PRIORITY]"""
import gc
import os
import signal
import sys
import time

PERIOD_NS = 1_000_000
NOTE_NS = 150_000


class Stop(Exception):
    pass


def _stop(signum, frame):
    raise Stop()


def main():
    os.sched_setaffinity(0, {int(sys.argv[1])})
    gc.disable()  # a collection would be a late wake-up of our own
    late = []
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    if len(sys.argv) > 2:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(int(sys.argv[2])))
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    try:
        nxt = time.monotonic_ns() + PERIOD_NS
        while True:
            d = nxt - time.monotonic_ns()
            if d > 0:
                time.sleep(d / 1e9)  # an absolute clock_nanosleep inside
            now = time.monotonic_ns()
            if now - nxt >= NOTE_NS:
                late.append((nxt // 1000, (now - nxt) // 1000))
            nxt += PERIOD_NS
            if now - nxt > PERIOD_NS:
                nxt = now + PERIOD_NS  # after a long stall: no burst of missed wake-ups
    except Stop:
        pass
    sys.stdout.write("".join("%d %d\n" % r for r in late))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
