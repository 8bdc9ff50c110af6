// The periodic wake-up: its average period, catching up after a stall
// without a burst, and the real-time priority request.
#include "platform/tick_timer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MicrosSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

TEST(TickTimer, StartRefusesPeriodsThatAreNotTicks)
{
    const int bad[] = {0, -2000, TICK_TIMER_MAX_PERIOD_US + 1};
    for (int period : bad) {
        SCOPED_TRACE(period);
        TickTimer timer = {};
        EXPECT_EQ(TickTimer_Start(&timer, period), 0);
        EXPECT_EQ(timer.running, 0);
    }
    TickTimer timer = {};
    EXPECT_EQ(TickTimer_Start(&timer, 2000), 1);
}

TEST(TickTimer, WaitOnATimerNeverStartedFailsWithoutSpinning)
{
    TickTimer timer = {};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(TickTimer_Wait(&timer), -1);
    EXPECT_EQ(timer.last_error, EINVAL);
    EXPECT_GE(MicrosSince(start), 1000);
}

TEST(TickTimer, AveragePeriodOver200TicksIsAbout2ms)
{
    TickTimer timer = {};
    ASSERT_EQ(TickTimer_Start(&timer, 2000), 1);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 200; i++)
        EXPECT_GE(TickTimer_Wait(&timer), 0);
    double average_us = (double)MicrosSince(start) / 200;
    // An absolute schedule cannot end early; the upper bound only catches a
    // wrong unit, it leaves a loaded machine plenty of room.
    EXPECT_GE(average_us, 1900);
    EXPECT_LE(average_us, 10000);
}

TEST(TickTimer, StallIsCaughtUpByReanchoringNotByABurst)
{
    const int period_us = 2000;
    TickTimer timer = {};
    ASSERT_EQ(TickTimer_Start(&timer, period_us), 1);
    ASSERT_EQ(TickTimer_Wait(&timer) >= 0, true);
    std::this_thread::sleep_for(std::chrono::microseconds(10 * period_us)); // a stalled tick
    EXPECT_EQ(TickTimer_Wait(&timer), 0);
    EXPECT_EQ(timer.late, 1u);
    // The missed ticks are not made up: the next wake-up is a full period
    // after the late one (unless the machine stalled once more).
    Clock::time_point late_tick = Clock::now();
    int rc = TickTimer_Wait(&timer);
    if (rc == 1)
        EXPECT_GE(MicrosSince(late_tick), period_us / 2);
    else
        EXPECT_EQ(rc, 0);
}

TEST(TickTimer, RealtimeRequestReportsWhatTheThreadGot)
{
    struct Case {
        int requested;
        bool expect_max; // out-of-range requests are clamped
    };
    const Case cases[] = {{10, false}, {100000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        int granted = -1, policy = -1, priority = -1;
        std::thread t([&] {
            granted = TickTimer_TryRealtime(c.requested);
            struct sched_param sp;
            pthread_getschedparam(pthread_self(), &policy, &sp);
            priority = sp.sched_priority;
        });
        t.join();
        ASSERT_TRUE(granted == 0 || granted == 1);
        if (granted) {
            EXPECT_EQ(policy, SCHED_FIFO);
            EXPECT_EQ(priority, c.expect_max ? sched_get_priority_max(SCHED_FIFO) : c.requested);
        } else {
            EXPECT_EQ(policy, SCHED_OTHER);
        }
    }
}

} // namespace
