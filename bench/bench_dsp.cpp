// CPU cost of the DSP kernels: Downsample6 and Upsample6 per second of audio
// (fed in the blocks the DSP thread uses) and one sidetone tick on a simulated
// sound card. Run by hand: build/bench/bench_dsp
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "../tests/audio/dsp_fake_device.h"
#include "audio/fir.h"

namespace {

#define DEVICE_RATE 48000
#define STREAM_RATE 8000
#define PASS_SAMPLES 240 // 48 kHz samples per 5 ms DSP pass

std::vector<float> Tone(int n, double f, double fs)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (float)(0.5 * std::sin(2.0 * M_PI * f * i / fs));
    return v;
}

void BM_Downsample6_OneSecond(benchmark::State &state)
{
    FirStage s1, s2;
    Fir_InitStage(&s1, 3);
    Fir_InitStage(&s2, 2);
    std::vector<float> in = Tone(DEVICE_RATE, 1000, DEVICE_RATE);
    float out[PASS_SAMPLES];
    for (auto _ : state) {
        for (int pos = 0; pos < DEVICE_RATE; pos += PASS_SAMPLES)
            benchmark::DoNotOptimize(Downsample6(&s1, &s2, in.data() + pos, PASS_SAMPLES, out, PASS_SAMPLES));
        benchmark::ClobberMemory();
    }
    state.counters["audio_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Downsample6_OneSecond);

void BM_Upsample6_OneSecond(benchmark::State &state)
{
    FirStage s1, s2;
    Fir_InitStage(&s1, 2);
    Fir_InitStage(&s2, 3);
    std::vector<float> in = Tone(STREAM_RATE, 1000, STREAM_RATE);
    const int per_pass = PASS_SAMPLES / FIR_RESAMPLE_FACTOR;
    float out[PASS_SAMPLES];
    for (auto _ : state) {
        for (int pos = 0; pos < STREAM_RATE; pos += per_pass)
            benchmark::DoNotOptimize(Upsample6(&s1, &s2, in.data() + pos, per_pass, out, PASS_SAMPLES));
        benchmark::ClobberMemory();
    }
    state.counters["audio_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Upsample6_OneSecond);

// One keyer tick: space query, 92..100 samples rendered, block written, with
// the simulated card playing 2 ms between ticks (its cost is included).
void BM_SidetoneTick(benchmark::State &state)
{
    // One card and one timeline across the benchmark's repeated runs.
    static DspRig rig(240);
    static int opened = rig.OpenOut();
    static int64_t t = 1000000000LL;
    static int tick = 0;
    if (!opened) {
        state.SkipWithError("fake output did not open");
        return;
    }
    for (auto _ : state) {
        FakeAudio_Advance(96);
        DSP_SidetoneTick(rig.dsp, (tick / 30) % 2, t);
        t += 2000000;
        tick++;
    }
    state.counters["late_edges"] = rig.dsp->sidetone_late_edges.load();
}
BENCHMARK(BM_SidetoneTick);

} // namespace

BENCHMARK_MAIN();
