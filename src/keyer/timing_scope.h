// The timing scope's recording: a four-channel logic analyser with two audio
// envelopes, one sample per 2 ms keyer tick. 1024 samples (about 2 s) fill,
// then the buffer freezes until a digital channel changes (the trigger) or
// free run is on, and restarts with the eight samples before the trigger.
//
// Threads: the keyer thread records (TimingScope_Record / _RecordSample: no
// allocation, no lock, a few dozen operations). The user-interface thread
// reads the samples for drawing without a lock: every sample field is a
// relaxed atomic, so a picture may mix two ticks but never reads torn values.
// The measuring lines, the drawn-last counts and the redraw request belong to
// the user-interface thread only.
#pragma once
#include <atomic>
#include <cstdint>

#include "audio/audio_fifo.h"

#define TSCOPE_SAMPLES 1024         // about two seconds at one sample per tick
#define TSCOPE_HISTORY 8            // samples kept before a trigger
#define TSCOPE_MILLIS_PER_SAMPLE 2  // one sample per keyer tick
#define TSCOPE_MEASURE_SLOTS 3      // measuring lines that stay on the picture
#define TSCOPE_AUDIO_PER_SAMPLE 16  // 8000 audio samples per s / 500 ticks per s

// TScopeChannels bits
enum {
    TSCOPE_CH_DASH = 0x01, TSCOPE_CH_DOT = 0x02, TSCOPE_CH_KEYING = 0x04, TSCOPE_CH_4 = 0x08,
    TSCOPE_CH_AUDIO_IN = 0x10, TSCOPE_CH_AUDIO_OUT = 0x20,
};
// Channel4Source values
enum { TSCOPE_CH4_PTT = 0, TSCOPE_CH4_TEST_INPUT = 1, TSCOPE_CH4_NET_TROUBLE = 2, TSCOPE_CH4_FIFO_USAGE = 3 };

// What one tick gives the scope: digital levels 0 or 100, channel 4 0..100.
struct TScopeInputs {
    int dash, dot, keying, ch4;
};

// One stored sample, unpacked (the record keeps it packed in atomics).
struct TScopeSample {
    int dash, dot, keying, ch4; // 0..100
    int event;                  // MorseEvent of the tick, 0 for none or negative
    float audio_in, audio_out;  // -1..+1, the envelope's max (odd index) or min (even)
};

struct TScopeMeasure {
    int x0, y0, x1, y1; // pixels
    int t0, t1;         // milliseconds from the left edge
    int active;
};

struct TimingScope {
    // Written by the keyer thread, read by the drawing.
    std::atomic<uint32_t> digital[TSCOPE_SAMPLES]; // dash | dot << 7 | keying << 14 | ch4 << 21 (7 bits each)
    std::atomic<int32_t> event[TSCOPE_SAMPLES];
    std::atomic<float> audio_in[TSCOPE_SAMPLES];
    std::atomic<float> audio_out[TSCOPE_SAMPLES];
    std::atomic<int> last_index;       // sample written last, -1 before the first
    std::atomic<uint32_t> sample_count; // +1 per stored sample: the picture redraws when it changes
    // Keyer thread only.
    TScopeSample history[TSCOPE_HISTORY]; // oldest first
    int read_in, read_out;                // own read positions in the two audio rings
    // User-interface thread only.
    TScopeMeasure lines[TSCOPE_MEASURE_SLOTS];
    int line_slot;
    int redraw_requests; // raised by Measure / ClearOverlays; the window compares it
};

extern TimingScope g_TimingScope; // the one recording of the process

// Empties the recording, the history and the overlays. Only while the keyer
// thread does not record (start-up, before KeyerThread_Start).
void TimingScope_Init(TimingScope *s);

// The step itself, with everything passed in (tests drive it tick by tick).
// audio_in / audio_out may be null (no device). free_run: TScopeTrigger bit 0.
void TimingScope_RecordSample(TimingScope *s, const TScopeInputs *in, int event, AudioFifo *audio_in,
                              AudioFifo *audio_out, int free_run);
// Keyer thread, once per tick after the outputs were driven (not while paused):
// gathers the contacts, keying, channel 4 and the DSP's audio rings.
void TimingScope_Record(int event);

// Channel 4 source "Network Trouble": the bad-connection simulation's hold
// flag, which lives in the network module. Set once at start-up (null: off).
void TimingScope_SetNetworkTroubleFlag(const std::atomic<int> *flag);

// Any thread (the drawing): sample i (0..TSCOPE_SAMPLES-1) unpacked.
TScopeSample TimingScope_Sample(const TimingScope *s, int i);

// User-interface thread. phase 1 mouse down, 2 move with the left button held,
// 3 left button released; x, y in pixels of an image width pixels wide.
// Returns 1 when the pictures must be redrawn.
int TimingScope_Measure(TimingScope *s, int phase, int x, int y, int width);
void TimingScope_ClearOverlays(TimingScope *s);
// The two texts of a measuring line: "dt=48 ms" and, when dot_ms > 0,
// "=1.0 dots" (else empty). Each buffer of size bytes is cut, never overrun.
void TimingScope_MeasureTexts(const TScopeMeasure *m, int dot_ms, char *dt_text, char *dots_text, int size);
