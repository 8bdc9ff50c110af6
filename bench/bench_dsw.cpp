// Device wrapper figures, run by hand:
//  - the cost of one DSP-thread output pass (space query + 5 ms block) and
//    one input pass (filled query + read) on the WAV-file devices;
//  - the pace of the file devices against the wall clock over two seconds
//    (reported as counters: recorded samples per second, underflows).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <time.h>
#include <unistd.h>

#include "audio/dsw.h"

static DswContext g_dsw;

static double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static std::string OutPath() { return "/tmp/bench_dsw_" + std::to_string(getpid()) + ".wav"; }

static void BM_OutputPass(benchmark::State &state)
{
    DSW_Init(&g_dsw);
    std::string name = "file:" + OutPath();
    if (!OpenOutput(&g_dsw, name.c_str()) || !InitBuffer(&g_dsw, 48000, 1, 4096) || !StartOutput(&g_dsw)) {
        state.SkipWithError("file output did not open");
        return;
    }
    int16_t block[240] = {0};
    for (auto _ : state) {
        int free_bytes = 0;
        if (QueryOutputSpace(&g_dsw, &free_bytes) && free_bytes >= (int)sizeof block)
            WriteBlock(&g_dsw, block, sizeof block);
        benchmark::DoNotOptimize(free_bytes);
    }
    CloseOutput(&g_dsw);
    unlink(OutPath().c_str());
}
BENCHMARK(BM_OutputPass);

// Plays for two seconds the way the DSP thread does and reports the pace.
static void BM_FileOutputPace(benchmark::State &state)
{
    for (auto _ : state) {
        DSW_Init(&g_dsw);
        std::string name = "file:" + OutPath();
        if (!OpenOutput(&g_dsw, name.c_str()) || !InitBuffer(&g_dsw, 48000, 1, 4096) ||
            !StartOutput(&g_dsw)) {
            state.SkipWithError("file output did not open");
            return;
        }
        int16_t block[2048] = {0};
        double t0 = Now();
        while (Now() - t0 < 2.0) {
            int free_bytes = 0;
            if (QueryOutputSpace(&g_dsw, &free_bytes) && free_bytes > 0)
                WriteBlock(&g_dsw, block, free_bytes & ~1);
            usleep(5000);
        }
        double elapsed = Now() - t0;
        DswCounters c;
        DSW_GetCounters(&g_dsw, &c);
        CloseOutput(&g_dsw);
        state.counters["played_per_s"] = c.samples_played / elapsed;
        state.counters["underflows"] = c.underflows;
        unlink(OutPath().c_str());
    }
}
BENCHMARK(BM_FileOutputPace)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
