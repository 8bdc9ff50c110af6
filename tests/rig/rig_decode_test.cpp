// The decoder's command rows, the tables, and the traffic log's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "rig_fixture.h"

using RigDecode = RigFixture;

// One frame in, one stored value and one text out.
struct DecodeCase {
    const char *frame;
    int cls;
    const char *text;
    int param;      // 0: nothing checked
    // Expected value of param after the frame; not looked at when param is 0.
    double value;
};

TEST_F(RigDecode, CommandRowsStoreAndDescribe)
{
    // The names of the 1A 05 menu items depend on the model, so it must be set before those rows
    // run.
    rc->model_id = 0x94;
    rc->traffic_options = RIGCTRL_TM_LOG;
    // The rows share one controller and run in order, so a stored value lives on into later rows.
    // Numbers are BCD: 05 50 with sign byte 01 gives -5.5 dB, and 01 28 gives 128. The expected
    // levels are worked out in whole numbers, as in 128 * 900 / 255 = 451 and 120 * 114 / 241 =
    // 56. Param 97 is expected to stay unset although its text shows the 1.
    const DecodeCase cases[] = {
        {"FE FE 00 94 03 00 40 07 07 00 FD", 3, "7074000.0 Hz", 1, 7074000},
        {"FE FE 00 94 01 03 02 FD", 4, "CWN, filter=2", 2, 0x21},
        {"FE FE 00 94 04 07 03 FD", 4, "CWNNR, filter=3", 2, 0x51},
        {"FE FE 00 94 26 00 01 00 01 FD", 4, "SelVFO:USB,FIL1,Data=0", 2, MODE_USB},
        {"FE FE 00 94 27 19 00 05 50 01 FD", 14, "ref=-5.5 dB", 23, -5.5},
        {"FE FE 00 94 27 15 00 00 50 02 00 00 FD", 14, "span=25000 Hz", 21, 25000},
        {"FE FE 00 94 27 18 00 20 FD", 14, "att=20.0 dB", 22, 20},
        {"FE FE 00 94 27 14 00 01 FD", 14, "Scope:Fixed", 20, 1},
        {"FE FE 00 94 27 1A 00 02 FD", 14, "Scope:SLOW", 26, 2},
        {"FE FE 00 94 27 15 01 00 50 02 00 00 FD", 14, "", 21, 25000}, // sub scope: ignored
        {"FE FE 00 94 27 FD", 30, "", 0, 0},
        {"FE FE 00 94 27 15 FD", 14, "Scope span ?", 0, 0},
        {"FE FE 00 94 27 15 00 FD", 14, "Scope span ?", 0, 0},
        {"FE FE 00 94 14 09 01 28 FD", 31, "CW_Pitch:128", 36, 128 * 900 / 255},
        {"FE FE 00 94 14 0A 02 55 FD", 31, "PowerSet:255", 37, 100},
        {"FE FE 00 94 14 7F 01 00 FD", 31, "0x14[7F]:100", 0, 0},
        {"FE FE 00 94 15 02 01 20 FD", 31, "SMeterLevel:120", 51, 120 * 114 / 241},
        {"FE FE 00 94 15 15 FD", 31, "SupplyVoltage ?", 0, 0},
        {"FE FE 00 94 16 02 01 FD", 31, "PreampSet:1", 60, 1},
        {"FE FE 00 94 1A 03 09 FD", 31, "FilterBW=815 Hz", 3, 815},
        {"FE FE 00 94 1A 05 00 75 01 FD", 31, "CIV_USB_echo=1", 97, PARAM_UNSET_INT},
        {"FE FE 00 94 1A 05 09 99 01 FD", 31, "Cfg[0999]=1", 0, 0},
        {"FE FE 00 94 1A 07 01 FD", 31, "IP_Plus=1", 100, 1},
        {"FE FE 00 94 1B 00 00 08 85 FD", 31, "RptrTone:88.5 Hz", 14, 88.5},
        {"FE FE 00 94 1C 00 01 FD", 31, "transmitting:1", 10, 1},
        {"FE FE 00 94 1C 04 02 FD", 31, "CIV_for_ANT:2", 95, 2},
        {"FE FE 00 94 1C 09 01 FD", 31, "TrxSt[09]", 0, 0},
        {"FE FE 00 94 11 20 FD", 6, "Attenuator:20", 113, 20},
        {"FE FE 00 94 0F 01 FD", 31, "SplitMode:1", 111, 1},
        {"FE FE 00 94 0E 12 FD", 31, "FP scan start", 0, 0},
        {"FE FE 00 94 07 D0 FD", 31, "SelVFO:D0", 0, 0},
        {"FE FE 00 94 18 00 FD", 16, "Power:OFF", 0, 0},
        {"FE FE 00 94 25 01 00 00 00 14 00 FD", 3, "UnselVFOFreq:14000000", 0, 0},
        {"FE FE 00 94 27 1E 01 02 00 00 00 07 00 00 00 20 07 00 FD", 14, "7000..7200 kHz", 0, 0},
        {"FE FE 00 94 19 00 98 FD", 2, "rig=IC-7610", 0, 0},
        {"FE FE 00 94 21 00 FD", 5, "", 0, 0},
        {"FE FE 00 94 99 FD", 30, "", 0, 0},
        {"FE FE 00 94 FD", 30, "", 0, 0},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Decode(c.frame), c.cls);
        EXPECT_EQ(LastLogText(), c.text);
        if (c.param) {
            EXPECT_DOUBLE_EQ(RigCtrl_ParamValue(rc, c.param), c.value);
        }
        if (std::string(c.frame).find("19 00 98") != std::string::npos)
            rc->model_id = 0x94; // keep the menu items of the IC-7300 for the rest
    }
    // Stored by the 27 1E row, whose bytes 01 and 02 become the indexes 0 and 1.
    EXPECT_DOUBLE_EQ(rc->fixed_edges[0][1][0], 7000000);
    EXPECT_DOUBLE_EQ(rc->fixed_edges[0][1][1], 7200000);
}

TEST_F(RigDecode, RepeatedFrequencyDoesNotCountAsAChange)
{
    Decode("FE FE 00 94 03 00 40 07 07 00 FD");
    Decode("FE FE 00 94 03 00 40 07 07 00 FD");
    // Going from unset to 7074000 counts as one change; the same value again adds none.
    EXPECT_EQ(rc->vfo_change_count, 1);
    // The 12 data bytes would read 7000000 Hz, which differs from the stored value, so a decoder
    // that took them would be caught below.
    Decode("FE FE 00 94 00 00 00 00 07 00 00 00 00 00 00 00 00 FD"); // no radio sends that many digits
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 7074000);
}

TEST_F(RigDecode, NotOkEndsTheWaitWithItsTextAndColour)
{
    rc->traffic_options = RIGCTRL_TM_LOG;
    const struct {
        int expected;
        const char *text;
    } cases[] = {{0x2714, "no scope-C/F"}, {0x2715, "no scope-span"}, {0x271E, "Rejected cmd 0x271E"},
                 {0x03, "NotOK for 0x3"}};
    for (auto &c : cases) {
        // Set by hand as if the command had just been sent. This id picks the text of the NotOK
        // line, with a general form for ids that have no text of their own.
        rc->ExpectedResponse = c.expected;
        rc->ResponseTimer = 1000;
        EXPECT_EQ(Decode("FE FE E0 94 FA FD"), RIG_MC_NOT_OK);
        EXPECT_EQ(LastLogText(), c.text);
        EXPECT_EQ(rc->ResponseTimer, 0);
        EXPECT_EQ(rc->ExpectedResponse, -1);
    }
    int pos = -1;
    char line[200];
    int type = 0;
    uint32_t rgb = 0, last = 0;
    // The loop runs from the oldest entry to the end, so last keeps the colour of the newest line,
    // the final NotOK.
    while (RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 100, &type, &rgb))
        last = rgb;
    EXPECT_EQ(last, 0xFF00FFu); // magenta
}

TEST_F(RigDecode, AwaitedReplyAndOkAreMarkedInTheLog)
{
    rc->traffic_options = RIGCTRL_TM_LOG;
    // The awaited id is the command byte times 256 plus the sub-command, here 0x19 and 0x00.
    rc->ExpectedResponse = 0x1900;
    Decode("FE FE E0 94 19 00 94 FD");
    EXPECT_EQ(rc->log[rc->log_write - 1].type, RIG_MC_RADIO_ID | RIG_TYPE_RECEIVED | RIG_TYPE_AWAITED);
    Decode("FE FE E0 94 04 03 01 FD"); // not awaited
    EXPECT_EQ(rc->log[rc->log_write - 1].type, RIG_MC_OP_MODE | RIG_TYPE_RECEIVED);
    // An OK carries the awaited mark even though FB was not the id set above.
    Decode("FE FE E0 94 FB FD");
    EXPECT_EQ(rc->log[rc->log_write - 1].type, RIG_MC_OK | RIG_TYPE_RECEIVED | RIG_TYPE_AWAITED);
}

TEST_F(RigDecode, RejectMaskKeepsWaveformsOutOfTheLogButAssemblesThem)
{
    rc->traffic_options = RIGCTRL_TM_LOG;
    // Bit 15 stands for waveform data. The mask only hides the line: the frame, a complete
    // one-fragment sweep with three amplitudes, still reaches the ring.
    rc->RejectMask = 1 << 15;
    Decode("FE FE 00 94 27 00 00 01 01 00 00 00 07 07 00 00 50 00 00 00 00 10 20 30 FD");
    EXPECT_EQ(rc->log_write, 0);
    EXPECT_EQ(ring->spectra_count.load(), 1);
}

TEST_F(RigDecode, UnwantedWaveformsAskForTheScopeToStop)
{
    // Clears the spectrum option that the fixture sets, which makes the waveform below unwanted.
    rc->options = 0;
    Decode("FE FE 00 94 27 00 00 02 11 01 02 FD");
    EXPECT_TRUE(rc->request_flags & RIGCTRL_REQ_SPECTRUM);
    // Decoding only raises the request flag; the command leaves at a poll in the running state, so
    // the test jumps there.
    rc->PollState = RIG_POLL_RUNNING;
    RigCtrl_Poll(rc);
    EXPECT_EQ(Sent(), "FE FE 94 E0 27 11 00 FD");
}

TEST(RigTables, ModelTableHasSixtyOneUniqueRows)
{
    EXPECT_EQ(RigModelTableSize, 61);
    // A set drops duplicates, so its size equals the row count only if no id or name occurs twice.
    std::set<int> ids;
    std::set<std::string> names;
    for (int i = 0; i < RigModelTableSize; ++i) {
        ids.insert(RigModelTable[i].id);
        names.insert(RigModelTable[i].name);
    }
    EXPECT_EQ((int)ids.size(), 61);
    EXPECT_EQ((int)names.size(), 61);
    char b[16];
    EXPECT_STREQ(RigCtrl_ModelName(0x94, b, sizeof b), "IC-7300");
    EXPECT_STREQ(RigCtrl_ModelName(0x99, b, sizeof b), "<99>");
    EXPECT_EQ(RigCtrl_FindModel(0x98)->caps, 0x0300);
    EXPECT_EQ(RigCtrl_FindModel(0xA4)->caps, 0x0100);
}

TEST(RigTables, ParamTableIdsAndNamesAreUniqueAndMarkedUnset)
{
    std::set<int> ids;
    std::set<std::string> names;
    for (int i = 0; i < RigParamTableSize; ++i) {
        ids.insert(RigParamTable[i].id);
        names.insert(RigParamTable[i].name);
        // Exactly one of the two pointers must be set; with both or neither, the two comparisons
        // are equal and the check fails.
        EXPECT_TRUE((RigParamTable[i].int_field != nullptr) != (RigParamTable[i].double_field != nullptr));
    }
    EXPECT_EQ((int)ids.size(), RigParamTableSize);
    EXPECT_EQ((int)names.size(), RigParamTableSize);
    std::unique_ptr<RigControl> rc(new RigControl);
    RigCtrl_Init(rc.get(), 1, nullptr, nullptr);
    EXPECT_EQ(rc->VFOfreq, PARAM_UNSET_DOUBLE);
    EXPECT_EQ(rc->OpMode, PARAM_UNSET_INT);
    EXPECT_EQ(rc->ScopeSpeed, PARAM_UNSET_INT);
    char b[16];
    EXPECT_STREQ(RigCtrl_ParamName(999, b, sizeof b), "PN[999]");
    RigCtrl_StoreParam(rc.get(), 31, 1e30); // an int row: limited, not undefined
    EXPECT_EQ(rc->RFGain, 2147483647);
    // Within the int range the fraction is cut toward zero: -7.9 becomes -7, not -8.
    RigCtrl_StoreParam(rc.get(), 31, -7.9);
    EXPECT_EQ(rc->RFGain, -7);
}

TEST(RigTables, ModeBytesRoundTripAndNames)
{
    // A code is a base mode plus flag bits: 0x10 is reverse, so CWR is 0x01 + 0x10 = 0x11 and
    // RTTYR 0x07 + 0x10 = 0x17. The 0x40 in the last check adds the NN.
    const struct {
        int byte;
        int code;
        const char *name;
    } cases[] = {{0x00, 2, "LSB"}, {0x01, 3, "USB"}, {0x02, 4, "AM"}, {0x03, 1, "CW"}, {0x04, 7, "RTTY"},
                 {0x05, 5, "FM"}, {0x06, 6, "FMW"}, {0x07, 0x11, "CWR"}, {0x08, 0x17, "RTTYR"},
                 {0x12, 8, "PSK"}, {0x13, 0x18, "PSKR"}};
    char b[RIG_MODE_NAME_SIZE];
    for (auto &c : cases) {
        EXPECT_EQ(RigCtrl_ModeFromByte(c.byte), c.code);
        EXPECT_STREQ(RigCtrl_ModeName(c.code, b, sizeof b), c.name);
        uint8_t mb, fb;
        RigCtrl_ModeToBytes(c.code, &mb, &fb);
        EXPECT_EQ(mb, c.byte);
        // None of these codes has a narrow flag, so the filter byte is 1 throughout.
        EXPECT_EQ(fb, 1);
    }
    EXPECT_EQ(RigCtrl_ModeFromByte(0x17), 0);
    EXPECT_STREQ(RigCtrl_ModeName(0, b, sizeof b), "???");
    EXPECT_STREQ(RigCtrl_ModeName(0x41, b, sizeof b), "CWNN");
}

TEST(RigTables, BcdBothWays)
{
    const uint8_t p[] = {0x00, 0x40, 0x07, 0x07, 0x00};
    // The first byte holds the lowest two digits, so 00 40 07 07 00 reads as 0007074000. The next
    // three calls start one byte later, at 40 07.
    EXPECT_DOUBLE_EQ(RigCtrl_BcdLe(p, 10), 7074000);
    EXPECT_DOUBLE_EQ(RigCtrl_BcdBe(p + 1, 4), 4007);
    EXPECT_DOUBLE_EQ(RigCtrl_BcdBe(p + 1, 3), 400);  // an odd count ignores the last low nibble
    EXPECT_DOUBLE_EQ(RigCtrl_BcdLe(p + 1, 3), 740);  // ... and the last high nibble
    const uint8_t q[] = {0xAB};
    EXPECT_DOUBLE_EQ(RigCtrl_BcdBe(q, 2), 10 * 10 + 11); // nibbles above 9 count with their value
}

// ---- the traffic log ----

TEST_F(RigDecode, LogLinesHaveTheirColumns)
{
    rc->traffic_options = RIGCTRL_TM_LOG;
    RigCtrl_Restart(rc);
    RigCtrl_Poll(rc); // sends "get radio ID" with a header request
    Decode("FE FE E0 94 19 00 94 FD");
    RigCtrl_LogInfo(rc, RIG_MC_INFO, "hello");
    int pos = -1, type = 0;
    char line[RIGCTRL_LINE_MAX + 1];
    ASSERT_TRUE(RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 100, &type, nullptr));
    EXPECT_TRUE(RigCtrl_LogWantsHeader(type));
    std::string l = line;
    EXPECT_EQ(l.size(), 100u);
    EXPECT_EQ(l.substr(0, 5), "   1 ");
    EXPECT_EQ(l[7], ':');
    EXPECT_EQ(l.substr(16, 29), "TX 007 FE FE 94 E0 19 00 FD  ");
    // The last part is set flush right: it is 25 characters long, so in a line of 100 it starts at
    // column 75.
    EXPECT_EQ(l.substr(75), "(radio ID) ; get radio ID"); // class name at W - R, R = 14 + 11
    ASSERT_TRUE(RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 100, &type, nullptr));
    EXPECT_NE(std::string(line).find("RX 008 FE FE E0 94 19 00 94 FD"), std::string::npos);
    EXPECT_NE(std::string(line).find("(radio ID) ; rig=IC-7300"), std::string::npos);
    ASSERT_TRUE(RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 100, &type, nullptr));
    // Info entries have no sequence number, so that column is blank.
    EXPECT_EQ(std::string(line).substr(0, 5), "     ");
    EXPECT_EQ(std::string(line).substr(15, 7), "  hello");
    EXPECT_FALSE(RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 100, &type, nullptr));
    char header[RIGCTRL_LINE_MAX + 1];
    RigCtrl_LogHeaderLine(RIG_TYPE_CIV, header, sizeof header, 80);
    EXPECT_EQ(std::string(header), std::string("; Nr hh:mm:ss.s tr len CiV |pre| to fm parameters..  postamble=FD   ")
                                       .append(80 - 68, ' '));
}

TEST_F(RigDecode, LongFramesShowEightyBytesAndDots)
{
    rc->traffic_options = RIGCTRL_TM_LOG;
    std::vector<uint8_t> f(120, 0x11);
    f[0] = f[1] = 0xFE;
    f[2] = 0xE0;
    f[3] = 0x94;
    f[4] = 0x99;
    f[119] = 0xFD;
    RigCtrl_Decode(rc, f.data(), (int)f.size());
    int pos = 0;
    char line[RIGCTRL_LINE_MAX + 1];
    ASSERT_TRUE(RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 255, nullptr, nullptr));
    std::string l = line;
    // The length is printed in hex: 120 bytes show as 078.
    EXPECT_EQ(l.substr(16, 7), "RX 078 ");
    EXPECT_NE(l.find(".. "), std::string::npos);
    // The entry keeps the true length although the line shows fewer bytes.
    EXPECT_EQ(rc->log[0].length, 120);
}

TEST_F(RigDecode, FullLogPausesAtEntry2047WhenConfigured)
{
    rc->traffic_options = RIGCTRL_TM_LOG | RIGCTRL_TM_PAUSE_FULL;
    for (int i = 0; i < 3000; ++i)
        Decode("FE FE E0 94 03 00 40 07 07 00 FD");
    // 2047 frames fill entries 0 to 2046, and the notice takes entry 2047 without using a sequence
    // number. The other 953 frames leave no line.
    EXPECT_EQ(rc->log_paused, 1);
    EXPECT_EQ(rc->log_write, 0);
    EXPECT_STREQ(rc->log[2047].text, "traffic monitor paused on 'full FIFO' (as configured)");
    EXPECT_EQ(rc->log_sequence, 2047);
    // Without the option the ring simply wraps.
    RigFixture::SetUp();
    rc->traffic_options = RIGCTRL_TM_LOG;
    for (int i = 0; i < 2050; ++i)
        Decode("FE FE E0 94 03 00 40 07 07 00 FD");
    EXPECT_EQ(rc->log_paused, 0);
    EXPECT_EQ(rc->log_wrapped, 1);
    // 2050 entries fill the 2048 slots and then overwrite slots 0 and 1, so slot 2 is next.
    EXPECT_EQ(rc->log_write, 2);
    int pos = -1;
    char line[120];
    ASSERT_TRUE(RigCtrl_LogReadLine(rc, &pos, line, sizeof line, 80, nullptr, nullptr));
    // Slot 2 still holds number 3, but it is the next to be written, so reading starts at slot 3
    // with number 4.
    EXPECT_EQ(std::string(line).substr(0, 5), "   4 "); // the oldest kept entry
}
