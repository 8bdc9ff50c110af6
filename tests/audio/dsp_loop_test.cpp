// One pass of the DSP thread at a time on the fake devices: input gain and
// downsampling into InputFifo, routing by output mode, upsampling, output
// gain and clipping, block sizes, starvation and a device without output.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "dsp_fake_device.h"

namespace {

double Db(double x) { return 20.0 * std::log10(x); }

// DC gain of the cascade (both directions run the same two tables).
double DcGain()
{
    double a = 0, b = 0;
    for (int k = 0; k < FIR_TAPS; k++) {
        a += Fir_TableA[k];
        b += Fir_TableB[k];
    }
    return a * b;
}

// Everything the FIFO received so far, through a reader index of the caller.
void Drain(const AudioFifo *fifo, int *index, std::vector<float> *out)
{
    int n = AudioFifo_FilledFrom(fifo, *index);
    size_t at = out->size();
    out->resize(at + n);
    AudioFifo_ReadFrom(fifo, index, out->data() + at, n);
}

void Put(AudioFifo *fifo, float value, int n)
{
    for (int i = 0; i < n; i++)
        AudioFifo_WriteSample(fifo, value);
}

int SamplesWritten(DspRig &rig)
{
    DswCounters c;
    DSW_GetCounters(rig.dsw, &c);
    return (int)c.samples_written;
}

struct InGainCase {
    int level;   // constant input sample
    int gain_dB;
};

TEST(DspInput, GainAndScaleIntoInputFifo)
{
    const InGainCase cases[] = {{32767, 0}, {16384, -20}, {-8000, 6}, {1000, 20}};
    for (const InGainCase &c : cases) {
        SCOPED_TRACE(c.gain_dB);
        DspRig rig(240);
        ASSERT_TRUE(rig.OpenIn());
        rig.In().in_amplitude = c.level;
        rig.settings->AudioInGain_dB = c.gain_dB;
        std::vector<float> in;
        int index = 0;
        for (int pass = 0; pass < 10; pass++) {
            FakeAudio_Advance(240);
            DSP_LoopPass(rig.dsp);
            Drain(&rig.dsp->InputFifo, &index, &in);
        }
        ASSERT_EQ(in.size(), 400u); // 2400 samples at 48 kHz
        double expect = c.level / 32767.0 * std::pow(10.0, c.gain_dB / 20.0) * DcGain();
        EXPECT_NEAR(in.back(), expect, 1e-4);
        // No output device: routing still fills OutputFifo with the same stream.
        EXPECT_EQ(AudioFifo_FilledFrom(&rig.dsp->OutputFifo, 0), 400);
    }
}

struct OutGainCase {
    float value; // constant OutputFifo sample
    int gain_dB;
    int expect;  // steady device sample (+-1 for float rounding)
};

TEST(DspOutput, GainClipAndTruncation)
{
    const double g = DcGain(); // 1.0087
    const OutGainCase cases[] = {
        {0.5f, 0, (int)(0.5 * 32767 * g)},  {1.0f, 0, 32767},   {-1.0f, 0, -32767},
        {1.0f, 20, 32767},                  {0.5f, -20, (int)(0.05 * 32767 * g)},
        {-0.05f, 20, (int)(-0.5 * 32767 * g)},
    };
    for (const OutGainCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " at " << c.gain_dB << " dB");
        DspRig rig(1);
        ASSERT_TRUE(rig.OpenOut());
        rig.Out().record = 1;
        DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
        rig.settings->AudioOutGain_dB = c.gain_dB;
        FakeAudio_Advance(1500);
        Put(&rig.dsp->InputFifo, c.value, 200);
        DSP_LoopPass(rig.dsp);
        ASSERT_EQ(rig.Out().written.size(), 1200u); // 200 samples at 8 kHz
        EXPECT_NEAR(rig.Out().written.back(), c.expect, 1);
        for (int16_t v : rig.Out().written)
            ASSERT_LE(std::abs((int)v), 32767);
    }
}

struct BlockCase {
    int ring_bytes;
    int free_samples; // room the device reports
    int fifo_samples; // 8 kHz samples waiting in OutputFifo
    int written;      // 48 kHz samples the pass writes
};

TEST(DspOutput, BlockIsTheSmallestOfRoomAvailableAndMaximum)
{
    const BlockCase cases[] = {
        {4096, 1500, 10, 60},     // s = min(1500, 60, 2048), q = 10
        {4096, 1500, 400, 1500},  // limited by the room
        {4096, 1501, 400, 1500},  // rounded down to whole input samples
        {4096, 64, 100, 60},      // the smallest room that is used
        {4096, 63, 100, 0},       // too little room: next pass
        {4096, 1500, 2, 0},       // 12 samples to play: starved
        {8192, 3000, 1000, 2046}, // at most one 2048-sample block: 341 inputs
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.free_samples << " free, " << c.fifo_samples << " queued");
        DspRig rig(1);
        ASSERT_TRUE(rig.OpenOut(c.ring_bytes));
        DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
        FakeAudio_Advance(c.free_samples);
        Put(&rig.dsp->InputFifo, 0.1f, c.fifo_samples);
        int before = SamplesWritten(rig);
        DSP_LoopPass(rig.dsp);
        EXPECT_EQ(SamplesWritten(rig) - before, c.written);
        EXPECT_EQ(AudioFifo_Filled(&rig.dsp->OutputFifo), c.fifo_samples - c.written / 6);
    }
}

TEST(DspOutput, LongStarvationPadsTheDeviceWithSilence)
{
    DspRig rig(48);
    ASSERT_TRUE(rig.OpenOut());
    DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
    auto pass = [&]() {
        FakeAudio_Advance(240);
        int before = rig.Out().silence_writes.load();
        DSP_LoopPass(rig.dsp);
        return rig.Out().silence_writes.load() - before;
    };
    for (int p = 1; p <= 20; p++)
        EXPECT_EQ(pass(), p >= 12 ? 1 : 0) << "pass " << p;
    // Audio again: played, and the count of starved passes starts afresh.
    Put(&rig.dsp->InputFifo, 0.2f, 40);
    int before = rig.Out().data_writes.load();
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(rig.Out().data_writes.load(), before + 1);
    for (int p = 1; p <= 12; p++)
        EXPECT_EQ(pass(), p >= 12 ? 1 : 0) << "pass " << p << " after audio";
}

struct ReadCase {
    int lead_in; // samples captured before the 2048-sample read
    int outputs; // 8 kHz samples the read adds
};

TEST(DspInput, A2048SampleReadYields341Or342)
{
    const ReadCase cases[] = {{18, 341}, {21, 341}, {22, 342}, {23, 342}};
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.lead_in);
        DspRig rig(1);
        ASSERT_TRUE(rig.OpenIn(8192)); // room for more than one block
        rig.In().in_amplitude = 1000;
        FakeAudio_Advance(c.lead_in);
        DSP_LoopPass(rig.dsp);
        int after_lead_in = rig.dsp->InputFifo.write_index.load();
        FakeAudio_Advance(3000);
        DSP_LoopPass(rig.dsp);
        EXPECT_EQ(rig.dsp->InputFifo.write_index.load() - after_lead_in, c.outputs);
    }
}

TEST(DspInput, SixKilohertzComesOutAtLeast90dBDown)
{
    // 6 kHz folds onto 2 kHz at 8 kHz; 1 kHz is the pass-band reference.
    struct Case {
        double f, alias, max_dB;
    };
    const Case cases[] = {{6000, 2000, -90}, {1000, 1000, 0.2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.f);
        DspRig rig(240);
        ASSERT_TRUE(rig.OpenIn());
        rig.In().in_frequency = c.f;
        rig.In().in_amplitude = 30000;
        std::vector<float> in;
        int index = 0;
        for (int pass = 0; pass < 240; pass++) { // 1.2 s
            FakeAudio_Advance(240);
            DSP_LoopPass(rig.dsp);
            Drain(&rig.dsp->InputFifo, &index, &in);
        }
        ASSERT_GE(in.size(), 8800u);
        std::complex<double> sum = 0;
        for (int i = 0; i < 8000; i++)
            sum += (double)in[800 + i] * std::polar(1.0, -2.0 * M_PI * c.alias / 8000.0 * i);
        double level = Db(2.0 * std::abs(sum) / 8000.0 / (30000.0 / 32767.0));
        EXPECT_LT(level, c.max_dB);
        EXPECT_GT(level, c.max_dB - 20); // measured, not lost in the noise (-101.8 dB computed)
    }
}

TEST(DspRouting, SourceFollowsTheMode)
{
    struct Case {
        int mode;
        int played;     // the output stage ran
        int from_input; // OutputFifo was fed from InputFifo (else from NetworkFifo)
    };
    // (The sidetone mode routes nothing: see WhatArrivesDuringAnOverIsDropped.)
    const Case cases[] = {{DSP_OUT_LOCAL, 1, 1}, {DSP_OUT_NETWORK, 1, 0}, {DSP_OUT_OFF, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        DspRig rig(1);
        ASSERT_TRUE(rig.OpenOut());
        rig.dsp->output_mode = c.mode;
        FakeAudio_Advance(1500);
        Put(&rig.dsp->InputFifo, 0.1f, 30);
        Put(&rig.dsp->NetworkFifo, 0.2f, 50);
        int before = SamplesWritten(rig);
        DSP_LoopPass(rig.dsp);
        int routed = c.from_input ? 30 : 50;
        EXPECT_EQ(rig.dsp->OutputFifo.write_index.load(), routed);
        EXPECT_EQ(AudioFifo_Filled(&rig.dsp->InputFifo), c.from_input ? 0 : 30);
        EXPECT_EQ(AudioFifo_Filled(&rig.dsp->NetworkFifo), c.from_input ? 50 : 0);
        EXPECT_EQ(SamplesWritten(rig) - before, c.played ? 6 * routed : 0);
    }
}

TEST(DspRouting, WhatArrivesDuringAnOverIsDropped)
{
    // While the sidetone owns the output nothing is played, and nothing is
    // kept for later: the monitor must not lag the receiver after an over.
    // Locally the receiver arrives in InputFifo, at a client in NetworkFifo;
    // an over of 9000 samples once left 9000 mod 4096 = 808 old samples
    // (101 ms) in NetworkFifo, a lag that then stayed.
    struct Case {
        const char *name;
        int after_mode;  // who plays after the over
        int network;     // the receiver comes over the network
        int over;        // samples arriving during the over
    } cases[] = {{"local", DSP_OUT_LOCAL, 0, 5000},
                 {"client 9000", DSP_OUT_NETWORK, 1, 9000},
                 {"client 26400", DSP_OUT_NETWORK, 1, 26400}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DspRig rig(1);
        ASSERT_TRUE(rig.OpenOut());
        rig.dsp->output_mode = DSP_OUT_SIDETONE;
        AudioFifo *rx = c.network ? &rig.dsp->NetworkFifo : &rig.dsp->InputFifo;
        for (int done = 0; done < c.over; done += 40) { // one 5 ms pass of 8 kHz audio at a time
            if (c.network)
                for (int i = 0; i < 40; i++)
                    DSP_PushNetworkSample(rig.dsp, 0.1f);
            else
                Put(rx, 0.1f, 40);
            DSP_LoopPass(rig.dsp);
        }
        EXPECT_EQ(AudioFifo_Filled(&rig.dsp->OutputFifo), 0);
        EXPECT_EQ(AudioFifo_Filled(rx), 0);
        rig.dsp->output_mode = c.after_mode; // the over ends: only new audio is routed
        Put(rx, 0.3f, 300);
        DSP_LoopPass(rig.dsp);
        EXPECT_LE(AudioFifo_Filled(&rig.dsp->OutputFifo), 300);
        EXPECT_EQ(AudioFifo_Filled(rx), 0);
    }
}

TEST(DspNoOutput, InputStillStreamsAndTheSidetoneStaysSilent)
{
    DspRig rig(240);
    ASSERT_TRUE(rig.OpenIn());
    rig.In().in_amplitude = 5000;
    DSP_SetOutputMode(rig.dsp, DSP_OUT_SIDETONE);
    EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_OFF);
    for (int tick = 0; tick < 10; tick++)
        DSP_SidetoneTick(rig.dsp, 1, 1000000000LL + tick * 2000000LL);
    EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_OFF);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 0u);
    for (int pass = 0; pass < 5; pass++) {
        FakeAudio_Advance(240);
        DSP_LoopPass(rig.dsp);
    }
    EXPECT_EQ(rig.dsp->InputFifo.write_index.load(), 200);
    EXPECT_EQ(rig.dsp->OutputFifo.write_index.load(), 200);
}

TEST(DspStatistics, SlotsFilledAveragedAndReset)
{
    DspRig rig(240);
    ASSERT_TRUE(rig.OpenIn());
    ASSERT_TRUE(rig.OpenOut());
    DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
    rig.In().in_amplitude = 100;
    for (int pass = 0; pass < 20; pass++) {
        FakeAudio_Advance(240);
        DSP_LoopPass(rig.dsp);
    }
    for (int slot = 0; slot < DSP_STAT_SLOTS; slot++) {
        SCOPED_TRACE(slot);
        EXPECT_GT(rig.dsp->stats[slot].count.load(), 0);
        EXPECT_GE(DSP_PeakTime(rig.dsp, slot), DSP_AverageTime(rig.dsp, slot));
    }
    DSP_ResetStatistics(rig.dsp);
    for (int slot = 0; slot < DSP_STAT_SLOTS; slot++) {
        EXPECT_EQ(rig.dsp->stats[slot].count.load(), 0);
        EXPECT_EQ(DSP_AverageTime(rig.dsp, slot), 0);
        EXPECT_EQ(DSP_PeakTime(rig.dsp, slot), 0);
    }
    EXPECT_EQ(DSP_AverageTime(rig.dsp, DSP_STAT_SLOTS), 0);
    EXPECT_EQ(DSP_AverageTime(rig.dsp, -1), 0);
}

} // namespace
