// Periodic wake-up on an absolute CLOCK_MONOTONIC schedule.
#include "platform/tick_timer.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>

#define NS_PER_SEC 1000000000LL
#define TICK_UNSTARTED_SLEEP_NS 2000000 // a Wait on a timer never started still sleeps (no spin)

static int64_t NowNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
}

static struct timespec ToTimespec(int64_t ns)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ns / NS_PER_SEC);
    ts.tv_nsec = (long)(ns % NS_PER_SEC);
    return ts;
}

// Sleeps until the absolute time; a signal only interrupts, it does not end
// the wait. Returns 0 or the error number.
static int SleepUntil(int64_t deadline_ns)
{
    struct timespec ts = ToTimespec(deadline_ns);
    int rc;
    do {
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    } while (rc == EINTR);
    return rc;
}

int TickTimer_Start(TickTimer *timer, int period_us)
{
    timer->running = 0;
    timer->late = 0;
    timer->last_error = 0;
    if (period_us < 1 || period_us > TICK_TIMER_MAX_PERIOD_US)
        return 0;
    timer->period_ns = (int64_t)period_us * 1000;
    timer->next_ns = NowNanos();
    timer->running = 1;
    return 1;
}

int TickTimer_Wait(TickTimer *timer)
{
    if (!timer->running) {
        // Misuse, but a loop around it must still not spin.
        struct timespec ts = ToTimespec(TICK_UNSTARTED_SLEEP_NS);
        nanosleep(&ts, nullptr);
        timer->last_error = EINVAL;
        return -1;
    }
    timer->next_ns += timer->period_ns;
    int64_t now = NowNanos();
    if (now - timer->next_ns > timer->period_ns) {
        timer->next_ns = now;
        timer->late++;
        return 0;
    }
    int rc = SleepUntil(timer->next_ns);
    if (rc != 0) {
        timer->last_error = rc;
        struct timespec ts = ToTimespec(timer->period_ns);
        nanosleep(&ts, nullptr);
        timer->next_ns = NowNanos();
        return -1;
    }
    return 1;
}

int TickTimer_TryRealtime(int priority)
{
    int lo = sched_get_priority_min(SCHED_FIFO);
    int hi = sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < 0)
        return 0;
    if (priority < lo)
        priority = lo;
    if (priority > hi)
        priority = hi;
    struct sched_param sp = {};
    sp.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0 ? 1 : 0;
}
