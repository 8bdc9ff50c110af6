// Who reaches the server and who may key: the listening address, the notice
// of a server on which nobody may transmit, the secret log-in over real
// sockets, and the one line each end writes when it loses the other.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cwnet_test_util.h"
#include "net/cwnet_auth.h"
#include "socket_peer.h"

using namespace cwnet_test;

namespace {

TEST(CwNetListenAddress, TheSettingsTextsAndWhatTheyMean)
{
    const struct {
        const char *text;
        int want;
        uint8_t ip[4];
    } cases[] = {
        {"", CWNET_LISTEN_ANY, {0, 0, 0, 0}},
        {"  ", CWNET_LISTEN_ANY, {0, 0, 0, 0}},
        {"*", CWNET_LISTEN_ANY, {0, 0, 0, 0}},
        {"0.0.0.0", CWNET_LISTEN_ANY, {0, 0, 0, 0}},
        {"127.0.0.1", CWNET_LISTEN_ONE, {127, 0, 0, 1}},
        {" 192.168.1.20 ", CWNET_LISTEN_ONE, {192, 168, 1, 20}},
        {"192.168.1", CWNET_LISTEN_BAD, {0, 0, 0, 0}},
        {"192.168.1.256", CWNET_LISTEN_BAD, {0, 0, 0, 0}},
        {"192.168.1.2.3", CWNET_LISTEN_BAD, {0, 0, 0, 0}},
        {"1.2.3.4:7355", CWNET_LISTEN_BAD, {0, 0, 0, 0}},
        {"0127.0.0.1", CWNET_LISTEN_BAD, {0, 0, 0, 0}},
        {"localhost", CWNET_LISTEN_BAD, {0, 0, 0, 0}}, // a mistyped address never means "every address"
        {"my-station", CWNET_LISTEN_BAD, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        uint8_t ip[4] = {0, 0, 0, 0};
        EXPECT_EQ(CwNet_ParseListenAddress(c.text, ip), c.want) << "'" << c.text << "'";
        if (c.want == CWNET_LISTEN_ONE) {
            EXPECT_EQ(memcmp(ip, c.ip, 4), 0) << c.text;
        }
    }
}

TEST(CwNetUsers, WhetherAnyoneMayTransmit)
{
    const struct {
        const char *list;
        int want;
    } cases[] = {
        {"Max:0,Redozo:5", 0}, {"Max:0,Redozo:7", 1}, {"Tx:2", 1},   {"Max:1 Tx:3", 1}, {"", 0},
        {"Max,Redozo", 0},     {"Tx:2x", 1},          {"Tx:4,Tx:2", 0}, // the first entry of a name counts
    };
    for (const auto &c : cases)
        EXPECT_EQ(CwNet_AnyTransmitUser(c.list), c.want) << c.list;
}

class CwNetServerAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        g_NetSettings.Functionality = NET_SERVER;
    }
    void TearDown() override { ResetNetwork(); }

    static int StartServer()
    {
        if (!CwNet_Start())
            return 0;
        WaitUntil([] { return CwNet_BoundPort() > 0 || CwNet_ThreadState() == CWNET_THREAD_TERMINATED; }, 2000);
        return CwNet_BoundPort();
    }

    // A connection to to_ip:port: 1 connected, 0 refused or failed.
    static int Reaches(const char *to_ip, int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Loopback(port);
        inet_pton(AF_INET, to_ip, &sa.sin_addr);
        const int ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
        close(fd);
        return ok;
    }
};

TEST_F(CwNetServerAccess, ListensOnTheAddressItIsGivenOnly)
{
    SetText(g_NetSettings.ListenAddress, sizeof g_NetSettings.ListenAddress, "127.0.0.2");
    const int port = StartServer();
    ASSERT_GT(port, 0) << CwNet_LastErrorText();
    EXPECT_TRUE(Reaches("127.0.0.2", port));
    EXPECT_FALSE(Reaches("127.0.0.1", port)); // another address of the same machine
    EXPECT_EQ(CountContaining(TakeLog(), "Server: listening on 127.0.0.2 port " + std::to_string(port) + " only"), 1);
    CwNet_Stop();
    // The default, as before: every address.
    g_NetSettings.ListenAddress[0] = '\0';
    const int any = StartServer();
    ASSERT_GT(any, 0);
    EXPECT_TRUE(Reaches("127.0.0.1", any));
    EXPECT_TRUE(Reaches("127.0.0.2", any));
}

TEST_F(CwNetServerAccess, AnAddressThatIsNoneEndsTheStartAndSaysSo)
{
    SetText(g_NetSettings.ListenAddress, sizeof g_NetSettings.ListenAddress, "127.0.0.1.5");
    ASSERT_EQ(CwNet_Start(), 1);
    EXPECT_TRUE(WaitUntil([] { return CwNet_ThreadState() == CWNET_THREAD_TERMINATED; }, 2000));
    EXPECT_STREQ(CwNet_LastErrorText(), "Server: listen address '127.0.0.1.5' is not an IPv4 address of this machine "
                                        "(a.b.c.d, or empty for every address)");
    EXPECT_EQ(CwNet_BoundPort(), 0);
}

TEST_F(CwNetServerAccess, AServerOnWhichNobodyMayTransmitSaysHowToChangeIt)
{
    SetText(g_NetSettings.AcceptUsers, sizeof g_NetSettings.AcceptUsers, "Max:0,Redozo:5");
    ASSERT_GT(StartServer(), 0);
    ASSERT_TRUE(WaitUntil([] { return CountContaining(TakeLog(), "Server: no user may transmit (Accepted Users "
                                                                 "\"Max:0,Redozo:5\")") == 1; }, 2000));
    const std::string status = CwNet_StatusText();
    EXPECT_EQ(status.rfind("Server: running - nobody may transmit: give a user :7 in Accepted Users, no client", 0), 0u)
        << status;
    EXPECT_LE(status.size(), (size_t)CWNET_STATUS_SIZE - 1);
    // The line follows the list at once.
    NetSettings_SetText(g_NetSettings.AcceptUsers, sizeof g_NetSettings.AcceptUsers, "Max:0,Redozo:7");
    EXPECT_EQ(std::string(CwNet_StatusText()).find("nobody may transmit"), std::string::npos);
}

TEST_F(CwNetServerAccess, ATransmitterOpenToEveryAddressWithoutASecretIsNamed)
{
    const struct {
        const char *address, *secrets;
        int warned;
    } cases[] = {{"", "", 1}, {"", "Redozo:abc", 0}, {"127.0.0.1", "", 0}};
    for (const auto &c : cases) {
        SetText(g_NetSettings.ListenAddress, sizeof g_NetSettings.ListenAddress, c.address);
        SetText(g_NetSettings.UserSecrets, sizeof g_NetSettings.UserSecrets, c.secrets);
        TakeLog();
        ASSERT_GT(StartServer(), 0);
        EXPECT_EQ(CountContaining(TakeLog(), "Server: user Redozo may transmit without a secret, on every address"),
                  c.warned)
            << "'" << c.address << "' '" << c.secrets << "'";
        CwNet_Stop();
    }
}

TEST_F(CwNetServerAccess, SecretLogInOverTheWire)
{
    SetText(g_NetSettings.UserSecrets, sizeof g_NetSettings.UserSecrets, "Redozo:long horse battery");
    const int port = StartServer();
    ASSERT_GT(port, 0);
    const struct {
        const char *secret;
        int granted;
    } cases[] = {{"long horse battery", 1}, {"long horse batter", 0}};
    for (const auto &c : cases) {
        TestPeer p;
        ASSERT_TRUE(p.Connect(port));
        ASSERT_TRUE(p.Send(Frame(CMD_LOGIN, Text0("Redozo,DL1ABC"))));
        const Message *ch = p.WaitFor(IsCmd(CMD_AUTH_CHALLENGE), 2000);
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(ch->payload.size(), 32u);
        Bytes proof(32);
        CwNetAuth_Proof(c.secret, ch->payload.data(), "Redozo", "DL1ABC", proof.data());
        ASSERT_TRUE(p.Send(Frame(CMD_AUTH_RESPONSE, proof)));
        if (c.granted) {
            const Message *login = p.WaitFor(IsCmd(CMD_LOGIN), 2000);
            ASSERT_NE(login, nullptr);
            EXPECT_EQ(login->payload[0], 7);
        } else {
            EXPECT_TRUE(p.ClosedWithin(2000));
            EXPECT_EQ(p.WaitFor(IsCmd(CMD_LOGIN), 0), nullptr);
        }
    }
}

TEST_F(CwNetServerAccess, ALoggedInClientThatVanishesIsNamedOnce)
{
    const int port = StartServer(); // no diagnostic flags: the line comes anyway
    ASSERT_GT(port, 0);
    TakeLog();
    {
        TestPeer p;
        ASSERT_TRUE(p.Connect(port));
        ASSERT_TRUE(p.Send(Frame(CMD_LOGIN, Text0("Redozo,DL1ABC"))));
        ASSERT_NE(p.WaitFor(IsCmd(CMD_TEXT), 2000), nullptr);
    } // closed, as the kernel does for a killed program
    std::vector<std::string> log;
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string &l : TakeLog())
            log.push_back(l);
        return g_CwNet.clients.load() == 0 && CountContaining(log, "lost user") > 0;
    }, 2000));
    EXPECT_EQ(CountContaining(log, "Server1: lost user Redozo (DL1ABC) at 127.0.0.1:"), 1);
    EXPECT_EQ(CountContaining(log, ": the peer closed the connection"), 1);
    // A peer that never logged in goes quietly (it was nobody).
    {
        TestPeer q;
        ASSERT_TRUE(q.Connect(port));
        ASSERT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 1; }, 2000));
    }
    ASSERT_TRUE(WaitUntil([] { return g_CwNet.clients.load() == 0; }, 2000));
    EXPECT_EQ(CountContaining(TakeLog(), "lost user"), 0);
}

} // namespace
