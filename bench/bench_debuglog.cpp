// Message-log and run-log figures, run by hand:
//  - the cost of one DebugPrint call, plain and with the time prefix, from one
//    thread and from four at once; once with nobody reading (the ring simply
//    overwrites) and once with a reader draining DebugLog_Take in the
//    background, as the user-interface thread would;
//  - the cost of one run-log line (open, append, close per line).
// "Time" is wall time divided by all calls of all threads (the inverse of the
// throughput); the counter ns_per_call is what each caller pays, averaged over
// the threads. lost_pct is the share of lines the reader never saw.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "util/debuglog.h"

// A message of typical length ("Network Error: ..." with a number).
#define BENCH_FORMAT "Network Error: %s (code %d)"

static double NowNs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The background reader of the drained case; started and stopped by thread 0.
static std::atomic<bool> s_readerStop{false};
static std::atomic<long> s_taken{0};
static std::thread s_reader;

static void ReaderLoop()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    long taken = 0;
    while (!s_readerStop.load(std::memory_order_relaxed)) {
        if (DebugLog_Take(text, &flags))
            ++taken;
        else
            std::this_thread::yield();
    }
    while (DebugLog_Take(text, &flags))
        ++taken;
    s_taken.store(taken, std::memory_order_relaxed);
}

static void Drain()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    while (DebugLog_Take(text, &flags)) {
    }
}

// range(0): 0 plain, 1 with the time prefix; range(1): 0 no reader, 1 reader.
static void BM_DebugPrint(benchmark::State &state)
{
    const int flags = DBG_WARNING | (state.range(0) ? DBG_TIME : 0);
    const bool drained = state.range(1) != 0;
    uint32_t lostBefore = 0;
    if (state.thread_index() == 0) {
        Drain();
        lostBefore = DebugLog_LostCount();
        if (drained) {
            s_readerStop.store(false);
            s_reader = std::thread(ReaderLoop);
        }
    }
    double start = 0;
    bool first = true;
    int code = 0;
    for (auto _ : state) {
        if (first) { // after the start barrier, so waiting for the others is not counted
            start = NowNs();
            first = false;
        }
        DebugPrint(flags, BENCH_FORMAT, "connection reset by peer", ++code);
    }
    double elapsed = NowNs() - start;
    state.counters["ns_per_call"] =
        benchmark::Counter(state.iterations() ? elapsed / (double)state.iterations() : 0, benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        // The end barrier has passed: every thread's calls are in the ring.
        double calls = (double)state.iterations() * state.threads();
        if (drained) {
            s_readerStop.store(true);
            s_reader.join();
            state.counters["taken_pct"] = 100.0 * (double)s_taken.load() / calls;
        } else {
            Drain();
        }
        state.counters["lost_pct"] = 100.0 * (double)(DebugLog_LostCount() - lostBefore) / calls;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugPrint)
    ->ArgNames({"time", "reader"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// One run-log line; the log is reopened outside the timing whenever it is full.
static void BM_RunLogPrint(benchmark::State &state)
{
    char dir[] = "/tmp/bench_debuglog_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string path = std::string(dir) + "/debug_run_log.txt";
    RunLog_SetUtilityReady(1); // RunLogPrint writes nothing before the utility is ready
    if (!RunLog_Open(path.c_str())) {
        state.SkipWithError("run log did not open");
        return;
    }
    int lines = 1; // the header
    long reopened = 0;
    for (auto _ : state) {
        if (lines >= RUNLOG_MAX_LINES) {
            state.PauseTiming();
            RunLog_Open(path.c_str());
            lines = 1;
            ++reopened;
            state.ResumeTiming();
        }
        if (!RunLogPrint(BENCH_FORMAT, "connection reset by peer", lines)) {
            state.SkipWithError("run-log line not written");
            break;
        }
        ++lines;
    }
    RunLog_Close();
    RunLog_SetUtilityReady(0);
    unlink(path.c_str());
    rmdir(dir);
    state.counters["reopened"] = (double)reopened;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunLogPrint)->UseRealTime();

BENCHMARK_MAIN();
