// The keyer's periodic wake-up: an absolute schedule on CLOCK_MONOTONIC,
// slept to with clock_nanosleep(TIMER_ABSTIME), so the period does not drift
// with the time the caller spends between waits.
//
// A TickTimer record belongs to one thread at a time: start it in the thread
// that waits on it (or before handing it to that thread). It holds no system
// resource, so there is nothing to stop or release. How long a tick really
// lasted is for the caller to measure; a wake-up can always come late.
#pragma once
#include <cstdint>

#define TICK_TIMER_MAX_PERIOD_US 1000000 // longer periods are not ticks

struct TickTimer {
    int64_t period_ns;
    int64_t next_ns;     // CLOCK_MONOTONIC of the next deadline
    int running;         // set by TickTimer_Start
    uint32_t late;       // ticks that were re-anchored after falling behind
    int last_error;      // errno of the last failed wait
};

// Anchors the schedule at now; the first Wait returns one period from now.
// Returns 1, or 0 for a period outside 1..TICK_TIMER_MAX_PERIOD_US.
int TickTimer_Start(TickTimer *timer, int period_us);

// Sleeps until the next deadline. Returns 1 when woken on schedule; 0 when
// the caller was more than one period behind: the tick is then taken at once
// and the schedule re-anchored to now instead of bursting through the missed
// ticks; -1 when the wait failed (errno in last_error, or EINVAL when the
// timer was never started), after a plain sleep of about one period so that
// a caller looping on it cannot spin.
int TickTimer_Wait(TickTimer *timer);

// Asks for SCHED_FIFO at the given priority (clamped to the system's range)
// for the calling thread. Returns 1 if granted, else 0 and the thread keeps
// its normal priority. Memory locking is the program's business, not this.
int TickTimer_TryRealtime(int priority);
