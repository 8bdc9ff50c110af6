// Keying stream: byte format, rings, client generation and server playback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "keyer/keying_stream.h"
#include "net/net_settings.h"
#include "util/utl.h"

namespace {

constexpr int kTickUs = 2000; // the keyer ticks every 2 ms
constexpr int CWNET_HEARTBEAT_TEST_MS = 50; // the client's "key still down" period

// ------------------------------------------------------------ byte format

struct CodeCase {
    int ms;
    int code;
    int decoded_ms;
};

TEST(KeyingByteFormat, EncodesDurationsToTheirCode)
{
    const CodeCase cases[] = {
        {-5, 0x00, 0},      {0, 0x00, 0},      {1, 0x01, 1},       {31, 0x1F, 31},     {32, 0x20, 32},
        {35, 0x20, 32},     {36, 0x21, 36},    {48, 0x24, 48},     {50, 0x24, 48},     {156, 0x3F, 156},
        {157, 0x40, 157},   {170, 0x40, 157},  {173, 0x41, 173},   {1000, 0x74, 989},  {1164, 0x7E, 1149},
        {1165, 0x7F, 1165}, {1166, 0x7F, 1165}, {5000, 0x7F, 1165},
    };
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(KeyingStream_Encode(c.ms), c.code);
        EXPECT_EQ(KeyingStream_CodeToMs(c.code), c.decoded_ms);
        const KeyingEvent up = KeyingStream_Decode(KeyingStream_MakeByte(0, c.ms));
        const KeyingEvent down = KeyingStream_Decode(KeyingStream_MakeByte(1, c.ms));
        EXPECT_EQ(KeyingStream_MakeByte(1, c.ms), c.code | 0x80);
        EXPECT_EQ(up.key, 0);
        EXPECT_EQ(down.key, 1);
        EXPECT_EQ(up.ms, c.decoded_ms);
        EXPECT_EQ(down.ms, c.decoded_ms);
    }
}

TEST(KeyingByteFormat, EveryCodeDecodesToAValueThatEncodesBackToIt)
{
    for (int c = 0; c <= 127; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(KeyingStream_Encode(KeyingStream_CodeToMs(c)), c);
        if (c > 0) {
            EXPECT_GT(KeyingStream_CodeToMs(c), KeyingStream_CodeToMs(c - 1));
        }
    }
}

TEST(KeyingByteFormat, DurationsBetweenStepsRoundDownToTheStepBelow)
{
    for (int t = 0; t <= KEYING_MAX_DURATION_MS; t++) {
        SCOPED_TRACE(t);
        const int c = KeyingStream_Encode(t);
        EXPECT_LE(KeyingStream_CodeToMs(c), t);
        if (c < 127) {
            EXPECT_GT(KeyingStream_CodeToMs(c + 1), t);
        }
    }
}

// ------------------------------------------------------------------ append

struct SplitCase {
    int key;
    int ms;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> TakeAll(KeyingTxRing *ring)
{
    uint8_t buf[KEYING_RING_SIZE];
    const int n = KeyingTxRing_Take(ring, buf, (int)sizeof buf);
    return std::vector<uint8_t>(buf, buf + n);
}

TEST(KeyingAppend, LongDurationsBecomeKeyUpFillersThenTheTransition)
{
    const SplitCase cases[] = {
        {1, 1165, {0xFF}},
        {0, 3000, {0x7F, 0x7F, 0x60}}, // 670 ms is coded 96 and decodes to 669
        {1, 3000, {0x7F, 0x7F, 0xE0}}, // a long space must not replay as a mark
        {0, 2330, {0x7F, 0x7F}},
        {1, 1166, {0x7F, 0x81}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.ms);
        KeyingTxRing ring;
        EXPECT_EQ(KeyingStream_Append(&ring, c.key, c.ms), (int)c.bytes.size());
        EXPECT_EQ(TakeAll(&ring), c.bytes);
    }
    EXPECT_EQ(KeyingStream_CodeToMs(0x60), 669);
}

TEST(KeyingAppend, AHugeDurationFillsTheRingAndCountsTheRest)
{
    KeyingTxRing ring;
    EXPECT_EQ(KeyingStream_Append(&ring, 1, 1000 * KEYING_MAX_DURATION_MS), KEYING_RING_CAPACITY);
    EXPECT_EQ(KeyingTxRing_Count(&ring), KEYING_RING_CAPACITY);
    EXPECT_EQ(ring.dropped.load(), 1000u - KEYING_RING_CAPACITY);
}

// ------------------------------------------------------------------- rings

TEST(KeyingRings, TxRingHolds127AndDropsNewBytesWhenFull)
{
    KeyingTxRing ring;
    for (int i = 0; i < KEYING_RING_CAPACITY + 3; i++)
        KeyingStream_Append(&ring, i & 1, i % 32);
    EXPECT_EQ(KeyingTxRing_Count(&ring), KEYING_RING_CAPACITY);
    EXPECT_EQ(ring.dropped.load(), 3u);

    uint8_t buf[KEYING_RING_SIZE];
    ASSERT_EQ(KeyingTxRing_Take(&ring, buf, 10), 10); // a partial take keeps the rest in order
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(buf[i], KeyingStream_MakeByte(i & 1, i % 32));
    EXPECT_EQ(KeyingStream_Append(&ring, 1, 5), 1); // room again
    ASSERT_EQ(KeyingTxRing_Take(&ring, buf, (int)sizeof buf), KEYING_RING_CAPACITY - 10 + 1);
    EXPECT_EQ(buf[0], KeyingStream_MakeByte(10 & 1, 10));
    EXPECT_EQ(buf[KEYING_RING_CAPACITY - 10], KeyingStream_MakeByte(1, 5));
    EXPECT_EQ(KeyingTxRing_Take(&ring, buf, (int)sizeof buf), 0);
}

TEST(KeyingRings, RxRingKeepsArrivalTimesAndDropsWhenFull)
{
    KeyingRxRing ring;
    for (int i = 0; i < KEYING_RING_CAPACITY; i++)
        ASSERT_EQ(KeyingRxRing_Put(&ring, (uint8_t)i, 1000 + i), 1);
    EXPECT_EQ(KeyingRxRing_Put(&ring, 0xFF, 5000), 0);
    EXPECT_EQ(ring.dropped.load(), 1u);
    for (int i = 0; i < KEYING_RING_CAPACITY; i++) {
        uint8_t b;
        int t;
        ASSERT_EQ(KeyingRxRing_Get(&ring, &b, &t), 1);
        EXPECT_EQ(b, (uint8_t)i);
        EXPECT_EQ(t, 1000 + i);
    }
    uint8_t b;
    int t;
    EXPECT_EQ(KeyingRxRing_Get(&ring, &b, &t), 0);
}

TEST(KeyingRings, UsageIsWaitingEntriesPerRingSizeInPercent)
{
    const struct {
        int waiting, percent;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {64, 50}, {127, 99}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.waiting);
        KeyingRxRing ring;
        for (int i = 0; i < c.waiting; i++)
            KeyingRxRing_Put(&ring, 0x80, 0);
        EXPECT_EQ(KeyingRxRing_UsagePercent(&ring), c.percent);
    }
}

// A producer and a consumer thread on each ring (run under TSan), with the
// user-interface thread's display reader and usage reads on the side.
TEST(KeyingRings, ProducerAndConsumerThreadsSeeEveryByteInOrder)
{
    constexpr int kBytes = 200000;
    static KeyingTxRing tx; // large records stay off the stack
    static KeyingRxRing rx;
    std::atomic<int> done{0};

    std::thread txWriter([&] {
        for (int i = 0; i < kBytes;) {
            if (KeyingTxRing_Count(&tx) < KEYING_RING_CAPACITY) {
                KeyingStream_Append(&tx, i & 1, i % 32);
                i++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::thread rxWriter([&] {
        for (int i = 0; i < kBytes;) {
            if (KeyingRxRing_Count(&rx) < KEYING_RING_CAPACITY) {
                KeyingRxRing_Put(&rx, (uint8_t)i, i);
                i++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::thread display([&] {
        KeyingDisplayReader rt, rr;
        char text[KEYING_DISPLAY_CHARS + 1];
        while (!done.load()) {
            KeyingStream_DisplayTx(&rt, &tx, text, (int)sizeof text);
            KeyingStream_DisplayRx(&rr, &rx, text, (int)sizeof text);
            EXPECT_LE(KeyingRxRing_UsagePercent(&rx), 99);
        }
    });

    int txSeen = 0, rxSeen = 0, txBad = 0, rxBad = 0;
    while (txSeen < kBytes || rxSeen < kBytes) {
        uint8_t buf[KEYING_RING_SIZE];
        const int n = KeyingTxRing_Take(&tx, buf, (int)sizeof buf);
        for (int k = 0; k < n; k++, txSeen++)
            txBad += buf[k] != KeyingStream_MakeByte(txSeen & 1, txSeen % 32);
        uint8_t b;
        int t;
        while (KeyingRxRing_Get(&rx, &b, &t)) {
            rxBad += b != (uint8_t)rxSeen || t != rxSeen;
            rxSeen++;
        }
        if (n == 0)
            std::this_thread::yield();
    }
    done.store(1);
    txWriter.join();
    rxWriter.join();
    display.join();
    EXPECT_EQ(txBad, 0);
    EXPECT_EQ(rxBad, 0);
    EXPECT_EQ(tx.dropped.load(), 0u);
    EXPECT_EQ(rx.dropped.load(), 0u);
}

// ---------------------------------------------------------------- display

TEST(KeyingDisplay, ShowsNewBytesOnceAndSkipsWhatDoesNotFit)
{
    KeyingTxRing ring;
    KeyingDisplayReader reader;
    char text[KEYING_DISPLAY_CHARS + 1];
    const uint8_t first[] = {0x80, 0x24, 0xA4, 0x3C};
    for (uint8_t b : first)
        KeyingStream_Append(&ring, b >> 7, KeyingStream_CodeToMs(b));
    EXPECT_EQ(KeyingStream_DisplayTx(&reader, &ring, text, (int)sizeof text), 4);
    EXPECT_STREQ(text, "80 24 A4 3C ");
    EXPECT_EQ(KeyingStream_DisplayTx(&reader, &ring, text, (int)sizeof text), 0);
    EXPECT_STREQ(text, "");

    TakeAll(&ring);
    for (int i = 0; i < 100; i++)
        KeyingStream_Append(&ring, 1, 1);
    EXPECT_EQ(KeyingStream_DisplayTx(&reader, &ring, text, (int)sizeof text), 83); // 250 characters hold 83
    EXPECT_EQ(strlen(text), 249u);
    EXPECT_EQ(KeyingStream_DisplayTx(&reader, &ring, text, (int)sizeof text), 0); // the rest was skipped

    KeyingStream_Append(&ring, 0, 2);
    char small[8];
    EXPECT_EQ(KeyingStream_DisplayTx(&reader, &ring, small, (int)sizeof small), 1);
    EXPECT_STREQ(small, "02 ");
}

TEST(KeyingDisplay, RxRingAfterAClearShowsOnlyNewBytes)
{
    KeyingRxRing ring;
    KeyingDisplayReader reader;
    char text[KEYING_DISPLAY_CHARS + 1];
    for (int i = 0; i < 5; i++)
        KeyingRxRing_Put(&ring, 0x11, 0);
    EXPECT_EQ(KeyingStream_DisplayRx(&reader, &ring, text, (int)sizeof text), 5);
    ring.write.store(0); // the ring was cleared behind the reader's back
    ring.read.store(0);
    EXPECT_EQ(KeyingStream_DisplayRx(&reader, &ring, text, (int)sizeof text), 0);
    KeyingRxRing_Put(&ring, 0x9F, 0);
    EXPECT_EQ(KeyingStream_DisplayRx(&reader, &ring, text, (int)sizeof text), 1);
    EXPECT_STREQ(text, "9F ");
}

// -------------------------------------------------------------- generation

struct Segment {
    int key;
    int ms; // how long the key stays in this state
};

TEST(KeyingGeneration, ScriptedKeySequenceGivesOneByteWithThePrecedingDurationPerChange)
{
    // Ticks of 2 ms; each byte carries the duration of the state that ended.
    const Segment script[] = {
        {0, 1500}, // silence after the reset: more than 1 s -> no duration
        {1, 48},   // a dot at 25 wpm
        {0, 48},   {1, 144}, {0, 1000}, // exactly 1000 ms still has a duration
        {1, 20},   {0, 1002}, // more than 1000 ms does not
        {1, 1200}, {0, 10},
    };
    const std::vector<uint8_t> expected = {0x80, 0x24, 0xA4, 0x3C, 0xF4, 0x14, 0x80, 0x00};
    KeyingGenerator g;
    KeyingTxRing ring;
    int64_t now = 5000000; // any start
    KeyingGenerator_Reset(&g, now);
    std::vector<int> ticksWithBytes;
    int tick = 0;
    for (const Segment &s : script)
        for (int t = 0; t < s.ms; t += kTickUs / 1000, tick++) {
            if (KeyingGenerator_Step(&g, &ring, s.key, now) > 0)
                ticksWithBytes.push_back(tick);
            now += kTickUs;
        }
    EXPECT_EQ(TakeAll(&ring), expected);
    // Nothing is sent while the key does not change: one byte per change.
    const std::vector<int> changeTicks = {750, 774, 798, 870, 1370, 1380, 1881, 2481};
    EXPECT_EQ(ticksWithBytes, changeTicks);
}

TEST(KeyingGeneration, ResetStartsWithKeyUpAndAFreshStopwatch)
{
    KeyingGenerator g;
    KeyingTxRing ring;
    KeyingGenerator_Reset(&g, 0);
    EXPECT_EQ(KeyingGenerator_Step(&g, &ring, 0, 100000), 0); // key up is the starting state
    EXPECT_EQ(KeyingGenerator_Step(&g, &ring, 1, 300000), 1);
    EXPECT_EQ(KeyingGenerator_Step(&g, &ring, 1, 302000), 0);
    KeyingGenerator_Reset(&g, 400000); // a keyer restart in the middle of a mark
    EXPECT_EQ(KeyingGenerator_Step(&g, &ring, 1, 450000), 1);
    EXPECT_EQ(TakeAll(&ring), (std::vector<uint8_t>{KeyingStream_MakeByte(1, 300), KeyingStream_MakeByte(1, 50)}));
}

// ---------------------------------------------------------------- playback

// The server's keyer tick on a simulated clock: the program clock runs in
// step with the monotonic one, from an arbitrary origin.
struct PlaybackSim {
    KeyingPlayback p;
    KeyingRxRing ring;
    int64_t now_us = 0;
    int latency = KEYING_MIN_LATENCY_MS;
    int hang = 500;
    int clock_origin_ms = 3600000;

    int NowMs() const { return clock_origin_ms + (int)(now_us / 1000); }
    void Arrive(uint8_t b) { KeyingRxRing_Put(&ring, b, NowMs()); }
    int Tick()
    {
        now_us += kTickUs;
        return KeyingPlayback_StepAt(&p, &ring, NowMs(), now_us, latency, hang);
    }
};

struct Edge {
    int64_t t_us;
    int key;
};

struct LatencyCase {
    int setting_ms, measured_ms, expected_ms;
};

TEST(KeyingPlayback, TheFirstByteIsReplayedAfterTheTargetLatency)
{
    const LatencyCase cases[] = {
        {250, 80, 250}, // the setting wins
        {0, 80, 80},    // auto-detect: the measured latency alone
        {40, 30, 50},   // never below 50 ms
        {0, 0, 50},     // nobody on the key
        {100, 180, 180},
    };
    KeyingStream_SetLatencySetting(&g_NetSettings.Latency_ms); // as the network does at start
    const int savedSetting = g_NetSettings.Latency_ms.load();
    for (const LatencyCase &c : cases) {
        SCOPED_TRACE(c.setting_ms * 1000 + c.measured_ms);
        EXPECT_EQ(KeyingStream_LatencyRule(c.measured_ms, c.setting_ms), c.expected_ms);
        g_NetSettings.Latency_ms.store(c.setting_ms);
        KeyingStream_SetOnKeyLatency(c.measured_ms);
        EXPECT_EQ(KeyingStream_TargetLatency(), c.expected_ms);

        // The first key-down after a long silence carries no duration.
        PlaybackSim sim;
        sim.latency = c.expected_ms;
        for (int i = 0; i < 100; i++)
            sim.Tick();
        // Stamped by the network thread between two ticks, so the byte is
        // already a little older than L at the tick that starts the replay.
        KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 0), sim.NowMs() - 1);
        const int64_t arrived = sim.now_us - 1000;
        int64_t down = -1;
        for (int i = 0; i < 1000 && down < 0; i++)
            if (sim.Tick())
                down = sim.now_us;
        EXPECT_GE(down - arrived, c.expected_ms * 1000LL);
        EXPECT_LT(down - arrived, c.expected_ms * 1000LL + kTickUs);
    }
    g_NetSettings.Latency_ms.store(savedSetting);
    KeyingStream_SetOnKeyLatency(0);
}

// Client keying at 25 wpm: "CQ" and a word space, with some short elements.
std::vector<int> ScriptDurations()
{
    const int dot = 48, dash = 144, gap = 144, word = 333; // codable without rounding
    std::vector<int> d = {dash, dot, dot, dot, dash, dot, dot, gap, // C (mark, space, ...)
                          dash, dot, dash, dot, dot, dot, dash,     // Q
                          word, dot, 20,  dot, 4,   dot, dot, 156};
    return d; // alternately mark and space, starting with a mark
}

TEST(KeyingPlayback, JitteredArrivalsReplayEveryDurationWithinOneTick)
{
    const int latencies[] = {50, 100, 250, 500};
    for (int L : latencies)
        for (unsigned seed = 1; seed <= 5; seed++) {
            SCOPED_TRACE(L * 100 + (int)seed);
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> jitter(0, L / 2);
            const std::vector<int> durations = ScriptDurations();

            // Bytes as the client sends them: key-down after silence, then one per change.
            struct Sent {
                int64_t arrival_ms;
                uint8_t byte;
            };
            std::vector<Sent> sent;
            int64_t t = 2000, lastArrival = 0; // client time of each transition, ms
            int key = 1;
            int64_t a = t + jitter(rng);
            sent.push_back({a, KeyingStream_MakeByte(1, 0)});
            lastArrival = a;
            for (int d : durations) {
                t += d;
                key ^= 1;
                a = t + jitter(rng);
                if (a < lastArrival)
                    a = lastArrival; // TCP keeps the order
                sent.push_back({a, KeyingStream_MakeByte(key, d)});
                lastArrival = a;
            }

            PlaybackSim sim;
            sim.latency = L;
            sim.clock_origin_ms = 0;
            std::vector<Edge> edges;
            int last = 0;
            size_t next = 0;
            for (int i = 0; i < 5000; i++) {
                // The network thread stamps each byte at its arrival; feed those due by this tick.
                while (next < sent.size() && sent[next].arrival_ms <= (sim.now_us + kTickUs) / 1000) {
                    KeyingRxRing_Put(&sim.ring, sent[next].byte, (int)sent[next].arrival_ms);
                    next++;
                }
                const int k = sim.Tick();
                if (k != last)
                    edges.push_back({sim.now_us, k});
                last = k;
            }
            ASSERT_EQ(edges.size(), durations.size() + 1);
            for (size_t i = 0; i < durations.size(); i++) {
                const int64_t replayed = edges[i + 1].t_us - edges[i].t_us;
                EXPECT_NEAR((double)replayed, durations[i] * 1000.0, kTickUs) << "element " << i;
                EXPECT_EQ(edges[i].key, (int)((i + 1) & 1));
            }
            EXPECT_EQ(sim.p.Playing.load(), 0); // the hang time ended the replay
        }
}

// A keyer tick that wakes late replays a transition late; the playback tells
// how long ago it was due, so the TX delay line can place the keying edge on
// the schedule. Every edge's due time (tick time less that lateness) must be
// the schedule's, and a tick without an edge tells 0.
TEST(KeyingPlayback, AnEdgeReplayedAtALateTickTellsWhenItWasDue)
{
    const int durations[] = {48, 48, 48, 48, 144, 48, 48, 144, 48};
    const int64_t wake_late[] = {0, 1300, 0, 700, 1900, 300, 1000}; // per tick, cycling (7 ticks: edges fall on each)
    PlaybackSim sim;
    sim.latency = 50;
    sim.clock_origin_ms = 0;
    sim.now_us = 1000000;
    sim.Arrive(KeyingStream_MakeByte(1, 0));
    int key = 1;
    for (int d : durations)
        sim.Arrive(KeyingStream_MakeByte(key ^= 1, d));
    std::vector<int64_t> due;
    int last = 0;
    for (int i = 1; i <= 1000; i++) {
        sim.now_us = 1000000 + i * kTickUs + wake_late[i % 7];
        const int k = KeyingPlayback_StepAt(&sim.p, &sim.ring, sim.NowMs(), sim.now_us, sim.latency, sim.hang);
        if (k != last)
            due.push_back(sim.now_us - sim.p.EdgeLate_us);
        else
            EXPECT_EQ(sim.p.EdgeLate_us, 0) << "tick " << i;
        last = k;
    }
    ASSERT_EQ(due.size(), std::size(durations) + 1);
    int64_t want = due[0];
    for (size_t i = 0; i < std::size(durations); i++) {
        want += durations[i] * 1000LL;
        EXPECT_EQ(due[i + 1], want) << "edge " << i + 1;
    }
}

struct CutCase {
    int hang_ms;
    int min_mark_ms, max_mark_ms;
};

// From a sender that does not say "key still down", the mark limit ends a
// mark whose key-up does not come; the hang time never does (it is the
// pause after the last transition, not a limit on a mark).
TEST(KeyingPlayback, AStreamCutInAMarkReleasesTheKeyAndALateKeyUpLeavesItUp)
{
    const CutCase cases[] = {
        {500, KEYING_MARK_LIMIT_MS, KEYING_MARK_LIMIT_MS + 3},
        {0, KEYING_MARK_LIMIT_MS, KEYING_MARK_LIMIT_MS + 3},
        {3000, KEYING_MARK_LIMIT_MS, KEYING_MARK_LIMIT_MS + 3},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.hang_ms);
        PlaybackSim sim;
        sim.latency = 250;
        sim.hang = c.hang_ms;
        sim.Arrive(KeyingStream_MakeByte(1, 0)); // the client dies after sending this key-down
        int64_t down = -1, up = -1;
        int redown = 0;
        for (int i = 0; i < 3000; i++) {
            if (i == 1000)
                sim.Arrive(KeyingStream_MakeByte(0, 0)); // its key-up turns up much later
            const int k = sim.Tick();
            if (k && down < 0)
                down = sim.now_us;
            else if (k && up >= 0)
                redown = 1;
            else if (!k && down >= 0 && up < 0)
                up = sim.now_us;
        }
        ASSERT_GE(down, 0);
        ASSERT_GE(up, 0);
        EXPECT_GE(up - down, c.min_mark_ms * 1000LL);
        EXPECT_LE(up - down, c.max_mark_ms * 1000LL);
        EXPECT_EQ(redown, 0);
        EXPECT_EQ(sim.p.Current.load(), 0);
    }
}

struct HostileCase {
    const char *name;
    uint8_t byte;
    int every_ms;
};

TEST(KeyingPlayback, RepeatedKeyDownBytesCannotHoldTheKeyBeyondTheMarkLimit)
{
    const HostileCase cases[] = {
        {"1165 ms key-downs", 0xFF, 1000},
        {"undated key-downs", 0x80, 400},
        {"short key-downs", 0x85, 3},
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackSim sim;
        sim.latency = 100;
        int64_t markStart = -1, longest = 0;
        int marks = 0, last = 0;
        for (int i = 0; i < 15000; i++) { // 30 s
            const int ms = i * kTickUs / 1000;
            if (ms < 18000 && ms % c.every_ms == 0 && KeyingRxRing_Count(&sim.ring) < 100)
                sim.Arrive(c.byte);
            // Then the client behaves: key up, a second of silence, a dot.
            if (ms == 18000)
                sim.Arrive(KeyingStream_MakeByte(0, 0));
            if (ms == 19000)
                sim.Arrive(KeyingStream_MakeByte(1, 0));
            if (ms == 19048)
                sim.Arrive(KeyingStream_MakeByte(0, 48));
            const int k = sim.Tick();
            if (k && !last) {
                markStart = sim.now_us;
                marks++;
            }
            if (k && sim.now_us - markStart > longest)
                longest = sim.now_us - markStart;
            last = k;
        }
        // However the stream goes on, no mark outlasts the limit and the
        // key is up at the end (the well-behaved dot is the last mark).
        EXPECT_LE(longest, (KEYING_MARK_LIMIT_MS + 2) * 1000LL);
        EXPECT_GE(marks, 2);
        EXPECT_EQ(last, 0);
    }
}

struct StallCase {
    const char *name;
    int heartbeats;   // the sender says "key still down" every 50 ms while it holds a mark
    int mark_ms;      // the mark the sender makes (its key-up byte comes then) ...
    int silent_after; // ... unless the stream stalls this long into it (-1: never)
    int min_ms, max_ms;
};

TEST(KeyingPlayback, AMarkOutlivesAStalledStreamByTheMarginOnly)
{
    const StallCase cases[] = {
        {"stall at the key-down", 1, 144, 0, KEYING_STALL_MS, KEYING_STALL_MS + 3},
        {"stall in a dash", 1, 144, 60, 50 + KEYING_STALL_MS, 50 + KEYING_STALL_MS + 3},
        {"long mark, heard all along", 1, 400, -1, 400 - 2, 400 + 2},
        {"a sender without heartbeats: its held-up key-up ends the mark", 0, 144, 60, 750, 753},
        {"without heartbeats, a dash is whole", 0, 144, -1, 144 - 2, 144 + 2},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackSim sim;
        sim.latency = 250;
        auto heard = [&] {
            sim.ring.heard_ms.store(sim.NowMs());
            sim.ring.heartbeats.store(c.heartbeats);
        };
        sim.Arrive(KeyingStream_MakeByte(1, 0));
        heard();
        int64_t down = -1, up = -1;
        for (int i = 0; i < 1500; i++) {
            const int ms = (i + 1) * kTickUs / 1000; // the sender's time since its key-down
            const bool alive = c.silent_after < 0 || ms <= c.silent_after;
            if (alive && ms < c.mark_ms && ms % CWNET_HEARTBEAT_TEST_MS == 0)
                heard();
            if (alive && ms == c.mark_ms) {
                sim.Arrive(KeyingStream_MakeByte(0, c.mark_ms));
                heard();
            }
            if (ms == 1000) { // the stalled stream comes through at last: nothing more is keyed
                sim.Arrive(KeyingStream_MakeByte(0, c.mark_ms));
                heard();
            }
            const int k = sim.Tick();
            if (k && down < 0)
                down = sim.now_us;
            if (!k && down >= 0 && up < 0)
                up = sim.now_us;
            ASSERT_FALSE(k && up >= 0) << "a second mark at " << ms << " ms";
        }
        ASSERT_GE(down, 0);
        ASSERT_GE(up, 0);
        EXPECT_GE(up - down, c.min_ms * 1000LL);
        EXPECT_LE(up - down, c.max_ms * 1000LL);
        EXPECT_EQ(sim.p.stalls_cut.load(), (uint32_t)(c.heartbeats && c.silent_after >= 0));
    }
}

struct HoldCase {
    const char *name;
    int hold_at_ms; // the word the sender sends this long after the dash's key-down ...
    int hold_ms;    // ... comes this much later, and everything behind it with it
    int cut_ms;     // the dash as the stall rule ends it
    int offset_ms;  // the replay's latency from the next key-down on
};

// The script above (the dash under test is element 8) from a client that
// says "key still down" every 50 ms of a mark, over a link 40 ms one way. One
// word is held up (a retransmission); the stall rule ends the dash, and the
// held-up bytes come in a burst. They go on with the replay's schedule: each
// is due where it was, a late one is replayed at once, and from there the
// elements keep their lengths, without a fresh wait for the latency on top of
// their lateness. The latency shown is the one kept.
TEST(KeyingPlayback, BytesHeldUpPastAStallCutGoOnWithTheSchedule)
{
    const int oneWay = 40, L = 250, dash = 8, dashMs = 144;
    const HoldCase cases[] = {
        // The key-up (due 250 + 144 ms after the dash's key-down arrived)
        // comes 56 ms after its due time.
        {"a word in the dash", CWNET_HEARTBEAT_TEST_MS, 400, KEYING_STALL_MS, L + 56},
        {"the dash's key-up", dashMs, 400, 2 * CWNET_HEARTBEAT_TEST_MS + KEYING_STALL_MS, L + 150},
        // It comes after the cut but before its due time: the old schedule as it was.
        {"a word in the dash, less than the slack", CWNET_HEARTBEAT_TEST_MS, 320, KEYING_STALL_MS, L},
    };
    const std::vector<int> durations = ScriptDurations();
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(c.name);
        struct Word {
            int64_t sent_ms, arrival_ms;
            int byte; // -1: "key still down"
        };
        std::vector<Word> words;
        std::vector<int64_t> sent = {1000}; // the client's transitions
        for (int d : durations)
            sent.push_back(sent.back() + d);
        for (size_t i = 0; i < sent.size(); ++i) {
            const int key = (int)((i + 1) & 1);
            words.push_back({sent[i], 0, KeyingStream_MakeByte(key, i == 0 ? 0 : durations[i - 1])});
            if (key && i < durations.size())
                for (int ms = CWNET_HEARTBEAT_TEST_MS; ms < durations[i]; ms += CWNET_HEARTBEAT_TEST_MS)
                    words.push_back({sent[i] + ms, 0, -1});
        }
        std::stable_sort(words.begin(), words.end(),
                         [](const Word &a, const Word &b) { return a.sent_ms < b.sent_ms; });
        int64_t last = 0;
        for (Word &w : words) {
            w.arrival_ms = w.sent_ms + oneWay + (w.sent_ms == sent[dash] + c.hold_at_ms ? c.hold_ms : 0);
            if (w.arrival_ms < last)
                w.arrival_ms = last; // TCP keeps the order
            last = w.arrival_ms;
        }

        PlaybackSim sim;
        sim.latency = L;
        sim.clock_origin_ms = 0;
        std::vector<Edge> edges;
        std::vector<int> inUse;
        size_t next = 0;
        int key = 0;
        while (sim.now_us < (sent.back() + 3000) * 1000) {
            for (; next < words.size() && words[next].arrival_ms <= (sim.now_us + kTickUs) / 1000; ++next) {
                if (words[next].byte >= 0)
                    KeyingRxRing_Put(&sim.ring, (uint8_t)words[next].byte, (int)words[next].arrival_ms);
                sim.ring.heard_ms.store((int)words[next].arrival_ms);
                sim.ring.heartbeats.store(1);
            }
            const int k = sim.Tick();
            if (k != key) {
                edges.push_back({sim.now_us, k});
                inUse.push_back(sim.p.InUse_ms.load());
            }
            key = k;
        }
        ASSERT_EQ(edges.size(), sent.size()) << "every mark once, none added";
        EXPECT_EQ(sim.p.stalls_cut.load(), 1u);
        EXPECT_NEAR((double)(edges[dash + 1].t_us - edges[dash].t_us), c.cut_ms * 1e3, 3e3) << "the cut dash";
        for (size_t i = 0; i < edges.size(); ++i) {
            SCOPED_TRACE(i);
            const double delay = (double)(edges[i].t_us - sent[i] * 1000);
            if (i != (size_t)dash + 1) { // (the stall cut)
                EXPECT_GE(delay, (oneWay + L) * 1e3 - kTickUs) << "never ahead of the schedule";
            }
            if (i <= (size_t)dash) {
                EXPECT_NEAR(delay, (oneWay + L) * 1e3, 3e3);
            } else if (i >= (size_t)dash + 2) { // after the space that the cut made long
                EXPECT_NEAR(delay, (oneWay + c.offset_ms) * 1e3, 3e3) << "the old schedule, not arrival + latency";
                EXPECT_NEAR(inUse[i], c.offset_ms, 3) << "the latency shown is the one kept";
                if (i + 1 < edges.size()) {
                    EXPECT_NEAR((double)(edges[i + 1].t_us - edges[i].t_us), durations[i] * 1e3, 3e3);
                }
            }
        }
    }
}

// A client keying dots (48 ms on, 48 ms off) in bursts of n elements with a
// pause longer than the hang time between them; delay(k) is the one-way delay
// of byte k in ms, and TCP keeps the order (a byte waits for a late one before
// it). Returns the replayed edges.
struct LinkRun {
    PlaybackSim sim;
    std::vector<Edge> edges;
    std::vector<int64_t> sent_us; // the client's time of each transition
    std::vector<int> in_use;      // KeyingPlayback InUse_ms at each byte's due time
};

void RunDots(LinkRun *run, int bursts, int per_burst, const std::function<int(int)> &delay, int rule_ms = 250)
{
    PlaybackSim &sim = run->sim;
    sim.latency = rule_ms;
    sim.clock_origin_ms = 0;
    struct Byte {
        int64_t arrival_ms;
        uint8_t b;
    };
    std::vector<Byte> bytes;
    int64_t t = 1000, last_arrival = 0;
    int k = 0;
    for (int burst = 0; burst < bursts; ++burst) {
        for (int i = 0; i < per_burst; ++i, ++k) {
            const int key = (i + 1) & 1; // down, up, down, ...
            const int ms = i == 0 ? 0 : 48; // the first after the pause: no duration
            if (i > 0)
                t += 48;
            int64_t a = t + delay(k);
            if (a < last_arrival)
                a = last_arrival;
            bytes.push_back({a, KeyingStream_MakeByte(key, ms)});
            run->sent_us.push_back(t * 1000);
            last_arrival = a;
        }
        t += 2000; // a pause: the replay goes idle
    }
    size_t next = 0;
    int last = 0;
    const int64_t end_us = (t + 3000) * 1000;
    while (sim.now_us < end_us) {
        while (next < bytes.size() && bytes[next].arrival_ms <= (sim.now_us + kTickUs) / 1000) {
            KeyingRxRing_Put(&sim.ring, bytes[next].b, (int)bytes[next].arrival_ms);
            next++;
        }
        const int key = sim.Tick();
        if (key != last) {
            run->edges.push_back({sim.now_us, key});
            run->in_use.push_back(sim.p.InUse_ms.load());
        }
        last = key;
    }
}

// Elements (edge to edge) whose length differs from the client's by more than 3 ms.
int Distorted(const LinkRun &run, int per_burst)
{
    int bad = 0;
    for (size_t i = 0; i + 1 < run.edges.size(); ++i) {
        if ((int)((i + 1) % per_burst) == 0)
            continue; // the pause between bursts
        const int64_t got = run.edges[i + 1].t_us - run.edges[i].t_us;
        const int64_t want = run.sent_us[i + 1] - run.sent_us[i];
        bad += std::llabs(got - want) > 3000;
    }
    return bad;
}

TEST(KeyingLatency, OnACleanLinkTheLatencyStaysTheRule)
{
    LinkRun run;
    std::mt19937 rng(3);
    RunDots(&run, 3, 100, [&](int) { return 1 + (int)(rng() % 5); });
    EXPECT_EQ(run.edges.size(), 300u);
    EXPECT_EQ(Distorted(run, 100), 0);
    for (int l : run.in_use)
        ASSERT_EQ(l, 250);
    EXPECT_EQ(run.sim.p.late_bytes.load(), 0u);
}

TEST(KeyingLatency, ALateByteRaisesItQuicklyAndTheNextReplayStartsWithIt)
{
    // One byte in the first burst comes 300 ms late (a retransmission), the
    // bytes behind it with it; in the second burst the same happens again.
    LinkRun run;
    RunDots(&run, 2, 40, [](int k) { return (k == 12 || k == 52) ? 40 + 300 : 40; });
    ASSERT_EQ(run.edges.size(), 80u);
    // Byte 12 is a key-down: the space before it is long, and its mark and
    // every element after it keep their lengths.
    EXPECT_EQ(Distorted(run, 40), 1);
    EXPECT_EQ(run.sim.p.late_bytes.load(), 1u) << "the second burst starts with room for it";
    // The first burst ran L + 40 ms behind the client; the late byte came
    // 300 - 250 = 50 ms after its due time, and the replay waited that and
    // the margin more from there on.
    EXPECT_NEAR((double)(run.edges[5].t_us - run.sent_us[5]), (250 + 40) * 1e3, 3e3);
    EXPECT_NEAR((double)(run.edges[20].t_us - run.sent_us[20]), (250 + 40 + 50 + KEYING_ADAPT_MARGIN_MS) * 1e3, 4e3);
    EXPECT_EQ(run.in_use[20], 250 + 50 + KEYING_ADAPT_MARGIN_MS);
    // The second burst starts with what was learned (less 1 ms a second).
    EXPECT_GE(run.in_use[45], 250 + 50 + KEYING_ADAPT_MARGIN_MS - 5);
    EXPECT_LE(run.in_use[45], 250 + 50 + KEYING_ADAPT_MARGIN_MS);
}

TEST(KeyingLatency, ALateKeyUpEndsItsMarkAtOnceAndTheRestKeepTheirLengths)
{
    LinkRun run;
    RunDots(&run, 1, 40, [](int k) { return k == 11 ? 40 + 300 : 40; }); // byte 11: a key-up, 50 ms late
    ASSERT_EQ(run.edges.size(), 40u);
    const int64_t mark = run.edges[11].t_us - run.edges[10].t_us;
    EXPECT_NEAR((double)mark, 48e3 + 50e3, 3e3) << "ends when it arrives, not later";
    EXPECT_EQ(Distorted(run, 40), 1);
}

TEST(KeyingLatency, AByteLateBeyondTheHangTimeIsLearnedToo)
{
    // Byte 12 (a key-down) comes 750 ms after its due time, after the hang
    // time has ended the replay: it starts a new replay, but it is the
    // stream going on, and the next burst starts with room for such a delay.
    LinkRun run;
    RunDots(&run, 2, 40, [](int k) { return k == 12 ? 40 + 1000 : 40; });
    ASSERT_EQ(run.edges.size(), 80u);
    EXPECT_GE(run.in_use[45], KEYING_DEFAULT_MAX_LATENCY_MS - 10);
    EXPECT_LE(run.in_use[45], KEYING_DEFAULT_MAX_LATENCY_MS);
}

TEST(KeyingLatency, AKeyDownAfterAPauseOfMoreThanASecondTakesUpTheLearnedLatency)
{
    PlaybackSim sim;
    sim.latency = 250;
    sim.Arrive(KeyingStream_MakeByte(1, 0));
    for (int i = 0; i < 150; i++) // 300 ms: the key-up below is 52 ms late
        sim.Tick();
    sim.Arrive(KeyingStream_MakeByte(0, 48));
    for (int i = 0; i < 200; i++)
        sim.Tick();
    const int learned = sim.p.Learned_ms;
    ASSERT_GT(learned, 260);
    // A second of key-up (no duration given), while the replay still runs:
    // the next key-down is replayed the learned latency after its arrival.
    sim.hang = 5000;
    sim.Arrive(KeyingStream_MakeByte(1, 0));
    const int64_t arrived = sim.now_us;
    int64_t down = -1;
    for (int i = 0; i < 1000 && down < 0; i++)
        if (sim.Tick())
            down = sim.now_us;
    EXPECT_NEAR((double)(down - arrived), learned * 1000.0, 2.0 * kTickUs);
    EXPECT_EQ(sim.p.InUse_ms.load(), learned);
}

TEST(KeyingLatency, WhatTheLinkShowsRaisesTheLearnedLatency)
{
    struct Case {
        const char *what;
        void (*learn)();
        int expect_ms;
    } cases[] = {
        {"a retransmitted ping: its round trip, the larger one counts",
         [] { KeyingStream_LearnFromPing(420), KeyingStream_LearnFromPing(380); }, 420},
        // A byte in a lost segment comes a time-out late, two when the
        // retransmission is lost as well.
        {"lost segments: two time-outs, a round trip, the margin", [] { KeyingStream_LearnFromLoss(280, 80); },
         2 * 280 + 80 + KEYING_ADAPT_MARGIN_MS},
        {"a long time-out: held to the maximum", [] { KeyingStream_LearnFromLoss(900, 100); },
         KEYING_DEFAULT_MAX_LATENCY_MS},
        {"both: the larger", [] { KeyingStream_LearnFromLoss(200, 40), KeyingStream_LearnFromPing(700); }, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeyingStream_Clear();
        c.learn();
        KeyingPlayback_Step();
        EXPECT_NEAR(g_KeyingPlayback.Learned_ms, c.expect_ms, 1); // (less the first second's 1 ms)
        EXPECT_NEAR(KeyingStream_LatencyInUse(), c.expect_ms, 1);
    }
    KeyingStream_Clear();
}

TEST(KeyingLatency, TheLearnedLatencyComesDownSlowlyAndStaysWithinItsBounds)
{
    struct Case {
        int late_ms, max_ms;
        int expect_learned_at_most;
    } cases[] = {{300, 1000, 250 + 300 + KEYING_ADAPT_MARGIN_MS + 5}, {2000, 1000, 1000}, {300, 100, 250}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late_ms * 10000 + c.max_ms);
        LinkRun run;
        run.sim.p.MaxLatency_ms = c.max_ms;
        RunDots(&run, 1, 20, [&](int k) { return k == 5 ? 40 + c.late_ms : 40; });
        const int learned = run.sim.p.InUse_ms.load();
        EXPECT_LE(learned, c.expect_learned_at_most);
        EXPECT_GE(learned, 250) << "never below the rule";
        // Two minutes without keying: 1 ms a second comes off.
        for (int i = 0; i < 120 * 1000000 / kTickUs; ++i)
            run.sim.Tick();
        const int later = run.sim.p.InUse_ms.load();
        EXPECT_GE(later, learned - 121 > 250 ? learned - 121 : 250);
        EXPECT_LE(later, learned - 119 > 250 ? learned - 119 : 250);
    }
}

TEST(KeyingPlayback, AfterTheHangTimeADatedByteGoesOnWithTheScheduleAnUndatedOneIsBufferedAfresh)
{
    // L 200 ms, hang time 500 ms. The sender keys a dot (down at 0, up at 48
    // ms: replayed at 200 and 248), pauses, and keys down again; that byte
    // reaches the server `held` ms after it was sent. A pause of up to 1.165 s
    // travels as its duration; a longer one does not (duration 0).
    struct Case {
        const char *what;
        int pause_ms, held_ms;
        int down_ms; // when the key goes down again at the server
    } cases[] = {
        {"on time: the pause keeps its length", 800, 0, 248 + 800},
        {"held up, less than the latency: kept all the same", 800, 150, 248 + 800},
        // Due at 1048, here at 1298: at once, and the latency the link has
        // shown (200 + 250 + margin) is waited for the rest of the over.
        {"held up past its due time: at once", 800, 450, 48 + 800 + 450 + KEYING_ADAPT_MARGIN_MS},
        {"a pause of more than a second: buffered for L from its arrival", 1500, 0, 48 + 1500 + 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackSim sim;
        sim.latency = 200;
        std::vector<Edge> e;
        int prev = 0;
        auto run_to = [&](int ms) {
            while (sim.now_us < (int64_t)ms * 1000) {
                const int key = sim.Tick();
                if (key != prev)
                    e.push_back({sim.now_us, key});
                prev = key;
            }
        };
        const int sent = 48 + c.pause_ms;
        sim.Arrive(KeyingStream_MakeByte(1, 0));
        run_to(48);
        sim.Arrive(KeyingStream_MakeByte(0, 48));
        run_to(sent + c.held_ms);
        ASSERT_EQ(sim.p.Playing.load(), 0) << "the hang time has ended the replay";
        sim.Arrive(KeyingStream_MakeByte(1, c.pause_ms > KEYING_GIVE_NO_DURATION_MS ? 0 : c.pause_ms));
        run_to(sent + c.held_ms + 48); // its key-up 48 ms later, held up as well
        sim.Arrive(KeyingStream_MakeByte(0, 48));
        run_to(sent + 2000);
        ASSERT_EQ(e.size(), 4u);
        EXPECT_NEAR((double)e[0].t_us, 200e3, 2.0 * kTickUs);
        EXPECT_NEAR((double)e[2].t_us, c.down_ms * 1e3, 2.0 * kTickUs);
        EXPECT_NEAR((double)(e[3].t_us - e[2].t_us), 48e3, 2.0 * kTickUs) << "the dot keeps its length";
    }
}

// ------------------------------------------------- long marks and the time-out

struct LongMarkCase {
    const char *name;
    int holds;      // the sender says "key still down" every 50 ms while its key is down
    int mark_ms;    // the mark made at the desk
    int timeout_ms; // the transmit time-out
    int min_ms, max_ms;
    int timeouts, cuts;
};

// A key held at the desk stays held at the site as long as it is held there
// (a sender that says so), up to the transmit time-out; from a sender of
// today's protocol up to the safety cap. Neither is cut at the hang time.
TEST(KeyingPlayback, AHeldKeyStaysDownAsLongAsItIsHeldUpToItsLimit)
{
    const LongMarkCase cases[] = {
        {"a 4 wpm dash from today's protocol", 0, 900, 10000, 900 - 16, 902, 0, 0}, // 16 ms code steps
        {"a 3 s tune from today's protocol: the safety cap", 0, 3000, 10000, KEYING_MARK_LIMIT_MS,
         KEYING_MARK_LIMIT_MS + 3, 0, 1},
        {"a 3 s tune held with key-still-down", 1, 3000, 10000, 2998, 3002, 0, 0},
        {"a 1.1 s dash held with key-still-down", 1, 1100, 10000, 1098, 1102, 0, 0},
        {"held past the transmit time-out", 1, 4000, 2000, 2000, 2003, 1, 0},
    };
    for (const LongMarkCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackSim sim;
        sim.latency = 250;
        sim.p.TxTimeout_ms = c.timeout_ms;
        auto heard = [&] {
            sim.ring.heard_ms.store(sim.NowMs());
            sim.ring.heartbeats.store(c.holds);
        };
        sim.Arrive(KeyingStream_MakeByte(1, 0));
        heard();
        int64_t down = -1, up = -1;
        for (int i = 0; i < 3000; i++) {
            const int ms = (i + 1) * kTickUs / 1000; // the sender's time since its key-down
            if (c.holds && ms < c.mark_ms && ms % 50 == 0)
                heard();
            if (ms == c.mark_ms) { // the key-up, undated after more than a second
                sim.Arrive(KeyingStream_MakeByte(0, c.mark_ms > KEYING_GIVE_NO_DURATION_MS ? 0 : c.mark_ms));
                heard();
            }
            const int k = sim.Tick();
            if (k && down < 0)
                down = sim.now_us;
            if (!k && down >= 0 && up < 0)
                up = sim.now_us;
            ASSERT_FALSE(k && up >= 0) << "a second mark at " << ms << " ms";
        }
        ASSERT_GE(down, 0);
        ASSERT_GE(up, 0);
        EXPECT_GE(up - down, c.min_ms * 1000LL);
        EXPECT_LE(up - down, c.max_ms * 1000LL);
        EXPECT_EQ(sim.p.timeouts.load(), (uint32_t)c.timeouts);
        EXPECT_EQ(sim.p.marks_cut.load(), (uint32_t)c.cuts);
    }
}

// ------------------------------------------------- the maximum latency

struct TooLateCase {
    const char *name;
    int stamp_age_ms; // how long before the first step the bytes are dated
    int keyed_marks;  // marks that reach the air
};

// A run of keying dated longer ago than the latency plus the maximum latency
// (the server was frozen, or its keyer stopped, while it came in) is dropped
// as a whole: the undated key-down and the dated key-ups and key-downs that
// follow it within a second.
TEST(KeyingPlayback, KeyingDueLongerThanTheMaximumLatencyAgoIsNeverReplayed)
{
    const TooLateCase cases[] = {
        {"fresh", 0, 3},
        {"late, within the maximum latency", 250 + 900, 3},
        {"a 4 s freeze", 4000, 0},
        {"a 60 s freeze", 60000, 0},
    };
    for (const TooLateCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackSim sim;
        sim.latency = 250;
        sim.p.MaxLatency_ms = 1000;
        sim.now_us = 100000000; // the clock has run for a while
        const int at = sim.NowMs() - c.stamp_age_ms;
        // "S": three dots of 60 ms with 60 ms spaces.
        KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 0), at);
        for (int i = 0; i < 5; i++)
            KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(i % 2 == 0 ? 0 : 1, 60), at + 60 * (i + 1));
        int marks = 0, prev = 0;
        for (int i = 0; i < 1500; i++) {
            const int k = sim.Tick();
            marks += k && !prev;
            prev = k;
        }
        EXPECT_EQ(marks, c.keyed_marks);
        EXPECT_EQ(sim.p.too_late.load(), c.keyed_marks ? 0u : 6u);
        EXPECT_EQ(KeyingRxRing_Count(&sim.ring), 0);
    }
}

// A mark ended by the stall rule, then the held-up rest of the stream: what
// is still within the maximum latency of its due time goes on with the
// schedule, what is later is dropped and keys nothing.
TEST(KeyingPlayback, AStreamHeldUpBeyondTheMaximumLatencyKeysNothingWhenItComes)
{
    const struct {
        const char *name;
        int held_ms;
        int marks_after;
    } cases[] = {{"held up 600 ms", 600, 1}, {"held up 5 s", 5000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackSim sim;
        sim.latency = 250;
        sim.p.MaxLatency_ms = 1000;
        sim.ring.heartbeats.store(1);
        sim.ring.heard_ms.store(sim.NowMs());
        sim.Arrive(KeyingStream_MakeByte(1, 0)); // a dash begins ...
        int marks = 0, prev = 0, stalled_at = -1;
        for (int i = 0; i < 4000; i++) {
            const int ms = (i + 1) * kTickUs / 1000;
            if (ms == c.held_ms) { // ... its key-up and a dot come at last
                sim.Arrive(KeyingStream_MakeByte(0, 180));
                sim.Arrive(KeyingStream_MakeByte(1, 60));
                sim.Arrive(KeyingStream_MakeByte(0, 60));
                sim.ring.heard_ms.store(sim.NowMs());
            }
            const int k = sim.Tick();
            if (sim.p.stalls_cut.load() && stalled_at < 0)
                stalled_at = ms;
            if (stalled_at >= 0)
                marks += k && !prev;
            prev = k;
        }
        ASSERT_GE(stalled_at, 0);
        EXPECT_EQ(marks, c.marks_after);
        EXPECT_EQ(sim.p.Current.load(), 0);
    }
}

// ------------------------------------------------- sessions

static uint32_t s_liveSession = 0;
static int LiveForTest(uint32_t s) { return s == s_liveSession; }

// Bytes of a sender whose session has ended are never replayed, and a mark
// of it ends at once; a new session's bytes are.
TEST(KeyingPlayback, OnlyTheBytesOfASessionLiveNowAreReplayed)
{
    PlaybackSim sim;
    sim.latency = 100;
    sim.ring.live = LiveForTest;
    s_liveSession = 7;
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 0), sim.NowMs(), 7);
    int k = 0;
    for (int i = 0; i < 100; i++)
        k = sim.Tick();
    ASSERT_EQ(k, 1) << "the mark of session 7 is on the air";
    s_liveSession = 0; // its sender logs out, its link breaks
    EXPECT_EQ(sim.Tick(), 0) << "at once";
    EXPECT_EQ(sim.p.sessions_ended.load(), 1u);
    // Bytes of the old session still coming in (or still waiting) count for nothing.
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(0, 0), sim.NowMs(), 7);
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 0), sim.NowMs(), 7);
    s_liveSession = 8; // it logs in anew
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 0), sim.NowMs(), 8);
    int marks = 0, prev = 0;
    int64_t first_down = -1;
    const int64_t start = sim.now_us;
    for (int i = 0; i < 300; i++) {
        k = sim.Tick();
        if (k && first_down < 0)
            first_down = sim.now_us;
        marks += k && !prev;
        prev = k;
    }
    EXPECT_EQ(marks, 1);
    EXPECT_EQ(sim.ring.dead.load(), 2u);
    EXPECT_NEAR((double)(first_down - start), 100000.0, 2 * kTickUs) << "the new session's byte after the latency";
}

// After the hang time ended one sender's replay, another sender's first
// byte carries a duration of its own stream: it starts a replay of its own,
// the latency after its arrival, and is not judged by the other's schedule.
TEST(KeyingPlayback, AnotherSendersFirstDatedByteIsBufferedAfresh)
{
    PlaybackSim sim;
    sim.latency = 100;
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 0), sim.NowMs(), 7);
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(0, 60), sim.NowMs(), 7);
    for (int i = 0; i < 2000; i++) // its replay ends by the hang time
        sim.Tick();
    ASSERT_EQ(sim.p.Playing.load(), 0);
    KeyingRxRing_Put(&sim.ring, KeyingStream_MakeByte(1, 900), sim.NowMs(), 8);
    int64_t down = -1;
    const int64_t arrived = sim.now_us;
    for (int i = 0; i < 200 && down < 0; i++)
        if (sim.Tick())
            down = sim.now_us;
    ASSERT_GE(down, 0) << "dropped as if it were the other sender's late byte";
    EXPECT_NEAR((double)(down - arrived), 100000.0, 2 * kTickUs);
    EXPECT_EQ(sim.p.too_late.load(), 0u);
}

// ------------------------------------------------------- the program's stream

TEST(KeyingStreamHooks, HooksDriveTheProgramsRings)
{
    const KeyerNetHooks h = KeyingStream_Hooks();
    ASSERT_NE(h.remote_key, nullptr);
    ASSERT_NE(h.client_stream, nullptr);
    EXPECT_EQ(h.local_key_down, nullptr);

    KeyingStream_Clear();
    KeyingStream_ResetGenerator();
    h.client_stream(1, 0);
    h.client_stream(1, 0);
    uint8_t b[4];
    ASSERT_EQ(KeyingTxRing_Take(&g_KeyingTxRing, b, 4), 1);
    EXPECT_EQ(b[0] & KEYING_KEY_DOWN, KEYING_KEY_DOWN);

    KeyingStream_SetLatencySetting(&g_NetSettings.Latency_ms); // as the network does at start
    const int savedSetting = g_NetSettings.Latency_ms.load();
    g_NetSettings.Latency_ms.store(100);
    EXPECT_EQ(h.remote_key(-1, nullptr), -1); // idle
    ASSERT_EQ(KeyingStream_Receive(KeyingStream_MakeByte(1, 0), ProgramClock_Millis(), 0), 1);
    EXPECT_EQ(KeyingStream_FifoUsage(), 0);
    EXPECT_EQ(h.remote_key(-1, nullptr), -1); // asking lets no time pass
    EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 1);
    ProgramClock_Set(ProgramClock_Millis() + 1000); // the byte has waited long enough
    EXPECT_EQ(h.remote_key(KEYER_TICK_US, nullptr), 1);
    EXPECT_EQ(KeyingPlayback_IsPlaying(), 1);
    EXPECT_EQ(h.remote_key(-1, nullptr), 1);
    ProgramClock_Set(ProgramClock_Millis() - 1000);
    g_NetSettings.Latency_ms.store(savedSetting);
    KeyingStream_Clear();
    EXPECT_EQ(h.remote_key(-1, nullptr), -1);
}

} // namespace
