// The server thread: one listening socket, three client slots (connection
// records 1..3), a 20 ms socket wait per pass; the blacklist and the encoder
// feed. The thread alone touches the sockets, the slots, the shared buffers
// and the blacklist; see cwnet.h for what other threads read.
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_auth.h"
#include "net/cwnet_protocol.h"
#include "net/keying_session.h"
#include "net/net_settings.h"
#include "platform/net_socket.h"
#include "text/inet_text.h"
#include "text/text.h"
#include "util/debuglog.h"

#define SERVER_BACKLOG 3
#define SERVER_SEND_TIMEOUT_MS 20    // a full socket buffer may delay a send this long
#define SERVER_ACCEPTS_PER_PASS 64   // connections taken from the backlog per pass: drained,
                                     // so a real client's connection finds room in it
#define BAD_LINK_MIN_MS 40           // bad-connection simulation: hold/release periods 40..295 ms
#define BAD_LINK_SPREAD_MASK 255
#define SERVER_LISTEN_TEXT_SIZE 200  // "Server: can't listen on port %d (%s)" is cut to this
#define LINK_WATCH_MS 200            // how often the clients' sockets are asked for losses
// An address whose peers are closed for newcomers again and again without
// ever sending a byte is flooding the slots: blocked as a garbage sender is.
// A real client sends its log-in at once and reconnects 5 s after a close,
// a browser sends its request at once; neither comes near this.
#define SILENT_STRIKES 8             // silent peers of one address evicted ...
#define SILENT_WINDOW_MS 2000        // ... within this time
#define SILENT_TABLE_SIZE 64         // addresses followed at a time
// A newcomer that finds every slot taken by peers that identified
// themselves, web ones among them, waits this long outside the slots: if it
// opens with a CwNet log-in, the oldest web connection gives way to it.
#define WAITING_MS 1000
#define WAITING_PEEK_SIZE 512        // the first bytes a waiting newcomer is judged by

struct ServerState {
    uint32_t generation;
    int listen_fd;
    int slot_fd[CWNET_SERVER_SLOTS];
    int slots_changed;
    int onkey_seen;             // the on-key index at the end of the last pass
    Stopwatch slot_since[CWNET_SERVER_SLOTS]; // when each slot's peer was accepted
    // Bad-connection simulation.
    Stopwatch hold_sw;
    int hold_interval_ms;
    uint32_t random;
    Stopwatch link_sw;          // the last look at the clients' sockets
    // The newcomer waiting for a web connection to give way (see WAITING_MS).
    int wait_fd;
    uint8_t wait_ip[4];
    int wait_port;
    Stopwatch wait_since;
    struct SilentStrikes {
        uint32_t ip;            // 0 = free
        int count;
        Stopwatch first;        // when the count began
    } silent[SILENT_TABLE_SIZE];
};

static void Log(int flags, const char *text) { DebugPrint(flags, "%s", text); }

// The running server's slots, for the queries of the web server (which runs
// inside this thread); null while no server thread runs its loop.
static thread_local ServerState *s_server = nullptr;

// ------------------------------------------------------------ blacklist

int CwNet_IsBlacklisted(const uint8_t ip[4])
{
    const uint32_t packed = CwNet_PackIp(ip);
    if (packed == 0)
        return 0;
    for (const BlacklistEntry &e : g_CwNet.blacklist)
        if (e.ip.load(std::memory_order_relaxed) == packed)
            return 1;
    return 0;
}

void CwNet_Blacklist(const uint8_t ip[4], const char *reason)
{
    const uint32_t packed = CwNet_PackIp(ip);
    BlacklistEntry *free_entry = nullptr;
    for (BlacklistEntry &e : g_CwNet.blacklist) {
        const uint32_t v = e.ip.load(std::memory_order_relaxed);
        if (v == packed && packed != 0) {
            if (CwNet_ConnectionLog())
                DebugPrint(DBG_INFO | DBG_TIME, "Already blacklisted IP %s tried again", CwNet_IpToText(ip));
            return;
        }
        if (v == 0 && !free_entry)
            free_entry = &e;
    }
    if (!free_entry || packed == 0)
        return; // the table is full (or 0.0.0.0, which marks a free entry)
    const char *r = reason ? reason : "?reason?";
    int n = 0;
    for (; r[n] && n < CWNET_BLACKLIST_REASON_SIZE - 1; ++n)
        free_entry->reason[n] = ((unsigned char)r[n] < 32 || (unsigned char)r[n] > 127) ? '_' : r[n];
    free_entry->reason[n] = '\0';
    free_entry->ip.store(packed, std::memory_order_relaxed);
    if (CwNet_ConnectionLog())
        DebugPrint(DBG_INFO | DBG_TIME, "Blacklisted IP %s (%s)", CwNet_IpToText(ip), free_entry->reason);
}

// ------------------------------------------------------------ temporary blocks

void CwNet_TempBlock(const uint8_t ip[4])
{
    const uint32_t packed = CwNet_PackIp(ip);
    if (packed == 0)
        return;
    Stopwatch now;
    Stopwatch_Start(&now);
    TempBlockEntry *slot = nullptr;
    for (TempBlockEntry &e : g_CwNet.temp_block) {
        const uint32_t ip_e = e.ip.load(std::memory_order_relaxed);
        if (ip_e == packed) {
            slot = &e; // blocked again: from now on
            break;
        }
        if (!slot || (slot->ip.load(std::memory_order_relaxed) != 0 &&
                      (ip_e == 0 || e.until.load(std::memory_order_relaxed) <
                                        slot->until.load(std::memory_order_relaxed))))
            slot = &e; // a free entry, else the one that ends first
    }
    slot->until.store(now + (Stopwatch)CWNET_TEMPBLOCK_MS * (UTL_COUNTER_FREQUENCY / 1000), std::memory_order_relaxed);
    slot->ip.store(packed, std::memory_order_relaxed);
}

int CwNet_IsTempBlocked(const uint8_t ip[4])
{
    const uint32_t packed = CwNet_PackIp(ip);
    if (packed == 0)
        return 0;
    Stopwatch now;
    Stopwatch_Start(&now);
    for (TempBlockEntry &e : g_CwNet.temp_block)
        if (e.ip.load(std::memory_order_relaxed) == packed) {
            if (now < e.until.load(std::memory_order_relaxed))
                return 1;
            e.ip.store(0, std::memory_order_relaxed); // over
        }
    return 0;
}

// ------------------------------------------------------------ users, listening address

int CwNet_ParseListenAddress(const char *text, uint8_t ip[4])
{
    if (!text)
        text = "";
    while (*text == ' ')
        ++text;
    int n = (int)strlen(text);
    while (n > 0 && text[n - 1] == ' ')
        --n;
    if (n == 0 || (n == 1 && text[0] == '*'))
        return CWNET_LISTEN_ANY;
    uint8_t b[4];
    int i = 0, parts = 0;
    while (parts < 4) {
        int v = 0, digits = 0;
        while (i < n && Text_IsDigit(text[i]) && digits < 4) {
            v = v * 10 + (text[i++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return CWNET_LISTEN_BAD;
        b[parts++] = (uint8_t)v;
        if (parts < 4) {
            if (i >= n || text[i] != '.')
                return CWNET_LISTEN_BAD;
            ++i;
        }
    }
    if (i != n)
        return CWNET_LISTEN_BAD;
    if ((b[0] | b[1] | b[2] | b[3]) == 0)
        return CWNET_LISTEN_ANY;
    memcpy(ip, b, 4);
    return CWNET_LISTEN_ONE;
}

// The name of the accepted-users entry at p into user (empty for an empty
// entry); returns the position after the entry.
static const char *NextListedName(const char *p, char user[CWNET_NAME_SIZE])
{
    while (*p == ',' || *p == ' ')
        ++p;
    const char *name = p;
    while (*p && *p != ':' && *p != ',' && *p != ' ')
        ++p;
    Text_CopyMax(user, CWNET_NAME_SIZE, name, (int)(p - name));
    while (*p && *p != ',' && *p != ' ')
        ++p;
    return p;
}

// A listed name looked up as a log-in would be: the first entry of a name
// is the one that counts.
static int MayTransmit(const char *list, const char *user)
{
    const int perms = user[0] ? CwNet_CheckUserIn(list, user) : -1;
    return perms > 0 && (perms & PERM_TRANSMIT);
}

int CwNet_AnyTransmitUser(const char *list)
{
    char user[CWNET_NAME_SIZE];
    for (const char *p = list ? list : ""; *p;) {
        p = NextListedName(p, user);
        if (MayTransmit(list, user))
            return 1;
    }
    return 0;
}

const char *CwNet_NoTransmitHint()
{
    if (g_NetSettings.Functionality.load(std::memory_order_relaxed) != NET_SERVER)
        return "";
    char list[NET_ACCEPT_USERS_SIZE];
    NetSettings_CopyText(list, (int)sizeof list, g_NetSettings.AcceptUsers, (int)sizeof g_NetSettings.AcceptUsers);
    return CwNet_AnyTransmitUser(list) ? "" : " - nobody may transmit: give a user :7 in Accepted Users";
}

// What the server says at its start about who may key: nobody (and how to
// change that), or users who may without a secret on an open address.
static void LogWhoMayTransmit(int listen_any)
{
    char list[NET_ACCEPT_USERS_SIZE], secrets[NET_USER_SECRETS_SIZE];
    NetSettings_CopyText(list, (int)sizeof list, g_NetSettings.AcceptUsers, (int)sizeof g_NetSettings.AcceptUsers);
    if (!CwNet_AnyTransmitUser(list)) {
        DebugPrint(DBG_WARNING | DBG_TIME | DBG_RUNLOG,
                   "Server: no user may transmit (Accepted Users \"%s\"): a desk logs in but cannot key. To let one "
                   "key, give its user the transmit right in 'Accepted Users' on the Network tab (AcceptUsers, for "
                   "example Redozo:7 for talk, transmit and rig control) and a secret (UserSecrets, for example "
                   "Redozo:several words); the desk sets the same secret as LoginSecret.",
                   list);
        return;
    }
    if (!listen_any)
        return;
    NetSettings_CopyText(secrets, (int)sizeof secrets, g_NetSettings.UserSecrets, (int)sizeof g_NetSettings.UserSecrets);
    for (const char *p = list; *p;) {
        char user[CWNET_NAME_SIZE], secret[CWNET_AUTH_SECRET_MAX];
        p = NextListedName(p, user);
        if (MayTransmit(list, user) && !CwNetAuth_SecretOf(secrets, user, secret, (int)sizeof secret))
            DebugPrint(DBG_WARNING | DBG_TIME | DBG_RUNLOG,
                       "Server: user %s may transmit without a secret, on every address of this machine: anyone "
                       "who can reach it and types that name keys the transmitter. Give %s a secret (UserSecrets), "
                       "or listen on 127.0.0.1 behind a tunnel (ListenAddress).",
                       user, user);
        CwNetAuth_Wipe(secret, (int)sizeof secret);
    }
    CwNetAuth_Wipe(secrets, (int)sizeof secrets);
}

// ------------------------------------------------------------ encoder feed

void CwNet_FeedEncoder()
{
    const CwNetEncoderHooks *h = CwNet_EncoderHooks();
    if (h->page_count) {
        const int next = h->page_count() + 1;
        for (CwNetConnection &k : g_CwNet.conn)
            if (!k.http_live_audio)
                k.next_ogg_page.store(next, std::memory_order_relaxed);
    }
    if (h->feed)
        h->feed(&g_CwNet);
}

// ------------------------------------------------------------ slots

static int SlotIndex(int s) { return s + 1; }

int CwNet_FreeSlots()
{
    const ServerState *S = s_server;
    if (!S)
        return 0;
    int n = 0;
    for (int fd : S->slot_fd)
        n += fd < 0;
    return n;
}

int CwNet_IsIdentified(int index)
{
    if (index < 1 || index > CWNET_SERVER_SLOTS)
        return 0;
    const CwNetConnection *k = &g_CwNet.conn[index];
    return k->identified || k->http_live_audio || k->state.load(std::memory_order_relaxed) == CWNET_CONN_HTTP;
}

void CwNet_SetIdentified(int index)
{
    if (index >= 1 && index <= CWNET_SERVER_SLOTS)
        g_CwNet.conn[index].identified = 1;
}

static void RecountClients(ServerState *S)
{
    int n = 0;
    for (int fd : S->slot_fd)
        if (fd >= 0)
            ++n;
    g_CwNet.clients.store(n, std::memory_order_relaxed);
    S->slots_changed = 0;
}

// Ends the replay of a client's stream with a key-up, timed from the arrival
// of its last keying byte to now.
static void EndClientStream(int index)
{
    int ms = Stopwatch_Millis(&g_CwNet.conn[index].keying_sw);
    if (ms < 0 || ms > KEYING_GIVE_NO_DURATION_MS)
        ms = 0; // no duration: the key goes up at once when the replay gets there
    KeyingSession_Receive(index, KeyingStream_MakeByte(0, ms));
}

// Frees a slot. A client that was on the key leaves it at once, and its
// session ends: nothing it sent is replayed any more, and a mark it was
// making ends at once.
static void FreeSlot(ServerState *S, int s)
{
    const int index = SlotIndex(s);
    CwNetConnection *k = &g_CwNet.conn[index];
    NetSock_Close(S->slot_fd[s]);
    S->slot_fd[s] = NET_SOCKET_INVALID;
    const CwNetHttpHooks *h = CwNet_HttpHooks();
    if (k->http_conn && h->release)
        h->release(index);
    k->http_conn = nullptr;
    k->close_request = 0;
    k->state.store(CWNET_CONN_DISC, std::memory_order_release);
    KeyingSession_SlotEnded(index);
    if (g_CwNet.onkey_index.load(std::memory_order_acquire) == index)
        CwNet_ReleaseKeyOf(index);
    S->slots_changed = 1;
}

// A peer that goes away: a logged-in user (or one whose log-in was under
// way) is always named with the reason, once, as its slot is freed; other
// peers only in the connection log.
static void DisconnectStep(int index, const char *reason)
{
    const CwNetConnection *k = &g_CwNet.conn[index];
    if (k->close_request)
        return;
    const int user = !k->http && (k->state.load(std::memory_order_relaxed) == CWNET_CONN_ACTIVE || k->auth_pending);
    if (user) {
        char name[CWNET_NAME_SIZE], call[CWNET_NAME_SIZE];
        int i = 0;
        for (; k->user_name[i] && i < CWNET_NAME_SIZE - 1; ++i)
            name[i] = (unsigned char)k->user_name[i] < 32 ? '_' : k->user_name[i];
        name[i] = '\0';
        for (i = 0; k->callsign[i] && i < CWNET_NAME_SIZE - 1; ++i)
            call[i] = (unsigned char)k->callsign[i] < 32 ? '_' : k->callsign[i];
        call[i] = '\0';
        // Information, not a warning: a desk that stops in order ends its link the same way.
        DebugPrint(DBG_INFO | DBG_TIME | DBG_RUNLOG, "Server%d: lost user %s (%s) at %s:%d: %s", index, name,
                   call[0] ? call : "no call", CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
                   k->peer_port.load(std::memory_order_relaxed), reason);
    }
    if (!CwNet_ConnectionLog())
        return;
    if (!user)
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: Disconnected by %s:%d", index,
                   CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
                   k->peer_port.load(std::memory_order_relaxed));
    const long rx = k->bytes_received.load(std::memory_order_relaxed);
    const long tx = k->bytes_sent.load(std::memory_order_relaxed);
    if (rx || tx)
        DebugPrint(DBG_INFO, "        %ld bytes rvcd, %ld sent.", rx, tx);
}

static void ReceiveSlot(ServerState *S, int s);
static void ServeSlot(ServerState *S, int s, const char *send_failure, int log_failure);

// A peer evicted without having sent anything counts against its address;
// SILENT_STRIKES of them within SILENT_WINDOW_MS block the address.
// Returns 1 when this eviction blocked it.
static int SilentStrike(ServerState *S, uint32_t packed)
{
    if (packed == 0)
        return 0;
    Stopwatch now;
    Stopwatch_Start(&now);
    const Stopwatch window = (Stopwatch)SILENT_WINDOW_MS * (UTL_COUNTER_FREQUENCY / 1000);
    ServerState::SilentStrikes *entry = nullptr;
    for (ServerState::SilentStrikes &e : S->silent) {
        if (e.ip == packed) {
            entry = &e;
            break;
        }
        // A free entry, else the one whose count began first.
        if (!entry || (entry->ip != 0 && (e.ip == 0 || e.first < entry->first)))
            entry = &e;
    }
    if (entry->ip != packed || now - entry->first > window) {
        entry->ip = packed;
        entry->count = 0;
        entry->first = now;
    }
    if (++entry->count < SILENT_STRIKES)
        return 0;
    entry->ip = 0;
    uint8_t ip[4];
    CwNet_UnpackIp(packed, ip);
    CwNet_TempBlock(ip);
    return 1;
}

// All slots taken: the slot of the oldest peer that has not identified
// itself, which is closed for the newcomer; -1 when every peer has. Before it
// goes, whatever it has sent is read, so a client whose log-in is on its way
// keeps its slot (and a peer sending garbage is found out and blocked).
static int EvictForNewcomer(ServerState *S)
{
    for (;;) {
        int oldest = -1;
        for (int s = 0; s < CWNET_SERVER_SLOTS; ++s)
            if (S->slot_fd[s] >= 0 && !CwNet_IsIdentified(SlotIndex(s)) &&
                (oldest < 0 || S->slot_since[s] < S->slot_since[oldest]))
                oldest = s;
        if (oldest < 0)
            return -1;
        CwNet_TxClear();
        ReceiveSlot(S, oldest);
        if (S->slot_fd[oldest] >= 0)
            ServeSlot(S, oldest, "ServerThread failed to 'send()'", 0);
        if (S->slot_fd[oldest] < 0)
            return oldest; // it went by itself (closed, refused, not a peer)
        if (CwNet_IsIdentified(SlotIndex(oldest)))
            continue;      // it just logged in: look again
        const CwNetConnection *k = &g_CwNet.conn[SlotIndex(oldest)];
        const uint32_t peer_ip = k->peer_ip.load(std::memory_order_relaxed);
        g_CwNet.evictions.fetch_add(1, std::memory_order_relaxed);
        if (CwNet_ConnectionLog())
            DebugPrint(DBG_INFO | DBG_TIME, "Server%d: %s:%d closed for a new connection (not logged in after %d ms)",
                       SlotIndex(oldest), CwNet_PackedIpToText(peer_ip), k->peer_port.load(std::memory_order_relaxed),
                       Stopwatch_Millis(&S->slot_since[oldest]));
        if (k->bytes_received.load(std::memory_order_relaxed) == 0 && SilentStrike(S, peer_ip))
            DebugPrint(DBG_WARNING | DBG_TIME,
                       "Server: %s keeps taking slots without sending anything (%d connections in %d s); address "
                       "blocked for %d s",
                       CwNet_PackedIpToText(peer_ip), SILENT_STRIKES, SILENT_WINDOW_MS / 1000, CWNET_TEMPBLOCK_MS / 1000);
        FreeSlot(S, oldest);
        return oldest;
    }
}

// Puts a new peer's socket into slot s (free), with a cleared record.
static void TakeSlot(ServerState *S, int s, int fd, const uint8_t ip[4], int port)
{
    const int index = SlotIndex(s);
    CwNetConnection *k = &g_CwNet.conn[index];
    const CwNetHttpHooks *h = CwNet_HttpHooks();
    if (k->http_conn && h->release)
        h->release(index);
    CwNet_ClearConnection(index);
    S->slot_fd[s] = fd;
    Stopwatch_Start(&S->slot_since[s]);
    k->peer_ip.store(CwNet_PackIp(ip), std::memory_order_relaxed);
    k->peer_port.store(port, std::memory_order_relaxed);
    k->connect_time = UtcNow();
    if (CwNet_ConnectionLog())
        DebugPrint(DBG_INFO | DBG_TIME, "Server: Accepted connection from %s:%d (no data yet)", CwNet_IpToText(ip),
                   port);
    const CwNetEncoderHooks *e = CwNet_EncoderHooks();
    if (e->page_count)
        k->next_ogg_page.store(e->page_count() + 1, std::memory_order_relaxed);
    S->slots_changed = 1;
}

// The slot of the web connection that has been there longest, -1 if none.
static int OldestWebSlot(const ServerState *S)
{
    int oldest = -1;
    for (int s = 0; s < CWNET_SERVER_SLOTS; ++s)
        if (S->slot_fd[s] >= 0 && g_CwNet.conn[SlotIndex(s)].http &&
            (oldest < 0 || S->slot_since[s] < S->slot_since[oldest]))
            oldest = s;
    return oldest;
}

static void CloseWaiting(ServerState *S)
{
    NetSock_Close(S->wait_fd);
    S->wait_fd = NET_SOCKET_INVALID;
}

static void AcceptConnections(ServerState *S)
{
    for (int i = 0; i < SERVER_ACCEPTS_PER_PASS; ++i) {
        uint8_t ip[4];
        int port = 0;
        const int fd = NetSock_Accept(S->listen_fd, ip, &port);
        if (fd < 0)
            return; // nothing more waiting (or a failed accept: nothing to keep)
        // The blacklist is the web server's: it refuses a listed address's
        // requests itself, so a CwNet user behind the same address (an SSH
        // tunnel makes every peer 127.0.0.1) still logs in.
        if (CwNet_IsTempBlocked(ip)) {
            g_CwNet.blocked_accepts.fetch_add(1, std::memory_order_relaxed);
            NetSock_Close(fd); // an address that gets no slot (now)
            continue;
        }
        int s = -1;
        for (int j = 0; j < CWNET_SERVER_SLOTS && s < 0; ++j)
            if (S->slot_fd[j] < 0)
                s = j;
        if (s < 0)
            s = EvictForNewcomer(S);
        if (s < 0 && OldestWebSlot(S) >= 0) {
            if (S->wait_fd >= 0)
                CloseWaiting(S); // the newest newcomer waits
            S->wait_fd = fd;
            memcpy(S->wait_ip, ip, 4);
            S->wait_port = port;
            Stopwatch_Start(&S->wait_since);
            continue;
        }
        if (s < 0) {
            NetSock_Close(fd); // every slot holds a peer that identified itself
            continue;
        }
        TakeSlot(S, s, fd, ip, port);
    }
}

// The waiting newcomer: into a slot that came free; or, once it has sent
// its first bytes and they open a CwNet log-in, into the slot of the oldest
// web connection, which gives way; otherwise (a browser, nothing within
// WAITING_MS) it is closed. Returns the slot it took with its first bytes
// received (to be served in this pass), else -1.
static int ServeWaiting(ServerState *S, int readable)
{
    if (S->wait_fd < 0)
        return -1;
    for (int s = 0; s < CWNET_SERVER_SLOTS; ++s)
        if (S->slot_fd[s] < 0) {
            TakeSlot(S, s, S->wait_fd, S->wait_ip, S->wait_port);
            S->wait_fd = NET_SOCKET_INVALID;
            return -1; // its bytes are read as any slot's
        }
    if (!readable) {
        if (Stopwatch_Millis(&S->wait_since) > WAITING_MS)
            CloseWaiting(S);
        return -1;
    }
    uint8_t first[WAITING_PEEK_SIZE];
    const int n = NetSock_Recv(S->wait_fd, first, (int)sizeof first);
    if (n == -NET_WSAEWOULDBLOCK)
        return -1;
    const int login = n > 0 && (first[0] & CWNET_HEADER_MASK) != CWNET_HEADER_MASK &&
                      (first[0] & CWNET_COMMAND_MASK) == CMD_LOGIN;
    const int s = login ? OldestWebSlot(S) : -1;
    if (s < 0) {
        CloseWaiting(S);
        return -1;
    }
    const int index = SlotIndex(s);
    const CwNetConnection *k = &g_CwNet.conn[index];
    if (CwNet_ConnectionLog())
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: web connection %s:%d closed for a CwNet log-in from %s", index,
                   CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
                   k->peer_port.load(std::memory_order_relaxed), CwNet_IpToText(S->wait_ip));
    g_CwNet.evictions.fetch_add(1, std::memory_order_relaxed);
    FreeSlot(S, s);
    TakeSlot(S, s, S->wait_fd, S->wait_ip, S->wait_port);
    S->wait_fd = NET_SOCKET_INVALID;
    // What it sent is this pass's receive of its slot.
    CwNetContext *c = &g_CwNet;
    c->total_received.fetch_add(n, std::memory_order_relaxed);
    CwNet_TxClear();
    CwNet_OnReceive(index, first, n);
    return s;
}

static void SendSlot(ServerState *S, int s, const char *failure, int log_failure)
{
    CwNetContext *c = &g_CwNet;
    const int n = c->tx_fill;
    if (n <= 0 || S->slot_fd[s] < 0)
        return;
    const int index = SlotIndex(s);
    CwNetConnection *k = &c->conn[index];
    const int sent = NetSock_Send(S->slot_fd[s], c->tx_area, n, SERVER_SEND_TIMEOUT_MS);
    if (sent == n) {
        c->total_sent.fetch_add(n, std::memory_order_relaxed);
        k->bytes_sent.fetch_add(n, std::memory_order_relaxed);
        if (CwNet_TrafficLog()) {
            char dump[INET_HEXDUMP_TRAFFIC_SIZE];
            INET_HexDump(dump, (int)sizeof dump, c->tx_area, n);
            DebugPrint(DBG_TX | DBG_TIME, "TX%d %s", index, dump);
        }
    } else {
        CwNet_SetLastError("%s", failure);
        if (log_failure)
            Log(DBG_ERROR | DBG_TIME, failure);
        if (sent > 0) {
            // Part of a message went out: the peer's parser is out of step
            // with the rest of the stream, so the connection cannot go on.
            c->total_sent.fetch_add(sent, std::memory_order_relaxed);
            k->bytes_sent.fetch_add(sent, std::memory_order_relaxed);
            k->close_request = 1;
        }
    }
    c->tx_fill = 0;
}

static void HandleClose(ServerState *S, int s)
{
    if (S->slot_fd[s] >= 0 && g_CwNet.conn[SlotIndex(s)].close_request)
        FreeSlot(S, s);
}

// Service step, send and close request of one slot; the transmit area may
// already hold the answers of this pass's receive.
static void ServeSlot(ServerState *S, int s, const char *send_failure, int log_failure)
{
    CwNet_Service(SlotIndex(s));
    SendSlot(S, s, send_failure, log_failure);
    HandleClose(S, s);
}

static void ReceiveSlot(ServerState *S, int s)
{
    CwNetContext *c = &g_CwNet;
    const int index = SlotIndex(s);
    const int n = NetSock_Recv(S->slot_fd[s], c->rx_buffer, CWNET_RX_BUFFER_SIZE);
    if (n == -NET_WSAECONNRESET || n == 0) {
        DisconnectStep(index, n == 0 ? "the peer closed the connection (program ended or stopped)"
                                     : "connection reset by the peer");
        FreeSlot(S, s);
        return;
    }
    if (n == -NET_WSAEWOULDBLOCK)
        return;
    if (n < 0) {
        if (CwNet_Verbose())
            DebugPrint(DBG_INFO | DBG_TIME, "Recv failed, IP %s (%s)",
                       CwNet_PackedIpToText(c->conn[index].peer_ip.load(std::memory_order_relaxed)),
                       CwNet_SocketErrorText(n));
        return;
    }
    c->last_rx_length.store(n, std::memory_order_relaxed);
    if (n > c->rx_peak.load(std::memory_order_relaxed))
        c->rx_peak.store(n, std::memory_order_relaxed);
    c->total_received.fetch_add(n, std::memory_order_relaxed);
    CwNet_OnReceive(index, c->rx_buffer, n);
}

static void BadLinkStep(ServerState *S)
{
    CwNetContext *c = &g_CwNet;
    if (!(g_NetSettings.DiagnosticFlags.load(std::memory_order_relaxed) & CWNET_DIAG_BAD_LINK)) {
        c->hold.store(0, std::memory_order_relaxed);
        return;
    }
    if (Stopwatch_Millis(&S->hold_sw) > S->hold_interval_ms) {
        S->random ^= S->random << 13; // xorshift32
        S->random ^= S->random >> 17;
        S->random ^= S->random << 5;
        S->hold_interval_ms = BAD_LINK_MIN_MS + (int)((S->random >> 7) & BAD_LINK_SPREAD_MASK);
        Stopwatch_Start(&S->hold_sw);
        c->hold.store(!c->hold.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

// Losses on a client's link, seen early: the server sends the receiver audio
// (8 kB/s) to every client, so its socket retransmits within seconds on a
// link that drops segments, long before a keying byte of the client is held
// up by one. The keying of the user on the key (or of any client while
// nobody is) then makes room for a lost segment at once.
static void WatchLinks(ServerState *S)
{
    if (Stopwatch_Millis(&S->link_sw) < LINK_WATCH_MS)
        return;
    Stopwatch_Start(&S->link_sw);
    const int holder = g_CwNet.onkey_index.load(std::memory_order_acquire);
    for (int s = 0; s < CWNET_SERVER_SLOTS; ++s) {
        const int index = SlotIndex(s);
        CwNetConnection *k = &g_CwNet.conn[index];
        NetLinkStats ls;
        if (S->slot_fd[s] < 0 || !k->identified || k->http || NetSock_LinkStats(S->slot_fd[s], &ls) != 0)
            continue;
        if (ls.retransmitted <= k->retrans_seen)
            continue;
        if (k->retrans_seen == 0)
            DebugPrint(DBG_INFO | DBG_TIME,
                       "Server%d: the link loses segments (retransmission time-out %d ms); remote keying "
                       "makes room for a lost one (%d ms).",
                       index, ls.rto_ms, KeyingStream_LossLatency(ls.rto_ms, ls.rtt_ms));
        k->retrans_seen = ls.retransmitted;
        if (holder == index || holder == -1)
            KeyingStream_LearnFromLoss(ls.rto_ms, ls.rtt_ms);
    }
}

static void CloseAll(ServerState *S)
{
    if (S->wait_fd >= 0)
        CloseWaiting(S);
    for (int s = 0; s < CWNET_SERVER_SLOTS; ++s)
        if (S->slot_fd[s] >= 0)
            FreeSlot(S, s);
    NetSock_Close(S->listen_fd);
    S->listen_fd = NET_SOCKET_INVALID;
    g_CwNet.clients.store(0, std::memory_order_relaxed);
    g_CwNet.bound_port.store(0, std::memory_order_relaxed);
}

static void EndThread(ServerState *S)
{
    CloseAll(S); // the worker's last act (its TERMINATED state) follows
}

static void StartFailure(ServerState *S, const char *text)
{
    CwNet_SetLastError("%s", text);
    if (CwNet_Verbose())
        Log(DBG_ERROR, text);
    EndThread(S);
}

static int OpenListener(ServerState *S)
{
    char text[SERVER_LISTEN_TEXT_SIZE];
    int rc = NetSock_OpenTcp();
    if (rc < 0) {
        snprintf(text, sizeof text, "Server: could not create socket (%s)", CwNet_SocketErrorText(rc));
        StartFailure(S, text);
        return 0;
    }
    S->listen_fd = rc;
    const int port = g_NetSettings.ListeningPort.load(std::memory_order_relaxed);
    char address[NET_ADDRESS_SIZE];
    NetSettings_CopyText(address, (int)sizeof address, g_NetSettings.ListenAddress, (int)sizeof g_NetSettings.ListenAddress);
    uint8_t ip[4] = {0, 0, 0, 0};
    const int where = CwNet_ParseListenAddress(address, ip);
    if (where == CWNET_LISTEN_BAD) {
        // Never every address instead: the operator asked for less.
        snprintf(text, sizeof text,
                 "Server: listen address '%s' is not an IPv4 address of this machine (a.b.c.d, or empty for every "
                 "address)", address);
        StartFailure(S, text);
        return 0;
    }
    rc = where == CWNET_LISTEN_ONE ? NetSock_Bind(S->listen_fd, ip, port) : NetSock_BindAny(S->listen_fd, port);
    if (rc < 0) {
        if (where == CWNET_LISTEN_ONE)
            snprintf(text, sizeof text, "Server: could not bind socket to %s:%d (%s)", CwNet_IpToText(ip), port,
                     CwNet_SocketErrorText(rc));
        else
            snprintf(text, sizeof text, "Server: could not bind socket (%s)", CwNet_SocketErrorText(rc));
        StartFailure(S, text);
        return 0;
    }
    rc = NetSock_Listen(S->listen_fd, SERVER_BACKLOG);
    if (rc < 0) {
        snprintf(text, sizeof text, "Server: can't listen on port %d (%s)", port, CwNet_SocketErrorText(rc));
        StartFailure(S, text);
        return 0;
    }
    const int bound = NetSock_LocalPort(S->listen_fd);
    g_CwNet.bound_port.store(bound > 0 ? bound : port, std::memory_order_relaxed);
    if (where == CWNET_LISTEN_ONE)
        DebugPrint(DBG_INFO | DBG_TIME, "Server: listening on %s port %d only", CwNet_IpToText(ip), bound > 0 ? bound : port);
    else
        DebugPrint(DBG_INFO | DBG_TIME, "Server: listening on every address of this machine, port %d",
                   bound > 0 ? bound : port);
    LogWhoMayTransmit(where != CWNET_LISTEN_ONE);
    return 1;
}

void ServerThread(WorkerThread *w, uint32_t generation, void *)
{
    CwNetContext *c = &g_CwNet;
    ServerState S;
    memset(&S, 0, sizeof S);
    S.generation = generation;
    S.listen_fd = NET_SOCKET_INVALID;
    S.onkey_seen = -1;
    S.wait_fd = NET_SOCKET_INVALID;
    for (int &fd : S.slot_fd)
        fd = NET_SOCKET_INVALID;
    S.random = 0x9E3779B9u ^ (uint32_t)ProgramClock_Millis();
    if (S.random == 0)
        S.random = 1;
    if (!WorkerThread_MayRun(w, generation))
        return; // stopped before it began
    c->thread_id.store((long)syscall(SYS_gettid), std::memory_order_relaxed);
    if (!OpenListener(&S))
        return;
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, "Server: thread running..");
    Stopwatch_Start(&S.hold_sw);
    Stopwatch_Start(&S.link_sw);
    Stopwatch pass_sw;
    Stopwatch_Start(&pass_sw);
    s_server = &S;

    while (CwNet_ThreadMayRun(S.generation, NET_SERVER)) {
        CwNet_CountPass(&pass_sw);
        CwNet_FeedEncoder();
        BadLinkStep(&S);
        WatchLinks(&S);
        const int onkey = c->onkey_index.load(std::memory_order_acquire);
        KeyingStream_SetOnKeyLatency(onkey >= 0 ? CwNet_GetLatency(onkey) : 0);

        NetPollEntry pe[2 + CWNET_SERVER_SLOTS];
        pe[0] = {S.listen_fd, NET_POLL_READ, 0};
        for (int s = 0; s < CWNET_SERVER_SLOTS; ++s)
            pe[1 + s] = {S.slot_fd[s], NET_POLL_READ, 0};
        pe[1 + CWNET_SERVER_SLOTS] = {S.wait_fd, NET_POLL_READ, 0};
        const int rc = NetSock_Poll(pe, 2 + CWNET_SERVER_SLOTS, CWNET_PASS_MS);
        KeyingSession_PassAwake();
        if (rc < 0) {
            const char *text = "ServerThread terminated after 'select()' failed";
            CwNet_SetLastError("%s", text);
            if (CwNet_Verbose())
                Log(DBG_ERROR | DBG_TIME, text);
            break;
        }
        if (rc == 0) {
            if (!c->hold.load(std::memory_order_relaxed))
                for (int s = 0; s < CWNET_SERVER_SLOTS; ++s)
                    if (S.slot_fd[s] >= 0) {
                        CwNet_TxClear();
                        ServeSlot(&S, s, "ServerThread failed to 'send()' after 'poll'", 1);
                    }
        } else {
            // The slots before the newcomers: what a peer has sent is read
            // before it can be evicted for a new connection.
            for (int s = 0; s < CWNET_SERVER_SLOTS; ++s) {
                CwNet_TxClear();
                if (S.slot_fd[s] >= 0 && (pe[1 + s].ready & NET_POLL_READ))
                    ReceiveSlot(&S, s);
                if (S.slot_fd[s] >= 0)
                    ServeSlot(&S, s, "ServerThread failed to 'send()'", 0);
            }
            if (pe[0].ready & NET_POLL_READ)
                AcceptConnections(&S);
        }
        const int fed = ServeWaiting(&S, rc > 0 && (pe[1 + CWNET_SERVER_SLOTS].ready & NET_POLL_READ));
        if (fed >= 0)
            ServeSlot(&S, fed, "ServerThread failed to 'send()'", 0); // the log-in's answer
        // A key not used for the hold time is free again.
        if (c->onkey_index.load(std::memory_order_acquire) != -1 && CwNet_OnKeyHeldMs() > CWNET_ONKEY_HOLD_MS)
            CwNet_SetOnKey(-1);
        // The local operator took the key from a client: the rest of that
        // client's keying is dropped, so its stream ends here.
        const int holder = c->onkey_index.load(std::memory_order_acquire);
        if (S.onkey_seen >= 1 && holder == 0)
            EndClientStream(S.onkey_seen);
        S.onkey_seen = holder;
        if (S.slots_changed)
            RecountClients(&S);
    }
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, "Server: Disconnected and thread terminated");
    if (s_server == &S)
        s_server = nullptr;
    EndThread(&S);
}
