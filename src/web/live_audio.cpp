// The live audio stream (chunked audio/ogg), the encoder that feeds it from
// the server's captured audio, and the site icon; see http_server.h.
#include <cstdio>
#include <cstring>

#include "audio/alaw.h"
#include "audio/audio_settings.h"
#include "audio/audio_fifo.h"
#include "audio/dsp.h"
#include "audio/vorbis_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "text/text.h"
#include "web/icecast.h"
#include "web/inet.h"
#include "util/debuglog.h"
#include "web/http_server.h"

#define LIVE_AUDIO_RATE 8000.0f
#define LIVE_AUDIO_QUALITY 0.8f
// 100 ms of sound at LIVE_AUDIO_RATE.
#define LIVE_FEED_MAX 800           // samples handed to the encoder per server pass
#define LIVE_FEED_MIN 16            // fewer wait for the next pass
// HttpSrv_WrapChunk adds the hex digits plus four bytes, so 8 is enough for up to four digits, a
// chunk of at most 65535 bytes.
#define LIVE_CHUNK_FRAMING 8        // room for the size line and the closing CR LF
// As a chunk this many bytes take 8184: "1FF0" with CR LF, the data, and the closing CR LF.
#define LIVE_HEADER_MAX 8176        // larger header pages do not fit one chunk

VorbisStream g_VorbisStream;
// Each reader of InputFifo brings its own index (WebSocket connections use ws_read_index), so
// reading here takes nothing away from the others.
static int s_feedIndex = 0;         // the encoder's read index into InputFifo (server thread)
static int s_feedErrorLogged = 0;   // once per run

// ------------------------------------------------------------ encoder hooks

static int PrepareEncoder(char *error, int size)
{
    // On failure the encoder's message is copied to error, cut to size, and 0 is returned; Icecast
    // is then not started.
    VorbisStream_Init(&g_VorbisStream);
    const int ok = VorbisStream_SetupEncoder(&g_VorbisStream, LIVE_AUDIO_RATE, 1, LIVE_AUDIO_QUALITY);
    if (!ok)
        snprintf(error, (size_t)size, "%s", VorbisStream_LastError(&g_VorbisStream));
    // Listeners hear the receiver from now on, not the ring's backlog.
    const DspContext *dsp = g_CwNet.dsp;
    s_feedIndex = dsp ? dsp->InputFifo.write_index.load(std::memory_order_acquire) : 0;
    // Only a server feeds the encoder, so only a server pushes to Icecast.
    if (ok && g_NetSettings.Functionality.load(std::memory_order_relaxed) == NET_SERVER)
        Icecast_Start(g_VorbisStream.header, VorbisStream_HeaderSize(&g_VorbisStream),
                      VorbisStream_PageCount(&g_VorbisStream));
    return ok;
}

static void FeedEncoder(CwNetContext *ctx)
{
    const DspContext *dsp = ctx->dsp;
    if (!dsp || VorbisStream_HeaderSize(&g_VorbisStream) <= 0)
        return;
    int n = AudioFifo_FilledFrom(&dsp->InputFifo, s_feedIndex);
    if (n > LIVE_FEED_MAX)
        n = LIVE_FEED_MAX;
    if (n <= LIVE_FEED_MIN)
        return;
    float samples[LIVE_FEED_MAX];
    AudioFifo_ReadFrom(&dsp->InputFifo, &s_feedIndex, samples, n);
    if (!Audio_MayLeaveSite())
        memset(samples, 0, sizeof samples); // the streams go on, silent
    const int rc = VorbisStream_Encode(&g_VorbisStream, samples, 1, n);
    if (rc <= 0 && !s_feedErrorLogged) {
        s_feedErrorLogged = 1;
        DebugPrint(DBG_INFO | DBG_TIME, "VorbisEncoder: %s", VorbisStream_LastError(&g_VorbisStream));
    }
    Icecast_Feed(&g_VorbisStream);
}

static void ReleaseEncoder()
{
    // Icecast was given the stream's header at the start, so it is stopped before that stream is
    // freed.
    Icecast_Stop();
    VorbisStream_Free(&g_VorbisStream);
}

static int PageCount() { return (int)VorbisStream_PageCount(&g_VorbisStream); }

void HttpSrv_InstallLiveAudioHooks()
{
    // Static, so that the pointer handed over stays valid after this function returns.
    static const CwNetEncoderHooks hooks = {PrepareEncoder, FeedEncoder, ReleaseEncoder, PageCount};
    CwNet_SetEncoderHooks(&hooks);
}

// ------------------------------------------------------------ live audio

int HttpSrv_WrapChunk(uint8_t *buffer, int length)
{
    char line[16];
    const int n = snprintf(line, sizeof line, "%X\r\n", (unsigned)length);
    // The data overlaps its new place, so memmove is needed, and it must run before the size line
    // overwrites the first bytes.
    memmove(buffer + n, buffer, (size_t)length);
    memcpy(buffer, line, (size_t)n);
    buffer[n + length] = '\r';
    buffer[n + length + 1] = '\n';
    return length + n + 2;
}

// Sends the Ogg header pages as the first chunk, since a listener cannot decode later pages
// without them. The page number from VorbisStream_GetHeaders is kept in the connection, where
// HttpSrv_NextAudioChunk continues.
int HttpSrv_StartLiveAudio(HttpConnection *hc)
{
    const int n = VorbisStream_HeaderSize(&g_VorbisStream);
    // Checked before hc is touched, so a refused request leaves the connection unchanged.
    if (n <= 0 || n > LIVE_HEADER_MAX)
        return 506;
    hc->conn->http_live_audio = 1;
    hc->stream_kind = 1;
    hc->live_audio = 1;
    hc->close_when_sent = 0;
    char *end;
    char *b = PrepareResponseBody(hc, &end);
    // The size is known here, so the size line goes first and the pages are written straight
    // behind it, without the move in HttpSrv_WrapChunk.
    const int line = snprintf(b, (size_t)(end - b), "%X\r\n", (unsigned)n);
    uint32_t next = 0;
    VorbisStream_GetHeaders(&g_VorbisStream, (uint8_t *)b + line, (int)(end - b) - line, &next);
    hc->conn->next_ogg_page.store(next, std::memory_order_relaxed);
    char *p = b + line + n;
    *p++ = '\r';
    *p++ = '\n';
    FinishResponseBody(hc, p);
    char *h = PrepareResponseHeader(hc, &end);
    snprintf(h, (size_t)(end - h), "%s",
             "HTTP/1.1 200 OK\r\nContent-Type: audio/ogg\r\nServer: Dalvenor\r\n"
             "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\nExpires: 0\r\nPragma: no-cache\r\n"
             "Keep-Alive: timeout=5, max=100\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n");
    FinishResponseHeader(hc, h + strlen(h));
    hc->state = HTTP_STATE_HEADER_READY;
    return 200;
}

void HttpSrv_NextAudioChunk(HttpConnection *hc)
{
    char *end;
    char *b = PrepareResponseBody(hc, &end);
    uint32_t next = hc->conn->next_ogg_page.load(std::memory_order_relaxed);
    // The framing room is held back from the window, because the chunk is wrapped in place
    // afterwards.
    const int n = VorbisStream_GetPages(&g_VorbisStream, (uint8_t *)b, (int)(end - b) - LIVE_CHUNK_FRAMING, &next);
    hc->conn->next_ogg_page.store(next, std::memory_order_relaxed);
    // hc->state is left alone and no chunk is written; a zero-length one would tell the client
    // that the stream is over.
    if (n <= 0)
        return; // nothing new: the next pass tries again
    const int framed = HttpSrv_WrapChunk((uint8_t *)b, n);
    FinishResponseBody(hc, b + framed);
    hc->state = HTTP_STATE_BODY;
}

// ------------------------------------------------------------ site icon

static const uint8_t kBuiltInIcon[] = {
#include "web/site_icon_data.inc"
};
static uint8_t s_icon[HTTP_ICON_MAX];
// 0 means no icon and a positive value is the number of bytes used in s_icon.
static int s_iconLength = -1; // -1: the built-in icon

void HttpSrv_SetSiteIcon(const uint8_t *bytes, int length)
{
    if (length < 0) {
        s_iconLength = -1; // the built-in icon again
        return;
    }
    if (!bytes || length == 0) {
        s_iconLength = 0;
        return;
    }
    // A longer icon is cut to the array size, not refused.
    if (length > HTTP_ICON_MAX)
        length = HTTP_ICON_MAX;
    memcpy(s_icon, bytes, (size_t)length);
    s_iconLength = length;
}

// The pointer refers to static storage, so the caller must not free it. With length 0 it is still
// set, but there is nothing to read.
int HttpSrv_SiteIcon(const uint8_t **bytes)
{
    if (s_iconLength < 0) {
        *bytes = kBuiltInIcon;
        return (int)sizeof kBuiltInIcon;
    }
    *bytes = s_icon;
    return s_iconLength;
}

// ------------------------------------------------------------ WebSocket audio

#define WS_AUDIO_MIN_SAMPLES 80     // 10 ms: smaller pieces wait for the next pass
#define WS_AUDIO_MAX_SAMPLES 2048   // one frame at most per pass
#define WS_PING_INTERVAL_MS 2000
#define WS_ACCEPT_SIZE 32

// A header value of the request copy, located without regard to case.
static int HeaderValue(const char *request, const char *name, char *out, int size)
{
    const int n = (int)strlen(request);
    const char *p = Text_FindAfter(request, name, n, TEXT_FIND_NOCASE | TEXT_FIND_LIMIT_TO_LENGTH);
    if (!p || size <= 0)
        return 0;
    while (*p == ' ' || *p == '\t')
        ++p;
    int k = 0;
    while (p[k] && p[k] != '\r' && p[k] != '\n' && k < size - 1) {
        out[k] = p[k];
        ++k;
    }
    while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t'))
        --k;
    out[k] = '\0';
    return k;
}

static void SendFrame(HttpConnection *hc, int opcode, const uint8_t *payload, int length)
{
    // The header goes to a local array first because its length varies and the message must be
    // allocated at its exact total size.
    uint8_t head[WS_FRAME_HEADER_MAX];
    const int h = WebSocket_FrameHeader(head, opcode, (uint64_t)length);
    uint8_t *p = CwNet_AllocMessage(CMD_RAW, h + length);
    if (!p)
        return; // the transmit area is full: this frame is lost
    memcpy(p, head, (size_t)h);
    if (length > 0)
        memcpy(p + h, payload, (size_t)length);
    // Counted only after the allocation succeeded, so a lost frame does not show in the total.
    hc->sent += h + length;
    Stopwatch_Start(&hc->conn->traffic_sw);
}

// All handshake headers are checked before hc changes, so a 400 leaves the connection in its HTTP
// state. The 200 only reports success to the caller; the client receives status 101.
int HttpSrv_StartWebSocket(HttpConnection *hc)
{
    char upgrade[64], key[HTTP_QUERY_SIZE], version[16], accept[WS_ACCEPT_SIZE];
    // Version 13 is the one RFC 6455 defines; anything else is refused.
    if (!HeaderValue(hc->request, "\r\nUpgrade:", upgrade, (int)sizeof upgrade) ||
        Text_CompareNoCase(upgrade, "websocket", 0) != 0 ||
        !HeaderValue(hc->request, "\r\nSec-WebSocket-Key:", key, (int)sizeof key) ||
        !HeaderValue(hc->request, "\r\nSec-WebSocket-Version:", version, (int)sizeof version) ||
        strcmp(version, "13") != 0)
        return 400;
    if (!INET_WebSocketAccept(key, accept, accept + sizeof accept))
        return 400;
    hc->stream_kind = 2;
    hc->live_audio = 0;
    hc->body_length = hc->body_sent = 0;
    char *end;
    char *h = PrepareResponseHeader(hc, &end);
    snprintf(h, (size_t)(end - h),
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: %s\r\nServer: Dalvenor\r\n\r\n", accept);
    FinishResponseHeader(hc, h + strlen(h));
    hc->state = HTTP_STATE_HEADER_READY;
    hc->websocket = 1;
    WebSocket_Reset(&hc->ws);
    const DspContext *dsp = hc->server ? hc->server->dsp : nullptr;
    // Starting at the write position makes the client hear live audio and not what the ring
    // already holds.
    hc->ws_read_index = dsp ? dsp->InputFifo.write_index.load(std::memory_order_acquire) : 0;
    Stopwatch_Start(&hc->ws_ping_sw);
    return 200;
}

static void OnWsEvent(void *context, int event, const uint8_t *payload, int length, int code)
{
    HttpConnection *hc = (HttpConnection *)context;
    switch (event) {
    case WS_EVENT_PING: SendFrame(hc, WS_OP_PONG, payload, length); break;
    case WS_EVENT_CLOSE: {
        // Echo the peer's code (none when it gave none), then close.
        uint8_t c[2] = {(uint8_t)(code >> 8), (uint8_t)code};
        // Code 1005 stands for a close without a code and must not be sent itself, so the payload
        // is then empty. Otherwise it is two bytes, high byte first: 1000 is 03 E8.
        SendFrame(hc, WS_OP_CLOSE, c, code == 1005 ? 0 : 2);
        hc->conn->close_request = 1;
        break;
    }
    case WS_EVENT_ERROR: {
        uint8_t c[2] = {(uint8_t)(code >> 8), (uint8_t)code};
        SendFrame(hc, WS_OP_CLOSE, c, 2);
        // Set after the close frame is queued; from then on HttpSrv_WebSocketPump sends no more
        // pings or audio.
        hc->conn->close_request = 1;
        if (CwNet_Verbose())
            DebugPrint(DBG_INFO | DBG_TIME, "Server%d: WebSocket closed with %d (protocol error)", hc->index, code);
        break;
    }
    default: break; // pongs and data: nothing to do
    }
}

void HttpSrv_WebSocketReceive(HttpConnection *hc, const uint8_t *data, int length)
{
    hc->received += (uint32_t)length;
    WebSocket_Feed(&hc->ws, data, length, OnWsEvent, hc);
}

void HttpSrv_WebSocketPump(HttpConnection *hc)
{
    hc->state = HTTP_STATE_WEBSOCKET;
    if (hc->ws.ended || hc->conn->close_request)
        return;
    if (Stopwatch_Millis(&hc->ws_ping_sw) >= WS_PING_INTERVAL_MS) {
        Stopwatch_Start(&hc->ws_ping_sw);
        SendFrame(hc, WS_OP_PING, nullptr, 0);
    }
    const DspContext *dsp = hc->server ? hc->server->dsp : nullptr;
    if (!dsp)
        return;
    int n = AudioFifo_FilledFrom(&dsp->InputFifo, hc->ws_read_index);
    if (n > WS_AUDIO_MAX_SAMPLES)
        n = WS_AUDIO_MAX_SAMPLES;
    if (n > CwNet_TxRoom() - WS_FRAME_HEADER_MAX)
        n = CwNet_TxRoom() - WS_FRAME_HEADER_MAX;
    if (n < WS_AUDIO_MIN_SAMPLES)
        return;
    float x[WS_AUDIO_MAX_SAMPLES];
    uint8_t a[WS_AUDIO_MAX_SAMPLES];
    AudioFifo_ReadFrom(&dsp->InputFifo, &hc->ws_read_index, x, n);
    if (!Audio_MayLeaveSite())
        memset(x, 0, sizeof x); // the listener's player goes on, silent
    for (int i = 0; i < n; ++i) {
        float v = x[i] * 32767.0f;
        v = v > 32767.0f ? 32767.0f : (v < -32767.0f ? -32767.0f : v);
        a[i] = ALaw_Encode((int16_t)v);
    }
    SendFrame(hc, WS_OP_BINARY, a, n);
    ++hc->ws_frames;
}
