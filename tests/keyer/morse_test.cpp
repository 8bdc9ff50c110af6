// Morse tables, straight-key decoder, decoder FIFO and memory sender.
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTick_us = 2000; // the keyer thread's nominal tick
const int CS = MORSE_EVENT_CHAR_START;
const int WS = MORSE_EVENT_WORD_SPACE;

// Starts from 1 and appends one bit per element, 0 for a dot and 1 for a dash, so ".-" goes 1, 2,
// 5. The leading 1 records the length: without it "." and ".." would both be 0 instead of 2 and 4.
int PatternOf(const char *elements)
{
    int p = 1;
    for (const char *e = elements; *e; ++e)
        p = p * 2 + (*e == '-');
    return p;
}

// ---- tables ----

// International Morse code, ITU-R M.1677-1, letters and figures.
const struct {
    char c;
    const char *elements;
} kItu[] = {
    {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},   {'E', "."},     {'F', "..-."},
    {'G', "--."},   {'H', "...."},  {'I', ".."},    {'J', ".---"},  {'K', "-.-"},   {'L', ".-.."},
    {'M', "--"},    {'N', "-."},    {'O', "---"},   {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},
    {'S', "..."},   {'T', "-"},     {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},
    {'Y', "-.--"},  {'Z', "--.."},  {'1', ".----"}, {'2', "..---"}, {'3', "...--"}, {'4', "....-"},
    {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."}, {'9', "----."}, {'0', "-----"},
};

TEST(MorseTables, LettersAndDigitsFollowItuM1677)
{
    for (const auto &e : kItu) {
        SCOPED_TRACE(std::string(1, e.c));
        EXPECT_EQ(TextToPattern(e.c), PatternOf(e.elements));
        EXPECT_EQ(TextToPattern((char)tolower((unsigned char)e.c)), PatternOf(e.elements));
    }
    // Literal values check the tables without going through PatternOf, so an error shared by
    // PatternOf and the tables would still show. Five dashes run 1, 3, 7, 15, 31, 63.
    EXPECT_EQ(TextToPattern('E'), 2);
    EXPECT_EQ(TextToPattern('T'), 3);
    EXPECT_EQ(TextToPattern('A'), 5);
    EXPECT_EQ(TextToPattern('0'), 63);
    EXPECT_EQ(TextToPattern('5'), 32);
}

TEST(MorseTables, PunctuationAndBlank)
{
    // The shown text is what the pattern decodes to, which need not be the character sent: ')' and
    // the prosign KN are both -.--. (1, 3, 6, 13, 27, 54), and decoding picks "^KN ".
    const struct {
        char c;
        int pattern;
        const char *shown;
    } cases[] = {
        {'=', 49, "="},  {'-', 97, "-"},  {'.', 85, "."},  {'/', 50, "/"},     {'?', 76, "?"},
        {',', 115, ","}, {':', 120, ":"}, {'(', 109, "("}, {')', 54, "^KN "}, {' ', 0x8000, " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.c));
        EXPECT_EQ(TextToPattern(c.c), c.pattern);
        EXPECT_STREQ(PatternToText(c.pattern), c.shown);
    }
}

TEST(MorseTables, UnsupportedCharactersHaveNoPattern)
{
    // The last three are negative where char is signed, so a lookup must not use the raw char as
    // an index. '+' has no pattern even though 42 (.-.-.) does decode, to "^AR ".
    for (char c : {'!', '@', '"', '\'', '\0', '\n', '+', '_', (char)0xE9, (char)0x80, (char)0xFF})
        EXPECT_EQ(TextToPattern(c), 0) << (int)(unsigned char)c;
}

TEST(MorseTables, ProsignsAndSpecialValues)
{
    // Besides the prosigns this covers the edges: 1 is the leading bit with no elements, 255 fits
    // in eight bits but has no text, and values with bit 15 set, including the negative -32768,
    // read as a blank.
    const struct {
        int value;
        const char *text;
    } cases[] = {
        {42, "^AR "}, {69, "^SK "}, {53, "^KA "}, {54, "^KN "}, {95, "^EOM "}, {106, "^NNN "}, {90, "^ANN "},
        {109, "("},   {0x8000, " "}, {0x8001, " "}, {-32768, " "}, {0x4000, ""}, {0, ""}, {1, ""},
        {256, ""},   {511, ""},     {0x7FFF, ""}, {255, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(PatternToText(c.value), c.text) << c.value;
}

TEST(MorseTables, TextToPatternGivesEachCharacterItsOwnPattern)
{
    std::map<int, char> seen;
    for (int i = 0; i < 256; ++i) {
        char c = (char)i;
        if (c >= 'a' && c <= 'z')
            continue; // same patterns as the capitals, checked above
        int p = TextToPattern(c);
        if (p == 0)
            continue;
        // emplace leaves an existing entry alone, so on a clash it->second is still the character
        // that claimed the pattern first, and the message can name both.
        auto [it, fresh] = seen.emplace(p, c);
        EXPECT_TRUE(fresh) << "'" << c << "' and '" << it->second << "' share pattern " << p;
    }
    // Letters, figures, nine punctuation marks and the blank. The count catches a character that
    // gains or loses a pattern without clashing with another.
    EXPECT_EQ(seen.size(), 26u + 10u + 9u + 1u);
}

TEST(MorseTables, PatternToTextGivesEachPatternItsOwnText)
{
    // Keyed by std::string so that texts are compared by content; const char * keys would compare
    // addresses and miss duplicates.
    std::map<std::string, int> seen;
    for (int p = 1; p < 256; ++p) {
        const char *t = PatternToText(p);
        ASSERT_NE(t, nullptr);
        if (!*t)
            continue;
        auto [it, fresh] = seen.emplace(t, p);
        EXPECT_TRUE(fresh) << "\"" << t << "\" for " << p << " and " << it->second;
    }
    // One punctuation mark fewer than in the other direction, because pattern 54 shows as "^KN "
    // and not as ')'. The seven are the prosigns, and the blank at 0x8000 lies outside the loop.
    EXPECT_EQ(seen.size(), 26u + 10u + 8u + 7u);
}

TEST(MorseTables, LettersAndDigitsRoundTrip)
{
    // Capitals only, since small letters share their patterns and come back as capitals.
    for (const char *set : {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789"})
        for (const char *c = set; *c; ++c)
            EXPECT_EQ(std::string(PatternToText(TextToPattern(*c))), std::string(1, *c));
}

// ---- straight-key decoder ----

struct KeyChange {
    // The key takes level key (1 is down) from t_ms on and holds it until the next entry.
    int t_ms, key;
};

struct TimedEvent {
    int t_ms, value;
    // Needed by EXPECT_EQ, which compares whole vectors of events, so both the time and the value
    // of an event have to match exactly.
    bool operator==(const TimedEvent &o) const { return t_ms == o.t_ms && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const TimedEvent &e) { return os << e.t_ms << "ms:0x" << std::hex << e.value << std::dec; }

// Samples the script once per tick, as the keyer thread would, and notes the events that are not 0
// with the time of the step that returned them. Entries must be in ascending time, because the
// scan stops at the first one that is not yet due.
std::vector<TimedEvent> RunDecoder(const std::vector<KeyChange> &script, int end_ms)
{
    std::vector<TimedEvent> out;
    int key = 0;
    size_t next = 0;
    for (int t = 0; t <= end_ms * 1000; t += kTick_us) {
        // Takes all changes due by now, so if several fall within one tick the decoder sees just
        // the last level.
        while (next < script.size() && script[next].t_ms * 1000 <= t)
            key = script[next++].key;
        int ev = StraightKeyDecoder_Step(key, kTick_us);
        if (ev)
            out.push_back({t / 1000, ev});
    }
    return out;
}

struct DecoderCase {
    const char *name;
    std::vector<KeyChange> script;
    // Must lie beyond the last expected event, or that event is never reached; the extra time also
    // exposes events that should not come.
    int end_ms;
    // For the 150 ms key-down the start comes at 6 ms and the release is taken at 156 ms. The dash
    // (3) is then reported at 156 + 96 = 252 ms and the word space at 156 + 240 = 396 ms.
    std::vector<TimedEvent> events;
};

// 25 wpm: dot 48 ms, dash threshold and character end 96 ms, word space 240 ms.
// Every transition is seen 6 ms late (stable for 5 ms, sampled every 2 ms).
const DecoderCase kDecoderCases[] = {
    {"150 ms key-down is a dash", {{0, 1}, {150, 0}}, 500, {{6, CS}, {252, 3}, {396, WS}}},
    {"80 ms key-down is a dot", {{0, 1}, {80, 0}}, 500, {{6, CS}, {182, 2}, {326, WS}}},
    {"90 ms pause continues the character", {{0, 1}, {80, 0}, {170, 1}, {320, 0}}, 700, {{6, CS}, {422, 5}, {566, WS}}},
    {"96 ms of silence completes the character, the next key-down starts another",
     {{0, 1}, {80, 0}, {190, 1}, {270, 0}},
     700,
     {{6, CS}, {182, 2}, {196, CS}, {372, 2}, {516, WS}}},
    {"pause shorter than 240 ms gives no word space",
     {{0, 1}, {80, 0}, {280, 1}, {360, 0}},
     800,
     {{6, CS}, {182, 2}, {286, CS}, {462, 2}, {606, WS}}},
    // Gaps are timed between the same debounced edges as marks: exactly 96 ms
    // ends the character and 240 ms makes a word space, even though the
    // key-down that ends the gap is only taken 6 ms later.
    {"94 ms pause still continues the character", {{0, 1}, {80, 0}, {174, 1}, {254, 0}}, 700, {{6, CS}, {356, 4}, {500, WS}}},
    {"96 ms pause ends the character",
     {{0, 1}, {80, 0}, {176, 1}, {256, 0}},
     700,
     {{6, CS}, {182, 2}, {184, CS}, {358, 2}, {502, WS}}},
    {"238 ms pause gives no word space",
     {{0, 1}, {80, 0}, {318, 1}, {398, 0}},
     800,
     {{6, CS}, {182, 2}, {324, CS}, {500, 2}, {644, WS}}},
    {"240 ms pause makes a word space",
     {{0, 1}, {80, 0}, {320, 1}, {400, 0}},
     800,
     {{6, CS}, {182, 2}, {326, WS}, {328, CS}, {502, 2}, {646, WS}}},
    {"bounce at the key-down that ends a gap does not shorten it",
     {{0, 1}, {80, 0}, {176, 1}, {178, 0}, {180, 1}, {260, 0}},
     700,
     {{6, CS}, {182, 2}, {186, CS}, {362, 2}, {506, WS}}},
    {"2 ms key-up bounce inside a dash is ignored", {{0, 1}, {70, 0}, {72, 1}, {150, 0}}, 500, {{6, CS}, {252, 3}, {396, WS}}},
    {"bounce at key-up only delays the edge", {{0, 1}, {150, 0}, {152, 1}, {154, 0}}, 500, {{6, CS}, {256, 3}, {400, WS}}},
    {"key-down shorter than 5 ms is ignored", {{0, 1}, {4, 0}}, 500, {}},
    {"silence gives nothing", {{0, 0}}, 1000, {}},
    {"12 s key-down saturates the timers and is still a dash", {{0, 1}, {12000, 0}}, 12500, {{6, CS}, {12102, 3}, {12246, WS}}},
};

// Found by GoogleTest when it prints the parameter; without it the struct would be dumped as raw
// bytes.
void PrintTo(const DecoderCase &c, std::ostream *os) { *os << c.name; }

class DecoderTimeline : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderTimeline, EventsFollowTheKey)
{
    // The decoder keeps its timers and partial character between calls, so each case has to start
    // from a reset. The argument is the dot length in ms that the expected times are based on.
    StraightKeyDecoder_Reset(48);
    EXPECT_EQ(RunDecoder(GetParam().script, GetParam().end_ms), GetParam().events);
}

// GoogleTest accepts only letters, digits and underscores here, so "key-down" becomes "key_down".
// The results must stay unique within the suite: two case names that differ only in punctuation
// would collide.
std::string DecoderCaseName(const ::testing::TestParamInfo<DecoderCase> &info)
{
    std::string s;
    for (const char *p = info.param.name; *p; ++p)
        s += (isalnum((unsigned char)*p) ? *p : '_');
    return s;
}

INSTANTIATE_TEST_SUITE_P(Decoder, DecoderTimeline, ::testing::ValuesIn(kDecoderCases), DecoderCaseName);

// ---- decoder FIFO ----

class DecoderFifoTest : public ::testing::Test {
protected:
    // The FIFO is global and would otherwise carry entries from one test into the next.
    void SetUp() override { DecoderFifo_Clear(); }
};

// The read position belongs to the caller and Get advances it, so reading through a takes nothing
// away from b. Get returns 0 when there is nothing new, which is why 0 can't be a stored value.
TEST_F(DecoderFifoTest, DeliversCharactersAndWordSpacesInOrderToEachReader)
{
    int a = 0, b = 0;
    EXPECT_EQ(DecoderFifo_Get(&a), 0);
    EXPECT_EQ(DecoderFifo_Put(5), 1);
    EXPECT_EQ(DecoderFifo_Put(255), 1);
    EXPECT_EQ(DecoderFifo_Put(WS), 1);
    for (int *idx : {&a, &b}) {
        EXPECT_EQ(DecoderFifo_Get(idx), 5);
        EXPECT_EQ(DecoderFifo_Get(idx), 255);
        EXPECT_EQ(DecoderFifo_Get(idx), WS);
        EXPECT_EQ(DecoderFifo_Get(idx), 0);
    }
}

TEST_F(DecoderFifoTest, IgnoresValuesThatAreNotCharactersOrWordSpaces)
{
    int r = 0;
    // Character starts are refused too, so readers see finished characters and word spaces. The
    // last value works out to 0x7FFB: positive, above 255 and without bit 15.
    for (int v : {0, CS, 256, 0x2000, -5 & 0x7FFF})
        EXPECT_EQ(DecoderFifo_Put(v), 0) << v;
    EXPECT_EQ(DecoderFifo_Get(&r), 0);
    EXPECT_EQ(DecoderFifo_Get(nullptr), 0);
}

TEST_F(DecoderFifoTest, WrapsAroundAndLappedReaderGetsOnlyWrittenValues)
{
    int r = 0;
    for (int round = 0; round < 3; ++round) { // wraps the 8 entries several times
        for (int i = 1; i <= 5; ++i)
            DecoderFifo_Put(round * 10 + i);
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(DecoderFifo_Get(&r), round * 10 + i);
        EXPECT_EQ(DecoderFifo_Get(&r), 0);
    }
    // Eleven writes with no read overrun the eight entries, so the reader loses some values. The
    // rounds above wrote at most 25, so a leftover entry from them would fail the lower bound of
    // 101.
    for (int i = 1; i <= 11; ++i)
        DecoderFifo_Put(100 + i);
    int got = 0, e;
    while ((e = DecoderFifo_Get(&r)) != 0) {
        EXPECT_GE(e, 101);
        EXPECT_LE(e, 111);
        ++got;
    }
    EXPECT_LE(got, DECODER_FIFO_SIZE);
}

TEST_F(DecoderFifoTest, ClearEmptiesItForReadersAtAnyIndex)
{
    int r1 = 0, r2 = 0;
    for (int i = 1; i <= 6; ++i)
        DecoderFifo_Put(i);
    EXPECT_EQ(DecoderFifo_Get(&r1), 1);
    DecoderFifo_Clear();
    EXPECT_EQ(DecoderFifo_Get(&r1), 0);
    EXPECT_EQ(DecoderFifo_Get(&r2), 0);
    // An index that did not come from reading. After a clear it must see an empty FIFO as well,
    // and then receive the next value exactly like the others.
    int stale = 5;
    EXPECT_EQ(DecoderFifo_Get(&stale), 0);
    DecoderFifo_Put(42);
    EXPECT_EQ(DecoderFifo_Get(&r1), 42);
    EXPECT_EQ(DecoderFifo_Get(&r2), 42);
    EXPECT_EQ(DecoderFifo_Get(&stale), 42);
}

// One writer thread, one reader thread: run under ThreadSanitizer to catch races.
TEST_F(DecoderFifoTest, ConcurrentWriterAndReaderSeeOnlyWrittenValues)
{
    std::atomic<int> done{0};
    std::thread writer([&] {
        for (int i = 0; i < 20001; ++i) {
            // Cycles through 1 to 255, the valid characters, and avoids 0, which the reader would
            // take for an empty FIFO.
            DecoderFifo_Put(1 + i % 255);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
        done = 1;
    });
    // Plain ints are enough, because r and bad are used by the reading thread alone.
    int r = 0, bad = 0;
    auto check = [&](int e) {
        if (e < 1 || e > 255)
            ++bad;
    };
    while (!done.load()) {
        int e = DecoderFifo_Get(&r);
        if (e)
            check(e);
    }
    writer.join();
    // Picks up what was written between the last Get in the loop and the end of the writer. Values
    // may be missed when the writer laps the reader, so the range is checked and not the number
    // received.
    for (int e; (e = DecoderFifo_Get(&r)) != 0;)
        check(e);
    EXPECT_EQ(bad, 0);
}

// ---- memory sender ----

struct SendResult {
    // up_us[i - 1] is the gap before down_us[i]; the silence before the first key-down and after
    // the last key-up is not stored.
    std::vector<int> down_us, up_us; // key-down lengths, key-up lengths between them
    std::vector<int> events;
    // Stays -1 if the sender is still busy when the time limit is reached.
    long long idle_at_us = -1; // time of the step after which the sender was idle
    long long first_down_us = -1;
    long long total_down_us = 0;
    std::vector<long long> edges_us; // every key edge, down first
};

// Steps a sender that has already been started until it is idle or limit_ms has passed, and turns
// changes of KeyDown into lengths. Times count from the first step made here, not from
// MemorySender_Start.
SendResult RunSender(int tick_us, int limit_ms)
{
    SendResult out;
    // Assumes key up. A key still down from earlier steps leaves no trace if the first step here
    // releases it.
    int prev = 0;
    long long edge = 0;
    for (long long t = 0; t <= (long long)limit_ms * 1000; t += tick_us) {
        int ev = MemorySender_Step(tick_us);
        if (ev)
            out.events.push_back(ev);
        int key = g_MemorySender.KeyDown;
        if (key != prev) {
            out.edges_us.push_back(t);
            if (key) {
                if (out.first_down_us < 0)
                    out.first_down_us = t;
                else
                    out.up_us.push_back((int)(t - edge));
            } else {
                out.down_us.push_back((int)(t - edge));
                out.total_down_us += t - edge;
            }
            edge = t;
            prev = key;
        }
        // Tested after the key is examined, so an edge made by the final step is still recorded.
        if (!MemorySender_Busy()) {
            out.idle_at_us = t;
            break;
        }
    }
    return out;
}

// Dots, dashes and gaps read back at the nominal lengths: ' ' between
// characters, " / " between words.
std::string ToMorse(const SendResult &r, int dot_us)
{
    // The limits sit midway between nominal lengths: 2 dots between 1 and 3, 5 dots between 3 and
    // 7. An edge moved to a neighbouring tick therefore doesn't change the reading.
    std::string s;
    for (size_t i = 0; i < r.down_us.size(); ++i) {
        if (i > 0) {
            int gap = r.up_us[i - 1];
            if (gap >= 5 * dot_us)
                s += " / ";
            else if (gap >= 2 * dot_us)
                s += ' ';
        }
        s += r.down_us[i] >= 2 * dot_us ? '-' : '.';
    }
    return s;
}

class MemorySenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sender and speed are global. Stopping drops any text left over, and 48 ms dots are what
        // tests rely on when they set no speed.
        MemorySender_Stop();
        PaddleKeyer_Init(48);
    }
    void TearDown() override { MemorySender_Stop(); }
};

struct SendCase {
    // An unsupported character ends the text: "CQ!DE" is expected to key the same as "CQ!".
    const char *text;
    int wpm;
    int tick_us;
    const char *morse;
    // Includes the closing gap, 3 dots after a character or 7 after a trailing space. "ab5" is 5 +
    // 3 + 9 + 3 + 9 + 3 = 32; "PARIS " is 43 + 7 = 50.
    int total_dots; // from the first key-down to idle
};

const SendCase kSendCases[] = {
    {"PARIS ", 20, 2000, ".--. .- .-. .. ...", 50},
    {"paris ", 45, 2000, ".--. .- .-. .. ...", 50}, // 27 ms dots fall between ticks
    {"PARIS ", 25, 2300, ".--. .- .-. .. ...", 50},
    {"ab5", 25, 2000, ".- -... .....", 32},
    {"CQ!", 25, 2000, "-.-. --.-", 30},
    {"CQ!DE", 25, 2000, "-.-. --.-", 30},
    {"CQ DE", 45, 2000, "-.-. --.- / -.. .", 48},
    {"=?/", 25, 2000, "-...- ..--.. -..-.", 50},
};

// Nominal key edges (us) of a dot-dash text as ToMorse writes it.
std::vector<long long> NominalEdges(const char *morse, int dot_us)
{
    // Down and up edges alternate, starting with a key-down at 0. With 48 ms dots ".-" gives 0,
    // 48000, 96000 and 240000.
    std::vector<long long> edges;
    long long t = 0;
    for (const char *m = morse; *m; ++m) {
        if (*m == ' ') {
            // A word gap is written as " / ". Skipping two characters here and one more in the
            // loop header passes all three, so the second blank isn't counted as a character gap.
            if (m[1] == '/') {
                t += 6LL * dot_us; // 1 already counted after the element, 7 in all
                m += 2;
            } else {
                t += 2LL * dot_us; // character gap: 3 with the element gap
            }
            continue;
        }
        edges.push_back(t);
        t += (*m == '-' ? 3LL : 1LL) * dot_us;
        edges.push_back(t);
        t += dot_us; // element gap
    }
    return edges;
}

TEST_F(MemorySenderTest, SendsTextWithEveryEdgeOnTheTickNearestItsNominalTime)
{
    for (const SendCase &c : kSendCases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.wpm) + " wpm, tick " + std::to_string(c.tick_us));
        PaddleKeyer_SetSpeed(DotTimeFromWpm(c.wpm));
        int dot_us = DotTimeFromWpm(c.wpm) * 1000;
        ASSERT_EQ(MemorySender_Start(c.text), 1);
        SendResult r = RunSender(c.tick_us, 20000);
        EXPECT_EQ(ToMorse(r, dot_us), c.morse);
        std::vector<long long> want = NominalEdges(c.morse, dot_us);
        // Has to stop the test on a mismatch, because the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ(r.edges_us.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // Half a tick applies to late edges as much as to the first, so rounding must not add
            // up. A 27 ms edge with 2 ms ticks may fall at 26 or 28 ms, and the next nominal edge
            // is still at 54 ms.
            EXPECT_LE(std::llabs(r.edges_us[i] - want[i]), c.tick_us / 2) << "edge " << i;
        }
        EXPECT_LE(std::llabs(r.idle_at_us - (long long)c.total_dots * dot_us), c.tick_us / 2);
        EXPECT_EQ(g_MemorySender.KeyDown, 0);
    }
}

TEST_F(MemorySenderTest, ParisAt20WpmIsExactlyFiftyDots)
{
    PaddleKeyer_SetSpeed(DotTimeFromWpm(20));
    ASSERT_EQ(MemorySender_Start("PARIS "), 1);
    SendResult r = RunSender(kTick_us, 10000);
    // Exact equality works because a 60 ms dot is a whole number of 2 ms ticks. The key is down
    // for 8 + 4 + 5 + 2 + 3 = 22 dots.
    EXPECT_EQ(r.idle_at_us, 50 * 60000);
    EXPECT_EQ(r.total_down_us, 22 * 60000);
}

TEST_F(MemorySenderTest, EventsMarkCharacterStartsAndEnds)
{
    ASSERT_EQ(MemorySender_Start("PA RIS"), 1);
    SendResult r = RunSender(kTick_us, 10000);
    // A start, then the finished pattern, for each character: P is 1, 2, 5, 11, 22. The blank
    // between the words adds no event of its own.
    std::vector<int> want = {CS, 22, CS, 5, CS, 10, CS, 4, CS, 8};
    EXPECT_EQ(r.events, want);
}

TEST_F(MemorySenderTest, EmptyTextSendsNothing)
{
    ASSERT_EQ(MemorySender_Start(""), 1);
    // Even an empty text counts as busy until a step has taken it over; that first step, at time
    // 0, makes the sender idle. A null pointer behaves the same way below.
    EXPECT_EQ(MemorySender_Busy(), 1);
    SendResult r = RunSender(kTick_us, 1000);
    EXPECT_EQ(r.idle_at_us, 0);
    EXPECT_TRUE(r.down_us.empty());
    EXPECT_EQ(r.first_down_us, -1);
    ASSERT_EQ(MemorySender_Start(nullptr), 1);
    EXPECT_EQ(RunSender(kTick_us, 1000).idle_at_us, 0);
}

TEST_F(MemorySenderTest, LongTextIsCutAt255Characters)
{
    std::string text(300, 'E');
    PaddleKeyer_SetSpeed(DotTimeFromWpm(50));
    ASSERT_EQ(MemorySender_Start(text.c_str()), 1);
    // The limit must not be what cuts the text. An E takes 4 dots of 24 ms, 96 ms in all, so even
    // 300 of them would need just 28.8 s.
    SendResult r = RunSender(kTick_us, 60000);
    // E is a single dot, so the number of key-downs equals the number of characters sent.
    EXPECT_EQ(r.down_us.size(), (size_t)MEMSEND_TEXT_MAX);
}

TEST_F(MemorySenderTest, StopEndsSendingAtOnceWithKeyUp)
{
    ASSERT_EQ(MemorySender_Start("TTT"), 1);
    // 20 ms into the first dash, which lasts 144 ms, so the key is certain to be down when the
    // stop comes.
    for (int i = 0; i < 10; ++i)
        MemorySender_Step(kTick_us);
    ASSERT_EQ(g_MemorySender.KeyDown, 1);
    MemorySender_Stop();
    EXPECT_EQ(MemorySender_Busy(), 0);
    EXPECT_EQ(g_MemorySender.KeyDown, 0);
    // 400 ms is longer than a whole T with its gap (288 ms), so a sender that carried on would key
    // again within this loop.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(MemorySender_Step(kTick_us), 0);
        EXPECT_EQ(g_MemorySender.KeyDown, 0);
    }
}

TEST_F(MemorySenderTest, NewTextWhileSendingReplacesItAfterACharacterGap)
{
    ASSERT_EQ(MemorySender_Start("EEEE"), 1);
    for (int t = 0; t < 20; t += 2) // dot keyed from 0 ms
        MemorySender_Step(kTick_us);
    ASSERT_EQ(g_MemorySender.KeyDown, 1);
    ASSERT_EQ(MemorySender_Start("T"), 1);
    EXPECT_EQ(MemorySender_Start("M"), 0); // the first replacement has not been taken over yet
    SendResult r = RunSender(kTick_us, 2000);
    // Key up at once (the step at 20 ms), 144 ms character gap, one dash, end.
    ASSERT_EQ(r.down_us.size(), 1u);
    // Times count from the step at 20 ms, which is time 0 for RunSender. Gap, dash and closing gap
    // last 3 dots each, hence idle after 3 * 144 ms.
    EXPECT_EQ(r.first_down_us, 144000);
    EXPECT_EQ(r.down_us[0], 144000);
    EXPECT_EQ(r.idle_at_us, 144000 * 3);
}

// Before the first step nothing has been keyed, so a second text is accepted and simply replaces
// the first, and it starts at 0 with no character gap ahead of it.
TEST_F(MemorySenderTest, SecondStartBeforeTheFirstStepWins)
{
    ASSERT_EQ(MemorySender_Start("EEEE"), 1);
    ASSERT_EQ(MemorySender_Start("T"), 1);
    SendResult r = RunSender(kTick_us, 2000);
    EXPECT_EQ(ToMorse(r, 48000), "-");
    EXPECT_EQ(r.first_down_us, 0);
}

TEST_F(MemorySenderTest, StopDropsAWaitingReplacement)
{
    ASSERT_EQ(MemorySender_Start("EEEE"), 1);
    // This step takes over the first text, so the next Start leaves a replacement waiting. Stop
    // has to drop both; otherwise the step after it would bring the T back.
    MemorySender_Step(kTick_us);
    ASSERT_EQ(MemorySender_Start("T"), 1);
    MemorySender_Stop();
    EXPECT_EQ(MemorySender_Busy(), 0);
    MemorySender_Step(kTick_us);
    EXPECT_EQ(g_MemorySender.KeyDown, 0);
    EXPECT_EQ(MemorySender_Busy(), 0);
}

// The sender keyed into the straight-key decoder reads back as the text.
TEST_F(MemorySenderTest, DecoderReadsBackWhatTheSenderKeys)
{
    // With 48 ms dots the gaps of 48, 144 and 336 ms fall on the right sides of the decoder's 96
    // and 240 ms limits. Small letters come back as capitals.
    const char *text = "CQ DE DL1ABC 5nn = tu";
    StraightKeyDecoder_Reset(48);
    ASSERT_EQ(MemorySender_Start(text), 1);
    std::string decoded;
    for (int t = 0; t < 30000 * 1000; t += kTick_us) {
        MemorySender_Step(kTick_us);
        int ev = StraightKeyDecoder_Step(g_MemorySender.KeyDown, kTick_us);
        // Steps without an event return 0, which PatternToText turns into an empty string, so the
        // result can be appended unconditionally.
        decoded += PatternToText(ev);
        // The sender is idle 144 ms after its last key-up, but the decoder reports the word space
        // only after 240 ms. Waiting for both gives the trailing blank in the expected text.
        if (!MemorySender_Busy() && (ev & WS))
            break;
    }
    EXPECT_EQ(decoded, "CQ DE DL1ABC 5NN = TU ");
}

// The user-interface thread starts texts while the keyer thread steps the
// sender; run under ThreadSanitizer to catch races in the hand-over.
TEST_F(MemorySenderTest, StartFromAnotherThreadWhileSteppingIsRaceFree)
{
    PaddleKeyer_SetSpeed(1); // 1 ms dots: many texts end during the test
    std::atomic<int> stop{0};
    std::atomic<int> badKey{0};
    std::thread keyer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            MemorySender_Step(500);
            int k = g_MemorySender.KeyDown;
            if (k != 0 && k != 1)
                badKey = 1;
        }
    });
    const char *texts[] = {"E", "TEST", "CQ CQ", "", "5"};
    int accepted = 0;
    for (int i = 0; i < 5000; ++i) {
        // Start returns 0 while an earlier replacement is still waiting, so how many texts are
        // accepted depends on thread timing; the test can only ask for more than none.
        accepted += MemorySender_Start(texts[i % 5]);
        if (i % 16 == 0)
            std::this_thread::yield();
    }
    stop = 1;
    // The thread uses stop and badKey by reference and must have ended before they go out of
    // scope; destroying a std::thread that is still joinable would also terminate the program.
    keyer.join();
    EXPECT_EQ(badKey.load(), 0);
    EXPECT_GT(accepted, 0);
}

} // namespace
