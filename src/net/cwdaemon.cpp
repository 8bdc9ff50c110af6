// cwdaemon-compatible UDP port; see cwdaemon.h.
#include "net/cwdaemon.h"

#include <cstdio>
#include <cstring>

#include "audio/audio_settings.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "platform/net_socket.h"
#include "platform/worker_thread.h"
#include "text/text.h"
#include "util/debuglog.h"

CwdaemonSettings g_CwdaemonSettings;

#define CWDAEMON_POLL_MS 20          // the thread's wait while nothing is due
#define CWDAEMON_ECHO_POLL_MS 2      // while a reply waits for its text to be sent
#define CWDAEMON_RETRY_MS 5000       // a port that could not be opened is tried again
#define CWDAEMON_THREAD_STACK (64 * 1024)
#define CWDAEMON_READS_PER_PASS 64   // a flood cannot keep the thread from its other work
#define CWDAEMON_SIDETONE_MIN 50     // the sidetone generator's range
#define CWDAEMON_SIDETONE_MAX 3000

// ---- request handler ----

void Cwdaemon_InitState(CwdaemonState *st)
{
    memset(st, 0, sizeof *st);
    st->default_wpm = PaddleKeyer_Wpm();
    st->default_tone = g_AudioSettings.AudioSidetone_Hz.load(std::memory_order_relaxed);
    st->default_weight = g_KeyerConfig.Weight.load(std::memory_order_relaxed);
    st->default_delay = g_KeyerConfig.TxDelayTime_ms.load(std::memory_order_relaxed);
}

// The value after the request letter: a whole decimal number, blanks and a
// line end around it allowed. 1 when it is one.
static int RequestValue(const uint8_t *data, int n, int *value)
{
    char buf[16];
    int len = 0;
    for (int i = 0; i < n; ++i) {
        const char c = (char)data[i];
        if (c == '\r' || c == '\n')
            continue;
        if (len >= (int)sizeof buf - 1)
            return 0;
        buf[len++] = c;
    }
    buf[len] = '\0';
    int v = 0;
    const int used = Text_ParseInt(buf, &v);
    if (used == 0)
        return 0;
    const char *rest = buf + used;
    Text_SkipBlanks(&rest);
    if (*rest)
        return 0;
    *value = v;
    return 1;
}

static int Bad(char code, const char *why)
{
    DebugPrint(DBG_WARNING, "cwdaemon: request <ESC>%c ignored: %s", code, why);
    return CWD_BAD;
}

static int Refused(char code, const char *what)
{
    DebugPrint(DBG_WARNING, "cwdaemon: request <ESC>%c (%s) refused: only the operator does that here", code, what);
    return CWD_REFUSED;
}

static void SetWeight(int cwdaemon_weight)
{
    // cwdaemon's -50..50 onto this keyer's 25..75 %.
    g_KeyerConfig.Weight.store(50 + cwdaemon_weight / 2, std::memory_order_relaxed);
}

static int Request(CwdaemonState *st, const uint8_t *data, int n)
{
    if (n < 2)
        return Bad('?', "no request after the escape");
    const char code = (char)data[1];
    const uint8_t *arg = data + 2;
    const int argn = n - 2;
    int v = 0;
    switch (code) {
    case '0':
        PaddleKeyer_SetWpm(st->default_wpm);
        g_AudioSettings.AudioSidetone_Hz.store(st->default_tone, std::memory_order_relaxed);
        g_KeyerConfig.Weight.store(st->default_weight, std::memory_order_relaxed);
        g_KeyerConfig.TxDelayTime_ms.store(st->default_delay, std::memory_order_relaxed);
        st->word_mode = 0;
        return CWD_RESET;
    case '2':
        if (!RequestValue(arg, argn, &v) || v < CWDAEMON_SPEED_MIN || v > CWDAEMON_SPEED_MAX)
            return Bad(code, "speed not within 4..60 wpm");
        if (v != PaddleKeyer_Wpm())
            DebugPrint(DBG_INFO, "cwdaemon: speed %d wpm", v);
        PaddleKeyer_SetWpm(v);
        return CWD_SPEED;
    case '3':
        if (!RequestValue(arg, argn, &v) || v < 0 || v > CWDAEMON_TONE_MAX)
            return Bad(code, "tone not within 0..4000 Hz");
        if (v > 0 && v < CWDAEMON_SIDETONE_MIN)
            v = CWDAEMON_SIDETONE_MIN;
        if (v > CWDAEMON_SIDETONE_MAX)
            v = CWDAEMON_SIDETONE_MAX;
        g_AudioSettings.AudioSidetone_Hz.store(v, std::memory_order_relaxed);
        return CWD_TONE;
    case '4': TextSender_Abort(); return CWD_ABORT;
    case '5': return Refused(code, "exit");
    case '6':
        // Messages are queued whole and sent in order already; the mode is kept for reset.
        st->word_mode = 1;
        return CWD_WORD_MODE;
    case '7':
        if (!RequestValue(arg, argn, &v) || v < -50 || v > 50)
            return Bad(code, "weight not within -50..50");
        SetWeight(v);
        return CWD_WEIGHT;
    case '8': return Refused(code, "keying device");
    case '9': return Refused(code, "port");
    case 'a': return Refused(code, "PTT");
    case 'b': return Refused(code, "SSB audio way");
    case 'c':
        if (!RequestValue(arg, argn, &v) || v < 0)
            return Bad(code, "tune time not a number of seconds");
        if (v > CWDAEMON_TUNE_MAX_S)
            v = CWDAEMON_TUNE_MAX_S;
        TextSender_Tune(v * 1000);
        return CWD_TUNE;
    case 'd':
        if (!RequestValue(arg, argn, &v) || v < 0)
            return Bad(code, "PTT delay not a number of ms");
        // The operator's TX delay is the transmitter's PTT lead time: a
        // logger may lengthen it, never shorten it.
        if (v > CWDAEMON_PTT_DELAY_MAX)
            v = CWDAEMON_PTT_DELAY_MAX;
        g_KeyerConfig.TxDelayTime_ms.store(v > st->default_delay ? v : st->default_delay, std::memory_order_relaxed);
        return CWD_PTT_DELAY;
    case 'e': return CWD_IGNORED; // band switch output: no such output here
    case 'f': return Refused(code, "sound system");
    case 'g':
        if (!RequestValue(arg, argn, &v) || v < 0 || v > 100)
            return Bad(code, "volume not within 0..100");
        return CWD_IGNORED; // the sidetone level is the operator's (Audio tab)
    case 'h': {
        int len = 0;
        for (int i = 0; i < argn && len < CWDAEMON_DATAGRAM_MAX; ++i)
            st->echo[len++] = (char)arg[i];
        st->echo[len] = '\0';
        st->echo_armed = 1;
        st->echo_waiting = 0;
        return CWD_ECHO;
    }
    default: {
        char why[48];
        snprintf(why, sizeof why, "unknown request (byte 0x%02X)", (unsigned)(uint8_t)code);
        return Bad((code >= 0x20 && code < 0x7F) ? code : '?', why);
    }
    }
}

// Text: printable ASCII only (a stray control byte must not pass as one of
// the queue's own); '+' and '-' change the speed for the rest of this text.
static int Text(CwdaemonState *st, const uint8_t *data, int n)
{
    char buf[CWDAEMON_DATAGRAM_MAX + 2];
    int len = 0, speed = 0;
    for (int i = 0; i < n && len < CWDAEMON_DATAGRAM_MAX; ++i) {
        const uint8_t c = data[i];
        if (c == '+' || c == '-') {
            buf[len++] = (char)(c == '+' ? TEXTQ_FASTER : TEXTQ_SLOWER);
            speed = 1;
        } else if (c >= 0x20 && c < 0x7F) {
            buf[len++] = (char)c;
        }
    }
    if (speed)
        buf[len++] = (char)TEXTQ_WPM_RESET;
    if (len == 0)
        return CWD_BAD;
    if (g_PaddleKeyer.Paused.load(std::memory_order_relaxed)) {
        DebugPrint(DBG_WARNING, "cwdaemon: text not sent, transmission is paused");
        return CWD_PAUSED;
    }
    TextSender_Append(buf, len, TEXTQ_SRC_LOGGER);
    if (st->echo_armed) {
        st->echo_armed = 0;
        st->echo_waiting = 1;
        st->echo_end = TextSender_AppendedPosition();
        st->echo_aborts = TextSender_AbortCount();
    }
    return CWD_TEXT;
}

int Cwdaemon_Handle(CwdaemonState *st, const uint8_t *data, int n, int truncated)
{
    if (truncated || n > CWDAEMON_DATAGRAM_MAX) {
        DebugPrint(DBG_WARNING, "cwdaemon: datagram longer than %d bytes dropped", CWDAEMON_DATAGRAM_MAX);
        return CWD_OVERSIZE;
    }
    if (!data || n <= 0)
        return CWD_BAD;
    return data[0] == 27 ? Request(st, data, n) : Text(st, data, n);
}

int Cwdaemon_TakeReply(CwdaemonState *st, char *reply, int size)
{
    if (!st->echo_waiting)
        return 0;
    // Sent: the keyer has taken the text's last byte and finished it (it is
    // idle, or it took a later byte); or the text was aborted.
    const int past = TextSender_PositionDiff(TextSender_TakenPosition(), st->echo_end);
    const int aborted = TextSender_AbortCount() != st->echo_aborts;
    if (!aborted && (past < 0 || (past == 0 && MemorySender_Busy())))
        return 0;
    st->echo_waiting = 0;
    TextWindow tw = Text_Window(reply, (size_t)size);
    Text_AppendChar(&tw, 'h');
    Text_Append(&tw, st->echo);
    Text_Append(&tw, "\r\n");
    return (int)(tw.cursor - reply);
}

// ---- the port's thread ----

struct PortConfig {
    int port;
    uint8_t ip[4];
    uint8_t allow[8][4];
    int allow_count;
};

static WorkerThread s_worker;
static PortConfig s_config;           // written by the user-interface thread before a start
static std::atomic<int> s_listening{0};
static int s_runningPort = -1;        // user-interface thread: what the thread was started with
static char s_runningAddress[CWDAEMON_ADDRESS_SIZE + CWDAEMON_ALLOW_SIZE];

static int Allowed(const PortConfig &c, const uint8_t ip[4])
{
    if (ip[0] == 127)
        return 1; // this machine
    if (memcmp(ip, c.ip, 4) == 0)
        return 1;
    for (int i = 0; i < c.allow_count; ++i)
        if (memcmp(ip, c.allow[i], 4) == 0)
            return 1;
    return 0;
}

static int OpenPort(const PortConfig &c, int *reported)
{
    int s = NetSock_OpenUdp();
    int rc = s < 0 ? s : NetSock_Bind(s, c.ip, c.port);
    if (rc == 0) {
        DebugPrint(DBG_INFO | DBG_TIME, "cwdaemon: listening on %u.%u.%u.%u:%d (UDP)", c.ip[0], c.ip[1], c.ip[2],
                   c.ip[3], c.port);
        *reported = 0;
        return s;
    }
    if (s >= 0)
        NetSock_Close(s);
    if (!*reported)
        DebugPrint(DBG_WARNING | DBG_TIME, "cwdaemon: cannot open UDP port %u.%u.%u.%u:%d (code %d); trying again every %d s",
                   c.ip[0], c.ip[1], c.ip[2], c.ip[3], c.port, -rc, CWDAEMON_RETRY_MS / 1000);
    *reported = 1;
    return NET_SOCKET_INVALID;
}

static void PortThread(WorkerThread *w, uint32_t generation, void *)
{
    const PortConfig c = s_config;
    CwdaemonState st;
    Cwdaemon_InitState(&st);
    int reported = 0, dropped_logged = 0;
    int s = NET_SOCKET_INVALID;
    int retry_ms = 0;
    uint8_t reply_ip[4] = {0, 0, 0, 0};
    int reply_port = 0;
    while (WorkerThread_MayRun(w, generation)) {
        if (s < 0) {
            if (retry_ms > 0) {
                NetSock_Poll(nullptr, 0, CWDAEMON_POLL_MS);
                retry_ms -= CWDAEMON_POLL_MS;
                continue;
            }
            s = OpenPort(c, &reported);
            s_listening.store(s >= 0 ? c.port : 0, std::memory_order_relaxed);
            if (s < 0) {
                retry_ms = CWDAEMON_RETRY_MS;
                continue;
            }
        }
        NetPollEntry e = {s, NET_POLL_READ, 0};
        NetSock_Poll(&e, 1, st.echo_waiting ? CWDAEMON_ECHO_POLL_MS : CWDAEMON_POLL_MS);
        for (int k = 0; k < CWDAEMON_READS_PER_PASS; ++k) {
            uint8_t buf[CWDAEMON_DATAGRAM_MAX + 1];
            uint8_t ip[4];
            int port = 0, truncated = 0;
            const int n = NetSock_RecvFrom(s, buf, sizeof buf, ip, &port, &truncated);
            if (n < 0)
                break;
            if (!Allowed(c, ip)) {
                if (!dropped_logged)
                    DebugPrint(DBG_WARNING | DBG_TIME, "cwdaemon: datagram from %u.%u.%u.%u dropped (not allowed)",
                               ip[0], ip[1], ip[2], ip[3]);
                dropped_logged = 1;
                continue;
            }
            const int r = Cwdaemon_Handle(&st, buf, n > CWDAEMON_DATAGRAM_MAX ? CWDAEMON_DATAGRAM_MAX + 1 : n,
                                          truncated || n > CWDAEMON_DATAGRAM_MAX);
            if (r == CWD_ECHO) {
                memcpy(reply_ip, ip, 4);
                reply_port = port;
            }
        }
        char reply[CWDAEMON_REPLY_MAX];
        const int len = Cwdaemon_TakeReply(&st, reply, sizeof reply);
        if (len > 0)
            NetSock_SendTo(s, reply, len, reply_ip, reply_port);
    }
    s_listening.store(0, std::memory_order_relaxed);
    if (s >= 0)
        NetSock_Close(s);
}

int Cwdaemon_ListeningPort() { return s_listening.load(std::memory_order_relaxed); }

void Cwdaemon_Stop()
{
    if (WorkerThread_Busy(&s_worker))
        WorkerThread_Stop(&s_worker);
    s_runningPort = -1;
}

static void ParseConfig(PortConfig *c, int port, const char *address, const char *allow)
{
    memset(c, 0, sizeof *c);
    c->port = port;
    c->ip[0] = 127, c->ip[3] = 1;
    const char *cursor = address;
    uint8_t ip[4] = {0, 0, 0, 0};
    if (address[0] && Text_ParseIPv4(&cursor, ip) == 4 && *cursor == '\0')
        memcpy(c->ip, ip, 4);
    else if (address[0])
        DebugPrint(DBG_WARNING, "cwdaemon: address '%s' is no IPv4 address; using 127.0.0.1", address);
    cursor = allow;
    while (*cursor && c->allow_count < 8) {
        Text_SkipBlanks(&cursor);
        uint8_t a[4] = {0, 0, 0, 0};
        if (Text_ParseIPv4(&cursor, a) == 4)
            memcpy(c->allow[c->allow_count++], a, 4);
        while (*cursor && *cursor != ',')
            ++cursor;
        if (*cursor == ',')
            ++cursor;
    }
}

void Cwdaemon_Service()
{
    const int port = g_CwdaemonSettings.CwdaemonPort.load(std::memory_order_relaxed);
    char key[sizeof s_runningAddress];
    snprintf(key, sizeof key, "%s|%s", g_CwdaemonSettings.CwdaemonAddress, g_CwdaemonSettings.CwdaemonAllow);
    if (port == s_runningPort && strcmp(key, s_runningAddress) == 0 && WorkerThread_Busy(&s_worker))
        return;
    Cwdaemon_Stop();
    if (port <= 0 || port > 65535)
        return;
    ParseConfig(&s_config, port, g_CwdaemonSettings.CwdaemonAddress, g_CwdaemonSettings.CwdaemonAllow);
    if (!WorkerThread_Start(&s_worker, "dv-cwdaemon", CWDAEMON_THREAD_STACK, PortThread, nullptr))
        return;
    s_runningPort = port;
    snprintf(s_runningAddress, sizeof s_runningAddress, "%s", key);
}
