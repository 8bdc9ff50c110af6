// Paddle keyer timelines: contacts scripted over time, stepped with 2 ms ticks,
// key-down intervals and events compared with the expected timeline.
#include "keyer/paddle_keyer.h"
#include "keyer/morse.h"
#include "util/debuglog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTick_us = 2000; // the keyer thread's nominal tick

struct Change {
    int t_ms;       // from this time on
    int dot, dash;  // contact levels
    int dot_ms = 0; // > 0: change the speed at this time
};

struct Interval {
    int start_ms, end_ms;
    bool operator==(const Interval &o) const { return start_ms == o.start_ms && end_ms == o.end_ms; }
};

struct TimedEvent {
    int t_ms, value;
    bool operator==(const TimedEvent &o) const { return t_ms == o.t_ms && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Interval &i) { return os << "[" << i.start_ms << "," << i.end_ms << ")"; }
std::ostream &operator<<(std::ostream &os, const TimedEvent &e) { return os << e.t_ms << "ms:0x" << std::hex << e.value << std::dec; }

struct Timeline {
    std::vector<Interval> down; // key-down intervals
    std::vector<TimedEvent> events;
    std::vector<int> down_us;   // key-down lengths in us
    std::vector<int> up_us;     // key-up lengths between key-downs in us
    std::vector<std::pair<long long, long long>> down_exact_us; // key-down intervals in us
};

// Steps the keyer at t = 0, tick, 2 tick, ... up to end_ms with the contacts the
// script gives at each step's time. Edges and events are stamped with that time.
Timeline RunPaddle(const std::vector<Change> &script, int end_ms, int mode, int tick_us = kTick_us)
{
    Timeline out;
    int dot = 0, dash = 0;
    size_t next = 0;
    int prevKey = 0;
    long long downAt = 0, upAt = -1;
    for (long long t = 0; t <= (long long)end_ms * 1000; t += tick_us) {
        while (next < script.size() && (long long)script[next].t_ms * 1000 <= t) {
            dot = script[next].dot;
            dash = script[next].dash;
            if (script[next].dot_ms > 0)
                PaddleKeyer_SetSpeed(script[next].dot_ms);
            ++next;
        }
        int ev = PaddleKeyer_Step(dot, dash, tick_us, mode);
        if (ev)
            out.events.push_back({(int)(t / 1000), ev});
        int key = g_PaddleKeyer.KeyDown;
        if (key && !prevKey) {
            if (upAt >= 0)
                out.up_us.push_back((int)(t - upAt));
            downAt = t;
        } else if (!key && prevKey) {
            out.down.push_back({(int)(downAt / 1000), (int)(t / 1000)});
            out.down_us.push_back((int)(t - downAt));
            out.down_exact_us.push_back({downAt, t});
            upAt = t;
        }
        prevKey = key;
    }
    return out;
}

enum { BOTH_MODES = 0 };

struct TimelineCase {
    const char *name;
    int mode; // PADDLE_MODE_A, PADDLE_MODE_B or BOTH_MODES
    std::vector<Change> script;
    int end_ms;
    std::vector<Interval> down;
    std::vector<TimedEvent> events;
};

const int CS = MORSE_EVENT_CHAR_START;
const int WS = MORSE_EVENT_WORD_SPACE;

// All at 25 wpm: dot 48 ms, dash 144 ms.
const TimelineCase kCases[] = {
    {"single dot tap gives E", BOTH_MODES, {{0, 1, 0}, {10, 0, 0}}, 400, {{0, 48}}, {{0, CS}, {144, 2}, {288, WS}}},
    {"held dot repeats 48 down 48 up, released after two gives I",
     BOTH_MODES,
     {{0, 1, 0}, {100, 0, 0}},
     500,
     {{0, 48}, {96, 144}},
     {{0, CS}, {240, 4}, {384, WS}}},
    {"held dot for four dots gives H 48 ms after the last gap, word space 144 ms later",
     BOTH_MODES,
     {{0, 1, 0}, {300, 0, 0}},
     700,
     {{0, 48}, {96, 144}, {192, 240}, {288, 336}},
     {{0, CS}, {432, 16}, {576, WS}}},
    {"5 ms dot tap during a dash is sent after the dash",
     BOTH_MODES,
     {{0, 0, 1}, {10, 0, 0}, {50, 1, 0}, {56, 0, 0}},
     600,
     {{0, 144}, {192, 240}},
     {{0, CS}, {336, 6}, {480, WS}}},
    {"squeeze from a fresh start: dash first, then alternation",
     BOTH_MODES,
     {{0, 1, 1}, {860, 0, 0}},
     860,
     {{0, 144}, {192, 240}, {288, 432}, {480, 528}, {576, 720}, {768, 816}},
     {{0, CS}}},
    {"mode B: squeeze released during a dash adds one dot",
     PADDLE_MODE_B,
     {{0, 1, 1}, {600, 0, 0}},
     1200,
     {{0, 144}, {192, 240}, {288, 432}, {480, 528}, {576, 720}, {768, 816}},
     {{0, CS}, {912, 106}, {1056, WS}}},
    {"mode A: squeeze released during a dash stops after it",
     PADDLE_MODE_A,
     {{0, 1, 1}, {600, 0, 0}},
     1200,
     {{0, 144}, {192, 240}, {288, 432}, {480, 528}, {576, 720}},
     {{0, CS}, {816, 53}, {960, WS}}},
    {"mode B: squeeze released during the first dash gives N",
     PADDLE_MODE_B,
     {{0, 1, 1}, {50, 0, 0}},
     600,
     {{0, 144}, {192, 240}},
     {{0, CS}, {336, 6}, {480, WS}}},
    {"mode A: squeeze released during the first dash gives T",
     PADDLE_MODE_A,
     {{0, 1, 1}, {50, 0, 0}},
     600,
     {{0, 144}},
     {{0, CS}, {240, 3}, {384, WS}}},
    {"mode B: squeeze released during a dot adds one dash",
     PADDLE_MODE_B,
     {{0, 1, 1}, {200, 0, 0}},
     800,
     {{0, 144}, {192, 240}, {288, 432}},
     {{0, CS}, {528, 13}, {672, WS}}},
    {"mode A: squeeze released during a dot stops after it",
     PADDLE_MODE_A,
     {{0, 1, 1}, {200, 0, 0}},
     800,
     {{0, 144}, {192, 240}},
     {{0, CS}, {336, 6}, {480, WS}}},
    {"dot re-pressed during a squeezed dash is a new press and is sent",
     BOTH_MODES,
     {{0, 1, 1}, {50, 0, 1}, {60, 1, 1}, {70, 0, 0}},
     600,
     {{0, 144}, {192, 240}},
     {{0, CS}, {336, 6}, {480, WS}}},
    {"mode B: squeeze from idle after a dash starts with a dot",
     PADDLE_MODE_B,
     {{0, 0, 1}, {10, 0, 0}, {500, 1, 1}, {510, 0, 0}},
     1100,
     {{0, 144}, {500, 548}, {596, 740}},
     {{0, CS}, {240, 3}, {384, WS}, {500, CS}, {836, 5}, {980, WS}}},
    {"element 70 ms after the previous one continues the character",
     BOTH_MODES,
     {{0, 1, 0}, {10, 0, 0}, {118, 1, 0}, {128, 0, 0}},
     500,
     {{0, 48}, {118, 166}},
     {{0, CS}, {262, 4}, {406, WS}}},
    {"element 100 ms after the previous one starts a new character",
     BOTH_MODES,
     {{0, 1, 0}, {10, 0, 0}, {148, 1, 0}, {158, 0, 0}},
     500,
     {{0, 48}, {148, 196}},
     {{0, CS}, {144, 2}, {148, CS}, {292, 2}, {436, WS}}},
    {"eight elements give a pattern of 256",
     BOTH_MODES,
     {{0, 1, 0}, {700, 0, 0}},
     1000,
     {{0, 48}, {96, 144}, {192, 240}, {288, 336}, {384, 432}, {480, 528}, {576, 624}, {672, 720}},
     {{0, CS}, {816, 256}, {960, WS}}},
    {"speed 25 -> 12 wpm during a dash: dash stays 144 ms, the gap becomes 100 ms",
     BOTH_MODES,
     {{0, 0, 1}, {10, 0, 0}, {50, 0, 0, 100}, {150, 1, 0}, {300, 0, 0}},
     900,
     {{0, 144}, {244, 344}},
     {{0, CS}, {544, 6}, {844, WS}}},
};

void PrintTo(const TimelineCase &c, std::ostream *os) { *os << c.name; }

class PaddleTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(PaddleTimeline, KeyAndEventsFollowTheTimeline)
{
    const TimelineCase &c = GetParam();
    for (int mode : {PADDLE_MODE_B, PADDLE_MODE_A}) {
        if (c.mode != BOTH_MODES && c.mode != mode)
            continue;
        SCOPED_TRACE(mode == PADDLE_MODE_A ? "mode A" : "mode B");
        PaddleKeyer_Init(48);
        Timeline t = RunPaddle(c.script, c.end_ms, mode);
        EXPECT_EQ(t.down, c.down);
        EXPECT_EQ(t.events, c.events);
    }
}

std::string CaseName(const ::testing::TestParamInfo<TimelineCase> &info)
{
    std::string s;
    for (const char *p = info.param.name; *p; ++p)
        s += (isalnum((unsigned char)*p) ? *p : '_');
    return s;
}

INSTANTIATE_TEST_SUITE_P(Paddle, PaddleTimeline, ::testing::ValuesIn(kCases), CaseName);

// 45 wpm gives 27 ms dots, 13.5 ticks. The overshoot of each phase is carried
// into the next, so every edge falls on the first tick at or after its nominal
// time and nothing accumulates; rounding each phase up to whole ticks instead
// would make every dot and gap 28 ms and the keyer 2 ms slower per element.
TEST(PaddleTiming, NoDriftWithElementsBetweenTicks)
{
    const int kElements = 40;
    int dot_ms = DotTimeFromWpm(45);
    ASSERT_EQ(dot_ms, 27);
    for (int mode : {PADDLE_MODE_B, PADDLE_MODE_A}) {
        PaddleKeyer_Init(dot_ms);
        // Dot held long enough for kElements dots (each dot plus gap is 54 ms).
        int release_ms = kElements * 2 * dot_ms - dot_ms;
        Timeline t = RunPaddle({{0, 1, 0}, {release_ms, 0, 0}}, release_ms + 200, mode);
        ASSERT_EQ((int)t.down_us.size(), kElements);
        for (int d : t.down_us)
            EXPECT_TRUE(d == 26000 || d == 28000) << d;
        for (int u : t.up_us)
            EXPECT_TRUE(u == 26000 || u == 28000) << u;
        for (int i = 0; i < kElements; ++i) {
            int start_us = i * 2 * dot_ms * 1000, end_us = start_us + dot_ms * 1000;
            // Every edge on the tick nearest its nominal time.
            EXPECT_LE(std::abs(t.down[i].start_ms * 1000 - start_us), kTick_us / 2) << i;
            EXPECT_LE(std::abs(t.down[i].end_ms * 1000 - end_us), kTick_us / 2) << i;
        }
        // Elements with their gaps add up to the nominal length.
        long long sum = 0;
        for (int i = 0; i < kElements - 1; ++i)
            sum += t.down_us[i] + t.up_us[i];
        EXPECT_NEAR(sum, (kElements - 1) * 2LL * dot_ms * 1000, kTick_us);
    }
}

// The measured tick time varies; edges stay within half a tick of nominal.
TEST(PaddleTiming, DashesStayOnTheNominalGridWithOddTicks)
{
    const int kTickOdd_us = 2300;
    PaddleKeyer_Init(48);
    Timeline t = RunPaddle({{0, 0, 1}, {3000, 0, 0}}, 3500, PADDLE_MODE_B, kTickOdd_us);
    ASSERT_GE(t.down.size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
        long long start_us = (long long)i * 192000, end_us = start_us + 144000;
        auto [got_start, got_end] = t.down_exact_us[i];
        EXPECT_LE(std::llabs(got_start - start_us), kTickOdd_us / 2) << i;
        EXPECT_LE(std::llabs(got_end - end_us), kTickOdd_us / 2) << i;
    }
}

TEST(PaddleTiming, LongStallShortensTheNextPhaseByAtMostHalf)
{
    PaddleKeyer_Init(48);
    PaddleKeyer_Step(1, 0, kTick_us, PADDLE_MODE_B); // dot starts
    ASSERT_EQ(g_PaddleKeyer.KeyDown, 1);
    PaddleKeyer_Step(1, 0, 200000, PADDLE_MODE_B); // a 200 ms stall ends the dot
    EXPECT_EQ(g_PaddleKeyer.KeyDown, 0);
    EXPECT_EQ(g_PaddleKeyer.Remaining_us, 24000); // the gap keeps half its 48 ms
}

TEST(PaddleSpeed, WpmAndDotLengthConversions)
{
    struct {
        int wpm, dot_ms;
    } toDot[] = {{25, 48}, {12, 100}, {50, 24}, {45, 27}, {20, 60}, {1, 1200}, {0, 1200}, {-5, 1200}, {100000, 1}};
    for (auto c : toDot)
        EXPECT_EQ(DotTimeFromWpm(c.wpm), c.dot_ms) << c.wpm;
    struct {
        int dot_ms, wpm;
    } toWpm[] = {{48, 25}, {100, 12}, {24, 50}, {1200, 1}, {0, 1}, {-3, 1}};
    for (auto c : toWpm)
        EXPECT_EQ(WpmFromDotTime(c.dot_ms), c.wpm) << c.dot_ms;
}

TEST(PaddleSpeed, SetSpeedReachesMemorySenderAndDecoderAndIsClamped)
{
    PaddleKeyer_Init(48);
    EXPECT_EQ(g_MemorySender.DotTime_ms.load(), 48);
    PaddleKeyer_SetSpeed(100);
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), 100);
    EXPECT_EQ(g_MemorySender.DotTime_ms.load(), 100);
    EXPECT_EQ(g_StraightKeyDecoder.DotTime_ms.load(), 100);
    PaddleKeyer_SetSpeed(0);
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), KEYER_DOT_MIN_MS);
    PaddleKeyer_SetSpeed(1000000);
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), KEYER_DOT_MAX_MS);
}

TEST(PaddlePattern, VeryLongRunNeverLooksLikeAWordSpaceOrCharStart)
{
    PaddleKeyer_Init(48);
    // 20 dots held: the pattern must not reach the event bits.
    Timeline t = RunPaddle({{0, 1, 0}, {20 * 96 - 48, 0, 0}}, 20 * 96 + 400, PADDLE_MODE_B);
    ASSERT_EQ(t.down.size(), 20u);
    ASSERT_EQ(t.events.size(), 3u);
    EXPECT_EQ(t.events[0].value, CS);
    EXPECT_GE(t.events[1].value, 256);
    EXPECT_EQ(t.events[1].value & (CS | WS), 0);
    EXPECT_EQ(t.events[2].value, WS);
}

// ---- pause ----

int g_hookCalls = 0;
void CountingHook() { ++g_hookCalls; }

void DrainLog()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    while (DebugLog_Take(text, &flags)) {
    }
}

bool LogHas(const char *wanted, int wantedFlags)
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    bool found = false;
    while (DebugLog_Take(text, &flags))
        if (strstr(text, wanted) && (flags & 0xFF) == wantedFlags)
            found = true;
    return found;
}

TEST(PaddlePause, PauseLogsOnceRequestsOutputRewriteAndKeyerKeepsRunning)
{
    PaddleKeyer_Init(48);
    g_hookCalls = 0;
    PaddleKeyer_SetPauseHook(CountingHook);
    DrainLog();

    Pause();
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 1);
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_TRUE(LogHas("TX paused - click on 'paused' indicator to resume normal operation.", DBG_INFO));

    Pause(); // already paused: nothing again
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_FALSE(LogHas("TX paused", DBG_INFO));

    // The state machine keeps running while paused (the keyer thread holds the key off).
    PaddleKeyer_Step(1, 0, kTick_us, PADDLE_MODE_B);
    EXPECT_EQ(g_PaddleKeyer.KeyDown, 1);

    Resume();
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 0);
    EXPECT_TRUE(LogHas("Resuming normal operation after being 'paused'.", DBG_INFO));

    Pause();
    EXPECT_EQ(g_hookCalls, 2);
    PaddleKeyer_Init(48); // Restore Defaults clears the pause
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 0);
    PaddleKeyer_SetPauseHook(nullptr);
    Pause(); // without a hook
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 1);
    Resume();
    DrainLog();
}

} // namespace
