// Drawing cost of the displays per 100 ms tick: the timing scope (a full
// recording, one picture), one waterfall row (475-bin spectrum, incremental),
// the spectrum graph and the frequency scale, at the window's design sizes.
// Google Benchmark with a QGuiApplication (offscreen) for the fonts.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <cmath>
#include <memory>
#include <vector>

#include "display/timing_scope_view.h"
#include "display/trx_display.h"

// Times four drawing calls on in-memory images, with the input built before each timed loop so
// that only drawing is measured. The scope case draws a synthetic recording; the other three share
// a fixture that pairs a display with a made-up spectrum. Images persist across iterations, so a
// call draws over what the previous one left. main creates the application object before any
// benchmark runs.
static std::unique_ptr<TimingScope> FullScope()
{
    auto s = std::make_unique<TimingScope>();
    TimingScope_Init(s.get());
    for (int i = 0; i < TSCOPE_SAMPLES; ++i) {
        // Square waves: at i = 100, 100 % 48 = 4 gives down = 1, while 100 % 144 = 100 puts the
        // first input at 0.
        int down = i % 48 < 24;
        TScopeInputs v{i % 144 < 72 ? 100 : 0, down ? 100 : 0, down ? 100 : 0, down ? 100 : 0};
        TimingScope_RecordSample(s.get(), &v, i % 200 == 10 ? 0x4000 : i % 200 == 150 ? 5 : 0, nullptr, nullptr, 0);
    }
    return s;
}

static void BM_TimingScopeDraw(benchmark::State &state)
{
    auto s = FullScope();
    TimingScope_Measure(s.get(), 1, 100, 50, 590);
    TimingScope_Measure(s.get(), 3, 160, 50, 590);
    QImage img(590, 260, QImage::Format_RGB32);
    for (auto _ : state)
        TimingScope_Draw(s.get(), &img, 0x3F, 48);
}
BENCHMARK(BM_TimingScopeDraw)->Unit(benchmark::kMicrosecond);

struct TrxFixture {
    TrxDisplay d;
    std::vector<float> bins = std::vector<float>(475);
    TrxSpectrumView view;
    TrxFixture()
    {
        for (int i = 0; i < 475; ++i)
            bins[i] = 30.0f + 20.0f * (float)std::sin(i * 0.05) + (i % 37 == 0 ? 40.0f : 0.0f);
        d.low_hz = 7000000;
        d.high_hz = 7050000;
        // view points into bins, so it is valid only while this fixture lives and bins is not
        // resized; 475 steps of about 105.3 Hz span the 50 kHz between low_hz and high_hz.
        view = {bins.data(), 475, 7000000, 50000.0 / 475};
    }
};

static void BM_WaterfallRow(benchmark::State &state)
{
    TrxFixture f;
    QImage img(590, 200, QImage::Format_RGB32);
    for (auto _ : state)
        Trx_DrawWaterfall(&f.d, &img, &f.view, 1);
}
BENCHMARK(BM_WaterfallRow)->Unit(benchmark::kMicrosecond);

static void BM_SpectrumGraph(benchmark::State &state)
{
    TrxFixture f;
    QImage img(590, 90, QImage::Format_RGB32);
    for (auto _ : state)
        Trx_DrawSpectrum(&f.d, &img, &f.view, 7025000);
}
BENCHMARK(BM_SpectrumGraph)->Unit(benchmark::kMicrosecond);

static void BM_FrequencyScale(benchmark::State &state)
{
    TrxFixture f;
    QImage img(590, 24, QImage::Format_RGB32);
    for (auto _ : state)
        Trx_DrawScale(&f.d, &img);
}
BENCHMARK(BM_FrequencyScale)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // Must precede the QGuiApplication, whose constructor picks the platform plugin; a value
    // already set by the caller wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
