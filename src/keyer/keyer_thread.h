// The keyer thread: every 2 ms it samples the key contacts on the modem-status
// lines of the keyer port (and the radio port), conditions them (stuck-contact
// filter), lets the paddle keyer, the straight key or the memory sender decide
// the key state, and drives the outputs: keying and PTT (DTR/RTS of either
// port) with TX delay and hang time, the key supply, the square-wave sidetone
// on TXD and the audio sidetone. It also moves CI-V bytes between the radio
// port and RadioTxFifo / RadioRxFifo.
//
// The tick's decisions are KeyerStep (keyer_step.h); this module does the
// port I/O around it and the thread's life cycle (one WorkerThread: a start
// quickly followed by a stop cannot leave a loop running).
//
// Threads: KeyerThread_Start/Stop on the user-interface thread; the thread
// itself never blocks (except in its tick wait), never allocates, takes no
// lock. PortSignals, the flags and the statistics are single-writer atomics.
#pragma once
#include <atomic>
#include <cstdint>

#include "util/utl.h"

// ---- signal numbers and PortSignals ----
// A signal number selects a line: 1 DTR, 2 RTS, 3 DCD, 4 DSR, 5 CTS, 6 RI of
// the keyer port, 8..13 the same lines of the radio port; negative = inverted;
// 0 = none. Bit n of PortSignals is the level of line n (1 = asserted); bit 14
// is the effective dash contact and bit 15 the effective dot contact.
enum {
    SIG_KEYER_DTR = 1, SIG_KEYER_RTS = 2, SIG_KEYER_DCD = 3, SIG_KEYER_DSR = 4, SIG_KEYER_CTS = 5,
    SIG_KEYER_RI = 6, SIG_RADIO_DTR = 8, SIG_RADIO_RTS = 9, SIG_RADIO_DCD = 10, SIG_RADIO_DSR = 11,
    SIG_RADIO_CTS = 12, SIG_RADIO_RI = 13, SIG_BIT_DASH = 14, SIG_BIT_DOT = 15,
};
#define SIG_OUTPUT_MASK ((1u << SIG_KEYER_DTR) | (1u << SIG_KEYER_RTS) | (1u << SIG_RADIO_DTR) | (1u << SIG_RADIO_RTS))

extern std::atomic<uint32_t> PortSignals;
// Any thread. The logical state of a signal (inversion applied); 0 for none.
int GetSignal(int number);
// Any thread. Sets the line of an output signal to a logical state.
void SetSignal(int number, int state);
// The same on a caller's word (the keyer tick builds its word before publishing).
int Signal_Get(uint32_t word, int number);
uint32_t Signal_Set(uint32_t word, int number, int state);
// The text of a signal number in the selection lists, "NONE" for 0.
const char *Signal_Name(int number);

// ---- byte FIFO ----
#define BYTE_FIFO_CAPACITY 8192 // holds capacity - 1 bytes: 0.4 s of a radio scope streaming at 20 kB/s
struct ByteFifo {
    std::atomic<int> head{0}; // write index (writer only)
    std::atomic<int> tail{0}; // read index (reader only)
    int capacity = BYTE_FIFO_CAPACITY;
    uint8_t data[BYTE_FIFO_CAPACITY];
};
// Only while neither side uses it.
void ByteFifo_Init(ByteFifo *f);
// Writer thread: copies until full; returns how many bytes were taken.
int ByteFifo_Put(ByteFifo *f, const uint8_t *data, int n);
// Reader thread: copies at most max bytes; returns how many.
int ByteFifo_Get(ByteFifo *f, uint8_t *data, int max);
int ByteFifo_Count(const ByteFifo *f);
extern ByteFifo RadioTxFifo; // rig control -> radio port (keyer thread reads)
extern ByteFifo RadioRxFifo; // radio port -> rig control (keyer thread writes)

// ---- the thread ----
// Thread states (the WorkerThread states).
enum { KEYER_STOPPED = 0, KEYER_STARTING = 1, KEYER_RUNNING = 2, KEYER_STOP_REQUESTED = 3, KEYER_ENDED = -1 };
#define KEYER_TICK_US 2000         // the keyer ticks every 2 ms
#define KEYER_ERROR_SIZE 256
#define KEYER_INTERVALS 8          // last loop intervals kept for the report
#define KEYER_STAT_POLL_INPUTS 0
#define KEYER_STAT_DRIVE_OUTPUTS 1
#define KEYER_STAT_POLL_KEYBOARD 2
#define KEYER_STATS 3
#define KEYER_TXD_BAUD 4800        // keyer port: 10 bit times per byte = 2.08 ms, one sidetone byte per tick
#define KEYER_RADIO_CHUNK 256      // CI-V bytes moved per tick and direction

struct KeyerThreadStats {
    TimingStats stage[KEYER_STATS];             // "Poll inputs", "Drive outputs", "Poll keyboard"
    std::atomic<int> interval_us[KEYER_INTERVALS]; // index = loop counter % 8
    std::atomic<uint32_t> loops{0};
    std::atomic<uint32_t> failed_waits{0};
    std::atomic<int> dot_healthy{0};            // the contact has been seen open since the start
    std::atomic<int> dash_healthy{0};
    std::atomic<int> realtime{0};               // 1 when SCHED_FIFO was granted
    std::atomic<uint32_t> txd_bytes{0};         // sidetone bytes written
    TimingStats port_io;                        // time spent in port calls per tick (mean and max: KeyerThread_PortIoTime)
};
extern KeyerThreadStats g_KeyerStats;

// Any thread: KEYER_*.
int KeyerThread_State();
extern std::atomic<int> KeyerThread_ForceOutput; // write every output line on the next pass
extern std::atomic<int> KeyerThread_ManualOutput; // the "Test" tab drives the four output lines
extern std::atomic<uint32_t> KeyerThread_ManualLines; // their levels (PortSignals bits 1, 2, 8, 9)
// The window's Shift (dash) and Control (dot) keys while they act as a paddle.
extern std::atomic<int> KeyerThread_KeyboardDot, KeyerThread_KeyboardDash;

// User-interface thread. Opens the ports, starts the thread. Returns 1, or 0
// with the error text set ("Could not open serial port '...'").
int KeyerThread_Start();
// User-interface thread. Stops the thread, switches keying and PTT off, then
// closes the ports. Safe when not running. A thread that does not answer
// within 200 ms is abandoned: its ports are released at once (the lines drop)
// and it ends by itself without touching anything shared.
void KeyerThread_Stop();
int KeyerThread_IsRunning();
// Any thread: 1 once a real serial port in use has vanished (unplugged); the
// keyer then keys nothing on it. Cleared by the next start.
int KeyerThread_PortGone();
// Any thread: 1 while the radio port of the running thread is open and there
// (a real port that has not vanished, a sim: port with its controller
// connected), as its last tick saw it; 0 before the first tick of a run.
int KeyerThread_RadioPortPresent();
// Any thread: the time the port calls of one tick took since the last reset,
// in microseconds: mean and max (0 before the first tick). reset clears them.
void KeyerThread_PortIoTime(int *mean_us, int *max_us, int reset);
// The keyer error text: written by the start sequence or the thread, taken by
// the user-interface thread. Take copies it into buffer and clears it;
// returns 1 when there was one.
int KeyerThread_TakeError(char *buffer, int size);
// The device name a port setting stands for: the device key when it is set,
// else "/dev/ttyS<n-1>" for a port number n >= 1; "" for none.
void KeyerThread_PortDevice(const char *device_key, int number, char *buffer, int size);

// Hooks for the network, called from the keyer tick. Install only those of
// the role: remote_key on a server, client_stream on a client; null clears.
// User-interface thread, while the keyer thread is stopped: a start copies
// them for its thread. Returns 1, or 0 (nothing changes) while a thread runs.
struct KeyerNetHooks {
    void (*local_key_down)();            // the local operator takes the key
    // server: remote playback key (-1: playback not active); *edge_late_us
    // (when not null) gets how long ago the key edge of this step was due
    int (*remote_key)(int tick_us, int *edge_late_us);
    // client: keying stream generation; a key edge is timed edge_late_us before now
    void (*client_stream)(int key_down, int edge_late_us);
};
int KeyerThread_SetNetHooks(const KeyerNetHooks *hooks);
// What remote_key answers while this copy is not a server (the hooks stay
// installed across role changes and act by the role of the moment).
#define KEYER_REMOTE_NOT_SERVER (-2)
