// Sets on the CI-V link: one at a time with the newest waiting, held while
// the transmitter is keyed, and answered to the desk that asked once the
// radio confirmed, refused or ignored them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "rig/remote_rig.h"
#include "rig/rig_settings.h"
#include "rig_fixture.h"

namespace {

struct RigTune : RigFixture {
    void SetUp() override
    {
        RigFixture::SetUp();
        rc->model_id = 0x94;
        PortSignals.store(0);
        g_RigLogSettings.HoldTuningWhileKeyed = 1;
    }
    void TearDown() override
    {
        PortSignals.store(0);
        g_RigLogSettings.HoldTuningWhileKeyed = 1;
    }
    static int Frames(const std::string &hex)
    {
        int n = 0;
        for (size_t at = 0; (at = hex.find("FD", at)) != std::string::npos; at += 2)
            ++n;
        return n;
    }
    void Ok() { Radio("FE FE E0 94 FB FD"); }
    static void Key(int down)
    {
        PortSignals.store(down ? 1u << g_KeyerConfig.CwKeyingSignal.load() : 0u);
    }
};

TEST_F(RigTune, AWheelStormPutsOneSetOnTheLinkAndKeepsOnlyTheNewestWaiting)
{
    for (int i = 0; i < 20; ++i)
        RigCtrl_SetFrequency(rc, 7030000 + 10 * i);
    EXPECT_EQ(Sent(), "FE FE 94 E0 05 00 00 03 07 00 FD") << "the first goes out, the rest wait";
    EXPECT_EQ(rc->sets_coalesced, 18u);
    Ok();
    EXPECT_EQ(Sent(), "FE FE 94 E0 05 90 01 03 07 00 FD") << "then the newest only";
    Ok();
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(rc->sets_sent, 2u);
    EXPECT_EQ(rc->radio_freq, 7030190);
}

TEST_F(RigTune, SetsWaitForTheKeyUpUnlessHoldingIsOff)
{
    const struct {
        const char *name;
        int hold;
        int via_ptt;
        bool held;
    } cases[] = {
        {"keying line down", 1, 0, true},
        {"PTT on", 1, 1, true},
        {"holding switched off", 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_RigLogSettings.HoldTuningWhileKeyed = c.hold;
        PortSignals.store(1u << (c.via_ptt ? g_KeyerConfig.PTTControlSignal.load()
                                           : g_KeyerConfig.CwKeyingSignal.load()));
        RigCtrl_SetFrequency(rc, 14025000);
        RigCtrl_SetMode(rc, MODE_CW);
        if (c.held) {
            EXPECT_EQ(Sent(), "");
            EXPECT_EQ(rc->set_held, 1);
            EXPECT_EQ(RigCtrl_TuneHeld(), 1);
            RigCtrl_SendPendingSet(rc);
            EXPECT_EQ(Sent(), "") << "still keyed";
            Key(0);
            RigCtrl_SendPendingSet(rc);
        }
        EXPECT_EQ(Sent(), "FE FE 94 E0 05 00 50 02 14 00 FD");
        Ok();
        EXPECT_EQ(Sent(), "FE FE 94 E0 06 03 01 FD");
        Ok();
        EXPECT_EQ(rc->set_held, 0);
        PortSignals.store(0);
    }
}

TEST_F(RigTune, ADesksRequestIsAnsweredByWhatTheRadioDid)
{
    const struct {
        const char *name;
        const char *reply;   // the radio's answer, "" none
        int result;
        double shown;        // the readout afterwards
    } cases[] = {
        {"confirmed", "FE FE E0 94 FB FD", RIG_RESULT_DONE, 7030000},
        {"refused by the radio", "FE FE E0 94 FA FD", RIG_RESULT_RADIO_NG, 7074000},
        {"no answer", "", RIG_RESULT_TIMEOUT, 7074000},
    };
    int seq = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Radio("FE FE E0 94 03 00 40 07 07 00 FD"); // the radio is on 7.074 MHz
        ASSERT_EQ(rc->radio_freq, 7074000);
        ++seq;
        RigCtrl_SetFrequencyFrom(rc, 7030000, 2 * 256 + seq);
        EXPECT_EQ(Sent(), "FE FE 94 E0 05 00 00 03 07 00 FD");
        if (c.reply[0]) {
            Radio(c.reply);
        } else {
            rc->PollState = RIG_POLL_RUNNING;
            for (int i = 0; i < 40 && rc->set_wait > 0; ++i)
                RigCtrl_Poll(rc);
        }
        int aseq, result;
        RemoteRig_SlotAnswer(2, &aseq, &result);
        EXPECT_EQ(aseq, seq);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(rc->VFOfreq, c.shown);
        EXPECT_EQ(rc->set_wait, 0);
        Sent();
    }
}

TEST_F(RigTune, ARequestReplacedBeforeItWentOutIsAnsweredAsSuch)
{
    RigCtrl_SetFrequency(rc, 7000000); // on the link
    RigCtrl_SetFrequencyFrom(rc, 7010000, 1 * 256 + 4); // waits
    RigCtrl_SetFrequencyFrom(rc, 7020000, 3 * 256 + 9); // takes its place
    int seq, result;
    RemoteRig_SlotAnswer(1, &seq, &result);
    EXPECT_EQ(seq, 4);
    EXPECT_EQ(result, RIG_RESULT_SUPERSEDED);
    Ok();
    Ok();
    RemoteRig_SlotAnswer(3, &seq, &result);
    EXPECT_EQ(seq, 9);
    EXPECT_EQ(result, RIG_RESULT_DONE);
}

} // namespace

// The site's state is written by rig control and read by the network thread:
// a reader never sees the frequency of one state with the mode of another.
TEST(RemoteRigState, AReaderOnAnotherThreadNeverSeesHalfAState)
{
    std::atomic<int> started{0}, done{0}, torn{0}, reads{0};
    std::thread reader([&] {
        started = 1;
        while (!done.load()) {
            RigState st;
            RemoteRig_SiteState(&st);
            // Every state written has mode = 1 + (kHz % 8) and passband = kHz.
            const long khz = (long)(st.hz / 1000);
            if (st.hz > 0 && (st.mode != 1 + (int)(khz % 8) || st.filter_hz != (int)khz))
                torn++;
            reads++;
        }
    });
    while (!started.load())
        std::this_thread::yield();
    for (long i = 0; i < 2000000 && (i < 200000 || reads.load() < 20000); ++i) {
        const long khz = 7000 + i % 3000;
        RemoteRig_PublishSite(khz * 1000.0, 1 + (int)(khz % 8), (int)khz, RIG_STATE_RADIO);
    }
    const int while_writing = reads.load();
    done = 1;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(while_writing, 20000);
}
