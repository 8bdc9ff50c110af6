// The DSP thread for a moment against the fake devices, with a keyer thread
// ticking the sidetone and a network thread reading InputFifo and pushing
// network samples, as in the program (run it under ThreadSanitizer). Only
// outcomes are checked, never how long anything took; the waits have generous
// bounds so that a slow machine only makes the test slower.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "dsp_fake_device.h"

namespace {

#define WAIT_LIMIT_MS 20000 // a bound for a loaded machine, not a timing requirement

int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename F>
bool WaitFor(F done)
{
    for (int i = 0; i < WAIT_LIMIT_MS && !done(); i++)
        SleepMs(1);
    return done();
}

void SetDevices(DspRig &rig, const char *out, const char *in)
{
    snprintf(rig.settings->AudioOutputDevice, sizeof rig.settings->AudioOutputDevice, "%s", out);
    snprintf(rig.settings->AudioInputDevice, sizeof rig.settings->AudioInputDevice, "%s", in);
}

// The neighbours of the DSP thread, each on its own thread.
struct Neighbours {
    DspContext *dsp;
    std::atomic<int> stop{0};
    std::atomic<int> samples_read{0}; // read from InputFifo by the "server"
    std::thread clock, keyer, network;

    explicit Neighbours(DspContext *d) : dsp(d)
    {
        // The sound card: 2 ms of audio every 2 ms.
        clock = std::thread([this] {
            while (!stop.load()) {
                FakeAudio_Advance(96);
                SleepMs(2);
            }
        });
        // The keyer: dots of 20 ticks, the output handed back after a hang time.
        keyer = std::thread([this] {
            int tick = 0, last_down = -1000;
            while (!stop.load()) {
                int key = (tick / 20) % 2 == 0 && (tick / 200) % 2 == 0;
                if (key)
                    last_down = tick;
                if (tick - last_down > 25 && DSP_GetOutputMode(dsp) == DSP_OUT_SIDETONE)
                    DSP_SetOutputMode(dsp, DSP_OUT_LOCAL);
                DSP_SidetoneTick(dsp, key, NowNs());
                tick++;
                SleepMs(2);
            }
        });
        // The network thread: a server's reader of InputFifo and a client's
        // sample push (both in one program only here).
        network = std::thread([this] {
            int index = 0;
            float buf[AUDIO_FIFO_SIZE];
            while (!stop.load()) {
                int n = AudioFifo_FilledFrom(&dsp->InputFifo, index);
                AudioFifo_ReadFrom(&dsp->InputFifo, &index, buf, n);
                samples_read.fetch_add(n);
                for (int i = 0; i < 20; i++)
                    DSP_PushNetworkSample(dsp, 0.01f * (float)i);
                SleepMs(5);
            }
        });
    }
    void Join()
    {
        stop.store(1);
        clock.join();
        keyer.join();
        network.join();
    }
};

TEST(DspThread, RunsWithKeyerAndNetworkThreads)
{
    DspRig rig(240);
    rig.In().in_amplitude = 8000;
    rig.In().in_frequency = 700;
    SetDevices(rig, FAKE_OUTPUT_NAME, FAKE_INPUT_NAME);
    ASSERT_EQ(DSP_Start(rig.dsp), 1);
    Neighbours n(rig.dsp);
    bool enough = WaitFor([&] {
        return n.samples_read.load() >= 4000 && rig.dsp->sidetone_calls.load() >= 50 &&
               rig.Out().data_writes.load() >= 50;
    });
    // The report reads the statistics meanwhile.
    for (int slot = 0; slot < DSP_STAT_SLOTS; slot++)
        (void)DSP_AverageTime(rig.dsp, slot);
    DSP_ResetStatistics(rig.dsp);
    n.Join();
    EXPECT_TRUE(enough);
    EXPECT_GT(rig.dsp->loop_count.load(), 0u);
    EXPECT_NE(rig.dsp->thread_id.load(), 0);
    DSP_Stop(rig.dsp);
    EXPECT_EQ(DSP_ThreadState(rig.dsp), DSP_THREAD_NONE);
    EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_OFF);
    EXPECT_FALSE(DSW_IsOutputOpen(rig.dsw));
    EXPECT_FALSE(DSW_IsInputOpen(rig.dsw));
}

TEST(DspThread, OutputNoneStillFillsInputFifo)
{
    DspRig rig(240);
    rig.In().in_amplitude = 8000;
    SetDevices(rig, "none", FAKE_INPUT_NAME); // any letter case
    ASSERT_EQ(DSP_Start(rig.dsp), 1);
    Neighbours n(rig.dsp);
    bool filled = WaitFor([&] {
        return n.samples_read.load() >= 2000 && rig.dsp->OutputFifo.write_index.load() != 0;
    });
    n.Join();
    EXPECT_TRUE(filled);
    EXPECT_EQ(DSP_GetOutputMode(rig.dsp), DSP_OUT_OFF);
    EXPECT_EQ(rig.dsp->sidetone_calls.load(), 0u);
    DSP_Stop(rig.dsp);
}

TEST(DspThread, UnknownDeviceLeavesThatSideClosedAndTheThreadRuns)
{
    DspRig rig(240);
    SetDevices(rig, "No Such Card", "");
    ASSERT_EQ(DSP_Start(rig.dsp), 1);
    EXPECT_TRUE(WaitFor([&] { return DSP_ThreadState(rig.dsp) == DSP_THREAD_RUNNING; }));
    char text[DSW_ERROR_TEXT_SIZE];
    DSW_GetErrorText(rig.dsw, DSW_SIDE_OUTPUT, text, sizeof text);
    EXPECT_STREQ(text, "OpenOutput: Device not found");
    EXPECT_FALSE(DSW_IsOutputOpen(rig.dsw));
    DSP_Stop(rig.dsp);
    EXPECT_EQ(DSP_ThreadState(rig.dsp), DSP_THREAD_NONE);
}

TEST(DspThread, RestartReplacesTheThread)
{
    DspRig rig(240);
    SetDevices(rig, "None", "None");
    ASSERT_EQ(DSP_Start(rig.dsp), 1);
    ASSERT_TRUE(WaitFor([&] { return rig.dsp->loop_count.load() > 0; }));
    ASSERT_EQ(DSP_Start(rig.dsp), 1); // stops the first thread, then starts anew
    EXPECT_TRUE(WaitFor([&] { return DSP_ThreadState(rig.dsp) == DSP_THREAD_RUNNING; }));
    DSP_Stop(rig.dsp);
    DSP_Stop(rig.dsp); // a second stop is harmless
    EXPECT_EQ(DSP_ThreadState(rig.dsp), DSP_THREAD_NONE);
    EXPECT_EQ(WorkerThread_Busy(&rig.dsp->worker), 0);
}

// The DSP thread's passes and the keyer's ticks race over the output: overs
// start and end thousands of times while the DSP thread plays monitor audio
// flat out. The mode check, the space query and the write of each writer form
// one section, so no writer writes after the other one wrote since its own
// query, and none into the block the device plays. (With the check and the
// two calls apart, the DSP thread could query, the sidetone take the output
// and write, and the DSP thread then write its block behind the sidetone's:
// a click, once in some hundred overs here.)
TEST(DspThread, TwoWritersNeverInterleave)
{
    DspRig rig(96);
    ASSERT_TRUE(rig.OpenOut());
    DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
    rig.settings->SidetoneRiseTime_ms = 0;
    std::atomic<int> done{0};
    // The device moves only while neither writer is inside its section, so
    // a write into the block in flight can only come from the two writers
    // interleaving (a real device may also overtake a late writer, which the
    // underflow count covers).
    auto advance = [&]() {
        while (!DSW_BeginOutput(rig.dsw))
            std::this_thread::yield();
        FakeAudio_Advance(96);
        DSW_EndOutput(rig.dsw);
    };
    std::thread keyer([&]() {
        int64_t t = 5000000000LL;
        for (int over = 0; over < 3000; over++) {
            for (int tick = 0; tick < 3; tick++, t += 2000000LL) {
                advance();
                DSP_SidetoneTick(rig.dsp, tick < 2, t); // takes the output, keys, lets go
                std::this_thread::yield();
            }
            for (int tick = 0; tick < 6 && DSP_GetOutputMode(rig.dsp) == DSP_OUT_SIDETONE; tick++, t += 2000000LL) {
                DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
                advance();
                DSP_SidetoneTick(rig.dsp, 0, t);
                std::this_thread::yield();
            }
            for (int i = 0; i < 3; i++)
                std::this_thread::yield(); // the DSP thread plays between overs
            t += 1000000000LL; // each over anchors afresh
        }
        done = 1;
    });
    for (int pass = 0; !done.load(); pass++) {
        for (int i = 0; i < 40; i++)
            AudioFifo_WriteSample(&rig.dsp->InputFifo, 0.3f);
        DSP_LoopPass(rig.dsp);
        std::this_thread::yield();
    }
    keyer.join();
    EXPECT_EQ(rig.Out().overruns.load(), 0);
    EXPECT_EQ(rig.Out().interleaved.load(), 0);
    EXPECT_GT(rig.dsp->sidetone_calls.load(), 1000u); // both wrote, many times
    EXPECT_GT(rig.Out().data_writes.load(), 3000);
}

TEST(DspThread, NoThreadWithoutInit)
{
    DspContext *dsp = new DspContext();
    EXPECT_EQ(DSP_Start(dsp), 0);
    EXPECT_EQ(DSP_ThreadState(dsp), DSP_THREAD_NONE);
    delete dsp;
}

} // namespace
