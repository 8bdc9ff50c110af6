// The remote keying session: the keyer's hooks act by the role of the moment,
// and a session starts empty at every keyer start, role change and log-in;
// what a pass of a held-up server thread reads is dated as old as it may be.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cwnet_test_util.h"
#include "keyer/keyer_thread.h"
#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/keying_session.h"
#include "net/net_settings.h"
#include "util/utl.h"

using namespace cwnet_test;

namespace {

class KeyingSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyingStream_Clear();
        ASSERT_EQ(KeyingSession_InstallHooks(), 1);
        hooks = KeyingSession_Hooks();
        savedLatency = g_NetSettings.Latency_ms.load();
        g_NetSettings.Latency_ms.store(100);
    }
    void TearDown() override
    {
        KeyingSession_End();
        g_KeyingRxRing.live = nullptr;
        g_NetSettings.Latency_ms.store(savedLatency);
        KeyingStream_Clear();
    }
    // Steps the keyer's remote hook every 2 ms for ms milliseconds (the
    // replay runs on the real clocks); returns how many marks it keyed.
    int Replay(int ms)
    {
        int marks = 0, prev = 0;
        Stopwatch sw;
        Stopwatch_Start(&sw);
        while (Stopwatch_Millis(&sw) < ms) {
            const int k = hooks.remote_key(KEYER_TICK_US, nullptr) == 1;
            marks += k && !prev;
            prev = k;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return marks;
    }
    KeyerNetHooks hooks{};
    int savedLatency = 0;
};

// Hooks installed at a keyer start while no role was set act as a server's
// (and stop acting as one) the moment the role changes, without a restart
// of the keyer.
TEST_F(KeyingSessionTest, TheHooksActForTheRoleSetAfterTheKeyerStarted)
{
    ASSERT_NE(hooks.remote_key, nullptr);
    ASSERT_NE(hooks.client_stream, nullptr);
    KeyingSession_End();
    EXPECT_EQ(hooks.remote_key(-1, nullptr), KEYER_REMOTE_NOT_SERVER);
    KeyingSession_Begin(NET_SERVER);
    EXPECT_EQ(hooks.remote_key(-1, nullptr), -1) << "a server whose replay is idle";
    const uint32_t before = g_KeyingTxRing.write.load();
    hooks.client_stream(1, 0);
    EXPECT_EQ(g_KeyingTxRing.write.load(), before) << "a server generates no keying";
    KeyingSession_Begin(NET_CLIENT);
    EXPECT_EQ(hooks.remote_key(-1, nullptr), KEYER_REMOTE_NOT_SERVER);
    hooks.client_stream(1, 0);
    EXPECT_EQ(g_KeyingTxRing.write.load(), before + 1) << "a client does";
}

struct StaleCase {
    const char *name;
    void (*between)(); // what happens between the byte's arrival and the replay
    int marks;
};

// Keying that came while the keyer was stopped, before a role change or
// before its sender's new log-in is void: it never reaches the air.
TEST_F(KeyingSessionTest, ASessionStartsEmpty)
{
    const StaleCase cases[] = {
        {"nothing: it is replayed", [] {}, 1},
        {"the keyer starts again (a port came back)", [] { KeyingSession_KeyerStarting(); }, 0},
        {"the role is set anew", [] { KeyingSession_Begin(NET_SERVER); }, 0},
        {"the sender logs in anew", [] { KeyingSession_LoggedIn(1); }, 0},
        {"the sender's slot closes", [] { KeyingSession_SlotEnded(1); }, 0},
        {"another client logs in", [] { KeyingSession_LoggedIn(2); }, 1},
    };
    for (const StaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        KeyingSession_Begin(NET_SERVER);
        KeyingSession_LoggedIn(1);
        hooks.remote_key(-1, nullptr); // the keyer has seen this session
        ASSERT_EQ(KeyingSession_Receive(1, KeyingStream_MakeByte(1, 0)), 1);
        ASSERT_EQ(KeyingSession_Receive(1, KeyingStream_MakeByte(0, 60)), 1);
        c.between();
        EXPECT_EQ(Replay(400), c.marks);
        EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 0);
        EXPECT_EQ(hooks.remote_key(-1, nullptr) == 1, false);
    }
}

TEST_F(KeyingSessionTest, NothingIsTakenForASlotThatIsNotLoggedIn)
{
    KeyingSession_Begin(NET_SERVER);
    EXPECT_EQ(KeyingSession_Receive(3, KeyingStream_MakeByte(1, 0)), 0);
    EXPECT_EQ(KeyingSession_Receive(0, KeyingStream_MakeByte(1, 0)), 0);
    EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 0);
}

// The server thread waits 20 ms per pass; a pass that comes much later (the
// program was frozen or starved) cannot tell when what it reads came in, and
// dates it from the pass before the gap.
TEST_F(KeyingSessionTest, WhatAHeldUpPassReadsIsDatedFromBeforeTheGap)
{
    const struct {
        int gap_ms;
        bool dated_before;
    } cases[] = {{CWNET_PASS_MS, false}, {CWNET_PASS_MS + KEYING_SESSION_STALL_SLACK_MS - 5, false},
                 {4000, true}, {60000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gap_ms);
        KeyingSession_PassAwake();
        const int before = ProgramClock_Millis();
        ProgramClock_Set(before + c.gap_ms);
        KeyingSession_PassAwake();
        const int stamp = KeyingSession_ArrivalMs();
        if (c.dated_before) {
            EXPECT_LE(stamp - before, 1);
        } else {
            EXPECT_GE(stamp - before, c.gap_ms);
        }
        ProgramClock_Set(ProgramClock_Millis() + 5);
        KeyingSession_PassAwake(); // the next pass is on time again
        EXPECT_GE(KeyingSession_ArrivalMs(), before + c.gap_ms);
    }
}

} // namespace
