// Tick jitter of the keyer's wake-up, run by hand (not a test):
//
//     bench_tick [SECONDS] [--no-rt] [--load [N]]
//
// A thread built like the keyer thread (same stack size, the same SCHED_FIFO
// request, a TickTimer at the keyer's 2 ms period) waits SECONDS (default 60)
// and records every interval between two wake-ups. It prints the percentiles
// of |interval - 2 ms| in microseconds, the ticks the timer re-anchored or
// failed, and the thread's CPU use. --no-rt skips the SCHED_FIFO request;
// --load starts N (default: every online core) busy-looping child processes
// for the run and kills them afterwards.
//
// A plain main(): the program links the benchmark library but not its main.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keyer/keyer_thread.h"
#include "platform/tick_timer.h"

#define BENCH_RT_PRIORITY 60            // the keyer thread's SCHED_FIFO priority
#define BENCH_STACK (64 * 1024)         // the keyer thread's stack size
#define BENCH_DEFAULT_SECONDS 60
#define BENCH_MAX_SECONDS 3600          // an hour of intervals fits the static record below
#define BENCH_TICKS_PER_SECOND (1000000 / KEYER_TICK_US)
#define BENCH_MAX_TICKS (BENCH_MAX_SECONDS * BENCH_TICKS_PER_SECOND)
#define BENCH_MAX_LOAD 1024             // more spinners than this says nothing new
#define NS_PER_SEC 1000000000LL

struct TickRun {
    int seconds;
    int want_rt;
    // Filled by the ticking thread.
    int rt_granted;
    int policy, priority;               // as read back after the request
    int count;                          // intervals recorded
    uint32_t reanchored, failed;        // TickTimer_Wait returned 0 / -1
    int64_t cpu_ns, wall_ns;
    long voluntary, involuntary;        // context switches of the thread
};

static int64_t g_interval_ns[BENCH_MAX_TICKS]; // written by the ticking thread only, read after the join

static int64_t ClockNanos(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
}

static void *TickThread(void *arg)
{
    TickRun *run = (TickRun *)arg;
    run->rt_granted = run->want_rt ? TickTimer_TryRealtime(BENCH_RT_PRIORITY) : 0;
    struct sched_param sp = {};
    pthread_getschedparam(pthread_self(), &run->policy, &sp);
    run->priority = sp.sched_priority;

    const int ticks = run->seconds * BENCH_TICKS_PER_SECOND;
    struct rusage ru0, ru1;
    getrusage(RUSAGE_THREAD, &ru0);
    const int64_t cpu0 = ClockNanos(CLOCK_THREAD_CPUTIME_ID);
    TickTimer timer;
    TickTimer_Start(&timer, KEYER_TICK_US);
    int64_t last = ClockNanos(CLOCK_MONOTONIC);
    const int64_t wall0 = last;
    for (int i = 0; i < ticks; ++i) {
        int rc = TickTimer_Wait(&timer);
        if (rc == 0)
            run->reanchored++;
        else if (rc < 0)
            run->failed++;
        // Measured between wake-ups, as the keyer measures its tick time.
        int64_t now = ClockNanos(CLOCK_MONOTONIC);
        g_interval_ns[i] = now - last;
        last = now;
    }
    run->count = ticks;
    run->wall_ns = last - wall0;
    run->cpu_ns = ClockNanos(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    getrusage(RUSAGE_THREAD, &ru1);
    run->voluntary = ru1.ru_nvcsw - ru0.ru_nvcsw;
    run->involuntary = ru1.ru_nivcsw - ru0.ru_nivcsw;
    return nullptr;
}

// ---- load ----

static pid_t g_load[BENCH_MAX_LOAD];
static int g_loadCount = 0;

static void StartLoad(int n)
{
    for (int i = 0; i < n && g_loadCount < BENCH_MAX_LOAD; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the benchmark
            volatile uint64_t spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            g_load[g_loadCount++] = pid;
    }
}

static void StopLoad()
{
    for (int i = 0; i < g_loadCount; ++i)
        kill(g_load[i], SIGKILL);
    for (int i = 0; i < g_loadCount; ++i)
        waitpid(g_load[i], nullptr, 0);
    g_loadCount = 0;
}

static void OnSignal(int)
{
    StopLoad(); // kill and waitpid are async-signal-safe
    _exit(1);
}

// ---- report ----

static int CompareInt64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Value at quantile q of a sorted array (nearest rank).
static double Quantile(const int64_t *sorted, int n, double q)
{
    int k = (int)(q * n + 0.999999) - 1;
    k = std::clamp(k, 0, n - 1);
    return (double)sorted[k];
}

static void Report(TickRun *run, int load)
{
    const int n = run->count;
    int64_t sum = 0, over_500us = 0, over_tick = 0;
    for (int i = 0; i < n; ++i) {
        sum += g_interval_ns[i];
        int64_t err = g_interval_ns[i] - (int64_t)KEYER_TICK_US * 1000;
        g_interval_ns[i] = err < 0 ? -err : err; // sorted as |error| from here on
        if (g_interval_ns[i] > 500000)
            over_500us++;
        if (g_interval_ns[i] > (int64_t)KEYER_TICK_US * 1000)
            over_tick++;
    }
    qsort(g_interval_ns, (size_t)n, sizeof g_interval_ns[0], CompareInt64);
    const char *policy = run->policy == SCHED_FIFO ? "SCHED_FIFO" : run->policy == SCHED_RR ? "SCHED_RR" : "SCHED_OTHER";
    printf("bench_tick: %d s at %d us, real-time %s (%s, priority %d), load %d busy processes\n", run->seconds,
           KEYER_TICK_US, run->want_rt ? (run->rt_granted ? "granted" : "refused") : "not asked", policy,
           run->priority, load);
    printf("  intervals %d, mean %.3f us, timer re-anchored %u, failed waits %u\n", n, n ? (double)sum / n / 1000.0 : 0.0,
           run->reanchored, run->failed);
    if (n > 0)
        printf("  |interval - %d us| in us: p50 %.1f  p99 %.1f  p99.9 %.1f  max %.1f  (>500 us: %lld, >1 tick: %lld)\n",
               KEYER_TICK_US, Quantile(g_interval_ns, n, 0.50) / 1000.0, Quantile(g_interval_ns, n, 0.99) / 1000.0,
               Quantile(g_interval_ns, n, 0.999) / 1000.0, (double)g_interval_ns[n - 1] / 1000.0,
               (long long)over_500us, (long long)over_tick);
    double cpu_pct = run->wall_ns > 0 ? 100.0 * (double)run->cpu_ns / (double)run->wall_ns : 0.0;
    printf("  thread CPU %.3f s of %.3f s = %.3f %% (%.2f us per tick), context switches %ld voluntary, %ld involuntary\n",
           (double)run->cpu_ns / 1e9, (double)run->wall_ns / 1e9, cpu_pct, n ? (double)run->cpu_ns / n / 1000.0 : 0.0,
           run->voluntary, run->involuntary);
    // One line to paste into a table.
    if (n > 0)
        printf("ROW | %s | %s | %d | %.1f | %.1f | %.1f | %.1f | %.3f %% |\n", load ? "busy" : "idle",
               run->rt_granted ? "FIFO" : "normal", n, Quantile(g_interval_ns, n, 0.50) / 1000.0,
               Quantile(g_interval_ns, n, 0.99) / 1000.0, Quantile(g_interval_ns, n, 0.999) / 1000.0,
               (double)g_interval_ns[n - 1] / 1000.0, cpu_pct);
}

// The 1-minute load average: other work on the machine colours every figure.
static double LoadAverage()
{
    double avg = -1.0;
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf", &avg) != 1)
            avg = -1.0;
        fclose(f);
    }
    return avg;
}

// The machine-wide CPU counters of /proc/stat, in clock ticks: all of them,
// the idle ones (idle + iowait) and the time the host took (steal).
struct CpuTimes {
    long long total, idle, steal;
};

static CpuTimes ReadCpuTimes()
{
    CpuTimes t = {0, 0, 0};
    long long v[8] = {0};
    FILE *f = fopen("/proc/stat", "r");
    if (f) {
        if (fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                   &v[7]) == 8) {
            for (long long x : v)
                t.total += x;
            t.idle = v[3] + v[4];
            t.steal = v[7];
        }
        fclose(f);
    }
    return t;
}

static int Usage()
{
    fprintf(stderr, "usage: bench_tick [SECONDS] [--no-rt] [--load [N]]\n"
                    "  SECONDS  run length, 1..%d (default %d)\n"
                    "  --no-rt  keep normal priority (no SCHED_FIFO request)\n"
                    "  --load   N busy-looping processes during the run (default: online cores)\n",
            BENCH_MAX_SECONDS, BENCH_DEFAULT_SECONDS);
    return 2;
}

int main(int argc, char **argv)
{
    TickRun run = {};
    run.seconds = BENCH_DEFAULT_SECONDS;
    run.want_rt = 1;
    int load = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-rt") == 0) {
            run.want_rt = 0;
        } else if (strcmp(argv[i], "--load") == 0) {
            load = (int)sysconf(_SC_NPROCESSORS_ONLN);
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9')
                load = atoi(argv[++i]);
            load = std::clamp(load, 0, BENCH_MAX_LOAD);
        } else if (argv[i][0] >= '0' && argv[i][0] <= '9') {
            run.seconds = atoi(argv[i]);
            if (run.seconds < 1 || run.seconds > BENCH_MAX_SECONDS)
                return Usage();
        } else {
            return Usage();
        }
    }

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    const double load_before = LoadAverage();
    StartLoad(load);
    if (load)
        sleep(1); // let the spinners spread over the cores first

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, BENCH_STACK);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, TickThread, &run);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        StopLoad();
        fprintf(stderr, "bench_tick: pthread_create failed (%s)\n", strerror(rc));
        return 1;
    }
    const CpuTimes cpu0 = ReadCpuTimes();
    pthread_join(thread, nullptr);
    const CpuTimes cpu1 = ReadCpuTimes();
    const int started = g_loadCount;
    StopLoad();
    Report(&run, started);
    const long long total = cpu1.total - cpu0.total;
    printf("  machine during the run: %.1f %% busy, %.2f %% stolen by the host (all cores); "
           "load average before it %.2f\n",
           total > 0 ? 100.0 * (double)(total - (cpu1.idle - cpu0.idle)) / (double)total : 0.0,
           total > 0 ? 100.0 * (double)(cpu1.steal - cpu0.steal) / (double)total : 0.0, load_before);
    return 0;
}
