// Stopwatches, the program clock and the timing statistics.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "util/utl.h"

namespace {

// Checks elapsed-time arithmetic, the shared millisecond clock and the timing statistics against
// values worked out by hand. Stopwatch tests shift a start point with Stopwatch_Advance instead of
// waiting, so hour-long and future intervals take no real time. Clock tests place the program
// clock with ProgramClock_Set and accept a range, since time goes on between setting and reading.
// The clock's origin is shared by the whole process, so these tests set it before they rely on a
// reading. Statistics tests use local TimingStats objects and need no clock.
TEST(UtlStopwatch, AdvanceMovesTheStartByExactlyThatManyMilliseconds)
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    Stopwatch advanced = sw;
    Stopwatch_Advance(&advanced, 100);
    // Both values derive from the same start and no clock is read in between, so the difference
    // can be compared exactly. The second step gives 100 - 300 = -200 ms.
    EXPECT_EQ(advanced - sw, 100 * UTL_COUNTER_FREQUENCY / 1000);
    Stopwatch_Advance(&advanced, -300);
    EXPECT_EQ(advanced - sw, -200 * UTL_COUNTER_FREQUENCY / 1000);
}

TEST(UtlStopwatch, AdvancedIntoTheFutureReadsNegative)
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    Stopwatch_Advance(&sw, 100000); // 100 s ahead: no machine is that slow
    int ms = Stopwatch_Millis(&sw);
    EXPECT_LT(ms, 0);
    // Time passing can only move the reading from -100000 up towards zero.
    EXPECT_GE(ms, -100000);
    EXPECT_LT(Stopwatch_Seconds(&sw), 0.0);
}

TEST(UtlStopwatch, LapsLeaveNoGap)
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    // Kept because each lap moves sw forward; the distance from first to the final sw is the time
    // the laps should cover together.
    const Stopwatch first = sw;
    long long total_us = 0;
    const int laps = 50;
    for (int i = 0; i < laps; ++i)
        total_us += Stopwatch_LapMicros(&sw);
    long long covered_us = (sw - first) / (UTL_COUNTER_FREQUENCY / 1000000);
    // Each lap truncates less than one microsecond; nothing else is lost.
    EXPECT_GE(covered_us, total_us);
    // Fifty laps, each dropping a fraction of a microsecond, can fall behind the full span by at
    // most 50.
    EXPECT_LE(covered_us - total_us, laps);
}

TEST(UtlStopwatch, LongIntervalsSaturateInsteadOfWrapping)
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    Stopwatch_Advance(&sw, -3600 * 1000); // started an hour ago
    // One hour is 3,600,000,000 microseconds, above INT_MAX (2,147,483,647), so the result is held
    // at the limit. In milliseconds it is 3,600,000 and still fits.
    EXPECT_EQ(Stopwatch_Micros(&sw), INT_MAX);
    int ms = Stopwatch_Millis(&sw);
    EXPECT_GE(ms, 3600 * 1000);
    EXPECT_LT(ms, 3700 * 1000);
    Stopwatch_Advance(&sw, 2 * 3600 * 1000); // now an hour ahead
    EXPECT_EQ(Stopwatch_Micros(&sw), INT_MIN);
}

TEST(UtlProgramClock, WrapsToZeroAfterTheLargestValue)
{
    ProgramClock_Init();
    ProgramClock_Set((int)(PROGRAM_CLOCK_WRAP_MS - 50));
    int before = ProgramClock_Millis();
    EXPECT_GE(before, PROGRAM_CLOCK_WRAP_MS - 50);
    EXPECT_LT(before, PROGRAM_CLOCK_WRAP_MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int after = ProgramClock_Millis();
    // Starting 50 ms before the wrap, a pause of 100 ms ends at 100 - 50 = 50 or later. The upper
    // bound shows that the clock really started again from zero.
    EXPECT_GE(after, 50); // at least 100 ms passed: 50 of them after the wrap
    EXPECT_LT(after, 600000);
}

TEST(UtlProgramClock, SetMakesTheClockReadTheValue)
{
    const int values[] = {0, 1, 123456, 2000000000};
    for (int v : values) {
        ProgramClock_Set(v);
        int now = ProgramClock_Millis();
        EXPECT_GE(now, v);
        EXPECT_LT(now - v, 60000) << v;
    }
    // A negative value counts back from the wrap.
    ProgramClock_Set(-1000);
    int now = ProgramClock_Millis();
    EXPECT_GE(now, PROGRAM_CLOCK_WRAP_MS - 1000);
    ProgramClock_Init(); // only the first call sets the origin
    // A repeated init that moved the origin would bring the reading back near zero and fail here.
    EXPECT_GE(ProgramClock_Millis(), now);
}

TEST(UtlProgramClock, ReadersOnOtherThreadsWhileSet)
{
    // Runs under ThreadSanitizer too: the origin is shared by all threads.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load())
            ASSERT_GE(ProgramClock_Millis(), 0);
    });
    for (int i = 0; i < 1000; ++i)
        ProgramClock_Set(i * 1000);
    stop = true;
    reader.join();
}

struct StatsCase {
    const char *name;
    std::vector<int> samples;
    // Expected results after all samples are added. The peak starts at 0, so negative samples
    // never raise it, and the average is an integer division: 3 / 2 gives 1, -12 / 2 gives -6.
    int peak, sum, count, average;
};

const StatsCase kStatsCases[] = {
    {"no samples", {}, 0, 0, 0, 0},
    {"one sample", {250}, 250, 250, 1, 250},
    {"peak is the largest", {10, 900, 30, 20}, 900, 960, 4, 240},
    {"average truncates", {1, 2}, 2, 3, 2, 1},
    {"negative samples keep peak 0", {-5, -7}, 0, -12, 2, -6},
};

TEST(UtlTimingStats, AddAverageAndPeak)
{
    for (const StatsCase &c : kStatsCases) {
        SCOPED_TRACE(c.name);
        TimingStats st[1] = {};
        for (int us : c.samples)
            TimingStats_Add(&st[0], us);
        EXPECT_EQ(TimingStats_Peak(&st[0]), c.peak);
        EXPECT_EQ(st[0].sum.load(), c.sum);
        EXPECT_EQ(st[0].count.load(), c.count);
        EXPECT_EQ(TimingStats_Average(&st[0]), c.average);
    }
}

TEST(UtlTimingStats, ResetClearsExactlyTheGivenPoints)
{
    TimingStats st[3] = {};
    for (TimingStats &p : st)
        TimingStats_Add(&p, 42);
    // Passes a count of 2 for three points, so the third must keep its sample.
    TimingStats_Reset(st, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(st[i].peak.load(), 0);
        EXPECT_EQ(st[i].sum.load(), 0);
        EXPECT_EQ(st[i].count.load(), 0);
        // With no samples left the average is defined as 0, so the count must not be used as a
        // divisor.
        EXPECT_EQ(TimingStats_Average(&st[i]), 0);
    }
    EXPECT_EQ(st[2].count.load(), 1);
    EXPECT_EQ(TimingStats_Average(&st[2]), 42);
}

TEST(UtlTimingStats, SumNearOverflowKeepsTheAverage)
{
    TimingStats st = {};
    for (int i = 0; i < 10; ++i)
        TimingStats_Add(&st, 1000000000);
    // Ten samples add up to 10,000,000,000, more than INT_MAX. The stored sum must stay positive,
    // and since the samples are equal, the average must still be exactly one of them.
    EXPECT_GT(st.sum.load(), 0);
    EXPECT_EQ(TimingStats_Average(&st), 1000000000);
    EXPECT_EQ(TimingStats_Peak(&st), 1000000000);
}

} // namespace
