// Remote keying end to end on a simulated clock: the client's generator turns
// the key states of 2 ms ticks into keying bytes, a link model delays them
// (a fast link, or the bad-connection simulation's 40..295 ms holds), and the
// server's playback replays them. Every edge the server replays is paired
// with the edge the client made: none may be lost or added, every mark and
// space keeps its length within the code's resolution, and the replay keeps
// its distance L from the client for minutes of continuous keying.
//
// DISABLED: the playback's schedule advances by the decoded durations, which
// round down, so over minutes without an idle gap it runs ahead of the client
// until the latency buffer is used up; then late bytes end the replay in the
// middle of a space or fall due together and elements merge. Enable these
// with the fix of the keying stream (the generator carries what the codes
// lost into later durations; a replay that starts anew times its first byte
// from its arrival; a late byte is replayed when it arrives, not before the
// elements after it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "keyer/keying_stream.h"

namespace {

constexpr int kTickUs = 2000;           // the keyer's tick
constexpr int kFastLinkUs = 1000;       // loopback: a byte arrives a millisecond after it was sent
constexpr int kClockOriginMs = 3600000; // the program clock an hour after start
constexpr int kHangMs = 500;            // TxHangTime_ms default
constexpr int kTickSlackMs = 2;         // an edge may land one tick late at either end

struct Element {
    int key; // 1 mark, 0 space
    int ms;
};

// Paddle-like keying: holds of dots, dashes or both in turn, 0.3..4 s each,
// with open pauses between them; pause_ms fixes the pauses (0: 120..450 ms).
std::vector<Element> Keying(int wpm, int seconds, unsigned seed, int pause_ms = 0)
{
    const int dot = (1200 + wpm / 2) / wpm;
    std::mt19937 rng(seed);
    std::vector<Element> out;
    int total = 0;
    out.push_back({0, 1500}); // quiet first: the first key-down carries no duration
    while (total < seconds * 1000) {
        const int kind = (int)(rng() % 3); // 0 dots, 1 dashes, 2 squeeze
        const int hold = 300 + (int)(rng() % 3700);
        int t = 0, n = 0;
        while (t < hold) {
            const int mark = kind == 0 ? dot : kind == 1 ? 3 * dot : (n % 2 ? 3 * dot : dot);
            out.push_back({1, mark});
            out.push_back({0, dot});
            t += mark + dot;
            ++n;
        }
        const int pause = pause_ms > 0 ? pause_ms : 120 + (int)(rng() % 331);
        out.back().ms += pause;
        total += t + pause;
    }
    out.push_back({0, 3000}); // the replay and the hang time run out
    return out;
}

// When a byte sent at t_us reaches the server.
struct LinkModel {
    int bad = 0;                 // bad-connection holds of 40..295 ms
    int64_t stall_from_us = -1;  // one stall: bytes sent in [from, to) arrive at to
    int64_t stall_to_us = -1;
    uint32_t random = 0x2545F491u;
    int64_t phase_end_us = 0;
    int held = 0;
    int64_t Release(int64_t t_us)
    {
        if (t_us >= stall_from_us && t_us < stall_to_us)
            return stall_to_us;
        if (!bad)
            return t_us + kFastLinkUs;
        while (t_us >= phase_end_us) { // the client's hold flag toggles like the program's
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            phase_end_us += (40 + (int)((random >> 7) & 255)) * 1000LL;
            held = !held;
        }
        return (held ? phase_end_us : t_us) + kFastLinkUs;
    }
};

struct LinkRun {
    std::vector<int64_t> sent, played; // edge times (key changes) at the client and at the server
    int max_ring = 0;
};

LinkRun Simulate(const std::vector<Element> &keying, int latency_ms, LinkModel link)
{
    static KeyingTxRing tx;
    static KeyingRxRing rx;
    tx.write = tx.read = 0;
    rx.write = rx.read = 0;
    KeyingGenerator g;
    KeyingPlayback p;
    KeyingGenerator_Reset(&g, 0);
    LinkRun run;
    struct InFlight {
        int64_t at_us;
        uint8_t b;
    };
    std::vector<InFlight> flight;
    size_t next_flight = 0;
    int64_t end_us = 0; // end of the element now being keyed
    size_t e = 0;
    int key = 0, played = 0;
    int64_t total_us = 0;
    for (const Element &x : keying)
        total_us += x.ms * 1000LL;
    for (int64_t now = kTickUs; now < total_us; now += kTickUs) {
        while (e < keying.size() && now >= end_us) {
            key = keying[e].key;
            end_us += keying[e].ms * 1000LL;
            ++e;
        }
        if (KeyingGenerator_Step(&g, &tx, key, now) > 0)
            run.sent.push_back(now);
        uint8_t buf[KEYING_RING_SIZE];
        const int n = KeyingTxRing_Take(&tx, buf, (int)sizeof buf);
        const int64_t at = link.Release(now);
        for (int i = 0; i < n; ++i)
            flight.push_back({at, buf[i]});
        const int now_ms = kClockOriginMs + (int)(now / 1000);
        for (; next_flight < flight.size() && flight[next_flight].at_us <= now; ++next_flight)
            KeyingRxRing_Put(&rx, flight[next_flight].b, now_ms);
        if (KeyingRxRing_Count(&rx) > run.max_ring)
            run.max_ring = KeyingRxRing_Count(&rx);
        const int k = KeyingPlayback_StepAt(&p, &rx, now_ms, now, latency_ms, kHangMs);
        if (k != played) {
            run.played.push_back(now);
            played = k;
        }
    }
    return run;
}

int CodeStep(double ms) { return ms <= 31 ? 1 : (ms <= 156 ? 4 : 16); }

struct TimingCase {
    const char *name;
    int wpm, latency_ms, bad, pause_ms;
};

void ExpectIntactTiming(const TimingCase &c, int seconds)
{
    SCOPED_TRACE(c.name);
    const LinkRun r = Simulate(Keying(c.wpm, seconds, 1000u + (unsigned)c.wpm, c.pause_ms), c.latency_ms,
                           LinkModel{c.bad});
    ASSERT_GT(r.sent.size(), (size_t)seconds * 4) << "the client keyed too little to judge";
    ASSERT_EQ(r.played.size(), r.sent.size()) << "elements lost or added";
    int late = 0, off = 0;
    for (size_t i = 0; i < r.sent.size(); ++i) {
        const double offset_ms = (double)(r.played[i] - r.sent[i]) / 1000.0;
        // The replay may run up to one coarse code step early (what the
        // codes round away) and never later than the link's worst hold.
        if (offset_ms < c.latency_ms - 16 - kTickSlackMs || offset_ms > c.latency_ms + (c.bad ? 300 : 0) + 20)
            ++late;
        if (i + 1 < r.sent.size()) {
            const double want = (double)(r.sent[i + 1] - r.sent[i]) / 1000.0;
            const double got = (double)(r.played[i + 1] - r.played[i]) / 1000.0;
            const double tol = CodeStep(want) + kTickSlackMs;
            if (std::abs(got - want) > tol && ++off <= 3)
                ADD_FAILURE() << "element " << i << ": " << want << " ms at the client, " << got
                              << " ms replayed";
        }
    }
    EXPECT_EQ(late, 0) << "edges whose distance to the client left L";
    EXPECT_EQ(off, 0);
    EXPECT_LT(r.max_ring, KEYING_RING_CAPACITY);
}

TEST(RemoteKeyingTiming, FiveMinutesOfPaddleKeepTheirTimingAndTheLatency)
{
    const TimingCase cases[] = {
        {"15 wpm", 15, 250, 0, 0},
        {"25 wpm", 25, 250, 0, 0},
        {"40 wpm", 40, 250, 0, 0},
        {"15 wpm, bad link, L 500", 15, 500, 1, 0},
        {"25 wpm, bad link, L 500", 25, 500, 1, 0},
        {"40 wpm, bad link, L 500", 40, 500, 1, 0},
    };
    for (const TimingCase &c : cases)
        ExpectIntactTiming(c, 300);
}

TEST(RemoteKeyingTiming, PausesLongerThanLatencyAndHangTimeKeepTheirLength)
{
    // 800 ms: longer than L + hang time (the replay goes idle in it), shorter
    // than the 1 s after which the next key-down carries no duration.
    ExpectIntactTiming({"25 wpm, 800 ms pauses", 25, 250, 0, 800}, 60);
}

TEST(RemoteKeyingTiming, AStallLongerThanTheLatencyLosesNoElement)
{
    // The link stops for 600 ms with L = 250: the bytes of that time arrive
    // together after their due times. They are replayed as they come, one
    // element made longer by the stall, none merged with the next.
    std::vector<Element> dots = {{0, 1500}};
    for (int i = 0; i < 150; ++i) { // 14.4 s of 25 wpm dots
        dots.push_back({1, 48});
        dots.push_back({0, 48});
    }
    dots.push_back({0, 3000});
    LinkModel link;
    link.stall_from_us = 6000000;
    link.stall_to_us = 6600000;
    const LinkRun r = Simulate(dots, 250, link);
    ASSERT_GT(r.sent.size(), 100u);
    ASSERT_EQ(r.played.size(), r.sent.size()) << "elements lost or added";
    int off = 0;
    for (size_t i = 0; i + 1 < r.sent.size(); ++i) {
        const double want = (double)(r.sent[i + 1] - r.sent[i]) / 1000.0;
        const double got = (double)(r.played[i + 1] - r.played[i]) / 1000.0;
        if (got < want - CodeStep(want) - kTickSlackMs)
            ++off; // shortened: an element squeezed by the late bytes
    }
    EXPECT_EQ(off, 0);
}

} // namespace
