// The server thread on a free loopback port, driven by test peers speaking
// the protocol over real sockets: login, ping, keying and the key release of
// a closed client, slot limit, blacklist, bad input, time-outs, bind failure.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cwnet_test_util.h"
#include "socket_peer.h"
#include "net/keying_session.h"

using namespace cwnet_test;

namespace {

// Runs the server thread inside the test process and talks to it through real sockets, so a test
// sees both what a peer receives and what the thread stores in g_CwNet. The usual path is
// StartServer, then LoginPeer or a bare Connect, then a wait for a message, a closed socket or a
// counter. Waits with a time limit stand where the thread needs time to act, because it runs in
// parallel with the test body. Settings have to be in place before CwNet_Start. The blacklist
// table test works without a thread and resets the shared state itself.
class CwNetServerThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        g_NetSettings.Functionality = NET_SERVER;
        g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_VERBOSE;
    }
    // Runs even when a failed ASSERT has left the test body early, so the next test does not
    // inherit this one's state.
    void TearDown() override { ResetNetwork(); }

    // Starts the server on a free port; returns the port (0 on failure).
    static int StartServer()
    {
        // Success here only means that the thread was started. Binding the port happens later in
        // the thread and can still fail.
        if (!CwNet_Start())
            return 0;
        // The result of the wait needs no check: if no port was bound in time, CwNet_BoundPort()
        // gives 0 and the caller's ASSERT_GT stops the test.
        WaitUntil([] { return CwNet_BoundPort() > 0; }, 2000);
        return CwNet_BoundPort();
    }

    // Returns once the welcome text is there, so the server has handled the log-in before the test
    // goes on. A failed ASSERT leaves only this helper; the calling test is marked as failed but
    // continues.
    static void LoginPeer(TestPeer *p, int port, const std::string &text)
    {
        ASSERT_TRUE(p->Connect(port));
        ASSERT_TRUE(p->Send(Frame(CMD_LOGIN, Text0(text))));
        ASSERT_NE(p->WaitFor(IsCmd(CMD_TEXT), 2000), nullptr);
    }
};

TEST_F(CwNetServerThread, LoginWelcomeAndPing)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer p;
    ASSERT_TRUE(p.Connect(port));
    ASSERT_TRUE(p.Send(Frame(CMD_LOGIN, Text0("Redozo,DL1ABC"))));
    const Message *login = p.WaitFor(IsCmd(CMD_LOGIN), 2000);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->payload, Bytes({7, CWNET_EXT_SERVER_OFFERS, 0}));
    const Message *text = p.WaitFor(IsCmd(CMD_TEXT), 2000);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->payload, Text0("Welcome Redozo. You may talk,transmit,control the rig."));
    const Message *req = p.WaitFor(IsPing(0), 2000);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->payload[1], 1);
    Bytes answer = req->payload;
    answer[0] = 1;
    ASSERT_TRUE(p.Send(Frame(CMD_PING, answer)));
    const Message *result = p.WaitFor(IsPing(2), 2000);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Get32(&result->payload[4]), Get32(&req->payload[4])); // T0 echoed
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 1; }, 1000));
    EXPECT_EQ(std::string(CwNet_StatusText()).rfind("Server: running, 1 client, tx=", 0), 0u) << CwNet_StatusText();
    EXPECT_EQ(g_CwNet.conn[1].state.load(), CWNET_CONN_ACTIVE);
}

TEST_F(CwNetServerThread, UnknownUserIsClosedWithoutAnswer)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer p;
    ASSERT_TRUE(p.Connect(port));
    // The name is not on the accepted list. The server closes the connection without a refusal
    // text, which the zero byte count below proves.
    ASSERT_TRUE(p.Send(Frame(CMD_LOGIN, Text0("Mallory,DL1ABC"))));
    EXPECT_TRUE(p.ClosedWithin(2000));
    EXPECT_EQ(p.BytesReceived(), 0u);
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 0; }, 1000));
}

TEST_F(CwNetServerThread, FourthClientIsClosedAtOnce)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer a, b, c, d;
    LoginPeer(&a, port, "Redozo,DL1AAA");
    LoginPeer(&b, port, "Redozo,DL1BBB");
    LoginPeer(&c, port, "Max,DL1CCC");
    // All three slots hold logged-in clients, so none can be evicted for d and the newcomer itself
    // is closed.
    ASSERT_TRUE(d.Connect(port));
    EXPECT_TRUE(d.ClosedWithin(1000));
    EXPECT_EQ(d.BytesReceived(), 0u);
    EXPECT_EQ(g_CwNet.clients.load(), 3);
    EXPECT_NE(std::string(CwNet_StatusText()).find(", 3 clients,"), std::string::npos);
    // A freed slot takes the next one.
    a.Close();
    // The server must have noticed the close before e connects; otherwise e would meet three taken
    // slots and be refused like d.
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 2; }, 1000));
    TestPeer e;
    LoginPeer(&e, port, "Redozo,DL1EEE");
    // Slot 1 was a's and is the only free one, so e has to be found there.
    EXPECT_EQ(g_CwNet.conn[1].state.load(), CWNET_CONN_ACTIVE);
}

TEST_F(CwNetServerThread, ANewConnectionEvictsTheOldestPeerThatHasNotLoggedIn)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer silent1, logged, silent2, d, e, f;
    ASSERT_TRUE(silent1.Connect(port));
    // Waiting for the count after each connect fixes the order in which the server accepts the
    // peers, and this order decides who is the oldest.
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 1; }, 1000));
    LoginPeer(&logged, port, "Redozo,DL1AAA");
    ASSERT_TRUE(silent2.Connect(port));
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 3; }, 1000));
    // Empties the log, so that the count further down covers only the evictions from here on.
    TakeLog();
    ASSERT_TRUE(d.Connect(port));
    EXPECT_TRUE(silent1.ClosedWithin(1000)) << "the oldest one without a log-in goes";
    // silent2 has not logged in either, but it is younger than silent1. One new connection costs
    // one peer its slot.
    EXPECT_FALSE(silent2.ClosedWithin(100));
    LoginPeer(&e, port, "Redozo,DL1EEE"); // evicts silent2, and logs in at once
    EXPECT_TRUE(silent2.ClosedWithin(1000));
    ASSERT_TRUE(f.Connect(port)); // evicts d, the last one that has not logged in
    EXPECT_TRUE(d.ClosedWithin(1000));
    EXPECT_FALSE(logged.ClosedWithin(100)) << "a logged-in client is never evicted";
    EXPECT_FALSE(e.ClosedWithin(100));
    EXPECT_EQ(g_CwNet.evictions.load(), 3u);
    EXPECT_EQ(CountContaining(TakeLog(), "closed for a new connection (not logged in after "), 3);
    // Now every slot but f's is logged in; f logs in too, and the next is refused.
    ASSERT_TRUE(f.Send(Frame(CMD_LOGIN, Text0("Max,DL1FFF"))));
    ASSERT_NE(f.WaitFor(IsCmd(CMD_TEXT), 2000), nullptr);
    TestPeer g;
    ASSERT_TRUE(g.Connect(port));
    EXPECT_TRUE(g.ClosedWithin(1000));
    // Still three (silent1, silent2 and d): refusing g is not counted as an eviction.
    EXPECT_EQ(g_CwNet.evictions.load(), 3u);
}

TEST_F(CwNetServerThread, APeerSendingGarbageIsClosedAtOnceAndItsAddressRefusedForAWhile)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer noise, again, good;
    ASSERT_TRUE(noise.Connect(port, 9));
    const std::string junk = "\x16\x03\x01\x02\x00 hello"; // a TLS greeting, say
    ASSERT_TRUE(noise.Send(Bytes(junk.begin(), junk.end())));
    EXPECT_TRUE(noise.ClosedWithin(500));
    ASSERT_TRUE(again.Connect(port, 9));
    // This log-in is valid. Getting no answer to it shows that the address is refused, whatever
    // the peer sends.
    ASSERT_TRUE(again.Send(Frame(CMD_LOGIN, Text0("Redozo,DL1ABC"))));
    EXPECT_TRUE(again.ClosedWithin(500));
    EXPECT_EQ(again.BytesReceived(), 0u);
    EXPECT_GE(g_CwNet.blocked_accepts.load(), 1u);
    LoginPeer(&good, port, "Redozo,DL1ABC"); // from 127.0.0.1
    EXPECT_EQ(CountContaining(TakeLog(), "neither CwNet nor HTTP (first byte 0x16), closed; address blocked for 60 s"), 1);
    // The block table belongs to the server thread: read it once that has stopped.
    CwNet_Stop();
    const uint8_t nine[4] = {127, 0, 0, 9};
    // The entry is still there after the stop, which is what allows reading the table without the
    // thread.
    EXPECT_EQ(CwNet_IsTempBlocked(nine), 1);
}

// A flood of silent connections from a few addresses: each new one evicts the
// oldest, and an address whose peers go that way again and again, never
// sending a byte, is blocked, so the slots are free for a real client again.
// Peers that send something (a log-in on its way, a request) never count.
TEST_F(CwNetServerThread, AnAddressWhoseSilentPeersAreEvictedAgainAndAgainIsBlocked)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TakeLog();
    // Holds every peer until the test ends. Its sockets stay open on this side, so each close seen
    // below came from the server.
    std::vector<std::unique_ptr<TestPeer>> flood;
    for (int i = 0; i < 3 + 8; ++i) { // three take the slots, eight are evicted
        flood.emplace_back(new TestPeer);
        ASSERT_TRUE(flood.back()->Connect(port, 9));
        if (i < 3) {
            ASSERT_TRUE(WaitUntil([i] { return g_CwNet.clients.load() == i + 1; }, 1000));
        } else {
            // From the fourth connection on, peer i pushes out peer i - 3: i = 3 evicts peer 0 and
            // i = 10 evicts peer 7. Waiting for each close keeps this order.
            ASSERT_TRUE(flood[(size_t)i - 3]->ClosedWithin(1000)) << "peer " << i - 3 << " evicted";
        }
    }
    EXPECT_EQ(g_CwNet.evictions.load(), 8u);
    const std::vector<std::string> log = TakeLog();
    EXPECT_EQ(CountContaining(log, "127.0.0.9 keeps taking slots without sending anything (8 connections in 2 s); "
                                   "address blocked for 60 s"), 1);
    TestPeer refused;
    ASSERT_TRUE(refused.Connect(port, 9));
    EXPECT_TRUE(refused.ClosedWithin(1000));
    EXPECT_GE(g_CwNet.blocked_accepts.load(), 1u);
    TestPeer good;
    LoginPeer(&good, port, "Redozo,DL1ABC"); // from 127.0.0.1

    // Peers that send part of a log-in before they are evicted are not silent:
    // seven more from .10 than a block needs leave it open.
    std::vector<std::unique_ptr<TestPeer>> talkers;
    const Bytes half = Frame(CMD_LOGIN, Text0("Redozo,DL1ABC"));
    for (int i = 0; i < 8 + 7; ++i) {
        talkers.emplace_back(new TestPeer);
        ASSERT_TRUE(talkers.back()->Connect(port, 10));
        // Two bytes are too few for a complete log-in, so the peer can still be evicted, but
        // enough to count as having spoken.
        ASSERT_TRUE(talkers.back()->Send(Bytes(half.begin(), half.begin() + 2)));
    }
    TestPeer last;
    ASSERT_TRUE(last.Connect(port, 10));
    // A peer from a blocked address is closed soon after it connects, so still being open after
    // 200 ms tells the two cases apart.
    EXPECT_FALSE(last.ClosedWithin(200)) << "an address whose peers spoke is not blocked";
    ASSERT_TRUE(last.Send(Frame(CMD_LOGIN, Text0("Redozo,DL1LST"))));
    EXPECT_NE(last.WaitFor(IsCmd(CMD_TEXT), 2000), nullptr);
}

// The blacklist is the web server's (it refuses a listed address's requests
// itself): a CwNet user behind a blacklisted address still logs in.
TEST_F(CwNetServerThread, BlacklistedAddressStillLogsInWithCwNet)
{
    const uint8_t lo[4] = {127, 0, 0, 1};
    CwNet_Blacklist(lo, "probing\x01");
    EXPECT_EQ(CwNet_IsBlacklisted(lo), 1);
    EXPECT_STREQ(g_CwNet.blacklist[0].reason, "probing_");
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer p;
    LoginPeer(&p, port, "Redozo,DL1ABC");
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 1; }, 1000));
}

TEST(CwNetBlacklist, SameAddressOnceAndAFullTableAddsNoMore)
{
    ResetNetwork();
    g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG;
    const uint8_t a[4] = {10, 1, 2, 3};
    // Without a reason the entry gets the placeholder text that the log line below shows.
    CwNet_Blacklist(a, nullptr);
    CwNet_Blacklist(a, "again");
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(CountContaining(log, "Blacklisted IP 10.1.2.3 (?reason?)"), 1);
    EXPECT_EQ(CountContaining(log, "Already blacklisted IP 10.1.2.3 tried again"), 1);
    int entries = 0;
    // An address of 0 marks a free entry.
    for (const BlacklistEntry &e : g_CwNet.blacklist)
        entries += e.ip.load() != 0;
    EXPECT_EQ(entries, 1);
    // The first address holds entry 0, so i = 1 up to CWNET_BLACKLIST_SIZE - 1 fills the table,
    // and the last five calls find it full.
    for (int i = 1; i < CWNET_BLACKLIST_SIZE + 5; ++i) {
        const uint8_t ip[4] = {10, 2, (uint8_t)(i >> 8), (uint8_t)i};
        CwNet_Blacklist(ip, std::string(100, 'r').c_str());
    }
    const uint8_t late[4] = {10, 2, (CWNET_BLACKLIST_SIZE + 2) >> 8, (uint8_t)(CWNET_BLACKLIST_SIZE + 2)};
    EXPECT_EQ(CwNet_IsBlacklisted(late), 0);
    // This is the address of i = 5, added while there was still room.
    const uint8_t early[4] = {10, 2, 0, 5};
    EXPECT_EQ(CwNet_IsBlacklisted(early), 1);
    // Entry 1 was given 100 characters; it keeps what fits and a terminating zero.
    EXPECT_EQ(strlen(g_CwNet.blacklist[1].reason), (size_t)CWNET_BLACKLIST_REASON_SIZE - 1);
    // There is no fixture here to clean up, and a full blacklist would otherwise stay for the
    // tests that follow.
    ResetNetwork();
}

TEST_F(CwNetServerThread, KeyingReachesTheRingAndAClosedClientsKeyingIsVoid)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer p;
    LoginPeer(&p, port, "Redozo,DL1ABC");
    ASSERT_TRUE(p.Send(Frame(CMD_KEYING, {0x80}))); // key down ... and gone
    ASSERT_TRUE(WaitUntil([] { return KeyingRxRing_Count(&g_KeyingRxRing) == 1; }, 2000));
    EXPECT_EQ(g_CwNet.onkey_index.load(), 1);
    const Message *announced = p.WaitFor(
        [](const Message &m) { return m.cmd == CMD_ONKEY && !m.payload.empty() && m.payload[0] == 1; }, 2000);
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(announced->payload, Cat({{1}, Text0("DL1ABC")}));
    const KeyingRxEntry &e = g_KeyingRxRing.entry[g_KeyingRxRing.read.load() & (KEYING_RING_SIZE - 1)];
    EXPECT_EQ(e.byte.load(), 0x80);
    EXPECT_TRUE(KeyingSession_IsLive(e.session.load())) << "the sender is logged in";
    p.Close();
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.onkey_index.load() == -1; }, 2000));
    // Its session has ended: the replay drops what it sent (and ends a mark
    // of it at once); nothing more goes into the ring for it.
    EXPECT_FALSE(KeyingSession_IsLive(e.session.load()));
    EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 1);
}

struct PeerKindCase {
    const char *name;
    bool announces; // the peer answers the offer with CMD_EXTENSIONS (key hold)
    int holds;      // the replay then counts on its "key still down"
};

// A peer of today's protocol reads byte 0 of the log-in answer and ignores the
// rest: it gets nothing but today's messages, and its marks keep today's
// safety cap; a peer that announces the key hold gets the same messages.
TEST_F(CwNetServerThread, APeerOfTodaysProtocolSeesNothingNewAndKeepsTheSafetyCap)
{
    const PeerKindCase cases[] = {{"today's protocol", false, 0}, {"announces the key hold", true, 1}};
    for (const PeerKindCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = StartServer();
        ASSERT_GT(port, 0);
        TestPeer p;
        LoginPeer(&p, port, "Redozo,DL1ABC");
        if (c.announces) {
            ASSERT_TRUE(p.Send(Frame(CMD_EXTENSIONS, {CWNET_EXT_KEYHOLD})));
        }
        ASSERT_TRUE(p.Send(Frame(CMD_KEYING, {0x80})));
        ASSERT_TRUE(p.Send(Frame(CMD_KEYHOLD, {})));
        ASSERT_TRUE(WaitUntil([] { return KeyingRxRing_Count(&g_KeyingRxRing) == 1; }, 2000));
        const Message *req = p.WaitFor(IsPing(0), 3000);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(g_KeyingRxRing.heartbeats.load(), c.holds);
        EXPECT_EQ(CwNet_ExtUsed(1), c.holds ? CWNET_EXT_KEYHOLD : 0);
        for (const Message &m : p.Messages()) {
            const bool today = m.cmd == CMD_LOGIN || m.cmd == CMD_TEXT || m.cmd == CMD_PING || m.cmd == CMD_ONKEY ||
                               m.cmd == CMD_AUDIO || m.cmd == CMD_SPECTRUM;
            EXPECT_TRUE(today) << "command " << m.cmd;
            if (m.cmd == CMD_LOGIN) {
                EXPECT_EQ(m.payload.size(), 3u) << "the log-in answer keeps its three bytes";
            }
        }
        p.Close();
        CwNet_Stop();
        KeyingStream_Clear();
    }
}

TEST_F(CwNetServerThread, UnusedKeyIsReleasedAfterTheHoldTime)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer p;
    LoginPeer(&p, port, "Redozo,DL1ABC");
    // The second byte has the top bit clear: the key is up again and then rests, while the client
    // stays connected.
    ASSERT_TRUE(p.Send(Frame(CMD_KEYING, {0x80, 0x24})));
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.onkey_index.load() == 1; }, 2000));
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.onkey_index.load() == -1; }, 3000));
    // 0xFF is the index -1 as one byte: nobody has the key.
    EXPECT_NE(p.WaitFor([](const Message &m) { return m.cmd == CMD_ONKEY && m.payload[0] == 0xFF; }, 1000), nullptr);
}

TEST_F(CwNetServerThread, BadInputNeverKeysAndIsDisconnected)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    // Three peers just fill the three slots, so none of them is closed by an eviction.
    TestPeer noise, huge, silent;
    ASSERT_TRUE(noise.Connect(port));
    ASSERT_TRUE(huge.Connect(port));
    ASSERT_TRUE(silent.Connect(port));
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    Bytes junk(4000);
    for (uint8_t &x : junk)
        x = (uint8_t)rng();
    junk[0] = 0x14; // keying without a login: dropped, and the stream goes on
    noise.Send(junk);
    huge.Send({0x90, 0xFF, 0xFF, 0x80, 0x80, 0x80}); // keying of 65535 bytes, then nothing
    // The limit includes the whole log-in time-out, for the case that nothing in the random bytes
    // ends the connection earlier.
    EXPECT_TRUE(noise.ClosedWithin(CWNET_LOGIN_TIMEOUT_MS + 3000));
    EXPECT_TRUE(huge.ClosedWithin(3000));
    EXPECT_TRUE(silent.ClosedWithin(3000));
    EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 0);
    EXPECT_EQ(g_CwNet.onkey_index.load(), -1);
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 0; }, 1000));
    // Bad input may cost a peer its connection but must not end the thread.
    EXPECT_EQ(CwNet_ThreadState(), CWNET_THREAD_RUNNING);
}

TEST_F(CwNetServerThread, HttpRequestIsClosedWhileHttpIsDisabled)
{
    const int port = StartServer();
    ASSERT_GT(port, 0);
    TestPeer p;
    ASSERT_TRUE(p.Connect(port));
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    p.Send(Bytes(req.begin(), req.end()));
    EXPECT_TRUE(p.ClosedWithin(1000));
    EXPECT_EQ(p.BytesReceived(), 0u);
}

TEST_F(CwNetServerThread, PortInUseEndsTheThreadWithTheBindFailure)
{
    TestListener busy; // on 127.0.0.1; the server binds every address of the port
    ASSERT_GT(busy.port, 0);
    // StartServer is not used here, since it would wait for a bound port that never comes.
    g_NetSettings.ListeningPort = busy.port;
    // The start succeeds although the port is taken; the failure shows only in the thread's state
    // and the last error.
    ASSERT_EQ(CwNet_Start(), 1);
    EXPECT_TRUE(WaitUntil([] { return CwNet_ThreadState() == CWNET_THREAD_TERMINATED; }, 2000));
    EXPECT_STREQ(CwNet_LastErrorText(), "Server: could not bind socket (Address already in use)");
    EXPECT_EQ(std::string(CwNet_StatusText()), "Server: terminated, no client connected, tx=0, rx=0 bytes");
}

TEST_F(CwNetServerThread, StopEndsTheThreadAndARoleChangeToo)
{
    ASSERT_GT(StartServer(), 0);
    EXPECT_EQ(CwNet_ThreadState(), CWNET_THREAD_RUNNING);
    CwNet_Stop();
    // A stop from outside leads to the state NONE, while a thread that ends by itself, as below,
    // stays visible as TERMINATED.
    EXPECT_EQ(CwNet_ThreadState(), CWNET_THREAD_NONE);
    EXPECT_EQ(CwNet_BoundPort(), 0);
    // Starting again shows that a stop leaves nothing behind that prevents a second run.
    ASSERT_GT(StartServer(), 0);
    g_NetSettings.Functionality = NET_OFF; // the thread notices its role is gone
    EXPECT_TRUE(WaitUntil([] { return CwNet_ThreadState() == CWNET_THREAD_TERMINATED; }, 1000));
}

} // namespace
