// CwNet: the remote-keying network. One static CwNetContext (g_CwNet) holds
// the network thread, its four connection records (0: the client's link, or
// the server's local operator; 1..3: the server's client slots), the shared
// receive buffer and transmit area, the on-key arbitration, the blacklist and
// the counters and texts the user interface shows.
//
// Threads: CwNet_Init/Start/Stop, the status texts and the hook installation
// run on the user-interface thread. The network thread (ServerThread or
// ClientThread) owns the sockets, buffers, connection records and blacklist.
// CwNet_SetOnKey and CwNet_GetLatency are also called from the keyer thread.
// Every word another thread reads is a std::atomic; texts are replaced in
// place and read by the user-interface thread as they are (a name may show
// half-updated for one refresh). The settings live in g_NetSettings.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "platform/worker_thread.h"

#include "util/utl.h"

struct DspContext;

#define CWNET_DEFAULT_PORT 7355
#define CWNET_CONNECTIONS 4         // record 0 = client link / local operator, 1..3 server slots
#define CWNET_SERVER_SLOTS 3        // a fourth client is closed at once
#define CWNET_RX_BUFFER_SIZE 16384  // one receive call per slot and pass
#define CWNET_TX_AREA_SIZE 16384    // one send call per slot and pass
#define CWNET_PAYLOAD_MAX 2048      // stored payload bytes; longer payloads are counted, not stored
#define CWNET_NAME_SIZE 80          // user name, callsign, on-key name: 79 characters
#define CWNET_ERROR_SIZE 256        // last-error text
#define CWNET_STATUS_SIZE 121       // status line: at most 120 characters
#define CWNET_LOOP_HISTORY 8        // loop intervals kept, indexed by loop count % 8
#define CWNET_BLACKLIST_SIZE 1024   // entries never expire; a full table adds no more
#define CWNET_BLACKLIST_REASON_SIZE 60 // 59 characters of reason plus the terminator
#define CWNET_THREAD_STACK_DEFAULT (128 * 1024)
#define CWNET_ONKEY_HOLD_MS 1000    // a holder keeps the key this long after taking or using it
#define CWNET_RECONNECT_MS 5000     // client: wait after a failed or broken link
#define CWNET_RECONNECT_SHOWN_MS 5800 // the waiting text counts down from this
#define CWNET_INACTIVITY_MS 5000    // server slot without received traffic is closed
#define CWNET_PASS_MS 20            // socket wait per pass
#define CWNET_CLIENT_SILENCE_MS 3000 // client: a server that sends nothing this long is a dead link
                                     // (it sends audio at 8 kB/s and pings every 2 s)
#define CWNET_HEARTBEAT_MS 50       // client: while its key is down it says so this often
#define CWNET_TAIL_MS 10            // client: two empty keying messages follow each keying message,
#define CWNET_TAIL2_MS 30           // this long after it and this long after the first of them
#define CWNET_TEMPBLOCK_SIZE 256    // addresses blocked for a while for speaking neither CwNet nor HTTP
#define CWNET_TEMPBLOCK_MS 60000    // how long such an address stays blocked

// Thread states: those of every worker thread (CwNet_ThreadState).
enum { CWNET_THREAD_NONE = WORKER_NONE, CWNET_THREAD_LAUNCHED = WORKER_LAUNCHED, CWNET_THREAD_RUNNING = WORKER_RUNNING,
       CWNET_THREAD_STOPPING = WORKER_STOPPING, CWNET_THREAD_TERMINATED = WORKER_TERMINATED };
enum { CWNET_CONN_DISC = 0, CWNET_CONN_LOGIN_TO_SEND = 1, CWNET_CONN_LOGIN_SENT = 2,
       CWNET_CONN_ACTIVE = 3, CWNET_CONN_HTTP = 4 };
enum { CWNET_LINK_CONNECT = 1, CWNET_LINK_CONNECTED = 2, CWNET_LINK_WAITING = 3 };
enum { PERM_TALK = 1, PERM_TRANSMIT = 2, PERM_RIG_CONTROL = 4 };
// DiagnosticFlags bits used here.
enum { CWNET_DIAG_KEYING_BYTES = 0x02, CWNET_DIAG_CONNECT_LOG = 0x04, CWNET_DIAG_TRAFFIC = 0x08,
       CWNET_DIAG_VERBOSE = 0x10, CWNET_DIAG_BAD_LINK = 0x20 };

struct HttpConnection; // the web server's per-connection context

struct CwNetConnection {
    std::atomic<int> state;            // CWNET_CONN_*
    std::atomic<uint32_t> peer_ip;     // 4 address bytes, ip[0] in the low byte
    std::atomic<int> peer_port;
    std::atomic<long> bytes_sent, bytes_received;
    std::atomic<int> blocks_received;
    int http;                          // recognised as a web browser
    int http_live_audio;               // streaming Ogg pages (web server)
    int close_request;
    Stopwatch traffic_sw;              // restarted on every received block (and successful server send)
    double connect_time;               // UTC seconds
    Stopwatch connect_sw;              // started at accept: the log-in must follow within 5 s
    Stopwatch keying_sw;               // restarted by every keying byte taken from this connection
    char user_name[CWNET_NAME_SIZE];
    char callsign[CWNET_NAME_SIZE];
    char onkey_name[CWNET_NAME_SIZE];  // client: received with CMD_ONKEY
    std::atomic<int> permissions;
    // Parser, kept between blocks.
    int parser_state, command, length, count;
    uint8_t payload[CWNET_PAYLOAD_MAX + 1];
    // Ping.
    int ping_countdown_ms;
    int32_t t0, t1, t2;
    std::atomic<int> latency_ms;       // smoothed ping latency
    Stopwatch ping_sw;
    std::atomic<int> announced_onkey;  // server: last sent; client: last received
    int input_read_index;              // into InputFifo, audio sent on this connection
    int spectrum_reader;               // position in the spectrum ring
    std::atomic<int> next_ogg_page;
    HttpConnection *http_conn;
    int test_tone_phase;               // 0..4095
    int rejects_logged;                // bit per reject kind: each is logged once per connection
    // Server slots: a peer that has not identified itself (no CwNet log-in,
    // no complete HTTP request) may be evicted for a newer connection.
    int identified;
    int first_bytes_seen;              // the first non-blank bytes were classified
    int heartbeats;                    // client: how many tails are still due (0..2)
    // Protocol extensions (CWNET_EXT_*): offered in the log-in answer, used
    // once the client announced them; the client announces only once.
    int ext_offered, ext_used, ext_announced;
    // Client (connection 0): the key state of the last keying byte sent and
    // when keying (or a heartbeat) last went out.
    int key_down_sent;
    Stopwatch heartbeat_sw;
    int rtt_floor_ms;                  // server: the smallest ping round trip seen (0 = none yet)
    uint32_t retrans_seen;             // server: segments the socket had retransmitted at the last look
    // Secret log-in (server): a challenge is out, with its nonce and the
    // permissions the log-in gets once proven; user_name and callsign hold
    // the log-in meanwhile, and the state stays below active.
    int auth_pending;
    uint8_t auth_nonce[32];            // CWNET_AUTH_NONCE_SIZE (cwnet_auth.h)
    int auth_perms;
    int transmit_logins;               // server: log-ins on this connection granted the transmit right
};

struct BlacklistEntry {
    std::atomic<uint32_t> ip;          // 0 = free
    char reason[CWNET_BLACKLIST_REASON_SIZE];
};

// An address closed for speaking neither CwNet nor HTTP, refused at accept
// until the stopwatch reading `until` (written by the server thread; atomic
// so that a report or a test may look at the table while it runs).
struct TempBlockEntry {
    std::atomic<uint32_t> ip;          // 0 = free
    std::atomic<int64_t> until;
};

struct CwNetContext {
    int initialised;

    // Last error: written by the network thread (or the start sequence),
    // published through the index; two buffers so a reader never sees the one
    // being written.
    char error_text[2][CWNET_ERROR_SIZE];
    std::atomic<int> error_index{-1};  // -1 none, else the buffer holding the text
    int error_generation;

    // Thread.
    WorkerThread worker;               // the network thread's life cycle
    std::atomic<long> thread_id;

    // Loop statistics.
    std::atomic<uint32_t> loops;
    std::atomic<uint32_t> errors;
    std::atomic<int> loop_intervals_us[CWNET_LOOP_HISTORY];
    std::atomic<long> total_sent, total_received;
    std::atomic<int> last_rx_length, rx_peak;

    uint8_t rx_buffer[CWNET_RX_BUFFER_SIZE];
    uint8_t tx_area[CWNET_TX_AREA_SIZE];
    int tx_fill;

    std::atomic<int> hold;             // bad-connection simulation: traffic held

    CwNetConnection conn[CWNET_CONNECTIONS];
    BlacklistEntry blacklist[CWNET_BLACKLIST_SIZE];
    TempBlockEntry temp_block[CWNET_TEMPBLOCK_SIZE];
    std::atomic<uint32_t> evictions;   // unidentified peers closed for a newer connection
    std::atomic<uint32_t> blocked_accepts; // connections refused at accept for a temporary block
    std::atomic<int> clients;          // occupied server slots

    std::atomic<int> onkey_index{-1};  // -1 nobody, 0 local operator, 1..3 a client slot
    std::atomic<int64_t> onkey_sw;     // Stopwatch reading at the last change (or use)

    std::atomic<int> link_state;       // client: CWNET_LINK_*
    std::atomic<int> link_silent;      // client: the last link was closed for a silent server
    std::atomic<int64_t> reconnect_sw; // client: Stopwatch reading at the last link change
    std::atomic<int> bound_port;       // server: the port it listens on, 0 when not listening
    std::atomic<int> wake_fd{-1};      // client: signalled when keying bytes wait; opened once, never closed

    DspContext *dsp;                   // set once by CwNet_Init
};

extern CwNetContext g_CwNet;

// ---- life cycle (user-interface thread) ----

// Clears the record once per run (blacklist included), sets the DSP
// reference. CwNet_Start calls it when it has not run.
void CwNet_Init();
// Stops any thread, resets counters, on-key state and connections, prepares
// the encoder (hook), and for role client or server starts ClientThread or
// ServerThread. Returns 1 if a thread runs; 0 with the last error set.
int CwNet_Start();
// Asks the thread to end, waits up to 200 ms (then abandons it), state 0.
void CwNet_Stop();
// The port the server thread is listening on (useful with ListeningPort 0,
// which binds a free port); 0 when none.
int CwNet_BoundPort();

// Client network thread: milliseconds until the next empty keying message
// (a tail or "key still down") is due, at most CWNET_PASS_MS, so the pass
// waits no longer than that.
int CwNet_ClientServiceDueMs();

// Any thread (the keyer tick included: one non-blocking write): the client
// thread services its link at once instead of at the end of its 20 ms wait.
void CwNet_WakeClient();

// ---- users, permissions, arbitration ----

// Permission bits of a user in the list (comma or blank separated "name:bits"
// entries; an entry without ":bits" gives 0), or -1 when not listed.
int CwNet_CheckUserIn(const char *list, const char *user);
// The same against the AcceptUsers setting. Network thread or web server.
int CwNet_CheckUser(const char *user);
// Keyer thread (0, every tick the local key is down) and network thread
// (a slot, or -1 to release): 1 when granted, 0 when refused.
int CwNet_SetOnKey(int index);
// Network thread: releases the key held by this slot at once (slot closed).
void CwNet_ReleaseKeyOf(int index);
// Milliseconds since the on-key index last changed (or its holder keyed).
int CwNet_OnKeyHeldMs();
// Smoothed ping latency of connection 0..3 in ms, 0 for other indices. Any thread.
int CwNet_GetLatency(int index);

// ---- texts ----

// "The Sysop", the callsign of slot 1..3 or "NoCall #%d", else "-- nobody --".
// The NoCall text lives in a shared buffer: use it at once.
const char *CwNet_OnKeyName(int index);
// The status line (user-interface thread; shared buffer).
const char *CwNet_StatusText();
const char *CwNet_ThreadStateText(int state);
const char *CwNet_ConnStateText(int state);
// The last error, or "no error".
const char *CwNet_LastErrorText();
// Sets the last error (printf style). Network thread or start sequence.
void CwNet_SetLastError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "%d.%d.%d.%d" in a shared buffer (use at once); the packed form is the
// peer_ip word of a connection.
const char *CwNet_IpToText(const uint8_t ip[4]);
const char *CwNet_PackedIpToText(uint32_t packed);
uint32_t CwNet_PackIp(const uint8_t ip[4]);
void CwNet_UnpackIp(uint32_t packed, uint8_t ip[4]);
// Appends "talk,", "transmit,", "control the rig," for bits 0..2 and turns
// the final comma into a full stop; returns the characters appended.
int CwNet_AppendPermissions(char *cursor, char *end, int bits);
// "ok", the WinSock text of a code (negative codes are negated first), or
// "Other WINSOCK error, code %d" (shared buffer).
const char *CwNet_SocketErrorText(int code);
// 1 when the diagnostic flags ask for the connect/disconnect log (bit 2 or 4),
// verbose output (bit 4) or traffic dumps (bit 3).
int CwNet_ConnectionLog();
int CwNet_Verbose();
int CwNet_TrafficLog();

// ---- server (network thread) ----

// Adds an address to the blacklist (reason may be null); logs as described
// at the function. Network thread only.
void CwNet_Blacklist(const uint8_t ip[4], const char *reason);
int CwNet_IsBlacklisted(const uint8_t ip[4]);
// Blocks an address for CWNET_TEMPBLOCK_MS (a full table gives up the entry
// that ends first), and asks whether it is blocked now. Network thread only.
void CwNet_TempBlock(const uint8_t ip[4]);
int CwNet_IsTempBlocked(const uint8_t ip[4]);
// Server slots for the web server (network thread): free slots now, whether
// slot index 1..3 counts as identified, and marking it so once the web server
// has a valid request on it (a complete request in the first block and a
// streaming listener count already). An identified peer is never evicted.
int CwNet_FreeSlots();
int CwNet_IsIdentified(int index);
void CwNet_SetIdentified(int index);
// Once per server pass: the web listeners' encoder feed (hook, see below).
void CwNet_FeedEncoder();
// The ListenAddress setting: CWNET_LISTEN_ANY for empty, "*" or "0.0.0.0"
// (every local address), CWNET_LISTEN_ONE with ip filled for a dotted IPv4
// address ("127.0.0.1" keeps the server to this machine), else
// CWNET_LISTEN_BAD. Any thread (pure).
enum { CWNET_LISTEN_BAD = 0, CWNET_LISTEN_ANY = 1, CWNET_LISTEN_ONE = 2 };
int CwNet_ParseListenAddress(const char *text, uint8_t ip[4]);
// 1 when some user of the accepted-users list has the transmit right.
int CwNet_AnyTransmitUser(const char *list);
// While the server role is set and nobody may transmit: what to do about
// it, for the status line; else "". Any thread (shared buffer).
const char *CwNet_NoTransmitHint();

// ---- client ----

// "host" or "host:port" -> address and port (7355 without a colon). A text
// that starts with digits and a full stop is read as a dotted address without
// a lookup; anything else is resolved (IPv4). Returns 0, or -code when the
// name could not be resolved (ip then unchanged). May block (resolver).
int CwNet_ParseServerAddress(const char *text, uint8_t ip[4], int *port);

// ---- thread functions (started by CwNet_Start) ----
void ServerThread(WorkerThread *w, uint32_t generation, void *arg);
void ClientThread(WorkerThread *w, uint32_t generation, void *arg);
// Any thread: the network thread's state, CWNET_THREAD_*.
int CwNet_ThreadState();
// The thread's run condition: its generation is current, the state is
// running and the role is still the one it was started for.
int CwNet_ThreadMayRun(uint32_t generation, int role);
// Loop statistics shared by both threads.
void CwNet_CountPass(Stopwatch *pass_sw);

// ---- hooks for the modules built on top (set up at start) ----

// The web server: a connection recognised as HTTP is handed to it when HTTP
// is enabled and these are set; without them HTTP counts as disabled and the
// connection gets its close request.
struct CwNetHttpHooks {
    void (*on_receive)(int index, const uint8_t *data, int length);
    void (*pump)(int index);
    void (*release)(int index);
};
void CwNet_SetHttpHooks(const CwNetHttpHooks *hooks);
// The Ogg/Vorbis encoder for web listeners: prepared at every start, fed once
// per server pass, released at stop. Null members do nothing.
struct CwNetEncoderHooks {
    int (*prepare)(char *error, int size); // 1 ok, 0 with the error text
    void (*feed)(CwNetContext *ctx);
    void (*release)();
    int (*page_count)();
};
void CwNet_SetEncoderHooks(const CwNetEncoderHooks *hooks);
const CwNetHttpHooks *CwNet_HttpHooks();
const CwNetEncoderHooks *CwNet_EncoderHooks();
