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

#include "audio/audio_keeper.h"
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
#define SIDETONE_IDLE_PASSES 3        // DSP passes (15 ms, more than the sidetone writes ahead) without a sidetone tick before the DSP thread silences the ring

// Key timeline upkeep. The sidetone is a stream of samples, sample k
// standing for the key at tick time st_base_ns + (k - st_base_sample) / 48 kHz,
// so every edge keeps the keyer's timing whatever the device's blocks are.
// The mapping is fixed when the sidetone takes the output: the keyer's present
// goes TIMELINE_LEAD_TARGET samples beyond the device's fetch clock (the
// earliest it may take a sample), the smallest delay at which a key edge is
// still in the ring before the device takes it. Each tick writes the samples
// up to the present and TIMELINE_AHEAD more that continue the key state (the
// keyer sees the key only at ticks, so they are right unless the key changes),
// and the next tick rewrites those ahead from its own present on. So a late
// tick finds the device still playing what was written ahead, and a key edge
// sounds after the device's block and this lead, not after a queue of ticks.
// Afterwards the mapping moves only by small steps: later by the shortfall
// when the present comes closer than TIMELINE_LEAD_MIN to the fetch clock on
// two ticks running (a keyer that samples its key later in the tick, a
// faster device clock; one such tick is a keyer that was held up once),
// earlier by one sample per 16 ticks while a whole window showed more lead
// than needed (a slower device clock).
#define TIMELINE_GAP_NS 1000000000LL     // a keyer that stalled this long (1 s) starts the timeline afresh
#define TIMELINE_LEAD_TARGET 48          // samples (1 ms) between the fetch clock and the present
#define TIMELINE_LEAD_MIN 16             // closer than this (0.33 ms) the mapping steps later
#define TIMELINE_SHORT_TICKS 2           // ... on this many ticks running
#define TIMELINE_AHEAD 480               // samples (10 ms) written beyond the present: five late ticks
// Zeros kept beyond what was written ahead: with it, a keyer that stops
// leaves silence until the DSP thread silences the whole ring.
#define TIMELINE_CLEAR_AHEAD 1200        // samples (25 ms): more than SIDETONE_IDLE_PASSES DSP passes
#define TIMELINE_WINDOW_TICKS 512        // ticks (about 1 s) per window: spans many device blocks
#define TIMELINE_LEAD_SLACK 48           // samples (1 ms) of surplus lead left alone
#define TIMELINE_SLEW_TICKS 16           // one sample of correction per 16 ticks (0.07 % of the timing)
// A fetch clock that seems further ahead of what the device fetched than
// this is a device that stalled (a sound server's stream that starts late),
// not one that runs ahead: it goes on from what it fetched.
#define TIMELINE_LATE_LIMIT (DSP_SIDETONE_LATE_LIMIT_MS * SAMPLES_PER_MS)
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
    ctx->sidetone_tail_silent.store(1, std::memory_order_relaxed);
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
    // The sidetone keeps the output until what it wrote ends in silence: a
    // hang time shorter than the key-up ramp (or the delay to the device)
    // would otherwise cut the tone off and leave a click. The keyer asks
    // again on its next tick.
    if (current == DSP_OUT_SIDETONE && want != DSP_OUT_SIDETONE && want != DSP_OUT_OFF &&
        !ctx->sidetone_tail_silent.load(std::memory_order_relaxed))
        return;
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

// The first sample whose time is at or after the edge.
static int64_t SampleOfEdge(const DspContext *ctx, int64_t ns)
{
    return ctx->st_base_sample -
           FloorDiv(-(ns - ctx->st_base_ns) * NS_PER_SAMPLE_DEN, NS_PER_SAMPLE_NUM);
}

// Anchor: a fresh mapping that puts the present TIMELINE_LEAD_TARGET beyond
// the device's fetch clock. What another writer queued (monitor audio,
// silence) is taken back, so the sidetone does not wait behind it.
static int ClockLead(const DswOutputTiming &tm)
{
    return tm.clock_lead_frames > TIMELINE_LATE_LIMIT ? 0 : tm.clock_lead_frames;
}

static void TimelineAnchor(DspContext *ctx, int64_t tick_ns, DswOutputTiming &tm)
{
    int taken = tm.queued_frames > 0 ? DSW_RewindOutput(ctx->dsw, tm.queued_frames) : 0;
    ctx->st_written -= taken;
    tm.queued_frames -= taken;
    tm.free_bytes += taken * 2;
    int64_t fetched = ctx->st_written - tm.queued_frames;
    ctx->st_committed = ctx->st_written; // the render goes on from here
    ctx->st_cleared = ctx->st_written;   // nothing ahead is known to be zero
    ctx->st_base_ns = tick_ns;
    ctx->st_base_sample = fetched + ClockLead(tm) + TIMELINE_LEAD_TARGET;
    if (ctx->st_base_sample < ctx->st_written) // a writer's queue that could not be taken back
        ctx->st_base_sample = ctx->st_written;
    ctx->st_window_ticks = 0;
    ctx->st_window_min_lead = INT64_MAX;
    ctx->st_slew_pending = 0;
    ctx->st_slew_ticks = 0;
    ctx->st_short_ticks = 0;
    ctx->st_synced = 1;
    ctx->sidetone_anchors.fetch_add(1, std::memory_order_relaxed);
}

static void TimelineTrack(DspContext *ctx, int64_t tick_ns, DswOutputTiming &tm, int underflowed)
{
    int64_t gap = tick_ns - ctx->st_prev_tick_ns;
    if (!ctx->st_synced || underflowed || gap < 0 || gap > TIMELINE_GAP_NS) {
        TimelineAnchor(ctx, tick_ns, tm);
        return;
    }
    // Where the device's fetch clock stands in the sidetone's sample count.
    const int64_t fetch_clock = ctx->st_written - tm.queued_frames + ClockLead(tm);
    // The present lies further beyond the device than the latency goal (it
    // stalled, and what it plays now is old): start afresh from where it is,
    // and edges whose time has passed act at once instead of being played late.
    if (SampleOfEdge(ctx, tick_ns) - fetch_clock > TIMELINE_LATE_LIMIT) {
        if (ctx->st_edge_count > 0) {
            ctx->st_key = ctx->st_last_queued;
            ctx->st_edge_count = 0;
            ctx->sidetone_late_edges.fetch_add(1, std::memory_order_relaxed);
        }
        TimelineAnchor(ctx, tick_ns, tm);
        return;
    }

    // A step earlier must not move a waiting edge onto a sample already committed.
    if (ctx->st_slew_pending > 0 && ++ctx->st_slew_ticks >= TIMELINE_SLEW_TICKS &&
        (ctx->st_edge_count == 0 ||
         SampleOfEdge(ctx, ctx->st_edge_ns[ctx->st_edge_head]) > ctx->st_committed)) {
        ctx->st_slew_ticks = 0;
        ctx->st_slew_pending--;
        ctx->st_base_sample--;
    }
    int64_t lead = SampleOfEdge(ctx, tick_ns) - fetch_clock;
    // One short tick is a keyer held up between sampling its key and this
    // query (preempted, a slow port read): the next tick is on time again, the
    // samples it needed were written ahead, and an edge in it sounds late once.
    // Moving the timeline for it would stretch the element under way. A
    // shortfall on two ticks running (a keyer that samples later in its tick,
    // a faster device clock) moves it.
    if (lead >= TIMELINE_LEAD_MIN) {
        ctx->st_short_ticks = 0;
    } else if (++ctx->st_short_ticks >= TIMELINE_SHORT_TICKS) {
        ctx->st_short_ticks = 0;
        ctx->st_base_sample += TIMELINE_LEAD_TARGET - lead;
        ctx->st_slew_pending = 0;
        ctx->sidetone_delay_steps.fetch_add(1, std::memory_order_relaxed);
        lead = TIMELINE_LEAD_TARGET;
    }
    if (lead < ctx->st_window_min_lead)
        ctx->st_window_min_lead = lead;
    if (++ctx->st_window_ticks >= TIMELINE_WINDOW_TICKS) {
        int64_t surplus = ctx->st_window_min_lead - TIMELINE_LEAD_TARGET;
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
    if (ctx->st_synced) {
        // What was written ahead is what plays: the generator goes on from
        // its end (silence, as the output is handed back only then).
        ctx->sidetone_envelope = ctx->st_tail_envelope;
        ctx->sidetone_phase = ctx->st_tail_phase;
        ctx->st_key = ctx->st_tail_key;
    }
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
    ctx->st_edges_queued++;
    ctx->st_last_queued = down;
    ctx->sidetone_tail_silent.store(0, std::memory_order_relaxed);
}

// Generator state at one sample of the stream.
struct ToneState {
    float envelope;
    int phase;
    int key;
    int head, count; // edge queue
};

// Renders from the committed sample up to the present and TIMELINE_AHEAD
// beyond it, writes what the device has not fetched yet (after taking back
// last tick's samples ahead), and commits the state at the present.
static void RenderAndWrite(DspContext *ctx, int64_t present, int free_frames)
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

    // Take back what was written ahead of the committed sample; the device
    // may have fetched part of it meanwhile (it was right: the key changes
    // only at ticks, and this tick's edge belongs at the present).
    const int64_t from = ctx->st_committed;
    if (ctx->st_written > from) {
        int64_t want = ctx->st_written - from;
        int taken = DSW_RewindOutput(ctx->dsw, (int)(want < INT_MAX ? want : INT_MAX));
        ctx->st_written -= taken;
        free_frames += taken;
    }
    const int64_t write_from = ctx->st_written; // >= from
    int64_t commit_at = present - from;
    if (commit_at < 0)
        commit_at = 0; // a tick that came early after a step earlier: nothing new to commit
    // A present the device has passed (a tick held up): what lies before
    // write_from has been played as written, the state goes on from there.
    if (commit_at < write_from - from)
        commit_at = write_from - from;
    int64_t end = present + TIMELINE_AHEAD;
    if (end > write_from + free_frames)
        end = write_from + free_frames;
    if (end - from > DSP_BLOCK_MAX)
        end = from + DSP_BLOCK_MAX;
    if (commit_at > end - from)
        commit_at = end - from;
    const int n = (int)(end - from);
    if (n <= 0 || end <= write_from)
        return;

    ToneState st = {ctx->sidetone_envelope, ctx->sidetone_phase, ctx->st_key, ctx->st_edge_head,
                    ctx->st_edge_count};
    ToneState commit = st;
    int late = 0, late_committed = 0;
    int64_t k = from;
    // The samples before write_from were written by an earlier tick, with the
    // edges queued then, and the device may have taken them. An edge queued
    // since (its tick was held up past its time, or the last write did not
    // happen) that belongs among them sounds at write_from with its whole
    // ramp, so that what is rendered from there on joins what was played.
    const uint32_t first_unrendered = ctx->st_edges_rendered;
    uint32_t seq = ctx->st_edges_queued - (uint32_t)st.count; // the head edge's number
    auto edge_at = [&]() {
        int64_t at = SampleOfEdge(ctx, ctx->st_edge_ns[st.head]);
        return (int32_t)(seq - first_unrendered) >= 0 && at < write_from ? write_from : at;
    };
    int64_t next_edge = st.count > 0 ? edge_at() : INT64_MAX;
    for (int i = 0; i < n; i++, k++) {
        if (i == commit_at) {
            commit = st;
            late_committed = late;
        }
        while (k >= next_edge) {
            if (SampleOfEdge(ctx, ctx->st_edge_ns[st.head]) < k)
                late++;
            st.key = ctx->st_edge_down[st.head];
            st.head = (st.head + 1) % DSP_EDGE_QUEUE;
            st.count--;
            seq++;
            next_edge = st.count > 0 ? edge_at() : INT64_MAX;
        }
        if (st.key) {
            st.envelope += step;
            if (st.envelope >= top)
                st.envelope = 1.0f;
        } else {
            st.envelope -= step;
            if (st.envelope <= bottom)
                st.envelope = 0.0f;
        }
        ctx->st_block[i] = ToSample(amplitude * st.envelope * CosineTable[st.phase & DSP_COSINE_MASK]);
        st.phase = (st.phase + increment) & DSP_COSINE_MASK;
    }
    if (commit_at == n) {
        commit = st;
        late_committed = late;
    }
    const int skip = (int)(write_from - from);
    if (!WriteBlock(ctx->dsw, ctx->st_block + skip, (n - skip) * 2)) {
        ctx->st_cleared = ctx->st_written; // what was taken back is not zero
        return;
    }
    ctx->st_written = end;
    ctx->st_edges_rendered = ctx->st_edges_queued;
    ctx->sidetone_envelope = commit.envelope;
    ctx->sidetone_phase = commit.phase;
    ctx->st_key = commit.key;
    ctx->st_edge_head = commit.head;
    ctx->st_edge_count = commit.count;
    ctx->st_committed = from + commit_at;
    ctx->st_tail_envelope = st.envelope;
    ctx->st_tail_phase = st.phase;
    ctx->st_tail_key = st.key;
    // What was written ends in silence: the output may go back to the DSP
    // thread without cutting a tone or its key-up ramp short.
    ctx->sidetone_tail_silent.store(st.envelope == 0.0f && !st.key && st.count == 0, std::memory_order_relaxed);
    if (late_committed)
        ctx->sidetone_late_edges.fetch_add(late_committed, std::memory_order_relaxed);
    uint32_t call = ctx->sidetone_calls.load(std::memory_order_relaxed);
    ctx->sidetone_history[call % DSP_SIDETONE_HISTORY].store((int)commit_at, std::memory_order_relaxed);
    ctx->sidetone_calls.store(call + 1, std::memory_order_relaxed);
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
    ctx->sidetone_ticks.fetch_add(1, std::memory_order_relaxed);
    QueueEdge(ctx, key_down ? 1 : 0, tick_ns);

    // Query and write in one section: the DSP thread cannot write between
    // them. When it is inside its own (it saw the old mode), this tick
    // writes nothing; what was written ahead plays meanwhile.
    if (!DSW_BeginOutput(ctx->dsw))
        return;
    DswOutputTiming tm;
    if (DSP_GetOutputMode(ctx) == DSP_OUT_SIDETONE && DSW_QueryOutputTiming(ctx->dsw, &tm)) {
        // An underflow repair moved the wrapper's write position: re-anchor.
        uint32_t underflows = ctx->dsw->underflows.load(std::memory_order_relaxed);
        int underflowed = underflows != ctx->st_prev_underflows;
        ctx->st_prev_underflows = underflows;
        // The DSP thread silenced the ring while this keyer stood still: the
        // tone starts again from silence (with its rise, if the key is down).
        if (ctx->sidetone_resync.exchange(0, std::memory_order_acq_rel)) {
            underflowed = 1;
            ctx->sidetone_envelope = 0.0f;
        }
        TimelineTrack(ctx, tick_ns, tm, underflowed);
        ctx->st_prev_tick_ns = tick_ns;
        RenderAndWrite(ctx, SampleOfEdge(ctx, tick_ns), tm.free_bytes / 2);
        // A keyer that stops now leaves silence after what was written ahead,
        // until the DSP thread notices (SIDETONE_IDLE_PASSES). Most of it is
        // zero since the last tick: only the new end is cleared.
        int64_t clear_to = ctx->st_written + TIMELINE_CLEAR_AHEAD;
        int64_t from = ctx->st_cleared > ctx->st_written ? ctx->st_cleared : ctx->st_written;
        if (from > clear_to)
            from = clear_to;
        ctx->st_cleared = from + DSW_ClearAhead(ctx->dsw, (int)(from - ctx->st_written), (int)(clear_to - from));
    }
    DSW_EndOutput(ctx->dsw);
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

static void OutputStageLocked(DspContext *ctx)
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

// The mode check, the space query and the write in one section, so that a
// sidetone written in between cannot be overrun. While the sidetone owns the
// output but its keyer has stopped ticking (a stopped or stalled keyer
// thread), the ring ahead of what it wrote is kept silent, so the device
// does not go round and replay it.
static void OutputStage(DspContext *ctx)
{
    if (!DSW_BeginOutput(ctx->dsw))
        return;
    if (DSP_GetOutputMode(ctx) != DSP_OUT_SIDETONE) {
        // Taking over from the sidetone: with nothing to play, pad with
        // silence at once; the ring behind the sidetone's last samples is
        // stale tone.
        if (ctx->prev_pass_sidetone)
            ctx->starved_passes = STARVED_PASSES_TOLERATED + 1;
        ctx->prev_pass_sidetone = 0;
        ctx->sidetone_idle_passes = 0;
        OutputStageLocked(ctx);
    } else {
        ctx->prev_pass_sidetone = 1;
        uint32_t ticks = ctx->sidetone_ticks.load(std::memory_order_relaxed);
        if (ticks != ctx->prev_sidetone_ticks)
            ctx->sidetone_idle_passes = 0;
        else if (++ctx->sidetone_idle_passes > SIDETONE_IDLE_PASSES &&
                 DSW_SilenceOutput(ctx->dsw)) {
            ctx->sidetone_resync.store(1, std::memory_order_release); // its next tick anchors afresh
            ctx->sidetone_tail_silent.store(1, std::memory_order_relaxed); // the ring is silent now
        }
        ctx->prev_sidetone_ticks = ticks;
    }
    DSW_EndOutput(ctx->dsw);
}

void DSP_LoopPass(DspContext *ctx)
{
    if (!IsValid(ctx))
        return;
    if (ctx->dsw)
        InputStage(ctx);
    RoutingStage(ctx);
    if (ctx->dsw)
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

void DSP_SetKeeper(DspContext *ctx, AudioKeeper *keeper, const char *out_where, const char *in_where)
{
    if (!ctx)
        return;
    ctx->keeper = keeper;
    snprintf(ctx->keeper_where[0], sizeof ctx->keeper_where[0], "%s", out_where ? out_where : "");
    snprintf(ctx->keeper_where[1], sizeof ctx->keeper_where[1], "%s", in_where ? in_where : "");
}

static void WantDevices(DspContext *ctx, int on)
{
    char out[AUDIO_DEVICE_NAME_SIZE] = DSW_NO_DEVICE, in[AUDIO_DEVICE_NAME_SIZE] = DSW_NO_DEVICE;
    int latency = 0;
    if (on && ctx->settings) {
        snprintf(out, sizeof out, "%.*s", (int)sizeof out - 1, ctx->settings->AudioOutputDevice);
        snprintf(in, sizeof in, "%.*s", (int)sizeof in - 1, ctx->settings->AudioInputDevice);
        latency = ctx->settings->AudioLatency_ms.load(std::memory_order_relaxed);
    }
    AudioKeeper_Want(ctx->keeper, out, in, ctx->keeper_where[0], ctx->keeper_where[1], latency);
}

int DSP_Start(DspContext *ctx)
{
    if (!ctx)
        return 0;
    DSP_Stop(ctx);
    if (!IsValid(ctx))
        return 0;
    if (ctx->keeper)
        WantDevices(ctx, 1);
    else if (ctx->dsw)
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
    if (ctx->keeper) {
        // The keeper closes the devices on its next pass; until then the
        // output would go round its ring: silence it now (the writers are stopped).
        if (ctx->dsw)
            DSW_SilenceOutput(ctx->dsw);
        WantDevices(ctx, 0);
    } else if (ctx->dsw && IsValid(ctx)) {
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
