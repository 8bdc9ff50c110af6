// Output modes: who may take the output device, the network sample push, the
// validity marker and the gain conversion.
#include <gtest/gtest.h>

#include "dsp_fake_device.h"

namespace {

// Puts a DspContext into a known state, makes a call on it and reads back the mode, a FIFO index
// or a call counter. Rigs are built inside the case loops, so no case inherits the mode or samples
// of the one before. A mode other than off holds only while an output is open, so tests that need
// one call OpenOut first.
struct PushCase {
    int output_open;
    int mode_before;
    int mode_after;
};

TEST(DspPushNetworkSample, RequestsNetworkModeUnlessTheSidetoneOwnsTheOutput)
{
    const PushCase cases[] = {
        {1, DSP_OUT_OFF, DSP_OUT_NETWORK},      {1, DSP_OUT_LOCAL, DSP_OUT_NETWORK},
        {1, DSP_OUT_NETWORK, DSP_OUT_NETWORK},  {1, DSP_OUT_SIDETONE, DSP_OUT_SIDETONE},
        {0, DSP_OUT_LOCAL, DSP_OUT_OFF},        {0, DSP_OUT_OFF, DSP_OUT_OFF},
    };
    for (const PushCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "open " << c.output_open << " mode " << c.mode_before);
        DspRig rig;
        if (c.output_open) {
            ASSERT_TRUE(rig.OpenOut());
        }
        // Stored straight into the field: DSP_SetOutputMode would turn it to off without an open
        // output, and the row that starts closed in local mode could not be set up.
        rig.dsp->output_mode = c.mode_before;
        DSP_PushNetworkSample(rig.dsp, 0.25f);
        EXPECT_EQ(DSP_GetOutputMode(rig.dsp), c.mode_after);
        // The sample is kept whatever became of the request.
        ASSERT_EQ(AudioFifo_Filled(&rig.dsp->NetworkFifo), 1);
        float v = 0;
        AudioFifo_Read(&rig.dsp->NetworkFifo, &v, 1);
        // 0.25 is exact in binary, so equality is a fair check.
        EXPECT_EQ(v, 0.25f);
    }
}

TEST(DspPushNetworkSample, NothingWithoutAValidRecord)
{
    DspRig rig;
    DSP_PushNetworkSample(nullptr, 0.5f);
    rig.dsp->valid = 0;
    DSP_PushNetworkSample(rig.dsp, 0.5f);
    EXPECT_EQ(rig.dsp->NetworkFifo.write_index.load(), 0);
    DSP_SidetoneTick(rig.dsp, 1, 0);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 0u);
}

TEST(DspSetOutputMode, OffWithoutAnOpenOutput)
{
    for (int mode : {DSP_OUT_SIDETONE, DSP_OUT_LOCAL, DSP_OUT_NETWORK}) {
        SCOPED_TRACE(mode);
        DspRig rig;
        // The same call runs before and after OpenOut on one rig, so the open output alone
        // accounts for the different result.
        DSP_SetOutputMode(rig.dsp, mode);
        EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_OFF);
        ASSERT_TRUE(rig.OpenOut());
        DSP_SetOutputMode(rig.dsp, mode);
        EXPECT_EQ(DSP_GetOutputMode(rig.dsp), mode);
    }
    DspContext *none = nullptr;
    DSP_SetOutputMode(none, DSP_OUT_LOCAL); // harmless
    EXPECT_EQ(DSP_GetOutputMode(none), DSP_OUT_OFF);
}

TEST(DspSidetoneTick, TakesTheOutputOnlyOnKeyDown)
{
    DspRig rig;
    ASSERT_TRUE(rig.OpenOut());
    DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
    FakeAudio_Advance(1000);
    DSP_SidetoneTick(rig.dsp, 0, 1000000000LL);
    EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_LOCAL);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 0u);
    // Tick times advance by 2 ms per call, the keyer's period.
    DSP_SidetoneTick(rig.dsp, 1, 1002000000LL);
    EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_SIDETONE);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 1u);
    // Key up within the hang time: the sidetone keeps the output and writes.
    DSP_SidetoneTick(rig.dsp, 0, 1004000000LL);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 2u);
    // The keyer hands the output back: the generator writes no more.
    DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
    // The key is still up, so this tick cannot take the output again and the count stays at 2.
    DSP_SidetoneTick(rig.dsp, 0, 1006000000LL);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 2u);
}

TEST(DspInit, MarkerTablesAndStages)
{
    DspRig rig;
    EXPECT_EQ(rig.dsp->valid.load(), DSP_VALID_MARKER);
    // Down by 3 * 2 and up by 2 * 3: both directions change the rate by 6.
    EXPECT_EQ(rig.dsp->down1.factor, 3);
    EXPECT_EQ(rig.dsp->down2.factor, 2);
    EXPECT_EQ(rig.dsp->up1.factor, 2);
    EXPECT_EQ(rig.dsp->up2.factor, 3);
    struct Entry {
        int i;
        float value;
    };
    // One cosine period spans 4096 entries: 1024 is a quarter turn, and 512 an eighth, cos 45
    // degrees = 0.7071.
    const Entry entries[] = {{0, 1.0f}, {1024, 0.0f}, {2048, -1.0f}, {3072, 0.0f}, {512, 0.70710678f}};
    for (Entry e : entries)
        EXPECT_NEAR(CosineTable[e.i], e.value, 1e-6) << e.i;
    // A second init with the marker present keeps the FIFO contents.
    AudioFifo_WriteSample(&rig.dsp->InputFifo, 0.5f);
    DSP_Init(rig.dsp, rig.settings, rig.dsw);
    EXPECT_EQ(rig.dsp->InputFifo.write_index.load(), 1);
    // Without the marker the record starts from zero.
    rig.dsp->valid = 0;
    // The write index is still 1 here, so reading 0 afterwards proves the record was cleared.
    DSP_Init(rig.dsp, rig.settings, rig.dsw);
    EXPECT_EQ(rig.dsp->InputFifo.write_index.load(), 0);
    EXPECT_EQ(rig.dsp->valid.load(), DSP_VALID_MARKER);
}

TEST(DspDbToFactor, PowersOfTen)
{
    struct Case {
        double dB, factor;
    };
    // The factor is an amplitude ratio, 10^(dB / 20): 6 dB gives 10^0.3 = 1.995, not quite 2.
    const Case cases[] = {{0, 1.0}, {20, 10.0}, {-20, 0.1}, {6, 1.9952623149688795}, {-3, 0.7079457843841379}};
    for (Case c : cases)
        EXPECT_DOUBLE_EQ(DSP_dBToFactor(c.dB), c.factor) << c.dB;
}

} // namespace
