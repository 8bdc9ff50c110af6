// Fuzz target for the web server as the server thread drives it: blocks of a
// browser connection go through CwNet_OnReceive (the HTTP hand-over) into
// HttpSrv_OnReceive, each followed by pump passes; the Ogg/Vorbis encoder is
// fed between blocks so the live-audio path runs too. Input: a mode byte,
// then blocks (a length byte 0..255 meaning 1..256 bytes, then the bytes).
// Mode bits: 0..1 HttpOptions, 2..3 occupied slots - 1, 4 traffic log on,
// 5 encoder prepared, 6..7 pump passes per block - 1.
// Invariants:
//   - nothing is written outside its buffer (ASan), the transmit area never
//     holds more than its size, response buffers stay within their sizes and
//     the connection state is one of the defined ones;
//   - the value of a "pwd" key never reaches the transmit area, a log line
//     or a blacklist reason (the corpus uses the value SECRETPW);
//   - at most one HttpConnection is alive for the one connection.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "audio/vorbis_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/http_server.h"

#include "fuzz_require.h"

static const char kSecret[] = "SECRETPW";
static int s_checkSecret = 0; // the input holds the secret only as a "pwd" value

// 1 when every occurrence of the secret follows "?pwd=" or "&pwd=".
static int SecretOnlyAsPassword(const uint8_t *data, size_t size)
{
    const size_t n = strlen(kSecret);
    for (size_t i = 0; i + n <= size; ++i) {
        if (memcmp(data + i, kSecret, n) != 0)
            continue;
        if (i < 5 || memcmp(data + i - 4, "pwd=", 4) != 0 || (data[i - 5] != '?' && data[i - 5] != '&'))
            return 0;
    }
    return 1;
}

static void Setup()
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    UTL_CRC32_Init();
    HttpSrv_InstallHooks();
}

static int Contains(const void *hay, size_t n, const char *needle)
{
    return memmem(hay, n, needle, strlen(needle)) != nullptr;
}

static void CheckLog()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    while (DebugLog_Take(text, &flags)) {
        if (s_checkSecret && strstr(text, kSecret))
            fprintf(stderr, "log line: %s\n", text);
        Require(!s_checkSecret || !strstr(text, kSecret), "no password in a log line");
    }
}

static void CheckConnection()
{
    const CwNetConnection &k = g_CwNet.conn[1];
    Require(g_CwNet.tx_fill >= 0 && g_CwNet.tx_fill <= CWNET_TX_AREA_SIZE, "transmit area within its size");
    Require(!s_checkSecret || !Contains(g_CwNet.tx_area, (size_t)g_CwNet.tx_fill, kSecret), "no password sent");
    Require(g_HttpSrvCounters.connections_open.load() <= 1, "one context per connection");
    const HttpConnection *hc = k.http_conn;
    if (!hc)
        return;
    Require(hc->body_length >= 0 && hc->body_length <= HTTP_BODY_BUFFER_SIZE, "body length within its buffer");
    Require(hc->body_sent >= 0 && hc->body_sent <= hc->body_length, "body sent within its length");
    Require(hc->header_length >= 0 && hc->header_length <= HTTP_HEADER_BUFFER_SIZE, "header within its buffer");
    Require(hc->header_sent >= 0 && hc->header_sent <= hc->header_length, "header sent within its length");
    const int s = hc->state;
    Require(s == HTTP_STATE_IDLE || s == HTTP_STATE_REQUEST || s == HTTP_STATE_HEADER_READY ||
                s == HTTP_STATE_HEADER_SENT || s == HTTP_STATE_BODY || s == HTTP_STATE_CHUNK_SENT ||
                s == HTTP_STATE_WEBSOCKET,
            "state is a defined one");
    Require(strnlen(hc->path, HTTP_PATH_SIZE) < HTTP_PATH_SIZE - 1, "path terminated within 254 characters");
    Require(strnlen(hc->query, HTTP_QUERY_SIZE) < HTTP_QUERY_SIZE - 1, "query terminated within 254 characters");
    Require(strnlen(hc->session->user_name, HTTP_SESSION_TEXT_SIZE) < HTTP_SESSION_TEXT_SIZE, "user name terminated");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size < 1)
        return 0;
    const int mode = data[0];
    {
        // The check looks at what the connection receives: the blocks joined.
        static uint8_t joined[1 << 16];
        size_t n = 0;
        for (size_t pos = 1; pos < size && n < sizeof joined;) {
            const size_t len = (size_t)data[pos] + 1 < size - pos - 1 ? (size_t)data[pos] + 1 : size - pos - 1;
            const size_t take = len < sizeof joined - n ? len : sizeof joined - n;
            memcpy(joined + n, data + pos + 1, take);
            n += take;
            pos += 1 + len;
        }
        s_checkSecret = SecretOnlyAsPassword(joined, n);
    }
    HttpSrv_ReleaseConnection(&g_CwNet.conn[1]);
    CwNet_Init();
    HttpSrv_ClearSessions();
    snprintf(g_NetSettings.AcceptUsers, sizeof g_NetSettings.AcceptUsers, "%s", "Max:0,Redozo:7");
    g_NetSettings.HttpOptions = 1 | (mode & 2); // HTTP enabled: the hand-over is what is fuzzed
    g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_VERBOSE | ((mode & 16) ? CWNET_DIAG_TRAFFIC : 0);
    g_CwNet.clients = 1 + ((mode >> 2) & 3);
    static VorbisStream *vs = &g_VorbisStream;
    if (mode & 32) {
        if (VorbisStream_HeaderSize(vs) <= 0) {
            VorbisStream_Init(vs);
            VorbisStream_SetupEncoder(vs, 8000.0f, 1, 0.8f);
        }
    } else {
        VorbisStream_Free(vs);
    }
    const int passes = 1 + ((mode >> 6) & 3);
    CwNet_ClearConnection(1);
    const uint8_t ip[4] = {10, 0, 0, 7};
    g_CwNet.conn[1].peer_ip = CwNet_PackIp(ip);
    g_CwNet.conn[1].peer_port = 5555;
    g_CwNet.conn[1].http = 1; // a browser: every block goes to the web server
    size_t pos = 1;
    float audio[800];
    for (int i = 0; i < 800; ++i)
        audio[i] = (float)((i * 37) % 200 - 100) / 300.0f;
    while (pos < size) {
        const size_t n = (size_t)data[pos++] + 1;
        const size_t len = n < size - pos ? n : size - pos;
        CwNet_TxClear();
        CwNet_OnReceive(1, data + pos, (int)len);
        CheckConnection();
        for (int p = 0; p < passes; ++p) {
            if (mode & 32)
                VorbisStream_Encode(vs, audio, 1, 800);
            CwNet_TxClear();
            CwNet_Service(1);
            CheckConnection();
        }
        CheckLog();
        pos += len;
        if (g_CwNet.conn[1].close_request)
            break; // the server thread closes the socket here
    }
    for (const BlacklistEntry &e : g_CwNet.blacklist)
        Require(!s_checkSecret || !strstr(e.reason, kSecret), "no password in a blacklist reason");
    HttpSrv_ReleaseConnection(&g_CwNet.conn[1]);
    CheckLog();
    return 0;
}
