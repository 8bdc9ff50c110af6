// The keyer tick's decisions, walked through scripts of ticks without threads
// or clocks: contacts through the stuck-contact filter to key, TX delay,
// keying, PTT with hang time, and what stalls and vanished ports do to them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "audio/dsp.h"
#include "keyer/keyer_config.h"
#include "keyer/keyer_step.h"
#include "keyer/keyer_thread.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

namespace {

constexpr int64_t kTick = 2000;
constexpr int64_t kMinutes36 = 36LL * 60 * 1000000; // about where an int microsecond sum wraps

// Input bits of the keyer port with both paddle contacts open: the default
// inputs are inverted, so an open contact is an asserted line.
constexpr uint32_t kOpen = (1u << SIG_KEYER_CTS) | (1u << SIG_KEYER_DSR);
constexpr uint32_t kDotClosed = 1u << SIG_KEYER_DSR;  // CTS low: dot closed
constexpr uint32_t kBothClosed = 0;

// One row of a script: `count` ticks of `tick_us` each with these inputs,
// then what must hold after the last of them.
struct Row {
    int count;
    int64_t tick_us;
    uint32_t inputs;    // keyer-port input bits
    int keyer_present;  // the keyer port is there (a sim: controller connected)
    int radio_present;
    int key, keying, ptt; // expected: undelayed key, keying line, PTT line (-1: not checked)
    const char *note;
};

struct Script {
    const char *name;
    int key_type;
    int delay_ms, hang_ms;
    std::vector<Row> rows;
};

struct KeyerStepTest : ::testing::Test {
    void SetUp() override
    {
        PaddleKeyer_Init(DotTimeFromWpm(25)); // 48 ms dots
        MemorySender_Stop();
        StraightKeyDecoder_Reset(48);
        cfg = {};
        cfg.dot_signal = -SIG_KEYER_CTS;
        cfg.dash_signal = -SIG_KEYER_DSR;
        cfg.test_signal = -SIG_KEYER_DCD;
        cfg.supply_signal = SIG_KEYER_DTR;
        cfg.keying_signal = SIG_RADIO_DTR;
        cfg.ptt_signal = SIG_RADIO_RTS;
        cfg.key_type = MORSE_KEY_IAMBIC_B;
        cfg.delay_ms = 25;
        cfg.hang_ms = 500;
        cfg.txd_hz = 480;
        KeyerStep_Init(&state);
        lines = 0;
    }

    KeyerStepInput Input(int64_t tick_us, uint32_t inputs, int keyer_present, int radio_present)
    {
        KeyerStepInput in = {};
        in.tick_us = tick_us;
        in.lines = lines;
        in.port_inputs = inputs;
        in.keyer_read = 1;
        in.keyer_present = keyer_present;
        in.radio_present = radio_present;
        in.dsp_mode = DSP_OUT_LOCAL;
        in.remote_key = -1;
        return in;
    }

    KeyerStepOutput Step(const KeyerStepInput &in)
    {
        KeyerStepOutput out;
        KeyerStep(&state, &cfg, &in, &out);
        lines = out.lines;
        return out;
    }

    void Run(const Script &s)
    {
        SCOPED_TRACE(s.name);
        cfg.key_type = s.key_type;
        cfg.delay_ms = s.delay_ms;
        cfg.hang_ms = s.hang_ms;
        int row_no = 0;
        for (const Row &r : s.rows) {
            ++row_no;
            SCOPED_TRACE("row " + std::to_string(row_no) + ": " + r.note);
            KeyerStepOutput out = {};
            for (int i = 0; i < r.count; ++i)
                out = Step(Input(r.tick_us, r.inputs, r.keyer_present, r.radio_present));
            if (r.key >= 0) {
                EXPECT_EQ(out.key, r.key);
            }
            if (r.keying >= 0) {
                EXPECT_EQ(Signal_Get(out.lines, cfg.keying_signal), r.keying);
            }
            if (r.ptt >= 0) {
                EXPECT_EQ(Signal_Get(out.lines, cfg.ptt_signal), r.ptt);
            }
        }
    }

    KeyerStepConfig cfg;
    KeyerStepState state;
    uint32_t lines;
};

TEST_F(KeyerStepTest, Scripts)
{
    const Script scripts[] = {
        {"a straight key: key at once, keying one TX delay later, PTT for the hang time after",
         MORSE_KEY_STRAIGHT, 25, 500,
         {
             {10, kTick, kOpen, 1, 1, 0, 0, 0, "contacts seen open"},
             {1, kTick, kDotClosed, 1, 1, 1, 0, 1, "closed: key and PTT at once"},
             {12, kTick, kDotClosed, 1, 1, 1, 0, 1, "24 ms: still inside the TX delay"},
             {1, kTick, kDotClosed, 1, 1, 1, 1, 1, "26 ms: keyed (delay rounded to 13 ticks)"},
             {1, kTick, kOpen, 1, 1, 0, 1, 1, "opened: the key-up waits its TX delay too"},
             {13, kTick, kOpen, 1, 1, 0, 0, 1, "keying off, PTT holds"},
             {249, kTick, kOpen, 1, 1, 0, 0, 1, "inside the 500 ms hang"},
             {2, kTick, kOpen, 1, 1, 0, 0, 0, "hang over: PTT off"},
         }},
        {"a contact closed at the start counts only once it has opened", MORSE_KEY_STRAIGHT, 0, 100,
         {
             {50, kTick, kDotClosed, 1, 1, 0, 0, 0, "closed from the start: ignored"},
             {1, kTick, kOpen, 1, 1, 0, 0, 0, "opened once"},
             {1, kTick, kDotClosed, 1, 1, 1, 1, 1, "now it keys"},
         }},
        {"a contact held for more than 5 s is ignored until it opens", MORSE_KEY_STRAIGHT, 0, 100,
         {
             {5, kTick, kOpen, 1, 1, 0, 0, 0, "seen open"},
             {2500, kTick, kDotClosed, 1, 1, 1, 1, 1, "5 s closed: still keying"},
             {2, kTick, kDotClosed, 1, 1, 0, 0, 1, "past 5 s: ignored, key up"},
             {60, kTick, kDotClosed, 1, 1, 0, 0, 0, "PTT off after the hang"},
             {1, kTick, kOpen, 1, 1, 0, 0, 0, "opens"},
             {1, kTick, kDotClosed, 1, 1, 1, 1, 1, "counts again"},
         }},
        {"a stall of 36 minutes inside the hang time ends PTT at once", MORSE_KEY_STRAIGHT, 25, 500,
         {
             {5, kTick, kOpen, 1, 1, 0, 0, 0, "seen open"},
             {20, kTick, kDotClosed, 1, 1, 1, 1, 1, "keyed"},
             {20, kTick, kOpen, 1, 1, 0, 0, 1, "released: in the hang time"},
             {1, INT_MAX, kOpen, 1, 1, 0, 0, 0, "a tick capped at INT_MAX"},
             {1, kTick, kOpen, 1, 1, 0, 0, 0, "and it stays off"},
             {20, kTick, kDotClosed, 1, 1, 1, 1, 1, "keyed again"},
             {20, kTick, kOpen, 1, 1, 0, 0, 1, "released"},
             {1, 10 * kMinutes36, kOpen, 1, 1, 0, 0, 0, "six hours"},
         }},
        {"a stall with the key held ends keying and hang time", MORSE_KEY_STRAIGHT, 25, 500,
         {
             {5, kTick, kOpen, 1, 1, 0, 0, 0, "seen open"},
             {20, kTick, kDotClosed, 1, 1, 1, 1, 1, "keyed"},
             {1, kMinutes36, kDotClosed, 1, 1, 0, -1, 1, "a 36-minute tick: the contact counts as stuck"},
             {13, kTick, kDotClosed, 1, 1, 0, 0, 1, "keying off after its delay"},
             {251, kTick, kDotClosed, 1, 1, 0, 0, 0, "PTT off after the hang"},
         }},
        {"a paddle element is cut short by a stall, not stretched", MORSE_KEY_IAMBIC_B, 0, 100,
         {
             {5, kTick, kOpen, 1, 1, 0, 0, 0, "seen open"},
             {1, kTick, kBothClosed, 1, 1, 1, 1, 1, "squeeze: an element starts"},
             {1, INT_MAX, kOpen, 1, 1, 0, 0, 0, "the element and the hang time are over after the stall"},
         }},
        {"a keyer port that goes away keys nothing, even with inverted inputs", MORSE_KEY_IAMBIC_B, 0, 100,
         {
             {5, kTick, kOpen, 1, 1, 0, 0, 0, "seen open"},
             {1, kTick, kBothClosed, 0, 1, 0, 0, 0, "controller gone: its lines read 0, i.e. closed"},
             {100, kTick, kBothClosed, 0, 1, 0, 0, 0, "still nothing keyed"},
             {10, kTick, kBothClosed, 1, 1, 0, 0, 0, "back with both lines low: not yet seen open"},
             {1, kTick, kOpen, 1, 1, 0, 0, 0, "opened"},
             {1, kTick, kDotClosed, 1, 1, 1, 1, 1, "now a dot"},
         }},
        {"a radio port that goes away has keying and PTT off", MORSE_KEY_STRAIGHT, 0, 500,
         {
             {5, kTick, kOpen, 1, 1, 0, 0, 0, "seen open"},
             {5, kTick, kDotClosed, 1, 1, 1, 1, 1, "keyed"},
             {1, kTick, kDotClosed, 1, 0, 1, 0, 0, "radio port gone: both lines off"},
             {1, kTick, kDotClosed, 1, 1, 1, 1, 1, "back: the key still down, lines follow"},
         }},
    };
    for (const Script &s : scripts) {
        SetUp();
        Run(s);
    }
}

TEST_F(KeyerStepTest, StuckContactIsReportedOncePerStuckPeriod)
{
    cfg.key_type = MORSE_KEY_STRAIGHT;
    int reports = 0;
    for (int i = 0; i < 5; ++i)
        Step(Input(kTick, kOpen, 1, 1));
    for (int i = 0; i < 4000; ++i)
        reports += (Step(Input(kTick, kDotClosed, 1, 1)).reports & KEYER_REPORT_DOT_STUCK) != 0;
    EXPECT_EQ(reports, 1);
    Step(Input(kTick, kOpen, 1, 1));
    for (int i = 0; i < 4000; ++i)
        reports += (Step(Input(kTick, kDotClosed, 1, 1)).reports & KEYER_REPORT_DOT_STUCK) != 0;
    EXPECT_EQ(reports, 2);
}

TEST_F(KeyerStepTest, ManualOutputAndPause)
{
    cfg.key_type = MORSE_KEY_STRAIGHT;
    cfg.delay_ms = 0;
    for (int i = 0; i < 5; ++i)
        Step(Input(kTick, kOpen, 1, 1));
    struct Case {
        const char *name;
        int manual;
        uint32_t manual_lines;
        int paused;
        int keying, ptt, sidetone, txd;
        int sent; // the key the tick hands on (the keying stream to a server)
    };
    const Case cases[] = {
        {"normal", 0, 0, 0, 1, 1, 1, 0xF0, 1},
        // The panic button: no keying, no PTT, no tones, nothing sent to a server.
        {"paused: nothing keys, here or remotely", 0, 0, 1, 0, 0, 0, -1, 0},
        {"manual: lines from the Test tab, PTT still on with key-down", 1, 1u << SIG_RADIO_DTR, 0, 1, 1, 1, 0xF0, 1},
        {"manual with keying line off", 1, 0, 0, 0, 1, 1, 0xF0, 1},
        // The pause ends the hand-set lines too, the keying and PTT lines first.
        {"manual keying line, paused", 1, 1u << SIG_RADIO_DTR, 1, 0, 0, 0, -1, 0},
        {"manual PTT line, paused", 1, 1u << SIG_RADIO_RTS, 1, 0, 0, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyerStepInput in = Input(kTick, kDotClosed, 1, 1);
        in.manual = c.manual;
        in.manual_lines = c.manual_lines;
        in.paused = c.paused;
        KeyerStepOutput out = Step(in);
        EXPECT_EQ(Signal_Get(out.lines, cfg.keying_signal), c.keying);
        EXPECT_EQ(Signal_Get(out.lines, cfg.ptt_signal), c.ptt);
        EXPECT_EQ(out.sidetone, c.sidetone);
        EXPECT_EQ(out.txd_byte, c.txd);
        EXPECT_EQ(out.key, c.sent);
        EXPECT_EQ(out.local_key, c.sent);
        if (c.manual && c.paused) {
            EXPECT_EQ(out.lines & (1u << SIG_KEYER_RTS | 1u << SIG_RADIO_DTR | 1u << SIG_RADIO_RTS), 0u)
                << "a hand-set line stayed on in the pause";
        }
    }
}

TEST_F(KeyerStepTest, PauseStopsAMemoryTextAndTheRemoteKeyOnAServer)
{
    cfg.key_type = MORSE_KEY_IAMBIC_B;
    cfg.delay_ms = 0;
    for (int i = 0; i < 5; ++i)
        Step(Input(kTick, kOpen, 1, 1));
    MemorySender_Start("TEST");
    ASSERT_TRUE(MemorySender_Busy());
    KeyerStepInput in = Input(kTick, kOpen, 1, 1);
    in.paused = 1;
    KeyerStepOutput out = Step(in);
    EXPECT_FALSE(MemorySender_Busy()) << "the rest of the text must not go out after a resume";
    EXPECT_EQ(out.key, 0);
    // A server's operator pauses while a client keys: the replayed key keys nothing.
    in.server = 1;
    in.remote_was_active = 1;
    in.remote_key = 1;
    out = Step(in);
    EXPECT_EQ(out.key, 0);
    EXPECT_EQ(Signal_Get(out.lines, cfg.keying_signal), 0);
    EXPECT_EQ(Signal_Get(out.lines, cfg.ptt_signal), 0);
    in.paused = 0;
    out = Step(in);
    EXPECT_EQ(out.key, 1);
    EXPECT_EQ(Signal_Get(out.lines, cfg.ptt_signal), 1);
}

TEST_F(KeyerStepTest, TxdSidetoneByteAndAudioMonitorMode)
{
    cfg.key_type = MORSE_KEY_STRAIGHT;
    for (int i = 0; i < 5; ++i)
        Step(Input(kTick, kOpen, 1, 1));
    const struct {
        int hz;
        int byte;
    } tones[] = {{480, 0xF0}, {960, 0xCE}, {0, -1}, {700, 0xF0}, {1000, -1}};
    for (const auto &t : tones) {
        cfg.txd_hz = t.hz;
        EXPECT_EQ(Step(Input(kTick, kDotClosed, 1, 1)).txd_byte, t.byte) << t.hz;
    }
    cfg.txd_hz = 480;
    EXPECT_EQ(Step(Input(kTick, kDotClosed, 0, 1)).txd_byte, -1) << "no byte for a port that is not there";
    // Key-down takes the output for the sidetone; after the hang it goes back.
    KeyerStepInput in = Input(kTick, kDotClosed, 1, 1);
    EXPECT_EQ(Step(in).dsp_request, DSP_OUT_SIDETONE);
    in.dsp_mode = DSP_OUT_SIDETONE;
    EXPECT_EQ(Step(in).dsp_request, -1);
    in = Input(kTick, kOpen, 1, 1);
    in.dsp_mode = DSP_OUT_SIDETONE;
    KeyerStepOutput out = {};
    for (int i = 0; i < 300; ++i)
        out = Step(in);
    EXPECT_EQ(out.dsp_request, DSP_OUT_LOCAL);
}

TEST_F(KeyerStepTest, ServerKeysFromTheRemotePlayback)
{
    cfg.key_type = MORSE_KEY_NONE;
    cfg.delay_ms = 0;
    KeyerStepInput in = Input(kTick, kOpen, 1, 1);
    in.server = 1;
    in.remote_key = 1;
    KeyerStepOutput out = Step(in);
    EXPECT_EQ(out.key, 1);
    EXPECT_EQ(out.local_key, 0) << "the remote key is not the local operator's claim";
    EXPECT_EQ(Signal_Get(out.lines, cfg.keying_signal), 1);
    EXPECT_EQ(out.event_count, 1) << "the straight-key decoder follows the replayed key";
    in.remote_key = -1;
    out = Step(in);
    EXPECT_EQ(out.key, 0);
}

TEST_F(KeyerStepTest, InputPortsAreThoseOfTheConfiguredInputs)
{
    const struct {
        int dot, dash, test;
        int ports;
    } cases[] = {
        {-5, -4, -3, 1}, {-12, -11, 0, 2}, {5, 11, 0, 3}, {0, 0, 0, 0}, {-8, 9, 1, 0}, {0, 0, 13, 2},
    };
    for (const auto &c : cases) {
        cfg.dot_signal = c.dot;
        cfg.dash_signal = c.dash;
        cfg.test_signal = c.test;
        EXPECT_EQ(KeyerStep_InputPorts(&cfg), c.ports) << c.dot << " " << c.dash << " " << c.test;
    }
}

} // namespace

// A keyer tick that wakes late at the end of an element ends it late, and
// the paddle keyer, the memory sender or a server's playback knows where the
// edge was due, so their key stays on its grid. The TX-delayed keying edge
// must stay on that grid too: the delay is counted from where the edge was
// due, not from the late tick, or a wake-up 1.2 ms late comes out one whole
// tick late on the keying line.
TEST_F(KeyerStepTest, TxDelayedEdgesKeepTheGridOfAKeyThatWasLateAtOneTick)
{
    enum { PADDLE, MEMORY, REMOTE };
    const struct {
        const char *name;
        int source;      // PADDLE: the dot paddle held; MEMORY: "EEEEE"; REMOTE: a server replays 48 ms dots
        int64_t late_us; // how late the tick at key edge `edge` wakes
        int edge;        // even: a rise, odd: a fall
    } cases[] = {
        {"paddle, on time", PADDLE, 0, 5},
        {"paddle, 0.6 ms late at a fall", PADDLE, 600, 5},
        {"paddle, 1.2 ms late at a fall", PADDLE, 1200, 5},
        {"paddle, 1.9 ms late at a rise", PADDLE, 1900, 4},
        {"memory, 1.2 ms late at a rise", MEMORY, 1200, 4},
        {"memory, 1.9 ms late at a fall", MEMORY, 1900, 5},
        {"remote, 1.2 ms late at a fall", REMOTE, 1200, 5},
        {"remote, 1.9 ms late at a rise", REMOTE, 1900, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MemorySender_SetSpeed(48);
        cfg.key_type = c.source == REMOTE ? MORSE_KEY_NONE : MORSE_KEY_IAMBIC_B;
        cfg.delay_ms = 25; // 13 ticks
        int64_t now = 0;
        for (int i = 0; i < 5; ++i, now += kTick)
            Step(Input(kTick, kOpen, 1, 1));
        if (c.source == MEMORY) {
            ASSERT_TRUE(MemorySender_Start("EEEEE"));
        }
        const uint32_t inputs = c.source == PADDLE ? kDotClosed : kOpen;
        const int64_t remote_start = now + kTick; // the playback's schedule: 48 ms on, 48 ms off
        int64_t first_rise = -1, late_at = -1, carry = 0;
        int key = 0, keying = 0, key_edges = 0, remote = 0;
        std::vector<int64_t> keying_edges, key_times;
        while (keying_edges.size() < 9 && now < 2000000) {
            int64_t tick = kTick + carry;
            carry = 0;
            if (now + kTick == late_at) { // this tick wakes late, the next one on time again
                tick += c.late_us;
                carry = -c.late_us;
            }
            now += tick;
            KeyerStepInput in = Input(tick, inputs, 1, 1);
            if (c.source == REMOTE) {
                in.server = 1;
                in.remote_was_active = 1;
                const int64_t into = now - remote_start;
                const int want = (int)((into / 48000) % 2 == 0);
                if (want != remote) // the last transition of the schedule was due at the start of this span
                    in.remote_late_us = (int)(into % 48000);
                remote = in.remote_key = want;
            }
            KeyerStepOutput out = Step(in);
            if (out.key != key) {
                key = out.key;
                if (++key_edges == 1)
                    late_at = now + c.edge * 48000; // where that key edge is due
                key_times.push_back(now - out.edge_late_us); // as a client streams it
            }
            const int k = Signal_Get(out.lines, cfg.keying_signal);
            if (k != keying) {
                keying = k;
                if (first_rise < 0)
                    first_rise = now;
                keying_edges.push_back(now - first_rise);
            }
        }
        ASSERT_EQ(keying_edges.size(), 9u);
        for (size_t i = 0; i < keying_edges.size(); ++i)
            EXPECT_EQ(keying_edges[i] % 48000, 0) << "keying edge " << i << " at " << keying_edges[i] << " us";
        // The times the key edges are told with (a client's stream) keep the grid too.
        ASSERT_GE(key_times.size(), 9u);
        for (size_t i = 0; i < key_times.size(); ++i)
            EXPECT_EQ((key_times[i] - key_times[0]) % 48000, 0) << "key edge " << i;
    }
}

// The credit for a late tick never puts an edge at the same time as the one
// before: a one-tick mark from the playback still keys the line for a tick.
TEST_F(KeyerStepTest, TheLateCreditNeverSwallowsAOneTickElement)
{
    cfg.key_type = MORSE_KEY_NONE;
    cfg.delay_ms = 25;
    auto remote = [&](int key, int late_us) {
        KeyerStepInput in = Input(kTick, kOpen, 1, 1);
        in.server = 1;
        in.remote_was_active = 1;
        in.remote_key = key;
        in.remote_late_us = late_us;
        return Step(in);
    };
    for (int i = 0; i < 5; ++i)
        remote(0, 0);
    remote(1, 0);
    remote(0, (int)kTick); // told a whole tick late: due where the rise was
    int ticks_keyed = 0;
    for (int i = 0; i < 20; ++i)
        ticks_keyed += Signal_Get(remote(0, 0).lines, cfg.keying_signal);
    EXPECT_EQ(ticks_keyed, 1);
}
