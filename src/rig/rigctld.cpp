// rigctld-compatible TCP port; see rigctld.h.
#include "rig/rigctld.h"

#include <cstdio>
#include <cstring>

#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "platform/net_socket.h"
#include "rig/remote_rig.h"
#include "rig/rig_decode.h"
#include "text/text.h"
#include "util/debuglog.h"

// Answers short text commands about the radio's frequency, mode and PTT state over TCP, driven by
// one periodic call. Rigctld_Service first closes or opens the listener to match the settings,
// then accepts connections into free slots of s_srv and serves the occupied ones. ServeClient
// gathers bytes into lines, ExecuteLine runs a finished line through Rigctld_Execute, and the
// reply waits in the slot's out buffer until the socket takes it. The command parser does not
// touch sockets or s_srv, so it can be driven alone. s_srv has no lock, so the server functions
// must stay on one thread.
#define RIGCTLD_BACKLOG 8
#define RIGCTLD_ACCEPTS_PER_TICK 8  // a burst of connects is spread over ticks
#define RIGCTLD_READS_PER_TICK 4    // a flooding client cannot hold up the tick
#define RIGCTLD_READ_CHUNK 1024
#define RIGCTLD_FREQ_MAX 9999999999.0

struct RigctldClient {
    int fd = NET_SOCKET_INVALID;
    char line[RIGCTLD_LINE_MAX];
    int line_len = 0;
    char out[RIGCTLD_OUT_MAX];
    int out_len = 0;
    int close_after_send = 0;
    int ptt_refusal_logged = 0;
    // A desk's set waits for the site's answer; what the logger sent after
    // it waits here, unread, until then.
    int await_seq = 0;
    Stopwatch await_sw;
    char rest[RIGCTLD_READ_CHUNK];
    int rest_len = 0;
};

static struct {
    int listen_fd = NET_SOCKET_INVALID;
    int port = 0;                       // port of the open listener
    char address[RIGCTLD_ADDRESS_SIZE] = "";
    int retry_ticks = 0;
    char failed[RIGCTLD_ADDRESS_SIZE + 32] = ""; // the last failure reported ("addr:port:code")
    char problem[RIGCTLD_PROBLEM_SIZE] = "";      // what the window's status line shows while it lasts
    int failed_port = 0;                          // the port and address that failed last
    char failed_address[RIGCTLD_ADDRESS_SIZE] = "";
    RigctldClient client[RIGCTLD_MAX_CLIENTS];
} s_srv;

// ---- the command parser ----

static int Reply(TextWindow *tw, int code)
{
    // Codes are positive inside the program and negated on the wire: RIGCTLD_EINVAL (1) is sent as
    // "RPRT -1".
    Text_Format(tw, "RPRT %d\n", code == 0 ? 0 : -code);
    return code;
}

// A decimal number with an optional fraction and exponent, whatever the
// locale ("7030000", "7030000.000000", "7.03e6"). 1 when the whole token is one.
static int ParseNumber(const char *t, double *out)
{
    // For "7.03e6" this builds 7, adds 0 tenths and 3 hundredths, then multiplies by 10 six times
    // to reach about 7030000. The sign is applied last, so the loops see non-negative values only.
    // On failure *out is left alone.
    double v = 0;
    int digits = 0;
    const char *p = t;
    int neg = 0;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    for (; Text_IsDigit(*p); ++p, ++digits)
        v = v * 10 + (*p - '0');
    if (*p == '.') {
        double scale = 0.1;
        for (++p; Text_IsDigit(*p); ++p, ++digits, scale *= 0.1)
            v += (*p - '0') * scale;
    }
    // "7." and ".5" pass this test, "." and a sign alone do not.
    if (!digits)
        return 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        int eneg = 0, e = 0, edigits = 0;
        if (*p == '+' || *p == '-')
            eneg = *p++ == '-';
        // Stopping at 400 keeps e from overflowing. An exponent such as 4000 then leaves a digit
        // unread, and the end-of-token test below rejects it.
        for (; Text_IsDigit(*p) && e < 400; ++p, ++edigits)
            e = e * 10 + (*p - '0');
        if (!edigits)
            return 0;
        // Ends early once v reaches 1e300, so it cannot grow to infinity, and at once when v is 0.
        for (int i = 0; i < e && v < 1e300 && v > 0; ++i)
            v = eneg ? v / 10 : v * 10;
    }
    // Anything left over, as in "7030kHz", makes the whole token invalid.
    if (*p)
        return 0;
    *out = neg ? -v : v;
    return 1;
}

// Splits the line into at most max blank-separated tokens (in place).
static int Tokens(char *line, char **tok, int max)
{
    // The tokens point into line, whose blanks are overwritten with terminators, so line must
    // outlive them. Words past max are dropped: with max 4, a command keeps three arguments.
    int n = 0;
    char *p = line;
    while (*p && n < max) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        tok[n++] = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        if (*p)
            *p++ = '\0';
    }
    return n;
}

// Hamlib's mode names and this program's ModeCode (without filter flags).
struct HamlibMode {
    const char *name;
    int code;
};
// Order matters where a code has two names: ModeText returns the first, so the mode that PKTUSB
// selects is reported as USB.
static const HamlibMode kModes[] = {
    {"USB", MODE_USB}, {"LSB", MODE_LSB}, {"CW", MODE_CW}, {"CWR", MODE_CW | MODE_REVERSE},
    {"RTTY", MODE_RTTY}, {"RTTYR", MODE_RTTY | MODE_REVERSE}, {"AM", MODE_AM}, {"FM", MODE_FM},
    {"WFM", MODE_WFM}, {"PSK", MODE_PSK}, {"PSKR", MODE_PSK | MODE_REVERSE},
    {"PKTUSB", MODE_USB}, {"PKTLSB", MODE_LSB}, // data modes: the radio's data switch is not ours
};

// Passbands of the radio's three filters per mode (Hz): normal, narrow, very narrow.
static void Passbands(int code, int pb[3])
{
    // The low four bits hold the mode itself. Reverse and filter flags are ignored, so CW and CWR
    // share a row. The columns follow the numbering of FilterIndex.
    switch (code & 0x0F) {
    case MODE_CW:
    case MODE_RTTY: pb[0] = 1200, pb[1] = 500, pb[2] = 250; break;
    case MODE_AM: pb[0] = 9000, pb[1] = 6000, pb[2] = 3000; break;
    case MODE_FM: pb[0] = 15000, pb[1] = 10000, pb[2] = 7000; break;
    case MODE_WFM: pb[0] = pb[1] = pb[2] = 200000; break;
    default: pb[0] = 3000, pb[1] = 2400, pb[2] = 1800; break;
    }
}

// Index into the result of Passbands. The very narrow flag is tested first, so it wins if both
// flags are set.
static int FilterIndex(int code) { return (code & MODE_VERY_NARROW) ? 2 : (code & MODE_NARROW) ? 1 : 0; }

static const char *ModeText(int code)
{
    // Filter flags are masked off because kModes holds none; the reverse flag stays, since it
    // tells CW from CWR.
    const int base = code & (0x0F | MODE_REVERSE);
    for (const HamlibMode &m : kModes)
        if (m.code == base)
            return m.name;
    return nullptr;
}

// The radio these commands talk about: the local one, or on a desk the one
// at the site as it last reported (a copy: no round trip).
struct RadioView {
    double hz;   // < 0 not known
    int mode;    // <= 0 not known
    int filter_hz;
    int remote;  // a desk: sets go to the site
};

static RadioView ViewOf(const RigControl *rc, int remote)
{
    RadioView v{rc->VFOfreq, rc->OpMode, 0, remote};
    if (remote) {
        RigState st;
        const int known = RemoteRig_DeskState(&st);
        v.hz = known && st.hz > 0 ? st.hz : -1;
        v.mode = known ? st.mode : 0;
        v.filter_hz = known ? st.filter_hz : 0;
    }
    return v;
}

static int GetMode(const RadioView *rv, TextWindow *tw)
{
    const char *name = rv->mode > 0 ? ModeText(rv->mode) : nullptr;
    if (!name)
        return Reply(tw, RIGCTLD_ETIMEOUT); // not reported by the radio (yet)
    int pb[3];
    Passbands(rv->mode, pb);
    Text_Format(tw, "%s\n%d\n", name, rv->filter_hz > 0 ? rv->filter_hz : pb[FilterIndex(rv->mode)]);
    return 0;
}

// A desk's set: refused at once, or its sequence number to wait for.
static int RemoteSet(int seq, TextWindow *tw, int *await_seq)
{
    if (seq > 0) {
        *await_seq = seq;
        return 0;
    }
    return Reply(tw, seq == -RIG_RESULT_INVALID ? RIGCTLD_EINVAL : seq == -RIG_RESULT_NO_RIGHT ? RIGCTLD_ERJCTED
                                                                                             : RIGCTLD_ENAVAIL);
}

static int SetMode(RigControl *rc, const RadioView *rv, char **arg, int nargs, TextWindow *tw, int *await_seq)
{
    if (nargs >= 1 && strcmp(arg[0], "?") == 0) {
        for (const HamlibMode &m : kModes)
            Text_Format(tw, "%s ", m.name);
        Text_Append(tw, "\n");
        return 0;
    }
    if (nargs < 1)
        return Reply(tw, RIGCTLD_EINVAL);
    int code = -1;
    for (const HamlibMode &m : kModes)
        if (strcmp(arg[0], m.name) == 0)
            code = m.code;
    double width = 0;
    if (code < 0 || (nargs >= 2 && !ParseNumber(arg[1], &width)))
        return Reply(tw, RIGCTLD_EINVAL);
    int filter = 0;
    if (width < 0) { // "no change": the filter in use stays
        filter = rv->mode > 0 ? FilterIndex(rv->mode) : 0;
    } else if (width > 0) { // the nearest of the three filters
        int pb[3];
        Passbands(code, pb);
        double best = 1e300;
        for (int i = 0; i < 3; ++i) {
            const double d = width > pb[i] ? width - pb[i] : pb[i] - width;
            if (d < best) {
                best = d;
                filter = i;
            }
        }
    }
    if ((code & 0x0F) == MODE_CW) // the radio's filter byte follows the mode code for CW only
        code |= filter == 2 ? MODE_VERY_NARROW : filter == 1 ? MODE_NARROW : 0;
    if (rv->remote)
        return RemoteSet(RemoteRig_TuneMode(rc, code), tw, await_seq);
    RigCtrl_SetMode(rc, code);
    return Reply(tw, RIGCTLD_OK);
}

static int SetFrequency(RigControl *rc, const RadioView *rv, char **arg, int nargs, TextWindow *tw, int *await_seq)
{
    // "F 7030000", or with a VFO first ("F VFOA 7030000") from clients that send one anyway.
    const char *value = nargs >= 2 ? arg[1] : nargs == 1 ? arg[0] : nullptr;
    double hz = 0;
    if (!value || !ParseNumber(value, &hz) || !(hz >= 1 && hz <= RIGCTLD_FREQ_MAX))
        return Reply(tw, RIGCTLD_EINVAL);
    if (rv->remote)
        return RemoteSet(RemoteRig_TuneFrequency(rc, hz), tw, await_seq);
    return Reply(tw, RigCtrl_SetFrequency(rc, hz) ? RIGCTLD_OK : RIGCTLD_EINVAL);
}

// The text is positional: a client reads it line by line, so a line added, dropped or moved
// changes the meaning of those after it. The rows of zeros close the range, step and filter lists.
static void DumpState(TextWindow *tw)
{
    // Protocol 0 of Hamlib's network backend: model, region, RX and TX
    // ranges, tuning steps, filters, RIT/XIT/IF shift, announces, preamps,
    // attenuators and the (empty) function, level and parameter masks.
    const unsigned modes = 0x1FF; // AM CW USB LSB RTTY FM WFM CWR RTTYR
    Text_Append(tw, "0\n2\n2\n");
    Text_Format(tw, "30000.000000 60000000.000000 0x%x -1 -1 0x3 0x1\n", modes);
    Text_Append(tw, "0 0 0 0 0 0 0\n");
    Text_Format(tw, "1800000.000000 54000000.000000 0x%x 2000 100000 0x3 0x1\n", modes);
    Text_Append(tw, "0 0 0 0 0 0 0\n");
    Text_Format(tw, "0x%x 1\n0 0\n", modes);
    Text_Format(tw, "0xc 2400\n0x82 500\n0x1 6000\n0x20 15000\n0 0\n");
    Text_Append(tw, "0\n0\n0\n0\n\n\n0x0\n0x0\n0x0\n0x0\n0x0\n0x0\n");
}

// The long names of the commands, mapped to their one-letter forms.
struct LongName {
    const char *name;
    char letter;
};
// Lets both spellings of a command meet in the one switch of Rigctld_Execute. A name that is
// neither here nor compared directly in that function leaves the letter 0 and gets RIGCTLD_ENIMPL.
static const LongName kLong[] = {
    {"get_freq", 'f'}, {"set_freq", 'F'}, {"get_mode", 'm'}, {"set_mode", 'M'}, {"get_vfo", 'v'},
    {"set_vfo", 'V'}, {"get_ptt", 't'}, {"set_ptt", 'T'}, {"get_split_vfo", 's'}, {"set_split_vfo", 'S'},
    {"quit", 'q'},
};

int Rigctld_Execute(RigControl *rc, const char *text, char *reply, int reply_size, int *close)
{
    int await_seq = 0;
    return Rigctld_ExecuteFor(rc, 0, text, reply, reply_size, close, &await_seq);
}

int Rigctld_ExecuteFor(RigControl *rc, int remote, const char *text, char *reply, int reply_size, int *close,
                       int *await_seq)
{
    *await_seq = 0;
    const RadioView rv = ViewOf(rc, remote);
    TextWindow tw = Text_Window(reply, (size_t)reply_size);
    char line[RIGCTLD_LINE_MAX];
    Text_CopyMax(line, sizeof line, text, -1);
    char *tok[4];
    const int n = Tokens(line, tok, 4);
    if (n == 0)
        return 0;
    char *cmd = tok[0];
    char **arg = tok + 1;
    const int nargs = n - 1;
    char letter = 0;
    if (cmd[0] == '\\') {
        const char *name = cmd + 1;
        if (strcmp(name, "dump_state") == 0) {
            DumpState(&tw);
            return (int)(tw.cursor - reply);
        }
        if (strcmp(name, "chk_vfo") == 0) {
            Text_Append(&tw, "0\n"); // no VFO argument in the commands
            return (int)(tw.cursor - reply);
        }
        if (strcmp(name, "get_lock_mode") == 0) { // asked before every set_mode
            Text_Append(&tw, "0\n");
            return (int)(tw.cursor - reply);
        }
        if (strcmp(name, "get_powerstat") == 0) {
            Text_Append(&tw, "1\n");
            return (int)(tw.cursor - reply);
        }
        for (const LongName &l : kLong)
            if (strcmp(name, l.name) == 0)
                letter = l.letter;
    } else if (cmd[1] == '\0') {
        letter = cmd[0];
    }
    switch (letter) {
    case 'f':
        if (rv.hz < 0)
            Reply(&tw, RIGCTLD_ETIMEOUT); // the radio has not reported it yet
        else
            Text_Format(&tw, "%.0f\n", rv.hz);
        break;
    case 'F': SetFrequency(rc, &rv, arg, nargs, &tw, await_seq); break;
    case 'm': GetMode(&rv, &tw); break;
    case 'M': SetMode(rc, &rv, arg, nargs, &tw, await_seq); break;
    case 'v': Text_Append(&tw, "VFOA\n"); break;
    case 'V':
        if (nargs >= 1 && (strcmp(arg[0], "VFOA") == 0 || strcmp(arg[0], "currVFO") == 0 ||
                           strcmp(arg[0], "Main") == 0 || strcmp(arg[0], "VFO") == 0))
            Reply(&tw, RIGCTLD_OK);
        else
            Reply(&tw, RIGCTLD_EINVAL);
        break;
    case 't': {
        const int ptt = GetSignal(g_KeyerConfig.PTTControlSignal.load(std::memory_order_relaxed)) ||
                        rc->transmitting == 1;
        Text_Format(&tw, "%d\n", ptt ? 1 : 0);
        break;
    }
    case 'T': Reply(&tw, RIGCTLD_ENAVAIL); break; // only the operator keys this station
    case 's': Text_Append(&tw, "0\nVFOA\n"); break;
    case 'S': Reply(&tw, RIGCTLD_ENAVAIL); break;
    case 'q':
    case 'Q':
        *close = 1;
        break;
    default: Reply(&tw, RIGCTLD_ENIMPL); break;
    }
    return (int)(tw.cursor - reply);
}

// ---- the server ----

static void CloseClient(RigctldClient *c)
{
    if (c->fd != NET_SOCKET_INVALID)
        NetSock_Close(c->fd);
    c->fd = NET_SOCKET_INVALID;
    c->line_len = c->out_len = 0;
    c->close_after_send = 0;
    c->ptt_refusal_logged = 0;
    c->await_seq = 0;
    c->rest_len = 0;
}

// Clients go with the listener, so a change of port or address disconnects them as well.
void Rigctld_Stop()
{
    for (RigctldClient &c : s_srv.client)
        CloseClient(&c);
    if (s_srv.listen_fd != NET_SOCKET_INVALID) {
        NetSock_Close(s_srv.listen_fd);
        DebugPrint(DBG_INFO | DBG_TIME, "rigctld: port %d closed", s_srv.port);
    }
    s_srv.listen_fd = NET_SOCKET_INVALID;
    s_srv.port = 0;
}

// The socket calls report errors as negated Winsock numbers, hence the sign change before the
// switch.
static const char *SocketReason(int code)
{
    switch (-code) {
    case 10048: return "address already in use";
    case 10049: return "address not available on this machine";
    case 10013: return "permission denied";
    default: return "socket error";
    }
}

// What the operator can do about a port that cannot be opened.
static const char *SocketAdvice(int code)
{
    switch (-code) {
    case 10048: return "another copy of this program or a running rigctld holds it: stop that one, or give this copy another rigctld port";
    case 10049: return "set a rigctld address of this machine (127.0.0.1 for this machine only)";
    case 10013: return "ports below 1024 need root: choose a rigctld port above 1024";
    default: return "choose another rigctld port";
    }
}

static void OpenListener(int port, const char *address)
{
    uint8_t ip[4] = {127, 0, 0, 1};
    const char *cursor = address;
    if (address[0] && !(Text_ParseIPv4(&cursor, ip) && *cursor == '\0')) {
        ip[0] = 127, ip[1] = 0, ip[2] = 0, ip[3] = 1;
        cursor = nullptr;
    }
    char where[RIGCTLD_ADDRESS_SIZE + 16];
    snprintf(where, sizeof where, "%u.%u.%u.%u:%d", ip[0], ip[1], ip[2], ip[3], port);
    int s = NetSock_OpenTcp();
    int rc = s < 0 ? s : NetSock_Bind(s, ip, port);
    if (rc == 0)
        rc = NetSock_Listen(s, RIGCTLD_BACKLOG);
    if (rc != 0) {
        if (s >= 0)
            NetSock_Close(s);
        char key[sizeof s_srv.failed];
        snprintf(key, sizeof key, "%s:%d", where, rc);
        if (strcmp(key, s_srv.failed) != 0) { // each failure once, not on every retry
            Text_CopyMax(s_srv.failed, sizeof s_srv.failed, key, -1);
            DebugPrint(DBG_WARNING | DBG_TIME | DBG_RUNLOG,
                       "rigctld: cannot listen on port %d (%s, %s, code %d): %s (I/O Config tab, or RigctldPort "
                       "in the settings file); trying again every %d s",
                       port, where, SocketReason(rc), -rc, SocketAdvice(rc), RIGCTLD_RETRY_TICKS / 10);
            snprintf(s_srv.problem, sizeof s_srv.problem, "rigctld port %d: %s; %s.", port, SocketReason(rc),
                     SocketAdvice(rc));
        }
        s_srv.retry_ticks = RIGCTLD_RETRY_TICKS;
        s_srv.failed_port = port;
        Text_CopyMax(s_srv.failed_address, sizeof s_srv.failed_address, address, -1);
        return;
    }
    s_srv.failed[0] = '\0';
    s_srv.problem[0] = '\0';
    s_srv.listen_fd = s;
    s_srv.port = port;
    Text_CopyMax(s_srv.address, sizeof s_srv.address, address, -1);
    if (!cursor)
        DebugPrint(DBG_WARNING | DBG_TIME, "rigctld: address '%s' is no IPv4 address; using 127.0.0.1", address);
    DebugPrint(DBG_INFO | DBG_TIME, "rigctld: listening on %s", where);
}

// Stops at the first negative result of NetSock_Accept or at the limit; connections still waiting
// are left for the next tick.
static void AcceptClients()
{
    for (int k = 0; k < RIGCTLD_ACCEPTS_PER_TICK; ++k) {
        uint8_t ip[4];
        int port;
        const int fd = NetSock_Accept(s_srv.listen_fd, ip, &port);
        if (fd < 0)
            return;
        RigctldClient *free_slot = nullptr;
        for (RigctldClient &c : s_srv.client)
            if (c.fd == NET_SOCKET_INVALID) {
                free_slot = &c;
                break;
            }
        if (!free_slot) {
            // With all slots taken, the newcomer is closed at once rather than left waiting in the
            // backlog, and the loop goes on to the next one.
            NetSock_Close(fd);
            continue;
        }
        CloseClient(free_slot);
        free_slot->fd = fd;
    }
}

// A reply is stored whole or not at all, so out does not receive half a reply. With 4000 bytes
// waiting, 96 more fit, while 97 are dropped and set the close flag.
static void Queue(RigctldClient *c, const char *text, int n)
{
    if (c->out_len + n > RIGCTLD_OUT_MAX) { // the client does not read its replies
        c->close_after_send = 1;
        return;
    }
    memcpy(c->out + c->out_len, text, (size_t)n);
    c->out_len += n;
}

static int DeskMode() { return RemoteRig_DeskLink() != RIG_DESK_NONE; }

static void ExecuteLine(RigControl *rc, RigctldClient *c)
{
    c->line[c->line_len] = '\0';
    c->line_len = 0;
    char reply[RIGCTLD_REPLY_MAX];
    int close = 0;
    const int n = Rigctld_ExecuteFor(rc, DeskMode(), c->line, reply, (int)sizeof reply, &close, &c->await_seq);
    if (c->await_seq)
        Stopwatch_Start(&c->await_sw);
    if (n > 0)
        Queue(c, reply, n);
    if ((c->line[0] == 'T' && (c->line[1] == ' ' || c->line[1] == '\0')) || strncmp(c->line, "\\set_ptt", 8) == 0) {
        if (!c->ptt_refusal_logged) {
            c->ptt_refusal_logged = 1;
            DebugPrint(DBG_WARNING | DBG_TIME, "rigctld: PTT request refused (only the operator keys this station)");
        }
    }
    if (close)
        c->close_after_send = 1;
}

// Executes the lines in buf; stops after a line whose answer the site must
// give first, keeping what follows for then.
static void TakeBytes(RigControl *rc, RigctldClient *c, const char *buf, int n)
{
    for (int i = 0; i < n && !c->close_after_send; ++i) {
        const char ch = buf[i];
        if (ch == '\n') {
            ExecuteLine(rc, c);
            if (c->await_seq) {
                c->rest_len = n - i - 1;
                memmove(c->rest, buf + i + 1, (size_t)c->rest_len);
                return;
            }
        } else if (ch == '\r') {
            continue;
        } else if (c->line_len < RIGCTLD_LINE_MAX - 1) {
            c->line[c->line_len++] = ch;
        } else { // no line end in sight: not a rigctl client
            Queue(c, "RPRT -1\n", 8);
            c->close_after_send = 1;
        }
    }
}

// A desk's set: answered once the site confirmed or refused it, or after
// the time-out; 1 while it still waits.
static int AwaitSite(RigControl *rc, RigctldClient *c)
{
    if (!c->await_seq)
        return 0;
    RigState st;
    int code = -1;
    const int known = RemoteRig_DeskState(&st);
    if (known && (st.flags & RIG_STATE_HELD))
        Stopwatch_Start(&c->await_sw); // waiting for the key-up at the site is no time-out
    if (known && st.ack_seq == c->await_seq && st.result != RIG_RESULT_NONE)
        code = st.result == RIG_RESULT_DONE ? RIGCTLD_OK
               : st.result == RIG_RESULT_INVALID ? RIGCTLD_EINVAL
               : st.result == RIG_RESULT_TIMEOUT ? RIGCTLD_ETIMEOUT
               : st.result == RIG_RESULT_NO_RADIO ? RIGCTLD_ENAVAIL : RIGCTLD_ERJCTED;
    else if (RemoteRig_DeskLink() != RIG_DESK_LINKED)
        code = RIGCTLD_ENAVAIL; // the link went down meanwhile
    else if (Stopwatch_Millis(&c->await_sw) > RIG_DESK_ANSWER_MS)
        code = RIGCTLD_ETIMEOUT;
    if (code < 0)
        return 1;
    char reply[16];
    const int n = snprintf(reply, sizeof reply, "RPRT %d\n", code == 0 ? 0 : -code);
    Queue(c, reply, n);
    c->await_seq = 0;
    if (c->rest_len > 0) {
        char rest[RIGCTLD_READ_CHUNK];
        const int m = c->rest_len;
        memcpy(rest, c->rest, (size_t)m);
        c->rest_len = 0;
        TakeBytes(rc, c, rest, m);
    }
    return c->await_seq != 0;
}

static void ServeClient(RigControl *rc, RigctldClient *c)
{
    char buf[RIGCTLD_READ_CHUNK];
    for (int k = 0; k < RIGCTLD_READS_PER_TICK && !c->close_after_send && !AwaitSite(rc, c); ++k) {
        const int n = NetSock_Recv(c->fd, buf, (int)sizeof buf);
        if (n == -NET_WSAEWOULDBLOCK)
            break;
        if (n <= 0) { // closed by the client, or reset
            CloseClient(c);
            return;
        }
        TakeBytes(rc, c, buf, n);
    }
    if (c->out_len > 0) {
        const int sent = NetSock_Send(c->fd, c->out, c->out_len, 0);
        if (sent < 0) {
            CloseClient(c);
            return;
        }
        memmove(c->out, c->out + sent, (size_t)(c->out_len - sent));
        c->out_len -= sent;
    }
    if (c->close_after_send && c->out_len == 0)
        CloseClient(c);
    else if (c->close_after_send && c->out_len >= RIGCTLD_OUT_MAX)
        CloseClient(c);
}

void Rigctld_Service(RigControl *rc, int enabled, int port, const char *address)
{
    const int want = enabled && port > 0 && port <= 65535;
    if (s_srv.listen_fd != NET_SOCKET_INVALID &&
        (!want || port != s_srv.port || strcmp(address, s_srv.address) != 0))
        Rigctld_Stop();
    if (!want) {
        s_srv.retry_ticks = 0;
        s_srv.failed[0] = s_srv.problem[0] = '\0';
        return;
    }
    if (s_srv.listen_fd == NET_SOCKET_INVALID && s_srv.retry_ticks > 0 &&
        (port != s_srv.failed_port || strcmp(address, s_srv.failed_address) != 0))
        s_srv.retry_ticks = 0; // a new port is tried at once, not after the retry wait
    if (s_srv.listen_fd == NET_SOCKET_INVALID) {
        if (s_srv.retry_ticks > 0) {
            --s_srv.retry_ticks;
            return;
        }
        OpenListener(port, address);
        if (s_srv.listen_fd == NET_SOCKET_INVALID)
            return;
    }
    Rigctld_Serve(rc);
}

void Rigctld_Serve(RigControl *rc)
{
    if (s_srv.listen_fd == NET_SOCKET_INVALID)
        return;
    AcceptClients();
    for (RigctldClient &c : s_srv.client)
        if (c.fd != NET_SOCKET_INVALID)
            ServeClient(rc, &c);
}

int Rigctld_Sockets(int *fds, int max)
{
    int n = 0;
    if (s_srv.listen_fd == NET_SOCKET_INVALID)
        return 0;
    if (n < max)
        fds[n++] = s_srv.listen_fd;
    for (const RigctldClient &c : s_srv.client)
        if (c.fd != NET_SOCKET_INVALID && n < max && !c.await_seq && !c.close_after_send) // these read nothing now
            fds[n++] = c.fd;
    return n;
}

int Rigctld_ClientCount()
{
    int n = 0;
    for (const RigctldClient &c : s_srv.client)
        n += c.fd != NET_SOCKET_INVALID;
    return n;
}

int Rigctld_ListeningPort() { return s_srv.listen_fd != NET_SOCKET_INVALID ? s_srv.port : 0; }

const char *Rigctld_Problem() { return s_srv.problem; }
