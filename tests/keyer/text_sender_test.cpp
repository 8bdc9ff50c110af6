// Text queue and the element shape: queued text after memory text, abort,
// take-back, a full queue, speed bytes, tune, weight and Farnsworth timing.
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"

#include "sender_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

constexpr int kTick_us = 2000;

struct SendRun {
    std::vector<int> marks_us, spaces_us; // in order, from the first key-down
    long long first_down_us = -1, idle_us = -1, down_us = 0;
    std::string echo;
};

// Steps the sender until it is idle (or limit_ms), as the keyer thread does.
SendRun Step(int limit_ms, uint32_t *echo_index)
{
    SendRun r;
    int prev = 0;
    long long edge = 0;
    for (long long t = 0; t <= (long long)limit_ms * 1000; t += kTick_us) {
        if (!MemorySender_Busy()) {
            r.idle_us = t;
            break;
        }
        MemorySender_Step(kTick_us);
        const int key = g_MemorySender.KeyDown;
        if (key != prev) {
            if (key && r.first_down_us < 0)
                r.first_down_us = t;
            else if (key)
                r.spaces_us.push_back((int)(t - edge));
            else {
                r.marks_us.push_back((int)(t - edge));
                r.down_us += t - edge;
            }
            edge = t;
            prev = key;
        }
    }
    for (char c; echo_index && (c = TextSender_EchoGet(echo_index)) != 0;)
        r.echo += c;
    return r;
}

class TextSenderTest : public ::testing::Test {
protected:
    uint32_t echo = 0;
    void SetUp() override
    {
        SenderFixture_Reset();
        while (TextSender_EchoGet(&echo)) {
        }
    }
    void TearDown() override
    {
        MemorySender_Stop();
        g_PaddleKeyer.Paused = 0;
        g_KeyerConfig.Weight = 50;
        g_KeyerConfig.FarnsworthWpm = 0;
    }
    int Queue(const char *s) { return TextSender_Append(s, (int)strlen(s), TEXTQ_SRC_KEYBOARD); }
};

// PARIS: 10 dots, 4 dashes (22 units of mark in 14 marks), 50 units in all.
struct ShapeCase {
    int wpm, weight, farnsworth;
};
const ShapeCase kShapes[] = {
    {5, 50, 0},  {20, 50, 0}, {60, 50, 0},  {25, 25, 0},  {25, 75, 0},  {5, 30, 20},
    {12, 50, 25}, {18, 60, 30}, {40, 40, 60}, {60, 70, 0}, {15, 50, 15}, // character speed not above: off
};

TEST_F(TextSenderTest, ParisKeepsItsLengthWithWeightAndFarnsworth)
{
    for (const ShapeCase &c : kShapes) {
        SCOPED_TRACE("wpm " + std::to_string(c.wpm) + " weight " + std::to_string(c.weight) + " farnsworth " +
                     std::to_string(c.farnsworth));
        PaddleKeyer_SetWpm(c.wpm);
        g_KeyerConfig.Weight = c.weight;
        g_KeyerConfig.FarnsworthWpm = c.farnsworth;
        ASSERT_EQ(Queue("PARIS "), 6);
        const SendRun r = Step(30000, &echo);
        const double dot_us = 1200000.0 / c.wpm;
        const double elem_us = c.farnsworth > c.wpm ? 1200000.0 / c.farnsworth : dot_us;
        const double shift_us = elem_us * (c.weight - 50) / 50.0;
        const double total_us = (double)(r.idle_us - r.first_down_us);
        EXPECT_NEAR(total_us, 50 * dot_us, 50 * dot_us * 0.002) << "PARIS length";
        EXPECT_NEAR((double)r.down_us, 22 * elem_us + 14 * shift_us, 14 * kTick_us / 2.0) << "mark time";
        ASSERT_EQ(r.marks_us.size(), 14u);
        EXPECT_NEAR(r.marks_us[0], elem_us + shift_us, kTick_us) << "first dot of P";
        EXPECT_NEAR(r.marks_us[1], 3 * elem_us + shift_us, kTick_us) << "first dash of P";
        EXPECT_NEAR(r.spaces_us[0], elem_us - shift_us, kTick_us) << "gap inside P";
        EXPECT_EQ(r.echo, "PARIS ");
    }
}

TEST_F(TextSenderTest, WeightFiftyWithoutFarnsworthIsThePlainShape)
{
    MorseShape s;
    MorseShape_Get(48000, &s);
    EXPECT_EQ(s.dot_us, 48000);
    EXPECT_EQ(s.dash_us, 144000);
    EXPECT_EQ(s.gap_us, 48000);
    EXPECT_EQ(s.char_gap_us, 144000);
    EXPECT_EQ(s.word_extra_us, 192000);
}

TEST_F(TextSenderTest, PaddleElementsCarryTheWeight)
{
    g_KeyerConfig.Weight = 75;
    PaddleKeyer_SetWpm(25); // 48 ms dots: with the dot paddle held, 72 ms marks and 24 ms gaps
    std::vector<int> edges_us;
    int prev = 0;
    for (int t = 0; t < 400000; t += kTick_us) {
        PaddleKeyer_Step(1, 0, kTick_us, PADDLE_MODE_B);
        if (g_PaddleKeyer.KeyDown != prev)
            edges_us.push_back(t);
        prev = g_PaddleKeyer.KeyDown;
    }
    ASSERT_GE(edges_us.size(), 4u);
    EXPECT_NEAR(edges_us[1] - edges_us[0], 72000, kTick_us);
    EXPECT_NEAR(edges_us[2] - edges_us[1], 24000, kTick_us);
    EXPECT_NEAR(edges_us[3] - edges_us[2], 72000, kTick_us);
    PaddleKeyer_Init(48);
}

TEST_F(TextSenderTest, QueuedTextFollowsTheMemoryAndIsEchoed)
{
    ASSERT_EQ(MemorySender_Start("E"), 1);
    ASSERT_EQ(Queue("T I"), 3);
    const SendRun r = Step(10000, &echo);
    EXPECT_EQ(r.echo, "ET I");
    ASSERT_EQ(r.marks_us.size(), 4u); // E, T, I I
    EXPECT_EQ(r.marks_us[1], 144000);
}

TEST_F(TextSenderTest, AbortStopsAtOnceAndDropsTheQueueButNotLaterText)
{
    ASSERT_EQ(Queue("TTTTTTTTTT"), 10);
    for (int i = 0; i < 10; ++i)
        MemorySender_Step(kTick_us);
    ASSERT_EQ(g_MemorySender.KeyDown, 1);
    TextSender_Abort();
    ASSERT_EQ(Queue("E"), 1); // after the abort: sent
    MemorySender_Step(kTick_us);
    EXPECT_EQ(g_MemorySender.KeyDown, 0) << "the aborted dash ends at the next tick";
    const SendRun r = Step(5000, &echo);
    ASSERT_EQ(r.marks_us.size(), 1u) << "only the E after the abort";
    EXPECT_EQ(r.marks_us[0], 48000);
}

TEST_F(TextSenderTest, AbortEndsAMemoryStartedBeforeIt)
{
    ASSERT_EQ(MemorySender_Start("TTTT"), 1);
    MemorySender_Step(kTick_us);
    TextSender_Abort();
    MemorySender_Step(kTick_us);
    EXPECT_EQ(g_MemorySender.KeyDown, 0);
    const SendRun r = Step(5000, &echo);
    EXPECT_TRUE(r.marks_us.empty()) << "the rest of the memory is not sent";
    EXPECT_GE(r.idle_us, 0);
}

TEST_F(TextSenderTest, TakeBackRemovesOnlyUnsentCharacters)
{
    uint32_t first = 0;
    ASSERT_EQ(TextSender_AppendAt("EA", 2, TEXTQ_SRC_KEYBOARD, &first), 2);
    uint32_t logger = 0;
    ASSERT_EQ(TextSender_AppendAt("T", 1, TEXTQ_SRC_LOGGER, &logger), 1);
    EXPECT_EQ(logger, first + 2);
    EXPECT_EQ(TextSender_TakeBack(first + 1), 0); // the logger's T came after the A: not taken back
    ASSERT_EQ(TextSender_TakeBack(logger), 1);
    MemorySender_Step(kTick_us); // E taken
    EXPECT_EQ(TextSender_TakeBack(first + 1), 1); // A was not yet taken
    EXPECT_EQ(TextSender_TakeBack(first), 0); // E is being sent
    const SendRun r = Step(5000, &echo);
    EXPECT_EQ(r.marks_us.size(), 1u);
}

TEST_F(TextSenderTest, FullQueueKeepsTheOldestText)
{
    std::string a(TEXTQ_SIZE - 4, 'E');
    ASSERT_EQ(Queue(a.c_str()), TEXTQ_SIZE - 4);
    const int dropped = TextSender_Dropped();
    EXPECT_EQ(Queue("TTTTTTTT"), 4);
    EXPECT_EQ(TextSender_Dropped(), dropped + 4);
    EXPECT_EQ(TextSender_Queued(), TEXTQ_SIZE);
}

TEST_F(TextSenderTest, NothingIsQueuedWhilePausedAndThePauseClearsTheQueue)
{
    ASSERT_EQ(Queue("EEEE"), 4);
    g_PaddleKeyer.Paused = 1;
    EXPECT_EQ(Queue("T"), 0);
    const uint32_t stops = TextSender_StopCount();
    MemorySender_Stop(); // what the keyer tick does when paused
    EXPECT_EQ(TextSender_Queued(), 0);
    EXPECT_NE(TextSender_StopCount(), stops);
}

TEST_F(TextSenderTest, SpeedBytesInsideTextChangeTheDotsUntilTheEnd)
{
    const char text[] = {'E', (char)(TEXTQ_WPM_BASE + 50), 'E', (char)TEXTQ_SLOWER, 'E', (char)TEXTQ_WPM_RESET, 'E', 0};
    ASSERT_EQ(Queue(text), 7);
    const SendRun r = Step(10000, &echo);
    ASSERT_EQ(r.marks_us.size(), 4u);
    EXPECT_EQ(r.marks_us[0], 48000);
    EXPECT_EQ(r.marks_us[1], 24000);
    EXPECT_NEAR(r.marks_us[2], 1200000 / 48, kTick_us);
    EXPECT_EQ(r.marks_us[3], 48000);
    EXPECT_EQ(r.echo, "EEEE");
    ASSERT_EQ(Queue("E"), 1); // a new text starts at the keyer's speed
    EXPECT_EQ(Step(1000, &echo).marks_us.at(0), 48000);
}

TEST_F(TextSenderTest, TuneIsBoundedAndEndsOnStop)
{
    g_KeyerConfig.TuneLimit_s = 1;
    TextSender_Tune(5000);
    const SendRun r = Step(3000, &echo);
    ASSERT_EQ(r.marks_us.size(), 1u);
    EXPECT_NEAR(r.marks_us[0], 1000000, kTick_us);

    TextSender_Tune(800);
    MemorySender_Step(kTick_us);
    EXPECT_EQ(g_MemorySender.KeyDown, 1);
    TextSender_Tune(0);
    MemorySender_Step(kTick_us);
    EXPECT_EQ(g_MemorySender.KeyDown, 0);

    TextSender_Tune(800);
    MemorySender_Step(kTick_us);
    MemorySender_Stop(); // a paddle touch or the pause
    EXPECT_EQ(g_MemorySender.KeyDown, 0);
    EXPECT_FALSE(MemorySender_Busy());
}

// A producer appending and taking back against the keyer taking: every byte
// comes out once, in order, unless it was taken back, and never both.
TEST_F(TextSenderTest, TakeBackAndTakeNeverBothWinUnderLoad)
{
    constexpr int kBytes = 200000;
    std::vector<int> taken_back(kBytes, 0);
    std::atomic<int> done{0};
    std::thread producer([&] {
        for (int i = 0; i < kBytes; ++i) {
            const char c = (char)('A' + i % 26);
            uint32_t pos = 0;
            while (TextSender_AppendAt(&c, 1, TEXTQ_SRC_KEYBOARD, &pos) != 1) {
            }
            if (i % 3 == 0)
                taken_back[(size_t)i] = TextSender_TakeBack(pos);
        }
        done = 1;
    });
    std::vector<char> out;
    out.reserve(kBytes);
    while (!done || TextSender_Queued() > 0) {
        const int c = TextSender_Take();
        if (c >= 0)
            out.push_back((char)c);
    }
    producer.join();
    std::vector<char> want;
    for (int i = 0; i < kBytes; ++i)
        if (!taken_back[(size_t)i])
            want.push_back((char)('A' + i % 26));
    ASSERT_EQ(out.size(), want.size());
    EXPECT_TRUE(out == want);
}

} // namespace
