// HttpSrv: the web server on the CwNet server's listening port. The protocol
// layer recognises a browser from its first bytes and hands every received
// block of that connection to HttpSrv_OnReceive; the per-pass service calls
// HttpSrv_Pump, which moves the queued response into the server's transmit
// area in pieces that fit. Requests are collected up to their blank line
// (they may arrive in several TCP segments), parsed, tied to a per-address
// session (user name, callsign, permission from the accepted-users list) and
// routed to a built-in page, the live audio stream or the site icon. Probing
// (malformed requests, ".php", unlisted paths without permission) gets the
// address blacklisted. The value of a "pwd" query key never reaches a log
// line, a blacklist reason or a dump.
//
// Threads: everything runs on the server thread. The report functions read
// counters (atomics) and connection fields from the user-interface thread and
// tolerate a torn text. The only allocation is one HttpConnection per
// connection that has made a request, released with its slot.
#pragma once
#include <atomic>
#include <cstdint>

#include "util/utl.h"
#include "web/websocket.h"

struct CwNetContext;
struct CwNetConnection;
struct VorbisStream;

#define HTTP_SESSIONS 20            // per-address sessions
// A session no connection uses is forgotten after this long without a
// request (the live data of an open page asks every second), and the one
// idle longest gives way when a new address finds the table full.
#define HTTP_SESSION_LIFETIME_MS (15 * 60 * 1000)
#define HTTP_SESSION_TEXT_SIZE 44   // user name, callsign, password: 43 characters
#define HTTP_SESSION_ID_SIZE 12     // eight hexadecimal digits
#define HTTP_PATH_SIZE 256          // decoded path, at most 254 characters
#define HTTP_QUERY_SIZE 256         // raw query from its last "?", at most 254 characters
#define HTTP_TOKEN_MAX 255          // request-target characters taken
#define HTTP_REQUEST_SIZE 2052      // request copy: at most 2047 characters
#define HTTP_REQUEST_MAX 2047
#define HTTP_ERROR_TEXT_SIZE 84
#define HTTP_HEADER_BUFFER_SIZE 1024
#define HTTP_BODY_BUFFER_SIZE 8192
#define HTTP_BODY_WINDOW 8191       // what PrepareResponseBody hands out
#define HTTP_STATIC_MAX 8176        // larger static bodies get 506
#define HTTP_ERROR_PAGE_SIZE 1024
#define HTTP_REASON_SIZE 83         // blacklist reason as built (the blacklist keeps 59)
#define HTTP_QUERY_KEY_MAX 38       // characters of a query key or value
#define HTTP_SSI_VALUE_MAX 80       // include directive value
#define HTTP_ICON_MAX 8192          // site icon bytes
// Received bytes not yet served per connection: a request being collected
// and the requests a client sent behind it without waiting (pipelining).
#define HTTP_INPUT_SIZE (16384 + HTTP_REQUEST_SIZE)
#define HTTP_REQUESTS_PER_PASS 8    // pipelined requests answered in one pass at most

enum {
    HTTP_METHOD_NONE = -1,
    HTTP_METHOD_GET = 1, HTTP_METHOD_POST = 2, HTTP_METHOD_PUT = 3, HTTP_METHOD_DELETE = 4,
    HTTP_METHOD_OPTIONS = 5, HTTP_METHOD_HEAD = 6,
};

enum {
    HTTP_STATE_IDLE = 1,
    HTTP_STATE_REQUEST = 2,
    HTTP_STATE_HEADER_READY = 5,
    HTTP_STATE_HEADER_SENT = 6,
    HTTP_STATE_BODY = 7,
    HTTP_STATE_CHUNK_SENT = 10,
    HTTP_STATE_WEBSOCKET = 11,      // upgraded: audio frames out, control frames in
};

// HttpFileTable numbers.
enum {
    HTTP_FILE_NONE = -1,
    HTTP_FILE_STYLES = 1, HTTP_FILE_MAIN = 2, HTTP_FILE_STATISTICS = 3, HTTP_FILE_LIVEDATA_JS = 4,
    HTTP_FILE_LIVEDATA = 5, HTTP_FILE_LIVEAUDIO = 6, HTTP_FILE_WEBAUDIO_JS = 7, HTTP_FILE_WEBAUDIO = 8,
    HTTP_FILE_FAVICON = 9, HTTP_FILE_LIVEAUDIO_WS = 10, HTTP_FILE_LISTEN = 11, HTTP_FILE_LINKS = 12,
};

#define HTTP_RESULT_BLACKLIST 602   // a handler's verdict; never reaches the wire

struct HttpSession {
    char user_name[HTTP_SESSION_TEXT_SIZE];
    char callsign[HTTP_SESSION_TEXT_SIZE];
    char password[HTTP_SESSION_TEXT_SIZE]; // from "pwd"; only enters the session id
    uint8_t address[4];                    // all zero: free entry
    int permission;                        // -1: not in the accepted-users list
    char session_id[HTTP_SESSION_ID_SIZE];
    int connections;                       // HttpConnection records using it now
    int32_t last_used_ms;                  // ProgramClock_Millis of its last request or release
};

struct HttpConnection {
    CwNetContext *server;
    CwNetConnection *conn;
    int index;                             // connection record 1..3
    HttpSession *session;
    int new_session, new_connection;
    char path[HTTP_PATH_SIZE];
    char query[HTTP_QUERY_SIZE];
    int method;
    uint8_t live_audio;
    uint8_t state;
    char request[HTTP_REQUEST_SIZE];
    int request_length;
    char error_text[HTTP_ERROR_TEXT_SIZE];
    uint8_t header[HTTP_HEADER_BUFFER_SIZE];
    int header_length, header_sent;
    uint8_t body[HTTP_BODY_BUFFER_SIZE];
    int body_length, body_sent;
    int stream_kind;                       // 1 live audio, 0 a plain response
    uint32_t received;
    int64_t sent;
    int close_when_sent;                   // slots are scarce: close once the response is out
    // WebSocket listener (/LiveAudio.ws): A-law frames of the receiver.
    int websocket;
    WsParser ws;
    int ws_read_index;                     // into InputFifo
    Stopwatch ws_ping_sw;
    uint32_t ws_frames;
};

// ---- set-up (user-interface thread, while the network thread is stopped) ----

// Installs the HTTP and encoder hooks of the network module. Idempotent.
void HttpSrv_InstallHooks();
// The site icon served as /favicon.ico (copied; at most HTTP_ICON_MAX bytes;
// 0 or null serves none, a negative length the built-in one again). Until
// the window supplies its own, the built-in one.
void HttpSrv_SetSiteIcon(const uint8_t *bytes, int length);
// The radio's frequency (Hz) and mode name for the pages' $FREQ$ and $MODE$;
// 1 when read. Without a reader both show "unknown".
typedef int (*HttpSrvRadioReader)(double *vfo_hz, char *mode, int mode_size);
void HttpSrv_SetRadioReader(HttpSrvRadioReader reader);
// The audio decoder whose signals the live data shows ($RXCW$: one line per
// signal, its newest HTTP_LIVE_CW_CHARS characters); nullptr: none. Any thread.
#define HTTP_LIVE_CW_CHARS 60
struct AudioCwDecoder;
void HttpSrv_SetAudioDecoder(const AudioCwDecoder *decoder);

// Empties the session table (as at program start). Only while no network
// thread runs.
void HttpSrv_ClearSessions();
// How long an unused session is remembered (HTTP_SESSION_LIFETIME_MS unless
// set); only while no network thread runs.
void HttpSrv_SetSessionLifetime(int ms);
// The sessions taken now (server thread, or while no network thread runs).
int HttpSrv_SessionsInUse();

// ---- called from the protocol layer (server thread) ----

void HttpSrv_OnReceive(CwNetContext *server, CwNetConnection *conn, const uint8_t *data, int length);
void HttpSrv_Pump(CwNetConnection *conn);
void HttpSrv_ReleaseConnection(CwNetConnection *conn);

// ---- used by the pages and the live audio (server thread) ----

HttpConnection *HttpSrv_AttachConnection(CwNetContext *server, CwNetConnection *conn);
void HttpSrv_ParseQuery(HttpSession *session, const char *text);
void HttpSrv_SessionId(HttpSession *session);
int HttpSrv_HandleGet(HttpConnection *hc);
int HttpSrv_StaticResponse(HttpConnection *hc, const char *content_type, const uint8_t *bytes, int length);
void HttpSrv_SendErrorPage(CwNetContext *server, CwNetConnection *conn, const char *target, int status);
void HttpSrv_CloseWithStatus(CwNetContext *server, CwNetConnection *conn, const char *target, int status);
char *PrepareResponseBody(HttpConnection *hc, char **end);
int FinishResponseBody(HttpConnection *hc, const char *position);
char *PrepareResponseHeader(HttpConnection *hc, char **end);
int FinishResponseHeader(HttpConnection *hc, const char *position);
// 1 when one more web listener (Ogg or WebSocket stream) may start on this
// connection: listeners never take the last of the server's slots, which
// stays for a CwNet log-in.
int HttpSrv_ListenerMayStart(const HttpConnection *hc);
// The Connection header value and keep-alive decision of a response being
// queued now: "Keep-Alive", or "close" while no slot would be left free.
const char *HttpSrv_ConnectionWord(HttpConnection *hc);

// Tables and texts.
int HttpSrv_FileNumber(const char *path);   // HttpFileTable, HTTP_FILE_NONE for unlisted
const char *HttpSrv_StatusPhrase(int code); // "?status?" when not listed
const char *HttpSrv_MethodWord(int method); // "?method?" when not listed
// Copies length bytes of text to out (size bytes) with the value of every
// "pwd" query key left out (the key stays); returns the length written.
int HttpSrv_MaskPassword(const uint8_t *text, int length, uint8_t *out, int size);

// ---- pages (http_pages.cpp) ----

const char *HttpSrv_FindTemplate(const char *path);
int HttpSrv_ExpandTemplate(HttpConnection *hc, const char **tpl, char **out, char *end);
int HttpSrv_ServerSideInclude(HttpConnection *hc, const char **tpl, char **out, char *end);

// ---- WebSocket audio (live_audio.cpp) ----

// Answers an upgrade request for /LiveAudio.ws: 101 and the accept key, or
// 400 when the request asks for no WebSocket.
int HttpSrv_StartWebSocket(HttpConnection *hc);
// A received block of an upgraded connection.
void HttpSrv_WebSocketReceive(HttpConnection *hc, const uint8_t *data, int length);
// Per pass: the audio frame since the last pass, a ping every 2 s.
void HttpSrv_WebSocketPump(HttpConnection *hc);

// ---- live audio (live_audio.cpp) ----

extern VorbisStream g_VorbisStream;         // the server's encoder, prepared at every network start
int HttpSrv_StartLiveAudio(HttpConnection *hc);
void HttpSrv_NextAudioChunk(HttpConnection *hc);
int HttpSrv_WrapChunk(uint8_t *buffer, int length);
void HttpSrv_InstallLiveAudioHooks();
// The bytes of /favicon.ico; returns their length (0: none).
int HttpSrv_SiteIcon(const uint8_t **bytes);

// ---- report (any thread) ----

struct HttpSrvCounters {
    std::atomic<uint32_t> requests, responses, error_pages, blacklisted, collected_splits, closed_for_slots;
    std::atomic<uint32_t> connections_open;   // HttpConnection records alive
};
extern HttpSrvCounters g_HttpSrvCounters;
extern std::atomic<int> Breadcrumb_HttpSrv;
// " #%d: %s on %s:%d, %s%s, rx=%lu, tx=%lu, err='%s'" for an HTTP connection
// with a context; 0 (nothing written) otherwise.
int HttpSrv_ReportLine(int index, char *out, int size);
