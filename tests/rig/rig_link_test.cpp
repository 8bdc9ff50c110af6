// CI-V link: frame assembly, reply ids, sending, set frequency / mode, the
// polling state machine with a scripted radio, timeouts and the watchdog.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rig_fixture.h"

// Plays the radio's side of the CI-V link and checks what the controller sends and stores. Radio
// hands bytes to the frame assembly at once, RadioViaFifo leaves them for the next RigCtrl_Poll,
// and Sent drains the transmit FIFO, so it shows only what was written since the last call.
// RigCtrl_Restart begins the sequence of queries, and one poll is one tick, in which a command may
// go out or a wait runs down. RunSequence answers the commands through Answer until the running
// state is reached; the silent-radio test polls without answering.
TEST(RigResponseId, FollowsTheCommandTable)
{
    struct Case {
        const char *frame;
        // Commands with a sub-command give both bytes, so 27 15 becomes 0x2715; for 03, 04 and 11
        // the next byte is data and the id is the command alone. -2 means the frame has no command
        // byte.
        int id;
    } cases[] = {
        {"FE FE E0 FD", -2},
        {"FE FE E0 94 FD", -2},
        {"FE FE E0 94 FB FD", 0xFB},
        {"FE FE E0 94 19 00 94 FD", 0x1900},
        {"FE FE E0 94 03 00 40 07 07 00 FD", 0x03},
        {"FE FE E0 94 27 15 00 00 50 02 00 00 FD", 0x2715},
        {"FE FE E0 94 1A 05 00 75 01 FD", 0x1A05},
        {"FE FE E0 94 04 03 01 FD", 0x04},
        {"FE FE E0 94 11 20 FD", 0x11},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = Hex(c.frame);
        EXPECT_EQ(RigCtrl_ResponseId(f.data(), (int)f.size()), c.id) << c.frame;
    }
}

using RigLink = RigFixture;

TEST_F(RigLink, AssemblyRestartsOnFeFeAndDecodesOnlyFramesForUs)
{
    // The frame cut off by the restart leaves no trace, and a frame to address 00 is accepted just
    // like one to E0.
    Radio("FE FE E0 94 03 00 FE FE 00 94 03 00 40 07 07 00 FD"); // FE FE in the middle restarts
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 7074000.0);
    Radio("FE FE 98 E1 03 00 00 00 14 00 FD"); // another radio to another controller
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 7074000.0);
    Radio("12 34 FD 00 FE 00 FD"); // bytes outside any frame
    Radio("FE FE E0 94 00 00 00 01 14 00 FD");
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 14010000.0);
    EXPECT_EQ(rc->vfo_change_count, 2);
}

TEST_F(RigLink, AFrameCutAtTheBufferEndIsDroppedNotDecoded)
{
    std::string run = "FE FE E0 94 00";
    // This is more than the buffer holds, so the closing FD comes too late. The frame counts as
    // one overflow, not one per lost byte.
    for (int i = 0; i < RIGCTRL_RX_BUFFER + 10; ++i)
        run += " 11";
    Radio(run + " FD");
    EXPECT_EQ(rc->VFOfreq, PARAM_UNSET_DOUBLE);
    EXPECT_EQ(rc->rx_overflows, 1u);
    Radio("FE FE E0 94 03 00 40 07 07 00 FD"); // the next frame is fine again
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 7074000.0);
}

TEST_F(RigLink, SetFrequencySendsTenOrEightBcdDigits)
{
    struct Case {
        int model;
        double hz;
        const char *frame;
    } cases[] = {
        {0x94, 7074000.4, "FE FE 94 E0 05 00 40 07 07 00 FD"},
        {0x94, 1234567890.0, "FE FE 94 E0 05 90 78 56 34 12 FD"},
        {0x28, 7074000.4, "FE FE 94 E0 05 00 40 07 07 FD"},
        {0x04, 7074000.0, "FE FE 94 E0 05 00 40 07 07 FD"},
        {0x1C, 7074000.0, "FE FE 94 E0 05 00 40 07 07 FD"},
    };
    for (const Case &c : cases) {
        rc->model_id = c.model;
        EXPECT_EQ(RigCtrl_SetFrequency(rc, c.hz), 1);
        EXPECT_EQ(Sent(), c.frame) << c.hz;
        EXPECT_DOUBLE_EQ(rc->VFOfreq, c.hz);
        Radio("FE FE E0 94 FB FD"); // the radio's OK frees the link for the next set
    }
    // Outside ten digits: refused, nothing sent, the display keeps its value.
    EXPECT_EQ(RigCtrl_SetFrequency(rc, -1.0), 0);
    EXPECT_EQ(RigCtrl_SetFrequency(rc, 1e10), 0);
    EXPECT_EQ(Sent(), "");
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 7074000.0);
}

TEST_F(RigLink, SetModeBytesForEveryModeCode)
{
    struct Case {
        int code;
        const char *frame;
    } cases[] = {
        {MODE_CW, "FE FE 94 E0 06 03 01 FD"}, {MODE_CW | MODE_NARROW, "FE FE 94 E0 06 03 02 FD"},
        {MODE_CW | MODE_VERY_NARROW, "FE FE 94 E0 06 03 03 FD"}, {MODE_CW | MODE_REVERSE, "FE FE 94 E0 06 07 01 FD"},
        {MODE_LSB, "FE FE 94 E0 06 00 01 FD"}, {MODE_USB, "FE FE 94 E0 06 01 01 FD"},
        {MODE_AM, "FE FE 94 E0 06 02 01 FD"}, {MODE_FM, "FE FE 94 E0 06 05 01 FD"},
        {MODE_WFM, "FE FE 94 E0 06 06 01 FD"}, {MODE_RTTY, "FE FE 94 E0 06 04 01 FD"},
        {MODE_RTTY | MODE_REVERSE, "FE FE 94 E0 06 08 01 FD"}, {MODE_PSK, "FE FE 94 E0 06 12 01 FD"},
        {MODE_PSK | MODE_REVERSE, "FE FE 94 E0 06 13 01 FD"}, {0, "FE FE 94 E0 06 03 01 FD"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RigCtrl_SetMode(rc, c.code), 1);
        EXPECT_EQ(Sent(), c.frame) << c.code;
        EXPECT_GT(rc->set_wait, 0); // the radio's answer is awaited
        EXPECT_EQ(rc->OpMode, c.code);
        Radio("FE FE E0 94 FB FD");
        EXPECT_EQ(rc->set_wait, 0);
    }
}

TEST_F(RigLink, RequestsDuringAPollAreHeldAndSentInTheRunningState)
{
    RigCtrl_Restart(rc);
    RigCtrl_Poll(rc); // "get radio ID", reply awaited
    Sent();
    EXPECT_EQ(RigCtrl_SetFrequency(rc, 3550000), 1);
    EXPECT_EQ(RigCtrl_SetMode(rc, MODE_LSB), 0);
    EXPECT_EQ(Sent(), "");
    Radio("FE FE E0 94 03 00 00 00 14 00 FD"); // a report does not overwrite the held value
    Radio("FE FE E0 94 04 01 01 FD");
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 3550000);
    EXPECT_EQ(rc->OpMode, MODE_LSB);
    rc->PollState = RIG_POLL_RUNNING;
    rc->ResponseTimer = 0;
    RigCtrl_Poll(rc);
    EXPECT_EQ(Sent(), "FE FE 94 E0 05 00 00 55 03 00 FD");
    RigCtrl_Poll(rc);
    EXPECT_EQ(Sent(), ""); // one set on the link at a time
    Radio("FE FE E0 94 FB FD"); // its OK sends the next at once
    EXPECT_EQ(Sent(), "FE FE 94 E0 06 00 01 FD");
    EXPECT_EQ(rc->request_flags & (RIGCTRL_REQ_FREQ | RIGCTRL_REQ_MODE), 0);
}

// A radio that answers every poll like the simulator; ng: ids answered FA.
static std::string Answer(const std::vector<uint8_t> &f, const std::vector<int> &ng, bool scope)
{
    if (f.size() < 6)
        return "";
    // More than six bytes means something follows the command: 27 15 gives 0x2715, while a bare 03
    // stays 0x03. An entry in ng can therefore name one sub-command or, through f[4], a whole
    // command.
    const int id = f.size() > 6 ? f[4] * 256 + f[5] : f[4];
    for (int n : ng)
        if (n == id || n == f[4])
            return "FE FE E0 94 FA FD";
    switch (f[4]) {
    case 0x19: return "FE FE E0 94 19 00 94 FD";
    case 0x03: return "FE FE E0 94 03 00 40 07 07 00 FD";
    case 0x04: return "FE FE E0 94 04 03 01 FD";
    case 0x27:
        if (!scope)
            return "FE FE E0 94 FA FD";
        switch (f[5]) {
        case 0x14: return "FE FE E0 94 27 14 00 00 FD";
        case 0x15: return "FE FE E0 94 27 15 00 00 50 02 00 00 FD";
        case 0x16: return "FE FE E0 94 27 16 00 01 FD";
        case 0x18: return "FE FE E0 94 27 18 00 10 FD";
        case 0x19: return "FE FE E0 94 27 19 00 05 50 01 FD";
        default: return "FE FE E0 94 FB FD";
        }
    default: return "FE FE E0 94 FB FD";
    }
}

struct Walk {
    std::vector<std::string> sent; // frames in order
    int ticks = 0;
};

static Walk RunSequence(RigFixture &fx, const std::vector<int> &ng, bool scope, int max_ticks = 200)
{
    Walk w;
    RigCtrl_Restart(fx.rc);
    while (w.ticks < max_ticks && fx.rc->PollState != RIG_POLL_RUNNING) {
        RigCtrl_Poll(fx.rc);
        ++w.ticks;
        std::vector<uint8_t> out = Hex(fx.Sent());
        size_t start = 0;
        // One drain may hold several frames, so they are split after each FD and answered one by
        // one. A reply goes into the RX FIFO and is taken at the next poll.
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] == 0xFD) {
                std::vector<uint8_t> frame(out.begin() + (long)start, out.begin() + (long)i + 1);
                w.sent.push_back(ToHex(frame));
                fx.RadioViaFifo(Answer(frame, ng, scope));
                start = i + 1;
            }
    }
    return w;
}

TEST_F(RigLink, PollingIdentifiesReadsAndSetsUpTheScope)
{
    Walk w = RunSequence(*this, {}, true);
    const std::vector<std::string> expect = {
        "FE FE 94 E0 19 00 FD", "FE FE 94 E0 03 FD", "FE FE 94 E0 04 FD", "FE FE 94 E0 27 14 00 FD",
        "FE FE 94 E0 27 15 00 FD", "FE FE 94 E0 27 16 00 FD", "FE FE 94 E0 27 18 00 FD",
        "FE FE 94 E0 27 19 00 FD", "FE FE 94 E0 27 1A 00 00 FD", "FE FE 94 E0 27 11 01 FD",
    };
    EXPECT_EQ(w.sent, expect);
    EXPECT_EQ(rc->PollState, RIG_POLL_RUNNING);
    EXPECT_EQ(rc->model_id, 0x94);
    EXPECT_EQ(rc->model_caps, 0x0500);
    EXPECT_DOUBLE_EQ(rc->VFOfreq, 7074000);
    EXPECT_EQ(rc->OpMode, MODE_CW);
    // With 0 in the 27 14 reply and 1 in the 27 16 reply, the mode ends at 2.
    EXPECT_EQ(rc->ScopeMode, 2);
    EXPECT_DOUBLE_EQ(rc->ScopeSpan, 25000);
    EXPECT_DOUBLE_EQ(rc->ScopeAtt, 10);
    EXPECT_DOUBLE_EQ(rc->ScopeRef, -5.5);
    EXPECT_EQ(rc->timeouts, 0u);
    // Ten commands whose replies are ready at the next poll need no waiting; a single timeout
    // would already take about 30 ticks.
    EXPECT_LT(w.ticks, 15);
}

TEST_F(RigLink, NgRepliesEndTheWaitAndARadioWithoutScopeStillRuns)
{
    Walk w = RunSequence(*this, {}, false);
    EXPECT_EQ(rc->PollState, RIG_POLL_RUNNING);
    EXPECT_EQ(rc->timeouts, 0u);
    EXPECT_EQ(rc->not_ok, 7u); // five queries, speed, start
    EXPECT_LT(w.ticks, 15);
}

TEST_F(RigLink, ASilentRadioCostsOneTimeoutPerPollAndTheSequenceGoesOn)
{
    RigCtrl_Restart(rc);
    std::vector<int> send_ticks;
    // Ten unanswered commands at 31 ticks each take about 310 ticks, so 400 is enough to reach the
    // running state.
    for (int t = 0; t < 400 && rc->PollState != RIG_POLL_RUNNING; ++t) {
        RigCtrl_Poll(rc);
        if (!Sent().empty())
            send_ticks.push_back(t);
    }
    EXPECT_EQ(rc->PollState, RIG_POLL_RUNNING);
    ASSERT_GE(send_ticks.size(), 3u);
    EXPECT_EQ(send_ticks[1] - send_ticks[0], 31); // 1500 nominal ms at 50 per tick, then the next state
    EXPECT_EQ(rc->timeouts, 10u); // ID, freq, mode, five scope queries, speed, start
    // The last command, the scope start, is answered by a plain OK, hence 0xFB.
    EXPECT_STREQ(rc->problem, "timed out waiting for Cmd 0xFB, state=4");
    // Reported once per state: states 2, 3 and 4.
    EXPECT_EQ(rc->timeout_logged, (1u << 2) | (1u << 3) | (1u << 4));
}

TEST_F(RigLink, SpectrumWatchdogRestartsTheScopeSetupAfter120Ticks)
{
    RunSequence(*this, {}, true);
    ASSERT_EQ(rc->PollState, RIG_POLL_RUNNING);
    int t = 0;
    for (; t < 200 && rc->PollState == RIG_POLL_RUNNING; ++t)
        RigCtrl_Poll(rc);
    // The first 120 polls without waveform data change nothing; poll 121 leaves the running state.
    EXPECT_EQ(t, 121);
    EXPECT_EQ(rc->PollState, RIG_POLL_START_SPECTRUM);
    EXPECT_EQ(rc->scope_step, 0);
    EXPECT_STREQ(LastLogText().c_str(), "Remote spectrum timeout, trying to kick it alive again");
    // Waveform data keep it alive.
    RunSequence(*this, {}, true);
    for (int i = 0; i < 100; ++i) {
        RigCtrl_Poll(rc);
        Radio("FE FE 00 94 27 00 00 02 11 01 02 03 FD");
    }
    EXPECT_EQ(rc->PollState, RIG_POLL_RUNNING);
}

TEST_F(RigLink, TimeoutPausesTheLogWhenConfigured)
{
    rc->traffic_options = RIGCTRL_TM_LOG | RIGCTRL_TM_PAUSE_TIMEOUT;
    RigCtrl_Restart(rc);
    // 40 polls are more than the 31 ticks up to the next command after a timeout, so the first
    // timeout falls inside the loop.
    for (int t = 0; t < 40; ++t)
        RigCtrl_Poll(rc);
    EXPECT_EQ(rc->log_paused, 1);
    EXPECT_EQ(LastLogText(), "Traffic Log paused after RESPONSE TIMEOUT (as configured)");
    const int w = rc->log_write;
    RigCtrl_Poll(rc);
    Radio("FE FE E0 94 03 00 40 07 07 00 FD");
    EXPECT_EQ(rc->log_write, w); // paused for good
}

TEST_F(RigLink, EchoesAreRecognisedAndOffSendsNothing)
{
    EXPECT_EQ(Decode("FE FE 94 E0 03 FD"), RIG_MC_ECHO);
    rc->civ_setting = RIGCTRL_CIV_OFF;
    // With the link off a plain send returns 0, while SetFrequency still returns 1; neither writes
    // a byte.
    EXPECT_EQ(RigCtrl_SendCommand(rc, 3, "read VFO freq", 0x03, -1, -1, -1), 0);
    EXPECT_EQ(RigCtrl_SetFrequency(rc, 7000000), 1);
    EXPECT_EQ(Sent(), "");
}

TEST_F(RigLink, AutoDetectTakesTheAddressOfTheFirstRadioThatAnswers)
{
    rc->civ_setting = RIGCTRL_CIV_AUTO;
    rc->radio_address = RIGCTRL_BROADCAST;
    RigCtrl_Restart(rc);
    RigCtrl_Poll(rc);
    EXPECT_EQ(Sent(), "FE FE 00 E0 19 00 FD");
    // It comes from E0, the controller's own address, so it must not be taken for a radio's
    // answer.
    Radio("FE FE 00 E0 19 00 FD"); // our own frame read back on a one-wire bus
    EXPECT_EQ(rc->radio_address, 0);
    Radio("FE FE E0 A4 19 00 A4 FD");
    EXPECT_EQ(rc->radio_address, 0xA4);
    EXPECT_EQ(rc->model_id, 0xA4);
    RigCtrl_Poll(rc);
    EXPECT_EQ(Sent(), "FE FE A4 E0 03 FD");
}

TEST_F(RigLink, FrequencyRangeFromTheNewestSpectrumOrASubstitute)
{
    double lo, hi;
    // Starts at -1, so the 0 expected at the end proves that the mode was written.
    int mode = -1;
    rc->VFOfreq = 7000000;
    // With neither a spectrum nor a span the range is a substitute, 500 kHz on each side of the
    // VFO, and the result is 0.
    EXPECT_EQ(RigCtrl_FrequencyRange(rc, &lo, &hi, &mode), 0);
    EXPECT_DOUBLE_EQ(lo, 6500000);
    EXPECT_DOUBLE_EQ(hi, 7500000);
    rc->ScopeSpan = 25000;
    EXPECT_EQ(RigCtrl_FrequencyRange(rc, &lo, &hi, &mode), 1);
    // The span counts on each side of the VFO: 7000000 - 25000 = 6975000.
    EXPECT_DOUBLE_EQ(lo, 6975000);
    // A complete sweep with centre 7070000 Hz and half span 5000 Hz. It now takes precedence over
    // the VFO and the stored span, giving 7065000 to 7075000.
    Radio("FE FE 00 94 27 00 00 01 01 00 00 00 07 07 00 00 50 00 00 00 00 01 02 03 04 05 FD");
    EXPECT_EQ(RigCtrl_FrequencyRange(rc, &lo, &hi, &mode), 1);
    EXPECT_DOUBLE_EQ(lo, 7065000);
    EXPECT_DOUBLE_EQ(hi, 7075000);
    EXPECT_EQ(mode, 0);
    EXPECT_DOUBLE_EQ(rc->last_spectrum_centre, 7070000);
}
