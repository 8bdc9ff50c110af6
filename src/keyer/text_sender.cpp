// Text queue and sent-character echo; see text_sender.h.
#include "keyer/text_sender.h"

#include <mutex>

#include "keyer/paddle_keyer.h"
#include "util/debuglog.h"

// Positions count bytes since the start and wrap at 2^24; the ring index is
// the position modulo TEXTQ_SIZE. The word holds taken (24 bits), appended
// (24 bits) and a take-back count (16 bits): without it a take-back and a new
// append would restore the very word the keyer read before them, and its CAS
// would succeed with the taken-back byte in hand.
// Atomic bytes: a byte the keyer reads just as its slot is refilled is read
// whole (and then dropped by the failing CAS).
static std::atomic<char> s_ring[TEXTQ_SIZE];
static std::atomic<uint64_t> s_pos{0};
static std::mutex s_producers; // producers only: the keyer thread never takes it
static std::atomic<int> s_dropped{0};
static std::atomic<uint32_t> s_stops{0};
static std::atomic<uint32_t> s_aborts{0};
static std::atomic<uint32_t> s_abortPos{0}; // appended position at the last abort: older bytes are dropped
static std::atomic<int> s_tune{0};
// A refusal is logged once, until text is queued whole again (a flood or a
// key held while paused would fill the log).
static std::atomic<int> s_refusalLogged{0};

static std::atomic<char> s_echo[TEXTQ_ECHO_SIZE];
static std::atomic<uint32_t> s_echoWrite{0};

#define TEXTQ_POS_MASK 0xFFFFFFu
static uint32_t Taken(uint64_t w) { return (uint32_t)(w >> 40) & TEXTQ_POS_MASK; }
static uint32_t Appended(uint64_t w) { return (uint32_t)(w >> 16) & TEXTQ_POS_MASK; }
static uint64_t Gen(uint64_t w) { return w & 0xFFFFu; }
static uint64_t Pack(uint32_t taken, uint32_t appended, uint64_t gen)
{
    return (uint64_t)(taken & TEXTQ_POS_MASK) << 40 | (uint64_t)(appended & TEXTQ_POS_MASK) << 16 | (gen & 0xFFFFu);
}
static uint32_t Count(uint64_t w) { return (Appended(w) - Taken(w)) & TEXTQ_POS_MASK; }

int TextSender_PositionDiff(uint32_t a, uint32_t b) { return (int32_t)((a - b) << 8) >> 8; }

static const char *const kSourceName[TEXTQ_SRC_COUNT] = {"keyboard", "standard input", "logger port"};

int TextSender_Append(const char *text, int n, int source)
{
    uint32_t first = 0;
    return TextSender_AppendAt(text, n, source, &first);
}

int TextSender_AppendAt(const char *text, int n, int source, uint32_t *first)
{
    *first = TextSender_AppendedPosition();
    if (!text)
        return 0;
    int len = 0;
    while (len < n && text[len])
        ++len;
    if (len == 0)
        return 0;
    if (source < 0 || source >= TEXTQ_SRC_COUNT)
        source = TEXTQ_SRC_KEYBOARD;
    if (g_PaddleKeyer.Paused.load(std::memory_order_relaxed)) {
        if (!s_refusalLogged.exchange(1, std::memory_order_relaxed))
            DebugPrint(DBG_WARNING, "Text from the %s not sent: transmission is paused.", kSourceName[source]);
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_producers);
    // Slots from the appended position on belong to the producers: the keyer
    // reads only below it, and a take-back lowers it only under this lock.
    uint64_t w = s_pos.load(std::memory_order_acquire);
    *first = Appended(w);
    const uint32_t room = TEXTQ_SIZE - Count(w);
    const int take = (uint32_t)len < room ? len : (int)room;
    for (int i = 0; i < take; ++i)
        s_ring[(Appended(w) + (uint32_t)i) % TEXTQ_SIZE].store(text[i], std::memory_order_relaxed);
    // The keyer may move the taken position meanwhile: publish with a CAS.
    while (!s_pos.compare_exchange_weak(w, Pack(Taken(w), Appended(w) + (uint32_t)take, Gen(w)), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    }
    if (take < len) {
        s_dropped.fetch_add(len - take, std::memory_order_relaxed);
        if (!s_refusalLogged.exchange(1, std::memory_order_relaxed))
            DebugPrint(DBG_WARNING, "Send queue full: characters from the %s dropped (the oldest text is kept).",
                       kSourceName[source]);
    } else {
        s_refusalLogged.store(0, std::memory_order_relaxed);
    }
    return take;
}

int TextSender_TakeBack(uint32_t pos)
{
    std::lock_guard<std::mutex> lock(s_producers);
    uint64_t w = s_pos.load(std::memory_order_acquire);
    while (Count(w) != 0 && ((Appended(w) - 1) & TEXTQ_POS_MASK) == (pos & TEXTQ_POS_MASK)) {
        if (s_pos.compare_exchange_weak(w, Pack(Taken(w), Appended(w) - 1, Gen(w) + 1), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return 1;
    }
    return 0;
}

// Drops the queue: taken moves up to appended.
static void DropQueued()
{
    uint64_t w = s_pos.load(std::memory_order_acquire);
    while (!s_pos.compare_exchange_weak(w, Pack(Appended(w), Appended(w), Gen(w)), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    }
}

void TextSender_Abort()
{
    {
        std::lock_guard<std::mutex> lock(s_producers);
        DropQueued();
        s_abortPos.store(TextSender_AppendedPosition(), std::memory_order_relaxed);
    }
    s_tune.store(0, std::memory_order_relaxed);
    s_aborts.fetch_add(1, std::memory_order_release);
    s_stops.fetch_add(1, std::memory_order_release);
}

// -1 in the request word ends a tune.
void TextSender_Tune(int ms) { s_tune.store(ms <= 0 ? -1 : ms, std::memory_order_release); }

int TextSender_Queued()
{
    uint64_t w = s_pos.load(std::memory_order_acquire);
    return (int)Count(w);
}

int TextSender_Pending() { return TextSender_Queued() > 0 || s_tune.load(std::memory_order_relaxed) != 0; }

int TextSender_Dropped() { return s_dropped.load(std::memory_order_relaxed); }
uint32_t TextSender_StopCount() { return s_stops.load(std::memory_order_acquire); }
uint32_t TextSender_TakenPosition() { return Taken(s_pos.load(std::memory_order_acquire)); }
uint32_t TextSender_AppendedPosition() { return Appended(s_pos.load(std::memory_order_acquire)); }

int TextSender_Take(uint32_t *pos)
{
    uint64_t w = s_pos.load(std::memory_order_acquire);
    for (;;) {
        if (Count(w) == 0)
            return -1;
        const int c = (unsigned char)s_ring[Taken(w) % TEXTQ_SIZE].load(std::memory_order_relaxed);
        // Fails only when a producer appended, took back or dropped at this
        // moment; the byte is read again from the new word.
        if (s_pos.compare_exchange_weak(w, Pack(Taken(w) + 1, Appended(w), Gen(w)), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
            if (pos)
                *pos = Taken(w);
            return c;
        }
    }
}

void TextSender_ClearFromKeyer()
{
    DropQueued();
    s_tune.store(0, std::memory_order_relaxed);
    s_stops.fetch_add(1, std::memory_order_release);
}

uint32_t TextSender_AbortCount() { return s_aborts.load(std::memory_order_acquire); }
uint32_t TextSender_AbortPosition() { return s_abortPos.load(std::memory_order_relaxed); }

int TextSender_TakeTune() { return s_tune.exchange(0, std::memory_order_acq_rel); }

void TextSender_Echo(char c)
{
    const uint32_t w = s_echoWrite.load(std::memory_order_relaxed);
    s_echo[w % TEXTQ_ECHO_SIZE].store(c, std::memory_order_relaxed);
    s_echoWrite.store(w + 1, std::memory_order_release);
}

char TextSender_EchoGet(uint32_t *read_index)
{
    if (!read_index)
        return 0;
    const uint32_t w = s_echoWrite.load(std::memory_order_acquire);
    uint32_t r = *read_index;
    if (w - r > TEXTQ_ECHO_SIZE) // lapped: go on with the oldest still there
        r = w - TEXTQ_ECHO_SIZE;
    if (r == w)
        return 0;
    const char c = s_echo[r % TEXTQ_ECHO_SIZE].load(std::memory_order_relaxed);
    *read_index = r + 1;
    return c;
}

void TextSender_Reset()
{
    s_pos.store(0, std::memory_order_release);
    s_dropped.store(0, std::memory_order_relaxed);
    s_tune.store(0, std::memory_order_relaxed);
}
