// Keying stream: the client's key transitions travel to the server as one
// byte each (bit 7 the key state after the transition, bits 6..0 the duration
// code of the time since the previous transition, 0 = no duration given); the
// server replays them through a latency buffer so network jitter does not
// distort the Morse timing.
//
// Ownership and threads. g_KeyingTxRing (client): the keyer thread appends,
// the client's network thread takes. g_KeyingRxRing (server): the server's
// network thread puts each byte with its arrival time (program clock, ms), the
// keyer thread replays. Both are single-producer / single-consumer rings with
// free-running atomic indices (release on publish, acquire on read); each index
// is written by its owner only. g_KeyingPlayback and the generator are written
// by the keyer thread only. The user-interface thread only reads write indices
// and entries (display, FIFO usage). KeyingStream_Clear only while no worker
// thread runs. Nothing here allocates, locks or blocks.
#pragma once
#include <atomic>
#include <cstdint>

#include "keyer/keyer_thread.h"

#define KEYING_RING_SIZE 128         // entries per ring; indices run modulo this (power of two)
#define KEYING_RING_CAPACITY 127     // one slot stays free, like every ring of the program
#define KEYING_KEY_DOWN 0x80         // bit 7: key down (mark) after the transition
#define KEYING_CODE_MASK 0x7F        // bits 6..0: duration code
#define KEYING_MAX_DURATION_MS 1165  // the longest duration a code can carry (code 127)
#define KEYING_GIVE_NO_DURATION_MS 1000 // the client sends duration 0 after a longer state
#define KEYING_EARLY_TOLERANCE_MS 10 // a generator reading this far below 0 counts as no duration
#define KEYING_MIN_LATENCY_MS 50     // the playback latency never goes below this
#define KEYING_EDGE_LATE_MAX_US 1000000 // a replayed edge is told late by at most this (longer than any TX delay)
// Safety net against a stuck carrier: a replayed mark never lasts longer than
// the longest codable mark plus slack for tick and scheduling granularity,
// whatever a client sends; after such a cut the key stays up until a key-up
// byte has been replayed, so repeated key-downs get no fresh mark.
#define KEYING_MARK_LIMIT_MS 1200
// A sender that says "key still down" while it holds a mark (see
// KeyingStream_Heard) keeps the key down for as long as it holds it, up to
// the transmit time-out (the TxTimeout_s setting), as a transmitter's own
// time-out timer would; the stall rule ends the mark when that word stops.
#define KEYING_DEFAULT_TX_TIMEOUT_MS 10000
// A sender that says "key still down" every 50 ms while it holds a mark (see
// KeyingStream_Heard): a replayed mark whose stream has been silent for the
// latency plus this long ends, so a stalled link or a frozen client cannot
// hold the carrier much beyond the last word it sent.
#define KEYING_STALL_MS 100
// Adaptive latency: each dated byte's slack (its due time minus its arrival)
// is watched; one that arrives with less than the margin to spare raises the
// learned latency to what would have left the margin. The learned value comes
// down by 1 ms a second (minutes for a spike to be forgotten), never below
// the latency rule, never above the maximum setting.
#define KEYING_ADAPT_MARGIN_MS 20
#define KEYING_ADAPT_DECAY_US 1000000 // 1 ms less per second
#define KEYING_DEFAULT_MAX_LATENCY_MS 1000
#define KEYING_LATENCY_LOG_STEP_MS 10 // the latency in use is logged when it moves this much
#define KEYING_DISPLAY_CHARS 250     // characters of keying bytes shown per 100 ms display tick
#define KEYING_DISPLAY_BYTE_CHARS 3  // "XX "

// ---------------------------------------------------------------- byte format

// Duration code of t ms, rounded down to the code's resolution: t < 0 -> 0,
// t <= 31 -> t, 32..156 -> 32 + (t - 32) / 4, 157..1165 -> 64 + (t - 157) / 16,
// above -> 127.
uint8_t KeyingStream_Encode(int ms);
// Milliseconds of a duration code (bits 6..0 are used; 0 = no duration given).
int KeyingStream_CodeToMs(int code);
struct KeyingEvent {
    int key; // 1 key down, 0 key up
    int ms;  // duration of the previous state; 0 = not given
};
KeyingEvent KeyingStream_Decode(uint8_t byte);
// The byte for a transition to key (0/1) after ms milliseconds.
uint8_t KeyingStream_MakeByte(int key, int ms);

// ---------------------------------------------------------------------- rings

struct KeyingTxRing {
    std::atomic<uint32_t> write{0};   // free-running; keyer thread only
    std::atomic<uint32_t> read{0};    // free-running; client network thread only
    std::atomic<uint32_t> dropped{0}; // bytes lost to a full ring (keyer thread)
    std::atomic<uint8_t> byte[KEYING_RING_SIZE];
};

struct KeyingRxEntry {
    std::atomic<uint8_t> byte;
    std::atomic<int32_t> arrival_ms; // ProgramClock_Millis when the byte arrived
    std::atomic<uint32_t> session;   // the sender's session (0: none given)
};

struct KeyingRxRing {
    std::atomic<uint32_t> write{0};   // free-running; server network thread only
    std::atomic<uint32_t> read{0};    // free-running; keyer thread only
    std::atomic<uint32_t> dropped{0}; // bytes lost to a full ring (network thread)
    KeyingRxEntry entry[KEYING_RING_SIZE];
    // Written by the network thread: when the sender on the key was last
    // heard (keying bytes or its "key still down"), and whether it sends the
    // latter at all (only then does its silence end a mark).
    std::atomic<int32_t> heard_ms{0};
    std::atomic<int> heartbeats{0};
    // The consumer replays an entry only while this says its session is live
    // (null: every entry is). Set while the keyer thread is stopped.
    int (*live)(uint32_t session) = nullptr;
    std::atomic<uint32_t> dead{0};    // entries dropped for a session that had ended (keyer thread)
};

// Keyer thread (producer). Appends one keying byte. A duration above 1165 ms
// becomes several bytes: key-up bytes of 1165 ms each, then the byte with the
// given key state and the rest, so a long duration never replays as a key-down
// that was not made. Bytes that find the ring full are dropped (counted).
// Returns the number of bytes stored.
int KeyingStream_Append(KeyingTxRing *ring, int key, int ms);
// Any thread: bytes waiting between the read and the write index (0..127).
int KeyingTxRing_Count(const KeyingTxRing *ring);
// Client network thread (consumer). Copies at most max of the oldest waiting
// bytes into out and advances the read index past them; returns the count.
// Pattern: n = Count; allocate the n-byte message; if it fits, Take(.., n).
int KeyingTxRing_Take(KeyingTxRing *ring, uint8_t *out, int max);

// Server network thread (producer). Stores a received byte with its arrival
// time and its sender's session; returns 1, or 0 when the ring is full (the
// byte is dropped, counted).
int KeyingRxRing_Put(KeyingRxRing *ring, uint8_t byte, int arrival_ms, uint32_t session = 0);
// Keyer thread (consumer), or any thread while the keyer is stopped: drops
// every waiting entry; returns how many.
int KeyingRxRing_Flush(KeyingRxRing *ring);
// Any thread: entries waiting for replay (0..127).
int KeyingRxRing_Count(const KeyingRxRing *ring);
// Keyer thread (consumer). Takes the oldest entry of a live session (entries
// of ended sessions before it are dropped); returns 1, or 0 when empty.
int KeyingRxRing_Get(KeyingRxRing *ring, uint8_t *byte, int *arrival_ms);
// Waiting entries x 100 / 128, in percent (timing-scope channel 4).
int KeyingRxRing_UsagePercent(const KeyingRxRing *ring);

// ------------------------------------------------ generation and playback core
// The clock is passed in so the timing can be driven tick by tick; now_us is
// a monotonic microsecond count, now_ms the program clock (arrival times).

struct KeyingGenerator {  // client, keyer thread only
    int64_t Stopwatch = 0; // now_us of the last event
    int LastSent = 0;      // key state of the last byte (key up after a reset)
    int CarryMs = 0;       // what the codes sent so far fell short of the real durations
};
void KeyingGenerator_Reset(KeyingGenerator *g, int64_t now_us);
// One keyer tick on a client: on a change of key, appends the byte with the
// duration of the state that ended (0 when it lasted more than 1000 ms).
// Returns the number of bytes appended.
int KeyingGenerator_Step(KeyingGenerator *g, KeyingTxRing *ring, int key, int64_t now_us);

struct KeyingPlayback {
    std::atomic<int> Playing{0}; // replay in progress
    std::atomic<int> Current{0}; // key state being output
    std::atomic<int> Pending{0}; // key state due when the schedule reaches its next transition
    int64_t Stopwatch = 0;       // now_us of the next transition (advanced by each duration)
    int64_t MarkStart_us = 0;    // when Current went down
    int EdgeLate_us = 0;         // how long before this step the transition it replayed was due (0: none)
    int64_t PrevStep_us = 0;     // now_us of the previous step
    int MarkCut = 0;             // a mark hit the limit: key stays up until a key-up is replayed
    int Fresh = 0;               // the replay has just started: its first byte is timed from its arrival
    // Adaptive latency (see KEYING_ADAPT_MARGIN_MS).
    int MaxLatency_ms = KEYING_DEFAULT_MAX_LATENCY_MS; // upper bound of the learned latency
    int Offset_ms = 0;           // the running replay's latency: its start's, plus what late bytes added
    int Learned_ms = 0;          // what the slack seen asks for (0 = nothing learned)
    int64_t DecayAt_us = 0;      // when the learned value last came down
    int64_t LastDue_us = 0;      // the replay that ended (hang time, stall): its last transition ...
    int LastOffset_ms = 0;       // ... and its latency,
    int LastValid = 0;           // ... against which the next byte's lateness is judged (hang time)
    int Resume = 0;              // ... which the next dated byte goes on with (a stall ended the mark)
    int Logged_ms = 0;           // the latency in use last logged
    uint32_t Session = 0;        // the session of the bytes being replayed
    int TxTimeout_ms = KEYING_DEFAULT_TX_TIMEOUT_MS; // longest mark of a sender that says "key still down"
    int TooLateLogged = 0;       // a run of bytes too late to replay has been logged
    std::atomic<int> InUse_ms{0}; // the running replay's latency, or the one the next replay starts with
    std::atomic<uint32_t> late_bytes{0}; // bytes that arrived after their due time (diagnostics)
    std::atomic<uint32_t> marks_cut{0}; // how often the mark limit struck (diagnostics)
    std::atomic<uint32_t> stalls_cut{0}; // marks ended for a silent stream (diagnostics)
    std::atomic<uint32_t> too_late{0};  // bytes not replayed: due more than the maximum latency ago
    std::atomic<uint32_t> timeouts{0};  // marks ended by the transmit time-out (diagnostics)
    std::atomic<uint32_t> sessions_ended{0}; // replays ended because their sender's session ended
};
// Target latency L: the largest of the on-key user's ping latency, the
// Latency_ms setting (0 = auto-detect) and 50 ms.
int KeyingStream_LatencyRule(int on_key_latency_ms, int setting_ms);
// One keyer tick on a server: replays ring entries once the oldest has waited
// the latency; after hang_ms with an empty ring and no transition the replay
// ends and the next byte is buffered again. Returns the key state (0/1).
// A next byte that carries a duration (the sender went on within 1.165 s) is
// due where the ended replay's schedule puts it, so the pause keeps its
// length even when the byte was held up on the way; one held up beyond that
// due time (by at most the maximum latency) is replayed at once.
// latency_ms is the latency rule's value and the lower bound; a replay starts
// with the larger learned latency when the link has shown late bytes (up to
// p->MaxLatency_ms). A byte that arrives after its due time is replayed at
// once: a late key-up ends its mark at once (the mark is already long), a late
// key-down starts its mark then, and its mark keeps its own duration; the
// schedule goes on from there, so the running replay's latency grows by the
// lateness (for a late key-down, up to the learned latency: its space is long
// already, and the next late byte is less likely). When the stall rule has
// ended a mark, the next byte that carries a duration is the stream going on
// after a hold-up: the replay resumes with the schedule and latency it had,
// so the bytes that were held up are replayed (late, at once) without a fresh
// wait for the latency on top of their lateness.
// Nothing is replayed later than the maximum latency (p->MaxLatency_ms, at
// least latency_ms) after it was due: such a byte is dropped, the key goes
// up, and the bytes that follow it within a second (those with a duration)
// are judged by the schedule it would have had, so a stream held up for
// seconds (a frozen program, a stalled link) never reaches the air. The hang
// time ends a replay only while the key is up: a mark lasts until its key-up
// is replayed, up to KEYING_MARK_LIMIT_MS, or, from a sender that says "key
// still down" (ring->heartbeats), up to p->TxTimeout_ms. A key-up without a
// duration (after a mark of more than a second) is replayed the latency after
// it arrived, so a long mark keeps its length. A replay whose sender's
// session has ended (ring->live) ends at once with the key up.
int KeyingPlayback_StepAt(KeyingPlayback *p, KeyingRxRing *ring, int now_ms, int64_t now_us, int latency_ms,
                          int hang_ms);
// Keyer thread (or any thread while it is stopped): the replay ends with the
// key up and forgets its schedule; what was learned of the link stays.
void KeyingPlayback_Restart(KeyingPlayback *p);

// ------------------------------------------------------- the program's stream

extern KeyingTxRing g_KeyingTxRing;
extern KeyingRxRing g_KeyingRxRing;
extern KeyingPlayback g_KeyingPlayback;

// Empties both rings and the playback (settings load; no worker running).
void KeyingStream_Clear();
// Any thread: the generator starts afresh (key up, stopwatch restarted) at the
// keyer thread's next client tick. Call when the keyer thread starts.
void KeyingStream_ResetGenerator();
// Network module: the ping latency (ms) of the user now on the key, 0 when
// nobody is on the key. Update it when either changes (or every pass).
void KeyingStream_SetOnKeyLatency(int ms);
// The "Latency_ms" setting (0 = auto-detect), read at every use; the network
// passes its settings word at start.
#define KEYING_DEFAULT_LATENCY_MS 250
void KeyingStream_SetLatencySetting(const std::atomic<int> *latency_ms);
// L from the on-key latency and g_NetSettings.Latency_ms.
int KeyingStream_TargetLatency();
// The upper bound of the adaptive latency, read at every use (null: 1000 ms).
void KeyingStream_SetMaxLatencySetting(const std::atomic<int> *max_ms);
// Any thread: the keying latency in use on a server (the running replay's, or
// the one the next replay starts with), in ms.
int KeyingStream_LatencyInUse();
// Server network thread: a ping round trip (ms) on the link of the user on
// the key (or of a client while nobody is). One far above the link's usual
// round trip is a retransmission, and keying bytes can be held up as long:
// the learned latency takes it (it applies from the next replay on).
void KeyingStream_LearnFromPing(int rtt_ms);
// Server network thread: the link of the user on the key (or of a client
// while nobody is) has lost segments; rto_ms and rtt_ms are its socket's
// retransmission time-out and round trip. A keying byte in a lost segment
// comes a time-out late, two if the retransmission is lost too (the client's
// thin stream retransmits on linear time-outs), so the learned latency takes
// KeyingStream_LossLatency: two time-outs, a round trip for the spread of the
// path's delay (the over's first byte may have come fast, the held-up one
// slowly) and the margin, up to the maximum latency. It applies from the next
// replay on, or from the next late key-down, and comes down slowly like the
// rest.
void KeyingStream_LearnFromLoss(int rto_ms, int rtt_ms);
int KeyingStream_LossLatency(int rto_ms, int rtt_ms);
// Server network thread: a CMD_KEYING payload byte of the user on the key,
// stored with its arrival time (program clock) and its sender's session.
// Returns 1, or 0 when dropped.
int KeyingStream_Receive(uint8_t byte, int arrival_ms, uint32_t session);
// Server network thread: the sender on the key was heard at arrival_ms
// (keying bytes or its "key still down"); heartbeats = 1 when it is a sender
// that says "key still down" while it holds a mark.
void KeyingStream_Heard(int heartbeats, int arrival_ms);
// The TxTimeout_s setting in ms (read at every use; null: 10 s).
void KeyingStream_SetTxTimeoutSetting(const std::atomic<int32_t> *timeout_s);

// Keyer thread, client role: the generator on g_KeyingTxRing (client_stream hook).
// A key edge is timed edge_late_us before now: where the keyer had it due, as
// the keying line has it, so a late tick stretches neither.
void KeyingStream_ClientTick(int key_down, int edge_late_us);
// Keyer thread, server role: one playback step on g_KeyingRxRing with L and
// TxHangTime_ms. Returns the key state (0/1).
int KeyingPlayback_Step();
// Any thread: the Playing flag.
int KeyingPlayback_IsPlaying();
// The remote_key hook: tick_us >= 0 steps the playback; tick_us < 0 only asks
// (no time passes). Returns the playback key, or -1 while the playback is not
// active; *edge_late_us (if not null) gets the EdgeLate_us of the step (0 when asking).
int KeyingStream_RemoteKey(int tick_us, int *edge_late_us);
// The hooks filled with remote_key and client_stream (local_key_down is null:
// the network module sets it), ready for KeyerThread_SetNetHooks.
KeyerNetHooks KeyingStream_Hooks();
// KeyingRxRing_UsagePercent of g_KeyingRxRing.
int KeyingStream_FifoUsage();

// ------------------------------------------------- "Show Keying Bytestream"

struct KeyingDisplayReader {  // user-interface thread's own read position
    uint32_t read = 0;
};
// User-interface thread, every 100 ms. Writes the bytes written since the last
// call as two hexadecimal digits and a blank each into text (at most
// KEYING_DISPLAY_CHARS characters and size - 1; always terminated); bytes
// beyond that are skipped. Returns the number of bytes shown.
int KeyingStream_DisplayTx(KeyingDisplayReader *reader, const KeyingTxRing *ring, char *text, int size);
int KeyingStream_DisplayRx(KeyingDisplayReader *reader, const KeyingRxRing *ring, char *text, int size);
