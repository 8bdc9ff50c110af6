// CPU of rig control's 100 ms tick with the radio's scope streaming: each
// iteration is one tick that takes what 100 ms bring at a sweep rate (475
// points in 11 fragments per sweep) from the RX FIFO, assembles and decodes
// it; with the traffic log off and on (formatting every line as the Debug tab
// or headless mode would). The CPU share of the user-interface thread is the
// time per iteration divided by 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "rig/rig_control.h"
#include "rig/rig_log.h"
#include "rig/band_scope.h"

static std::vector<uint8_t> Frame(std::vector<uint8_t> body)
{
    // Sized once and filled in place: GCC 12 at -O2 warns (wrongly) about the
    // memcpy of an insert into a four-byte vector.
    static const uint8_t head[4] = {0xFE, 0xFE, 0x00, 0x94};
    std::vector<uint8_t> f(sizeof head + body.size() + 1);
    std::copy(head, head + sizeof head, f.begin());
    std::copy(body.begin(), body.end(), f.begin() + sizeof head);
    f.back() = 0xFD;
    return f;
}

static std::vector<uint8_t> Sweep(int n)
{
    std::vector<uint8_t> out = Frame({0x27, 0x00, 0x00, 0x01, 0x11, 0x00, 0x00, 0x40, 0x07, 0x07, 0x00, 0x00, 0x50,
                                      0x02, 0x00, 0x00, 0x00});
    for (int k = 2; k <= 11; ++k) {
        std::vector<uint8_t> body = {0x27, 0x00, 0x00, (uint8_t)(k / 10 * 16 + k % 10), 0x11};
        for (int i = 0; i < (k < 11 ? 50 : 25); ++i)
            body.push_back((uint8_t)((i * 7 + n) % 161));
        std::vector<uint8_t> f = Frame(body);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

static void BM_RigTick(benchmark::State &state)
{
    const int sweeps_per_s = (int)state.range(0);
    const int log_on = (int)state.range(1);
    std::unique_ptr<RigControl> rc(new RigControl);
    std::unique_ptr<SpectrumRing> ring(new SpectrumRing);
    std::unique_ptr<ByteFifo> rx(new ByteFifo), tx(new ByteFifo);
    ByteFifo_Init(rx.get());
    ByteFifo_Init(tx.get());
    SpectrumRing_Init(ring.get());
    RigCtrl_Init(rc.get(), RIGCTRL_PROTOCOL_CIV, rx.get(), tx.get());
    rc->options |= RIGCTRL_OPT_SPECTRUM;
    rc->spectrum = ring.get();
    rc->PollState = RIG_POLL_RUNNING;
    rc->traffic_options = log_on ? RIGCTRL_TM_LOG : 0;
    std::vector<uint8_t> tick; // what 100 ms bring
    const double per_tick = sweeps_per_s / 10.0;
    double owed = 0;
    int n = 0, reader = 0;
    char line[RIGCTRL_LINE_MAX + 1];
    uint8_t sink[BYTE_FIFO_CAPACITY];
    for (auto _ : state) {
        state.PauseTiming();
        tick.clear();
        for (owed += per_tick; owed >= 1; owed -= 1) {
            std::vector<uint8_t> s = Sweep(n++);
            tick.insert(tick.end(), s.begin(), s.end());
        }
        ByteFifo_Put(rx.get(), tick.data(), (int)tick.size());
        ByteFifo_Get(tx.get(), sink, (int)sizeof sink);
        state.ResumeTiming();
        RigCtrl_Poll(rc.get());
        if (log_on)
            while (RigCtrl_LogReadLine(rc.get(), &reader, line, (int)sizeof line, 120, nullptr, nullptr))
                benchmark::DoNotOptimize(line[0]);
    }
    state.counters["spectra"] = (double)ring->spectra_count.load();
}
BENCHMARK(BM_RigTick)->Args({0, 0})->Args({30, 0})->Args({30, 1})->Args({100, 0})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
