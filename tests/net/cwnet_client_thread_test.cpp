// The client thread against a test server on a free loopback port: login,
// ping answers with the clock, keying sent on the keyer's wake-up, reconnect
// after the server went away, connect failure, and the address parsing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cwnet_test_util.h"
#include "socket_peer.h"

using namespace cwnet_test;

namespace {

struct AddressCase {
    const char *text;
    uint8_t ip[4];
    int port;
};

TEST(CwNetAddress, NumericAddressesAndPorts)
{
    // A port that is missing, empty or above 65535, such as 99999, gives the default port and
    // still returns 0. Spaces around the address are ignored.
    const AddressCase cases[] = {
        {"192.168.1.20:7000", {192, 168, 1, 20}, 7000},
        {"192.168.1.20", {192, 168, 1, 20}, CWNET_DEFAULT_PORT},
        {"10.0.0.1:", {10, 0, 0, 1}, CWNET_DEFAULT_PORT},
        {"10.0.0.1:99999", {10, 0, 0, 1}, CWNET_DEFAULT_PORT},
        {" 10.0.0.2 :8000", {10, 0, 0, 2}, 8000},
        {"10.7:8000", {10, 7, 0, 0}, 8000}, // fewer numbers: the rest stays 0
        {"localhost:1234", {127, 0, 0, 1}, 1234},
        {"localhost", {127, 0, 0, 1}, CWNET_DEFAULT_PORT},
    };
    for (const AddressCase &c : cases) {
        // No case expects these start values, so an output the parser leaves unwritten shows up.
        // For "10.7:8000" the last two bytes must really change from 9 to 0.
        uint8_t ip[4] = {9, 9, 9, 9};
        int port = -1;
        EXPECT_EQ(CwNet_ParseServerAddress(c.text, ip, &port), 0) << c.text;
        // Both sides are copied into Bytes because == on the arrays themselves would compare their
        // addresses.
        EXPECT_EQ(Bytes(ip, ip + 4), Bytes(c.ip, c.ip + 4)) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(CwNetAddress, UnresolvableNameKeepsTheOldAddress)
{
    uint8_t ip[4] = {1, 2, 3, 4};
    int port = 0;
    EXPECT_LT(CwNet_ParseServerAddress("no-such-host.invalid:7355", ip, &port), 0);
    EXPECT_EQ(Bytes(ip, ip + 4), Bytes({1, 2, 3, 4}));
    EXPECT_EQ(port, 7355);
}

// Each test sets the server address before CwNet_Start. The client runs in its own thread, so its
// state is polled with WaitUntil instead of being read right after an action.
class CwNetClientThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        g_NetSettings.Functionality = NET_CLIENT;
        g_NetSettings.DiagnosticFlags = CWNET_DIAG_VERBOSE;
    }
    void TearDown() override { ResetNetwork(); }

    void PointAt(int port)
    {
        snprintf(g_NetSettings.RemoteServerIP, sizeof g_NetSettings.RemoteServerIP, "127.0.0.1:%d", port);
    }

    // Accepts the client and reads its login message.
    static void AcceptLogin(TestListener *l, std::unique_ptr<TestPeer> *peer, int timeout_ms)
    {
        // A failed ASSERT leaves only this helper, not the calling test. StartLoggedIn therefore
        // wraps the call in ASSERT_NO_FATAL_FAILURE.
        const int fd = l->Accept(timeout_ms);
        ASSERT_GE(fd, 0);
        peer->reset(new TestPeer(fd));
        const Message *login = (*peer)->WaitFor(IsCmd(CMD_LOGIN), 2000);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->payload, Text0("Redozo,DL1ABC"));
    }

    // The client started against server and logged in; p is the server's end.
    void StartLoggedIn(TestListener *server, std::unique_ptr<TestPeer> *p)
    {
        // The listener must have its port before the client starts, because the port becomes part
        // of the address text the client connects to.
        ASSERT_GT(server->port, 0);
        PointAt(server->port);
        ASSERT_EQ(CwNet_Start(), 1);
        ASSERT_NO_FATAL_FAILURE(AcceptLogin(server, p, 2000));
        Welcome(p->get());
    }

    // Answers the login and returns once the client has processed it. The 7 sent here is the value
    // the first test expects in permissions.
    static void Welcome(TestPeer *p)
    {
        ASSERT_TRUE(p->Send(Cat({Frame(CMD_LOGIN, {7, 0, 0}),
                                 Frame(CMD_TEXT, Text0("Welcome Redozo. You may talk,transmit,control the rig."))})));
        ASSERT_TRUE(WaitUntil([] { return g_CwNet.conn[0].state.load() == CWNET_CONN_ACTIVE; }, 2000));
    }
};

TEST_F(CwNetClientThread, LogsInAnswersPingsAndSendsKeyingAtOnce)
{
    TestListener server;
    std::unique_ptr<TestPeer> p;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(&server, &p));
    EXPECT_EQ(g_CwNet.conn[0].permissions.load(), 7);
    const std::string want = "Client: logged into 127.0.0.1:" + std::to_string(server.port) + ", tx=";
    // rfind(want, 0) looks at position 0 only, so a result of 0 means the text starts with want.
    // What follows "tx=" is left open.
    EXPECT_EQ(std::string(CwNet_StatusText()).rfind(want, 0), 0u) << CwNet_StatusText();
    EXPECT_NE(std::string(CwNet_StatusText()).find(", may talk,transmit,control the rig."), std::string::npos);

    // The answer must bring back the 1 and the 5000000 of this request.
    ASSERT_TRUE(p->Send(Frame(CMD_PING, Ping(0, 1, 5000000, 0, 0))));
    const Message *answer = p->WaitFor(IsPing(1), 2000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->payload[1], 1);
    EXPECT_EQ(Get32(&answer->payload[4]), 5000000u);
    EXPECT_GE(Get32(&answer->payload[8]), 5000000u); // the client's clock now follows the server's

    // The keyer appends and wakes the thread.
    KeyingStream_Append(&g_KeyingTxRing, 1, 0);
    CwNet_WakeClient();
    const Message *k = p->WaitFor(IsKeyingBytes(), 2000);
    ASSERT_NE(k, nullptr);
    // Key state 1 with time 0 is the byte 0x80: the top bit is the key, the lower bits carry the
    // time.
    EXPECT_EQ(k->payload, Bytes({0x80}));
    EXPECT_EQ(KeyingTxRing_Count(&g_KeyingTxRing), 0);
}

TEST_F(CwNetClientThread, ReconnectsAfterTheServerClosed)
{
    TestListener server;
    std::unique_ptr<TestPeer> p;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(&server, &p));
    TakeLog();
    p->Close();
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.link_state.load() == CWNET_LINK_WAITING; }, 2000));
    EXPECT_EQ(std::string(CwNet_StatusText()).rfind("Client: WAITING (", 0), 0u) << CwNet_StatusText();
    // Said once, whatever the diagnostic flags; and the return too.
    const std::string lost = "Client: lost the server 127.0.0.1:" + std::to_string(server.port) +
                             ": the server closed the connection; trying again every 5 s.";
    EXPECT_EQ(CountContaining(TakeLog(), lost), 1);
    // Keying made while the link is down is stale: it must not key the
    // transmitter late after the reconnection; new keying goes through.
    KeyingStream_Append(&g_KeyingTxRing, 1, 0);
    std::unique_ptr<TestPeer> again;
    AcceptLogin(&server, &again, CWNET_RECONNECT_MS + 2000);
    Welcome(again.get());
    ASSERT_TRUE(WaitUntil([&] { return CountContaining(TakeLog(), "Client: logged into the server 127.0.0.1:" +
                                                                      std::to_string(server.port) + " again.") == 1; },
                          2000));
    EXPECT_EQ(again->WaitFor(IsKeyingBytes(), 300), nullptr);
    KeyingStream_Append(&g_KeyingTxRing, 0, 20);
    CwNet_WakeClient();
    const Message *k = again->WaitFor(IsKeyingBytes(), 2000);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->payload, Bytes({0x14}));
}

TEST_F(CwNetClientThread, ASilentServerIsGivenUpAfter3sAndTriedAgain)
{
    TestListener server;
    std::unique_ptr<TestPeer> p;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(&server, &p));
    // Drops the log lines of the login, so the count of 1 below covers the silence alone.
    TakeLog();
    // The path stalls: the connection stays open, nothing comes any more.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.link_state.load() == CWNET_LINK_WAITING; }, CWNET_CLIENT_SILENCE_MS + 1000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The silence began with the last bytes of the welcome, slightly before t0, so the measured
    // wait may come out a little short of the full time.
    EXPECT_GE(waited.count(), CWNET_CLIENT_SILENCE_MS - 100);
    const std::string status = CwNet_StatusText();
    EXPECT_EQ(status.rfind("Client: WAITING (", 0), 0u) << status;
    EXPECT_NE(status.find("(nothing received for 3 s)"), std::string::npos) << status;
    EXPECT_STREQ(CwNet_LastErrorText(), "ClientThread: nothing received from the server for 3 s");
    EXPECT_EQ(CountContaining(TakeLog(), ", link dead? Closing it."), 1);
    EXPECT_TRUE(p->ClosedWithin(1000)) << "the dead link is closed";
    std::unique_ptr<TestPeer> again;
    AcceptLogin(&server, &again, CWNET_RECONNECT_MS + 2000);
    Welcome(again.get());
    // A new login must also clear the reason for the last disconnection from the status text.
    EXPECT_EQ(std::string(CwNet_StatusText()).find("nothing received"), std::string::npos) << CwNet_StatusText();
}

TEST_F(CwNetClientThread, RefusedConnectionShowsTheErrorAndWaits)
{
    int port = 0;
    {
        // Opened just to obtain a free port number. It is copied out because the listener is
        // destroyed at the end of this block.
        TestListener gone;
        port = gone.port;
    } // closed: nothing listens there now
    PointAt(port);
    ASSERT_EQ(CwNet_Start(), 1);
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.link_state.load() == CWNET_LINK_WAITING; }, 2000));
    EXPECT_STREQ(CwNet_LastErrorText(), "ClientThread: could not connect (Connection refused)");
    const std::string status = CwNet_StatusText();
    EXPECT_EQ(status.rfind("Client: WAITING (", 0), 0u) << status;
    EXPECT_NE(status.find(" s) before trying to re-connect"), std::string::npos) << status;
    // The thread is still waiting for its next attempt here, so this also covers stopping in the
    // middle of that wait.
    CwNet_Stop();
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: not created");
}

TEST_F(CwNetClientThread, UnresolvableServerNameFailsTheAttempt)
{
    snprintf(g_NetSettings.RemoteServerIP, sizeof g_NetSettings.RemoteServerIP, "%s", "no-such-host.invalid:7355");
    ASSERT_EQ(CwNet_Start(), 1);
    // A name lookup can take seconds to fail, so the limit is longer than for a refused
    // connection.
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.link_state.load() == CWNET_LINK_WAITING; }, 5000));
    const std::string err = CwNet_LastErrorText();
    // Only the start is compared, since the reason in the parentheses depends on the system's
    // resolver.
    EXPECT_EQ(err.rfind("ClientThread: could not connect (", 0), 0u) << err;
    EXPECT_EQ(err.find("Connection refused"), std::string::npos) << err; // nothing was connected to
}

} // namespace
