// Keying stream and playback; see keying_stream.h.
#include "keyer/keying_stream.h"

#include "keyer/keyer_config.h"
#include "util/debuglog.h"
#include "util/utl.h"

static_assert((KEYING_RING_SIZE & (KEYING_RING_SIZE - 1)) == 0, "ring indices run modulo a power of two");
static_assert(KEYING_RING_CAPACITY < KEYING_RING_SIZE, "one slot tells full from empty");

KeyingTxRing g_KeyingTxRing;
KeyingRxRing g_KeyingRxRing;
KeyingPlayback g_KeyingPlayback;

static KeyingGenerator s_generator;             // keyer thread only
static std::atomic<int> s_generatorReset{1};    // the first client tick starts the generator
static std::atomic<int> s_onKeyLatency_ms{0};   // written by the network thread
// What the link asks for (a retransmitted ping's round trip, room for lost
// segments), written by the network thread, taken over by the keyer thread's
// next step (the playback is the keyer's alone).
static std::atomic<int> s_linkLearned_ms{0};

// ---------------------------------------------------------------- byte format

uint8_t KeyingStream_Encode(int ms)
{
    if (ms < 0)
        return 0;
    if (ms <= 31)
        return (uint8_t)ms;
    if (ms <= 156)
        return (uint8_t)(32 + (ms - 32) / 4);
    if (ms <= KEYING_MAX_DURATION_MS)
        return (uint8_t)(64 + (ms - 157) / 16);
    return 127;
}

int KeyingStream_CodeToMs(int code)
{
    code &= KEYING_CODE_MASK;
    if (code <= 31)
        return code;
    if (code <= 63)
        return 32 + 4 * (code - 32);
    return 157 + 16 * (code - 64);
}

KeyingEvent KeyingStream_Decode(uint8_t byte)
{
    KeyingEvent e;
    e.key = (byte & KEYING_KEY_DOWN) ? 1 : 0;
    e.ms = KeyingStream_CodeToMs(byte);
    return e;
}

uint8_t KeyingStream_MakeByte(int key, int ms)
{
    return (uint8_t)((key ? KEYING_KEY_DOWN : 0) | KeyingStream_Encode(ms));
}

// ---------------------------------------------------------------------- rings

// Index difference seen from a third thread: read first, then write, so the
// result is never negative; it may exceed the capacity for a moment.
static int Waiting(const std::atomic<uint32_t> &write, const std::atomic<uint32_t> &read)
{
    const uint32_t r = read.load(std::memory_order_acquire);
    const uint32_t w = write.load(std::memory_order_acquire);
    const uint32_t n = w - r;
    return n > KEYING_RING_CAPACITY ? KEYING_RING_CAPACITY : (int)n;
}

static int TxPut(KeyingTxRing *ring, uint8_t b)
{
    const uint32_t w = ring->write.load(std::memory_order_relaxed);
    const uint32_t r = ring->read.load(std::memory_order_acquire);
    if (w - r >= KEYING_RING_CAPACITY) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    ring->byte[w & (KEYING_RING_SIZE - 1)].store(b, std::memory_order_relaxed);
    ring->write.store(w + 1, std::memory_order_release);
    return 1;
}

int KeyingStream_Append(KeyingTxRing *ring, int key, int ms)
{
    int stored = 0;
    if (ms > KEYING_MAX_DURATION_MS) {
        // Fillers carry key up: the state that ended may have been a long
        // space, and repeating the new key-down would replay a mark nobody made.
        const int fillers = (ms - 1) / KEYING_MAX_DURATION_MS;
        const int rest = ms - fillers * KEYING_MAX_DURATION_MS;
        // More fillers than the ring holds would all be dropped anyway.
        const int tried = fillers > KEYING_RING_CAPACITY ? KEYING_RING_CAPACITY : fillers;
        for (int i = 0; i < tried; i++)
            stored += TxPut(ring, KeyingStream_MakeByte(0, KEYING_MAX_DURATION_MS));
        if (fillers > tried)
            ring->dropped.fetch_add((uint32_t)(fillers - tried), std::memory_order_relaxed);
        ms = rest;
    }
    return stored + TxPut(ring, KeyingStream_MakeByte(key, ms));
}

int KeyingTxRing_Count(const KeyingTxRing *ring) { return Waiting(ring->write, ring->read); }

int KeyingTxRing_Take(KeyingTxRing *ring, uint8_t *out, int max)
{
    const uint32_t r = ring->read.load(std::memory_order_relaxed);
    const uint32_t w = ring->write.load(std::memory_order_acquire);
    int n = (int)(w - r);
    if (n > max)
        n = max;
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; i++)
        out[i] = ring->byte[(r + (uint32_t)i) & (KEYING_RING_SIZE - 1)].load(std::memory_order_relaxed);
    ring->read.store(r + (uint32_t)n, std::memory_order_release);
    return n;
}

int KeyingRxRing_Put(KeyingRxRing *ring, uint8_t byte, int arrival_ms, uint32_t session)
{
    const uint32_t w = ring->write.load(std::memory_order_relaxed);
    const uint32_t r = ring->read.load(std::memory_order_acquire);
    if (w - r >= KEYING_RING_CAPACITY) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    KeyingRxEntry &e = ring->entry[w & (KEYING_RING_SIZE - 1)];
    e.byte.store(byte, std::memory_order_relaxed);
    e.arrival_ms.store(arrival_ms, std::memory_order_relaxed);
    e.session.store(session, std::memory_order_relaxed);
    ring->write.store(w + 1, std::memory_order_release);
    return 1;
}

int KeyingRxRing_Count(const KeyingRxRing *ring) { return Waiting(ring->write, ring->read); }

// Consumer side: the oldest entry of a live session without taking it;
// entries of sessions that have ended are dropped on the way.
static int RxPeek(KeyingRxRing *ring, uint8_t *byte, int *arrival_ms, uint32_t *session = nullptr)
{
    for (;;) {
        const uint32_t r = ring->read.load(std::memory_order_relaxed);
        const uint32_t w = ring->write.load(std::memory_order_acquire);
        if (w == r)
            return 0;
        const KeyingRxEntry &e = ring->entry[r & (KEYING_RING_SIZE - 1)];
        const uint32_t s = e.session.load(std::memory_order_relaxed);
        if (ring->live && !ring->live(s)) {
            ring->dead.fetch_add(1, std::memory_order_relaxed);
            ring->read.store(r + 1, std::memory_order_release);
            continue;
        }
        *byte = e.byte.load(std::memory_order_relaxed);
        *arrival_ms = e.arrival_ms.load(std::memory_order_relaxed);
        if (session)
            *session = s;
        return 1;
    }
}

static int RxTake(KeyingRxRing *ring, uint8_t *byte, int *arrival_ms, uint32_t *session)
{
    if (!RxPeek(ring, byte, arrival_ms, session))
        return 0;
    ring->read.store(ring->read.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 1;
}

int KeyingRxRing_Get(KeyingRxRing *ring, uint8_t *byte, int *arrival_ms)
{
    return RxTake(ring, byte, arrival_ms, nullptr);
}

int KeyingRxRing_Flush(KeyingRxRing *ring)
{
    const uint32_t r = ring->read.load(std::memory_order_relaxed);
    const uint32_t w = ring->write.load(std::memory_order_acquire);
    ring->read.store(w, std::memory_order_release);
    return (int)(w - r);
}

int KeyingRxRing_UsagePercent(const KeyingRxRing *ring) { return KeyingRxRing_Count(ring) * 100 / KEYING_RING_SIZE; }

// ---------------------------------------------------------------- generation

void KeyingGenerator_Reset(KeyingGenerator *g, int64_t now_us)
{
    g->Stopwatch = now_us;
    g->LastSent = 0;
    g->CarryMs = 0;
}

int KeyingGenerator_Step(KeyingGenerator *g, KeyingTxRing *ring, int key, int64_t now_us)
{
    key = key ? 1 : 0;
    if (key == g->LastSent)
        return 0; // nothing is sent while the key state does not change
    // Rounded to the nearest millisecond, and the next duration is measured
    // from where this one's whole milliseconds end: truncating would make a
    // 47.98 ms dot a 47 ms one (replayed as 44 ms, the code's 4 ms step below
    // it), and the sub-millisecond rests would add up.
    const int64_t elapsed = now_us - g->Stopwatch;
    const int64_t t = elapsed >= 0 ? (elapsed + 500) / 1000 : -((-elapsed + 500) / 1000);
    const int ms = (t < -KEYING_EARLY_TOLERANCE_MS || t > KEYING_GIVE_NO_DURATION_MS) ? 0 : (int)t;
    // The codes round down; what they lost is added to a later duration of
    // the same step, so the replay's schedule never runs ahead of the real
    // one by more than a step (the server's buffer would drain otherwise).
    int coded = ms;
    if (ms > 0) {
        const int step = ms <= 31 ? 1 : (ms <= 156 ? 4 : 16);
        coded = ms + (g->CarryMs < step - 1 ? g->CarryMs : step - 1);
        g->CarryMs += ms - KeyingStream_CodeToMs(KeyingStream_Encode(coded));
    } else {
        g->CarryMs = 0;
    }
    const int n = KeyingStream_Append(ring, key, coded);
    g->Stopwatch = ms > 0 ? g->Stopwatch + (int64_t)ms * 1000 : now_us;
    g->LastSent = key;
    return n;
}

// ------------------------------------------------------------------ playback

int KeyingStream_LatencyRule(int on_key_latency_ms, int setting_ms)
{
    int l = KEYING_MIN_LATENCY_MS;
    if (on_key_latency_ms > l)
        l = on_key_latency_ms;
    if (setting_ms > l)
        l = setting_ms;
    return l;
}

// now - then on the program clock, which wraps to 0 after about 24.8 days.
static int AgeMs(int now_ms, int then_ms)
{
    int64_t d = (int64_t)now_ms - then_ms;
    if (d > PROGRAM_CLOCK_WRAP_MS / 2)
        d -= PROGRAM_CLOCK_WRAP_MS;
    else if (d < -PROGRAM_CLOCK_WRAP_MS / 2)
        d += PROGRAM_CLOCK_WRAP_MS;
    return (int)d;
}

static void EndReplay(KeyingPlayback *p, int64_t now_us)
{
    p->Pending.store(0, std::memory_order_relaxed);
    p->Current.store(0, std::memory_order_relaxed);
    p->Playing.store(0, std::memory_order_relaxed);
    p->Stopwatch = now_us;
    // MarkCut stays: a client that only ever sends key-downs must not get a
    // fresh mark each time the replay restarts.
}

// The learned latency comes down slowly, and what the next replay starts with.
static int StartLatency(KeyingPlayback *p, int64_t now_us, int rule_ms)
{
    if (now_us - p->DecayAt_us >= KEYING_ADAPT_DECAY_US || now_us < p->DecayAt_us) {
        if (p->Learned_ms > 0)
            --p->Learned_ms;
        p->DecayAt_us = now_us;
    }
    const int max = p->MaxLatency_ms > rule_ms ? p->MaxLatency_ms : rule_ms;
    int l = p->Learned_ms > rule_ms ? p->Learned_ms : rule_ms;
    return l < max ? l : max;
}

// A dated byte taken for the schedule: its slack is due - arrival.
static void Learn(KeyingPlayback *p, int slack_ms, int rule_ms)
{
    if (slack_ms >= KEYING_ADAPT_MARGIN_MS)
        return;
    int need = p->Offset_ms - slack_ms + KEYING_ADAPT_MARGIN_MS;
    const int max = p->MaxLatency_ms > rule_ms ? p->MaxLatency_ms : rule_ms;
    if (need > max)
        need = max;
    if (need > p->Learned_ms)
        p->Learned_ms = need; // quickly up
}

static void ShowLatency(KeyingPlayback *p, int in_use)
{
    p->InUse_ms.store(in_use, std::memory_order_relaxed);
    const int d = in_use - p->Logged_ms;
    if (d >= KEYING_LATENCY_LOG_STEP_MS || d <= -KEYING_LATENCY_LOG_STEP_MS) {
        p->Logged_ms = in_use;
        DebugPrint(DBG_INFO | DBG_TIME, "Remote keying: latency in use %d ms.", in_use);
    }
}

// The replay starts with the key up, its schedule at stopwatch_us with that
// latency; a fresh one times its first byte from the byte's arrival.
static void StartReplay(KeyingPlayback *p, int64_t stopwatch_us, int offset_ms, int fresh)
{
    p->Playing.store(1, std::memory_order_relaxed);
    p->Pending.store(0, std::memory_order_relaxed);
    p->Current.store(0, std::memory_order_relaxed);
    p->Stopwatch = stopwatch_us;
    p->Fresh = fresh;
    p->Offset_ms = offset_ms;
}

// A byte due more than the maximum latency ago is not replayed: the key goes
// up, and the bytes after it are judged by the schedule this one would have
// had (due_us, offset_ms), so a held-up run of keying is dropped as a whole.
static void DropTooLate(KeyingPlayback *p, int key, int64_t due_us, int offset_ms, int max_ms, int64_t now_us)
{
    p->too_late.fetch_add(1, std::memory_order_relaxed);
    if (!p->TooLateLogged) {
        p->TooLateLogged = 1;
        DebugPrint(DBG_WARNING | DBG_TIME,
                   "Remote keying: keying that came more than %d ms after it was due was dropped, key up.", max_ms);
    }
    if (!key)
        p->MarkCut = 0;
    p->LastDue_us = due_us;
    p->LastOffset_ms = offset_ms;
    p->Resume = 1;
    p->LastValid = 0;
    EndReplay(p, now_us);
}

void KeyingPlayback_Restart(KeyingPlayback *p)
{
    EndReplay(p, p->Stopwatch);
    p->MarkCut = 0;
    p->MarkStart_us = 0;
    p->Fresh = 0;
    p->LastValid = p->Resume = 0;
    p->TooLateLogged = 0;
    p->Session = 0;
}

int KeyingPlayback_StepAt(KeyingPlayback *p, KeyingRxRing *ring, int now_ms, int64_t now_us, int latency_ms,
                          int hang_ms)
{
    // A transition is told late by at most the span since the previous step:
    // that is how late a late tick makes it. One the schedule had due before
    // that (a replay going on with an old schedule) was not held up by the tick.
    p->EdgeLate_us = 0;
    int64_t span_us = now_us - p->PrevStep_us;
    if (span_us < 0 || p->PrevStep_us == 0)
        span_us = 0;
    if (span_us > KEYING_EDGE_LATE_MAX_US)
        span_us = KEYING_EDGE_LATE_MAX_US;
    p->PrevStep_us = now_us;
    const int start_L = StartLatency(p, now_us, latency_ms);
    const int max_L = p->MaxLatency_ms > latency_ms ? p->MaxLatency_ms : latency_ms;
    uint8_t b;
    int arrival;
    uint32_t session = 0;
    // Nothing is replayed for a sender whose session has ended (it logged
    // out, its link broke, it logged in anew): the key goes up at once.
    if (p->Playing.load(std::memory_order_relaxed) && ring->live && !ring->live(p->Session)) {
        p->sessions_ended.fetch_add(1, std::memory_order_relaxed);
        KeyingPlayback_Restart(p);
    }
    while (!p->Playing.load(std::memory_order_relaxed) && RxPeek(ring, &b, &arrival, &session)) {
        const int age = AgeMs(now_ms, arrival);
        const KeyingEvent e = KeyingStream_Decode(b);
        if (e.ms == 0 || session != p->Session)
            p->Resume = p->LastValid = 0; // after more than a second, or another sender: buffered afresh
        p->Session = session;
        if (p->Resume || p->LastValid) {
            // The byte carries the time since the transition before it: it
            // is the stream going on, due where the old schedule puts it. A
            // stall ended the last mark (Resume): the held-up stream comes
            // through, and waiting the latency again from its late arrival
            // would add the lateness to the delay for the rest of the over.
            // The hang time ended the replay (LastValid): the sender went on
            // after a pause, which keeps its length even when the byte was
            // held up on the way; a latency learned meanwhile is taken up by
            // the pause.
            int64_t due = p->LastDue_us;
            int offset = p->LastOffset_ms;
            if (!p->Resume && start_L > offset) {
                due += (int64_t)(start_L - offset) * 1000;
                offset = start_L;
            }
            const int64_t byte_due = due + (int64_t)e.ms * 1000;
            if (now_us - byte_due > (int64_t)max_L * 1000) {
                RxTake(ring, &b, &arrival, &session);
                DropTooLate(p, e.key, byte_due, offset, max_L, now_us);
                continue;
            }
            p->LastValid = 0;
            StartReplay(p, due, offset, 0);
        } else if (age < 0 || age >= start_L) { // the oldest byte has waited long enough
            if (age > start_L + max_L) { // it was due (arrival + latency) longer than the maximum ago
                RxTake(ring, &b, &arrival, &session);
                DropTooLate(p, e.key, now_us - (int64_t)(age - start_L) * 1000, start_L, max_L, now_us);
                continue;
            }
            StartReplay(p, now_us, start_L, 1);
        }
        break;
    }
    if (!p->Playing.load(std::memory_order_relaxed)) {
        ShowLatency(p, p->Resume ? p->LastOffset_ms : start_L);
        return p->Current.load(std::memory_order_relaxed);
    }
    p->Resume = 0; // the replay runs (again): a later stall sets it anew
    const int L = p->Offset_ms;

    // Every transition that is due by now is taken in this tick, so one that
    // falls due at once is output on its own tick.
    int64_t r_us = now_us - p->Stopwatch;
    while (r_us >= 0) {
        int next = p->Pending.load(std::memory_order_relaxed);
        if (p->MarkCut)
            next = 0;
        if (next && !p->Current.load(std::memory_order_relaxed))
            p->MarkStart_us = now_us;
        if (next != p->Current.load(std::memory_order_relaxed)) // a late tick: the edge was due r_us ago
            p->EdgeLate_us = (int)(r_us < span_us ? r_us : span_us);
        p->Current.store(next, std::memory_order_relaxed);

        if (!RxTake(ring, &b, &arrival, &session)) {
            // The hang time ends a replay that has gone quiet with the key
            // up; a mark lasts until its key-up comes (or a limit below).
            if (r_us / 1000 > hang_ms && !next) {
                p->LastDue_us = p->Stopwatch;
                p->LastOffset_ms = p->Offset_ms;
                p->LastValid = 1;
                EndReplay(p, now_us); // the next byte is buffered for L again
                ShowLatency(p, start_L);
                return 0;
            }
            break;
        }
        p->Session = session;
        const KeyingEvent e = KeyingStream_Decode(b);
        if (!e.key)
            p->MarkCut = 0; // the stream shows a key-up again: the key is re-armed
        p->Pending.store(e.key, std::memory_order_relaxed);
        const int fresh = p->Fresh;
        int w = fresh ? 0 : e.ms; // a duration of a state already over at the server
        if (p->Fresh && p->LastValid && e.ms > 0) {
            // The replay ended by the hang time and this byte carries the
            // time since the last transition: it is the stream going on,
            // held up longer than the hang time (a retransmission after a
            // time-out), not a new over. What it shows is learned.
            int age = AgeMs(now_ms, arrival);
            if (age < 0)
                age = 0;
            const int slack = (int)((p->LastDue_us + (int64_t)e.ms * 1000 - now_us) / 1000) + age;
            const int offset = p->Offset_ms;
            p->Offset_ms = p->LastOffset_ms;
            Learn(p, slack, latency_ms);
            p->Offset_ms = offset;
        }
        p->LastValid = 0;
        p->Fresh = 0;
        const int dated = w > 0;
        if (w <= 0) {
            // No duration given: the state before lasted more than a second
            // (or this is the first byte of a replay) and the byte is timed
            // from its arrival, the latency later. For a key-down that is
            // the start of a new over, which takes up a learned latency; for
            // a key-up it is the end of a long mark, which keeps its length.
            p->Stopwatch = now_us;
            int l = L;
            if (!next && !fresh && start_L > l)
                l = p->Offset_ms = start_L;
            int age = AgeMs(now_ms, arrival);
            if (age < 0)
                age = 0;
            if (age > l + max_L) {
                DropTooLate(p, e.key, now_us - (int64_t)(age - l) * 1000, l, max_L, now_us);
                ShowLatency(p, start_L);
                return 0;
            }
            if (age > l)
                age = l; // already late: at once
            w = l - age;
        }
        // Advancing the due time (not restarting at now) keeps errors from adding up.
        p->Stopwatch += (int64_t)w * 1000;
        if (dated) {
            int age = AgeMs(now_ms, arrival);
            if (age < 0)
                age = 0;
            Learn(p, (int)((p->Stopwatch - now_us) / 1000) + age, latency_ms);
        }
        // A byte that came after its due time is replayed now; the schedule
        // goes on from here, so the next element keeps its length, and the
        // replay runs that much later from now on, but never more than the
        // maximum latency later than it was due.
        if (p->Stopwatch < now_us) {
            const int late_ms = (int)((now_us - p->Stopwatch) / 1000);
            if (late_ms > max_L || p->Offset_ms + late_ms > latency_ms + max_L) {
                DropTooLate(p, e.key, p->Stopwatch, p->Offset_ms, max_L, now_us);
                ShowLatency(p, start_L);
                return 0;
            }
            p->late_bytes.fetch_add(1, std::memory_order_relaxed);
            p->Offset_ms += late_ms;
            p->Stopwatch = now_us;
            // A late key-down: its space is long already; waiting longer for
            // it, up to the learned latency, costs nothing more and leaves
            // room for the next late byte.
            if (e.key && p->Learned_ms > p->Offset_ms) {
                const int extra = p->Learned_ms - p->Offset_ms;
                p->Stopwatch += (int64_t)extra * 1000;
                p->Offset_ms += extra;
            }
        }
        p->TooLateLogged = 0;
        r_us = now_us - p->Stopwatch;
    }

    // A mark whose sender has gone silent: it says "key still down" every
    // 50 ms, so nothing for the latency plus the stall margin means the link
    // or the client stalled in the middle of the mark. The mark ends here, at
    // most the margin past the last word heard. The schedule is kept: a next
    // byte with a duration resumes it (the held-up stream), one without
    // (a key-up after more than a second) is buffered afresh.
    const int holds = ring->heartbeats.load(std::memory_order_relaxed);
    if (p->Current.load(std::memory_order_relaxed) && p->Pending.load(std::memory_order_relaxed) && holds &&
        !RxPeek(ring, &b, &arrival) &&
        AgeMs(now_ms, ring->heard_ms.load(std::memory_order_relaxed)) > L + KEYING_STALL_MS) {
        p->LastDue_us = p->Stopwatch;
        p->LastOffset_ms = p->Offset_ms;
        p->Resume = 1;
        ShowLatency(p, p->Offset_ms);
        p->stalls_cut.fetch_add(1, std::memory_order_relaxed);
        DebugPrint(DBG_WARNING | DBG_TIME, "Remote keying: nothing heard from the sender for %d ms, mark ended.",
                   L + KEYING_STALL_MS);
        EndReplay(p, now_us);
        return 0;
    }

    // Whatever a client sends, a mark cannot outlast its limit: the safety
    // cap for a sender that does not say "key still down", the transmit
    // time-out for one that does.
    const int limit_ms = holds ? p->TxTimeout_ms : KEYING_MARK_LIMIT_MS;
    if (p->Current.load(std::memory_order_relaxed) && now_us - p->MarkStart_us > (int64_t)limit_ms * 1000) {
        p->Current.store(0, std::memory_order_relaxed);
        p->MarkCut = 1;
        if (holds) {
            p->timeouts.fetch_add(1, std::memory_order_relaxed);
            DebugPrint(DBG_WARNING | DBG_TIME,
                       "Remote keying: transmit time-out, the key was held down for %d.%d s, released.",
                       limit_ms / 1000, limit_ms % 1000 / 100);
        } else {
            p->marks_cut.fetch_add(1, std::memory_order_relaxed);
            DebugPrint(DBG_WARNING | DBG_TIME, "Remote keying: key held down for more than %d ms, released.",
                       KEYING_MARK_LIMIT_MS);
        }
    }
    ShowLatency(p, p->Offset_ms);
    return p->Current.load(std::memory_order_relaxed);
}

// ------------------------------------------------------- the program's stream

// The stopwatch counter (CLOCK_MONOTONIC in ns) in microseconds.
static int64_t NowMicros()
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    return sw / (UTL_COUNTER_FREQUENCY / 1000000);
}

static void ClearTx(KeyingTxRing *ring)
{
    ring->write.store(0, std::memory_order_relaxed);
    ring->read.store(0, std::memory_order_relaxed);
    ring->dropped.store(0, std::memory_order_relaxed);
    for (auto &b : ring->byte)
        b.store(0, std::memory_order_relaxed);
}

static void ClearRx(KeyingRxRing *ring)
{
    ring->write.store(0, std::memory_order_relaxed);
    ring->read.store(0, std::memory_order_relaxed);
    ring->dropped.store(0, std::memory_order_relaxed);
    ring->heard_ms.store(0, std::memory_order_relaxed);
    ring->heartbeats.store(0, std::memory_order_relaxed);
    ring->dead.store(0, std::memory_order_relaxed);
    for (auto &e : ring->entry) {
        e.byte.store(0, std::memory_order_relaxed);
        e.arrival_ms.store(0, std::memory_order_relaxed);
        e.session.store(0, std::memory_order_relaxed);
    }
}

void KeyingStream_Clear()
{
    ClearTx(&g_KeyingTxRing);
    ClearRx(&g_KeyingRxRing);
    KeyingPlayback *p = &g_KeyingPlayback;
    EndReplay(p, 0);
    p->MarkStart_us = 0;
    p->MarkCut = 0;
    p->Offset_ms = p->Learned_ms = p->Logged_ms = 0;
    p->LastValid = p->Resume = 0;
    s_linkLearned_ms.store(0, std::memory_order_relaxed);
    p->DecayAt_us = 0;
    p->InUse_ms.store(0, std::memory_order_relaxed);
    p->late_bytes.store(0, std::memory_order_relaxed);
    p->marks_cut.store(0, std::memory_order_relaxed);
    p->stalls_cut.store(0, std::memory_order_relaxed);
    p->too_late.store(0, std::memory_order_relaxed);
    p->timeouts.store(0, std::memory_order_relaxed);
    p->sessions_ended.store(0, std::memory_order_relaxed);
    p->Session = 0;
    p->TooLateLogged = 0;
}

void KeyingStream_ResetGenerator() { s_generatorReset.store(1, std::memory_order_relaxed); }

void KeyingStream_SetOnKeyLatency(int ms) { s_onKeyLatency_ms.store(ms, std::memory_order_relaxed); }

// The network's "Latency_ms" setting, handed over by the network at start so
// that a change of the setting applies at once (null: 250 ms, its default).
static std::atomic<const std::atomic<int> *> s_latencySetting{nullptr};
void KeyingStream_SetLatencySetting(const std::atomic<int> *latency_ms)
{
    s_latencySetting.store(latency_ms, std::memory_order_release);
}

static std::atomic<const std::atomic<int> *> s_maxLatencySetting{nullptr};
void KeyingStream_SetMaxLatencySetting(const std::atomic<int> *max_ms)
{
    s_maxLatencySetting.store(max_ms, std::memory_order_release);
}

int KeyingStream_LatencyInUse() { return g_KeyingPlayback.InUse_ms.load(std::memory_order_relaxed); }

static void LearnFromLink(int need_ms)
{
    int cur = s_linkLearned_ms.load(std::memory_order_relaxed);
    while (need_ms > cur && !s_linkLearned_ms.compare_exchange_weak(cur, need_ms, std::memory_order_relaxed)) {
    }
}

void KeyingStream_LearnFromPing(int rtt_ms) { LearnFromLink(rtt_ms); }

int KeyingStream_LossLatency(int rto_ms, int rtt_ms)
{
    if (rto_ms < 0)
        rto_ms = 0;
    if (rtt_ms < 0)
        rtt_ms = 0;
    const int64_t need = 2 * (int64_t)rto_ms + rtt_ms + KEYING_ADAPT_MARGIN_MS;
    // Kept in range only; the playback holds it to the maximum latency.
    return need > KEYING_MAX_DURATION_MS * 4 ? KEYING_MAX_DURATION_MS * 4 : (int)need;
}

void KeyingStream_LearnFromLoss(int rto_ms, int rtt_ms) { LearnFromLink(KeyingStream_LossLatency(rto_ms, rtt_ms)); }

int KeyingStream_TargetLatency()
{
    const std::atomic<int> *setting = s_latencySetting.load(std::memory_order_acquire);
    return KeyingStream_LatencyRule(s_onKeyLatency_ms.load(std::memory_order_relaxed),
                                    setting ? setting->load(std::memory_order_relaxed) : KEYING_DEFAULT_LATENCY_MS);
}

int KeyingStream_Receive(uint8_t byte, int arrival_ms, uint32_t session)
{
    return KeyingRxRing_Put(&g_KeyingRxRing, byte, arrival_ms, session);
}

void KeyingStream_Heard(int heartbeats, int arrival_ms)
{
    g_KeyingRxRing.heard_ms.store(arrival_ms, std::memory_order_relaxed);
    g_KeyingRxRing.heartbeats.store(heartbeats ? 1 : 0, std::memory_order_relaxed);
}

static std::atomic<const std::atomic<int32_t> *> s_txTimeoutSetting{nullptr};
void KeyingStream_SetTxTimeoutSetting(const std::atomic<int32_t> *timeout_s)
{
    s_txTimeoutSetting.store(timeout_s, std::memory_order_release);
}

void KeyingStream_ClientTick(int key_down, int edge_late_us)
{
    const int64_t now = NowMicros() - (edge_late_us > 0 ? edge_late_us : 0);
    if (s_generatorReset.exchange(0, std::memory_order_relaxed))
        KeyingGenerator_Reset(&s_generator, now);
    KeyingGenerator_Step(&s_generator, &g_KeyingTxRing, key_down, now);
}

int KeyingPlayback_Step()
{
    int hang = g_KeyerConfig.TxHangTime_ms.load(std::memory_order_relaxed);
    if (hang < 0)
        hang = 0;
    const std::atomic<int> *max = s_maxLatencySetting.load(std::memory_order_acquire);
    g_KeyingPlayback.MaxLatency_ms = max ? max->load(std::memory_order_relaxed) : KEYING_DEFAULT_MAX_LATENCY_MS;
    const std::atomic<int32_t> *timeout = s_txTimeoutSetting.load(std::memory_order_acquire);
    const int timeout_s = timeout ? timeout->load(std::memory_order_relaxed) : KEYING_DEFAULT_TX_TIMEOUT_MS / 1000;
    g_KeyingPlayback.TxTimeout_ms = timeout_s > 0 ? timeout_s * 1000 : KEYING_DEFAULT_TX_TIMEOUT_MS;
    const int link = s_linkLearned_ms.exchange(0, std::memory_order_relaxed);
    if (link > g_KeyingPlayback.Learned_ms)
        g_KeyingPlayback.Learned_ms = link < g_KeyingPlayback.MaxLatency_ms ? link : g_KeyingPlayback.MaxLatency_ms;
    return KeyingPlayback_StepAt(&g_KeyingPlayback, &g_KeyingRxRing, ProgramClock_Millis(), NowMicros(),
                                 KeyingStream_TargetLatency(), hang);
}

int KeyingPlayback_IsPlaying() { return g_KeyingPlayback.Playing.load(std::memory_order_relaxed); }

int KeyingStream_RemoteKey(int tick_us, int *edge_late_us)
{
    if (edge_late_us)
        *edge_late_us = 0;
    if (tick_us < 0) // only a question: no time passes
        return KeyingPlayback_IsPlaying() ? g_KeyingPlayback.Current.load(std::memory_order_relaxed) : -1;
    const int key = KeyingPlayback_Step();
    if (edge_late_us)
        *edge_late_us = g_KeyingPlayback.EdgeLate_us;
    return KeyingPlayback_IsPlaying() ? key : -1;
}

KeyerNetHooks KeyingStream_Hooks()
{
    KeyerNetHooks h;
    h.local_key_down = nullptr;
    h.remote_key = KeyingStream_RemoteKey;
    h.client_stream = KeyingStream_ClientTick;
    return h;
}

int KeyingStream_FifoUsage() { return KeyingRxRing_UsagePercent(&g_KeyingRxRing); }

// ------------------------------------------------- "Show Keying Bytestream"

// Which entries are new for the reader: start index and count. Entries older
// than one ring's capacity may have been overwritten and are skipped, as is
// everything after a clear of the ring.
static int DisplaySpan(KeyingDisplayReader *reader, uint32_t w, uint32_t *start)
{
    int32_t n = (int32_t)(w - reader->read);
    *start = reader->read;
    if (n < 0)
        n = 0;
    if (n > KEYING_RING_CAPACITY) {
        *start = w - KEYING_RING_CAPACITY;
        n = KEYING_RING_CAPACITY;
    }
    reader->read = w;
    return n;
}

static int DisplayLimit(int size)
{
    int max = KEYING_DISPLAY_CHARS / KEYING_DISPLAY_BYTE_CHARS;
    const int fit = (size - 1) / KEYING_DISPLAY_BYTE_CHARS;
    return fit < max ? fit : max;
}

static void PutHex(char *text, int i, uint8_t b)
{
    static const char digits[] = "0123456789ABCDEF";
    text[i * KEYING_DISPLAY_BYTE_CHARS] = digits[b >> 4];
    text[i * KEYING_DISPLAY_BYTE_CHARS + 1] = digits[b & 15];
    text[i * KEYING_DISPLAY_BYTE_CHARS + 2] = ' ';
}

// One display pass over a ring whose byte i is byteAt(i).
template <typename ByteAt>
static int DisplayRing(KeyingDisplayReader *reader, uint32_t write, ByteAt byteAt, char *text, int size)
{
    if (size <= 0)
        return 0;
    uint32_t start;
    int n = DisplaySpan(reader, write, &start);
    const int max = DisplayLimit(size);
    if (n > max)
        n = max;
    for (int i = 0; i < n; i++)
        PutHex(text, i, byteAt((start + (uint32_t)i) & (KEYING_RING_SIZE - 1)));
    text[n * KEYING_DISPLAY_BYTE_CHARS] = '\0';
    return n;
}

int KeyingStream_DisplayTx(KeyingDisplayReader *reader, const KeyingTxRing *ring, char *text, int size)
{
    return DisplayRing(reader, ring->write.load(std::memory_order_acquire),
                       [ring](uint32_t i) { return ring->byte[i].load(std::memory_order_relaxed); }, text, size);
}

int KeyingStream_DisplayRx(KeyingDisplayReader *reader, const KeyingRxRing *ring, char *text, int size)
{
    return DisplayRing(reader, ring->write.load(std::memory_order_acquire),
                       [ring](uint32_t i) { return ring->entry[i].byte.load(std::memory_order_relaxed); }, text, size);
}
