// The keyer tick's decisions; see keyer_step.h.
#include "keyer/keyer_step.h"

#include <cstring>

#include "audio/dsp.h"
#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

void KeyerStep_Init(KeyerStepState *s)
{
    memset(s, 0, sizeof *s);
    s->hang_us = KEYER_STEP_TICK_MAX_US; // no key-down yet: the hang time has long passed
}

static int PortOfSignal(int n)
{
    int a = n < 0 ? -n : n;
    if (a >= SIG_KEYER_DCD && a <= SIG_KEYER_RI)
        return 1;
    if (a >= SIG_RADIO_DCD && a <= SIG_RADIO_RI)
        return 2;
    return 0;
}

int KeyerStep_InputPorts(const KeyerStepConfig *cfg)
{
    return PortOfSignal(cfg->dot_signal) | PortOfSignal(cfg->dash_signal) | PortOfSignal(cfg->test_signal);
}

// Stuck-contact filter of one contact: it counts only once it has been seen
// open (since the start, or since its port came back), and a contact closed
// for more than 5 s is ignored (and reported once) until it opens again.
static int FilterContact(int active, int64_t tick_us, int64_t *active_us, int *healthy, int *reported, int *reports,
                         int report_bit)
{
    if (!active) {
        *healthy = 1;
        *active_us = 0;
        *reported = 0;
        return 0;
    }
    if (*active_us <= KEYER_STEP_STUCK_US)
        *active_us += tick_us; // tick_us is capped, so this stays far from overflow
    if (*active_us > KEYER_STEP_STUCK_US && *healthy) {
        *healthy = 0;
        if (!*reported) {
            *reported = 1;
            *reports |= report_bit;
        }
    }
    return *healthy;
}

// The keying output follows the key delayed by the TX delay (a PTT lead
// time). Key edges wait in a line with their time stamps (the sum of the
// measured ticks), so element and gap lengths are kept even when the tick
// schedule slips; the delay is rounded to whole ticks and an edge is due at
// the tick nearest its delayed time, so every edge keeps its place on the
// tick grid with half a tick of margin against jitter. An edge that a late
// tick ended late (late_us, the overrun the keyer hands on) is stamped where
// it was due: the TX delay absorbs the late wake-up instead of rounding it to
// a whole tick on the keying line.
static int DelayLine(KeyerStepState *s, int key, int delay_ms, int late_us, int *credit_us)
{
    *credit_us = 0;
    if (key != s->last_key) {
        int64_t t_us = s->now_us - (late_us > 0 ? late_us : 0);
        // The credit never brings an edge closer than a tick to the one
        // before (two edges due at one tick would swallow the element between).
        const int64_t after_last = s->last_edge_us + KEYER_TICK_US;
        if (t_us < after_last)
            t_us = after_last < s->now_us ? after_last : s->now_us;
        s->last_edge_us = t_us;
        *credit_us = (int)(s->now_us - t_us);
        if (s->edge_count == KEYER_STEP_EDGES) { // overfull: apply the oldest now rather than lose it
            s->delayed_key = s->edges[s->edge_head].key;
            s->edge_head = (s->edge_head + 1) % KEYER_STEP_EDGES;
            --s->edge_count;
        }
        s->edges[(s->edge_head + s->edge_count) % KEYER_STEP_EDGES] = {t_us, key};
        ++s->edge_count;
        s->last_key = key;
    }
    if (delay_ms < 0)
        delay_ms = 0;
    if (delay_ms > KEYER_STEP_DELAY_MAX_MS)
        delay_ms = KEYER_STEP_DELAY_MAX_MS;
    const int64_t ticks = ((int64_t)delay_ms * 1000 + KEYER_TICK_US / 2) / KEYER_TICK_US;
    const int64_t delay_us = ticks * KEYER_TICK_US;
    while (s->edge_count > 0 && s->edges[s->edge_head].t_us + delay_us <= s->now_us + KEYER_TICK_US / 2) {
        s->delayed_key = s->edges[s->edge_head].key;
        s->edge_head = (s->edge_head + 1) % KEYER_STEP_EDGES;
        --s->edge_count;
    }
    return s->delayed_key;
}

static int IsRadioLine(int n) { return n >= SIG_RADIO_DTR || n <= -SIG_RADIO_DTR; }
static int IsKeyerLine(int n) { return n != 0 && !IsRadioLine(n); }

void KeyerStep(KeyerStepState *s, const KeyerStepConfig *cfg, const KeyerStepInput *in, KeyerStepOutput *out)
{
    memset(out, 0, sizeof *out);
    out->txd_byte = -1;
    out->dsp_request = -1;
    int64_t tick_us = in->tick_us < 0 ? 0 : in->tick_us;
    if (tick_us > KEYER_STEP_TICK_MAX_US)
        tick_us = KEYER_STEP_TICK_MAX_US;
    // The element timers take int microseconds; a stall longer than any
    // element ends it all the same.
    const int timer_us = tick_us > KEYER_STEP_TIMER_TICK_MAX_US ? KEYER_STEP_TIMER_TICK_MAX_US : (int)tick_us;
    s->now_us += tick_us;

    // A port that comes back (replugged, a controller connected) counts its
    // contacts only once they have been seen open, as at the start.
    const int keyer_back = in->keyer_present && !s->keyer_was_present;
    const int radio_back = in->radio_present && !s->radio_was_present;
    s->keyer_was_present = in->keyer_present;
    s->radio_was_present = in->radio_present;
    const int dot_port = PortOfSignal(cfg->dot_signal), dash_port = PortOfSignal(cfg->dash_signal);
    if ((dot_port == 1 && keyer_back) || (dot_port == 2 && radio_back))
        s->dot_healthy = 0;
    if ((dash_port == 1 && keyer_back) || (dash_port == 2 && radio_back))
        s->dash_healthy = 0;

    // Inputs: outputs as they are, inputs at their inactive level unless read
    // from a port that is there.
    uint32_t w = in->lines & SIG_OUTPUT_MASK;
    w = Signal_Set(w, cfg->dash_signal, 0);
    w = Signal_Set(w, cfg->dot_signal, 0);
    w = Signal_Set(w, cfg->test_signal, 0);
    if (in->keyer_read && in->keyer_present)
        w = (w & ~KEYER_STEP_KEYER_INPUTS) | (in->port_inputs & KEYER_STEP_KEYER_INPUTS);
    if (in->radio_read && in->radio_present)
        w = (w & ~KEYER_STEP_RADIO_INPUTS) | (in->port_inputs & KEYER_STEP_RADIO_INPUTS);

    // Keyboard paddle (the window's Shift and Control keys); bypasses the filter.
    if (cfg->keyboard_paddle) {
        if (in->keyboard_dash)
            w |= 1u << SIG_BIT_DASH;
        if (in->keyboard_dot)
            w |= 1u << SIG_BIT_DOT;
    }
    if (FilterContact(Signal_Get(w, cfg->dot_signal), tick_us, &s->dot_active_us, &s->dot_healthy, &s->dot_reported,
                      &out->reports, KEYER_REPORT_DOT_STUCK))
        w |= 1u << SIG_BIT_DOT;
    if (FilterContact(Signal_Get(w, cfg->dash_signal), tick_us, &s->dash_active_us, &s->dash_healthy,
                      &s->dash_reported, &out->reports, KEYER_REPORT_DASH_STUCK))
        w |= 1u << SIG_BIT_DASH;
    const int dot = (int)((w >> SIG_BIT_DOT) & 1u), dash = (int)((w >> SIG_BIT_DASH) & 1u);

    // Keying decision.
    int key = 0;
    int edge_late_us = 0; // how long ago this tick's key edge was due (paddle keyer, memory or playback)
    if (MemorySender_Busy()) {
        if (dot || dash || in->paused) {
            // A touch of the key stops the memory at once, and so does the
            // pause: the rest of the text must not go out after a resume.
            MemorySender_Stop();
        } else {
            MemorySender_Step(timer_us);
            key = g_MemorySender.KeyDown;
            edge_late_us = g_MemorySender.EdgeLate_us;
        }
    } else if (cfg->key_type == MORSE_KEY_STRAIGHT) {
        key = dot;
        if (!(in->server && in->remote_was_active))
            out->events[out->event_count++] = StraightKeyDecoder_Step(key, timer_us);
    } else if (cfg->key_type == MORSE_KEY_IAMBIC_B || cfg->key_type == MORSE_KEY_IAMBIC_A) {
        out->events[out->event_count++] = PaddleKeyer_Step(dot, dash, timer_us, cfg->key_type);
        key = g_PaddleKeyer.KeyDown;
        edge_late_us = g_PaddleKeyer.EdgeLate_us;
    }
    out->local_key = key;
    if (in->server) {
        if (in->remote_key >= 0) {
            const int combined = key || in->remote_key;
            if (edge_late_us <= 0) // no late edge of the local keyer: this tick's edge, if any, is the playback's
                edge_late_us = in->remote_late_us;
            out->events[out->event_count++] = StraightKeyDecoder_Step(combined, timer_us);
            key = combined;
        } else if (cfg->key_type == MORSE_KEY_NONE) {
            out->events[out->event_count++] = StraightKeyDecoder_Step(key, timer_us);
        }
    }
    // The pause is the panic button: the keyer and the decoder keep running,
    // but nothing keys a transmitter, neither this one (keying line, PTT) nor
    // a remote one (the key sent to the server), and the key is not claimed.
    if (in->paused) {
        key = 0;
        edge_late_us = 0;
    }
    out->local_key = in->paused ? 0 : out->local_key;
    out->key = key;

    // The pause ends the Test tab's hand-set lines too: whatever set a line,
    // the panic button takes it off (the window also leaves manual mode).
    const int manual = in->manual && !in->paused;
    if (in->manual && in->paused)
        w &= ~SIG_OUTPUT_MASK; // the lines set by hand go off; the keyer's own follow below
    // Keying through the TX delay line, PTT with lead and hang time.
    const int delayed = DelayLine(s, key, cfg->delay_ms, edge_late_us, &out->edge_late_us);
    out->keying = delayed;
    if (!manual)
        w = Signal_Set(w, cfg->keying_signal, delayed && !in->paused);
    else
        w = (w & ~SIG_OUTPUT_MASK) | (in->manual_lines & SIG_OUTPUT_MASK);
    const int64_t hang_limit_us = (int64_t)(cfg->hang_ms < 0 ? 0 : cfg->hang_ms) * 1000;
    if (key || delayed) {
        s->hang_us = 0;
        w = Signal_Set(w, cfg->ptt_signal, 1); // key-down switches PTT on even under manual output
    } else if (s->hang_us <= hang_limit_us) {
        s->hang_us += tick_us; // both are capped: no overflow
    }
    if (!key && !delayed && s->hang_us > hang_limit_us) {
        if (!manual)
            w = Signal_Set(w, cfg->ptt_signal, 0);
        if (in->dsp_mode == DSP_OUT_SIDETONE)
            out->dsp_request = DSP_OUT_LOCAL;
    } else if (in->dsp_mode != DSP_OUT_SIDETONE) {
        out->dsp_request = DSP_OUT_SIDETONE;
    }
    // Paused, PTT drops at once rather than after the hang time.
    if (in->paused && !manual)
        w = Signal_Set(w, cfg->ptt_signal, 0);
    // A port that is not there (unplugged, no controller) keys nothing:
    // its keying and PTT lines count as off.
    const int keying_sig = cfg->keying_signal, ptt_sig = cfg->ptt_signal;
    if ((!in->radio_present && IsRadioLine(keying_sig)) || (!in->keyer_present && IsKeyerLine(keying_sig)))
        w = Signal_Set(w, keying_sig, 0);
    if ((!in->radio_present && IsRadioLine(ptt_sig)) || (!in->keyer_present && IsKeyerLine(ptt_sig)))
        w = Signal_Set(w, ptt_sig, 0);
    out->sidetone = key && !in->paused;
    if (cfg->key_type != MORSE_KEY_NONE && !manual)
        w = Signal_Set(w, cfg->supply_signal, 1);
    if (!in->paused && key && in->keyer_present && cfg->txd_hz >= 480 && cfg->txd_hz <= 960)
        out->txd_byte = cfg->txd_hz == 960 ? 0xCE : 0xF0; // 0xF0: one period per byte (480 Hz), 0xCE: two (960 Hz)
    out->lines = w;
}
