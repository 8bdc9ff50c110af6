// Icecast source thread and its page ring; see icecast.h.
#include "web/icecast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <time.h>

#include "audio/vorbis_stream.h"
#include "platform/net_socket.h"
#include "text/text.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/inet.h"

#define ICECAST_DEFAULT_PORT 8000
#define ICECAST_HOST_SIZE 96
#define ICECAST_MOUNT_SIZE 96
#define ICECAST_CONNECT_TIMEOUT_MS 3000
#define ICECAST_ANSWER_TIMEOUT_MS 3000
#define ICECAST_SEND_TIMEOUT_MS 1000    // a stalled server costs pages, not the thread
#define ICECAST_POLL_MS 20
#define ICECAST_REQUEST_SIZE 768
#define ICECAST_CHUNK_MAX 8192          // pages copied per feed call
#define ICECAST_STACK (128 * 1024)
// A stopped source whose thread still waits in a name look-up (which no stop
// can cut short) ends by itself, while a new one runs beside it.
#define ICECAST_SOURCES 3

IcecastSettings g_IcecastSettings;

struct IcecastSource {
    std::atomic<int> run{0};
    pthread_t thread;
    int thread_created = 0;             // user-interface thread: a (detached) thread was started
    std::atomic<int> finished{0};       // the source thread's last act: the entry is free again
    char host[ICECAST_HOST_SIZE];
    int port = 0;
    char mount[ICECAST_MOUNT_SIZE];
    char password[ICECAST_PWD_SIZE];
    char name[ICECAST_NAME_SIZE];
    uint8_t headers[VORBIS_HEADER_BUFFER_SIZE];
    int header_length = 0;
    // Ring of chunks ([4-byte length][whole pages]); the server thread writes,
    // the source thread reads.
    uint8_t ring[ICECAST_RING_SIZE];
    std::atomic<uint32_t> w{0}, r{0};
    uint32_t next_page = 0;             // server thread: the next page to take from the store
    std::atomic<int> active{0};         // the server thread feeds only while set
    std::atomic<int> state{ICECAST_OFF};
    std::atomic<uint32_t> connects{0}, pages_sent{0}, pages_dropped{0};
};
static IcecastSource s_pool[ICECAST_SOURCES];
// The running source (the server thread feeds it, the report shows it), and
// the one the report shows once it is stopped.
static std::atomic<IcecastSource *> s_current{nullptr};
static std::atomic<IcecastSource *> s_shown{&s_pool[0]};
static std::atomic<IcecastResolver> s_resolver{NetSock_ResolveIPv4};

void Icecast_SetResolver(IcecastResolver resolver)
{
    s_resolver.store(resolver ? resolver : NetSock_ResolveIPv4, std::memory_order_release);
}

int Icecast_ParseUrl(const char *url, char *host, int host_size, int *port, char *mount, int mount_size)
{
    if (!url || Text_CompareNoCase(url, "http://", 7) != 0)
        return 0;
    const char *p = url + 7;
    int n = 0;
    while (p[n] && p[n] != ':' && p[n] != '/')
        ++n;
    if (n == 0 || n >= host_size)
        return 0;
    memcpy(host, p, (size_t)n);
    host[n] = '\0';
    p += n;
    *port = ICECAST_DEFAULT_PORT;
    if (*p == ':') {
        ++p;
        int v = 0, digits = 0;
        // Six digits at most keep v below 1000000, so it cannot overflow. Any further digit is
        // left at p and fails the test for "/" below.
        while (*p >= '0' && *p <= '9' && digits < 6) {
            v = v * 10 + (*p++ - '0');
            ++digits;
        }
        if (digits == 0 || v < 1 || v > 65535)
            return 0;
        *port = v;
    }
    if (*p != '/' || !p[1] || (int)strlen(p) >= mount_size)
        return 0;
    // The mount goes unquoted into the request line of Handshake, where a blank or line break
    // would end the path early.
    for (const char *c = p; *c; ++c)
        if ((unsigned char)*c <= ' ' || *c == '?' || *c == '#' || (unsigned char)*c >= 127)
            return 0; // a mount point is a plain path
    Text_CopyMax(mount, mount_size, p, -1);
    return 1;
}

const char *Icecast_StateText(int state)
{
    switch (state) {
    case ICECAST_OFF: return "off";
    case ICECAST_CONNECTING: return "connecting";
    case ICECAST_STREAMING: return "streaming";
    case ICECAST_WAITING: return "waiting to reconnect";
    default: return "?";
    }
}

static void SetState(IcecastSource &S, int state, const char *why)
{
    if (S.state.exchange(state, std::memory_order_relaxed) == state)
        return;
    DebugPrint(DBG_INFO | DBG_TIME, "Icecast source: %s %s:%d%s%s%s", Icecast_StateText(state), S.host, S.port,
               S.mount, why ? " - " : "", why ? why : "");
}

// ------------------------------------------------------------ ring

static uint32_t RingUsed(const IcecastSource &S)
{
    return S.w.load(std::memory_order_acquire) - S.r.load(std::memory_order_acquire);
}

static void RingWrite(IcecastSource &S, uint32_t at, const uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        S.ring[(at + i) % ICECAST_RING_SIZE] = data[i];
}

static void RingRead(const IcecastSource &S, uint32_t at, uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        data[i] = S.ring[(at + i) % ICECAST_RING_SIZE];
}

void Icecast_Feed(VorbisStream *vs)
{
    IcecastSource *cur = s_current.load(std::memory_order_acquire);
    if (!cur || !cur->active.load(std::memory_order_acquire))
        return;
    IcecastSource &S = *cur;
    static uint8_t chunk[ICECAST_CHUNK_MAX];
    for (;;) {
        const uint32_t before = S.next_page;
        const int n = VorbisStream_GetPages(vs, chunk, (int)sizeof chunk, &S.next_page);
        if (n <= 0)
            return;
        const uint32_t pages = S.next_page - before;
        if (RingUsed(S) + 4 + (uint32_t)n > ICECAST_RING_SIZE) {
            S.pages_dropped.fetch_add(pages, std::memory_order_relaxed); // Icecast too slow or away
            continue;
        }
        const uint32_t w = S.w.load(std::memory_order_relaxed);
        const uint8_t len[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
        RingWrite(S, w, len, 4);
        RingWrite(S, w + 4, chunk, (uint32_t)n);
        S.w.store(w + 4 + (uint32_t)n, std::memory_order_release);
    }
}

// ------------------------------------------------------------ source thread

static int Running(const IcecastSource &S) { return S.run.load(std::memory_order_acquire); }

// Waits ms (in small steps, so a stop is quick); 0 when asked to stop.
static int Pause(const IcecastSource &S, int ms)
{
    for (int t = 0; t < ms && Running(S); t += 50) {
        struct timespec ts = {0, 50 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return Running(S);
}

static int Connect(IcecastSource &S, char *why, int why_size)
{
    uint8_t ip[4];
    int rc = s_resolver.load(std::memory_order_acquire)(S.host, ip);
    if (rc < 0) {
        snprintf(why, (size_t)why_size, "cannot resolve %s", S.host);
        return -1;
    }
    const int fd = NetSock_OpenTcp();
    if (fd < 0) {
        snprintf(why, (size_t)why_size, "no socket");
        return -1;
    }
    rc = NetSock_ConnectStart(fd, ip, S.port);
    if (rc == 1) {
        rc = -10060; // timed out, unless the connection completes (waited in steps so a stop is quick)
        for (int t = 0; t < ICECAST_CONNECT_TIMEOUT_MS && Running(S); t += 100) {
            NetPollEntry pe = {fd, NET_POLL_WRITE, 0};
            if (NetSock_Poll(&pe, 1, 100) > 0) {
                rc = NetSock_ConnectResult(fd);
                break;
            }
        }
    }
    if (rc < 0) {
        snprintf(why, (size_t)why_size, "connect failed (code %d)", -rc);
        NetSock_Close(fd);
        return -1;
    }
    return fd;
}

// The PUT request and the server's answer: 1 when it accepted the source.
static int Handshake(IcecastSource &S, int fd, char *why, int why_size)
{
    char auth_clear[ICECAST_PWD_SIZE + 8], auth[2 * (ICECAST_PWD_SIZE + 8)];
    snprintf(auth_clear, sizeof auth_clear, "source:%s", S.password);
    INET_Base64Encode(auth_clear, (int)strlen(auth_clear), auth, (int)sizeof auth);
    char req[ICECAST_REQUEST_SIZE];
    TextWindow w = Text_Window(req);
    Text_Format(&w, "PUT %s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\nUser-Agent: Dalvenor\r\n", S.mount,
                S.host, S.port, auth);
    Text_Format(&w, "Content-Type: application/ogg\r\nIce-Public: 0\r\nIce-Name: %s\r\n\r\n",
                S.name[0] ? S.name : "Dalvenor receiver");
    memset(auth_clear, 0, sizeof auth_clear);
    memset(auth, 0, sizeof auth);
    const int n = (int)(w.cursor - req);
    const int sent = NetSock_Send(fd, req, n, ICECAST_SEND_TIMEOUT_MS);
    memset(req, 0, sizeof req);
    if (sent != n) {
        snprintf(why, (size_t)why_size, "request not sent");
        return 0;
    }
    char answer[256];
    int got = 0;
    Stopwatch sw;
    Stopwatch_Start(&sw);
    while (got < (int)sizeof answer - 1 && Stopwatch_Millis(&sw) < ICECAST_ANSWER_TIMEOUT_MS && Running(S)) {
        NetPollEntry pe = {fd, NET_POLL_READ, 0};
        if (NetSock_Poll(&pe, 1, 100) <= 0)
            continue;
        const int k = NetSock_Recv(fd, answer + got, (int)sizeof answer - 1 - got);
        if (k <= 0 && k != -NET_WSAEWOULDBLOCK)
            break;
        if (k > 0)
            got += k;
        answer[got] = '\0';
        if (strstr(answer, "\r\n\r\n"))
            break;
    }
    answer[got] = '\0';
    int status = 0;
    if (strncmp(answer, "HTTP/1.", 7) == 0 && got > 12)
        status = atoi(answer + 9);
    if (status == 200 || status == 100)
        return 1;
    char *eol = strstr(answer, "\r\n");
    if (eol)
        *eol = '\0';
    snprintf(why, (size_t)why_size, "refused (%s)", got ? answer : "no answer");
    return 0;
}

// Sends what the ring holds until the connection fails or a stop; the reason in why.
static void Stream(IcecastSource &S, int fd, char *why, int why_size)
{
    static uint8_t chunk[ICECAST_CHUNK_MAX];
    while (Running(S)) {
        if (RingUsed(S) >= 4) {
            const uint32_t r = S.r.load(std::memory_order_relaxed);
            uint8_t len[4];
            RingRead(S, r, len, 4);
            const uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | ((uint32_t)len[3] << 24);
            if (n == 0 || n > sizeof chunk) { // cannot happen; start over rather than send garbage
                S.r.store(S.w.load(std::memory_order_acquire), std::memory_order_release);
                continue;
            }
            RingRead(S, r + 4, chunk, n);
            S.r.store(r + 4 + n, std::memory_order_release);
            const int sent = NetSock_Send(fd, chunk, (int)n, ICECAST_SEND_TIMEOUT_MS);
            if (sent != (int)n) {
                snprintf(why, (size_t)why_size, "send failed");
                return;
            }
            int pages = 0;
            for (uint32_t i = 0; i + 4 <= n; ++i)
                if (memcmp(chunk + i, "OggS", 4) == 0)
                    ++pages;
            S.pages_sent.fetch_add((uint32_t)pages, std::memory_order_relaxed);
            continue;
        }
        // Nothing to send: Icecast sends nothing either, so readable means closed.
        NetPollEntry pe = {fd, NET_POLL_READ, 0};
        if (NetSock_Poll(&pe, 1, ICECAST_POLL_MS) > 0) {
            uint8_t b[64];
            const int k = NetSock_Recv(fd, b, (int)sizeof b);
            if (k == 0 || (k < 0 && k != -NET_WSAEWOULDBLOCK)) {
                snprintf(why, (size_t)why_size, "closed by the server");
                return;
            }
        }
    }
}

static void *SourceThread(void *arg)
{
    IcecastSource &S = *(IcecastSource *)arg;
    pthread_setname_np(pthread_self(), "icecast");
    int backoff = 1000;
    while (Running(S)) {
        SetState(S, ICECAST_CONNECTING, nullptr);
        char why[160] = "";
        const int fd = Connect(S, why, (int)sizeof why);
        if (fd >= 0 && Handshake(S, fd, why, (int)sizeof why)) {
            // Fresh listeners of the mount need the header pages first, then
            // the newest pages (what waited in the ring is stale).
            S.r.store(S.w.load(std::memory_order_acquire), std::memory_order_release);
            if (NetSock_Send(fd, S.headers, S.header_length, ICECAST_SEND_TIMEOUT_MS) == S.header_length) {
                S.connects.fetch_add(1, std::memory_order_relaxed);
                SetState(S, ICECAST_STREAMING, nullptr);
                Stopwatch up;
                Stopwatch_Start(&up);
                Stream(S, fd, why, (int)sizeof why);
                if (Stopwatch_Millis(&up) > 10000)
                    backoff = 1000;
            } else {
                snprintf(why, sizeof why, "header pages not sent");
            }
        }
        if (fd >= 0)
            NetSock_Close(fd);
        if (!Running(S))
            break;
        SetState(S, ICECAST_WAITING, why);
        if (!Pause(S, backoff))
            break;
        backoff = backoff * 2 > ICECAST_BACKOFF_MAX_MS ? ICECAST_BACKOFF_MAX_MS : backoff * 2;
    }
    memset(S.password, 0, sizeof S.password);
    S.finished.store(1, std::memory_order_release);
    return nullptr;
}

// A pool entry whose thread has ended or never ran; null while every one
// still has a thread in a name look-up. The threads are detached: after
// setting `finished` a thread touches its entry no more.
static IcecastSource *FreeSource()
{
    for (IcecastSource &e : s_pool)
        if (!e.thread_created || e.finished.load(std::memory_order_acquire)) {
            e.thread_created = 0;
            return &e;
        }
    return nullptr;
}

int Icecast_Start(const uint8_t *headers, int header_length, uint32_t first_page)
{
    Icecast_Stop();
    const IcecastSettings &c = g_IcecastSettings;
    if (!c.IcecastUrl[0])
        return 0;
    IcecastSource *src = FreeSource();
    if (!src) {
        DebugPrint(DBG_WARNING | DBG_TIME, "Icecast source: the sources stopped before still wait for a name "
                                           "look-up; not started (Apply again in a few seconds)");
        return 0;
    }
    IcecastSource &S = *src;
    if (!Icecast_ParseUrl(c.IcecastUrl, S.host, (int)sizeof S.host, &S.port, S.mount, (int)sizeof S.mount)) {
        DebugPrint(DBG_WARNING | DBG_TIME, "Icecast source: '%s' is no http://host:port/mount address", c.IcecastUrl);
        return 0;
    }
    if (header_length <= 0 || header_length > (int)sizeof S.headers) {
        DebugPrint(DBG_WARNING | DBG_TIME, "Icecast source: no Ogg/Vorbis header pages, not started");
        return 0;
    }
    Text_CopyMax(S.password, (int)sizeof S.password, c.IcecastPwd, -1);
    Text_CopyMax(S.name, (int)sizeof S.name, c.IcecastName, -1);
    memcpy(S.headers, headers, (size_t)header_length);
    S.header_length = header_length;
    S.w.store(0, std::memory_order_relaxed);
    S.r.store(0, std::memory_order_relaxed);
    S.next_page = first_page;
    S.state.store(ICECAST_OFF, std::memory_order_relaxed);
    S.connects.store(0, std::memory_order_relaxed);
    S.pages_sent.store(0, std::memory_order_relaxed);
    S.pages_dropped.store(0, std::memory_order_relaxed);
    S.finished.store(0, std::memory_order_relaxed);
    S.run.store(1, std::memory_order_release);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ICECAST_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&S.thread, &attr, SourceThread, &S);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        S.run.store(0, std::memory_order_release);
        memset(S.password, 0, sizeof S.password);
        DebugPrint(DBG_WARNING | DBG_TIME, "Icecast source: thread not started");
        return 0;
    }
    S.thread_created = 1;
    S.active.store(1, std::memory_order_release);
    s_shown.store(&S, std::memory_order_release);
    s_current.store(&S, std::memory_order_release);
    return 1;
}

// Never waits for the source thread: it may sit in a name look-up for the
// resolver's whole time-out. Told to stop, it ends by itself (it checks at
// least once a second otherwise), and its entry is free again.
void Icecast_Stop()
{
    IcecastSource *cur = s_current.exchange(nullptr, std::memory_order_acq_rel);
    if (!cur)
        return;
    cur->active.store(0, std::memory_order_release);
    cur->run.store(0, std::memory_order_release);
    SetState(*cur, ICECAST_OFF, "stopped");
}

int Icecast_Running()
{
    int n = 0;
    for (const IcecastSource &e : s_pool)
        n += e.thread_created && !e.finished.load(std::memory_order_acquire);
    return n;
}

static const IcecastSource &Shown() { return *s_shown.load(std::memory_order_acquire); }
int Icecast_State() { return Shown().state.load(std::memory_order_relaxed); }
uint32_t Icecast_PagesSent() { return Shown().pages_sent.load(std::memory_order_relaxed); }
uint32_t Icecast_PagesDropped() { return Shown().pages_dropped.load(std::memory_order_relaxed); }
uint32_t Icecast_Connects() { return Shown().connects.load(std::memory_order_relaxed); }

int Icecast_ReportLine(char *out, int size)
{
    if (!g_IcecastSettings.IcecastUrl[0] || !out || size <= 0)
        return 0;
    snprintf(out, (size_t)size, "Icecast source: %s %s:%d%s, %u connects, %u pages sent, %u dropped",
             Icecast_StateText(Icecast_State()), Shown().host, Shown().port, Shown().mount, Icecast_Connects(),
             Icecast_PagesSent(), Icecast_PagesDropped());
    return 1;
}
