// The timing scope's recording: filling, freezing, the trigger with its
// history, free run, the audio envelopes and the measuring lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "keyer/timing_scope.h"

namespace {

struct ScopeFixture : ::testing::Test {
    std::unique_ptr<TimingScope> s = std::make_unique<TimingScope>();
    void SetUp() override { TimingScope_Init(s.get()); }
    void Tick(int dot, int event = 0, AudioFifo *in = nullptr, int free_run = 0)
    {
        TScopeInputs v{0, dot ? 100 : 0, dot ? 100 : 0, 0};
        TimingScope_RecordSample(s.get(), &v, event, in, nullptr, free_run);
    }
    int Count() { return (int)s->sample_count.load(); }
    int Last() { return s->last_index.load(); }
};

TEST_F(ScopeFixture, FillsOnceThenFreezesWithoutAChange)
{
    for (int i = 0; i < TSCOPE_SAMPLES; ++i)
        Tick(i % 48 < 24);
    EXPECT_EQ(Count(), TSCOPE_SAMPLES);
    EXPECT_EQ(Last(), TSCOPE_SAMPLES - 1);
    EXPECT_EQ(TimingScope_Sample(s.get(), 0).dot, 100);
    EXPECT_EQ(TimingScope_Sample(s.get(), 24).dot, 0);
    // Sample 1023 was a key-down (1023 % 48 = 15): more key-down changes nothing.
    for (int i = 0; i < 500; ++i)
        Tick(1);
    EXPECT_EQ(Count(), TSCOPE_SAMPLES);
}

TEST_F(ScopeFixture, ATriggerRestartsAfterTheHistory)
{
    for (int i = 0; i < TSCOPE_SAMPLES + 20; ++i)
        Tick(0);
    // The last eight ticks before the edge were all key-up; the edge lands at index 8.
    Tick(1);
    EXPECT_EQ(Last(), TSCOPE_HISTORY);
    EXPECT_EQ(Count(), TSCOPE_SAMPLES + 1);
    for (int i = 0; i < TSCOPE_HISTORY; ++i)
        EXPECT_EQ(TimingScope_Sample(s.get(), i).dot, 0) << i;
    EXPECT_EQ(TimingScope_Sample(s.get(), TSCOPE_HISTORY).dot, 100);
    // The history holds the newest samples even while frozen: a dot pattern
    // shortly before the trigger shows in positions 0..7.
    for (int i = 0; i < TSCOPE_SAMPLES; ++i)
        Tick(1);
    Tick(1);
    Tick(0); // trigger: the eight samples before it were key-downs
    EXPECT_EQ(Last(), TSCOPE_HISTORY);
    EXPECT_EQ(TimingScope_Sample(s.get(), TSCOPE_HISTORY - 1).dot, 100);
    EXPECT_EQ(TimingScope_Sample(s.get(), TSCOPE_HISTORY).dot, 0);
}

TEST_F(ScopeFixture, FreeRunRestartsWithoutAChange)
{
    for (int i = 0; i < TSCOPE_SAMPLES; ++i)
        Tick(0, 0, nullptr, 1);
    Tick(0, 0, nullptr, 1);
    EXPECT_EQ(Last(), TSCOPE_HISTORY);
}

TEST_F(ScopeFixture, NegativeEventsAreStoredAsNone)
{
    Tick(0, -32768);
    Tick(0, 0x4000);
    Tick(0, 0x05);
    EXPECT_EQ(TimingScope_Sample(s.get(), 0).event, 0);
    EXPECT_EQ(TimingScope_Sample(s.get(), 1).event, 0x4000);
    EXPECT_EQ(TimingScope_Sample(s.get(), 2).event, 0x05);
}

struct ScopeAudio : ScopeFixture {
    std::unique_ptr<AudioFifo> fifo = std::make_unique<AudioFifo>();
    void SetUp() override
    {
        ScopeFixture::SetUp();
        AudioFifo_Init(fifo.get());
    }
    void Write(int n, float amplitude)
    {
        for (int i = 0; i < n; ++i)
            AudioFifo_WriteSample(fifo.get(), amplitude * (float)sin(i * 0.7));
    }
};

TEST_F(ScopeAudio, EnvelopeTakesMaximumOnOddAndMinimumOnEvenSamples)
{
    for (int i = 0; i < 10; ++i) {
        Write(TSCOPE_AUDIO_PER_SAMPLE, 0.5f);
        Tick(0, 0, fifo.get());
    }
    for (int i = 0; i < 10; ++i) {
        float v = TimingScope_Sample(s.get(), i).audio_in;
        if (i & 1)
            EXPECT_GT(v, 0.4f) << i;
        else
            EXPECT_LT(v, -0.4f) << i;
    }
    // Near the writer it takes less than it gets, so it trails by a few ticks only.
    EXPECT_LT(AudioFifo_FilledFrom(fifo.get(), s->read_in), 48);
}

TEST_F(ScopeAudio, ReaderNeverOvertakesTheWriter)
{
    // Nothing written: nothing taken, silence stored, the position stays.
    for (int i = 0; i < 5; ++i)
        Tick(0, 0, fifo.get());
    EXPECT_EQ(s->read_in, 0);
    EXPECT_EQ(TimingScope_Sample(s.get(), 3).audio_in, 0.0f);
    // A trickle of 5 samples per tick is all taken, never more.
    for (int i = 0; i < 50; ++i) {
        Write(5, 0.2f);
        Tick(0, 0, fifo.get());
        ASSERT_LE(AudioFifo_FilledFrom(fifo.get(), s->read_in), 5) << i;
    }
}

TEST_F(ScopeAudio, AReaderFarBehindCatchesUp)
{
    Write(3000, 0.1f);
    Tick(0, 0, fifo.get());
    EXPECT_EQ(s->read_in, 18);
    Write(16, 0.1f);
    int before = AudioFifo_FilledFrom(fifo.get(), s->read_in);
    Tick(0, 0, fifo.get());
    EXPECT_EQ(AudioFifo_FilledFrom(fifo.get(), s->read_in), before - 18);
}

TEST_F(ScopeFixture, MeasuringLinesGiveTimeAndDots)
{
    struct Case {
        int width, x0, x1, dot_ms;
        const char *dt, *dots;
    } cases[] = {
        {1024, 100, 124, 48, "dt=48 ms", "=1.0 dots"}, // one dot at 25 wpm
        {512, 50, 62, 48, "dt=48 ms", "=1.0 dots"},    // half the width, same time
        {1024, 100, 172, 48, "dt=144 ms", "=3.0 dots"},
        {1024, 124, 100, 48, "dt=-48 ms", "=-1.0 dots"},
        {1024, 0, 13, 60, "dt=26 ms", "=0.4 dots"},
        {1024, 0, 24, 0, "dt=48 ms", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TimingScope_Measure(s.get(), 1, c.x0, 10, c.width), 1);
        TimingScope_Measure(s.get(), 2, (c.x0 + c.x1) / 2, 12, c.width);
        TimingScope_Measure(s.get(), 3, c.x1, 14, c.width);
        const TScopeMeasure &m = s->lines[s->line_slot];
        EXPECT_TRUE(m.active);
        char dt[32], dots[32];
        TimingScope_MeasureTexts(&m, c.dot_ms, dt, dots, sizeof dt);
        EXPECT_STREQ(dt, c.dt);
        EXPECT_STREQ(dots, c.dots);
    }
    EXPECT_EQ(TimingScope_Measure(s.get(), 1, 5, 5, 0), 0); // no picture yet
}

TEST_F(ScopeFixture, ThreeLinesCycleAndClearRemovesThem)
{
    for (int i = 0; i < 4; ++i) {
        TimingScope_Measure(s.get(), 1, 10 * i, 0, 1024);
        TimingScope_Measure(s.get(), 3, 10 * i + 5, 0, 1024);
    }
    EXPECT_EQ(s->line_slot, 0); // the fourth line replaced the first
    EXPECT_EQ(s->lines[0].x0, 30);
    int before = s->redraw_requests;
    TimingScope_ClearOverlays(s.get());
    for (const auto &m : s->lines)
        EXPECT_FALSE(m.active);
    EXPECT_GT(s->redraw_requests, before);
}

} // namespace
