// DSP: moves audio between the 48 kHz devices (device wrapper), the keyer's
// sidetone and the 8 kHz shared stream (InputFifo, OutputFifo, NetworkFifo),
// and holds the output mode that says who writes the output device.
// One static DspContext. Threads: user interface (DSP_Init, DSP_Start,
// DSP_Stop, statistics); DSP thread (capture, downsampling, routing,
// upsampling, playback); keyer thread (DSP_SidetoneTick, mode requests; it
// writes the device while the mode is DSP_OUT_SIDETONE); network thread
// (DSP_PushNetworkSample, InputFifo readers). No locks: shared words are
// atomics with one writer (the mode word changes by compare-and-swap); the
// DSP loop, the sidetone tick and the push never allocate or block.
#pragma once
#include <atomic>
#include <cstdint>

#include "audio/audio_fifo.h"
#include "audio/fir.h"
#include "platform/worker_thread.h"
#include "util/utl.h"

struct DswContext;
struct AudioSettings;
struct AudioKeeper;

#define DSP_WHERE_SIZE 200           // where a device name is set, for the keeper's messages

#define DSP_VALID_MARKER 0x31415926u // DspContext.valid once DSP_Init has run
#define DSP_SAMPLE_RATE 48000        // device rate; the shared stream runs at AUDIO_FIFO_RATE
#define DSP_DEVICE_CHANNELS 1
#define DSP_DEVICE_RING_BYTES 4096   // both device rings: 2048 samples = 42.7 ms, short for low latency
#define DSP_DEVICE_RING_SAMPLES (DSP_DEVICE_RING_BYTES / 2)
#define DSP_BLOCK_MAX 2048           // samples per device block: one whole device ring
#define DSP_COSINE_TABLE_SIZE 4096   // sidetone and test-tone phase steps per cycle
#define DSP_COSINE_MASK (DSP_COSINE_TABLE_SIZE - 1)
#define DSP_SIDETONE_HISTORY 16      // samples-per-tick entries kept for the report
#define DSP_LOOP_HISTORY 8           // loop intervals kept for the report
#define DSP_STAT_SLOTS 4
#define DSP_LOOP_SLEEP_MS 5          // about 240 input samples per pass
#define DSP_THREAD_STACK (64 * 1024)
#define DSP_STOP_POLL_MS 10          // DSP_Stop polls this often ...
#define DSP_STOP_POLLS 20            // ... this many times (200 ms) before abandoning the thread
#define DSP_SIDETONE_LATE_LIMIT_MS 20 // a tone later than this beyond its key edge is dropped, not played
#define DSP_EDGE_QUEUE 64            // key edges waiting for their sample; a full D of 2 ms ticks fits twice

enum {
    DSP_OUT_OFF = 0,      // no output device open; nothing is played
    DSP_OUT_SIDETONE = 1, // the keyer thread writes the sidetone, the DSP thread plays nothing
    DSP_OUT_LOCAL = 2,    // the DSP thread plays OutputFifo fed from InputFifo
    DSP_OUT_NETWORK = 3,  // the DSP thread plays OutputFifo fed from NetworkFifo
};

enum {
    DSP_STAT_AUDIO_INPUT = 0,  // "Audio input": input query and block read
    DSP_STAT_AUDIO_OUTPUT = 1, // "Audio output": output space query and block write
    DSP_STAT_DOWNSAMPLING = 2, // "Downsampling": conversion, Downsample6, InputFifo write
    DSP_STAT_UPSAMPLING = 3,   // "Upsampling": OutputFifo read, Upsample6, conversion
};

// Thread states: those of every worker thread (DSP_ThreadState).
enum {
    DSP_THREAD_NONE = WORKER_NONE,
    DSP_THREAD_LAUNCHED = WORKER_LAUNCHED,
    DSP_THREAD_RUNNING = WORKER_RUNNING,
    DSP_THREAD_STOPPING = WORKER_STOPPING,
    DSP_THREAD_TERMINATED = WORKER_TERMINATED,
};

// 4096 entries, entry i = cos(2 pi i / 4096); built by the first DSP_Init,
// before any worker thread runs, and only read afterwards.
extern float CosineTable[DSP_COSINE_TABLE_SIZE];

struct DspContext {
    // Persistent settings (device names, sidetone, gains, flags), read on
    // every use so changes apply at the next pass or tick.
    AudioSettings *settings;
    std::atomic<int> output_mode; // DSP_OUT_*
    DswContext *dsw;              // the device wrapper, null = no devices
    AudioKeeper *keeper;          // opens the devices off this thread; null = DSP_Start opens them
    char keeper_where[2][DSP_WHERE_SIZE]; // output, input

    // Sidetone generator: keyer thread only, except the atomics (report).
    float sidetone_envelope;      // 0.0 .. 1.0
    int sidetone_phase;           // index into CosineTable
    std::atomic<uint32_t> sidetone_calls;
    std::atomic<int> sidetone_history[DSP_SIDETONE_HISTORY]; // samples written per call
    // Key timeline: sample index k of the sidetone stream stands for the key
    // state at st_base_ns + (k - st_base_sample) / 48 kHz. Each key edge is
    // queued with its tick time and placed at the sample of that time, so the
    // edges keep the keyer's timing whatever the device block sizes are. The
    // generator state above (envelope, phase, st_key, the edge queue) is the
    // state at st_committed, the sample of the last tick's present; the
    // samples from there to st_written were written ahead and are rewritten.
    int st_synced;                // the mapping is valid (sidetone owns the output)
    float st_tail_envelope;       // generator state at st_written, the end of what was written
    int st_tail_phase;
    int st_tail_key;
    int64_t st_base_ns;
    int64_t st_base_sample;
    int64_t st_committed;
    int64_t st_written;           // index of the wrapper's write position
    int64_t st_cleared;           // the ring is zero from st_written up to here
    int64_t st_prev_tick_ns;
    uint32_t st_prev_underflows;  // the wrapper's count at the previous tick
    // Lead = the present's sample minus the device's fetch clock; its
    // smallest value per window decides whether the delay may shrink.
    int st_window_ticks;
    int64_t st_window_min_lead;
    int st_slew_pending;          // samples the delay is still to shrink by
    int st_slew_ticks;
    int st_short_ticks;           // ticks running whose lead was short
    int st_key;                   // key state the rendered samples follow
    int st_last_queued;           // key state of the newest queued edge
    int st_edge_head, st_edge_count;
    uint32_t st_edges_queued;     // edges ever queued (the newest one's number + 1)
    uint32_t st_edges_rendered;   // st_edges_queued when the last write succeeded
    int64_t st_edge_ns[DSP_EDGE_QUEUE];
    uint8_t st_edge_down[DSP_EDGE_QUEUE];
    std::atomic<uint32_t> sidetone_anchors;    // times the key timeline was (re)anchored
    std::atomic<uint32_t> sidetone_delay_steps; // times the delay had to grow to stay ahead of the device
    std::atomic<uint32_t> sidetone_late_edges;  // edges placed later than their tick time
    std::atomic<uint32_t> sidetone_ticks;       // sidetone ticks while it owns the output
    std::atomic<int> sidetone_tail_silent;      // what the sidetone wrote ends in silence
    std::atomic<int> sidetone_resync;           // set by the DSP thread after it silenced the ring
    int16_t st_block[DSP_BLOCK_MAX];

    AudioFifo InputFifo;   // DSP thread -> routing, network readers, encoder, scope
    AudioFifo OutputFifo;  // routing -> playback, scope
    AudioFifo NetworkFifo; // network thread (client) -> routing

    // DSP thread only.
    FirStage down1, down2; // factor 3 (48 -> 16 kHz), factor 2 (16 -> 8 kHz)
    FirStage up1, up2;     // factor 2 (8 -> 16 kHz), factor 3 (16 -> 48 kHz)
    int starved_passes;    // output passes in a row with nothing to play
    uint32_t prev_sidetone_ticks; // sidetone_ticks at the previous pass
    int sidetone_idle_passes;     // passes in sidetone mode without a sidetone tick
    int prev_pass_sidetone;       // the previous pass found the sidetone owning the output
    int16_t io_block[DSP_BLOCK_MAX];
    float work_a[DSP_BLOCK_MAX];
    float work_b[DSP_BLOCK_MAX];

    TimingStats stats[DSP_STAT_SLOTS]; // written by the DSP thread, read and reset by the report

    WorkerThread worker;                // the DSP thread's life cycle
    std::atomic<long> thread_id;
    std::atomic<uint32_t> loop_count;
    std::atomic<int> loop_intervals[DSP_LOOP_HISTORY]; // microseconds, at loop count % 8

    std::atomic<uint32_t> valid; // DSP_VALID_MARKER after DSP_Init
};

extern DspContext g_Dsp;

// User-interface thread, once, while no DSP thread runs. Clears the record
// when its marker is missing, sets the marker, keeps settings and dsw (either
// may be null), resets the sidetone phase, builds CosineTable and the four
// resampler stages. The sidetone and gain defaults belong to the settings
// record (its member initialisers and the settings module's defaults).
void DSP_Init(DspContext *ctx, AudioSettings *settings, DswContext *dsw);
// User-interface thread, after DSP_Init: from now on the devices are opened,
// watched and reopened by the keeper's thread (the settings name them;
// out_where and in_where say where, for its messages), never by DSP_Start
// itself, so that no start waits for the sound system.
void DSP_SetKeeper(DspContext *ctx, AudioKeeper *keeper, const char *out_where, const char *in_where);
// User-interface thread: DSP_Stop, then (with a keeper: ask it for the
// devices of the settings and return at once; otherwise, with a wrapper and a valid record)
// close both device sides and open those whose names are neither empty nor
// "None" (48000 Hz, mono, 4096-byte rings), then start the DSP thread if none
// exists. A device that fails stays closed with its text in the wrapper; the
// thread starts anyway. Returns 1 when the thread runs, 0 if it could not be
// created.
int DSP_Start(DspContext *ctx);
// User-interface thread: ask the thread to end (poll 10 ms, at most 200 ms,
// then abandon it), state 0, close both device sides (with a keeper: ask it
// to close them), mode DSP_OUT_OFF.
void DSP_Stop(DspContext *ctx);
// Any thread: the thread's state, DSP_THREAD_*.
int DSP_ThreadState(const DspContext *ctx);

// Keyer thread (and, for DSP_OUT_NETWORK, the network thread through
// DSP_PushNetworkSample): without a wrapper or an open output the mode becomes
// DSP_OUT_OFF whatever was asked.
void DSP_SetOutputMode(DspContext *ctx, int mode);
int DSP_GetOutputMode(const DspContext *ctx);

// Keyer thread, every tick while a wrapper exists. key_down: keying output
// down and not paused. tick_ns: CLOCK_MONOTONIC nanoseconds at which the
// keyer sampled the key this tick (the reading of its restarted loop
// Stopwatch). Takes the output (DSP_OUT_SIDETONE) on key-down, dropping what
// the DSP thread had queued, and then writes each tick the samples up to the
// tick's present and 10 ms more that continue the key state (rewritten by
// the next tick). Each key edge sounds at the sample that belongs to its tick
// time, 1 ms beyond the device's fetch clock (plus what the device itself
// holds: its block), so edges never jump with the device's block size and a
// late tick does not starve the device.
void DSP_SidetoneTick(DspContext *ctx, int key_down, int64_t tick_ns);
// DSP_SetOutputMode keeps DSP_OUT_SIDETONE (the request is refused) while
// what the sidetone wrote does not yet end in silence: key up, no edge
// pending, the key-up ramp written out.

// Network thread (client): requests DSP_OUT_NETWORK unless the sidetone owns
// the output or that mode is set, then appends sample (full scale 1.0) to
// NetworkFifo, also when the request was refused.
void DSP_PushNetworkSample(DspContext *ctx, float sample);

// One pass of the DSP thread's work without its sleep: input stage, routing,
// output stage. The DSP thread only (or a test while no DSP thread runs).
void DSP_LoopPass(DspContext *ctx);

// 10 ^ (dB / 20).
double DSP_dBToFactor(double dB);

// Statistics (report, user-interface thread): sum / count of a slot, 0 when
// the count is 0 or the slot is out of range; peak of a slot; clear all slots.
int DSP_AverageTime(const DspContext *ctx, int slot);
int DSP_PeakTime(const DspContext *ctx, int slot);
void DSP_ResetStatistics(DspContext *ctx);
