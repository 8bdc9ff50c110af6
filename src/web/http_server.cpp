// HTTP request collection and parsing, sessions, routing, responses and the
// pump; see http_server.h.
#include "web/http_server.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "audio/vorbis_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "text/keyword.h"
#include "text/text.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/inet.h"

// Turns received byte blocks into HTTP requests and feeds the answers back out as transmit space
// allows. A block goes to HttpSrv_OnReceive, which collects until the blank line; HandleRequest
// then attaches a connection object, updates the session shared by peer address, checks the user
// and asks HttpSrv_HandleGet for a result. Responses are written into the connection's header and
// body buffers, and HttpSrv_Pump moves them out in pieces, driven by the connection state. Error
// pages bypass those buffers, so the connection object can be released right after one is queued.
// HttpSrv_InstallHooks must run before the network layer can call any of this.
HttpSrvCounters g_HttpSrvCounters;
std::atomic<int> Breadcrumb_HttpSrv{0};
// The crumb is a line number of this file, so a stored value can only be matched against the
// source it was built from.
#define CRUMB() Breadcrumb_HttpSrv.store(__LINE__, std::memory_order_relaxed)

static HttpSession s_sessions[HTTP_SESSIONS];
static int s_sessionLifetimeMs = HTTP_SESSION_LIFETIME_MS;

// What a connection has sent and is not yet served, per connection record: a
// request whose header has not reached its blank line yet, and requests sent
// behind it without waiting for the answer. They are taken in order, each
// once the previous response is out.
struct PendingRequest {
    uint8_t text[HTTP_INPUT_SIZE];
    int length;
    int received; // bytes of the blocks not yet counted to a request
};
static PendingRequest s_pending[CWNET_CONNECTIONS];

// The blank at the end of each word is part of the match: it rejects "GETX", and skipping the
// matched text lands directly on the target. Log lines rely on it too, printing method and path
// with no separator between them.
static const KeywordTable kMethods[] = {{"GET ", HTTP_METHOD_GET},         {"POST ", HTTP_METHOD_POST},
                                        {"PUT ", HTTP_METHOD_PUT},         {"DELETE ", HTTP_METHOD_DELETE},
                                        {"OPTIONS ", HTTP_METHOD_OPTIONS}, {"HEAD ", HTTP_METHOD_HEAD},
                                        {nullptr, 0}};

static const KeywordTable kStatus[] = {
    {"OK", 200},          {"Created", 201},
    {"Accepted", 202},    {"No Content", 204},
    {"Moved Permanently", 301}, {"Moved Temporarily", 302},
    {"Not Modified", 304}, {"Bad Request", 400},
    {"Unauthorized", 401}, {"Forbidden", 403},
    {"Not Found", 404},    {"Internal Server Error", 500},
    {"Not Implemented", 501}, {"Bad Gateway", 502},
    {"Service Unavailable", 503}, {"Server Timeout", 504},
    {"Switching Protocols", 101}, {"Insufficient Storage", 507},
    {"Unavailable/Suspicious", 451}, {"Forbidden", 403},
    {"Conflict", 409},     {"Request Header Fields Too Large", 431},
    {nullptr, 0}};

struct FileRow {
    const char *path;
    int number;
};
static const FileRow kFiles[] = {
    {"/", HTTP_FILE_MAIN},
    {"/statistics/", HTTP_FILE_STATISTICS},
    {"/LiveData.js", HTTP_FILE_LIVEDATA_JS},
    {"/LiveData.htm", HTTP_FILE_LIVEDATA},
    {"/LiveAudio.ogg", HTTP_FILE_LIVEAUDIO},
    {"/WebAudio.js", HTTP_FILE_WEBAUDIO_JS},
    {"/WebAudio.htm", HTTP_FILE_WEBAUDIO},
    {"/HeadStyles.css", HTTP_FILE_STYLES},
    {"/favicon.ico", HTTP_FILE_FAVICON},
    {"/LiveAudio.ws", HTTP_FILE_LIVEAUDIO_WS},
    {"/Listen.htm", HTTP_FILE_LISTEN},
    {"/links.htm", HTTP_FILE_LINKS},
};

// What the report shows of a connection, copied at each request so the
// user-interface thread never follows a pointer the server thread frees.
#define HTTP_REPORT_TEXT 48
// Every field is atomic by itself, but the record as a whole is not: a reader may combine values
// of two successive requests. That is acceptable for a display and for nothing that must be exact.
struct ReportSnapshot {
    std::atomic<int> live;
    std::atomic<char> user[HTTP_REPORT_TEXT];
    std::atomic<char> path[HTTP_REPORT_TEXT];
    std::atomic<int> method;
    std::atomic<uint32_t> received;
    std::atomic<uint64_t> sent;
};
static ReportSnapshot s_report[CWNET_CONNECTIONS];

// Stores at most size - 1 characters and then the terminator; a null source gives an empty text.
// With HTTP_REPORT_TEXT at 48, a longer path is cut to 47 characters.
static void StoreText(std::atomic<char> *dst, int size, const char *src)
{
    int i = 0;
    for (; i < size - 1 && src && src[i]; ++i)
        dst[i].store(src[i], std::memory_order_relaxed);
    dst[i].store('\0', std::memory_order_relaxed);
}

// The loop is bounded by size as well as by the terminator, so dst ends up terminated even if the
// text is rewritten while it is being read.
static void LoadText(const std::atomic<char> *src, int size, char *dst)
{
    int i = 0;
    for (; i < size - 1; ++i) {
        dst[i] = src[i].load(std::memory_order_relaxed);
        if (!dst[i])
            break;
    }
    dst[i] = '\0';
}

// ------------------------------------------------------------ small helpers

static int IndexOf(const CwNetConnection *conn)
{
    // conn has to point into g_CwNet.conn, as the index is the distance from its first record. The
    // result is used to index s_pending and s_report, so it is kept in range, with 0 for anything
    // outside.
    const int i = (int)(conn - g_CwNet.conn);
    return i >= 0 && i < CWNET_CONNECTIONS ? i : 0;
}

static void PeerIp(const CwNetConnection *conn, uint8_t ip[4])
{
    CwNet_UnpackIp(conn->peer_ip.load(std::memory_order_relaxed), ip);
}

static const char *PeerText(const CwNetConnection *conn)
{
    return CwNet_PackedIpToText(conn->peer_ip.load(std::memory_order_relaxed));
}

static int LogConnections() { return CwNet_ConnectionLog(); }
static int Diagnostic() { return CwNet_Verbose(); }

// Returns the first of the four bytes CR LF CR LF, so callers add 4 to get the end of the header.
// Fewer than four bytes can't match and give null.
static const uint8_t *FindBlankLine(const uint8_t *p, int n)
{
    for (int i = 0; i + 3 < n; ++i)
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n')
            return p + i;
    return nullptr;
}

// The fallback text means the result is never null, so callers can pass it straight to a %s
// format.
const char *HttpSrv_StatusPhrase(int code)
{
    const char *t = Kw_NameOf(kStatus, code);
    return t ? t : "?status?";
}

const char *HttpSrv_MethodWord(int method)
{
    const char *t = Kw_NameOf(kMethods, method);
    return t ? t : "?method?";
}

int HttpSrv_FileNumber(const char *path)
{
    if (!path)
        return HTTP_FILE_NONE;
    for (const FileRow &r : kFiles) {
        const int n = (int)strlen(r.path);
        // The comparison covers only the length of the row, so two more tests are needed. strnlen
        // makes sure path is not shorter than the row, which also makes path[n] readable. The
        // character after the match must not continue a name: "/" matches the first character of
        // "/LiveData.htm", but the 'L' behind it rejects that row and the search goes on.
        if (Text_CompareNoCase(path, r.path, n) == 0 && (int)strnlen(path, (size_t)n) == n &&
            !Text_IsIdentChar((unsigned char)path[n]))
            return r.number;
    }
    return HTTP_FILE_NONE;
}

// The key must be the same one that HttpSrv_ParseQuery stores as the password; if one is renamed,
// the other has to follow, or passwords show up in logs and error pages.
int HttpSrv_MaskPassword(const uint8_t *text, int length, uint8_t *out, int size)
{
    return INET_MaskQueryValue(text, length, out, size, "pwd");
}

// The hexadecimal dump of a request with its password left out.
static void MaskedDump(char *out, int size, const uint8_t *data, int length)
{
    // Static, so calls share this buffer and must not overlap on different threads.
    static uint8_t masked[CWNET_RX_BUFFER_SIZE];
    const int n = HttpSrv_MaskPassword(data, length, masked, (int)sizeof masked);
    INET_HexDump(out, size, masked, n);
}

static void MaskedText(char *out, int size, const char *text)
{
    // The masker is given size - 1 so that one byte remains for the terminator written below.
    const int n = HttpSrv_MaskPassword((const uint8_t *)text, (int)strlen(text), (uint8_t *)out, size - 1);
    out[n] = '\0';
}

// Only records the address and counts it. It doesn't end the connection; a caller that wants that
// at once sets close_request itself.
static void BlacklistPeer(CwNetConnection *conn, const char *reason)
{
    uint8_t ip[4];
    PeerIp(conn, ip);
    CwNet_Blacklist(ip, reason);
    g_HttpSrvCounters.blacklisted.fetch_add(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------ sessions

void HttpSrv_ClearSessions()
{
    memset(s_sessions, 0, sizeof s_sessions);
    for (PendingRequest &p : s_pending)
        p.length = p.received = 0;
}

void HttpSrv_SetSessionLifetime(int ms) { s_sessionLifetimeMs = ms < 0 ? 0 : ms; }

static int IsFree(const HttpSession &e)
{
    static const uint8_t zero[4] = {0, 0, 0, 0};
    return memcmp(e.address, zero, 4) == 0;
}

static int IdleMs(const HttpSession &e) { return (int)(ProgramClock_Millis() - e.last_used_ms); }

int HttpSrv_SessionsInUse()
{
    int n = 0;
    for (const HttpSession &e : s_sessions)
        n += !IsFree(e);
    return n;
}

// The session of an address: its own entry unless that has expired, else a
// free one, else the one no connection uses that has been idle longest. Null
// only while every entry serves a live connection.
static HttpSession *SessionFor(const uint8_t ip[4], int *is_new)
{
    HttpSession *own = nullptr, *free_entry = nullptr, *idlest = nullptr;
    for (HttpSession &e : s_sessions) {
        if (IsFree(e)) {
            if (!free_entry)
                free_entry = &e;
            continue;
        }
        if (e.connections == 0 && IdleMs(e) > s_sessionLifetimeMs) {
            memset(&e, 0, sizeof e); // expired: forgotten
            if (!free_entry)
                free_entry = &e;
            continue;
        }
        if (memcmp(e.address, ip, 4) == 0)
            own = &e;
        else if (e.connections == 0 && (!idlest || IdleMs(e) > IdleMs(*idlest)))
            idlest = &e;
    }
    *is_new = 0;
    if (own)
        return own;
    HttpSession *s = free_entry ? free_entry : idlest;
    if (s) {
        memset(s, 0, sizeof *s);
        *is_new = 1;
    }
    return s;
}

HttpConnection *HttpSrv_AttachConnection(CwNetContext *server, CwNetConnection *conn)
{
    CRUMB();
    uint8_t ip[4];
    PeerIp(conn, ip);
    int is_new = 0;
    HttpSession *s = SessionFor(ip, &is_new);
    if (!s)
        return nullptr;
    HttpConnection *hc = new (std::nothrow) HttpConnection();
    if (!hc) {
        if (is_new)
            memset(s, 0, sizeof *s);
        return nullptr;
    }
    hc->server = server;
    hc->conn = conn;
    hc->index = IndexOf(conn);
    hc->session = s;
    memcpy(s->address, ip, 4);
    ++s->connections;
    s->last_used_ms = ProgramClock_Millis();
    hc->new_session = is_new;
    hc->new_connection = 1;
    hc->method = 0;
    hc->state = HTTP_STATE_REQUEST;
    conn->http_conn = hc;
    g_HttpSrvCounters.connections_open.fetch_add(1, std::memory_order_relaxed);
    return hc;
}

void HttpSrv_ReleaseConnection(CwNetConnection *conn)
{
    if (!conn)
        return;
    conn->http_live_audio = 0;
    const int index = IndexOf(conn);
    s_report[index].live.store(0, std::memory_order_relaxed);
    if (conn->http_conn) {
        HttpSession *s = conn->http_conn->session;
        if (s && s->connections > 0) {
            --s->connections;
            s->last_used_ms = ProgramClock_Millis();
            // A visitor that never named itself holds no entry.
            if (s->connections == 0 && !s->user_name[0])
                memset(s, 0, sizeof *s);
        }
        delete conn->http_conn;
        conn->http_conn = nullptr;
        g_HttpSrvCounters.connections_open.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Copies the known keys into the session and ignores others. A key that is absent leaves its field
// alone, so a later request without a query still has the name given earlier from the same
// address.
void HttpSrv_ParseQuery(HttpSession *session, const char *text)
{
    if (!session || !text)
        return;
    const char *p = text;
    char key[HTTP_QUERY_KEY_MAX + 2], value[HTTP_QUERY_KEY_MAX + 2];
    while (INET_ReadQueryPair(&p, key, (int)sizeof key, value, (int)sizeof value)) {
        if (strcmp(key, "user") == 0)
            Text_CopyMax(session->user_name, HTTP_SESSION_TEXT_SIZE, value, -1);
        else if (strcmp(key, "call") == 0)
            Text_CopyMax(session->callsign, HTTP_SESSION_TEXT_SIZE, value, -1);
        else if (strcmp(key, "pwd") == 0)
            Text_CopyMax(session->password, HTTP_SESSION_TEXT_SIZE, value, -1);
        // "sid" would be compared with the previous id, but the permission is
        // looked up again from the name in the same request, so it is ignored.
    }
}

// Chains one CRC over address, name, call sign and password, so the id changes when the login data
// does. It has to run after HttpSrv_ParseQuery to reflect the current request. strnlen keeps each
// read inside its field.
void HttpSrv_SessionId(HttpSession *session)
{
    uint32_t crc = UTL_CRC32(0, session->address, 4);
    crc = UTL_CRC32(crc, session->user_name, strnlen(session->user_name, HTTP_SESSION_TEXT_SIZE));
    crc = UTL_CRC32(crc, session->callsign, strnlen(session->callsign, HTTP_SESSION_TEXT_SIZE));
    crc = UTL_CRC32(crc, session->password, strnlen(session->password, HTTP_SESSION_TEXT_SIZE));
    snprintf(session->session_id, sizeof session->session_id, "%08lx", (unsigned long)crc);
}

// ------------------------------------------------------------ response buffers

char *PrepareResponseBody(HttpConnection *hc, char **end)
{
    if (hc->body_sent < hc->body_length)
        DebugPrint(DBG_INFO | DBG_TIME, "PrepareResponseBody but previous response still BEING SENT !");
    hc->body_length = hc->body_sent = 0;
    char *start = (char *)hc->body;
    *end = start + HTTP_BODY_WINDOW;
    return start;
}

// Derives the length from the end position of the writer. A position at the start, before it or
// beyond the buffer gives length 0, which callers read as "no body". For example, start + 500
// gives 500 and start itself gives 0.
int FinishResponseBody(HttpConnection *hc, const char *position)
{
    const long n = position - (const char *)hc->body;
    hc->body_length = (n >= 1 && n <= HTTP_BODY_BUFFER_SIZE) ? (int)n : 0;
    hc->body_sent = 0;
    return hc->body_length;
}

// The end is one byte short of the buffer, which keeps room for a terminator behind the longest
// header.
char *PrepareResponseHeader(HttpConnection *hc, char **end)
{
    hc->header_length = hc->header_sent = 0;
    char *start = (char *)hc->header;
    *end = start + HTTP_HEADER_BUFFER_SIZE - 1;
    return start;
}

int FinishResponseHeader(HttpConnection *hc, const char *position)
{
    const long n = position - (const char *)hc->header;
    hc->header_length = (n >= 1 && n <= HTTP_HEADER_BUFFER_SIZE) ? (int)n : 0;
    hc->header_sent = 0;
    return hc->header_length;
}

// Three slots serve CwNet clients and browsers alike. A browser's finished
// page connection kept alive would hold a slot that its audio stream or a
// keying client needs, so while no slot is left free a plain response says
// "Connection: close" and the connection closes once it is out.
int HttpSrv_ListenerMayStart(const HttpConnection *hc)
{
    int others = 0;
    for (int i = 1; i <= CWNET_SERVER_SLOTS; ++i) {
        if (i == hc->index)
            continue; // a new request on a listening connection replaces its stream
        const CwNetConnection &k = g_CwNet.conn[i];
        others += k.http_live_audio || (k.http_conn && k.http_conn->websocket);
    }
    return others + 1 < CWNET_SERVER_SLOTS;
}

// Three slots serve CwNet clients and browsers alike. A browser's finished
// page connection kept alive would hold a slot that its audio stream or a
// keying client needs, so while no slot is left free a plain response says
// "Connection: close" and the connection closes once it is out.
const char *HttpSrv_ConnectionWord(HttpConnection *hc)
{
    // The decision is stored as well as returned: HttpSrv_Pump reads close_when_sent once the body
    // is out. Callers therefore ask for the word before they test the flag for the Keep-Alive
    // line, so that header and behaviour agree.
    hc->close_when_sent = g_CwNet.clients.load(std::memory_order_relaxed) >= CWNET_SERVER_SLOTS;
    return hc->close_when_sent ? "close" : "Keep-Alive";
}

// Queues fixed bytes as a complete response and returns the status for HandleRequest. Any result
// other than 200 leaves no response prepared, and the caller sends an error page instead.
int HttpSrv_StaticResponse(HttpConnection *hc, const char *content_type, const uint8_t *bytes, int length)
{
    hc->stream_kind = 0;
    hc->live_audio = 0;
    if (length <= 0 || !bytes)
        return 404;
    if (length > HTTP_STATIC_MAX)
        return 506;
    char *end;
    char *b = PrepareResponseBody(hc, &end);
    // Demands more than 16 bytes of slack in the window: with a window of 1000 bytes, 983 would
    // pass and 984 would be refused.
    if (length + 16 >= (int)(end - b))
        return 506;
    memcpy(b, bytes, (size_t)length);
    FinishResponseBody(hc, b + length);
    char *h = PrepareResponseHeader(hc, &end);
    TextWindow w = {h, end};
    *h = '\0';
    const char *word = HttpSrv_ConnectionWord(hc);
    Text_Format(&w, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nServer: Dalvenor\r\n", content_type);
    if (!hc->close_when_sent)
        Text_Append(&w, "Keep-Alive: timeout=5, max=100\r\n");
    Text_Format(&w, "Connection: %s\r\nContent-Length: %d\r\n\r\n", word, length);
    FinishResponseHeader(hc, w.cursor);
    // Set last, because this state is what lets HttpSrv_Pump start on the header; both buffers
    // must be complete by then.
    hc->state = HTTP_STATE_HEADER_READY;
    return 200;
}

// ------------------------------------------------------------ error page

static void HtmlEscapeInto(TextWindow *w, const char *text)
{
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&': Text_Append(w, "&amp;"); break;
        case '<': Text_Append(w, "&lt;"); break;
        case '>': Text_Append(w, "&gt;"); break;
        case '"': Text_Append(w, "&quot;"); break;
        default: Text_AppendChar(w, *p); break;
        }
    }
}

void HttpSrv_SendErrorPage(CwNetContext *server, CwNetConnection *conn, const char *target, int status)
{
    CRUMB();
    char page[HTTP_ERROR_PAGE_SIZE];
    char shown[HTTP_TOKEN_MAX + 1];
    MaskedText(shown, (int)sizeof shown, target ? target : "");
    TextWindow w = Text_Window(page, sizeof page);
    const char *phrase = HttpSrv_StatusPhrase(status);
    Text_Format(&w, "HTTP/1.1 %d %s\r\n", status, phrase);
    Text_Append(&w, "Content-Type: text/html\r\nConnection: Closed\r\n\r\n");
    const int head_length = (int)(w.cursor - page);
    Text_Append(&w, "<html>\r\n<body>\r\n");
    Text_Append(&w, "<h1>Awfully sorry, but I'm not the server you're looking for.</h1>\r\n");
    Text_Format(&w, "Your current IPv4 address is %s .<br>\r\n", PeerText(conn));
    Text_Format(&w, "Your ephemeral TCP port number is %d .<br>\r\n", conn->peer_port.load(std::memory_order_relaxed));
    Text_Append(&w, "You tried to access \"");
    HtmlEscapeInto(&w, shown);
    Text_Append(&w, "\".<br>\r\n");
    Text_Format(&w, "Connection closed with status %d = '%s' .<br>\r\n", status, phrase);
    Text_Append(&w, "</body>\r\n</html>\r\n");
    // The answer to a HEAD request is the head alone.
    const HttpConnection *hc = conn->http_conn;
    const int n = hc && hc->method == HTTP_METHOD_HEAD ? head_length : (int)(w.cursor - page);
    uint8_t *p = CwNet_AllocMessage(CMD_RAW, n);
    if (!p)
        return; // the transmit area is full: the page is dropped
    memcpy(p, page, (size_t)n);
    g_HttpSrvCounters.error_pages.fetch_add(1, std::memory_order_relaxed);
}

// The page is queued before the close is requested. If the page had to be dropped, the connection
// is closed all the same.
void HttpSrv_CloseWithStatus(CwNetContext *server, CwNetConnection *conn, const char *target, int status)
{
    HttpSrv_SendErrorPage(server, conn, target, status);
    if (LogConnections()) {
        char shown[HTTP_TOKEN_MAX + 1];
        MaskedText(shown, (int)sizeof shown, target ? target : "");
        DebugPrint(DBG_INFO | DBG_TIME, "HTTP: Close %s:%d (%s \"%s\")", PeerText(conn),
                   conn->peer_port.load(std::memory_order_relaxed), HttpSrv_StatusPhrase(status), shown);
    }
    conn->close_request = 1;
}

// ------------------------------------------------------------ GET

int HttpSrv_HandleGet(HttpConnection *hc)
{
    CRUMB();
    const int complete = strstr(hc->request, "\r\n\r\n") != nullptr;
    const int number = complete ? HttpSrv_FileNumber(hc->path) : HTTP_FILE_NONE;
    switch (number) {
    case HTTP_FILE_STYLES: case HTTP_FILE_MAIN: case HTTP_FILE_STATISTICS: case HTTP_FILE_LIVEDATA_JS:
    case HTTP_FILE_LIVEDATA: case HTTP_FILE_WEBAUDIO_JS: case HTTP_FILE_WEBAUDIO: case HTTP_FILE_LISTEN:
    case HTTP_FILE_LINKS: {
        hc->stream_kind = 0;
        char *end;
        char *start = PrepareResponseBody(hc, &end);
        const char *tpl = HttpSrv_FindTemplate(hc->path);
        char *out = start;
        const int written = tpl ? HttpSrv_ExpandTemplate(hc, &tpl, &out, end) : 0;
        const int length = FinishResponseBody(hc, start + written);
        if (written != length)
            DebugPrint(DBG_INFO | DBG_TIME, "HTTP: Tx-Buffer to small - need %d, got %d bytes", written, length);
        if (length > 0) {
            char *h = PrepareResponseHeader(hc, &end);
            TextWindow w = {h, end};
            *h = '\0';
            const char *word = HttpSrv_ConnectionWord(hc);
            Text_Append(&w, "HTTP/1.1 200 OK\r\nContent-Type:text/html; charset=utf-8\r\n");
            if (!hc->close_when_sent)
                Text_Append(&w, "Keep-Alive: timeout=5\r\n");
            Text_Format(&w, "Connection: %s\r\nContent-Length:%d\r\n\r\n", word, length);
            FinishResponseHeader(hc, w.cursor);
            hc->state = HTTP_STATE_HEADER_READY;
            return 200;
        }
        break;
    }
    case HTTP_FILE_LIVEAUDIO:
        if (!HttpSrv_ListenerMayStart(hc))
            return 503;
        return HttpSrv_StartLiveAudio(hc);
    case HTTP_FILE_LIVEAUDIO_WS:
        if (hc->method != HTTP_METHOD_GET)
            return 400; // an upgrade is asked for with GET only
        if (!HttpSrv_ListenerMayStart(hc))
            return 503;
        return HttpSrv_StartWebSocket(hc);
    case HTTP_FILE_FAVICON: {
        const uint8_t *icon = nullptr;
        const int n = HttpSrv_SiteIcon(&icon);
        return HttpSrv_StaticResponse(hc, "image/x-icon", icon, n);
    }
    default: break;
    }
    // A path of the server's own (one its pages lead to) is never probing,
    // even when it has nothing to show.
    if (number != HTTP_FILE_NONE || strcmp(hc->path, "/") == 0 || strcmp(hc->path, "/favicon.ico") == 0)
        return 404;
    if (hc->session->permission > 0)
        return 404;
    if (Diagnostic())
        DebugPrint(DBG_INFO | DBG_TIME, "HTTP: blacklisted %s for requesting %s", CwNet_IpToText(hc->session->address),
                   hc->path);
    return HTTP_RESULT_BLACKLIST;
}

// ------------------------------------------------------------ receive

// The request target: blanks skipped, a quoted token up to its closing quote,
// otherwise up to a blank or line end; at most HTTP_TOKEN_MAX characters.
static const char *ReadToken(const char *p, char *token)
{
    while (*p == ' ')
        ++p;
    int n = 0;
    if (*p == '"') {
        ++p;
        while (*p && *p != '"' && *p != '\r' && *p != '\n') {
            if (n < HTTP_TOKEN_MAX)
                token[n++] = *p;
            ++p;
        }
        if (*p == '"')
            ++p;
    } else {
        while (*p && *p != ' ' && *p != '\r' && *p != '\n') {
            if (n < HTTP_TOKEN_MAX)
                token[n++] = *p;
            ++p;
        }
    }
    token[n] = '\0';
    return p;
}

// An absolute-form target ("http://host:port/path?query", which a client
// sends to a proxy and every server must accept) becomes the origin form
// "/path?query" in place; "/" when it names no path.
static void ToOriginForm(char *token)
{
    const char *p = token;
    if (Text_CompareNoCase(p, "http://", 7) == 0)
        p += 7;
    else if (Text_CompareNoCase(p, "https://", 8) == 0)
        p += 8;
    else
        return;
    while (*p && *p != '/' && *p != '?')
        ++p; // the authority
    char origin[HTTP_TOKEN_MAX + 2];
    snprintf(origin, sizeof origin, "%s%s", *p == '/' ? "" : "/", p);
    Text_CopyMax(token, HTTP_TOKEN_MAX + 1, origin, -1);
}

// Looks at the four characters from the first dot on, ignoring case: "/index.PHP?x=1" matches.
// strnlen makes sure that all four are there.
static int AsksForPhp(const char *token)
{
    const char *dot = strchr(token, '.');
    return dot && Text_CompareNoCase(dot, ".php", 4) == 0 && strnlen(dot, 4) == 4;
}

// 1 when the text (after blanks) starts with a method word, or is all of it
// so far a beginning of one: a request that may still be completed.
static int MayBeRequestStart(const uint8_t *p, int n)
{
    int i = 0;
    while (i < n && p[i] == ' ')
        ++i;
    for (const KeywordTable *m = kMethods; m->text; ++m) {
        const int len = (int)strlen(m->text);
        // Compares only as much as both sides have. "PO" is checked against the first two letters
        // of "POST " and passes, while "PX" fails against every word. Blanks alone leave k at 0,
        // which matches, so they are kept as a possible start.
        const int k = n - i < len ? n - i : len;
        if (memcmp(p + i, m->text, (size_t)k) == 0)
            return 1;
    }
    return 0;
}

// Ends the connection without an answer and blacklists the address, with a masked dump of the data
// as the reason.
static void Malformed(CwNetConnection *conn, const uint8_t *data, int length)
{
    char dump[HTTP_REASON_SIZE - 20], reason[HTTP_REASON_SIZE];
    MaskedDump(dump, (int)sizeof dump, data, length);
    snprintf(reason, sizeof reason, "Malformed request (%s) !", dump);
    conn->close_request = 1;
    BlacklistPeer(conn, reason);
}

// live is stored after the other fields, so on first use of a slot they have been filled in before
// the line is switched on.
static void UpdateReport(const HttpConnection *hc)
{
    ReportSnapshot &r = s_report[hc->index];
    StoreText(r.user, HTTP_REPORT_TEXT, hc->session->user_name);
    StoreText(r.path, HTTP_REPORT_TEXT, hc->path);
    r.method.store(hc->method, std::memory_order_relaxed);
    r.received.store(hc->received, std::memory_order_relaxed);
    r.sent.store((uint64_t)hc->sent, std::memory_order_relaxed);
    r.live.store(1, std::memory_order_relaxed);
}

// One complete request (from its first byte through the blank line) of a
// block of block_length bytes.
static void HandleRequest(CwNetContext *server, CwNetConnection *conn, const uint8_t *req, int req_length,
                          int block_length)
{
    CRUMB();
    char copy[HTTP_REQUEST_SIZE];
    const int copied = req_length < HTTP_REQUEST_MAX ? req_length : HTTP_REQUEST_MAX;
    memcpy(copy, req, (size_t)copied);
    copy[copied] = '\0';

    const char *p = copy;
    while (*p == ' ')
        ++p;
    int method = HTTP_METHOD_NONE;
    for (const KeywordTable *m = kMethods; m->text; ++m) {
        const size_t n = strlen(m->text);
        if (strncmp(p, m->text, n) == 0) {
            method = m->value;
            p += n;
            break;
        }
    }
    char token[HTTP_TOKEN_MAX + 1];
    ReadToken(p, token);
    ToOriginForm(token);
    if (AsksForPhp(token)) {
        conn->close_request = 1;
        BlacklistPeer(conn, "Asking for .php");
        return;
    }
    HttpConnection *hc = conn->http_conn;
    if (!hc)
        hc = HttpSrv_AttachConnection(server, conn);
    if (!hc) {
        HttpSrv_CloseWithStatus(server, conn, token, 503);
        return;
    }
    g_HttpSrvCounters.requests.fetch_add(1, std::memory_order_relaxed);
    hc->received += (uint32_t)block_length;
    hc->method = method;
    hc->live_audio = 0;
    hc->stream_kind = 0;
    hc->state = HTTP_STATE_REQUEST;
    memcpy(hc->request, copy, (size_t)copied + 1);
    hc->request_length = copied;
    hc->path[0] = hc->query[0] = '\0';
    {
        const char *src = token;
        char *out = hc->path;
        INET_UrlDecode(&src, &out, hc->path + HTTP_PATH_SIZE - 1, "?&");
        const char *q = strrchr(token, '?');
        if (q)
            Text_CopyMax(hc->query, HTTP_QUERY_SIZE - 1, q, -1);
    }
    HttpSession *s = hc->session;
    if (!s->user_name[0]) {
        const char *ref = strstr(hc->request, "\r\nReferer: ");
        if (ref) {
            const char *line = ref + 2;
            const char *eol = strstr(line, "\r\n");
            const char *q = strchr(line, '?');
            if (q && (!eol || q < eol))
                HttpSrv_ParseQuery(s, q);
        }
    }
    HttpSrv_ParseQuery(s, hc->query);
    HttpSrv_SessionId(s);
    UpdateReport(hc);
    if (!s->user_name[0]) {
        HttpSrv_CloseWithStatus(server, conn, token, 401);
        HttpSrv_ReleaseConnection(conn);
        return;
    }
    s->permission = CwNet_CheckUser(s->user_name);
    if (s->permission >= 0) {
        conn->state.store(CWNET_CONN_HTTP, std::memory_order_release);
    } else if (g_NetSettings.HttpOptions.load(std::memory_order_relaxed) & 2) {
        HttpSrv_CloseWithStatus(server, conn, token, 401);
        HttpSrv_ReleaseConnection(conn);
        return;
    }
    if ((hc->new_session || hc->new_connection) && LogConnections()) {
        char shown[HTTP_TOKEN_MAX + 1];
        MaskedText(shown, (int)sizeof shown, token);
        DebugPrint(DBG_INFO | DBG_TIME, "Server%d: New %s for %s on %s:%d: %s%s", hc->index,
                   hc->new_session ? "session" : "connection", s->user_name, PeerText(conn),
                   conn->peer_port.load(std::memory_order_relaxed), HttpSrv_MethodWord(method), shown);
    }
    hc->new_session = hc->new_connection = 0;
    int result = method == HTTP_METHOD_GET || method == HTTP_METHOD_HEAD ? HttpSrv_HandleGet(hc) : 501;
    if (method == HTTP_METHOD_HEAD && (result == 0 || result == 200)) {
        // HEAD: the head GET would have, no body, no stream.
        hc->body_length = hc->body_sent = 0;
        hc->stream_kind = 0;
        hc->live_audio = 0;
        conn->http_live_audio = 0;
    }
    if (result == HTTP_RESULT_BLACKLIST) {
        char dump[HTTP_REASON_SIZE - 16], reason[HTTP_REASON_SIZE];
        MaskedDump(dump, (int)sizeof dump, req, req_length);
        snprintf(reason, sizeof reason, "(tried to '%s')", dump);
        BlacklistPeer(conn, reason);
        HttpSrv_ReleaseConnection(conn);
        return;
    }
    if (result == 0 || result == 200) {
        g_HttpSrvCounters.responses.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    HttpSrv_CloseWithStatus(server, conn, token, result);
    HttpSrv_ReleaseConnection(conn);
}

// The traffic log line of a received block. A block that continues a
// collected request is shown with it, so a password value split over two
// segments is recognised and left out.
static void LogReceived(int index, const PendingRequest *P, const uint8_t *data, int length)
{
    static uint8_t joined[HTTP_INPUT_SIZE + CWNET_RX_BUFFER_SIZE];
    static uint8_t masked[sizeof joined];
    int n = 0;
    int from = 0; // the request still being collected: after the last blank line
    for (int i = 0; i + 3 < P->length; ++i)
        if (memcmp(P->text + i, "\r\n\r\n", 4) == 0)
            from = i + 4;
    if (P->length > from) {
        memcpy(joined, P->text + from, (size_t)(P->length - from));
        n = P->length - from;
    }
    memcpy(joined + n, data, (size_t)length);
    n += length;
    const int shown = HttpSrv_MaskPassword(joined, n, masked, (int)sizeof masked);
    char dump[INET_HEXDUMP_TRAFFIC_SIZE];
    INET_HexDump(dump, (int)sizeof dump, masked, shown);
    DebugPrint(DBG_RX | DBG_TIME, "RX%d %s", index, dump);
}

// A request line and header longer than the request copy: answered with 431
// and closed. A browser never sends one; it is no probing either.
static void TooLarge(CwNetContext *server, CwNetConnection *conn, const uint8_t *text, int length)
{
    char line[HTTP_TOKEN_MAX + 16];
    int n = 0;
    while (n < length && n < (int)sizeof line - 1 && text[n] != '\r' && text[n] != '\n' && text[n] != 0) {
        line[n] = (char)text[n];
        ++n;
    }
    line[n] = '\0';
    const char *p = line;
    while (*p == ' ')
        ++p;
    while (*p && *p != ' ')
        ++p; // the method word
    char token[HTTP_TOKEN_MAX + 1];
    ReadToken(p, token);
    HttpSrv_CloseWithStatus(server, conn, token, 431);
    HttpSrv_ReleaseConnection(conn);
}

// 1 while the connection's plain response is still on its way out; the next
// request waits for it. A stream is replaced by a new request instead, and
// after a response that closes the connection nothing more is served.
static int Busy(const CwNetConnection *conn)
{
    const HttpConnection *hc = conn->http_conn;
    if (!hc || hc->websocket || hc->stream_kind != 0)
        return 0;
    return hc->close_when_sent || hc->header_sent < hc->header_length || hc->body_sent < hc->body_length;
}

static void Consume(PendingRequest *P, int n)
{
    memmove(P->text, P->text + n, (size_t)(P->length - n));
    P->length -= n;
}

// Serves the waiting requests in order, each once the previous response is
// out; at most HTTP_REQUESTS_PER_PASS per call (the pump calls again).
static void ServeQueued(CwNetContext *server, CwNetConnection *conn, PendingRequest *P)
{
    for (int round = 0; round < HTTP_REQUESTS_PER_PASS && P->length > 0; ++round) {
        if (conn->close_request) {
            P->length = 0;
            return;
        }
        if (Busy(conn) || (conn->http_conn && conn->http_conn->websocket))
            return;
        int i = 0;
        while (i < P->length && (P->text[i] == '\r' || P->text[i] == '\n'))
            ++i; // line ends between requests
        Consume(P, i);
        if (P->length == 0)
            return;
        const int look = P->length < HTTP_REQUEST_MAX + 4 ? P->length : HTTP_REQUEST_MAX + 4;
        const uint8_t *blank = FindBlankLine(P->text, look);
        if (!blank) {
            if (!MayBeRequestStart(P->text, P->length)) {
                Malformed(conn, P->text, P->length);
                P->length = 0;
            } else if (P->length > HTTP_REQUEST_MAX) {
                TooLarge(server, conn, P->text, P->length);
                P->length = 0;
            }
            return; // the rest of the header follows in the next segments
        }
        const int n = (int)(blank + 4 - P->text);
        if (n > HTTP_REQUEST_MAX) {
            TooLarge(server, conn, P->text, n);
            P->length = 0;
            return;
        }
        const int counted = P->received;
        P->received = 0;
        HandleRequest(server, conn, P->text, n, counted);
        Consume(P, n);
        if (conn->http_conn && conn->http_conn->websocket && P->length > 0) {
            // Frames sent right behind the upgrade request.
            HttpSrv_WebSocketReceive(conn->http_conn, P->text, P->length);
            P->length = 0;
        }
    }
}

void HttpSrv_OnReceive(CwNetContext *server, CwNetConnection *conn, const uint8_t *data, int length)
{
    CRUMB();
    if (!conn || !data || length <= 0)
        return;
    const int index = IndexOf(conn);
    PendingRequest *P = &s_pending[index];
    if (conn->blocks_received.load(std::memory_order_relaxed) <= 1)
        P->length = P->received = 0; // a new connection in this slot
    if (CwNet_TrafficLog())
        LogReceived(index, P, data, length);
    if (conn->close_request)
        return;
    if (conn->http_conn && conn->http_conn->websocket) {
        HttpSrv_WebSocketReceive(conn->http_conn, data, length);
        return;
    }
    // A blacklisted address gets no more answers from the web server; its
    // connection ends here instead of holding a slot.
    uint8_t ip[4];
    PeerIp(conn, ip);
    if (CwNet_IsBlacklisted(ip)) {
        conn->close_request = 1;
        return;
    }
    if (P->length + length > HTTP_INPUT_SIZE) {
        // More unanswered requests than the queue holds: a client that sends
        // without reading. Closed, like any connection that cannot go on.
        if (CwNet_ConnectionLog())
            DebugPrint(DBG_INFO | DBG_TIME, "HTTP: Close %s:%d (%d bytes of requests unanswered)", PeerText(conn),
                       conn->peer_port.load(std::memory_order_relaxed), P->length + length);
        conn->close_request = 1;
        P->length = 0;
        return;
    }
    if (P->length > 0)
        g_HttpSrvCounters.collected_splits.fetch_add(1, std::memory_order_relaxed);
    memcpy(P->text + P->length, data, (size_t)length);
    P->length += length;
    P->received += length;
    ServeQueued(server, conn, P);
}

// ------------------------------------------------------------ pump

static void MoveBytes(HttpConnection *hc, const uint8_t *src, int *sent, int total)
{
    const int room = CwNet_TxRoom();
    const int n = total - *sent < room ? total - *sent : room;
    if (n <= 0)
        return;
    uint8_t *p = CwNet_AllocMessage(CMD_RAW, n);
    if (!p)
        return;
    memcpy(p, src + *sent, (size_t)n);
    *sent += n;
    hc->sent += n;
    // A listener only receives: what it is sent keeps its connection alive.
    Stopwatch_Start(&hc->conn->traffic_sw);
}

static void PumpResponse(CwNetConnection *conn, HttpConnection *hc);

void HttpSrv_Pump(CwNetConnection *conn)
{
    CRUMB();
    if (!conn)
        return;
    PendingRequest *P = &s_pending[IndexOf(conn)];
    for (int round = 0; round < HTTP_REQUESTS_PER_PASS; ++round) {
        if (P->length > 0 && !Busy(conn))
            ServeQueued(&g_CwNet, conn, P);
        if (!conn->http_conn)
            return;
        PumpResponse(conn, conn->http_conn);
        // The response is out and the next request waits: it is served in
        // the same pass while the transmit area has room.
        if (P->length == 0 || Busy(conn) || conn->close_request || CwNet_TxRoom() <= 0)
            break;
    }
    HttpConnection *hc = conn->http_conn;
    if (!hc)
        return;
    // A kept-alive connection that is done holds a slot somebody may need.
    if (hc->state == HTTP_STATE_IDLE && P->length == 0 && !conn->close_request &&
        g_CwNet.clients.load(std::memory_order_relaxed) >= CWNET_SERVER_SLOTS) {
        conn->close_request = 1;
        g_HttpSrvCounters.closed_for_slots.fetch_add(1, std::memory_order_relaxed);
    }
    ReportSnapshot &r = s_report[hc->index];
    r.sent.store((uint64_t)hc->sent, std::memory_order_relaxed);
}

// Moves what fits of the queued response into the transmit area.
static void PumpResponse(CwNetConnection *conn, HttpConnection *hc)
{
    if (hc->state == HTTP_STATE_HEADER_READY && hc->header_sent < hc->header_length) {
        MoveBytes(hc, hc->header, &hc->header_sent, hc->header_length);
        if (hc->header_sent >= hc->header_length)
            hc->state = HTTP_STATE_HEADER_SENT;
    }
    if (hc->websocket) {
        if (hc->state != HTTP_STATE_HEADER_READY)
            HttpSrv_WebSocketPump(hc);
        return;
    }
    if (hc->body_sent >= hc->body_length && hc->stream_kind == 1 && hc->state != HTTP_STATE_HEADER_READY)
        HttpSrv_NextAudioChunk(hc);
    if (hc->body_sent < hc->body_length &&
        (hc->state == HTTP_STATE_HEADER_SENT || hc->state == HTTP_STATE_BODY)) {
        MoveBytes(hc, hc->body, &hc->body_sent, hc->body_length);
        if (hc->body_sent >= hc->body_length) {
            if (hc->stream_kind == 1) {
                hc->state = HTTP_STATE_CHUNK_SENT;
                if (Diagnostic())
                    DebugPrint(DBG_INFO | DBG_TIME, "Server%d: New %s for %s (%d bytes, next OggPage=%ld)", hc->index,
                               "audio chunk", CwNet_IpToText(hc->session->address), hc->body_length,
                               (long)conn->next_ogg_page.load(std::memory_order_relaxed));
            } else {
                hc->state = HTTP_STATE_IDLE;
                if (hc->close_when_sent)
                    conn->close_request = 1;
            }
        } else {
            hc->state = HTTP_STATE_BODY;
        }
    } else if (hc->state == HTTP_STATE_HEADER_SENT && hc->stream_kind == 0 && hc->body_length == 0) {
        hc->state = HTTP_STATE_IDLE; // a head without a body (HEAD)
        if (hc->close_when_sent)
            conn->close_request = 1;
    }
}

// ------------------------------------------------------------ hooks and report

static void HookReceive(int index, const uint8_t *data, int length)
{
    HttpSrv_OnReceive(&g_CwNet, &g_CwNet.conn[index], data, length);
}
static void HookPump(int index) { HttpSrv_Pump(&g_CwNet.conn[index]); }
static void HookRelease(int index) { HttpSrv_ReleaseConnection(&g_CwNet.conn[index]); }

void HttpSrv_InstallHooks()
{
    // Static, so the table remains valid for as long as the network layer may use the pointer.
    static const CwNetHttpHooks hooks = {HookReceive, HookPump, HookRelease};
    CwNet_SetHttpHooks(&hooks);
    HttpSrv_InstallLiveAudioHooks();
}

// Returns 1 with a line in out, or 0 for bad arguments or a slot without a live connection. It
// reads only atomics and never touches http_conn, which the server thread may delete at any
// moment.
int HttpSrv_ReportLine(int index, char *out, int size)
{
    if (index < 0 || index >= CWNET_CONNECTIONS || !out || size <= 0)
        return 0;
    const ReportSnapshot &r = s_report[index];
    if (!r.live.load(std::memory_order_relaxed))
        return 0;
    const CwNetConnection &k = g_CwNet.conn[index];
    char user[HTTP_REPORT_TEXT], path[HTTP_REPORT_TEXT];
    LoadText(r.user, HTTP_REPORT_TEXT, user);
    LoadText(r.path, HTTP_REPORT_TEXT, path);
    // The sent count is cut to its low 32 bits, so the display starts again at 0 after 4294967295
    // bytes.
    snprintf(out, (size_t)size, " #%d: %s on %s:%d, %s%s, rx=%lu, tx=%lu, err='%s'", index, user,
             CwNet_PackedIpToText(k.peer_ip.load(std::memory_order_relaxed)),
             k.peer_port.load(std::memory_order_relaxed), HttpSrv_MethodWord(r.method.load(std::memory_order_relaxed)),
             path, (unsigned long)r.received.load(std::memory_order_relaxed),
             (unsigned long)(uint32_t)r.sent.load(std::memory_order_relaxed), "");
    return 1;
}
