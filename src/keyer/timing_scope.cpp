// The timing scope's recording (see timing_scope.h).
#include "keyer/timing_scope.h"

#include <cstring>

#include "audio/dsp.h"
#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "keyer/keying_stream.h"
#include "keyer/tscope_settings.h"
#include "text/text.h"

TimingScope g_TimingScope;

static std::atomic<const std::atomic<int> *> s_NetTroubleFlag{nullptr};

static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Digital channels are 0..100, so 7 bits each.
static uint32_t Pack(int dash, int dot, int keying, int ch4)
{
    auto c = [](int v) { return (uint32_t)(v < 0 ? 0 : v > 100 ? 100 : v); };
    return c(dash) | c(dot) << 7 | c(keying) << 14 | c(ch4) << 21;
}

void TimingScope_Init(TimingScope *s)
{
    for (int i = 0; i < TSCOPE_SAMPLES; ++i) {
        s->digital[i].store(0, kRelaxed);
        s->event[i].store(0, kRelaxed);
        s->audio_in[i].store(0.0f, kRelaxed);
        s->audio_out[i].store(0.0f, kRelaxed);
    }
    s->last_index.store(-1, kRelaxed);
    s->sample_count.store(0, kRelaxed);
    memset(s->history, 0, sizeof s->history);
    s->read_in = s->read_out = 0;
    memset(s->lines, 0, sizeof s->lines);
    s->line_slot = TSCOPE_MEASURE_SLOTS - 1; // the first line goes into slot 0
    s->redraw_requests = 0;
}

// Takes this tick's share of an audio ring and returns its maximum (odd index)
// or minimum (even index), so that the trace draws the waveform's envelope.
// A reader that fell behind takes a little more to catch up; one near the
// writer takes less. It never takes more than has been written: reading past
// the write index would return stale ring contents and leave the position
// ahead of the writer, a full ring behind from then on.
static float Envelope(AudioFifo *fifo, int *read_pos, int index)
{
    if (!fifo)
        return 0.0f;
    int available = AudioFifo_FilledFrom(fifo, *read_pos);
    int n = TSCOPE_AUDIO_PER_SAMPLE;
    if (available > AUDIO_FIFO_SIZE / 2)
        n = 18; // 8000 / 444: catch up
    else if (available < 32)
        n = 8 + available / 16;
    if (n > available)
        n = available;
    if (n <= 0)
        return 0.0f;
    float buf[32];
    n = AudioFifo_ReadFrom(fifo, read_pos, buf, n);
    float lo = 1.0f, hi = -1.0f;
    for (int i = 0; i < n; ++i) {
        float v = buf[i] < -1.0f ? -1.0f : buf[i] > 1.0f ? 1.0f : buf[i];
        if (v < lo)
            lo = v;
        if (v > hi)
            hi = v;
    }
    return (index & 1) ? hi : lo;
}

static void Store(TimingScope *s, int i, const TScopeSample &v)
{
    s->digital[i].store(Pack(v.dash, v.dot, v.keying, v.ch4), kRelaxed);
    s->event[i].store(v.event, kRelaxed);
    s->audio_in[i].store(v.audio_in, kRelaxed);
    s->audio_out[i].store(v.audio_out, kRelaxed);
}

void TimingScope_RecordSample(TimingScope *s, const TScopeInputs *in, int event, AudioFifo *audio_in,
                              AudioFifo *audio_out, int free_run)
{
    TScopeSample v;
    v.dash = in->dash;
    v.dot = in->dot;
    v.keying = in->keying;
    v.ch4 = in->ch4;
    v.event = event < 0 ? 0 : event;

    // Where the sample goes: the next slot, or after a trigger the slot after
    // the history; a full buffer without a trigger stays frozen.
    int index = s->last_index.load(kRelaxed) + 1;
    if (index >= TSCOPE_SAMPLES) {
        const TScopeSample &newest = s->history[TSCOPE_HISTORY - 1];
        int changed = v.dash != newest.dash || v.dot != newest.dot || v.keying != newest.keying ||
                      v.ch4 != newest.ch4;
        if (changed || free_run) {
            for (int i = 0; i < TSCOPE_HISTORY; ++i)
                Store(s, i, s->history[i]);
            index = TSCOPE_HISTORY;
        }
    }
    // The audio rings are read on every tick, frozen or not, so the positions
    // stay with the writers.
    v.audio_in = Envelope(audio_in, &s->read_in, index);
    v.audio_out = Envelope(audio_out, &s->read_out, index);

    if (index < TSCOPE_SAMPLES) {
        Store(s, index, v);
        s->last_index.store(index, kRelaxed);
        s->sample_count.fetch_add(1, std::memory_order_release);
    }
    memmove(s->history, s->history + 1, sizeof s->history - sizeof s->history[0]);
    s->history[TSCOPE_HISTORY - 1] = v;
}

void TimingScope_SetNetworkTroubleFlag(const std::atomic<int> *flag)
{
    s_NetTroubleFlag.store(flag, std::memory_order_release);
}

void TimingScope_Record(int event)
{
    uint32_t word = PortSignals.load(kRelaxed);
    TScopeInputs in;
    in.dash = (word >> SIG_BIT_DASH) & 1 ? 100 : 0;
    in.dot = (word >> SIG_BIT_DOT) & 1 ? 100 : 0;
    in.keying = Signal_Get(word, g_KeyerConfig.CwKeyingSignal.load(kRelaxed)) ? 100 : 0;
    switch (g_TScopeSettings.Channel4Source.load(kRelaxed)) {
    case TSCOPE_CH4_TEST_INPUT:
        in.ch4 = Signal_Get(word, g_KeyerConfig.TestInputSignal.load(kRelaxed)) ? 100 : 0;
        break;
    case TSCOPE_CH4_NET_TROUBLE: {
        const std::atomic<int> *flag = s_NetTroubleFlag.load(std::memory_order_acquire);
        in.ch4 = flag && flag->load(kRelaxed) ? 100 : 0;
        break;
    }
    case TSCOPE_CH4_FIFO_USAGE:
        in.ch4 = KeyingStream_FifoUsage();
        break;
    default:
        in.ch4 = Signal_Get(word, g_KeyerConfig.PTTControlSignal.load(kRelaxed)) ? 100 : 0;
        break;
    }
    int free_run = g_TScopeSettings.TScopeTrigger.load(kRelaxed) & 1;
    TimingScope_RecordSample(&g_TimingScope, &in, event, &g_Dsp.InputFifo, &g_Dsp.OutputFifo, free_run);
}

TScopeSample TimingScope_Sample(const TimingScope *s, int i)
{
    TScopeSample v{};
    if (i < 0 || i >= TSCOPE_SAMPLES)
        return v;
    uint32_t d = s->digital[i].load(kRelaxed);
    v.dash = d & 0x7F;
    v.dot = (d >> 7) & 0x7F;
    v.keying = (d >> 14) & 0x7F;
    v.ch4 = (d >> 21) & 0x7F;
    v.event = s->event[i].load(kRelaxed);
    v.audio_in = s->audio_in[i].load(kRelaxed);
    v.audio_out = s->audio_out[i].load(kRelaxed);
    return v;
}

int TimingScope_Measure(TimingScope *s, int phase, int x, int y, int width)
{
    if (width <= 0)
        return 0;
    // The time of the sample under the mouse; 64-bit so a huge x cannot overflow.
    int t = (int)(TSCOPE_MILLIS_PER_SAMPLE * ((int64_t)x * TSCOPE_SAMPLES / width));
    if (phase == 1) {
        s->line_slot = (s->line_slot + 1) % TSCOPE_MEASURE_SLOTS;
        TScopeMeasure &m = s->lines[s->line_slot];
        m.x0 = m.x1 = x;
        m.y0 = m.y1 = y;
        m.t0 = m.t1 = t;
    } else if (phase == 2 || phase == 3) {
        TScopeMeasure &m = s->lines[s->line_slot];
        m.x1 = x;
        m.y1 = y;
        m.t1 = t;
        m.active = 1;
    } else {
        return 0;
    }
    ++s->redraw_requests;
    return 1;
}

void TimingScope_ClearOverlays(TimingScope *s)
{
    for (auto &m : s->lines)
        m.active = 0;
    ++s->redraw_requests;
}

void TimingScope_MeasureTexts(const TScopeMeasure *m, int dot_ms, char *dt_text, char *dots_text, int size)
{
    int dt = m->t1 - m->t0;
    TextWindow a = Text_Window(dt_text, size);
    Text_Format(&a, "dt=%d ms", dt);
    TextWindow b = Text_Window(dots_text, size);
    if (dot_ms > 0) {
        // Tenths in integer arithmetic: "%f" would follow the window's locale ("1,0").
        int64_t tenths = ((int64_t)dt * 20 + (dt < 0 ? -dot_ms : dot_ms)) / (2 * dot_ms);
        int64_t mag = tenths < 0 ? -tenths : tenths;
        Text_Format(&b, "=%s%lld.%lld dots", tenths < 0 ? "-" : "", (long long)(mag / 10), (long long)(mag % 10));
    }
}
