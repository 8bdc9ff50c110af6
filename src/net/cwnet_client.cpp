// The client thread: one TCP link to the server on connection record 0,
// reconnecting 5 s after a failure, a 20 ms socket wait per pass; and the
// server address parsing. The thread alone touches its socket, record 0 and
// the shared buffers. The keyer tick wakes it through the wake event when it
// has appended keying bytes, so a key edge leaves at once.
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/keying_session.h"
#include "net/net_settings.h"
#include "platform/net_socket.h"
#include "rig/remote_rig.h"
#include "text/text.h"
#include "util/debuglog.h"
#include "text/inet_text.h"

#define CLIENT_CONNECT_TIMEOUT_MS 5000 // a connect attempt without an answer fails after this
#define CLIENT_SEND_TIMEOUT_MS 20      // a full socket buffer may delay a send this long
#define CLIENT_HOST_SIZE 80            // host part of the server address
#define BAD_LINK_MIN_MS 40             // bad-connection simulation: periods of 40..295 ms
#define BAD_LINK_SPREAD_MASK 255

// ------------------------------------------------------------ address

int CwNet_ParseServerAddress(const char *text, uint8_t ip[4], int *port)
{
    char host[CLIENT_HOST_SIZE];
    if (!text)
        text = "";
    while (*text == ' ')
        ++text;
    const char *colon = strrchr(text, ':');
    *port = CWNET_DEFAULT_PORT;
    if (colon) {
        int p = 0;
        if (Text_ParseInt(colon + 1, &p) > 0 && p > 0 && p <= 65535)
            *port = p;
    }
    Text_CopyMax(host, (int)sizeof host, text, colon ? (int)(colon - text) : -1);
    for (int n = (int)strlen(host); n > 0 && host[n - 1] == ' '; --n)
        host[n - 1] = '\0';
    // "1.2.3.4" (digits, then a full stop) is an address, never a name.
    int digits = 0;
    while (Text_IsDigit(host[digits]))
        ++digits;
    if (digits > 0 && host[digits] == '.') {
        uint8_t b[4] = {0, 0, 0, 0};
        const char *cursor = host;
        Text_ParseIPv4(&cursor, b);
        memcpy(ip, b, 4);
        return 0;
    }
    uint8_t b[4];
    const int rc = NetSock_ResolveIPv4(host, b);
    if (rc < 0)
        return rc;
    memcpy(ip, b, 4);
    return 0;
}

// ------------------------------------------------------------ the thread

struct ClientState {
    uint32_t generation;
    int fd;
    int connecting;               // a non-blocking connect is under way
    Stopwatch connect_sw;
    Stopwatch hold_sw;
    int hold_interval_ms;
    uint32_t random;
    int loss_told;                // the loss of the server (or a refused log-in) was logged
};

static void RestartReconnectWatch()
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    g_CwNet.reconnect_sw.store(sw, std::memory_order_relaxed);
}

static int ReconnectElapsedMs()
{
    Stopwatch sw = g_CwNet.reconnect_sw.load(std::memory_order_relaxed);
    return Stopwatch_Millis(&sw);
}

static void GoWaiting(ClientState *C)
{
    NetSock_Close(C->fd);
    C->fd = NET_SOCKET_INVALID;
    C->connecting = 0;
    g_CwNet.conn[0].state.store(CWNET_CONN_DISC, std::memory_order_release);
    g_CwNet.link_state.store(CWNET_LINK_WAITING, std::memory_order_relaxed);
    g_CwNet.link_silent.store(0, std::memory_order_relaxed);
    RemoteRig_SetDeskLink(RIG_DESK_OFFLINE, 0); // the radio at the site is not known meanwhile
    RestartReconnectWatch();
}

static const char *PeerIp() { return CwNet_PackedIpToText(g_CwNet.conn[0].peer_ip.load(std::memory_order_relaxed)); }
static int PeerPort() { return g_CwNet.conn[0].peer_port.load(std::memory_order_relaxed); }

// The link to the server ended under the client (closed, reset, failed):
// said once with the reason, whatever the diagnostic flags, and not again
// while the client tries to come back; a log-in the server ended is named as
// such. The return is logged too (LinkedPass).
static void LoseLink(ClientState *C, const char *reason)
{
    const int st = g_CwNet.conn[0].state.load(std::memory_order_relaxed);
    if (!C->loss_told) {
        if (st == CWNET_CONN_ACTIVE)
            DebugPrint(DBG_WARNING | DBG_TIME | DBG_RUNLOG,
                       "Client: lost the server %s:%d: %s; trying again every %d s.", PeerIp(), PeerPort(), reason,
                       CWNET_RECONNECT_MS / 1000);
        else
            DebugPrint(DBG_WARNING | DBG_TIME | DBG_RUNLOG,
                       "Client: the server %s:%d ended the link during the log-in (%s): user name not accepted "
                       "there, its secret not proven, or no free slot; trying again every %d s.",
                       PeerIp(), PeerPort(), reason, CWNET_RECONNECT_MS / 1000);
        C->loss_told = 1;
    }
    GoWaiting(C);
}

static void ConnectFailed(ClientState *C, int code)
{
    if (CwNet_Verbose())
        DebugPrint(DBG_ERROR | DBG_TIME, " .. failed: %s", CwNet_SocketErrorText(code));
    CwNet_SetLastError("ClientThread: could not connect (%s)", CwNet_SocketErrorText(code));
    GoWaiting(C);
}

static void Connected(ClientState *C)
{
    CwNetConnection *k = &g_CwNet.conn[0];
    C->connecting = 0;
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, " ..successfully connected to %s:%d", PeerIp(), PeerPort());
    // A new byte stream: whatever the parser held of the old one is void.
    k->parser_state = CWNET_PARSE_HEADER;
    k->count = k->length = 0;
    k->close_request = 0;
    Stopwatch_Start(&k->traffic_sw); // the server's silence is timed from here
    g_CwNet.link_silent.store(0, std::memory_order_relaxed);
    // Keying made while the link was down is stale: sent now it would key the
    // transmitter seconds or minutes late. The reader side of the ring is ours.
    KeyingSession_ClientFresh();
    // A new log-in: the server's offer comes anew.
    k->ext_offered = k->ext_used = k->ext_announced = 0;
    k->key_down_sent = 0;
    g_CwNet.link_state.store(CWNET_LINK_CONNECTED, std::memory_order_relaxed);
    k->state.store(CWNET_CONN_LOGIN_TO_SEND, std::memory_order_release);
}

// Link state 1: start a connection, or see whether the started one is up.
// Returns 0 when the thread must end (no socket could be made).
static int ConnectStep(ClientState *C)
{
    CwNetConnection *k = &g_CwNet.conn[0];
    if (C->connecting) {
        NetPollEntry pe = {C->fd, NET_POLL_WRITE, 0};
        const int rc = NetSock_Poll(&pe, 1, CWNET_PASS_MS);
        if (rc > 0) {
            const int result = NetSock_ConnectResult(C->fd);
            if (result == 0)
                Connected(C);
            else
                ConnectFailed(C, result);
        } else if (rc < 0) {
            ConnectFailed(C, rc);
        } else if (Stopwatch_Millis(&C->connect_sw) > CLIENT_CONNECT_TIMEOUT_MS) {
            ConnectFailed(C, -NET_WSAETIMEDOUT);
        }
        return 1;
    }
    // The texts are taken over at each attempt, so edits apply at the next one.
    NetSettings &n = g_NetSettings;
    NetSettings_CopyText(k->user_name, CWNET_NAME_SIZE, n.UserName, (int)sizeof n.UserName);
    NetSettings_CopyText(k->callsign, CWNET_NAME_SIZE, n.Callsign, (int)sizeof n.Callsign);
    char address[NET_TEXT_SIZE];
    NetSettings_CopyText(address, (int)sizeof address, n.RemoteServerIP, (int)sizeof n.RemoteServerIP);
    uint8_t ip[4];
    CwNet_UnpackIp(k->peer_ip.load(std::memory_order_relaxed), ip);
    int port = CWNET_DEFAULT_PORT;
    const int resolved = CwNet_ParseServerAddress(address, ip, &port); // a failure keeps the old address
    if (!CwNet_ThreadMayRun(C->generation, NET_CLIENT))
        return 1; // stopped while the resolver worked
    k->peer_ip.store(CwNet_PackIp(ip), std::memory_order_relaxed);
    k->peer_port.store(port, std::memory_order_relaxed);
    if (resolved < 0 && CwNet_PackIp(ip) == 0) {
        // Never resolved: 0.0.0.0 would reach this very machine, so the
        // attempt fails with the resolver's reason instead.
        ConnectFailed(C, resolved);
        return 1;
    }
    if (C->fd < 0) {
        const int fd = NetSock_OpenTcp();
        if (fd < 0) {
            CwNet_SetLastError("ClientThread: could not create socket (%s)", CwNet_SocketErrorText(fd));
            if (CwNet_Verbose())
                DebugPrint(DBG_ERROR | DBG_TIME, "%s", CwNet_LastErrorText());
            return 0;
        }
        C->fd = fd;
        // The keying is a thin stream: each of its few small messages is
        // waited for at the server, so a lost one must come again soon.
        NetSock_SetThinStream(fd);
    }
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, "Client: Trying to connect %s:%d ...", CwNet_IpToText(ip), port);
    const int rc = NetSock_ConnectStart(C->fd, ip, port);
    if (rc == 0) {
        Connected(C);
    } else if (rc == 1) {
        C->connecting = 1;
        Stopwatch_Start(&C->connect_sw);
    } else {
        ConnectFailed(C, rc);
    }
    return 1;
}

static void SendArea(ClientState *C, const char *failure)
{
    CwNetContext *c = &g_CwNet;
    const int n = c->tx_fill;
    if (n <= 0 || C->fd < 0)
        return;
    const int sent = NetSock_Send(C->fd, c->tx_area, n, CLIENT_SEND_TIMEOUT_MS);
    if (sent == n) {
        c->total_sent.fetch_add(n, std::memory_order_relaxed);
        c->conn[0].bytes_sent.fetch_add(n, std::memory_order_relaxed);
        if (CwNet_TrafficLog()) {
            char dump[INET_HEXDUMP_TRAFFIC_SIZE];
            INET_HexDump(dump, (int)sizeof dump, c->tx_area, n);
            DebugPrint(DBG_TX | DBG_TIME, "TX %s", dump);
        }
    } else {
        CwNet_SetLastError("%s", failure);
        if (sent > 0) {
            // Part of a message went out: the server's parser is out of step,
            // so the link starts afresh.
            c->total_sent.fetch_add(sent, std::memory_order_relaxed);
            GoWaiting(C);
        }
    }
    c->tx_fill = 0;
}

static void BadLinkStep(ClientState *C)
{
    CwNetContext *c = &g_CwNet;
    if (!(g_NetSettings.DiagnosticFlags.load(std::memory_order_relaxed) & CWNET_DIAG_BAD_LINK)) {
        c->hold.store(0, std::memory_order_relaxed);
        return;
    }
    if (Stopwatch_Millis(&C->hold_sw) > C->hold_interval_ms) {
        C->random ^= C->random << 13; // xorshift32
        C->random ^= C->random >> 17;
        C->random ^= C->random << 5;
        C->hold_interval_ms = BAD_LINK_MIN_MS + (int)((C->random >> 7) & BAD_LINK_SPREAD_MASK);
        Stopwatch_Start(&C->hold_sw);
        c->hold.store(!c->hold.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

static void Sleep20ms()
{
    struct timespec ts = {0, CWNET_PASS_MS * 1000000L};
    nanosleep(&ts, nullptr);
}

// A server sends audio and pings all the time; one that has sent nothing for
// 3 s is behind a dead path (a relay that stopped forwarding, a frozen
// server), which TCP alone may not notice for many minutes. Returns 1 when
// the link was given up.
static int LinkSilent(ClientState *C)
{
    CwNetConnection *k = &g_CwNet.conn[0];
    const int quiet_ms = Stopwatch_Millis(&k->traffic_sw);
    if (quiet_ms <= CWNET_CLIENT_SILENCE_MS)
        return 0;
    DebugPrint(DBG_WARNING | DBG_TIME, "Client: nothing received from %s:%d for %d ms, link dead? Closing it.", PeerIp(),
               PeerPort(), quiet_ms);
    CwNet_SetLastError("ClientThread: nothing received from the server for %d s", CWNET_CLIENT_SILENCE_MS / 1000);
    C->loss_told = 1; // that line says it; the return is logged
    GoWaiting(C);
    g_CwNet.link_silent.store(1, std::memory_order_relaxed);
    return 1;
}

// One pass with the link up: wait for the server or the keyer, then receive,
// service and send.
static void LinkedPass(ClientState *C, int wake_fd)
{
    CwNetContext *c = &g_CwNet;
    if (LinkSilent(C))
        return;
    NetPollEntry pe[2] = {{C->fd, NET_POLL_READ, 0}, {wake_fd, NET_POLL_READ, 0}};
    const int due = CwNet_ClientServiceDueMs(); // a tail or "key still down" goes out on time
    const int rc = NetSock_Poll(pe, 2, due > 0 ? due : 0);
    if (rc < 0) {
        DebugPrint(DBG_INFO | DBG_TIME, "Client: select() failed; closing socket, try later.");
        LoseLink(C, "waiting for the socket failed");
        return;
    }
    if (pe[1].ready & NET_POLL_READ)
        NetWake_Drain(wake_fd);
    if (!(pe[0].ready & NET_POLL_READ)) { // time-out, or only the keyer's wake-up
        CwNet_Service(0);
        SendArea(C, "ClientThread failed to send unsolicited data");
        return;
    }
    const int n = NetSock_Recv(C->fd, c->rx_buffer, CWNET_RX_BUFFER_SIZE);
    if (n == -NET_WSAEWOULDBLOCK)
        return;
    if (n < 0) {
        if (CwNet_Verbose())
            DebugPrint(DBG_ERROR | DBG_TIME, "Client: recv() failed (%s)", CwNet_SocketErrorText(n));
        char reason[CWNET_ERROR_SIZE];
        snprintf(reason, sizeof reason, "receive failed: %s", CwNet_SocketErrorText(n));
        LoseLink(C, reason);
        return;
    }
    if (n == 0) {
        if (CwNet_Verbose())
            DebugPrint(DBG_ERROR | DBG_TIME, "Client: recv() returned 0 (disconnected?)");
        LoseLink(C, "the server closed the connection");
        return;
    }
    c->last_rx_length.store(n, std::memory_order_relaxed);
    if (n > c->rx_peak.load(std::memory_order_relaxed))
        c->rx_peak.store(n, std::memory_order_relaxed);
    c->total_received.fetch_add(n, std::memory_order_relaxed);
    CwNet_OnReceive(0, c->rx_buffer, n);
    CwNet_Service(0);
    SendArea(C, "ClientThread failed to send response");
    if (C->loss_told && c->conn[0].state.load(std::memory_order_relaxed) == CWNET_CONN_ACTIVE) {
        DebugPrint(DBG_INFO | DBG_TIME | DBG_RUNLOG, "Client: logged into the server %s:%d again.", PeerIp(), PeerPort());
        C->loss_told = 0;
    }
}

void ClientThread(WorkerThread *w, uint32_t generation, void *)
{
    CwNetContext *c = &g_CwNet;
    ClientState C;
    memset(&C, 0, sizeof C);
    C.generation = generation;
    C.fd = NET_SOCKET_INVALID;
    C.random = 0x2545F491u ^ (uint32_t)ProgramClock_Millis();
    if (C.random == 0)
        C.random = 1;
    if (!WorkerThread_MayRun(w, generation))
        return; // stopped before it began
    c->thread_id.store((long)syscall(SYS_gettid), std::memory_order_relaxed);
    const int wake_fd = c->wake_fd.load(std::memory_order_acquire);
    c->link_state.store(CWNET_LINK_CONNECT, std::memory_order_relaxed);
    RemoteRig_SetDeskWake(CwNet_WakeClient);
    RemoteRig_SetDeskLink(RIG_DESK_OFFLINE, 0);
    RestartReconnectWatch();
    Stopwatch_Start(&C.hold_sw);
    Stopwatch pass_sw;
    Stopwatch_Start(&pass_sw);

    while (CwNet_ThreadMayRun(C.generation, NET_CLIENT)) {
        CwNet_CountPass(&pass_sw);
        BadLinkStep(&C);
        CwNet_TxClear();
        const int link = c->link_state.load(std::memory_order_relaxed);
        if (link == CWNET_LINK_CONNECT) {
            if (!ConnectStep(&C))
                break;
            if (c->link_state.load(std::memory_order_relaxed) == CWNET_LINK_CONNECTED) {
                // The log-in goes out at once: a server under a flood of
                // connections keeps a slot for a peer that has identified itself.
                CwNet_TxClear();
                CwNet_Service(0);
                SendArea(&C, "ClientThread failed to send unsolicited data");
            }
            continue; // the connect step waited its pass already
        }
        if (link == CWNET_LINK_WAITING && ReconnectElapsedMs() > CWNET_RECONNECT_MS) {
            c->link_state.store(CWNET_LINK_CONNECT, std::memory_order_relaxed);
            continue;
        }
        if (C.fd < 0 || link != CWNET_LINK_CONNECTED || c->hold.load(std::memory_order_relaxed)) {
            // While held the client neither receives nor sends: the system
            // queues the traffic, which is the latency being simulated.
            Sleep20ms();
            continue;
        }
        LinkedPass(&C, wake_fd);
    }
    NetSock_Close(C.fd);
    C.fd = NET_SOCKET_INVALID;
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, "Client: Disconnected and thread terminated");
    if (WorkerThread_Generation(w) == generation) { // an abandoned thread leaves the record to its successor
        c->conn[0].state.store(CWNET_CONN_DISC, std::memory_order_release);
        RemoteRig_SetDeskLink(RIG_DESK_NONE, 0);
    }
}
