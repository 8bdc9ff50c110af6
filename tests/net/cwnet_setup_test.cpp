// Accepted users, permission lists, on-key arbitration and the texts of the
// network module (status line, states, socket errors).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cwnet_test_util.h"
#include "platform/net_socket.h"
#include "net/cwnet.h"
#include "net/net_settings.h"

using namespace cwnet_test;

namespace {

// Checks the parts of the network module that need no running server thread: the user list, the
// permission and welcome texts, error and state names, the on-key rules and the status lines. The
// text and list functions are fed fixed inputs. The CwNetRecord tests work on the shared g_CwNet
// record instead, which the fixture resets around each test, and write its fields directly where
// the thread would. Elapsed time is set by moving a stopwatch's start into the past, not by
// sleeping. The last test opens real loopback sockets.
struct UserCase {
    const char *list, *user;
    // The permission bits of the user, or -1 for a name that is not accepted. 0 is a known user
    // without rights, so the two must not be mixed up.
    int expected;
};

TEST(CwNetUsers, ListLookup)
{
    const UserCase cases[] = {
        {"Max:0,Redozo:7", "Redozo", 7},
        {"Max:0,Redozo:7", "Max", 0},
        {"Max:0,Redozo:7", "Maxim", -1},   // whole names only
        {"Max:0,Redozo:7", "Ma", -1},
        {"Max:0,Redozo:7", "redozo", -1},  // case matters
        {"Max:0 Redozo:7", "Redozo", 7},   // blanks separate like commas
        {"Max:0  Redozo:5", "Redozo", 5},
        {"Max:0,Redozo:7", "", -1},
        {"", "Max", -1},                   // an empty list accepts nobody
        {"Max,Redozo:7", "Max", 0},        // no ":bits": nothing granted, but known
        {"Redozo:3,Max", "Max", 0},        // not the previous entry's value
        {"Max:0,,Redozo:6", "Redozo", 6},  // empty entries are skipped
        {"Max:0,,Redozo:6", "", -1},
        {"Max:12x,Redozo:7", "Redozo", 7}, // junk after a number ends at the separator
        {"Max:", "Max", 0},
        {"A:1,B:2,C:4", "C", 4},
    };
    // The message prints list and user, because the line number is the same for every row.
    for (const UserCase &c : cases)
        EXPECT_EQ(CwNet_CheckUserIn(c.list, c.user), c.expected) << "list '" << c.list << "' user '" << c.user << "'";
}

TEST(CwNetUsers, PermissionListsEndInAFullStop)
{
    const struct {
        int bits;
        const char *text;
    } cases[] = {
        {0, ""}, {1, "talk."}, {2, "transmit."}, {4, "control the rig."},
        {5, "talk,control the rig."}, {7, "talk,transmit,control the rig."},
    };
    for (const auto &c : cases) {
        char buf[64];
        // Takes the write position and the end of the buffer, and returns the number of characters
        // without the terminating zero.
        int n = CwNet_AppendPermissions(buf, buf + sizeof buf, c.bits);
        EXPECT_STREQ(buf, c.text) << c.bits;
        EXPECT_EQ(n, (int)strlen(c.text));
    }
    char tiny[8];
    // The full text for 7 has 30 characters; only seven and the zero fit here.
    CwNet_AppendPermissions(tiny, tiny + sizeof tiny, 7);
    EXPECT_EQ(strlen(tiny), sizeof tiny - 1); // cut, terminated
}

TEST(CwNetUsers, WelcomeText)
{
    char buf[CWNET_WELCOME_SIZE];
    CwNet_BuildWelcomeText("Redozo", 7, buf, sizeof buf);
    EXPECT_STREQ(buf, "Welcome Redozo. You may talk,transmit,control the rig.");
    CwNet_BuildWelcomeText("Redozo", 5, buf, sizeof buf);
    EXPECT_STREQ(buf, "Welcome Redozo. You may talk,control the rig.");
    // Without any right the whole second sentence is left out, not just its list.
    CwNet_BuildWelcomeText("Max", 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Welcome Max.");
    // The longest line asked for: 8 characters of greeting, 79 of name, 10 up to the list and 30
    // for all rights make 127. With the zero, CWNET_WELCOME_SIZE must be at least 128.
    std::string longest(79, 'u');
    CwNet_BuildWelcomeText(longest.c_str(), 7, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "Welcome " + longest + ". You may talk,transmit,control the rig.");
}

TEST(CwNetTexts, SocketErrors)
{
    // The sign does not matter: callers may pass the code as it is or as a negative return value.
    // The unknown code -99 below is shown as 99 too.
    EXPECT_STREQ(CwNet_SocketErrorText(-10061), "Connection refused");
    EXPECT_STREQ(CwNet_SocketErrorText(10048), "Address already in use");
    EXPECT_STREQ(CwNet_SocketErrorText(0), "ok");
    EXPECT_STREQ(CwNet_SocketErrorText(11001), "Host not found");
    EXPECT_STREQ(CwNet_SocketErrorText(10004), "Interrupted function call");
    EXPECT_STREQ(CwNet_SocketErrorText(11004), "valid name but no data");
    EXPECT_STREQ(CwNet_SocketErrorText(12345), "Other WINSOCK error, code 12345");
    EXPECT_STREQ(CwNet_SocketErrorText(-99), "Other WINSOCK error, code 99");
}

TEST(CwNetTexts, ErrnoMapsToTheWinSockNumbers)
{
    EXPECT_EQ(NetSock_ErrnoToWsa(ECONNREFUSED), 10061);
    EXPECT_EQ(NetSock_ErrnoToWsa(EADDRINUSE), 10048);
    EXPECT_EQ(NetSock_ErrnoToWsa(ECONNRESET), 10054);
    EXPECT_EQ(NetSock_ErrnoToWsa(EAGAIN), 10035);
    EXPECT_EQ(NetSock_ErrnoToWsa(ETIMEDOUT), 10060);
    EXPECT_EQ(NetSock_ErrnoToWsa(EHOSTUNREACH), 10065);
    // Every mapped errno has a text of its own.
    const int mapped[] = {EINTR, EBADF, EACCES, EINVAL, EMFILE, EINPROGRESS, EALREADY, ENOTSOCK, EMSGSIZE,
                          EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, ECONNABORTED, ENOBUFS, EISCONN, ENOTCONN, EPIPE};
    // The text for unknown codes begins with "Other", so finding this word means that an errno
    // leads to a number without a text.
    for (int e : mapped)
        EXPECT_EQ(std::string(CwNet_SocketErrorText(NetSock_ErrnoToWsa(e))).find("Other"), std::string::npos) << e;
}

TEST(CwNetTexts, StateNamesAndIp)
{
    EXPECT_STREQ(CwNet_ThreadStateText(0), "not created");
    EXPECT_STREQ(CwNet_ThreadStateText(2), "running");
    EXPECT_STREQ(CwNet_ThreadStateText(3), "waiting for termination");
    EXPECT_STREQ(CwNet_ThreadStateText(-1), "terminated");
    EXPECT_STREQ(CwNet_ThreadStateText(7), "invalid thread status");
    EXPECT_STREQ(CwNet_ConnStateText(1), "login");
    // States 1 and 2 are different steps of the log-in but share one name.
    EXPECT_STREQ(CwNet_ConnStateText(2), "login");
    EXPECT_STREQ(CwNet_ConnStateText(3), "active");
    EXPECT_STREQ(CwNet_ConnStateText(4), "HTTP");
    EXPECT_STREQ(CwNet_ConnStateText(5), "???");
    const uint8_t ip[4] = {192, 168, 1, 254};
    EXPECT_STREQ(CwNet_IpToText(ip), "192.168.1.254");
    // Packing and printing must agree on the byte order; four different bytes would reveal a swap.
    EXPECT_STREQ(CwNet_PackedIpToText(CwNet_PackIp(ip)), "192.168.1.254");
}

class CwNetRecord : public ::testing::Test {
protected:
    void SetUp() override { ResetNetwork(); }
    void TearDown() override { ResetNetwork(); }
};

TEST_F(CwNetRecord, OnKeyNames)
{
    // Index 0 is the local operator, the higher ones are client slots.
    EXPECT_STREQ(CwNet_OnKeyName(0), "The Sysop");
    EXPECT_STREQ(CwNet_OnKeyName(2), "NoCall #2");
    SetText(g_CwNet.conn[2].callsign, CWNET_NAME_SIZE, "DL1ABC");
    EXPECT_STREQ(CwNet_OnKeyName(2), "DL1ABC");
    // A callsign that begins with a blank counts as none, so the slot number is shown instead.
    SetText(g_CwNet.conn[3].callsign, CWNET_NAME_SIZE, " X");
    EXPECT_STREQ(CwNet_OnKeyName(3), "NoCall #3");
    EXPECT_STREQ(CwNet_OnKeyName(-1), "-- nobody --");
    // The slots end at 3. The first index past them must give the same text as -1 and not read
    // beyond the table.
    EXPECT_STREQ(CwNet_OnKeyName(4), "-- nobody --");
}

TEST_F(CwNetRecord, LastErrorText)
{
    EXPECT_STREQ(CwNet_LastErrorText(), "no error");
    CwNet_SetLastError("Server: could not bind socket (%s)", CwNet_SocketErrorText(10048));
    EXPECT_STREQ(CwNet_LastErrorText(), "Server: could not bind socket (Address already in use)");
    // The shorter text must replace the longer one completely.
    CwNet_SetLastError("second");
    EXPECT_STREQ(CwNet_LastErrorText(), "second");
}

TEST_F(CwNetRecord, LocalOperatorTakesTheKeyAtOnce)
{
    ASSERT_EQ(CwNet_SetOnKey(2), 1); // nobody on the key
    EXPECT_EQ(g_CwNet.onkey_index.load(), 2);
    EXPECT_EQ(g_CwNet.conn[0].announced_onkey.load(), 2);
    // Client 2 got the key a moment ago and its hold time has hardly begun, yet index 0 takes over
    // at once. A client would be turned down here.
    EXPECT_EQ(CwNet_SetOnKey(0), 1);
    EXPECT_EQ(g_CwNet.onkey_index.load(), 0);
    EXPECT_EQ(g_CwNet.conn[0].announced_onkey.load(), 0);
}

TEST_F(CwNetRecord, ClientsWaitForTheHoldTime)
{
    ASSERT_EQ(CwNet_SetOnKey(2), 1);
    // Sets the time since the last use of the key. With 300 ms the key is still held, with the
    // 1100 ms further down it is free to change hands.
    g_CwNet.onkey_sw.store(StartedMsAgo(300));
    EXPECT_EQ(CwNet_SetOnKey(1), 0); // client 2 holds it since 300 ms
    EXPECT_EQ(g_CwNet.onkey_index.load(), 2);
    EXPECT_EQ(CwNet_SetOnKey(-1), 0); // and the release waits too
    g_CwNet.onkey_sw.store(StartedMsAgo(1100));
    EXPECT_EQ(CwNet_SetOnKey(1), 1);
    EXPECT_EQ(g_CwNet.onkey_index.load(), 1);
    // Taking the key restarts the stopwatch; otherwise it would still show the 1100 ms set above.
    EXPECT_LT(CwNet_OnKeyHeldMs(), 1000);
}

TEST_F(CwNetRecord, UsingTheKeyKeepsIt)
{
    ASSERT_EQ(CwNet_SetOnKey(2), 1);
    g_CwNet.onkey_sw.store(StartedMsAgo(1100));
    // The call changes no holder, but it restarts the hold time. That is why the next two calls
    // fail although 1100 ms had passed before.
    EXPECT_EQ(CwNet_SetOnKey(2), 1); // the holder keys again
    EXPECT_EQ(CwNet_SetOnKey(1), 0);
    EXPECT_EQ(CwNet_SetOnKey(-1), 0);
    g_CwNet.onkey_sw.store(StartedMsAgo(1100));
    EXPECT_EQ(CwNet_SetOnKey(-1), 1);
    EXPECT_EQ(g_CwNet.onkey_index.load(), -1);
    // The key is free at this point, so only the index can be the reason for the refusal.
    EXPECT_EQ(CwNet_SetOnKey(7), 0); // no such connection
}

TEST_F(CwNetRecord, ReleaseOfAClosedSlot)
{
    ASSERT_EQ(CwNet_SetOnKey(3), 1);
    CwNet_ReleaseKeyOf(2); // not the holder: nothing
    EXPECT_EQ(g_CwNet.onkey_index.load(), 3);
    // Client 3 took the key just now, but this release does not wait for the hold time as
    // CwNet_SetOnKey(-1) does: a closed slot can no longer key.
    CwNet_ReleaseKeyOf(3);
    EXPECT_EQ(g_CwNet.onkey_index.load(), -1);
    ASSERT_EQ(CwNet_SetOnKey(0), 1);
    // The call must have no effect, even though index 0 does hold the key.
    CwNet_ReleaseKeyOf(0); // the local operator is no slot
    EXPECT_EQ(g_CwNet.onkey_index.load(), 0);
}

// The status texts follow the thread's state; no thread is needed to show
// them, so the state word (generation 0) is set directly.
void FakeThreadState(int state) { g_CwNet.worker.word.store((uint32_t)state); }

TEST_F(CwNetRecord, ClientStatusLines)
{
    g_NetSettings.Functionality = NET_CLIENT;
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: not created");
    FakeThreadState(CWNET_THREAD_RUNNING);
    // Before the address is resolved: the server as named, never "0.0.0.0:0".
    g_CwNet.conn[0].peer_ip.store(0);
    g_CwNet.conn[0].peer_port.store(0);
    g_CwNet.link_state.store(CWNET_LINK_CONNECT);
    NetSettings_SetText(g_NetSettings.RemoteServerIP, (int)sizeof g_NetSettings.RemoteServerIP, "radio.example:7355");
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: trying to connect server on radio.example:7355");
    NetSettings_SetText(g_NetSettings.RemoteServerIP, (int)sizeof g_NetSettings.RemoteServerIP, "");
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: no server named yet (its URL on the 'Network' tab)");
    const uint8_t ip[4] = {10, 0, 0, 9};
    g_CwNet.conn[0].peer_ip.store(CwNet_PackIp(ip));
    g_CwNet.conn[0].peer_port.store(7355);
    g_CwNet.link_state.store(CWNET_LINK_CONNECT);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: trying to connect server on 10.0.0.9:7355");
    g_CwNet.link_state.store(CWNET_LINK_CONNECTED);
    g_CwNet.conn[0].state.store(CWNET_CONN_LOGIN_SENT);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: connected to 10.0.0.9:7355");
    g_CwNet.conn[0].state.store(CWNET_CONN_ACTIVE);
    g_CwNet.conn[0].permissions.store(5);
    g_CwNet.conn[0].latency_ms.store(42);
    g_CwNet.total_sent.store(12);
    g_CwNet.total_received.store(3456);
    EXPECT_EQ(std::string(CwNet_StatusText()),
              "Client: logged into 10.0.0.9:7355, tx=12, rx=3456, ping 42 ms, may talk,control the rig.");
    g_CwNet.conn[0].permissions.store(0);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: logged into 10.0.0.9:7355, tx=12, rx=3456, ping 42 ms");
    g_CwNet.link_state.store(CWNET_LINK_WAITING);
    g_CwNet.reconnect_sw.store(StartedMsAgo(1200));
    EXPECT_EQ(std::string(CwNet_StatusText()), "Client: WAITING (4 s) before trying to re-connect");
    FakeThreadState(CWNET_THREAD_NONE);
}

TEST_F(CwNetRecord, ServerStatusLines)
{
    g_NetSettings.Functionality = NET_SERVER;
    FakeThreadState(CWNET_THREAD_RUNNING);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Server: running, no client connected, tx=0, rx=0 bytes");
    // The count has three forms: none, one in the singular, and more in the plural.
    g_CwNet.clients.store(1);
    g_CwNet.total_sent.store(100);
    g_CwNet.total_received.store(20);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Server: running, 1 client, tx=100, rx=20 bytes");
    g_CwNet.clients.store(3);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Server: running, 3 clients, tx=100, rx=20 bytes");
    // The counts and totals stay readable after the thread has ended.
    FakeThreadState(CWNET_THREAD_TERMINATED);
    EXPECT_EQ(std::string(CwNet_StatusText()), "Server: terminated, 3 clients, tx=100, rx=20 bytes");
    FakeThreadState(CWNET_THREAD_NONE);
    g_NetSettings.Functionality = NET_OFF;
    EXPECT_EQ(std::string(CwNet_StatusText()), "off");
}

TEST_F(CwNetRecord, StartWithoutARoleStartsNoThread)
{
    g_NetSettings.Functionality = NET_OFF;
    EXPECT_EQ(CwNet_Start(), 0);
    EXPECT_EQ(CwNet_ThreadState(), CWNET_THREAD_NONE);
}

// The kernel's view of a connected socket's path, which the server reads to
// see a lossy link early: in milliseconds, nothing lost on loopback.
TEST(NetSocket, LinkStatsOfAConnectedSocketAndOfANonSocket)
{
    const uint8_t lo[4] = {127, 0, 0, 1};
    const int listener = NetSock_OpenTcp();
    ASSERT_GE(listener, 0);
    // Port 0 lets the system choose a free port, which NetSock_LocalPort reads back for the
    // connect.
    ASSERT_EQ(NetSock_Bind(listener, lo, 0), 0);
    ASSERT_EQ(NetSock_Listen(listener, 1), 0);
    const int client = NetSock_OpenTcp();
    // The connect is only started here and may still be under way, so any result that is not
    // negative will do.
    ASSERT_GE(NetSock_ConnectStart(client, lo, NetSock_LocalPort(listener)), 0);
    NetPollEntry pe = {listener, NET_POLL_READ, 0};
    // Waits until the connection has arrived, so the accept below does not depend on timing.
    ASSERT_EQ(NetSock_Poll(&pe, 1, 2000), 1);
    uint8_t ip[4];
    int port = 0;
    const int server = NetSock_Accept(listener, ip, &port);
    ASSERT_GE(server, 0);
    ASSERT_EQ(NetSock_Send(server, "ping", 4, 1000), 4);
    char buf[8];
    pe = {client, NET_POLL_READ, 0};
    ASSERT_EQ(NetSock_Poll(&pe, 1, 2000), 1);
    ASSERT_EQ(NetSock_Recv(client, buf, sizeof buf), 4);
    for (int s : {server, client}) {
        // Each start value fails one of the checks below (99 is not 0, -1 is under both lower
        // limits), so a call that reports success without filling the fields is noticed.
        NetLinkStats ls = {99, -1, -1};
        ASSERT_EQ(NetSock_LinkStats(s, &ls), 0);
        EXPECT_EQ(ls.retransmitted, 0u);
        EXPECT_GE(ls.rto_ms, 200) << "Linux's smallest time-out";
        EXPECT_LE(ls.rto_ms, 3000) << "milliseconds, not microseconds";
        EXPECT_GE(ls.rtt_ms, 0);
        EXPECT_LT(ls.rtt_ms, 100);
    }
    NetLinkStats ls;
    // A valid handle that is not a TCP socket: the query has to report an error instead of
    // figures.
    const int wake = NetWake_Open();
    ASSERT_GE(wake, 0);
    EXPECT_LT(NetSock_LinkStats(wake, &ls), 0);
    NetWake_Close(wake);
    for (int s : {server, client, listener})
        NetSock_Close(s);
}

} // namespace
