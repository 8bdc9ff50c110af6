// CwNet framing, parser, execution and service step; see cwnet_protocol.h.
#include "net/cwnet_protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audio/alaw.h"
#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/keying_session.h"
#include "net/cwnet_auth.h"
#include "net/net_settings.h"
#include "rig/band_scope.h"
#include "rig/remote_rig.h"
#include "text/text.h"
#include "util/debuglog.h"
#include "text/inet_text.h"

#define CWNET_AUDIO_CHUNK 256       // samples converted per step of the audio loop
#define CWNET_LOG_TEXT_MAX 200      // characters of a peer's text quoted in a reject line

// Kinds of rejected input, each logged once per connection.
enum {
    REJECT_HEADER = 1 << 0,     // header byte with both length bits set
    REJECT_EMPTY = 1 << 1,      // announced payload length 0
    REJECT_OVERSIZED = 1 << 2,  // payload beyond the stored 2048 bytes
    REJECT_UNKNOWN = 1 << 3,    // command code without a meaning
    REJECT_DIRECTION = 1 << 4,  // command the other side sends, not this one
    REJECT_PAYLOAD = 1 << 5,    // known command with a payload of the wrong size or content
    REJECT_NOT_CWNET = 1 << 6,  // first block carries a command a peer never starts with
    REJECT_LOGIN = 1 << 7,      // unknown user
    REJECT_GARBAGE = 1 << 8,    // first bytes neither CwNet nor HTTP
    REJECT_NO_SECRET = 1 << 9,  // client: the server asks for a secret that is not set here
};

// The radio's state as last sent to each connection (server slots), so that
// a change goes out once; the network thread alone uses them.
struct RigLinkState {
    int sent;                  // a state went out since the log-in
    uint32_t site_version;     // the site state's version then
    uint32_t answer_version;   // the slot's answer version then
    int ack_seq, result;       // the answer that went out with it
    RigState last;             // the site state that went out last
    int32_t last_ms;           // and when (server clock)
};
static RigLinkState s_rigLink[CWNET_CONNECTIONS];

static const char *const kHttpMethods[] = {"GET ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "HEAD "};

// ------------------------------------------------------------ small helpers

static CwNetConnection *Conn(int index) { return &g_CwNet.conn[index]; }
static int ValidIndex(int index) { return index >= 0 && index < CWNET_CONNECTIONS; }

static void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int32_t ServerClock() { return (int32_t)((uint32_t)ProgramClock_Millis() & 0x7FFFFFFFu); }

// A peer's text in a log line: printable bytes kept, the rest as "_".
static void Printable(const char *in, char *out, int size)
{
    int n = 0;
    for (; in[n] && n < size - 1; ++n)
        out[n] = ((unsigned char)in[n] < 32 || (unsigned char)in[n] == 127) ? '_' : in[n];
    out[n] = '\0';
}

static void PeerText(int index, char *out, int size)
{
    const CwNetConnection *k = Conn(index);
    snprintf(out, (size_t)size, "%s:%d", CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
             k->peer_port.load(std::memory_order_relaxed));
}

static void RejectOnce(int index, int kind, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void RejectOnce(int index, int kind, const char *format, ...)
{
    CwNetConnection *k = Conn(index);
    if (k->rejects_logged & kind)
        return;
    k->rejects_logged |= kind;
    char what[CWNET_ERROR_SIZE], peer[32];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    PeerText(index, peer, sizeof peer);
    if (index == 0)
        DebugPrint(DBG_WARNING | DBG_TIME, "Client: %s from %s", what, peer);
    else
        DebugPrint(DBG_WARNING | DBG_TIME, "Server%d: %s from %s", index, what, peer);
}

// ------------------------------------------------------------ transmit area

int CwNet_TxRoom() { return CWNET_TX_AREA_SIZE - g_CwNet.tx_fill; }

void CwNet_TxClear() { g_CwNet.tx_fill = 0; }

uint8_t *CwNet_AllocMessage(int command, int length)
{
    CwNetContext *c = &g_CwNet;
    if (length < 0 || length > CWNET_MAX_MESSAGE_PAYLOAD || command < 0 || command > CWNET_COMMAND_MASK)
        return nullptr;
    int header = 0;
    if (command != CMD_RAW)
        header = length == 0 ? 1 : (length <= 255 ? 2 : 3);
    if (header + length > CwNet_TxRoom())
        return nullptr;
    uint8_t *p = c->tx_area + c->tx_fill;
    if (command != CMD_RAW) {
        if (length == 0) {
            p[0] = (uint8_t)command;
        } else if (length <= 255) {
            p[0] = (uint8_t)(CWNET_HEADER_SHORT | command);
            p[1] = (uint8_t)length;
        } else {
            p[0] = (uint8_t)(CWNET_HEADER_LONG | command);
            p[1] = (uint8_t)(length & 0xFF);
            p[2] = (uint8_t)(length >> 8);
        }
    }
    c->tx_fill += header + length;
    if (length == 0)
        return nullptr;
    memset(p + header, 0, (size_t)length);
    return p + header;
}

int CwNet_SendText(const char *text)
{
    const int n = (int)strlen(text) + 1;
    uint8_t *p = CwNet_AllocMessage(CMD_TEXT, n);
    if (!p)
        return 0;
    memcpy(p, text, (size_t)n);
    return 1;
}

int CwNet_SendOnKey(const char *name)
{
    // The receiver takes payloads of 2..80 bytes: index, name, terminator.
    const int len = Text_StrLenMax(name, CWNET_NAME_SIZE - 2);
    uint8_t *p = CwNet_AllocMessage(CMD_ONKEY, len + 2);
    if (!p)
        return 0;
    p[0] = (uint8_t)(int8_t)g_CwNet.conn[0].announced_onkey.load(std::memory_order_relaxed);
    memcpy(p + 1, name, (size_t)len);
    return 1;
}

// ------------------------------------------------------------ connections

void CwNet_ClearConnection(int index)
{
    if (!ValidIndex(index))
        return;
    CwNetConnection *k = Conn(index);
    k->state.store(CWNET_CONN_DISC, std::memory_order_relaxed);
    k->peer_ip.store(0, std::memory_order_relaxed);
    k->peer_port.store(0, std::memory_order_relaxed);
    k->bytes_sent.store(0, std::memory_order_relaxed);
    k->bytes_received.store(0, std::memory_order_relaxed);
    k->blocks_received.store(0, std::memory_order_relaxed);
    k->http = 0;
    k->http_live_audio = 0;
    k->close_request = 0;
    Stopwatch_Start(&k->traffic_sw);
    k->connect_time = 0.0;
    Stopwatch_Start(&k->connect_sw);
    Stopwatch_Start(&k->keying_sw);
    k->user_name[0] = k->callsign[0] = k->onkey_name[0] = '\0';
    k->permissions.store(0, std::memory_order_relaxed);
    k->parser_state = CWNET_PARSE_HEADER;
    k->command = k->length = k->count = 0;
    k->payload[0] = 0;
    k->ping_countdown_ms = 0;
    k->t0 = k->t1 = k->t2 = 0;
    k->latency_ms.store(0, std::memory_order_relaxed);
    Stopwatch_Start(&k->ping_sw);
    k->announced_onkey.store(-1, std::memory_order_relaxed);
    // A new listener hears the receiver from now on, not the ring's backlog.
    k->input_read_index = g_CwNet.dsp ? g_CwNet.dsp->InputFifo.write_index.load(std::memory_order_acquire) : 0;
    k->spectrum_reader = SPECTRUM_READER_NEWEST; // a new client starts with the newest spectrum
    k->next_ogg_page.store(0, std::memory_order_relaxed);
    k->http_conn = nullptr;
    k->test_tone_phase = 0;
    k->rejects_logged = 0;
    k->identified = 0;
    k->first_bytes_seen = 0;
    k->heartbeats = 0;
    k->ext_offered = k->ext_used = k->ext_announced = 0;
    s_rigLink[index] = RigLinkState{};
    if (index >= 1)
        KeyingSession_SlotEnded(index); // a new peer in the slot: nothing of the old one is replayed
    k->key_down_sent = 0;
    Stopwatch_Start(&k->heartbeat_sw);
    k->rtt_floor_ms = 0;
    k->retrans_seen = 0;
    k->auth_pending = 0;
    CwNetAuth_Wipe(k->auth_nonce, (int)sizeof k->auth_nonce);
    k->auth_perms = 0;
    k->transmit_logins = 0;
}

int CwNet_BuildLoginText(const char *user, const char *callsign, char *out, int size)
{
    TextWindow w = Text_Window(out, (size_t)size);
    Text_AppendN(&w, user, CWNET_NAME_SIZE - 1);
    if (callsign && callsign[0]) {
        Text_AppendChar(&w, ',');
        Text_AppendN(&w, callsign, CWNET_NAME_SIZE - 1);
    }
    return (int)(w.cursor - out);
}

void CwNet_BuildWelcomeText(const char *user, int permissions, char *out, int size)
{
    TextWindow w = Text_Window(out, (size_t)size);
    Text_Format(&w, "Welcome %s.", user);
    if (permissions != 0) {
        Text_Append(&w, " You may ");
        w.cursor += CwNet_AppendPermissions(w.cursor, w.end, permissions);
    }
}

int CwNet_SmoothLatency(int latency_ms, int measured_ms)
{
    if (measured_ms >= latency_ms)
        return measured_ms;
    return latency_ms - (latency_ms - measured_ms) / 10;
}

// ------------------------------------------------------------ receive

// A browser's request may reach its blank line only in a later segment (the
// web server collects it), so the method word at the start decides.
static int LooksLikeHttp(const uint8_t *data, int length)
{
    int i = 0;
    while (i < length && data[i] == ' ')
        ++i;
    for (const char *m : kHttpMethods) {
        const int n = (int)strlen(m);
        if (length - i >= n && memcmp(data + i, m, (size_t)n) == 0)
            return 1;
    }
    return 0;
}

enum { FIRST_UNDECIDED = 0, FIRST_CWNET = 1, FIRST_HTTP = 2, FIRST_GARBAGE = -1 };

// What the first bytes of a server slot's peer can be. A CwNet client opens
// with its log-in (keying and the reserved command before a log-in are
// dropped, but they are CwNet); a browser with a method
// word, which may still be incomplete. Blanks and empty lines before a
// request decide nothing yet.
static int ClassifyFirstBytes(const uint8_t *data, int length)
{
    int i = 0;
    while (i < length && (data[i] == ' ' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    if (i == length)
        return FIRST_UNDECIDED;
    for (const char *m : kHttpMethods) {
        const int n = (int)strlen(m) < length - i ? (int)strlen(m) : length - i;
        if (memcmp(data + i, m, (size_t)n) == 0)
            return FIRST_HTTP;
    }
    if (i > 0)
        return FIRST_GARBAGE;
    const int b = data[0];
    if ((b & CWNET_HEADER_MASK) == CWNET_HEADER_MASK)
        return FIRST_GARBAGE;
    switch (b & CWNET_COMMAND_MASK) {
    case CMD_LOGIN: case CMD_KEYING: case CMD_RESERVED20: return FIRST_CWNET;
    default: return FIRST_GARBAGE;
    }
}

// Known commands that a server slot may receive, and that the client may.
static int KnownCommand(int cmd)
{
    switch (cmd) {
    case CMD_LOGIN: case CMD_PING: case CMD_TEXT: case CMD_ONKEY: case CMD_KEYING: case CMD_AUDIO:
    case CMD_RESERVED20: case CMD_SPECTRUM: case CMD_EXTENSIONS: case CMD_KEYHOLD: case CMD_AUTH_CHALLENGE:
    case CMD_AUTH_RESPONSE: case CMD_RIG_STATE: case CMD_RIG_SET: return 1;
    default: return 0;
    }
}

static int ForThisSide(int index, int cmd)
{
    switch (cmd) {
    case CMD_LOGIN: case CMD_PING: case CMD_RESERVED20: return 1;
    case CMD_KEYING: case CMD_EXTENSIONS: case CMD_KEYHOLD: case CMD_AUTH_RESPONSE: case CMD_RIG_SET: return index >= 1;
    case CMD_TEXT: case CMD_ONKEY: case CMD_AUDIO: case CMD_SPECTRUM: case CMD_AUTH_CHALLENGE: case CMD_RIG_STATE:
        return index == 0;
    default: return 0;
    }
}

// One payload byte of a streamed command, acted on as it arrives.
static void StreamByte(int index, CwNetConnection *k, uint8_t b)
{
    switch (k->command) {
    case CMD_KEYING:
        // Keying counts only from a logged-in user with the transmit right,
        // and only while that user is (or becomes) the one on the key.
        if (index >= 1 && k->state.load(std::memory_order_relaxed) == CWNET_CONN_ACTIVE &&
            (k->permissions.load(std::memory_order_relaxed) & PERM_TRANSMIT) && CwNet_SetOnKey(index)) {
            KeyingSession_Receive(index, b);
            KeyingSession_Heard(index, (k->ext_used & CWNET_EXT_KEYHOLD) != 0);
            Stopwatch_Start(&k->keying_sw);
        }
        break;
    case CMD_AUDIO:
        if (index == 0 && g_CwNet.dsp)
            DSP_PushNetworkSample(g_CwNet.dsp, (float)ALaw_Decode(b) / 32767.0f);
        break;
    case CMD_LOGIN: case CMD_RESERVED20: case CMD_SPECTRUM: case CMD_EXTENSIONS: case CMD_RIG_STATE:
    case CMD_RIG_SET: break;
    default:
        // A peer whose first block carries anything else is not a CwNet peer.
        if (index >= 1 && k->blocks_received.load(std::memory_order_relaxed) == 1 && !k->close_request) {
            RejectOnce(index, REJECT_NOT_CWNET, "command %d in the first block, closing", k->command);
            k->close_request = 1;
        }
        break;
    }
}

static void CompleteMessage(int index, CwNetConnection *k)
{
    const int stored = k->count < CWNET_PAYLOAD_MAX ? k->count : CWNET_PAYLOAD_MAX;
    k->payload[stored] = 0;
    if (k->length > CWNET_PAYLOAD_MAX)
        RejectOnce(index, REJECT_OVERSIZED, "command %d with %d payload bytes cut to %d", k->command, k->length,
                   CWNET_PAYLOAD_MAX);
    CwNet_Execute(index);
    k->parser_state = CWNET_PARSE_HEADER;
}

// The length is complete: a payload follows, or an empty message is dropped.
static void LengthDone(int index, CwNetConnection *k)
{
    if (k->length > 0) {
        k->parser_state = CWNET_PARSE_PAYLOAD;
    } else {
        RejectOnce(index, REJECT_EMPTY, "command %d with length 0 dropped", k->command);
        k->parser_state = CWNET_PARSE_HEADER;
    }
}

static void ParseByte(int index, CwNetConnection *k, uint8_t b)
{
    switch (k->parser_state) {
    case CWNET_PARSE_HEADER:
        k->command = b & CWNET_COMMAND_MASK;
        k->length = 0;
        k->count = 0;
        switch (b & CWNET_HEADER_MASK) {
        case 0x00: CompleteMessage(index, k); break;
        case CWNET_HEADER_SHORT: k->parser_state = CWNET_PARSE_LEN8; break;
        case CWNET_HEADER_LONG: k->parser_state = CWNET_PARSE_LEN_LO; break;
        default: RejectOnce(index, REJECT_HEADER, "header byte 0x%02X skipped", b); break;
        }
        break;
    case CWNET_PARSE_LEN8:
        k->length = b;
        LengthDone(index, k);
        break;
    case CWNET_PARSE_LEN_LO:
        k->length = b;
        k->parser_state = CWNET_PARSE_LEN_HI;
        break;
    case CWNET_PARSE_LEN_HI:
        k->length += 256 * b;
        LengthDone(index, k);
        break;
    case CWNET_PARSE_PAYLOAD:
        if (k->count < CWNET_PAYLOAD_MAX)
            k->payload[k->count] = b;
        ++k->count;
        StreamByte(index, k, b);
        if (k->count >= k->length)
            CompleteMessage(index, k);
        break;
    default: k->parser_state = CWNET_PARSE_HEADER; break;
    }
}

void CwNet_OnReceive(int index, const uint8_t *data, int length)
{
    if (!ValidIndex(index) || !data || length <= 0)
        return;
    CwNetConnection *k = Conn(index);
    Stopwatch_Start(&k->traffic_sw);
    const int first = k->bytes_received.load(std::memory_order_relaxed) == 0 &&
                      k->blocks_received.load(std::memory_order_relaxed) == 0;
    if (first && index >= 1 && LooksLikeHttp(data, length))
        k->http = k->identified = 1;
    if (first && index >= 1 && !k->http &&
        (g_NetSettings.DiagnosticFlags.load(std::memory_order_relaxed) & CWNET_DIAG_CONNECT_LOG)) {
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: connected by %s:%d (%s)", index,
                   CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
                   k->peer_port.load(std::memory_order_relaxed), "binary");
    }
    k->blocks_received.fetch_add(1, std::memory_order_relaxed);
    k->bytes_received.fetch_add(length, std::memory_order_relaxed);
    // The web server logs what it is handed itself: it masks a browser's
    // "pwd" value also when the value continues in a later segment.
    const CwNetHttpHooks *hooks = CwNet_HttpHooks();
    const int to_web = k->http && (g_NetSettings.HttpOptions.load(std::memory_order_relaxed) & 1) && hooks->on_receive;
    if (CwNet_TrafficLog() && !to_web) {
        char dump[INET_HEXDUMP_TRAFFIC_SIZE];
        static uint8_t masked[CWNET_RX_BUFFER_SIZE];
        const int shown = k->http ? INET_MaskQueryValue(data, length, masked, (int)sizeof masked, "pwd") : length;
        INET_HexDump(dump, (int)sizeof dump, k->http ? masked : data, shown);
        DebugPrint(DBG_RX | DBG_TIME, "RX%d %s", index, dump);
    }
    if (k->http) {
        if (to_web) {
            hooks->on_receive(index, data, length);
            return;
        }
        k->close_request = 1; // HTTP is disabled: the browser gets nothing
        return;
    }
    if (index >= 1 && !k->first_bytes_seen) {
        const int kind = ClassifyFirstBytes(data, length);
        k->first_bytes_seen = kind != FIRST_UNDECIDED;
        if (kind == FIRST_GARBAGE) {
            // Neither a CwNet client nor a browser: closed at the end of
            // this pass, and its address is refused for a while, so a flood
            // of such peers cannot keep the slots from the real clients.
            uint8_t ip[4];
            CwNet_UnpackIp(k->peer_ip.load(std::memory_order_relaxed), ip);
            if (!CwNet_IsTempBlocked(ip))
                RejectOnce(index, REJECT_GARBAGE, "neither CwNet nor HTTP (first byte 0x%02X), closed; address "
                           "blocked for %d s", data[0], CWNET_TEMPBLOCK_MS / 1000);
            CwNet_TempBlock(ip);
            k->close_request = 1;
            return;
        }
    }
    // Nothing a connection sends after its close request is acted on.
    for (int i = 0; i < length && !k->close_request; ++i)
        ParseByte(index, k, data[i]);
}

// ------------------------------------------------------------ execution

static int OnKeyWithTransmit(int index, const CwNetConnection *k)
{
    return k->state.load(std::memory_order_relaxed) == CWNET_CONN_ACTIVE &&
           (k->permissions.load(std::memory_order_relaxed) & PERM_TRANSMIT) &&
           g_CwNet.onkey_index.load(std::memory_order_acquire) == index;
}

// The bytes were acted on as they came; an empty keying message (the tail a
// client sends after its keying, so that a lost segment is sent again soon)
// is a sign of life of the sender on the key.
static void ExecuteKeying(int index, CwNetConnection *k)
{
    if (index < 1 || k->length != 0 || !OnKeyWithTransmit(index, k))
        return;
    CwNet_SetOnKey(index); // a key in use (keying_sw times the transitions: it stays)
    const int holds = (k->ext_used & CWNET_EXT_KEYHOLD) != 0;
    if (holds)
        KeyingSession_Heard(index, 1);
}

// "Key still down", from a client that announced it: the mark it holds goes
// on (up to the transmit time-out); from one that did not, it means nothing.
static void ExecuteKeyHold(int index, CwNetConnection *k)
{
    if (!(k->ext_used & CWNET_EXT_KEYHOLD)) {
        RejectOnce(index, REJECT_PAYLOAD, "key-hold without announcing it ignored");
        return;
    }
    if (!OnKeyWithTransmit(index, k))
        return;
    CwNet_SetOnKey(index); // a key held down is a key in use
    KeyingSession_Heard(index, 1);
}

// The client's choice among the offered extensions, once per log-in.
static void ExecuteExtensions(int index, CwNetConnection *k)
{
    if (k->length != 1 || k->state.load(std::memory_order_relaxed) != CWNET_CONN_ACTIVE || !k->ext_offered ||
        k->ext_announced) {
        RejectOnce(index, REJECT_PAYLOAD, "extension announcement of %d bytes ignored", k->length);
        return;
    }
    k->ext_announced = 1;
    k->ext_used = k->payload[0] & k->ext_offered;
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: the client uses protocol extensions 0x%02X", index, k->ext_used);
}

// The server's offer in its log-in answer: the client answers once with the
// offered bits it uses (also none), and only to a non-zero offer.
static void AnswerOffer(CwNetConnection *k, int offer)
{
    k->ext_offered = offer;
    if (!offer || k->ext_announced)
        return;
    uint8_t *p = CwNet_AllocMessage(CMD_EXTENSIONS, 1);
    if (!p)
        return;
    k->ext_announced = 1;
    k->ext_used = offer & CWNET_EXT_CLIENT_USES;
    p[0] = (uint8_t)k->ext_used;
}

int CwNet_ExtOffered(int index) { return ValidIndex(index) ? Conn(index)->ext_offered : 0; }
int CwNet_ExtUsed(int index) { return ValidIndex(index) ? Conn(index)->ext_used : 0; }

static void AcceptLogin(int index, CwNetConnection *k, const char *user, const char *call, int perms);
static_assert(sizeof(CwNetConnection::auth_nonce) == CWNET_AUTH_NONCE_SIZE, "the connection holds one challenge");

// The secret of a user in the UserSecrets setting (1), or none (0).
static int UserSecret(const char *user, char *secret, int size)
{
    char list[NET_USER_SECRETS_SIZE];
    NetSettings_CopyText(list, (int)sizeof list, g_NetSettings.UserSecrets, (int)sizeof g_NetSettings.UserSecrets);
    const int has = CwNetAuth_SecretOf(list, user, secret, size);
    CwNetAuth_Wipe(list, (int)sizeof list);
    return has;
}

static void RefuseLogin(CwNetConnection *k)
{
    k->close_request = 1;
    k->auth_pending = 0;
    CwNetAuth_Wipe(k->auth_nonce, (int)sizeof k->auth_nonce);
    k->permissions.store(0, std::memory_order_relaxed);
    k->state.store(CWNET_CONN_DISC, std::memory_order_release);
}

// A user with a secret logs in only by proving it: the log-in is held (not
// active, nothing granted) and a fresh challenge goes out; each attempt gets
// its own nonce, so a recorded proof is worth nothing later. Returns 1 when
// the log-in waits for its proof (or was refused), 0 for a user without one.
static int ChallengeIfSecret(int index, CwNetConnection *k, const char *user, const char *call, int perms)
{
    char secret[CWNET_AUTH_SECRET_MAX];
    const int has = UserSecret(user, secret, (int)sizeof secret);
    CwNetAuth_Wipe(secret, (int)sizeof secret);
    if (!has)
        return 0;
    char shown[CWNET_NAME_SIZE], peer[32];
    Printable(user, shown, (int)sizeof shown);
    PeerText(index, peer, (int)sizeof peer);
    Text_CopyMax(k->user_name, CWNET_NAME_SIZE, user, -1);
    Text_CopyMax(k->callsign, CWNET_NAME_SIZE, call, -1);
    k->permissions.store(0, std::memory_order_relaxed);
    k->state.store(CWNET_CONN_DISC, std::memory_order_release); // a log-in before this one is void now
    uint8_t *p = CwNet_AllocMessage(CMD_AUTH_CHALLENGE, CWNET_AUTH_NONCE_SIZE);
    if (!p || !CwNetAuth_NewNonce(k->auth_nonce)) {
        DebugPrint(DBG_WARNING | DBG_TIME, "Server%d: log-in of user '%s' from %s refused: no challenge could be sent",
                   index, shown, peer);
        RefuseLogin(k);
        return 1;
    }
    memcpy(p, k->auth_nonce, CWNET_AUTH_NONCE_SIZE);
    k->auth_pending = 1;
    k->auth_perms = perms;
    if (CwNet_ConnectionLog())
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: user %s from %s has a secret: challenge sent", index, shown, peer);
    return 1;
}

// The proof of a held log-in: right, the log-in is granted; anything else
// (wrong, short, or the secret gone meanwhile) refuses it and is logged.
// A nonce is good for one answer only.
static void ExecuteAuthResponse(int index, CwNetConnection *k)
{
    if (!k->auth_pending) {
        RejectOnce(index, REJECT_PAYLOAD, "log-in proof without a challenge ignored");
        return;
    }
    char user[CWNET_NAME_SIZE], call[CWNET_NAME_SIZE], shown[CWNET_NAME_SIZE], peer[32];
    Text_CopyMax(user, (int)sizeof user, k->user_name, -1);
    Text_CopyMax(call, (int)sizeof call, k->callsign, -1);
    Printable(user, shown, (int)sizeof shown);
    PeerText(index, peer, (int)sizeof peer);
    char secret[CWNET_AUTH_SECRET_MAX];
    const int has = UserSecret(user, secret, (int)sizeof secret);
    const int ok = has && k->length == CWNET_AUTH_MAC_SIZE &&
                   CwNetAuth_Check(secret, k->auth_nonce, user, call, k->payload);
    CwNetAuth_Wipe(secret, (int)sizeof secret);
    const int perms = k->auth_perms;
    k->auth_pending = 0;
    CwNetAuth_Wipe(k->auth_nonce, (int)sizeof k->auth_nonce);
    if (!ok) {
        DebugPrint(DBG_WARNING | DBG_TIME, "Server%d: wrong secret for user '%s' from %s: log-in refused", index,
                   shown, peer);
        RefuseLogin(k);
        return;
    }
    if (CwNet_ConnectionLog())
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: user %s from %s proved its secret", index, shown, peer);
    AcceptLogin(index, k, user, call, perms);
}

// Client: the server wants the proof of this desk's secret. Without a
// secret there is nothing to answer; the server refuses the log-in then,
// and this says why (once).
static void ExecuteAuthChallenge(int index, CwNetConnection *k)
{
    if (k->length != CWNET_AUTH_NONCE_SIZE || k->state.load(std::memory_order_relaxed) != CWNET_CONN_LOGIN_SENT) {
        RejectOnce(index, REJECT_PAYLOAD, "log-in challenge of %d bytes ignored (not during a log-in, or not %d "
                   "bytes)", k->length, CWNET_AUTH_NONCE_SIZE);
        return;
    }
    char secret[NET_SECRET_SIZE];
    NetSettings_CopyText(secret, (int)sizeof secret, g_NetSettings.LoginSecret, (int)sizeof g_NetSettings.LoginSecret);
    if (!secret[0]) {
        if (!(k->rejects_logged & REJECT_NO_SECRET)) {
            k->rejects_logged |= REJECT_NO_SECRET;
            char shown[CWNET_NAME_SIZE];
            Printable(k->user_name, shown, (int)sizeof shown);
            DebugPrint(DBG_WARNING | DBG_TIME,
                       "Client: the server asks user '%s' to prove a secret, and none is set here; set LoginSecret "
                       "in this desk's client settings to the secret the server holds for '%s'.",
                       shown, shown);
        }
        return;
    }
    uint8_t *p = CwNet_AllocMessage(CMD_AUTH_RESPONSE, CWNET_AUTH_MAC_SIZE);
    if (p)
        CwNetAuth_Proof(secret, k->payload, k->user_name, k->callsign, p);
    CwNetAuth_Wipe(secret, (int)sizeof secret);
    if (CwNet_Verbose())
        DebugPrint(DBG_INFO | DBG_TIME, "Client: the server asked for the log-in secret; proof sent");
}

static void ExecuteLogin(int index, CwNetConnection *k)
{
    const int stored = k->count < CWNET_PAYLOAD_MAX ? k->count : CWNET_PAYLOAD_MAX;
    if (index == 0) {
        if (stored >= 1)
            k->permissions.store(k->payload[0], std::memory_order_relaxed);
        if (stored >= 2)
            AnswerOffer(k, k->payload[1]);
        RemoteRig_SetDeskLink((k->ext_used & CWNET_EXT_RIG) ? RIG_DESK_LINKED : RIG_DESK_OLD_SITE,
                              k->permissions.load(std::memory_order_relaxed));
        return;
    }
    if (stored < 1)
        return;
    k->payload[stored - 1] = 0;
    const char *text = (const char *)k->payload;
    const char *comma = strchr(text, ',');
    char user[CWNET_NAME_SIZE], call[CWNET_NAME_SIZE];
    const int user_len = comma ? (int)(comma - text) : (int)strlen(text);
    Text_CopyMax(user, (int)sizeof user, text, user_len);
    Text_CopyMax(call, (int)sizeof call, comma ? comma + 1 : "", -1);
    int perms = CwNet_CheckUser(user);
    if (perms >= 0 && ChallengeIfSecret(index, k, user, call, perms))
        return; // the log-in waits for its proof
    if (perms < 0) {
        char shown[CWNET_NAME_SIZE];
        Printable(user, shown, (int)sizeof shown);
        RejectOnce(index, REJECT_LOGIN, "log-in of unknown user '%s' refused", shown);
        k->close_request = 1;
        k->permissions.store(0, std::memory_order_relaxed);
        k->state.store(CWNET_CONN_DISC, std::memory_order_release);
        return;
    }
    AcceptLogin(index, k, user, call, perms);
}

// A listed user's log-in is granted: answer, welcome, state active.
static void AcceptLogin(int index, CwNetConnection *k, const char *user, const char *call, int perms)
{
    if (!((unsigned char)call[0] > ' '))
        perms &= ~PERM_TRANSMIT; // without a callsign nobody transmits
    Text_CopyMax(k->user_name, CWNET_NAME_SIZE, user, -1);
    Text_CopyMax(k->callsign, CWNET_NAME_SIZE, call, -1);
    k->permissions.store(perms, std::memory_order_relaxed);
    if (perms & PERM_TRANSMIT)
        ++k->transmit_logins;
    k->state.store(CWNET_CONN_ACTIVE, std::memory_order_release);
    k->identified = 1;
    KeyingSession_LoggedIn(index); // a new session: nothing it sent before counts
    k->ext_offered = CWNET_EXT_SERVER_OFFERS;
    k->ext_used = k->ext_announced = 0;
    s_rigLink[index] = RigLinkState{};
    int seq, result; // answers to an earlier peer in this slot are not this one's
    s_rigLink[index].answer_version = RemoteRig_SlotAnswer(index, &seq, &result);
    uint8_t *p = CwNet_AllocMessage(CMD_LOGIN, CWNET_LOGIN_ANSWER_SIZE);
    if (p) {
        p[0] = (uint8_t)perms;
        p[1] = (uint8_t)k->ext_offered;
    }
    char welcome[CWNET_WELCOME_SIZE];
    CwNet_BuildWelcomeText(k->user_name, perms, welcome, (int)sizeof welcome);
    CwNet_SendText(welcome);
    if (CwNet_ConnectionLog()) {
        char shown[CWNET_NAME_SIZE], call_shown[CWNET_NAME_SIZE];
        Printable(k->user_name, shown, (int)sizeof shown);
        Printable(k->callsign, call_shown, (int)sizeof call_shown);
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: user %s (%s) logged in, permissions %d", index, shown,
                   call_shown, perms);
    }
}

static void AnswerPing(const CwNetConnection *k, const uint8_t *msg, int type, int32_t t0, int32_t t1, int32_t t2)
{
    uint8_t *p = CwNet_AllocMessage(CMD_PING, CWNET_PING_SIZE);
    if (!p)
        return;
    p[0] = (uint8_t)type;
    p[1] = msg[1];
    p[2] = msg[2];
    p[3] = msg[3];
    Put32(p + 4, (uint32_t)t0);
    Put32(p + 8, (uint32_t)t1);
    Put32(p + 12, (uint32_t)t2);
}

static void ExecutePing(int index, CwNetConnection *k)
{
    if (k->length != CWNET_PING_SIZE) {
        RejectOnce(index, REJECT_PAYLOAD, "ping of %d bytes ignored", k->length);
        return;
    }
    const uint8_t *m = k->payload;
    const int type = m[0];
    if (type == 0 && index == 0) { // the server asks: align the clock, answer
        k->t0 = (int32_t)(Get32(m + 4) & 0x7FFFFFFFu);
        ProgramClock_Set(k->t0);
        k->t1 = ServerClock();
        AnswerPing(k, m, 1, k->t0, k->t1, k->t2);
    } else if (type == 1 && index >= 1) { // the client answered: measure, send the result
        k->t1 = (int32_t)Get32(m + 8);
        if (m[1] == index) {
            const int rtt_us = Stopwatch_Micros(&k->ping_sw);
            if (rtt_us >= 0 && rtt_us < CWNET_PING_MAX_RTT_US) {
                const int ms = (rtt_us + 999) / 1000;
                const int lat = CwNet_SmoothLatency(k->latency_ms.load(std::memory_order_relaxed), ms);
                k->latency_ms.store(lat, std::memory_order_relaxed);
                if (CwNet_Verbose())
                    DebugPrint(DBG_INFO | DBG_TIME, "Ping test, client #%d: %d ms, pk = %d ms", index, ms, lat);
                // A round trip a retransmission time-out above the link's
                // usual one: keying on this link can be held up as long.
                if (k->rtt_floor_ms == 0 || ms < k->rtt_floor_ms)
                    k->rtt_floor_ms = ms;
                const int holder = g_CwNet.onkey_index.load(std::memory_order_acquire);
                if (ms > k->rtt_floor_ms + CWNET_RTX_SPIKE_MS && (holder == index || holder == -1))
                    KeyingStream_LearnFromPing(ms);
            }
        }
        k->t2 = ServerClock();
        AnswerPing(k, m, 2, (int32_t)Get32(m + 4), k->t1, k->t2);
    } else if (type == 2 && index == 0) { // the server's result: its round trip
        k->t2 = (int32_t)Get32(m + 12);
        const int32_t d = (int32_t)((uint32_t)k->t2 - Get32(m + 4));
        if (d >= 0 && d < CWNET_PING_MAX_RTT_US / 1000) {
            const int lat = CwNet_SmoothLatency(k->latency_ms.load(std::memory_order_relaxed), d);
            k->latency_ms.store(lat, std::memory_order_relaxed);
            if (CwNet_Verbose())
                DebugPrint(DBG_INFO | DBG_TIME, "Ping test, client #%d: %d ms, pk = %d ms", m[1], (int)d, lat);
        }
    } else {
        RejectOnce(index, REJECT_PAYLOAD, "ping of type %d ignored", type);
    }
}

static void ExecuteText(int index, CwNetConnection *k)
{
    if (k->state.load(std::memory_order_relaxed) == CWNET_CONN_LOGIN_SENT) {
        KeyingSession_ClientFresh(); // keying made while the log-in was under way is stale
        k->state.store(CWNET_CONN_ACTIVE, std::memory_order_release);
        if (CwNet_Verbose())
            DebugPrint(DBG_INFO | DBG_TIME, "Client: Server confirmed log-in and sent:");
    }
    char shown[CWNET_LOG_TEXT_MAX];
    Printable((const char *)k->payload, shown, (int)sizeof shown);
    DebugPrint(DBG_INFO, "> %s", shown);
}

static void ExecuteOnKey(int index, CwNetConnection *k)
{
    if (k->length < 2 || k->length > CWNET_NAME_SIZE) {
        RejectOnce(index, REJECT_PAYLOAD, "on-key announcement of %d bytes ignored", k->length);
        return;
    }
    Text_CopyMax(k->onkey_name, CWNET_NAME_SIZE, (const char *)k->payload + 1, -1);
    k->announced_onkey.store((int8_t)k->payload[0], std::memory_order_relaxed);
}

// The radio's state to a client that uses the extension, with the answer to
// its last request.
static int SendRigState(int index, const RigState *st, int ack_seq, int result)
{
    uint8_t *p = CwNet_AllocMessage(CMD_RIG_STATE, RIG_STATE_SIZE);
    if (!p)
        return 0;
    RigState s = *st;
    s.ack_seq = ack_seq;
    s.result = result;
    RigWire_EncodeState(&s, p);
    s_rigLink[index].sent = 1;
    s_rigLink[index].ack_seq = ack_seq;
    s_rigLink[index].result = result;
    return 1;
}

// A tune request: the right and the key are checked here, a refusal is
// answered at once, the rest goes to rig control.
static void ExecuteRigSet(int index, CwNetConnection *k)
{
    if (!(k->ext_used & CWNET_EXT_RIG) || k->state.load(std::memory_order_relaxed) != CWNET_CONN_ACTIVE) {
        RejectOnce(index, REJECT_PAYLOAD, "tune request without announcing it ignored");
        return;
    }
    RigSet req;
    int refusal = 0;
    if (!RigWire_DecodeSet(k->payload, k->length, &req)) {
        RejectOnce(index, REJECT_PAYLOAD, "tune request of %d bytes ignored", k->length);
        req.seq = k->length == RIG_SET_SIZE ? k->payload[RIG_SET_SIZE - 1] : 0;
        refusal = RIG_RESULT_INVALID;
    } else if (!(k->permissions.load(std::memory_order_relaxed) & PERM_RIG_CONTROL)) {
        refusal = RIG_RESULT_NO_RIGHT;
    } else {
        // The operator on the key tunes; while nobody is on it, anyone permitted.
        const int holder = g_CwNet.onkey_index.load(std::memory_order_acquire);
        if (holder != -1 && holder != index)
            refusal = RIG_RESULT_KEY_BUSY;
    }
    if (refusal) {
        if (CwNet_Verbose())
            DebugPrint(DBG_INFO | DBG_TIME, "Server%d: tune request refused (%s)", index, RigResult_Text(refusal));
        RigState st;
        RemoteRig_SiteState(&st);
        SendRigState(index, &st, req.seq, refusal);
        return;
    }
    RemoteRig_Post(index, &req);
}

// The site's answer: the desk stores it; a refusal goes to its log.
static void ExecuteRigState(int index, CwNetConnection *k)
{
    RigState st;
    if (!(k->ext_used & CWNET_EXT_RIG) || !RigWire_DecodeState(k->payload, k->length, &st)) {
        RejectOnce(index, REJECT_PAYLOAD, "rig state of %d bytes ignored", k->length);
        return;
    }
    if (RemoteRig_StoreDesk(&st))
        RemoteRig_DeskRefused(st.result);
}

static void ExecuteSpectrum(int index, CwNetConnection *k)
{
    // Into the local spectrum ring, which the TRX tab shows.
    if (!SpectrumRing_StoreMessage(&g_SpectrumRing, k->payload, k->length))
        RejectOnce(index, REJECT_PAYLOAD, "spectrum frame of %d bytes ignored", k->length);
}

void CwNet_Execute(int index)
{
    if (!ValidIndex(index))
        return;
    CwNetConnection *k = Conn(index);
    if (!KnownCommand(k->command)) {
        RejectOnce(index, REJECT_UNKNOWN, "unknown command %d ignored", k->command);
        return;
    }
    if (!ForThisSide(index, k->command)) {
        RejectOnce(index, REJECT_DIRECTION, "command %d not meant for this side ignored", k->command);
        return;
    }
    switch (k->command) {
    case CMD_KEYING: ExecuteKeying(index, k); break;
    case CMD_KEYHOLD: ExecuteKeyHold(index, k); break;
    case CMD_EXTENSIONS: ExecuteExtensions(index, k); break;
    case CMD_LOGIN: ExecuteLogin(index, k); break;
    case CMD_PING: ExecutePing(index, k); break;
    case CMD_TEXT: ExecuteText(index, k); break;
    case CMD_ONKEY: ExecuteOnKey(index, k); break;
    case CMD_SPECTRUM: ExecuteSpectrum(index, k); break;
    case CMD_AUTH_CHALLENGE: ExecuteAuthChallenge(index, k); break;
    case CMD_AUTH_RESPONSE: ExecuteAuthResponse(index, k); break;
    case CMD_RIG_SET: ExecuteRigSet(index, k); break;
    case CMD_RIG_STATE: ExecuteRigState(index, k); break;
    default: break; // keying and audio acted per byte; reserved 20 does nothing
    }
}

// ------------------------------------------------------------ service

static void ServiceClient(CwNetConnection *k)
{
    const int st = k->state.load(std::memory_order_relaxed);
    if (st == CWNET_CONN_LOGIN_TO_SEND) {
        RemoteRig_SetDeskLink(RIG_DESK_OFFLINE, 0); // the old state is not shown meanwhile
        char login[2 * CWNET_NAME_SIZE + 1];
        const int n = CwNet_BuildLoginText(k->user_name, k->callsign, login, (int)sizeof login);
        uint8_t *p = CwNet_AllocMessage(CMD_LOGIN, n + 1);
        if (p) {
            memcpy(p, login, (size_t)n); // the terminator is the zeroed last byte
            k->state.store(CWNET_CONN_LOGIN_SENT, std::memory_order_release);
            k->key_down_sent = 0;
            k->heartbeats = 1; // one tail once logged in
        }
    } else if (st == CWNET_CONN_ACTIVE) {
        RigSet req;
        if ((k->ext_used & CWNET_EXT_RIG) && CwNet_TxRoom() >= RIG_SET_SIZE + 2 && RemoteRig_TakeDeskRequest(&req))
            RigWire_EncodeSet(&req, CwNet_AllocMessage(CMD_RIG_SET, RIG_SET_SIZE));
        const int n = KeyingTxRing_Count(&g_KeyingTxRing);
        if (n > 0) {
            uint8_t *p = CwNet_AllocMessage(CMD_KEYING, n);
            if (p) {
                KeyingTxRing_Take(&g_KeyingTxRing, p, n);
                k->key_down_sent = (p[n - 1] & KEYING_KEY_DOWN) != 0;
                k->heartbeats = 2; // two tails follow
                Stopwatch_Start(&k->heartbeat_sw);
            }
        } else {
            // Twice shortly after each keying message, an empty keying
            // message (which every server executes as nothing), as a tail:
            // a lost segment of this thin stream is then followed by one the
            // server acknowledges selectively, which makes TCP send it again
            // after about a round trip instead of after its retransmission
            // time-out (200 ms at least), and the latency buffer absorbs
            // that. While the key is down, every 50 ms, "key still down",
            // only to a server that offered it.
            if (CwNet_ClientServiceDueMs() <= 0 && CwNet_TxRoom() >= 1) {
                CwNet_AllocMessage(k->heartbeats > 0 ? CMD_KEYING : CMD_KEYHOLD, 0);
                Stopwatch_Start(&k->heartbeat_sw);
                if (k->heartbeats > 0)
                    --k->heartbeats;
            }
        }
    }
}

int CwNet_ClientServiceDueMs()
{
    const CwNetConnection *k = &g_CwNet.conn[0];
    if (k->state.load(std::memory_order_relaxed) != CWNET_CONN_ACTIVE)
        return CWNET_PASS_MS;
    int due = CWNET_PASS_MS;
    const int ms = Stopwatch_Millis(&k->heartbeat_sw);
    if (k->heartbeats > 0)
        due = (k->heartbeats == 2 ? CWNET_TAIL_MS : CWNET_TAIL2_MS) - ms;
    else if (k->key_down_sent && (k->ext_used & CWNET_EXT_KEYHOLD))
        due = CWNET_HEARTBEAT_MS - ms;
    return due < CWNET_PASS_MS ? due : CWNET_PASS_MS;
}

static void ServiceAudio(CwNetConnection *k)
{
    const DspContext *dsp = g_CwNet.dsp;
    if (!dsp || dsp->valid.load(std::memory_order_acquire) != DSP_VALID_MARKER)
        return;
    if (!Audio_MayLeaveSite()) {
        // Nothing captured while it is not allowed leaves later either.
        k->input_read_index = dsp->InputFifo.write_index.load(std::memory_order_acquire);
        return;
    }
    if (CwNet_TxRoom() <= CWNET_AUDIO_MIN_ROOM)
        return;
    int n = AudioFifo_FilledFrom(&dsp->InputFifo, k->input_read_index);
    if (n > CwNet_TxRoom() - 3)
        n = CwNet_TxRoom() - 3; // the rest goes in the next pass
    if (n < CWNET_AUDIO_MIN_SAMPLES)
        return;
    uint8_t *p = CwNet_AllocMessage(CMD_AUDIO, n);
    if (!p)
        return;
    const int tone = (g_AudioSettings.AudioFlags.load(std::memory_order_relaxed) & AUDIO_FLAG_TEST_TONE) != 0;
    float chunk[CWNET_AUDIO_CHUNK];
    for (int done = 0; done < n;) {
        const int m = n - done < CWNET_AUDIO_CHUNK ? n - done : CWNET_AUDIO_CHUNK;
        AudioFifo_ReadFrom(&dsp->InputFifo, &k->input_read_index, chunk, m);
        for (int i = 0; i < m; ++i) {
            float s = chunk[i];
            if (tone) { // 1000 Hz at -20 dB: 512 of 4096 phase steps per 8 kHz sample
                k->test_tone_phase = (k->test_tone_phase + 512) & DSP_COSINE_MASK;
                s += 0.1f * CosineTable[k->test_tone_phase];
            }
            float v = s * 32767.0f;
            if (v > 32767.0f)
                v = 32767.0f;
            if (v < -32767.0f)
                v = -32767.0f;
            p[done + i] = ALaw_Encode((int16_t)v);
        }
        done += m;
    }
}

// Spectra: each new one the radio delivered, while the transmit area has room.
static void ServiceSpectrum(CwNetConnection *k)
{
    const int n = g_SpectrumRing.latest_bin_count.load(std::memory_order_relaxed);
    if (n <= 0 || SpectrumRing_CountNew(&g_SpectrumRing, k->spectrum_reader) < 1 || n + 76 >= CwNet_TxRoom())
        return;
    ScopeSpectrum s;
    if (!SpectrumRing_Next(&g_SpectrumRing, &k->spectrum_reader, &s))
        return;
    uint8_t *p = CwNet_AllocMessage(CMD_SPECTRUM, n + CWNET_SPECTRUM_HEADER);
    if (p)
        Spectrum_EncodeMessage(&s, n, p);
}

// Whether two site states differ in the S-meter reading only.
static int OnlySMeterDiffers(const RigState &a, const RigState &b)
{
    return a.smeter != b.smeter && a.hz == b.hz && a.mode == b.mode && a.filter_hz == b.filter_hz &&
           a.flags == b.flags;
}

// The radio's state to a client that uses the extension: once after its
// log-in, then on every change and with every answer to its requests; a
// change of the S-meter alone at most every RIG_SMETER_SEND_MS.
static void ServiceRig(int index, CwNetConnection *k)
{
    if (!(k->ext_used & CWNET_EXT_RIG))
        return;
    RigLinkState *l = &s_rigLink[index];
    RigState st;
    const uint32_t site = RemoteRig_SiteState(&st);
    int seq, result;
    const uint32_t answer = RemoteRig_SlotAnswer(index, &seq, &result);
    if (answer == l->answer_version && site == l->site_version && l->sent)
        return;
    const int32_t now = ServerClock(), since = now - l->last_ms;
    if (answer == l->answer_version && l->sent && OnlySMeterDiffers(st, l->last) && since >= 0 &&
        since < RIG_SMETER_SEND_MS)
        return;
    if (answer != l->answer_version) {
        l->ack_seq = seq;
        l->result = result;
    }
    if (SendRigState(index, &st, l->ack_seq, l->result)) {
        l->site_version = site;
        l->answer_version = answer;
        l->last = st;
        l->last_ms = now;
    }
}

static void ServiceSlot(int index, CwNetConnection *k)
{
    if (k->http) {
        const CwNetHttpHooks *h = CwNet_HttpHooks();
        if (k->http_conn && h->pump)
            h->pump(index);
        return;
    }
    if (k->state.load(std::memory_order_relaxed) != CWNET_CONN_ACTIVE)
        return;
    // Ping about every 2 s (the countdown runs in pass steps of 20 ms).
    if (k->ping_countdown_ms >= 0)
        k->ping_countdown_ms -= CWNET_PASS_MS;
    if (k->ping_countdown_ms < 0 && CwNet_TxRoom() >= CWNET_PING_SIZE + 2) {
        uint8_t *p = CwNet_AllocMessage(CMD_PING, CWNET_PING_SIZE);
        k->ping_countdown_ms = CWNET_PING_INTERVAL_MS;
        k->t0 = ServerClock();
        k->t1 = k->t2 = 0;
        p[0] = 0;
        p[1] = (uint8_t)index;
        Put32(p + 4, (uint32_t)k->t0);
        Stopwatch_Start(&k->ping_sw);
    }
    // On-key announcement.
    const int onkey = g_CwNet.onkey_index.load(std::memory_order_acquire);
    if (k->announced_onkey.load(std::memory_order_relaxed) != onkey) {
        g_CwNet.conn[0].announced_onkey.store(onkey, std::memory_order_relaxed);
        if (CwNet_SendOnKey(CwNet_OnKeyName(onkey)))
            k->announced_onkey.store(onkey, std::memory_order_relaxed);
    }
    ServiceRig(index, k);
    ServiceAudio(k);
    ServiceSpectrum(k);
}

void CwNet_Service(int index)
{
    if (!ValidIndex(index))
        return;
    CwNetConnection *k = Conn(index);
    if (index == 0) {
        ServiceClient(k);
        return;
    }
    const int quiet_ms = Stopwatch_Millis(&k->traffic_sw);
    if (quiet_ms > CWNET_INACTIVITY_MS && !k->close_request) {
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: Disconnected %s:%d (timeout after %d ms), rx=%ld, tx=%ld", index,
                   CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
                   k->peer_port.load(std::memory_order_relaxed), quiet_ms,
                   k->bytes_received.load(std::memory_order_relaxed), k->bytes_sent.load(std::memory_order_relaxed));
        k->close_request = 1;
    }
    // A binary peer that keeps talking but never logs in would hold the slot
    // for ever; it gets the same time to log in as a silent one.
    const int age_ms = Stopwatch_Millis(&k->connect_sw);
    if (!k->http && k->state.load(std::memory_order_relaxed) != CWNET_CONN_ACTIVE && !k->close_request &&
        age_ms > CWNET_LOGIN_TIMEOUT_MS) {
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: Disconnected %s:%d (no log-in after %d ms), rx=%ld, tx=%ld",
                   index, CwNet_PackedIpToText(k->peer_ip.load(std::memory_order_relaxed)),
                   k->peer_port.load(std::memory_order_relaxed), age_ms,
                   k->bytes_received.load(std::memory_order_relaxed), k->bytes_sent.load(std::memory_order_relaxed));
        k->close_request = 1;
    }
    if (k->close_request && k->auth_pending) {
        // Closed while its challenge was out (by either time-out above).
        char shown[CWNET_NAME_SIZE];
        Printable(k->user_name, shown, (int)sizeof shown);
        DebugPrint(DBG_WARNING | DBG_TIME,
                   "Server%d: user '%s' has a secret and its peer did not prove it: log-in refused (a desk of an "
                   "older version cannot log in as a user with a secret)",
                   index, shown);
        k->auth_pending = 0;
    }
    if (k->close_request)
        return;
    ServiceSlot(index, k);
}
