// Adaptive Morse decoder: reading senders of any speed and rhythm.
#include "keyer/cw_decoder.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kTick_us = 2000;
constexpr int kSetting_ms = 48; // decoders set to 25 wpm

CwDecoder g_dec; // large record: static, as in the program

struct Span {
    int key;
    double units; // length in dot lengths
};

// Steps a decoder through spans of the given dot length, then 4 s of
// silence; returns the decoded text (characters and word spaces).
template <class StepFn>
std::string Drive(const std::vector<Span> &spans, double unit_ms, StepFn step, std::vector<int> *events = nullptr)
{
    std::string text;
    int64_t total = 4000000, end = 0;
    for (const Span &s : spans)
        total += (int64_t)(s.units * unit_ms * 1000);
    size_t i = 0;
    int key = 0;
    for (int64_t t = 0; t < total; t += kTick_us) {
        while (i < spans.size() && t >= end) {
            key = spans[i].key;
            end += (int64_t)(spans[i].units * unit_ms * 1000);
            ++i;
        }
        if (i >= spans.size() && t >= end)
            key = 0;
        int ev = step(key);
        if (ev && events)
            events->push_back(ev);
        text += PatternToText(ev);
    }
    return text;
}

std::string Decode(CwDecoder *d, const std::vector<Span> &spans, double unit_ms, std::vector<int> *events = nullptr)
{
    return Drive(spans, unit_ms, [d](int key) { return CwDecoder_Step(d, key, kTick_us); }, events);
}

// Ideal timing of a text: dot 1, dash 3, gaps 1, 3 and 7; char_gap and
// word_gap change the sender's rhythm.
std::vector<Span> Timeline(const std::string &text, double char_gap = 3, double word_gap = 7)
{
    std::vector<Span> s{{0, 10}};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ')
            continue;
        int p = TextToPattern(text[i]);
        int n = 0;
        while ((p >> (n + 1)) != 0)
            ++n;
        for (int k = n - 1; k >= 0; --k) {
            s.push_back({1, ((p >> k) & 1) ? 3.0 : 1.0});
            if (k > 0)
                s.push_back({0, 1});
        }
        if (i + 1 < text.size())
            s.push_back({0, text[i + 1] == ' ' ? word_gap : char_gap});
    }
    return s;
}

TEST(CwDecoderTable, IsTheDisplayTable)
{
    for (int p = 1; p < 256; ++p)
        EXPECT_EQ(CwDecoder_TableCharacter(p), PatternToText(p)[0] != '\0' ? 1 : 0) << p;
    EXPECT_EQ(CwDecoder_TableCharacter(0x8000), 0);
}

// A clean sender of any speed reads right from the first character, whatever
// the setting, and the estimate shows the sender's speed.
TEST(CwDecoder, CleanSendersOfEverySpeedReadFromTheFirstCharacter)
{
    const char *text = "PARIS CQ TEST DE DL1ABC K 5NN 73 = ?";
    for (int wpm : {12, 15, 20, 25, 30, 40, 50}) {
        SCOPED_TRACE(wpm);
        CwDecoder_Reset(&g_dec, kSetting_ms);
        EXPECT_EQ(Decode(&g_dec, Timeline(text), 1200.0 / wpm), std::string(text) + " ");
        EXPECT_NEAR(CwDecoder_EstimatedWpm(&g_dec), wpm, wpm * 0.05 + 0.5);
    }
}

// A text of one kind of mark gives nothing to measure the speed by: after a
// pause it is read at the setting.
TEST(CwDecoder, MarksOfOneKindAreReadAtTheSettingAfterAPause)
{
    const struct {
        const char *text;
    } cases[] = {{"E"}, {"T"}, {"EEE"}, {"TTT"}, {"SOS"}, {"5"}, {"0"}, {"HI 5"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CwDecoder_Reset(&g_dec, kSetting_ms);
        EXPECT_EQ(Decode(&g_dec, Timeline(c.text), kSetting_ms), std::string(c.text) + " ");
    }
}

// The fixed rule joins two characters across a character gap shorter than
// two dot lengths; the adaptive decoder re-splits the run that is no character.
TEST(CwDecoder, RunThatIsNoCharacterIsSplitAtItsMostDoubtfulGap)
{
    std::vector<Span> s = Timeline("TEST QJ TEST");
    // Q (--.-) and J (.---): make the gap between them 1.8 dot lengths.
    int marks = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i].key == 1)
            ++marks;
        if (marks == 10 && s[i].key == 0) { // after the fourth mark of Q
            s[i].units = 1.8;
            break;
        }
    }
    CwDecoder_Reset(&g_dec, kSetting_ms);
    EXPECT_EQ(Decode(&g_dec, s, kSetting_ms), "TEST QJ TEST ");
}

// Hams stretch character gaps and shorten word gaps.
TEST(CwDecoder, FollowsTheSendersRhythm)
{
    const char *text = "CQ CQ DE DL1ABC DL1ABC PSE K";
    const struct {
        const char *name;
        double char_gap, word_gap;
    } cases[] = {{"long character gaps", 4, 8}, {"short word gaps", 3, 5}, {"short character gaps", 2.4, 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CwDecoder_Reset(&g_dec, kSetting_ms);
        EXPECT_EQ(Decode(&g_dec, Timeline(text, c.char_gap, c.word_gap), 40.0), std::string(text) + " ");
    }
}

// A sender that jumps from 25 to 40 wpm without a pause; after a pause the
// next one keys at 15 wpm.
TEST(CwDecoder, FollowsASpeedChange)
{
    std::vector<Span> s = Timeline("CQ CQ DE DL1ABC");
    std::vector<Span> fast = Timeline("TEST TEST");
    std::vector<Span> slow = Timeline("PSE K");
    s.push_back({0, 7});
    for (size_t i = 1; i < fast.size(); ++i)
        s.push_back({fast[i].key, fast[i].units * 30.0 / 48.0});
    s.push_back({0, 4000.0 / 48.0});
    for (size_t i = 1; i < slow.size(); ++i)
        s.push_back({slow[i].key, slow[i].units * 80.0 / 48.0});
    CwDecoder_Reset(&g_dec, kSetting_ms);
    EXPECT_EQ(Decode(&g_dec, s, 48.0), "CQ CQ DE DL1ABC TEST TEST PSE K ");
}

// Without a pause in between: 40 wpm slowing to 15 and back up to 40 wpm.
TEST(CwDecoder, FollowsASuddenSpeedChangeWithoutAPause)
{
    const struct {
        double from_ms, to_ms;
    } cases[] = {{30, 80}, {80, 30}, {48, 24}, {24, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to_ms);
        std::vector<Span> s = Timeline("CQ CQ DE DL1ABC");
        std::vector<Span> next = Timeline("PSE QRS TEST TEST");
        s.push_back({0, 7});
        for (size_t i = 1; i < next.size(); ++i)
            s.push_back({next[i].key, next[i].units * c.to_ms / c.from_ms});
        CwDecoder_Reset(&g_dec, kSetting_ms);
        std::string got = Decode(&g_dec, s, c.from_ms);
        EXPECT_EQ(got.substr(0, 16), "CQ CQ DE DL1ABC ");
        // Lost while the last marks still mix both speeds, then right again.
        EXPECT_EQ(got.substr(got.size() - 10), "TEST TEST ") << got;
    }
}

TEST(CwDecoder, EventsMarkStartsCharactersAndWordSpaces)
{
    std::vector<int> ev;
    CwDecoder_Reset(&g_dec, kSetting_ms);
    Decode(&g_dec, Timeline("TE ST"), kSetting_ms, &ev);
    // T and E are held until E shows what a dot is, so they share one start.
    const std::vector<int> want = {MORSE_EVENT_CHAR_START, 3, 2, MORSE_EVENT_WORD_SPACE, MORSE_EVENT_CHAR_START, 8,
                                   MORSE_EVENT_CHAR_START, 3, MORSE_EVENT_WORD_SPACE};
    EXPECT_EQ(ev, want);
}

TEST(CwDecoder, ContactBounceShorterThanTheDebounceChangesNothing)
{
    // "AN" with 2 ms flickers inside each dash and at each key-down.
    std::vector<Span> s = {{0, 10}, {1, 1}, {0, 1}, {1, 1}, {0, 0.04}, {1, 2}, {0, 3}, {1, 0.04}, {0, 0.04},
                           {1, 3},  {0, 1}, {1, 1}};
    CwDecoder_Reset(&g_dec, kSetting_ms);
    EXPECT_EQ(Decode(&g_dec, s, kSetting_ms), "AN ");
}

TEST(CwDecoder, OddInputStaysBounded)
{
    CwDecoder_Reset(&g_dec, kSetting_ms);
    // A 12 s key-down is a dash; sixty dots without a pause fill the run and are read.
    EXPECT_EQ(Decode(&g_dec, {{0, 10}, {1, 12000.0 / kSetting_ms}}, kSetting_ms), "T ");
    std::vector<Span> dots{{0, 10}};
    for (int i = 0; i < 60; ++i) {
        dots.push_back({1, 1});
        dots.push_back({0, 1});
    }
    CwDecoder_Reset(&g_dec, kSetting_ms);
    Decode(&g_dec, dots, kSetting_ms);
    EXPECT_EQ(g_dec.Count, 0);
    EXPECT_GT(CwDecoder_EstimatedWpm(&g_dec), 0);
    // Negative and huge tick times.
    for (int i = 0; i < 1000; ++i)
        CwDecoder_Step(&g_dec, i & 1, (i % 3) ? -5 : 2000000000);
    EXPECT_GE(g_dec.Unit_us, 8000.0f);
    EXPECT_LE(g_dec.Unit_us, 1200000.0f);
}

// Operators pause between words; pauses must not stretch the word gap until
// real word gaps are taken for character gaps.
TEST(CwDecoder, PausesBetweenWordsDoNotTeachLongerWordGaps)
{
    std::vector<Span> s{{0, 10}};
    for (int i = 0; i < 20; ++i) {
        std::vector<Span> w = Timeline("CQ TEST");
        s.insert(s.end(), w.begin() + 1, w.end());
        s.push_back({0, 2500.0 / 48.0}); // 2.5 s of thinking
    }
    CwDecoder_Reset(&g_dec, kSetting_ms);
    std::string got = Decode(&g_dec, s, 48.0);
    std::string want;
    for (int i = 0; i < 20; ++i)
        want += "CQ TEST ";
    EXPECT_EQ(got, want);
    EXPECT_LT(g_dec.Ratio[CWDEC_WORD_GAP], 8.0f);
}

// Random keying and tick times (a stalled or racing clock): every event is a
// character, a start or a word space, the record stays within its bounds.
TEST(CwDecoder, RandomKeyingKeepsEveryInvariant)
{
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    CwDecoder_Reset(&g_dec, kSetting_ms);
    int key = 0;
    for (int i = 0; i < 200000; ++i) {
        if (next() % 16 == 0)
            key ^= 1;
        uint32_t r = next();
        int tick = (r % 100 == 0) ? (int)(next() % 20000000) : (int)(r % 6000) - 100;
        int ev = CwDecoder_Step(&g_dec, key, tick);
        ASSERT_TRUE(ev == 0 || ev == MORSE_EVENT_CHAR_START || ev == MORSE_EVENT_WORD_SPACE || (ev >= 2 && ev < 512))
            << ev;
        ASSERT_GE(g_dec.Count, 0);
        ASSERT_LT(g_dec.Count, CWDEC_MAX_MARKS);
        ASSERT_GE(g_dec.Unit_us, 8000.0f);
        ASSERT_LE(g_dec.Unit_us, 1200000.0f);
    }
}

TEST(CwDecoder, NewSpeedSettingRestartsTheEstimates)
{
    CwDecoder_Reset(&g_dec, kSetting_ms);
    EXPECT_EQ(Decode(&g_dec, Timeline("PARIS"), 30.0), "PARIS ");
    EXPECT_EQ(CwDecoder_EstimatedWpm(&g_dec), 40);
    CwDecoder_SetSpeed(&g_dec, 100);
    CwDecoder_Step(&g_dec, 0, kTick_us);
    EXPECT_FLOAT_EQ(g_dec.Unit_us, 100000.0f);
    // One kind of mark again: read at the new setting.
    EXPECT_EQ(Decode(&g_dec, Timeline("EE"), 100.0), "EE ");
}

// The keyer thread's decoder step follows the setting.
class DecoderModeTest : public ::testing::Test {
protected:
    void SetUp() override { g_KeyerConfig.AdaptiveDecoder = 0; }
    void TearDown() override { g_KeyerConfig.AdaptiveDecoder = 0; }
    static std::string Run(const std::vector<Span> &spans, double unit_ms)
    {
        return Drive(spans, unit_ms, [](int key) { return StraightKeyDecoder_Step(key, kTick_us); });
    }
};

TEST_F(DecoderModeTest, SettingChoosesTheFixedOrTheAdaptiveDecoder)
{
    StraightKeyDecoder_Reset(kSetting_ms);
    EXPECT_NE(Run(Timeline("PARIS"), 30.0), "PARIS "); // 40 wpm is beyond the fixed rule at 25
    g_KeyerConfig.AdaptiveDecoder = 1;
    EXPECT_EQ(Run(Timeline("PARIS"), 30.0), "PARIS ");
    EXPECT_EQ(CwDecoder_EstimatedWpm(&g_CwDecoder), 40);
    g_KeyerConfig.AdaptiveDecoder = 0;
    EXPECT_EQ(Run(Timeline("PARIS"), 48.0), "PARIS ");
}

} // namespace
