// The web server on the real server thread and its three slots: web
// listeners never hold every slot, a CwNet log-in takes the slot of the
// oldest web connection, and the web server's blacklist keeps nobody from a
// CwNet log-in (behind an SSH tunnel every peer is 127.0.0.1).
#include <gtest/gtest.h>

#include <string>

#include "net/cwnet_test_util.h"
#include "net/socket_peer.h"
#include "web/http_server.h"

using namespace cwnet_test;

namespace {

Bytes Raw(const std::string &s) { return Bytes(s.begin(), s.end()); }

const std::string kUpgrade = "GET /LiveAudio.ws?user=Redozo HTTP/1.1\r\nHost: station\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

class WebSlots : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        HttpSrv_InstallHooks();
        HttpSrv_ClearSessions();
        g_NetSettings.Functionality = NET_SERVER;
        g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_VERBOSE;
        ASSERT_TRUE(CwNet_Start());
        ASSERT_TRUE(WaitUntil([] { return CwNet_BoundPort() > 0; }, 2000));
        port_ = CwNet_BoundPort();
    }
    void TearDown() override { ResetNetwork(); }

    void Listen(TestPeer *p)
    {
        ASSERT_TRUE(p->Connect(port_));
        ASSERT_TRUE(p->Send(Raw(kUpgrade)));
        ASSERT_TRUE(WaitUntil([p] { p->ReadFor(10); return p->BytesReceived() > 0; }, 2000));
    }
    // A log-in that is answered with the welcome text.
    bool LogsIn(TestPeer *p, const char *who)
    {
        return p->Connect(port_) && p->Send(Frame(CMD_LOGIN, Text0(who))) &&
               p->WaitFor(IsCmd(CMD_TEXT), 3000) != nullptr;
    }
    int port_ = 0;
};

TEST_F(WebSlots, ACwNetLogInTakesTheSlotOfTheOldestWebListener)
{
    TestPeer w1, w2, w3, c1, browser, c2;
    Listen(&w1);
    Listen(&w2);
    // A third listener of the same address would leave no slot for a log-in.
    ASSERT_TRUE(w3.Connect(port_));
    ASSERT_TRUE(w3.Send(Raw(kUpgrade)));
    EXPECT_TRUE(w3.ClosedWithin(2000));
    ASSERT_TRUE(LogsIn(&c1, "Redozo,DL1AAA"));
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 3; }, 1000));
    // All slots taken: a browser gets none, and takes none from the listeners.
    ASSERT_TRUE(browser.Connect(port_));
    ASSERT_TRUE(browser.Send(Raw("GET /?user=Redozo HTTP/1.1\r\nHost: station\r\n\r\n")));
    EXPECT_TRUE(browser.ClosedWithin(3000));
    EXPECT_EQ(browser.BytesReceived(), 0u);
    EXPECT_FALSE(w1.ClosedWithin(50));
    // A second operator logs in: the oldest listener gives way.
    EXPECT_TRUE(LogsIn(&c2, "Redozo,DL1BBB"));
    EXPECT_TRUE(w1.ClosedWithin(1000));
    EXPECT_FALSE(w2.ClosedWithin(100));
    EXPECT_FALSE(c1.ClosedWithin(10));
}

TEST_F(WebSlots, TheWebBlacklistKeepsNobodyFromACwNetLogIn)
{
    TestPeer prober, web_again, client;
    ASSERT_TRUE(prober.Connect(port_));
    ASSERT_TRUE(prober.Send(Raw("GET /nope?user=Max HTTP/1.1\r\nHost: station\r\n\r\n")));
    const uint8_t lo[4] = {127, 0, 0, 1};
    ASSERT_TRUE(WaitUntil([&] { return CwNet_IsBlacklisted(lo) == 1; }, 2000));
    // Its web requests get nothing, on any connection ...
    ASSERT_TRUE(web_again.Connect(port_));
    ASSERT_TRUE(web_again.Send(Raw("GET /?user=Redozo HTTP/1.1\r\nHost: station\r\n\r\n")));
    EXPECT_TRUE(web_again.ClosedWithin(2000));
    EXPECT_EQ(web_again.BytesReceived(), 0u);
    // ... but the operator behind the same address logs in.
    EXPECT_TRUE(LogsIn(&client, "Redozo,DL1ABC"));
    EXPECT_TRUE(WaitUntil([] { return g_CwNet.conn[1].state.load() == CWNET_CONN_ACTIVE ||
                                      g_CwNet.conn[2].state.load() == CWNET_CONN_ACTIVE ||
                                      g_CwNet.conn[3].state.load() == CWNET_CONN_ACTIVE; }, 1000));
}

} // namespace
