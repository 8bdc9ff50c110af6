// POSIX sockets with poll, an eventfd as the wake event; see net_socket.h.
#include "platform/net_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Wraps the non-blocking IPv4 socket calls, name lookup and an eventfd so that failures come back
// as negative WinSock numbers. System call errors go through Fail, which reads errno and maps it
// here; resolver errors have a table of their own. ToSockaddr and FromSockaddr convert between
// four address bytes plus a host-order port and the kernel's structure. A client opens a socket,
// starts the connection, polls for writability and then asks for the result; a server binds,
// listens, polls and accepts. No state is kept between calls.
int NetSock_ErrnoToWsa(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ, since a repeated case value would not compile.
    case EWOULDBLOCK: return 10035;
#endif
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054; // a send into a connection the peer has reset
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return err;
    }
}

// Reads errno, so it must run before any other call that could overwrite it.
static int Fail() { return -NetSock_ErrnoToWsa(errno); }

static void ToSockaddr(const uint8_t ip[4], int port, struct sockaddr_in *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)port);
    // The address bytes are already in network order, so they are copied as they stand; only the
    // port needs htons.
    memcpy(&sa->sin_addr.s_addr, ip, 4);
}

static void FromSockaddr(const struct sockaddr_in *sa, uint8_t ip[4], int *port)
{
    // Either output may be null: the resolver and interface lookups want the address alone.
    if (ip)
        memcpy(ip, &sa->sin_addr.s_addr, 4);
    if (port)
        *port = ntohs(sa->sin_port);
}

// Small keying messages must not wait for the acknowledgement of the previous
// one (Nagle), or a key edge would leave up to one round trip late.
static void SetNoDelay(int s)
{
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int NetSock_OpenTcp()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Fail();
    SetNoDelay(s);
    return s;
}

void NetSock_Close(int s)
{
    if (s >= 0)
        close(s);
}

int NetSock_BindAny(int s, int port)
{
    int one = 1;
    // Has to be set before bind, which is where the kernel checks for address conflicts.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const uint8_t any[4] = {0, 0, 0, 0};
    struct sockaddr_in sa;
    ToSockaddr(any, port, &sa);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0)
        return Fail();
    return 0;
}

int NetSock_Bind(int s, const uint8_t ip[4], int port)
{
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    ToSockaddr(ip, port, &sa);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0)
        return Fail();
    return 0;
}

int NetSock_Listen(int s, int backlog) { return listen(s, backlog) == 0 ? 0 : Fail(); }

int NetSock_LocalPort(int s)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(s, (struct sockaddr *)&sa, &len) != 0)
        return Fail();
    // After a bind to port 0 this is how the caller learns which port the kernel picked.
    return ntohs(sa.sin_port);
}

int NetSock_Accept(int listen_s, uint8_t ip[4], int *port)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    // The accepted socket does not inherit the listener's non-blocking flag on Linux, so both
    // flags are asked for here.
    int s = accept4(listen_s, (struct sockaddr *)&sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0)
        return Fail();
    SetNoDelay(s);
    if (len >= (socklen_t)sizeof sa && sa.sin_family == AF_INET) {
        FromSockaddr(&sa, ip, port);
    } else {
        memset(ip, 0, 4);
        *port = 0;
    }
    return s;
}

int NetSock_ConnectStart(int s, const uint8_t ip[4], int port)
{
    struct sockaddr_in sa;
    ToSockaddr(ip, port, &sa);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) == 0)
        return 0;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // reported as 1 and the caller waits for writability instead of connecting again.
    if (errno == EINPROGRESS || errno == EINTR)
        return 1;
    return Fail();
}

int NetSock_SetThinStream(int s)
{
    int one = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS, &one, sizeof one) != 0)
        return Fail();
    return 0;
}

int NetSock_LinkStats(int s, NetLinkStats *out)
{
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    memset(&ti, 0, sizeof ti);
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return Fail();
    out->retransmitted = ti.tcpi_total_retrans;
    // The kernel gives both times in microseconds; 204000 becomes 204 ms, and a round trip under
    // 1000 becomes 0.
    out->rto_ms = (int)(ti.tcpi_rto / 1000);
    out->rtt_ms = (int)(ti.tcpi_rtt / 1000);
    return 0;
}

int NetSock_ConnectResult(int s)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return Fail();
    // The connection's outcome arrives in err, not errno, so Fail cannot be used. Reading SO_ERROR
    // also clears it, so the result should be taken once per attempt.
    return err ? -NetSock_ErrnoToWsa(err) : 0;
}

static int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock does not jump when the system time is set, so deadlines built on it
    // hold.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int NetSock_Send(int s, const void *data, int n, int timeout_ms)
{
    const char *p = (const char *)data;
    int sent = 0;
    // One deadline covers the whole call, however many partial sends it takes. A timeout of zero
    // or less still gets a first send but never waits.
    const int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    while (sent < n) {
        // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that
        // would end the process by default.
        ssize_t r = send(s, p + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (r > 0) {
            sent += (int)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // Bytes the kernel has accepted cannot be taken back, so the count outranks the error; the
        // caller sees a code only if nothing went out.
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return sent > 0 ? sent : Fail();
        // Reached when the socket buffer is full. With a timeout of 50 and 20 ms already used, the
        // next poll may wait 30.
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0)
            return sent > 0 ? sent : -NET_WSAEWOULDBLOCK;
        struct pollfd pfd = {s, POLLOUT, 0};
        // The poll's outcome needs no check beyond failure: after room, a time-out or an
        // interruption the loop tries send again, and the deadline test ends it.
        if (poll(&pfd, 1, (int)left) < 0 && errno != EINTR)
            return sent > 0 ? sent : Fail();
    }
    return sent;
}

int NetSock_Recv(int s, void *data, int max)
{
    for (;;) {
        ssize_t r = recv(s, data, (size_t)(max > 0 ? max : 0), 0);
        if (r >= 0)
            return (int)r;
        // Only an interruption is retried; an empty socket gives EAGAIN and returns -10035 at
        // once.
        if (errno != EINTR)
            return Fail();
    }
}

int NetSock_OpenUdp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return s < 0 ? Fail() : s;
}

int NetSock_RecvFrom(int s, void *data, int max, uint8_t ip[4], int *port, int *truncated)
{
    for (;;) {
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        memset(&sa, 0, sizeof sa);
        // MSG_TRUNC: the datagram's real length, so an oversize one is told apart.
        ssize_t r = recvfrom(s, data, (size_t)(max > 0 ? max : 0), MSG_TRUNC, (struct sockaddr *)&sa, &len);
        if (r >= 0) {
            FromSockaddr(&sa, ip, port);
            if (truncated)
                *truncated = r > max;
            return r > max ? max : (int)r;
        }
        if (errno != EINTR)
            return Fail();
    }
}

int NetSock_SendTo(int s, const void *data, int n, const uint8_t ip[4], int port)
{
    struct sockaddr_in sa;
    ToSockaddr(ip, port, &sa);
    for (;;) {
        ssize_t r = sendto(s, data, (size_t)(n > 0 ? n : 0), MSG_NOSIGNAL, (struct sockaddr *)&sa, sizeof sa);
        if (r >= 0)
            return (int)r;
        if (errno != EINTR)
            return Fail();
    }
}

int NetSock_PeerName(int s, uint8_t ip[4], int *port)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getpeername(s, (struct sockaddr *)&sa, &len) != 0)
        return Fail();
    FromSockaddr(&sa, ip, port);
    return 0;
}

int NetSock_Poll(NetPollEntry *entries, int n, int timeout_ms)
{
    struct pollfd pfd[NET_POLL_MAX];
    // Keeps both loops inside pfd; entries past the eighth are neither polled nor changed.
    if (n > NET_POLL_MAX)
        n = NET_POLL_MAX;
    for (int i = 0; i < n; ++i) {
        pfd[i].fd = entries[i].fd; // poll ignores negative descriptors
        pfd[i].events = (short)(((entries[i].want & NET_POLL_READ) ? POLLIN : 0) |
                                ((entries[i].want & NET_POLL_WRITE) ? POLLOUT : 0));
        pfd[i].revents = 0;
        // Cleared before the wait, so entries read as not ready after an interruption or failure,
        // and so do skipped ones.
        entries[i].ready = 0;
    }
    int r = poll(pfd, (nfds_t)n, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : Fail();
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (pfd[i].fd < 0)
            continue;
        int ready = 0;
        // POLLHUP and POLLERR come back without being requested. A socket with POLLERR and POLLHUP
        // set gets READ and ERROR, 1 + 4 = 5; POLLNVAL alone gives 4.
        if (pfd[i].revents & (POLLIN | POLLHUP | POLLERR))
            ready |= NET_POLL_READ; // a read then tells what happened
        if (pfd[i].revents & POLLOUT)
            ready |= NET_POLL_WRITE;
        if (pfd[i].revents & (POLLERR | POLLNVAL))
            ready |= NET_POLL_ERROR;
        entries[i].ready = ready;
        // Counts entries, not flags: one that is both readable and writable adds 1.
        if (ready)
            ++count;
    }
    return count;
}

static int ResolverErrorToWsa(int rc)
{
    switch (rc) {
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_ADDRFAMILY: return 11004;
    case EAI_MEMORY: return 10055;
    // Here the cause is in errno, so this must run straight after getaddrinfo.
    case EAI_SYSTEM: return NetSock_ErrnoToWsa(errno);
    default: return 11003;
    }
}

int NetSock_ResolveIPv4(const char *host, uint8_t ip[4])
{
    if (!host || !host[0])
        return -NET_WSAHOST_NOT_FOUND;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0)
        return -ResolverErrorToWsa(rc);
    // Stays the answer if the list holds no usable IPv4 entry; ip is then left untouched.
    int result = -11004;
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= (socklen_t)sizeof(struct sockaddr_in)) {
            FromSockaddr((const struct sockaddr_in *)a->ai_addr, ip, nullptr);
            result = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return result;
}

int NetSock_HostName(char *buffer, int size)
{
    if (size <= 0)
        return -10014;
    if (gethostname(buffer, (size_t)size) != 0) {
        buffer[0] = '\0';
        return Fail();
    }
    // gethostname may leave a truncated name without a terminator, so the last byte is forced to
    // zero.
    buffer[size - 1] = '\0';
    return 0;
}

int NetSock_FirstLocalIPv4(uint8_t ip[4])
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return Fail();
    int result = -11004;
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must come before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        uint8_t b[4];
        FromSockaddr((const struct sockaddr_in *)a->ifa_addr, b, nullptr);
        // The whole 127.x.x.x block is loopback, not just 127.0.0.1.
        if (b[0] == 127)
            continue;
        memcpy(ip, b, 4);
        result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}

int NetWake_Open()
{
    // The counter starts at 0, so the descriptor is not readable until the first signal.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd >= 0 ? fd : Fail();
}

void NetWake_Close(int fd)
{
    if (fd >= 0)
        close(fd);
}

void NetWake_Signal(int fd)
{
    if (fd < 0)
        return;
    // Each write adds 1 to the counter, so signals sent before a drain merge into one wake-up.
    uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the event readable: nothing to do.
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

void NetWake_Drain(int fd)
{
    if (fd < 0)
        return;
    uint64_t value;
    // One read takes the whole count and resets it to 0: after three signals value is 3 and the
    // event is quiet again. With nothing pending, the non-blocking read returns at once.
    ssize_t r = read(fd, &value, sizeof value);
    (void)r;
}
