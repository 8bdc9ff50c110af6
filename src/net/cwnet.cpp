// Network set-up, users and permissions, on-key arbitration and the texts of
// the network module; see cwnet.h.
#include "net/cwnet.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "audio/dsp.h"
#include "keyer/keyer_thread.h"
#include "keyer/keying_stream.h"
#include "keyer/timing_scope.h"
#include "net/cwnet_protocol.h"
#include "net/keying_session.h"
#include "net/net_settings.h"
#include "platform/net_socket.h"
#include "text/text.h"
#include "util/debuglog.h"

// Keeps the one shared network record and does the work around the network thread: starting and
// stopping it, hooking it to the keyer, checking users, deciding who holds the key and wording
// states for display. Start always passes through Stop, which runs Init when needed, then resets
// the counters and launches the thread that fits the configured role. Threads meet through atomics
// in the record: the error text is published by an index, and the key changes hands by
// compare-and-swap. Hooks have to be set before Start, because the network thread reads them
// without a lock.
CwNetContext g_CwNet;

// The sanitizers need far more stack than the thread itself does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CWNET_THREAD_STACK (1024 * 1024)
#else
#define CWNET_THREAD_STACK CWNET_THREAD_STACK_DEFAULT
#endif
#define CWNET_STOP_POLL_MS 10
#define CWNET_STOP_POLLS 20          // 200 ms, then the thread is abandoned
#define CWNET_IP_TEXT_SIZE 16        // "255.255.255.255"
#define CWNET_SMALL_TEXT_SIZE 48     // "NoCall #%d", "Other WINSOCK error, code %d"

// Set up at start by the modules built on top, read by the network thread
// afterwards (installed before the thread starts).
static CwNetHttpHooks s_http = {nullptr, nullptr, nullptr};
static CwNetEncoderHooks s_encoder = {nullptr, nullptr, nullptr, nullptr};

// The struct is copied, so the caller's own may be temporary, but the pointer itself must not be
// null. Single members may stay null.
void CwNet_SetHttpHooks(const CwNetHttpHooks *hooks) { s_http = *hooks; }
void CwNet_SetEncoderHooks(const CwNetEncoderHooks *hooks) { s_encoder = *hooks; }
const CwNetHttpHooks *CwNet_HttpHooks() { return &s_http; }
const CwNetEncoderHooks *CwNet_EncoderHooks() { return &s_encoder; }

// ------------------------------------------------------------------ errors

void CwNet_SetLastError(const char *format, ...)
{
    // Two buffers take turns: the text goes into the one that is not published, and only then does
    // the index move to it. From -1 (no error yet) or 1 the next buffer is 0, from 0 it is 1.
    CwNetContext *c = &g_CwNet;
    int next = c->error_index.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    va_list args;
    va_start(args, format);
    vsnprintf(c->error_text[next], CWNET_ERROR_SIZE, format, args);
    va_end(args);
    // Release order makes the finished text visible before the index that points to it; the
    // acquire load in CwNet_LastErrorText is the other half.
    c->error_index.store(next, std::memory_order_release);
}

// Returns a pointer into the published buffer, not a copy. The next error is written to the other
// buffer, but the one after that overwrites this text, so use it promptly.
const char *CwNet_LastErrorText()
{
    int i = g_CwNet.error_index.load(std::memory_order_acquire);
    if (i < 0 || i > 1 || !g_CwNet.error_text[i][0])
        return "no error";
    return g_CwNet.error_text[i];
}

// ------------------------------------------------------------ life cycle

static int64_t StopwatchNow()
{
    // A started stopwatch is just its start reading, so it can be kept in an atomic 64-bit word
    // and shared between threads. ElapsedMs turns such a word back into milliseconds.
    Stopwatch sw;
    Stopwatch_Start(&sw);
    return sw;
}

static int ElapsedMs(const std::atomic<int64_t> &start)
{
    // Works on a local copy, so the shared start reading is loaded once and not altered by the
    // measurement.
    Stopwatch sw = start.load(std::memory_order_relaxed);
    return Stopwatch_Millis(&sw);
}

// Puts the record into its idle state; Start and Stop call it only while the initialised flag is
// still 0. The wake descriptor is left alone on purpose: it starts at -1 in the declaration, and
// clearing it here would lose one that is already open.
void CwNet_Init()
{
    CwNetContext *c = &g_CwNet;
    c->initialised = 1;
    // -1 means that no error has been set, since 0 and 1 are both valid buffer numbers.
    c->error_index.store(-1, std::memory_order_relaxed);
    c->tx_fill = 0;
    c->loops.store(0, std::memory_order_relaxed);
    c->errors.store(0, std::memory_order_relaxed);
    for (std::atomic<int> &v : c->loop_intervals_us)
        v.store(0, std::memory_order_relaxed);
    c->total_sent.store(0, std::memory_order_relaxed);
    c->total_received.store(0, std::memory_order_relaxed);
    c->last_rx_length.store(0, std::memory_order_relaxed);
    c->rx_peak.store(0, std::memory_order_relaxed);
    c->hold.store(0, std::memory_order_relaxed);
    // The scope gets the address of the flag, not its value, so it follows later changes. That is
    // sound because the record is static and lives as long as the process.
    TimingScope_SetNetworkTroubleFlag(&c->hold); // scope channel 4 can show it
    for (int i = 0; i < CWNET_CONNECTIONS; ++i)
        CwNet_ClearConnection(i);
    // An address word of 0 marks a free entry in this table and in the temporary one below.
    for (BlacklistEntry &e : c->blacklist) {
        e.ip.store(0, std::memory_order_relaxed);
        e.reason[0] = '\0';
    }
    for (TempBlockEntry &e : c->temp_block) {
        e.ip.store(0, std::memory_order_relaxed);
        e.until.store(0, std::memory_order_relaxed);
    }
    c->evictions.store(0, std::memory_order_relaxed);
    c->blocked_accepts.store(0, std::memory_order_relaxed);
    c->link_silent.store(0, std::memory_order_relaxed);
    c->clients.store(0, std::memory_order_relaxed);
    c->onkey_index.store(-1, std::memory_order_relaxed);
    // Starts the hold clock at a real reading, so that CwNet_OnKeyHeldMs has a sensible start even
    // before anyone has keyed.
    c->onkey_sw.store(StopwatchNow(), std::memory_order_relaxed);
    c->link_state.store(0, std::memory_order_relaxed);
    c->reconnect_sw.store(StopwatchNow(), std::memory_order_relaxed);
    c->bound_port.store(0, std::memory_order_relaxed);
    c->dsp = &g_Dsp;
}

int CwNet_ThreadState() { return WorkerThread_State(&g_CwNet.worker); }

int CwNet_BoundPort() { return g_CwNet.bound_port.load(std::memory_order_relaxed); }

// The thread's loop condition. Besides the generation it compares the role setting, so changing
// the role ends the thread even if nobody has called CwNet_Stop yet.
int CwNet_ThreadMayRun(uint32_t generation, int role)
{
    const CwNetContext *c = &g_CwNet;
    return WorkerThread_MayRun(&c->worker, generation) &&
           g_NetSettings.Functionality.load(std::memory_order_relaxed) == role;
}

void CwNet_CountPass(Stopwatch *pass_sw)
{
    CwNetContext *c = &g_CwNet;
    // fetch_add returns the old count, so n is the number of this pass, starting at 1. With 8
    // places pass 1 goes to index 1, pass 8 to index 0, and pass 9 overwrites pass 1.
    uint32_t n = c->loops.fetch_add(1, std::memory_order_relaxed) + 1;
    c->loop_intervals_us[n % CWNET_LOOP_HISTORY].store(Stopwatch_LapMicros(pass_sw), std::memory_order_relaxed);
}

void CwNet_Stop()
{
    CwNetContext *c = &g_CwNet;
    if (!c->initialised)
        CwNet_Init();
    // Abandoned (blocked in the resolver, say): it ends by itself once it
    // sees its generation is no longer current.
    if (!WorkerThread_Stop(&c->worker))
        DebugPrint(DBG_WARNING | DBG_TIME, "Network thread did not end within %d ms.",
                   WORKER_STOP_POLL_MS * WORKER_STOP_POLLS);
    c->thread_id.store(0, std::memory_order_relaxed);
    c->bound_port.store(0, std::memory_order_relaxed);
    if (c->onkey_index.load(std::memory_order_relaxed) > 0)
        c->onkey_index.store(-1, std::memory_order_relaxed); // no client is left to hold it
    KeyingStream_SetOnKeyLatency(0);
    KeyingSession_End(); // nothing a client sent is replayed any more
    if (s_encoder.release)
        s_encoder.release();
}

int CwNet_Start()
{
    CwNetContext *c = &g_CwNet;
    if (!c->initialised)
        CwNet_Init();
    CwNet_Stop();
    c->loops.store(0, std::memory_order_relaxed);
    c->errors.store(0, std::memory_order_relaxed);
    c->total_sent.store(0, std::memory_order_relaxed);
    c->total_received.store(0, std::memory_order_relaxed);
    c->last_rx_length.store(0, std::memory_order_relaxed);
    c->rx_peak.store(0, std::memory_order_relaxed);
    c->error_index.store(-1, std::memory_order_relaxed);
    c->onkey_index.store(-1, std::memory_order_relaxed);
    c->conn[0].announced_onkey.store(-1, std::memory_order_relaxed);
    c->onkey_sw.store(StopwatchNow(), std::memory_order_relaxed);
    for (int i = 0; i < CWNET_CONNECTIONS; ++i)
        c->conn[i].state.store(CWNET_CONN_DISC, std::memory_order_relaxed);
    c->link_state.store(0, std::memory_order_relaxed);

    if (s_encoder.prepare) {
        char err[CWNET_ERROR_SIZE] = "";
        if (!s_encoder.prepare(err, (int)sizeof err))
            DebugPrint(DBG_INFO | DBG_TIME, "VorbisEncoder: %s", err);
    }

    const int role = g_NetSettings.Functionality.load(std::memory_order_relaxed);
    if (role != NET_CLIENT && role != NET_SERVER)
        return 0;
    KeyingSession_Begin(role); // the keyer's hooks act for this role from its next tick
    if (role == NET_CLIENT && c->wake_fd.load(std::memory_order_relaxed) < 0) {
        // Kept open for the whole run: the keyer tick may signal it at any time,
        // and a closed descriptor number could be reused by another file.
        int fd = NetWake_Open();
        if (fd >= 0)
            c->wake_fd.store(fd, std::memory_order_release);
    }

    WorkerBody fn = role == NET_CLIENT ? ClientThread : ServerThread;
    if (!WorkerThread_Start(&c->worker, "dv-net", CWNET_THREAD_STACK, fn, nullptr)) {
        CwNet_Stop();
        CwNet_SetLastError("CreateThread failed.");
        return 0;
    }
    return 1;
}

// ------------------------------------------------------------ keyer hooks

void CwNet_WakeClient() { NetWake_Signal(g_CwNet.wake_fd.load(std::memory_order_acquire)); }

// ------------------------------------------------------- users and keys

int CwNet_CheckUserIn(const char *list, const char *user)
{
    // An empty name is refused at once, so it can't match an empty entry in the list.
    if (!list || !user || !user[0])
        return -1;
    // Walks the list once and the first matching entry wins. In "anna:7,ben" the user anna gets 7,
    // ben gets 0 and carl gets -1. Callers must tell 0 (known, no rights) from -1 (unknown). The
    // comparison is exact, upper and lower case included.
    const char *p = list;
    while (*p) {
        // One entry: name up to ':', ',' or ' '.
        const char *name = p;
        while (*p && *p != ':' && *p != ',' && *p != ' ')
            ++p;
        const int name_len = (int)(p - name);
        int perms = 0; // an entry without ":bits" grants nothing
        if (*p == ':') {
            ++p;
            long v = 0;
            while (*p >= '0' && *p <= '9') {
                // Keeps the value within 31 bits: the largest v let through is 214748363, which
                // with a final 9 gives 2147483639. Further digits are skipped, not added.
                if (v < 0x7FFFFFFF / 10)
                    v = v * 10 + (*p - '0');
                ++p;
            }
            perms = (int)v;
        }
        // A comma followed by a blank yields an entry of length 0, which the length test passes
        // over. Comparing lengths first keeps "ann" from matching "anna".
        if (name_len > 0 && (int)strlen(user) == name_len && memcmp(user, name, (size_t)name_len) == 0)
            return perms;
        // Past the next comma or blank (anything after the number up to it is ignored).
        while (*p && *p != ',' && *p != ' ')
            ++p;
        // Steps over one separator, but not over the terminator, which has to end the outer loop.
        if (*p)
            ++p;
    }
    return -1;
}

int CwNet_CheckUser(const char *user)
{
    // Parses a local copy, so the text can't change under the parser while the interface thread
    // edits the setting.
    char list[NET_ACCEPT_USERS_SIZE];
    NetSettings_CopyText(list, (int)sizeof list, g_NetSettings.AcceptUsers, (int)sizeof g_NetSettings.AcceptUsers);
    return CwNet_CheckUserIn(list, user);
}

// Asks for the key on behalf of w: 0 is the local operator, 1..3 a client slot, -1 frees it. If
// slot 1 last keyed 400 ms ago, slot 2 is refused; from 1001 ms on it gets the key. Slot 1 itself
// is granted at once and its hold starts anew. A release with -1 waits for the hold time too,
// unlike CwNet_ReleaseKeyOf.
int CwNet_SetOnKey(int w)
{
    CwNetContext *c = &g_CwNet;
    if (w < -1 || w >= CWNET_CONNECTIONS)
        return 0;
    for (;;) {
        int cur = c->onkey_index.load(std::memory_order_acquire);
        if (w == cur) {
            // The holder keyed again: its hold time starts anew, so a key in
            // use is not handed over in the middle of a character.
            if (w >= 0)
                c->onkey_sw.store(StopwatchNow(), std::memory_order_relaxed);
            return 1;
        }
        // The local operator always wins; others only when the key is free or
        // its holder has not changed or used it for the hold time.
        if (w != 0 && cur != -1 && ElapsedMs(c->onkey_sw) <= CWNET_ONKEY_HOLD_MS)
            return 0;
        c->onkey_sw.store(StopwatchNow(), std::memory_order_relaxed);
        // The keyer and network threads may both get here. If the holder is no longer the one
        // judged above, the swap fails and the decision is taken again with the new holder.
        if (!c->onkey_index.compare_exchange_weak(cur, w, std::memory_order_acq_rel))
            continue;
        c->conn[0].announced_onkey.store(w, std::memory_order_relaxed);
        return 1;
    }
}

// For a slot that is closing, so no hold time applies. The swap succeeds only if this slot is
// still the holder, so a key that has passed to someone else stays with them; index 0 is ignored.
void CwNet_ReleaseKeyOf(int index)
{
    CwNetContext *c = &g_CwNet;
    int cur = index;
    if (index >= 1 && c->onkey_index.compare_exchange_strong(cur, -1, std::memory_order_acq_rel)) {
        c->onkey_sw.store(StopwatchNow(), std::memory_order_relaxed);
        c->conn[0].announced_onkey.store(-1, std::memory_order_relaxed);
    }
}

int CwNet_OnKeyHeldMs() { return ElapsedMs(g_CwNet.onkey_sw); }

int CwNet_GetLatency(int index)
{
    if (index < 0 || index >= CWNET_CONNECTIONS)
        return 0;
    return g_CwNet.conn[index].latency_ms.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------------ texts

int CwNet_ConnectionLog()
{
    return (g_NetSettings.DiagnosticFlags.load(std::memory_order_relaxed) &
            (CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_VERBOSE)) != 0;
}

int CwNet_Verbose() { return (g_NetSettings.DiagnosticFlags.load(std::memory_order_relaxed) & CWNET_DIAG_VERBOSE) != 0; }
int CwNet_TrafficLog() { return (g_NetSettings.DiagnosticFlags.load(std::memory_order_relaxed) & CWNET_DIAG_TRAFFIC) != 0; }

const char *CwNet_OnKeyName(int index)
{
    // One buffer per thread: the next call for another nameless slot on the same thread overwrites
    // it.
    thread_local char text[CWNET_SMALL_TEXT_SIZE];
    if (index == 0)
        return "The Sysop";
    if (index >= 1 && index < CWNET_CONNECTIONS) {
        const char *call = g_CwNet.conn[index].callsign;
        // The unsigned comparison lets a first byte above 127 count as a character. An empty
        // callsign, or one starting with a blank or control character, falls through to the
        // number, as in "NoCall #2".
        if ((unsigned char)call[0] > ' ')
            return call;
        snprintf(text, sizeof text, "NoCall #%d", index);
        return text;
    }
    return "-- nobody --";
}

const char *CwNet_ThreadStateText(int state)
{
    switch (state) {
    case CWNET_THREAD_NONE: return "not created";
    case CWNET_THREAD_LAUNCHED: return "launched";
    case CWNET_THREAD_RUNNING: return "running";
    case CWNET_THREAD_STOPPING: return "waiting for termination";
    case CWNET_THREAD_TERMINATED: return "terminated";
    default: return "invalid thread status";
    }
}

const char *CwNet_ConnStateText(int state)
{
    switch (state) {
    case CWNET_CONN_DISC: return "disc";
    case CWNET_CONN_LOGIN_TO_SEND:
    case CWNET_CONN_LOGIN_SENT: return "login";
    case CWNET_CONN_ACTIVE: return "active";
    case CWNET_CONN_HTTP: return "HTTP";
    default: return "???";
    }
}

uint32_t CwNet_PackIp(const uint8_t ip[4])
{
    // The casts come before the shifts, so a last byte of 128 or more does not run into the sign
    // bit of an int. The bytes 1, 2, 3, 4 become 0x04030201.
    return (uint32_t)ip[0] | ((uint32_t)ip[1] << 8) | ((uint32_t)ip[2] << 16) | ((uint32_t)ip[3] << 24);
}

void CwNet_UnpackIp(uint32_t packed, uint8_t ip[4])
{
    // Reverses CwNet_PackIp: the cast keeps the low 8 bits after each shift, so ip[0] comes from
    // the lowest byte.
    for (int i = 0; i < 4; ++i)
        ip[i] = (uint8_t)(packed >> (8 * i));
}

const char *CwNet_IpToText(const uint8_t ip[4])
{
    thread_local char text[CWNET_IP_TEXT_SIZE];
    snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// The result is in the buffer of CwNet_IpToText, so two addresses in a single print call would
// both show the one converted last.
const char *CwNet_PackedIpToText(uint32_t packed)
{
    uint8_t ip[4];
    CwNet_UnpackIp(packed, ip);
    return CwNet_IpToText(ip);
}

int CwNet_AppendPermissions(char *cursor, char *end, int bits)
{
    // Without room for even the terminator nothing is written, and the 0 leaves the caller's
    // cursor where it was.
    if (!cursor || end - cursor < 1)
        return 0;
    TextWindow w = {cursor, end};
    *cursor = '\0';
    if (bits & PERM_TALK)
        Text_Append(&w, "talk,");
    if (bits & PERM_TRANSMIT)
        Text_Append(&w, "transmit,");
    if (bits & PERM_RIG_CONTROL)
        Text_Append(&w, "control the rig,");
    // The first test keeps cursor[-1] inside the text when no bit was set. Bits 1 and 2 together
    // give "talk,transmit." and a return value of 14.
    if (w.cursor > cursor && w.cursor[-1] == ',')
        w.cursor[-1] = '.';
    return (int)(w.cursor - cursor);
}

struct SocketErrorName {
    int code;
    const char *text;
};

static const SocketErrorName kSocketErrors[] = {
    {10004, "Interrupted function call"},
    {10009, "Invalid socket descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files or sockets"},
    {10035, "Call of a WINSOCK function would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Socket type not supported"},
    {10044, "Socket not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "socket already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10059, "too many refs"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "loop detected"},
    {10063, "name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "not empty"},
    {10067, "Too many processes"},
    {10068, "Ran out of user quota"},
    {10069, "Ran out of disk quota"},
    {10070, "Stale handle reference"},
    {10071, "Item is remote"},
    {10091, "Network subsystem is unavailable"},
    {10092, "WINSOCK.DLL version out of range"},
    {10093, "WSAStartup not yet performed"},
    {10101, "Graceful shutdown in progress"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "non-recoverable error"},
    {11004, "valid name but no data"},
};

// The table knows WinSock numbers only. A code outside it, such as 111, comes back as "Other
// WINSOCK error, code 111".
const char *CwNet_SocketErrorText(int code)
{
    thread_local char text[CWNET_SMALL_TEXT_SIZE];
    // Callers may pass a negated code as functions return it; -10061 and 10061 give the same text.
    if (code < 0)
        code = -code;
    if (code == 0)
        return "ok";
    for (const SocketErrorName &e : kSocketErrors)
        if (e.code == code)
            return e.text;
    snprintf(text, sizeof text, "Other WINSOCK error, code %d", code);
    return text;
}

const char *CwNet_StatusText()
{
    thread_local char text[CWNET_STATUS_SIZE];
    const CwNetContext *c = &g_CwNet;
    TextWindow w = Text_Window(text);
    const int role = g_NetSettings.Functionality.load(std::memory_order_relaxed);
    const int st = CwNet_ThreadState();
    const long tx = c->total_sent.load(std::memory_order_relaxed);
    const int rx = (int)c->total_received.load(std::memory_order_relaxed);
    if (role == NET_CLIENT) {
        Text_Append(&w, "Client: ");
        const CwNetConnection *k = &c->conn[0];
        const char *ip = CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed));
        const int port = k->peer_port.load(std::memory_order_relaxed);
        if (st != CWNET_THREAD_RUNNING) {
            Text_Append(&w, CwNet_ThreadStateText(st));
        } else {
            switch (c->link_state.load(std::memory_order_relaxed)) {
            case CWNET_LINK_CONNECT: {
                // Until the address is resolved the peer is still empty: name the server as configured.
                char named[sizeof g_NetSettings.RemoteServerIP];
                NetSettings_CopyText(named, (int)sizeof named, g_NetSettings.RemoteServerIP,
                                     (int)sizeof g_NetSettings.RemoteServerIP);
                if (port != 0)
                    Text_Format(&w, "trying to connect server on %s:%d", ip, port);
                else if (named[0])
                    Text_Format(&w, "trying to connect server on %s", named);
                else
                    Text_Append(&w, "no server named yet (its URL on the 'Network' tab)");
                break;
            }
            case CWNET_LINK_CONNECTED:
                if (k->state.load(std::memory_order_acquire) == CWNET_CONN_ACTIVE) {
                    Text_Format(&w, "logged into %s:%d, tx=%ld, rx=%d, ping %d ms", ip, port, tx, rx,
                                k->latency_ms.load(std::memory_order_relaxed));
                    const int perms = k->permissions.load(std::memory_order_relaxed);
                    if (perms & (PERM_TALK | PERM_TRANSMIT | PERM_RIG_CONTROL)) {
                        Text_Append(&w, ", may ");
                        w.cursor += CwNet_AppendPermissions(w.cursor, w.end, perms);
                    }
                } else {
                    Text_Format(&w, "connected to %s:%d", ip, port);
                }
                break;
            case CWNET_LINK_WAITING:
                Text_Format(&w, "WAITING (%d s) before trying to re-connect",
                            (CWNET_RECONNECT_SHOWN_MS - ElapsedMs(c->reconnect_sw)) / 1000);
                if (c->link_silent.load(std::memory_order_relaxed))
                    Text_Format(&w, " (nothing received for %d s)", CWNET_CLIENT_SILENCE_MS / 1000);
                break;
            default: Text_Append(&w, CwNet_ThreadStateText(st)); break;
            }
        }
    } else if (role == NET_SERVER) {
        Text_Append(&w, "Server: ");
        Text_Append(&w, CwNet_ThreadStateText(st));
        Text_Append(&w, CwNet_NoTransmitHint()); // first: the rest may be cut
        const int n = c->clients.load(std::memory_order_relaxed);
        if (n > 0)
            Text_Format(&w, ", %d client%s", n, n > 1 ? "s" : "");
        else
            Text_Append(&w, ", no client connected");
        Text_Format(&w, ", tx=%ld, rx=%d bytes", tx, rx);
        if (st == CWNET_THREAD_RUNNING && KeyingStream_LatencyInUse() > 0)
            Text_Format(&w, ", keying latency %d ms", KeyingStream_LatencyInUse());
    } else {
        Text_Append(&w, "off");
    }
    return text;
}
