// Sidetone generator: edges at the keyer's tick times whatever the device's
// block size, the tone frequency from the phase step, rise time, gain, the
// pacing rule and the output-mode hand-over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dsp_fake_device.h"

namespace {

#define TICK_NS 2000000LL           // the keyer's period
#define CLOCK_ORIGIN_NS 7000000000LL // tick times are CLOCK_MONOTONIC readings, not zero-based
#define FULL_0DB 3276               // a 0 dB sidetone sample at the cosine's peak (frequency 0)

int64_t FramesAt(int64_t ns) { return ns * FAKE_RATE / 1000000000LL; }

// Drives the generator as the keyer thread does: one call per tick, the fake
// device's clock moved to each tick's time first.
struct SidetoneRun {
    DspRig rig;
    std::vector<int64_t> tick_ns; // tick times without the origin
    int64_t next_nominal = 0;     // the next tick's time without its jitter
    uint32_t lcg = 12345;

    explicit SidetoneRun(int block_frames) : rig(block_frames)
    {
        rig.Out().record = 1;
    }
    // What the program does before the first key-down: the DSP thread plays
    // (here: pads the idle output with silence) every 5 ms or so, and its
    // queries teach the wrapper the device's clock.
    void Idle(int passes)
    {
        DSP_SetOutputMode(rig.dsp, DSP_OUT_LOCAL);
        for (int i = 0; i < passes; i++) {
            next_nominal += 5100000LL;
            int64_t t = next_nominal;
            FakeAudio_Advance(FramesAt(t) - FakeAudio_Get().clock.load());
            tick_ns.push_back(t);
            DSP_LoopPass(rig.dsp);
        }
    }
    int Jitter(int max_us)
    {
        lcg = lcg * 1103515245u + 12345u;
        return max_us ? (int)((lcg >> 8) % (2 * max_us + 1)) - max_us : 0;
    }
    // held_us: the keyer is held up that long between sampling its key (the
    // tick time) and the sidetone call, so the device has moved on.
    void Tick(int key, int jitter_us, int held_us = 0)
    {
        next_nominal += TICK_NS;
        int64_t t = next_nominal + jitter_us * 1000LL;
        // A keyer held past its next tick time wakes for it at once.
        const int64_t clock_ns = FakeAudio_Get().clock.load() * 1000000000LL / FAKE_RATE;
        if (t < clock_ns)
            t = clock_ns;
        FakeAudio_Advance(FramesAt(t + held_us * 1000LL) - FakeAudio_Get().clock.load());
        tick_ns.push_back(t);
        DSP_SidetoneTick(rig.dsp, key, CLOCK_ORIGIN_NS + t);
    }
    void Ticks(int count, int key, int jitter_us = 0, int held_us = 0)
    {
        for (int i = 0; i < count; i++)
            Tick(key, jitter_us, held_us);
    }
    const std::vector<int16_t> &Played() { return rig.Out().played; }
    uint32_t Underflows()
    {
        DswCounters c;
        DSW_GetCounters(rig.dsw, &c);
        return c.underflows;
    }
};

// Sample indices where the played signal steps between silence and tone.
std::vector<int64_t> Edges(const std::vector<int16_t> &s)
{
    std::vector<int64_t> e;
    for (size_t i = 1; i < s.size(); i++)
        if ((s[i] != 0) != (s[i - 1] != 0))
            e.push_back((int64_t)i);
    return e;
}

struct EdgeCase {
    const char *name;
    int block_frames; // how the device moves its play cursor
    int jitter_us;    // the keyer's tick-time jitter
    int elements;     // keyed elements and gaps
};

class SidetoneEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SidetoneEdges, FollowTickTimesNotDeviceBlocks)
{
    const EdgeCase &c = GetParam();
    SidetoneRun run(c.block_frames);
    ASSERT_TRUE(run.rig.OpenOut());
    run.rig.settings->AudioSidetone_Hz = 0; // a constant level shows the envelope directly
    run.rig.settings->SidetoneRiseTime_ms = 0;
    run.Idle(200); // the DSP thread had the output and filled it with silence
    const uint32_t underflows = run.Underflows();

    // Morse-like keying: elements and gaps of 9..75 ticks, edges on known ticks.
    std::vector<int64_t> edge_ticks;
    int key = 1;
    uint32_t r = 99;
    for (int element = 0; element < c.elements; element++) {
        edge_ticks.push_back((int64_t)run.tick_ns.size());
        r = r * 1664525u + 1013904223u;
        int ticks = 9 + (int)((r >> 10) % 67);
        run.Ticks(ticks, key, c.jitter_us);
        key = !key;
    }
    run.Ticks(100, 0, c.jitter_us); // the last key-up plays out

    std::vector<int64_t> played_edges = Edges(run.Played());
    ASSERT_EQ(played_edges.size(), edge_ticks.size() + 0u) << "one played edge per key edge";
    EXPECT_EQ(run.rig.dsp->sidetone_late_edges.load(), 0u);
    EXPECT_EQ(run.rig.dsp->sidetone_anchors.load(), 1u);

    // Distance between consecutive edges in samples against their tick times.
    // The delay may slew by one sample per 16 ticks, so the allowance grows
    // with the distance; an edge snapped to a device block misses by up to
    // a whole block.
    for (size_t i = 1; i < played_edges.size(); i++) {
        int64_t ticks = edge_ticks[i] - edge_ticks[i - 1];
        int64_t expect = FramesAt(run.tick_ns[edge_ticks[i]]) - FramesAt(run.tick_ns[edge_ticks[i - 1]]);
        int64_t got = played_edges[i] - played_edges[i - 1];
        EXPECT_LE(std::llabs(got - expect), 1 + ticks / 16) << "edge " << i;
    }
    // The delay from tick to sound, in the device's own count of what it
    // played (a block is fetched when it falls due): the 1 ms lead, from the
    // first key-down on although the ring was full of silence; it never grows.
    std::vector<int64_t> delay;
    for (size_t i = 0; i < played_edges.size(); i++)
        delay.push_back(played_edges[i] - FramesAt(run.tick_ns[edge_ticks[i]]));
    for (size_t i = 0; i < delay.size(); i++) {
        EXPECT_GE(delay[i], 16) << "edge " << i;
        EXPECT_LE(delay[i], 48 + 8) << "edge " << i;
        if (i > 0) {
            EXPECT_LE(delay[i], delay[i - 1] + 1) << "edge " << i;
        }
    }
    EXPECT_EQ(run.rig.dsp->sidetone_delay_steps.load(), 0u);
    EXPECT_EQ(run.Underflows(), underflows);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceBlocks, SidetoneEdges,
    ::testing::Values(EdgeCase{"blocks96", 96, 0, 60}, EdgeCase{"blocks240", 240, 0, 60},
                      EdgeCase{"blocks240Jitter", 240, 400, 60}, EdgeCase{"blocks480Jitter", 480, 700, 60},
                      EdgeCase{"blocks512", 512, 300, 60}, EdgeCase{"blocks512Jitter", 512, 900, 60},
                      EdgeCase{"blocks240TwoMinutes", 240, 400, 1500}),
    [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

struct ToneCase {
    int hz;           // the setting
    double sounding;  // phase step (hz * 4096 + 24000) / 48000, times 48000 / 4096
};

// Mean period of the rising zero crossings, interpolated between samples.
double MeasuredFrequency(const std::vector<int16_t> &s, size_t from, size_t to)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; i++) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            double t = (double)(i - 1) + (double)(-s[i - 1]) / (double)(s[i] - s[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            crossings++;
        }
    }
    return crossings > 1 ? (crossings - 1) * (double)FAKE_RATE / (last - first) : 0.0;
}

TEST(SidetoneTone, FrequencyIsThePhaseStepOfTheCosineTable)
{
    // 650 Hz is not a multiple of 48000 / 4096 = 11.72 Hz: it becomes step 55,
    // that is 644.53 Hz.
    const ToneCase cases[] = {
        {650, 644.53}, {700, 703.13}, {400, 398.44}, {1000, 996.09}, {3000, 3000.0},
    };
    for (const ToneCase &c : cases) {
        SCOPED_TRACE(c.hz);
        SidetoneRun run(240);
        ASSERT_TRUE(run.rig.OpenOut());
        run.rig.settings->AudioSidetone_Hz = c.hz;
        run.Ticks(600, 1); // 1.2 s key down
        const std::vector<int16_t> &p = run.Played();
        size_t start = 0;
        while (start < p.size() && std::abs(p[start]) < 3000)
            start++;
        ASSERT_GT(p.size(), start + 40000);
        EXPECT_NEAR(MeasuredFrequency(p, start + 500, start + 40000), c.sounding, 0.05);
    }
}

struct EnvelopeCase {
    int rise_ms;
    int ramp_samples; // samples from the first non-zero sample to full level, inclusive
};

TEST(SidetoneTone, RiseAndFallTakeRiseTimeTimes48Samples)
{
    const EnvelopeCase cases[] = {{0, 1}, {2, 96}, {4, 192}, {6, 288}, {20, 960}};
    for (const EnvelopeCase &c : cases) {
        SCOPED_TRACE(c.rise_ms);
        SidetoneRun run(240);
        ASSERT_TRUE(run.rig.OpenOut());
        run.rig.settings->AudioSidetone_Hz = 0;
        run.rig.settings->SidetoneRiseTime_ms = c.rise_ms;
        run.Ticks(100, 1);
        run.Ticks(100, 0);
        const std::vector<int16_t> &p = run.Played();
        size_t on = 0;
        while (on < p.size() && p[on] == 0)
            on++;
        size_t full = on;
        while (full < p.size() && p[full] < FULL_0DB)
            full++;
        ASSERT_LT(full, p.size());
        EXPECT_EQ((int)(full - on + 1), c.ramp_samples);
        size_t fall = full;
        while (fall < p.size() && p[fall] == FULL_0DB)
            fall++;
        size_t off = fall;
        while (off < p.size() && p[off] != 0)
            off++;
        ASSERT_LT(off, p.size());
        // The fall mirrors the rise: the last non-zero sample is the ramp's last step.
        EXPECT_EQ((int)(off - fall + 1), c.ramp_samples);
    }
}

struct GainCase {
    int gain_dB;
    int peak; // 3276.7 * 10^(gain / 20), truncated
};

TEST(SidetoneTone, GainScalesTheTenthOfFullScale)
{
    const GainCase cases[] = {{0, 3276}, {-20, 327}, {6, 6537}, {20, 32767}};
    for (const GainCase &c : cases) {
        SCOPED_TRACE(c.gain_dB);
        SidetoneRun run(240);
        ASSERT_TRUE(run.rig.OpenOut());
        run.rig.settings->AudioSidetone_Hz = 0;
        run.rig.settings->SidetoneGain_dB = c.gain_dB;
        run.Ticks(100, 1);
        int peak = 0;
        for (int16_t v : run.Played())
            peak = std::max(peak, (int)v);
        EXPECT_EQ(peak, c.peak);
    }
}

// Each tick writes up to its present and 10 ms (480 samples) more that
// continue the key state, and takes the part ahead back at the next tick:
// the stream advances by one tick per tick, the queue stays the device's
// fetch-clock lead plus 1 ms plus the 10 ms ahead.
TEST(SidetoneWriting, PresentPlusTenMillisecondsAheadEveryTick)
{
    for (int block : {1, 96, 240, 512}) {
        SCOPED_TRACE(block);
        SidetoneRun run(block);
        ASSERT_TRUE(run.rig.OpenOut());
        run.Idle(200);
        run.Ticks(200, 1);
        for (int i = 0; i < DSP_SIDETONE_HISTORY; i++)
            EXPECT_EQ(run.rig.dsp->sidetone_history[i].load(), 96) << i;
        DswOutputTiming tm;
        ASSERT_TRUE(DSW_QueryOutputTiming(run.rig.dsw, &tm));
        // (The fetch clock may still learn a few samples after the anchor.)
        EXPECT_LE(std::abs(tm.queued_frames - tm.clock_lead_frames - 48 - 480), 16);
    }
}

// A keyer that misses ticks (up to the 10 ms written ahead) leaves the
// device playing what was written ahead: no underflow, no re-anchoring, and
// the edges after the late tick keep their places.
TEST(SidetoneWriting, LateTicksDoNotStarveTheDevice)
{
    for (int late_ms : {4, 8}) {
        SCOPED_TRACE(late_ms);
        SidetoneRun run(240);
        ASSERT_TRUE(run.rig.OpenOut());
        run.rig.settings->AudioSidetone_Hz = 0;
        run.rig.settings->SidetoneRiseTime_ms = 0;
        run.Idle(200);
        const uint32_t underflows = run.Underflows();
        run.Ticks(50, 1);
        run.next_nominal += late_ms * 1000000LL - TICK_NS; // the next tick comes late_ms after the last
        run.Ticks(50, 0);
        run.Ticks(50, 1);
        run.Ticks(100, 0);
        EXPECT_EQ(run.Underflows(), underflows);
        EXPECT_EQ(run.rig.dsp->sidetone_anchors.load(), 1u);
        std::vector<int64_t> e = Edges(run.Played());
        ASSERT_EQ(e.size(), 4u);
        EXPECT_EQ(e[1] - e[0], FramesAt(50 * TICK_NS + late_ms * 1000000LL - TICK_NS));
        EXPECT_EQ(e[2] - e[1], FramesAt(50 * TICK_NS));
        EXPECT_EQ(e[3] - e[2], FramesAt(50 * TICK_NS));
    }
}

// A keyer held up once between sampling its key and writing (preempted, a
// slow port read) finds the device past the tick's sample. Without an edge in
// that tick nothing is wrong: the samples were written ahead. An edge in it
// sounds late, from the first sample still to be played, with its whole
// ramp. Neither moves the timeline: the marks and spaces around keep their
// lengths. A keyer that samples its key later on every tick does move it.
struct HeldCase {
    const char *name;
    int held_tick;   // tick of the third element (a mark of 50 ticks) that is held; -1: every tick
    int held_us;
    int late_edges;  // edges that may be placed later than their tick time
    int max_steps;   // times the timeline may step later
};

class SidetoneHeldTick : public ::testing::TestWithParam<HeldCase> {};

TEST_P(SidetoneHeldTick, OnlyAPersistentShortfallMovesTheTimeline)
{
    const HeldCase &c = GetParam();
    SidetoneRun run(240);
    ASSERT_TRUE(run.rig.OpenOut());
    run.rig.settings->AudioSidetone_Hz = 0; // a constant level shows the envelope directly
    run.Idle(200);
    int key = 1;
    for (int element = 0; element < 5; element++) {
        for (int i = 0; i < 50; i++)
            run.Tick(key, 0, element == 2 && (c.held_tick < 0 || i == c.held_tick) ? c.held_us : 0);
        key = !key;
    }
    run.Ticks(100, 0);
    EXPECT_EQ(run.rig.dsp->sidetone_anchors.load(), 1u);
    EXPECT_LE(run.rig.dsp->sidetone_delay_steps.load(), (uint32_t)c.max_steps);
    EXPECT_LE(run.rig.dsp->sidetone_late_edges.load(), (uint32_t)c.late_edges);

    // Edges where the level leaves and reaches silence; rises start from zero.
    const std::vector<int16_t> &p = run.Played();
    std::vector<int64_t> e = Edges(p);
    ASSERT_EQ(e.size(), 6u);
    for (size_t i = 0; i < e.size(); i += 2)
        EXPECT_LE(p[(size_t)e[i]], FULL_0DB / 192 + 1) << "rise " << i << " starts mid-ramp";
    // A mark sounds from its rise's first sample to its fall's last: 50 ticks
    // and the 4 ms ramp less its last step.
    const int64_t ticks50 = FramesAt(50 * TICK_NS), ramp = 4 * 48 - 1;
    const int64_t want[5] = {ticks50 + ramp, ticks50 - ramp, ticks50 + ramp, ticks50 - ramp, ticks50 + ramp};
    const int64_t allowed = c.late_edges ? FramesAt(c.held_us * 1000LL) : 0;
    for (int i = 0; i < 5; i++) {
        const int64_t err = std::llabs(e[(size_t)i + 1] - e[(size_t)i] - want[i]);
        if (i == 1 || i == 2) {
            EXPECT_LE(err, allowed) << "interval " << i;
        } else {
            EXPECT_EQ(err, 0) << "interval " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keyer, SidetoneHeldTick,
    ::testing::Values(HeldCase{"heldInsideAMark", 25, 2500, 0, 0}, HeldCase{"heldOnAnEdge", 0, 2500, 1, 0},
                      HeldCase{"heldThreeTicksOnAnEdge", 0, 6000, 1, 0},
                      HeldCase{"heldEveryTick", -1, 1500, 1, 2}),
    [](const ::testing::TestParamInfo<HeldCase> &i) { return std::string(i.param.name); });

// A hang time shorter than the key-up ramp: the keyer asks for the output
// back at every tick after the key went up, and gets it only once the ramp
// has been written out, so the tone ends on its ramp, never cut.
TEST(SidetoneHandOver, OutputReturnsOnlyAfterTheKeyUpRamp)
{
    for (int rise_ms : {4, 20}) {
        SCOPED_TRACE(rise_ms);
        SidetoneRun run(240);
        ASSERT_TRUE(run.rig.OpenOut());
        run.rig.settings->AudioSidetone_Hz = 0;
        run.rig.settings->SidetoneRiseTime_ms = rise_ms;
        run.Idle(200);
        run.Ticks(60, 1);
        int handed_after = -1;
        for (int t = 0; t < 40; t++) {
            run.Tick(0, 0);
            if (DSP_GetOutputMode(run.rig.dsp) == DSP_OUT_SIDETONE)
                DSP_SetOutputMode(run.rig.dsp, DSP_OUT_LOCAL); // the keyer's hang time is over at once
            if (handed_after < 0 && DSP_GetOutputMode(run.rig.dsp) == DSP_OUT_LOCAL)
                handed_after = t;
            if (t % 2)
                DSP_LoopPass(run.rig.dsp); // the DSP thread, every 4 ms here
        }
        // The DSP thread plays (nothing) from then on; the ring plays out.
        for (int pass = 0; pass < 40; pass++)
            run.Idle(1);
        ASSERT_GE(handed_after, 0);
        // 10 ms are written ahead: a ramp longer than that keeps the output longer.
        if (rise_ms * 1000 > 10000)
            EXPECT_GE(handed_after * 2 + 10, rise_ms);
        else
            EXPECT_EQ(handed_after, 0);
        // The played tone falls from full level to 0 in rise_ms * 48 samples.
        const std::vector<int16_t> &p = run.Played();
        size_t fall = 0;
        for (size_t i = 1; i < p.size(); i++)
            if (p[i - 1] == FULL_0DB && p[i] < FULL_0DB)
                fall = i;
        ASSERT_GT(fall, 0u);
        size_t off = fall;
        while (off < p.size() && p[off] != 0) {
            EXPECT_LE(p[off], p[off - 1]);
            off++;
        }
        EXPECT_EQ((int)(off - fall + 1), rise_ms * 48);
        for (size_t i = off; i < p.size(); i++)
            ASSERT_EQ(p[i], 0) << i;

        // The next over starts from silence: its first samples are the rise,
        // not the rest of the last over's ramp.
        const size_t second = p.size();
        run.Ticks(30, 1);
        run.Ticks(20, 0);
        for (int pass = 0; pass < 40; pass++) {
            if (DSP_GetOutputMode(run.rig.dsp) == DSP_OUT_SIDETONE)
                DSP_SetOutputMode(run.rig.dsp, DSP_OUT_LOCAL);
            run.Idle(1);
        }
        size_t on = second;
        while (on < p.size() && p[on] == 0)
            on++;
        ASSERT_LT(on, p.size());
        EXPECT_LE(p[on], FULL_0DB / (rise_ms * 48) + 1) << "starts at " << on;
        EXPECT_EQ(Edges(std::vector<int16_t>(p.begin() + (long)second, p.end())).size(), 2u);
    }
}

// The keyer stops ticking while the sidetone owns the output (its thread
// stopped or stalled): after what was written ahead the device plays
// silence, also after it has gone round the ring many times, instead of
// replaying the stale ring (a buzz).
TEST(SidetoneHandOver, StoppedKeyerLeavesSilenceNotTheStaleRing)
{
    SidetoneRun run(240);
    ASSERT_TRUE(run.rig.OpenOut());
    run.rig.settings->AudioSidetone_Hz = 0;
    run.Idle(200);
    run.Ticks(100, 1); // the keyer stops with the key down
    const size_t stopped_at = run.Played().size();
    for (int pass = 0; pass < 100; pass++) { // 0.5 s of DSP passes, mode still sidetone
        run.next_nominal += 5000000LL;
        FakeAudio_Advance(FramesAt(run.next_nominal) - FakeAudio_Get().clock.load());
        DSP_LoopPass(run.rig.dsp);
    }
    EXPECT_EQ(DSP_GetOutputMode(run.rig.dsp), DSP_OUT_SIDETONE);
    const std::vector<int16_t> &p = run.Played();
    ASSERT_GT(p.size(), stopped_at + 20000);
    // The tone plays on for what was written ahead (at most 10 ms and the
    // lead), then nothing.
    size_t last = 0;
    for (size_t i = 0; i < p.size(); i++)
        if (p[i] != 0)
            last = i;
    EXPECT_LE(last, stopped_at + 480 + 48 + 240 + 240);

    // The keyer comes back with the key still down: the tone starts again
    // from silence with its rise, not with a jump.
    const size_t resumed = p.size();
    run.Ticks(50, 1);
    size_t on = resumed;
    while (on < p.size() && p[on] == 0)
        on++;
    ASSERT_LT(on, p.size());
    EXPECT_LE(p[on], FULL_0DB / 192 + 1);
}

} // namespace

namespace {

// A device that fetches nothing for a while after its start, as a sound
// server's new stream may: the sidetone must not take the stall on as a
// delay. Every tone sample the device plays belongs to a key-down no older
// than the latency goal (plus the device's block in flight); key-downs after
// the stall are all heard.
TEST(SidetoneStall, AToneThatCannotBePlayedInTimeIsDroppedNotDelayed)
{
    for (int stall_ms : {300, 1000, 2000}) {
        SCOPED_TRACE(stall_ms);
        SidetoneRun run(240);
        ASSERT_TRUE(run.rig.OpenOut());
        run.rig.settings->AudioSidetone_Hz = 0;
        run.rig.settings->SidetoneRiseTime_ms = 0;
        run.Idle(200);
        FakeDevice &d = run.rig.Out();
        const int64_t resume = FakeAudio_Get().clock.load() + FramesAt(stall_ms * 1000000LL);
        d.next_block_time.store(resume);
        const size_t p0 = d.played.size();
        std::vector<std::pair<int64_t, int64_t>> downs; // key-down spans, frames of the fake clock
        for (int i = 0; i < 40; i++) {
            int64_t t = FramesAt(run.next_nominal + TICK_NS);
            run.Ticks(30, 1);
            downs.push_back({t, FramesAt(run.next_nominal + TICK_NS)});
            run.Ticks(30, 0);
        }
        const int64_t limit = FramesAt(DSP_SIDETONE_LATE_LIMIT_MS * 1000000LL) + 240;
        const std::vector<int16_t> &played = run.Played();
        int stale = 0;
        for (size_t k = p0; k < played.size(); k++) {
            if (played[k] == 0)
                continue;
            const int64_t at = resume + (int64_t)(k - p0); // when the device took the sample
            bool fresh = false;
            for (const auto &s : downs)
                fresh |= s.first <= at && at <= s.second + limit;
            stale += !fresh;
        }
        EXPECT_EQ(stale, 0);
        // Every key-down after the stall was heard.
        std::vector<int64_t> e = Edges(std::vector<int16_t>(played.begin() + (long)p0, played.end()));
        int after = 0;
        for (const auto &s : downs)
            after += s.first > resume + FramesAt(100 * 1000000LL) && s.second < resume + (int64_t)(played.size() - p0);
        EXPECT_GE((int)e.size() / 2, after);
    }
}

} // namespace
