// Speed: the paddle keyer and the memory sender send the configured speed at
// every wpm, although most dot lengths (1,200,000 / wpm us) fall between the
// 2 ms ticks and are no whole number of milliseconds (45 wpm: 26.667 ms).
// PARIS (50 dot lengths with its word space) is the yardstick.
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kTick_us = 2000;
constexpr int kWords = 10;          // PARIS words per run: tick rounding averages out
constexpr double kTolerance = 0.002; // 0.2 % of the nominal length
const char *const kParis = ".--. .- .-. .. ..."; // P A R I S

double NominalDot_us(int wpm) { return 1200000.0 / wpm; }

TEST(Speed, SetWpmKeepsTheSpeedAndTheExactDot)
{
    struct {
        int wpm, dot_us, dot_ms;
    } cases[] = {{45, 26667, 27}, {25, 48000, 48}, {13, 92308, 92}, {60, 20000, 20}, {7, 171429, 171}, {0, 1200000, 1200}};
    for (auto c : cases) {
        SCOPED_TRACE(c.wpm);
        PaddleKeyer_SetWpm(c.wpm);
        EXPECT_EQ(g_PaddleKeyer.DotTime_us.load(), c.dot_us);
        EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), c.dot_ms);
        EXPECT_EQ(PaddleKeyer_Wpm(), c.wpm < 1 ? 1 : c.wpm); // what is saved and shown
        EXPECT_EQ(g_MemorySender.DotTime_us.load(), c.dot_us);
        EXPECT_EQ(g_StraightKeyDecoder.DotTime_ms.load(), c.dot_ms);
    }
    // A dot length in ms still sets exactly that length.
    PaddleKeyer_SetSpeed(27);
    EXPECT_EQ(g_PaddleKeyer.DotTime_us.load(), 27000);
    EXPECT_EQ(g_MemorySender.DotTime_us.load(), 27000);
    EXPECT_EQ(PaddleKeyer_Wpm(), 44);
}

// Memory sender: "PARIS PARIS ..." from the first key-down until it is idle.
TEST(Speed, MemorySenderSendsParisAtEveryWpm)
{
    char text[6 * kWords + 1] = "";
    for (int i = 0; i < kWords; ++i)
        strcat(text, "PARIS ");
    for (int wpm = 5; wpm <= 60; ++wpm) {
        SCOPED_TRACE(wpm);
        MemorySender_Stop();
        PaddleKeyer_Init(48);
        PaddleKeyer_SetWpm(wpm);
        ASSERT_EQ(MemorySender_Start(text), 1);
        long long t = 0, first_down = -1, idle_at = -1;
        const long long limit = 60LL * 1000000 * kWords; // a minute per word is 1 wpm
        for (; t < limit; t += kTick_us) {
            MemorySender_Step(kTick_us);
            if (g_MemorySender.KeyDown && first_down < 0)
                first_down = t;
            if (!MemorySender_Busy()) {
                idle_at = t;
                break;
            }
        }
        ASSERT_GE(idle_at, 0);
        const double want = 50.0 * kWords * NominalDot_us(wpm);
        const double got = (double)(idle_at - first_down);
        EXPECT_LE(std::fabs(got - want) / want, kTolerance) << got << " us, want " << want;
    }
}

// Paddle keyer: a held dot paddle (dot, gap: 2 dot lengths), a held dash
// paddle (4) and a squeeze (dash, gap, dot, gap: 6), each for the length of
// kWords PARIS words, from the first key-down to the key-up that ends the
// last element. The keyer times every phase from the one before it, so the
// run's length is the speed; an edge may fall a tick off its nominal time,
// never more, however long the run.
TEST(Speed, PaddleKeyerHoldsTheSpeedAtEveryWpm)
{
    struct Hold {
        const char *name;
        int dot, dash;
        int units; // dot lengths per cycle of key-down and key-up
    } holds[] = {{"dots", 1, 0, 2}, {"dashes", 0, 1, 4}, {"squeeze", 1, 1, 6}};
    for (int mode : {PADDLE_MODE_B, PADDLE_MODE_A}) {
        for (const Hold &h : holds) {
            for (int wpm = 5; wpm <= 60; ++wpm) {
                SCOPED_TRACE(testing::Message() << wpm << " wpm, " << h.name << ", mode " << mode);
                PaddleKeyer_Init(48);
                PaddleKeyer_SetWpm(wpm);
                const double dot = NominalDot_us(wpm);
                const int cycles = 50 * kWords / h.units;
                int cycle_edges = 0, prev_key = 0;
                long long first_down = -1, last_up = -1;
                for (long long t = 0; cycle_edges < cycles && t < 3600LL * 1000000; t += kTick_us) {
                    PaddleKeyer_Step(h.dot, h.dash, kTick_us, mode);
                    const int key = g_PaddleKeyer.KeyDown;
                    if (key && !prev_key && first_down < 0)
                        first_down = t;
                    // A squeeze's cycle ends with its dot, a held paddle's with every element.
                    if (!key && prev_key && (h.units != 6 || (g_PaddleKeyer.Flags & PADDLE_FLAG_LAST_DASH) == 0)) {
                        ++cycle_edges;
                        last_up = t;
                    }
                    prev_key = key;
                }
                ASSERT_EQ(cycle_edges, cycles);
                // The last cycle's closing gap is not keyed yet: one dot less.
                const double want = (cycles * h.units - 1) * dot;
                const double got = (double)(last_up - first_down);
                EXPECT_LE(std::fabs(got - want), kTick_us) << got << " us, want " << want;
                EXPECT_LE(std::fabs(got - want) / want, kTolerance);
            }
        }
    }
}

} // namespace
