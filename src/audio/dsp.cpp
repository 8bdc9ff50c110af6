// DSP thread, routing, output modes and the keyer-driven sidetone generator.
#include "audio/dsp.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "audio/audio_settings.h"
#include "audio/dsw.h"

DspContext g_Dsp;
float CosineTable[DSP_COSINE_TABLE_SIZE];
static std::atomic<int> CosineTableBuilt{0};

#define SAMPLE_LIMIT 32767            // 16-bit samples are limited to +-32767 (symmetric)
#define INPUT_MIN_BLOCK 16            // fewer captured samples wait for the next pass
#define OUTPUT_MIN_SPACE 64           // less free device room waits for the next pass
#define OUTPUT_MIN_SAMPLES 16         // fewer 48 kHz samples to play counts as starved
#define STARVED_PASSES_TOLERATED 10   // starved passes in a row before silence is written
#define SIDETONE_TENTH_SCALE 3276.7   // 0 dB sidetone peaks at -20 dBFS
#define SIDETONE_HARD_STEP 32767.0f   // envelope step of a 0 ms rise: on at once
#define SIDETONE_DEFAULT_HZ 650       // used only without a settings record
#define SIDETONE_DEFAULT_RISE_MS 4
#define SAMPLES_PER_MS (DSP_SAMPLE_RATE / 1000)

// Key timeline upkeep. The mapping from tick time to sample index is fixed at
// the start of a sidetone period and afterwards moves only by small steps:
// later by the shortfall as soon as the present comes closer than one block to
// the next sample to write (so no sample is written before the key state it
// shows is known), earlier by one sample per 16 ticks while a whole window
// showed more lead than needed (a device whose clock runs slow against the
// CPU's, or a ring that was full when the sidetone took it over).
#define TIMELINE_GAP_NS 1000000000LL     // a keyer that stalled this long (1 s) starts the timeline afresh
// The present stays this far ahead of the next sample written: one whole block.
#define TIMELINE_MIN_LEAD DSP_SIDETONE_FAST_BLOCK
#define TIMELINE_WINDOW_TICKS 512        // ticks (about 1 s) per window: spans many device blocks
#define TIMELINE_LEAD_SLACK 48           // samples (1 ms) of surplus lead left alone
#define TIMELINE_SLEW_TICKS 16           // one sample of correction per 16 ticks (0.07 % of the timing)
#define NS_PER_SAMPLE_NUM 125000         // ns * 6 / 125000 = ns * 48000 / 1e9
#define NS_PER_SAMPLE_DEN 6

// ------------------------------------------------------------------ helpers

double DSP_dBToFactor(double dB)
{
    return pow(10.0, dB * 0.05);
}

static int16_t ToSample(float v)
{
    if (v > SAMPLE_LIMIT)
        v = SAMPLE_LIMIT;
    else if (v < -SAMPLE_LIMIT)
        v = -SAMPLE_LIMIT;
    return (int16_t)v; // truncates toward zero
}

static void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

static int IsNoDevice(const char *name)
{
    return name[0] == 0 || strcasecmp(name, DSW_NO_DEVICE) == 0;
}

static int SettingInt(const DspContext *ctx, std::atomic<int> AudioSettings::*field, int fallback)
{
    if (!ctx->settings)
        return fallback;
    return (ctx->settings->*field).load(std::memory_order_relaxed);
}

static int IsValid(const DspContext *ctx)
{
    return ctx && ctx->valid.load(std::memory_order_acquire) == DSP_VALID_MARKER;
}

static int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0)))
        q--;
    return q;
}

// ----------------------------------------------------------------- set-up

void DSP_Init(DspContext *ctx, AudioSettings *settings, DswContext *dsw)
{
    if (!ctx)
        return;
    if (ctx->valid.load(std::memory_order_relaxed) != DSP_VALID_MARKER)
        ::new (static_cast<void *>(ctx)) DspContext(); // value-initialised: all zero
    ctx->settings = settings;
    ctx->dsw = dsw;
    ctx->sidetone_phase = 0;
    if (!CosineTableBuilt.load(std::memory_order_acquire)) {
        for (int i = 0; i < DSP_COSINE_TABLE_SIZE; i++)
            CosineTable[i] = (float)cos(2.0 * M_PI * i / DSP_COSINE_TABLE_SIZE);
        CosineTableBuilt.store(1, std::memory_order_release);
    }
    Fir_InitStage(&ctx->down1, 3);
    Fir_InitStage(&ctx->down2, 2);
    Fir_InitStage(&ctx->up1, 2);
    Fir_InitStage(&ctx->up2, 3);
    ctx->starved_passes = 0;
    ctx->valid.store(DSP_VALID_MARKER, std::memory_order_release);
}

// ------------------------------------------------------------ output mode

int DSP_GetOutputMode(const DspContext *ctx)
{
    return ctx ? ctx->output_mode.load(std::memory_order_acquire) : DSP_OUT_OFF;
}

static int OutputOpen(const DspContext *ctx)
{
    return ctx->dsw && DSW_IsOutputOpen(ctx->dsw);
}

void DSP_SetOutputMode(DspContext *ctx, int mode)
{
    if (!ctx)
        return;
    int want = OutputOpen(ctx) ? mode : DSP_OUT_OFF;
    int current = ctx->output_mode.load(std::memory_order_acquire);
    // The keyer's requests win over a concurrent network request: retry until
    // the word holds what was asked (each failure means another thread just
    // changed it, so this ends).
    while (current != want &&
           !ctx->output_mode.compare_exchange_weak(current, want, std::memory_order_acq_rel)) {
    }
}

void DSP_PushNetworkSample(DspContext *ctx, float sample)
{
    if (!IsValid(ctx))
        return;
    int current = ctx->output_mode.load(std::memory_order_acquire);
    if (current != DSP_OUT_SIDETONE && current != DSP_OUT_NETWORK) {
        // One attempt from the mode seen: if the keyer took the output for
        // the sidetone meanwhile, the exchange fails and the sidetone keeps it.
        int want = OutputOpen(ctx) ? DSP_OUT_NETWORK : DSP_OUT_OFF;
        if (want != current)
            ctx->output_mode.compare_exchange_strong(current, want, std::memory_order_acq_rel);
    }
    AudioFifo_WriteSample(&ctx->NetworkFifo, sample);
}

// -------------------------------------------------------------- sidetone

static int64_t SampleOfTime(const DspContext *ctx, int64_t ns)
{
    return ctx->st_base_sample + FloorDiv((ns - ctx->st_base_ns) * NS_PER_SAMPLE_DEN, NS_PER_SAMPLE_NUM);
}

// The first sample whose time is at or after the edge.
static int64_t SampleOfEdge(const DspContext *ctx, int64_t ns)
{
    return ctx->st_base_sample -
           FloorDiv(-(ns - ctx->st_base_ns) * NS_PER_SAMPLE_DEN, NS_PER_SAMPLE_NUM);
}

// Anchor: the tick time now is played DSP_SIDETONE_LATENCY samples after the
// sample the device plays now (st_written - fill), the delay that the pacing
// rule's fullest ring needs.
static void TimelineAnchor(DspContext *ctx, int64_t tick_ns, int fill)
{
    ctx->st_base_ns = tick_ns;
    ctx->st_base_sample = ctx->st_written - fill + DSP_SIDETONE_LATENCY;
    ctx->st_window_ticks = 0;
    ctx->st_window_min_lead = INT64_MAX;
    ctx->st_slew_pending = 0;
    ctx->st_slew_ticks = 0;
    ctx->st_synced = 1;
    ctx->sidetone_anchors.fetch_add(1, std::memory_order_relaxed);
}

static void TimelineTrack(DspContext *ctx, int64_t tick_ns, int fill, int underflowed)
{
    int64_t gap = tick_ns - ctx->st_prev_tick_ns;
    int anchored = 0;
    if (!ctx->st_synced || underflowed || gap < 0 || gap > TIMELINE_GAP_NS) {
        TimelineAnchor(ctx, tick_ns, fill);
        anchored = 1;
    }

    // A step earlier must not move a waiting edge onto a sample already written.
    if (ctx->st_slew_pending > 0 && ++ctx->st_slew_ticks >= TIMELINE_SLEW_TICKS &&
        (ctx->st_edge_count == 0 ||
         SampleOfEdge(ctx, ctx->st_edge_ns[ctx->st_edge_head]) > ctx->st_written)) {
        ctx->st_slew_ticks = 0;
        ctx->st_slew_pending--;
        ctx->st_base_sample--;
    }
    int64_t lead = SampleOfTime(ctx, tick_ns) - ctx->st_written;
    if (lead < TIMELINE_MIN_LEAD) {
        ctx->st_base_sample += TIMELINE_MIN_LEAD - lead;
        ctx->st_slew_pending = 0;
        if (!anchored) // a ring fuller than the pacing keeps it is no step
            ctx->sidetone_delay_steps.fetch_add(1, std::memory_order_relaxed);
        lead = TIMELINE_MIN_LEAD;
    }
    if (lead < ctx->st_window_min_lead)
        ctx->st_window_min_lead = lead;
    if (++ctx->st_window_ticks >= TIMELINE_WINDOW_TICKS) {
        int64_t surplus = ctx->st_window_min_lead - TIMELINE_MIN_LEAD;
        if (surplus > TIMELINE_LEAD_SLACK)
            ctx->st_slew_pending = (int)(surplus - TIMELINE_LEAD_SLACK / 2);
        ctx->st_window_ticks = 0;
        ctx->st_window_min_lead = INT64_MAX;
    }
}

// The sidetone no longer owns the output: pending edges take effect at once,
// the next sidetone period anchors a fresh timeline.
static void TimelineRelease(DspContext *ctx)
{
    if (ctx->st_edge_count > 0)
        ctx->st_key = ctx->st_last_queued;
    ctx->st_edge_count = 0;
    ctx->st_synced = 0;
}

static void QueueEdge(DspContext *ctx, int down, int64_t tick_ns)
{
    if (down == ctx->st_last_queued)
        return;
    if (ctx->st_edge_count == DSP_EDGE_QUEUE) { // cannot happen at 2 ms ticks; the oldest acts now
        ctx->st_key = ctx->st_edge_down[ctx->st_edge_head];
        ctx->st_edge_head = (ctx->st_edge_head + 1) % DSP_EDGE_QUEUE;
        ctx->st_edge_count--;
        ctx->sidetone_late_edges.fetch_add(1, std::memory_order_relaxed);
    }
    int slot = (ctx->st_edge_head + ctx->st_edge_count) % DSP_EDGE_QUEUE;
    ctx->st_edge_ns[slot] = tick_ns;
    ctx->st_edge_down[slot] = (uint8_t)down;
    ctx->st_edge_count++;
    ctx->st_last_queued = down;
}

// Renders n samples from st_written on into st_block and commits the new
// generator state only when the device took the block.
static void RenderAndWrite(DspContext *ctx, int n)
{
    int frequency = SettingInt(ctx, &AudioSettings::AudioSidetone_Hz, SIDETONE_DEFAULT_HZ);
    int rise_ms = SettingInt(ctx, &AudioSettings::SidetoneRiseTime_ms, SIDETONE_DEFAULT_RISE_MS);
    int gain_dB = SettingInt(ctx, &AudioSettings::SidetoneGain_dB, 0);
    float amplitude = (float)(SIDETONE_TENTH_SCALE * DSP_dBToFactor(gain_dB));
    // Rounds to the nearest multiple of 48000 / 4096 = 11.72 Hz.
    int increment = (frequency * DSP_COSINE_TABLE_SIZE + DSP_SAMPLE_RATE / 2) / DSP_SAMPLE_RATE;
    float step = rise_ms > 0 ? 1.0f / (float)(SAMPLES_PER_MS * rise_ms) : SIDETONE_HARD_STEP;
    // A ramp ends on its last step exactly, whatever the rounding of step.
    float top = 1.0f - 0.5f * step;
    float bottom = 0.5f * step;

    float envelope = ctx->sidetone_envelope;
    int phase = ctx->sidetone_phase;
    int key = ctx->st_key;
    int head = ctx->st_edge_head;
    int count = ctx->st_edge_count;
    int late = 0;
    int64_t k = ctx->st_written;
    int64_t next_edge = count > 0 ? SampleOfEdge(ctx, ctx->st_edge_ns[head]) : INT64_MAX;
    for (int i = 0; i < n; i++, k++) {
        while (k >= next_edge) {
            if (next_edge < k)
                late++;
            key = ctx->st_edge_down[head];
            head = (head + 1) % DSP_EDGE_QUEUE;
            count--;
            next_edge = count > 0 ? SampleOfEdge(ctx, ctx->st_edge_ns[head]) : INT64_MAX;
        }
        if (key) {
            envelope += step;
            if (envelope >= top)
                envelope = 1.0f;
        } else {
            envelope -= step;
            if (envelope <= bottom)
                envelope = 0.0f;
        }
        ctx->st_block[i] = ToSample(amplitude * envelope * CosineTable[phase & DSP_COSINE_MASK]);
        phase = (phase + increment) & DSP_COSINE_MASK;
    }
    if (!WriteBlock(ctx->dsw, ctx->st_block, n * 2))
        return;
    ctx->sidetone_envelope = envelope;
    ctx->sidetone_phase = phase;
    ctx->st_key = key;
    ctx->st_edge_head = head;
    ctx->st_edge_count = count;
    ctx->st_written += n;
    if (late)
        ctx->sidetone_late_edges.fetch_add(late, std::memory_order_relaxed);
}

void DSP_SidetoneTick(DspContext *ctx, int key_down, int64_t tick_ns)
{
    if (!IsValid(ctx) || !ctx->dsw)
        return;
    if (!DSW_IsOutputOpen(ctx->dsw)) {
        TimelineRelease(ctx);
        return;
    }
    if (key_down && DSP_GetOutputMode(ctx) != DSP_OUT_SIDETONE)
        DSP_SetOutputMode(ctx, DSP_OUT_SIDETONE);
    if (DSP_GetOutputMode(ctx) != DSP_OUT_SIDETONE) {
        TimelineRelease(ctx);
        return;
    }
    QueueEdge(ctx, key_down ? 1 : 0, tick_ns);

    int free_bytes = 0;
    if (!QueryOutputSpace(ctx->dsw, &free_bytes))
        return;
    // An underflow repair moved the wrapper's write position: re-anchor.
    uint32_t underflows = ctx->dsw->underflows.load(std::memory_order_relaxed);
    int underflowed = underflows != ctx->st_prev_underflows;
    ctx->st_prev_underflows = underflows;
    int free_samples = free_bytes / 2;
    TimelineTrack(ctx, tick_ns, DSP_DEVICE_RING_SAMPLES - free_samples, underflowed);
    ctx->st_prev_tick_ns = tick_ns;

    int n = free_samples;
    int limit = (DSP_SIDETONE_PACE_BASE - n > DSP_SIDETONE_PACE_FULL) ? DSP_SIDETONE_SLOW_BLOCK
                                                                       : DSP_SIDETONE_FAST_BLOCK;
    if (n > limit)
        n = limit;
    if (n < DSP_SIDETONE_MIN_BLOCK)
        return;
    uint32_t call = ctx->sidetone_calls.load(std::memory_order_relaxed);
    ctx->sidetone_history[call % DSP_SIDETONE_HISTORY].store(n, std::memory_order_relaxed);
    ctx->sidetone_calls.store(call + 1, std::memory_order_relaxed);
    RenderAndWrite(ctx, n);
}

// ------------------------------------------------------------- DSP thread

static void InputStage(DspContext *ctx)
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    int bytes = 0;
    if (!DSW_QueryInputFilled(ctx->dsw, &bytes))
        return;
    int n = bytes / 2;
    if (n > DSP_BLOCK_MAX)
        n = DSP_BLOCK_MAX;
    if (n < INPUT_MIN_BLOCK)
        return;
    if (!DSW_ReadBlock(ctx->dsw, ctx->io_block, 2 * n))
        return;
    TimingStats_Add(&ctx->stats[DSP_STAT_AUDIO_INPUT], Stopwatch_LapMicros(&sw));

    float gain = (float)(DSP_dBToFactor(SettingInt(ctx, &AudioSettings::AudioInGain_dB, 0)) / SAMPLE_LIMIT);
    for (int i = 0; i < n; i++)
        ctx->work_a[i] = ctx->io_block[i] * gain;
    int out = Downsample6(&ctx->down1, &ctx->down2, ctx->work_a, n, ctx->work_b, DSP_BLOCK_MAX);
    AudioFifo_Write(&ctx->InputFifo, ctx->work_b, out);
    TimingStats_Add(&ctx->stats[DSP_STAT_DOWNSAMPLING], Stopwatch_Micros(&sw));
}

// Everything the source holds goes on into OutputFifo, room or not.
static void RoutingStage(DspContext *ctx)
{
    const int mode = DSP_GetOutputMode(ctx);
    AudioFifo *source = mode == DSP_OUT_NETWORK ? &ctx->NetworkFifo : &ctx->InputFifo;
    if (mode == DSP_OUT_SIDETONE) {
        // While the sidetone owns the output nothing is routed, and what
        // arrives meanwhile is dropped: played after the over it would make
        // the monitor lag the receiver by the length of the over. Both
        // sources: the mode after the over decides which one plays.
        for (AudioFifo *f : {&ctx->InputFifo, &ctx->NetworkFifo})
            f->read_index.store(f->write_index.load(std::memory_order_acquire), std::memory_order_relaxed);
        ctx->OutputFifo.read_index.store(ctx->OutputFifo.write_index.load(std::memory_order_acquire),
                                         std::memory_order_relaxed);
        return;
    }
    int left = AudioFifo_Filled(source);
    while (left > 0) {
        int n = left < DSP_BLOCK_MAX ? left : DSP_BLOCK_MAX;
        AudioFifo_Read(source, ctx->work_a, n);
        AudioFifo_Write(&ctx->OutputFifo, ctx->work_a, n);
        left -= n;
    }
}

static void OutputStage(DspContext *ctx)
{
    int available = FIR_RESAMPLE_FACTOR * AudioFifo_Filled(&ctx->OutputFifo);
    if (available < OUTPUT_MIN_SAMPLES) {
        // A short gap leaves the device alone; a longer one is padded with
        // silence so the ring never replays stale samples.
        if (ctx->starved_passes > STARVED_PASSES_TOLERATED)
            WriteSilence(ctx->dsw);
        ctx->starved_passes++;
        return;
    }
    Stopwatch sw;
    Stopwatch_Start(&sw);
    int free_bytes = 0;
    if (!QueryOutputSpace(ctx->dsw, &free_bytes))
        return;
    int s = free_bytes / 2;
    if (s < OUTPUT_MIN_SPACE)
        return;
    if (s > available)
        s = available;
    if (s > DSP_BLOCK_MAX)
        s = DSP_BLOCK_MAX;
    int q = s / FIR_RESAMPLE_FACTOR;
    int device_us = Stopwatch_LapMicros(&sw);

    AudioFifo_Read(&ctx->OutputFifo, ctx->work_a, q);
    int out = Upsample6(&ctx->up1, &ctx->up2, ctx->work_a, q, ctx->work_b, DSP_BLOCK_MAX);
    if (out < 1 || out > DSP_BLOCK_MAX)
        return;
    float gain = (float)(DSP_dBToFactor(SettingInt(ctx, &AudioSettings::AudioOutGain_dB, 0)) * SAMPLE_LIMIT);
    for (int i = 0; i < out; i++)
        ctx->io_block[i] = ToSample(ctx->work_b[i] * gain);
    TimingStats_Add(&ctx->stats[DSP_STAT_UPSAMPLING], Stopwatch_LapMicros(&sw));

    int ok = WriteBlock(ctx->dsw, ctx->io_block, out * 2);
    TimingStats_Add(&ctx->stats[DSP_STAT_AUDIO_OUTPUT], device_us + Stopwatch_Micros(&sw));
    if (ok)
        ctx->starved_passes = 0;
}

void DSP_LoopPass(DspContext *ctx)
{
    if (!IsValid(ctx))
        return;
    if (ctx->dsw)
        InputStage(ctx);
    RoutingStage(ctx);
    if (ctx->dsw && DSP_GetOutputMode(ctx) != DSP_OUT_SIDETONE)
        OutputStage(ctx);
}

static void DspThreadBody(WorkerThread *w, uint32_t generation, void *arg)
{
    DspContext *ctx = static_cast<DspContext *>(arg);
    if (!WorkerThread_MayRun(w, generation))
        return; // stopped before it began
    ctx->thread_id.store((long)syscall(SYS_gettid), std::memory_order_relaxed);
    ctx->loop_count.store(0, std::memory_order_relaxed);
    ctx->starved_passes = 0;
    Stopwatch loop_sw;
    Stopwatch_Start(&loop_sw);
    while (WorkerThread_MayRun(w, generation) && ctx->valid.load(std::memory_order_relaxed) == DSP_VALID_MARKER) {
        uint32_t count = ctx->loop_count.load(std::memory_order_relaxed) + 1;
        ctx->loop_count.store(count, std::memory_order_relaxed);
        ctx->loop_intervals[count % DSP_LOOP_HISTORY].store(Stopwatch_LapMicros(&loop_sw),
                                                            std::memory_order_relaxed);
        SleepMs(DSP_LOOP_SLEEP_MS);
        if (!WorkerThread_MayRun(w, generation))
            break; // stopped (or given up on) while asleep: the devices are no longer ours
        DSP_LoopPass(ctx);
    }
}

static void OpenDevices(DspContext *ctx)
{
    DswContext *dsw = ctx->dsw;
    CloseInput(dsw);
    CloseOutput(dsw);
    char name[AUDIO_DEVICE_NAME_SIZE];
    if (ctx->settings) {
        snprintf(name, sizeof name, "%.*s", (int)sizeof name - 1, ctx->settings->AudioOutputDevice);
        if (!IsNoDevice(name) && OpenOutput(dsw, name) &&
            InitBuffer(dsw, DSP_SAMPLE_RATE, DSP_DEVICE_CHANNELS, DSP_DEVICE_RING_BYTES))
            StartOutput(dsw);
        snprintf(name, sizeof name, "%.*s", (int)sizeof name - 1, ctx->settings->AudioInputDevice);
        if (!IsNoDevice(name) && OpenInput(dsw, name) &&
            CreateCaptureBuffer(dsw, DSP_SAMPLE_RATE, DSP_DEVICE_CHANNELS, DSP_DEVICE_RING_BYTES))
            StartInput(dsw);
    }
}

int DSP_Start(DspContext *ctx)
{
    if (!ctx)
        return 0;
    DSP_Stop(ctx);
    if (!IsValid(ctx))
        return 0;
    if (ctx->dsw)
        OpenDevices(ctx);
    if (WorkerThread_Busy(&ctx->worker))
        return 1;
    return WorkerThread_Start(&ctx->worker, "dv-dsp", DSP_THREAD_STACK, DspThreadBody, ctx);
}

void DSP_Stop(DspContext *ctx)
{
    if (!ctx)
        return;
    // A thread that does not answer is given up on: it leaves at its next
    // check without touching the state word.
    WorkerThread_Stop(&ctx->worker);
    ctx->thread_id.store(0, std::memory_order_relaxed);
    if (ctx->dsw && IsValid(ctx)) {
        CloseInput(ctx->dsw);
        CloseOutput(ctx->dsw);
    }
    ctx->output_mode.store(DSP_OUT_OFF, std::memory_order_release);
}

int DSP_ThreadState(const DspContext *ctx) { return ctx ? WorkerThread_State(&ctx->worker) : DSP_THREAD_NONE; }

// ------------------------------------------------------------- statistics

int DSP_AverageTime(const DspContext *ctx, int slot)
{
    if (!ctx || slot < 0 || slot >= DSP_STAT_SLOTS)
        return 0;
    return TimingStats_Average(&ctx->stats[slot]);
}

int DSP_PeakTime(const DspContext *ctx, int slot)
{
    if (!ctx || slot < 0 || slot >= DSP_STAT_SLOTS)
        return 0;
    return TimingStats_Peak(&ctx->stats[slot]);
}

void DSP_ResetStatistics(DspContext *ctx)
{
    if (ctx)
        TimingStats_Reset(ctx->stats, DSP_STAT_SLOTS);
}
