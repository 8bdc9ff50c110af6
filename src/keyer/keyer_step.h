// The keyer tick's decisions as one step function over an explicit state:
// line levels read from the ports -> stuck-contact filter -> key (paddle
// keyer, straight key, memory sender, remote playback) -> TX delay line,
// keying, PTT with hang time, key supply, TXD sidetone, audio monitor mode.
//
// KeyerStep does no I/O: the keyer thread reads the ports, calls it once per
// tick with the measured tick time, and carries out what it returns (drive
// the lines, write the TXD byte, feed the sidetone and the decoder FIFO, log
// the reports). It steps the keyer's own element timers (g_PaddleKeyer, the
// memory sender, the straight-key decoder), so it runs on the keyer thread,
// or in a test while no keyer thread runs. All time sums are 64-bit: a tick
// of any length (a stall of hours) ends keying and hang time.
#pragma once
#include <cstdint>

#define KEYER_STEP_EDGES 256          // key edges in flight in the TX delay line (1 s at 60 wpm)
#define KEYER_STEP_DELAY_MAX_MS 1000  // TX delay: longer settings are cut
#define KEYER_STEP_STUCK_US 5000000   // a contact closed longer than 5 s is ignored until it opens
// The element timers count int microseconds; after a stall they are handed
// at most this (longer than any element or word space at 1 wpm).
#define KEYER_STEP_TIMER_TICK_MAX_US 60000000
#define KEYER_STEP_TICK_MAX_US (1000000LL * 86400 * 365) // a year: keeps every sum far from overflow

// PortSignals input bits of each port.
#define KEYER_STEP_KEYER_INPUTS 0x0078u // bits 3..6: DCD, DSR, CTS, RI of the keyer port
#define KEYER_STEP_RADIO_INPUTS 0x3C00u // bits 10..13: the same lines of the radio port

// Settings the tick uses, copied from the configuration each tick.
struct KeyerStepConfig {
    int dot_signal, dash_signal, test_signal; // signal numbers (negative: inverted)
    int supply_signal, keying_signal, ptt_signal;
    int key_type;        // MorseKeyType
    int delay_ms;        // TxDelayTime_ms
    int hang_ms;         // TxHangTime_ms
    int keyboard_paddle; // CwViaShiftAndControlKey is 1
    int txd_hz;          // SidetoneOnTXD: 480 or 960 writes a square wave on TXD
};

// What the ports and the other threads said this tick.
struct KeyerStepInput {
    int64_t tick_us;         // measured time since the previous tick, any length
    uint32_t lines;          // PortSignals as published: the output bits are kept
    uint32_t port_inputs;    // input bits as read from the ports (KEYER/RADIO_INPUTS)
    int keyer_read, radio_read;       // 1: that port's inputs were read this tick
    int keyer_present, radio_present; // 0 only for a port that is open and not there (unplugged; a sim:
                                      //   port without its controller); 1 also for a port not used
    int keyboard_dot, keyboard_dash;  // the window's Control and Shift keys
    int manual;              // the "Test" tab drives the four output lines ...
    uint32_t manual_lines;   // ... to these levels (PortSignals bits 1, 2, 8, 9)
    int paused;              // the operator's pause
    int server;              // 1: the remote playback hook is installed (server role)
    int remote_was_active;   // server: the playback was active before this tick's step
    int remote_key;          // server: the playback's key this tick, -1 while not active
    int remote_late_us;      // server: how long ago the playback's key edge of this tick was due
    int dsp_mode;            // current audio output mode (DSP_OUT_*)
};

enum { KEYER_REPORT_DOT_STUCK = 1, KEYER_REPORT_DASH_STUCK = 2 };

struct KeyerStepOutput {
    uint32_t lines;       // the new PortSignals word (outputs and conditioned inputs)
    int key;              // the key this tick, before the TX delay (local or remote)
    int edge_late_us;     // a key edge this tick: how long before the tick it was due (its time is now less this)
    int local_key;        // the local operator's key (memory sender, straight key, paddle)
    int keying;           // the delayed key that drives the keying line (before pause and manual)
    int sidetone;         // key down for the audio sidetone: key and not paused
    int txd_byte;         // byte for the keyer port's TXD this tick, -1 for none
    int dsp_request;      // audio output mode to request, -1 for none
    int events[2];        // decoder events (MorseEvent) for the decoder FIFO
    int event_count;
    int reports;          // KEYER_REPORT_* raised this tick (each once per stuck period)
};

struct KeyerStepDelayEdge {
    int64_t t_us;
    int key;
};

// Zero-filled by KeyerStep_Init; the keyer thread owns it while it runs.
struct KeyerStepState {
    int64_t now_us;                          // sum of the tick times
    int64_t dot_active_us, dash_active_us;   // how long each contact has read closed without a break
    int dot_healthy, dash_healthy;           // the contact has been seen open (since start or replug)
    int dot_reported, dash_reported;         // stuck contact reported
    int64_t hang_us;                         // time since the key (either one) was last down
    int last_key;                            // undelayed key of the previous tick
    KeyerStepDelayEdge edges[KEYER_STEP_EDGES];
    int edge_head, edge_count;
    int64_t last_edge_us;                    // time stamp of the newest edge put in the line
    int delayed_key;
    int keyer_was_present, radio_was_present;
};

// Fresh state: no key-down seen yet (the hang time has long passed: PTT off,
// monitor on), contacts not yet seen open, ports not yet seen.
void KeyerStep_Init(KeyerStepState *s);
// One tick. Any tick_us is taken (negative counts as 0).
void KeyerStep(KeyerStepState *s, const KeyerStepConfig *cfg, const KeyerStepInput *in, KeyerStepOutput *out);

// Which ports carry a configured input (dot, dash or test signal): bit 0 the
// keyer port, bit 1 the radio port. Only those ports' modem status is read.
int KeyerStep_InputPorts(const KeyerStepConfig *cfg);
