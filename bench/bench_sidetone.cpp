// Sidetone key-to-sound latency against a sound card's block size, run by
// hand (not a test):
//
//     bench_sidetone [SECONDS] [--block N] [--fetch-at-end] [--no-rt]
//
// The program's DSP thread and sidetone generator run on a simulated sound
// card plugged into the device wrapper: a device thread that takes blocks of
// N frames (default 512, as PortAudio hands them to a callback on many
// systems) out of the 4096-byte ring at the real 48 kHz pace of
// CLOCK_MONOTONIC and keeps every sample. By default it takes block j at the
// moment it starts playing it (start + j N / 48 kHz), as a callback does;
// with --fetch-at-end when it is over, as the file: device does. A thread
// built like the keyer thread (2 ms TickTimer, SCHED_FIFO when granted) keys
// overs of Morse-like marks and spaces, with the keyer's hang-time rule
// between them, and calls DSP_SidetoneTick as the keyer does.
//
// Reported, over all key edges: key-to-sound (the moment the device plays the
// edge's sample, start + index / 48 kHz, minus the tick that keyed it), the
// first edge of each over (the sidetone takes the output from the DSP
// thread), the edge interval error against the ticks in samples (96 = one
// tick), underflows, and the delay steps of the sidetone's timeline.
//
// A plain main(): the program links the benchmark library but not its main.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <pthread.h>
#include <vector>

#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "audio/dsw.h"
#include "platform/audio_device.h"
#include "platform/tick_timer.h"

#define RATE 48000
#define NS_PER_SEC 1000000000LL
#define RING_MAX 16384
#define MAX_SECONDS 600
#define TICK_NS 2000000LL
#define HANG_MS 300          // the keyer's hang time: the sidetone keeps the output this long
#define IDLE_MS 700          // between overs: the DSP thread has the output again
#define RT_PRIORITY 60

static int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
}

static void SleepUntil(int64_t ns)
{
    struct timespec ts = {(time_t)(ns / NS_PER_SEC), (long)(ns % NS_PER_SEC)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// ---- the simulated sound card ----

struct Card {
    int block_frames;
    int fetch_at_end;
    int ring_size;
    std::atomic<uint8_t> ring[RING_MAX];
    std::atomic<int64_t> moved{0}; // frames taken
    std::atomic<int> running{0};
    std::atomic<int> stop{0};
    int64_t start_ns;
    pthread_t thread;
    std::vector<int16_t> played;   // device thread only until joined
};
static Card g_card;

static void *CardThread(void *)
{
    Card &c = g_card;
    for (int64_t j = 0; !c.stop.load(std::memory_order_relaxed); j++) {
        SleepUntil(c.start_ns + (j + (c.fetch_at_end ? 1 : 0)) * c.block_frames * NS_PER_SEC / RATE);
        int64_t first = c.moved.load(std::memory_order_relaxed);
        for (int i = 0; i < c.block_frames; i++) {
            int p = (int)(((first + i) * 2) % c.ring_size);
            uint8_t lo = c.ring[p].load(std::memory_order_relaxed);
            uint8_t hi = c.ring[(p + 1) % c.ring_size].load(std::memory_order_relaxed);
            if (c.played.size() < c.played.capacity())
                c.played.push_back((int16_t)(lo | (hi << 8)));
        }
        c.moved.store(first + c.block_frames, std::memory_order_release);
    }
    return nullptr;
}

static int CardEnumerate(int direction, AudioDevEnumFn fn, void *user)
{
    static const uint8_t id[AUDIODEV_ID_SIZE] = {1};
    if (direction != AUDIODEV_OUTPUT)
        return 0;
    fn(user, "Bench Card", id);
    return 1;
}
static int32_t CardCreate(int direction, const uint8_t *, const char *path, void **device, char *, size_t)
{
    if (direction != AUDIODEV_OUTPUT || path)
        return AUDIODEV_ERR_NODRIVER;
    *device = &g_card;
    return AUDIODEV_OK;
}
static int32_t CardCreateRing(void *, int rate, int channels, int bytes, void **ring)
{
    if (rate != RATE || channels != 1 || bytes > RING_MAX)
        return AUDIODEV_ERR_BADFORMAT;
    g_card.ring_size = bytes;
    for (int i = 0; i < bytes; i++)
        g_card.ring[i].store(0, std::memory_order_relaxed);
    *ring = &g_card;
    return AUDIODEV_OK;
}
static int32_t CardGetPosition(void *, int *play, int *write)
{
    int64_t w = g_card.moved.load(std::memory_order_acquire) * 2;
    int64_t p = w - g_card.block_frames * 2;
    *play = (int)((p < 0 ? 0 : p) % g_card.ring_size);
    *write = (int)(w % g_card.ring_size);
    return AUDIODEV_OK;
}
static int32_t CardSetPosition(void *, int pos)
{
    g_card.moved.store(pos / 2, std::memory_order_relaxed);
    return AUDIODEV_OK;
}
static int32_t CardStart(void *)
{
    if (g_card.running.exchange(1))
        return AUDIODEV_OK;
    g_card.stop = 0;
    g_card.start_ns = NowNs();
    return pthread_create(&g_card.thread, nullptr, CardThread, nullptr) == 0 ? AUDIODEV_OK
                                                                             : AUDIODEV_ERR_OUTOFMEMORY;
}
static int32_t CardStop(void *)
{
    if (g_card.running.exchange(0)) {
        g_card.stop = 1;
        pthread_join(g_card.thread, nullptr);
    }
    return AUDIODEV_OK;
}
static int32_t CardStatus(void *, uint32_t *s)
{
    *s = g_card.running ? AUDIODEV_STATUS_PLAYING | AUDIODEV_STATUS_LOOPING : 0;
    return AUDIODEV_OK;
}
static int32_t CardWrite(void *, int offset, const void *src, int n)
{
    const uint8_t *b = (const uint8_t *)src;
    for (int i = 0; i < n; i++)
        g_card.ring[(offset + i) % g_card.ring_size].store(b ? b[i] : 0, std::memory_order_relaxed);
    return AUDIODEV_OK;
}
static int32_t CardRead(void *, int, void *, int) { return AUDIODEV_ERR_INVALIDCALL; }
static void CardReleaseRing(void *) { CardStop(nullptr); }
static void CardReleaseDevice(void *) {}
static int64_t CardTicks() { return NowNs(); }
static int64_t CardFrequency() { return NS_PER_SEC; }

static const AudioBackend kCard = {
    CardEnumerate, CardCreate, CardCreateRing, CardGetPosition, CardSetPosition, CardStart, CardStop,
    CardStatus,    CardWrite,  CardRead,       CardReleaseRing, CardReleaseDevice, CardTicks, CardFrequency,
    nullptr,
};

// ---- the keyer ----

static DswContext g_benchDsw;
static AudioSettings g_benchSettings;
static DspContext g_benchDsp;

struct KeyerRun {
    int seconds;
    int want_rt;
    int rt_granted;
    std::vector<int64_t> edge_ns; // tick times of the key edges
    std::vector<int> over_first;  // index into edge_ns of each over's first edge
};

static void *KeyerMain(void *arg)
{
    KeyerRun *r = (KeyerRun *)arg;
    r->rt_granted = r->want_rt ? TickTimer_TryRealtime(RT_PRIORITY) : 0;
    TickTimer timer;
    TickTimer_Start(&timer, (int)(TICK_NS / 1000));
    uint32_t lcg = 2024;
    auto next = [&]() {
        lcg = lcg * 1664525u + 1013904223u;
        return lcg >> 8;
    };
    const int64_t begin = NowNs();
    const int64_t end = begin + (int64_t)r->seconds * NS_PER_SEC;
    int key = 0;
    int64_t phase_end = begin + 500 * 1000000LL; // the DSP thread plays first
    int marks_left = 0;
    int64_t last_down = 0;
    while (NowNs() < end) {
        TickTimer_Wait(&timer);
        const int64_t t = NowNs();
        if (t >= phase_end) {
            if (marks_left == 0 && !key) { // a new over
                marks_left = 10 + (int)(next() % 20);
                r->over_first.push_back((int)r->edge_ns.size());
            }
            if (key) {
                key = 0;
                marks_left--;
                // Morse-like spaces of 20..200 ms; after the last mark the idle pause.
                phase_end = t + (marks_left > 0 ? (20 + (int64_t)(next() % 180)) * 1000000LL
                                                 : (int64_t)IDLE_MS * 1000000LL);
            } else {
                key = 1;
                phase_end = t + (20 + (int64_t)(next() % 250)) * 1000000LL;
            }
            r->edge_ns.push_back(t);
        }
        if (key)
            last_down = t;
        // The keyer's mode rule: the sidetone owns the output from a key-down
        // until the hang time has run out after the last one.
        if (!key && t - last_down > (int64_t)HANG_MS * 1000000LL) {
            if (DSP_GetOutputMode(&g_benchDsp) == DSP_OUT_SIDETONE)
                DSP_SetOutputMode(&g_benchDsp, DSP_OUT_LOCAL);
        } else if (DSP_GetOutputMode(&g_benchDsp) != DSP_OUT_SIDETONE) {
            DSP_SetOutputMode(&g_benchDsp, DSP_OUT_SIDETONE);
        }
        DSP_SidetoneTick(&g_benchDsp, key, t);
    }
    return nullptr;
}

static double Pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

int main(int argc, char **argv)
{
    KeyerRun run;
    run.seconds = 30;
    run.want_rt = 1;
    g_card.block_frames = 512;
    g_card.fetch_at_end = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--block") && i + 1 < argc)
            g_card.block_frames = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--fetch-at-end"))
            g_card.fetch_at_end = 1;
        else if (!strcmp(argv[i], "--no-rt"))
            run.want_rt = 0;
        else if (atoi(argv[i]) > 0)
            run.seconds = atoi(argv[i]);
        else {
            fprintf(stderr, "usage: bench_sidetone [SECONDS] [--block N] [--fetch-at-end] [--no-rt]\n");
            return 2;
        }
    }
    if (run.seconds > MAX_SECONDS)
        run.seconds = MAX_SECONDS;
    if (g_card.block_frames < 1 || g_card.block_frames > DSP_DEVICE_RING_SAMPLES / 2) {
        fprintf(stderr, "block: 1..%d frames\n", DSP_DEVICE_RING_SAMPLES / 2);
        return 2;
    }
    g_card.played.reserve((size_t)(run.seconds + 2) * RATE);

    DSW_Init(&g_benchDsw);
    DSW_SetBackend(&g_benchDsw, &kCard);
    EnumerateDevices(&g_benchDsw);
    snprintf(g_benchSettings.AudioOutputDevice, sizeof g_benchSettings.AudioOutputDevice, "Bench Card");
    snprintf(g_benchSettings.AudioInputDevice, sizeof g_benchSettings.AudioInputDevice, "None");
    g_benchSettings.AudioSidetone_Hz = 0; // a constant level: every edge is one sample step
    g_benchSettings.SidetoneRiseTime_ms = 0;
    DSP_Init(&g_benchDsp, &g_benchSettings, &g_benchDsw);
    if (!DSP_Start(&g_benchDsp) || !DSW_IsOutputOpen(&g_benchDsw)) {
        fprintf(stderr, "the simulated card did not open\n");
        return 1;
    }
    DSP_SetOutputMode(&g_benchDsp, DSP_OUT_LOCAL);
    // The DSP thread leaves a device that starts without audio alone for its
    // first eleven passes, which the cursors then count as one underflow.
    SleepUntil(NowNs() + 300 * 1000000LL);
    DswCounters before;
    DSW_GetCounters(&g_benchDsw, &before);

    pthread_t keyer;
    pthread_create(&keyer, nullptr, KeyerMain, &run);
    pthread_join(keyer, nullptr);
    SleepUntil(NowNs() + 300 * 1000000LL);
    DswCounters after;
    DSW_GetCounters(&g_benchDsw, &after);
    DSP_Stop(&g_benchDsp);

    // Played edges: steps between silence and the constant tone.
    const std::vector<int16_t> &p = g_card.played;
    std::vector<int64_t> played;
    for (size_t i = 1; i < p.size(); i++)
        if ((p[i] != 0) != (p[i - 1] != 0))
            played.push_back((int64_t)i);
    const size_t n = std::min(played.size(), run.edge_ns.size());
    std::vector<double> lat, first, err;
    for (size_t i = 0; i < n; i++) {
        double sound_ns = (double)g_card.start_ns + (double)played[i] * 1e9 / RATE;
        lat.push_back((sound_ns - (double)run.edge_ns[i]) / 1e6);
    }
    for (int f : run.over_first)
        if ((size_t)f < n)
            first.push_back(lat[f]);
    for (size_t i = 1; i < n; i++) {
        if (std::find(run.over_first.begin(), run.over_first.end(), (int)i) != run.over_first.end())
            continue; // across an idle pause the sidetone anchors afresh
        double want = (double)(run.edge_ns[i] - run.edge_ns[i - 1]) * RATE / 1e9;
        err.push_back(std::abs((double)(played[i] - played[i - 1]) - want));
    }
    printf("block %d frames (%.2f ms), device takes a block %s; keyer at %s priority; %d s\n",
           g_card.block_frames, g_card.block_frames * 1000.0 / RATE,
           g_card.fetch_at_end ? "when it is over" : "when it starts playing it",
           run.rt_granted ? "SCHED_FIFO" : "normal", run.seconds);
    printf("key edges %zu, played edges %zu, overs %zu\n", run.edge_ns.size(), played.size(), run.over_first.size());
    printf("| block | device takes | edges | key-to-sound ms min / mean / median / p99 / max "
           "| first edge of an over ms max "
           "| edge interval error samples median / max | underflows | delay steps |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    const double mean = lat.empty() ? 0.0 : std::accumulate(lat.begin(), lat.end(), 0.0) / (double)lat.size();
    printf("| %d | %s | %zu | %.2f / %.2f / %.2f / %.2f / %.2f | %.2f | %.1f / %.1f | %u | %u |\n", g_card.block_frames,
           g_card.fetch_at_end ? "at its end" : "at its start", n, Pct(lat, 0), mean, Pct(lat, 0.5), Pct(lat, 0.99),
           Pct(lat, 1), Pct(first, 1), Pct(err, 0.5), Pct(err, 1), after.underflows - before.underflows,
           g_benchDsp.sidetone_delay_steps.load());
    return played.size() == run.edge_ns.size() ? 0 : 1;
}
