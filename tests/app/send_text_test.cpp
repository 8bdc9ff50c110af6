// Memory macros, the CQ repeat and the speed keys.
#include "app/send_text.h"
#include "app/keyer_control.h"

#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "net/net_settings.h"

#include "../keyer/sender_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct MacroCase {
    const char *text;
    int serial, cut;
    std::string want;     // expansion (speed bytes as \x80+wpm, reset \xF2)
    int used_serial, repeat_s;
    const char *unknown;
};

const MacroCase kMacros[] = {
    {"CQ <MYCALL> <mycall> K", 1, 0, "CQ DL1ABC DL1ABC K", 0, 0, ""},
    {"<CALL> 5NN <NR>", 7, 0, "OK1XYZ 5NN 007", 1, 0, ""},
    {"<CALL> 5NN <NR>", 190, 1, "OK1XYZ 5NN 1NT", 1, 0, ""},
    {"<NR>", 1234, 1, "1234", 1, 0, ""},
    {"<WPM 30>TEST<wpm:18> X", 1, 0, std::string("\x9eTEST\x92 X\xf2"), 0, 0, ""},
    {"CQ TEST <REPEAT 4>", 1, 0, "CQ TEST ", 0, 4, ""},
    {"A <FOO> B", 1, 0, "A FOO B", 0, 0, "FOO"},
    {"<WPM 99>", 1, 0, "WPM 99", 0, 0, "WPM 99"},   // beyond the speed range: as typed
    {"<REPEAT x>", 1, 0, "REPEAT x", 0, 0, "REPEAT x"},
    {"a < b > c", 1, 0, "a  b  c", 0, 0, " b "},  // any bracketed word is a macro name
    {"no closing <MYCALL", 1, 0, "no closing <MYCALL", 0, 0, ""},
    {"", 1, 0, "", 0, 0, ""},
    {"\x85\xf0x", 1, 0, "x", 0, 0, ""},            // the queue's own bytes never come from a memory
};

TEST(SendTextMacros, EveryMacroExpands)
{
    for (const MacroCase &c : kMacros) {
        SCOPED_TRACE(c.text);
        SendTextMacros m = {"dl1abc", "ok1xyz", c.serial, c.cut};
        char out[600], unknown[32];
        int used = -1, repeat = -1;
        const int n = SendText_Expand(c.text, &m, out, sizeof out, &used, &repeat, unknown, sizeof unknown);
        EXPECT_EQ(std::string(out, (size_t)n), c.want);
        EXPECT_EQ(used, c.used_serial);
        EXPECT_EQ(repeat, c.repeat_s);
        EXPECT_STREQ(unknown, c.unknown);
    }
}

class SendTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SenderFixture_Reset();
        g_KeyerConfig.SerialNumber = 1;
        g_KeyerConfig.CutNumbers = 0;
        g_KeyerConfig.SpeedStep = 2;
    }
    void TearDown() override
    {
        SendText_Stop();
        MemorySender_Stop();
        g_PaddleKeyer.Paused = 0;
    }
    static void SendUntilIdle()
    {
        for (int i = 0; i < 100000 && MemorySender_Busy(); ++i)
            MemorySender_Step(2000);
    }
};

TEST_F(SendTextTest, SerialNumberCountsUpOnlyWhenSent)
{
    snprintf(g_KeyerConfig.Memory[0], KEYER_MEMORY_SIZE, "%s", "NR <NR>");
    snprintf(g_KeyerConfig.Memory[1], KEYER_MEMORY_SIZE, "%s", "TU");
    SendText_Memory(0);
    SendUntilIdle();
    SendText_Memory(1);
    SendUntilIdle();
    SendText_Memory(0);
    SendUntilIdle();
    EXPECT_EQ(g_KeyerConfig.SerialNumber.load(), 3);
}

TEST_F(SendTextTest, CqRepeatSendsAgainAfterItsIntervalUntilAPaddleTouch)
{
    snprintf(g_KeyerConfig.Memory[2], KEYER_MEMORY_SIZE, "%s", "E<REPEAT 1>");
    SendMemory(2);
    ASSERT_TRUE(SendText_Repeating());
    SendUntilIdle();
    for (int i = 0; i < 9; ++i)
        SendText_Tick();
    EXPECT_FALSE(MemorySender_Busy()) << "0.9 s after the end: not yet";
    SendText_Tick();
    EXPECT_TRUE(MemorySender_Busy()) << "1 s after the end: again";
    MemorySender_Stop(); // what a paddle touch does in the keyer tick
    SendText_Tick();
    EXPECT_FALSE(SendText_Repeating());
    for (int i = 0; i < 20; ++i)
        SendText_Tick();
    EXPECT_FALSE(MemorySender_Busy());
}

TEST_F(SendTextTest, EscapeEndsTheRepeatAndTheText)
{
    snprintf(g_KeyerConfig.Memory[2], KEYER_MEMORY_SIZE, "%s", "TTTT<REPEAT 2>");
    SendMemory(2);
    MemorySender_Step(2000);
    SendText_Stop();
    EXPECT_FALSE(SendText_Repeating());
    MemorySender_Step(2000);
    EXPECT_EQ(g_MemorySender.KeyDown, 0);
}

TEST_F(SendTextTest, SpeedKeysStepWithinTheRange)
{
    const struct {
        int from, step, dir, want;
    } cases[] = {{25, 2, 1, 27}, {25, 5, -1, 20}, {59, 5, 1, 60}, {2, 3, -1, 1}};
    for (const auto &c : cases) {
        PaddleKeyer_SetWpm(c.from);
        g_KeyerConfig.SpeedStep = c.step;
        EXPECT_EQ(SendText_SpeedKey(c.dir), c.want);
        EXPECT_EQ(PaddleKeyer_Wpm(), c.want);
    }
}

TEST_F(SendTextTest, ALineIsQueuedPrintableWithAWordSpaceAfterIt)
{
    SendText_Line("cq\tde\x01 x", TEXTQ_SRC_STDIN);
    std::string q;
    for (int c; (c = TextSender_Take()) >= 0;)
        q += (char)c;
    EXPECT_EQ(q, "cqde x ");
}

} // namespace
