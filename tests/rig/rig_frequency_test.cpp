// Frequency entries as operators type them, the step of the arrow keys, the
// span a radio tunes, and the text of a frequency in messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rig/rig_frequency.h"

TEST(RigFrequency, EntriesReadAsOperatorsTypeThem)
{
    struct Case {
        const char *text;
        int rc;
        double hz;
    } cases[] = {
        {"14025", RIGFREQ_OK, 14025000},        // a bare number is kHz
        {"7030.5", RIGFREQ_OK, 7030500},        // kHz with a fraction
        {"472", RIGFREQ_OK, 472000},            // 630 m
        {"1840", RIGFREQ_OK, 1840000},
        {"7.030", RIGFREQ_OK, 7030000},         // a point and a whole part below 1000: MHz
        {"14.025", RIGFREQ_OK, 14025000},
        {"144.300", RIGFREQ_OK, 144300000},
        {"999.9", RIGFREQ_OK, 999900000},
        {"1000.5", RIGFREQ_OK, 1000500},        // 1000 and more with a point: kHz again
        {"0.472", RIGFREQ_OK, 472000},
        {"14,025", RIGFREQ_OK, 14025000},       // the comma is a point
        {"7M030", RIGFREQ_OK, 7030000},         // the unit in place of the point
        {"7m030", RIGFREQ_OK, 7030000},
        {"3k5", RIGFREQ_OK, 3500},
        {"10G368", RIGFREQ_OK, 10368000000.0},
        {"14.025 MHz", RIGFREQ_OK, 14025000},
        {"   7.07400 MHz", RIGFREQ_OK, 7074000}, // the field's own text
        {"14025 kHz", RIGFREQ_OK, 14025000},
        {"14025k", RIGFREQ_OK, 14025000},
        {"14025000 Hz", RIGFREQ_OK, 14025000},
        {"14025000hz", RIGFREQ_OK, 14025000},
        {"7M", RIGFREQ_OK, 7000000},
        {" 14 025 ", RIGFREQ_OK, 14025000},     // blanks between digits are ignored
        {"7030.0004", RIGFREQ_OK, 7030000},     // rounded to whole hertz
        {"", RIGFREQ_EMPTY, 0},
        {"   ", RIGFREQ_EMPTY, 0},
        {"---.----- MHz", RIGFREQ_EMPTY, 0},    // the field before the radio reported
        {"14O25", RIGFREQ_BAD, 0},              // a letter O for a zero
        {"-7030", RIGFREQ_BAD, 0},
        {"7.030.5", RIGFREQ_BAD, 0},
        {"7.0M30", RIGFREQ_BAD, 0},             // a point and an infix unit
        {"7M0M3", RIGFREQ_BAD, 0},
        {"14 MHz 5", RIGFREQ_BAD, 0},           // digits after the unit word
        {"14025Hz5", RIGFREQ_BAD, 0},
        {"MHz", RIGFREQ_EMPTY, 0},
        {"M14", RIGFREQ_BAD, 0},                // a unit before any digit
        {"14 mhzz", RIGFREQ_BAD, 0},
        {"1234567890123456", RIGFREQ_BAD, 0},   // more digits than a frequency has
    };
    for (const Case &c : cases) {
        double hz = -1, step = -1;
        EXPECT_EQ(RigFreq_Parse(c.text, 0, &hz, &step), c.rc) << "'" << c.text << "'";
        if (c.rc == RIGFREQ_OK)
            EXPECT_DOUBLE_EQ(hz, c.hz) << "'" << c.text << "'";
        else
            EXPECT_EQ(hz, 0) << "'" << c.text << "'";
    }
    std::string longer(RIGFREQ_TEXT_MAX + 1, '1');
    double hz = 0;
    EXPECT_EQ(RigFreq_Parse(longer.c_str(), 0, &hz, nullptr), RIGFREQ_BAD);
}

// The arrow keys change the digit right of the caret, in the unit the entry has.
TEST(RigFrequency, StepIsThePlaceValueOfTheDigitRightOfTheCaret)
{
    struct Case {
        const char *text;
        int caret;
        double step;
    } cases[] = {
        {"   7.07400 MHz", 7, 1000},   // just left of the kHz digit
        {"   7.07400 MHz", 8, 100},
        {"   7.07400 MHz", 3, 1000000}, // the MHz digit
        {"   7.07400 MHz", 0, 1000000}, // before every digit: the first one
        {"   7.07400 MHz", 20, 10},     // past the last digit: the last one
        {"14025", 4, 1000},             // kHz: the last digit is 1 kHz
        {"14025", 0, 10000000},
        {"7030.5", 5, 100},
        {"7M030", 2, 100000},
        {"14025000 Hz", 7, 1},
        {"7.0300001", 9, 1},            // below 1 Hz: one hertz
    };
    for (const Case &c : cases) {
        double hz = 0, step = 0;
        ASSERT_EQ(RigFreq_Parse(c.text, c.caret, &hz, &step), RIGFREQ_OK) << c.text;
        EXPECT_DOUBLE_EQ(step, c.step) << "'" << c.text << "' caret " << c.caret;
    }
}

TEST(RigFrequency, RangeOfKnownRadiosAndOfTheFrameOtherwise)
{
    struct Case {
        int id, known;
        double low, high;
    } cases[] = {
        {0x94, 1, 30e3, 74.8e6},     // IC-7300: HF and 6 m / 4 m
        {0xA2, 1, 144e6, 1300e6},    // IC-9700: VHF/UHF only
        {0xA4, 1, 30e3, 470e6},      // IC-705
        {0x04, 1, 30e3, 30e6},       // IC-735
        {0x28, 0, 10e3, 99999999},   // an old radio with the 4-byte frame
        {0x1C, 0, 10e3, 99999999},
        {0x00, 0, 10e3, 9999999999.0},
        {-1, 0, 10e3, 9999999999.0}, // not identified, no address
    };
    for (const Case &c : cases) {
        double lo = 0, hi = 0;
        EXPECT_EQ(RigFreq_Range(c.id, &lo, &hi), c.known) << c.id;
        EXPECT_DOUBLE_EQ(lo, c.low) << c.id;
        EXPECT_DOUBLE_EQ(hi, c.high) << c.id;
    }
    // The bare "14025" that once went out as 14025 Hz is no frequency of any radio here.
    double lo = 0, hi = 0;
    RigFreq_Range(-1, &lo, &hi);
    EXPECT_LT(14025.0 * 1000, hi);
    EXPECT_GT(lo, 0);
}

TEST(RigFrequency, FormatForMessages)
{
    struct Case {
        double hz;
        const char *text;
    } cases[] = {
        {14025000, "14.025 MHz"}, {7030500, "7.0305 MHz"},  {472000, "472 kHz"},
        {10368000000.0, "10.368 GHz"}, {135700, "135.7 kHz"}, {74800000, "74.800 MHz"},
    };
    for (const Case &c : cases) {
        char buf[32];
        RigFreq_Format(c.hz, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
    }
}
