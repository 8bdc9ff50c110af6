// TCP sockets over IPv4 for the remote-keying network, and a wake-up event.
//
// The one place with socket system calls. Every socket is non-blocking; the
// owner waits with NetSock_Poll. Failures come back as negative WinSock error
// numbers (-10061 "connection refused", -11001 "host not found", ...), so the
// network module's error texts stay the same on every platform; see
// NetSock_ErrnoToWsa for the mapping. Addresses are 4 bytes in network order
// (ip[0] is the first number of "a.b.c.d"), ports in host order.
// A socket belongs to the thread that uses it; the calls keep no state of
// their own, so any thread may call them for its own sockets. The wake event
// is the exception: any thread may signal it (one non-blocking write, no
// allocation: fine in the 2 ms keyer tick), its owner polls and drains it.
#pragma once
#include <cstdint>

#define NET_SOCKET_INVALID (-1)

// WinSock numbers used by the callers themselves.
#define NET_WSAEINTR 10004
#define NET_WSAEWOULDBLOCK 10035
#define NET_WSAEINPROGRESS 10036
#define NET_WSAECONNRESET 10054
#define NET_WSAETIMEDOUT 10060
#define NET_WSAECONNREFUSED 10061
#define NET_WSAHOST_NOT_FOUND 11001

// errno -> WinSock number; an errno without a WinSock twin is returned
// unchanged (and then reads as "Other WINSOCK error, code <errno>").
int NetSock_ErrnoToWsa(int err);

// A new non-blocking TCP socket (close-on-exec, no SIGPIPE on send): the
// descriptor, or -code.
int NetSock_OpenTcp();
void NetSock_Close(int s);
// Binds to any local address (SO_REUSEADDR, so a restarted server gets its
// port back at once) and the port; 0 picks a free port. 0 or -code.
int NetSock_BindAny(int s, int port);
// The same on one local address (127.0.0.1 keeps a service to this machine).
int NetSock_Bind(int s, const uint8_t ip[4], int port);
int NetSock_Listen(int s, int backlog);
// The local port a socket is bound to, or -code.
int NetSock_LocalPort(int s);
// Takes one waiting connection: the new non-blocking socket with the peer's
// address and port, or -code (-10035 when none is waiting).
int NetSock_Accept(int listen_s, uint8_t ip[4], int *port);
// Starts a connection: 0 connected already, 1 in progress (poll for
// writability, then NetSock_ConnectResult), or -code.
int NetSock_ConnectStart(int s, const uint8_t ip[4], int port);
// After writability: 0 connected, or -code of the failed attempt.
int NetSock_ConnectResult(int s);
// A thin stream (a few small messages, each waited for): a lost segment is
// retransmitted on linear, not doubling, time-outs. Every socket already has
// TCP_NODELAY. 0 or -code.
int NetSock_SetThinStream(int s);
// What the kernel knows of a connected TCP socket's path: the segments it
// has retransmitted so far (losses on the way out, since the connection
// began), its retransmission time-out and its smoothed round trip. 0 or -code.
struct NetLinkStats {
    uint32_t retransmitted;
    int rto_ms;
    int rtt_ms;
};
int NetSock_LinkStats(int s, NetLinkStats *out);
// Sends all n bytes, waiting at most timeout_ms in total for room in the
// socket's buffer once it is full. Returns the number of bytes sent (less
// than n when the time ran out or an error came after some bytes), or -code
// when nothing could be sent.
int NetSock_Send(int s, const void *data, int n, int timeout_ms);
// Receives at most max bytes: the count (0 = orderly close by the peer), or
// -code (-10035 when nothing is waiting).
int NetSock_Recv(int s, void *data, int max);
int NetSock_PeerName(int s, uint8_t ip[4], int *port);

// UDP (the logger port): a non-blocking datagram socket (close-on-exec), bound
// with NetSock_Bind. RecvFrom: one datagram's length (cut to max, *truncated set
// when it was longer) with the sender's address, or -code (-10035 none waiting).
int NetSock_OpenUdp();
int NetSock_RecvFrom(int s, void *data, int max, uint8_t ip[4], int *port, int *truncated);
// One datagram to ip:port: its length, or -code.
int NetSock_SendTo(int s, const void *data, int n, const uint8_t ip[4], int port);

// Poll entries: fd < 0 entries are skipped; the result flags are set on return.
enum { NET_POLL_READ = 1, NET_POLL_WRITE = 2, NET_POLL_ERROR = 4 };
struct NetPollEntry {
    int fd;
    int want;   // NET_POLL_READ | NET_POLL_WRITE
    int ready;  // NET_POLL_* on return (hang-up and error count as readable too)
};
#define NET_POLL_MAX 8 // the server polls its listener, three slots and nothing else
// Waits at most timeout_ms: the number of ready entries (0 = time-out), or -code.
// An interrupted wait counts as a time-out.
int NetSock_Poll(NetPollEntry *entries, int n, int timeout_ms);

// Name resolution: the first IPv4 address of host. 0 or -code (-11001 ...).
// Blocks while the system resolver works.
int NetSock_ResolveIPv4(const char *host, uint8_t ip[4]);
// The machine's host name (0 or -code) and its first IPv4 address that is not
// a loopback one (0, or -11004 when it has none).
int NetSock_HostName(char *buffer, int size);
int NetSock_FirstLocalIPv4(uint8_t ip[4]);

// Wake event: a descriptor that becomes readable once signalled.
int NetWake_Open();                // descriptor, or -code
void NetWake_Close(int fd);
void NetWake_Signal(int fd);       // any thread; a negative fd does nothing
void NetWake_Drain(int fd);        // the owner, after the poll saw it readable
