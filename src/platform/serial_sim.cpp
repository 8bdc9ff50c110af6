// Simulated serial ports ("sim:PATH"): no hardware, a Unix-domain stream
// socket at PATH instead, for tests, demos and machines without a port.
//
// One controller may connect at a time (a second one is closed at once).
// Text lines, each ending in "\n" (a "\r" before it is ignored):
//   controller -> program: "CTS 1", "DSR 0", "DCD 1", "RI 0" set an input line
//                          (it keeps its level until changed; all read 0 while
//                          no controller is connected); "RX 0A1BFE" bytes that
//                          arrive on the port, in hex. Anything else is
//                          ignored and counted.
//   program -> controller: "DTR 1 <t>", "RTS 0 <t>" on every change of an
//                          output line, "TX 0A1BFE <t>" for bytes written;
//                          <t> is CLOCK_MONOTONIC in microseconds when it
//                          happened. A new controller first gets the current
//                          DTR and RTS levels, stamped with their last change.
// Bytes written while no controller listens are lost, as on an open wire;
// without a controller the port counts as unplugged (SerialPort_IsPresent).
// Everything happens inside the SerialPort_ calls, without waiting:
// SerialPort_Poll (once per tick) accepts, reads what has arrived and sends
// what is queued; the other calls queue their lines and send them at once.
#include "platform/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define SIM_BACKLOG 4            // pending connections; all but the first are refused anyway
#define SIM_ACCEPTS_PER_CALL 4   // bounds the work a burst of connects adds to one tick
#define SIM_ACCEPT_INTERVAL_MS 20 // how often new controllers are looked for
#define SIM_READ_CHUNK 512       // bytes per recv()
#define SIM_READS_PER_CALL 8     // a flooding controller cannot hold up the tick
#define SIM_TX_MAX_BYTES 256     // bytes per "TX" line; larger writes are taken in parts
#define SIM_OUT_LINE_SIZE 600    // "TX " + 2 * SIM_TX_MAX_BYTES hex + " <t>\n" with slack
#define SIM_REASON_SIZE 128      // system error text

static int64_t NowNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void SimOpenError(SerialPort *port, const char *reason)
{
    SerialPort_OpenError(port, port->device, reason);
}

static void SimOpenErrno(SerialPort *port, const char *what, int err)
{
    char reason[SIM_REASON_SIZE];
    char text[SIM_REASON_SIZE + 32];
    snprintf(text, sizeof text, "%s (%s)", what, strerror_r(err, reason, sizeof reason));
    SimOpenError(port, text);
}

static void Disconnect(SerialSim *sim)
{
    if (sim->conn_fd >= 0) {
        close(sim->conn_fd);
        sim->disconnects++;
    }
    sim->conn_fd = -1;
    sim->cts = sim->dsr = sim->dcd = sim->ri = 0;
    sim->line_len = 0;
    sim->line_overlong = 0;
    sim->out_len = 0;
}

// Sends what the socket takes now; a controller that has gone is dropped.
static void Flush(SerialSim *sim)
{
    int sent = 0;
    while (sim->conn_fd >= 0 && sent < sim->out_len) {
        ssize_t n = send(sim->conn_fd, sim->out + sent, (size_t)(sim->out_len - sent),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (int)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            Disconnect(sim);
            return;
        }
    }
    if (sent > 0) {
        memmove(sim->out, sim->out + sent, (size_t)(sim->out_len - sent));
        sim->out_len -= sent;
    }
}

// Queues one line for the controller. When the controller has stopped
// reading long enough to fill both the socket and our buffer, it is dropped:
// a trace with a gap would mislead whoever reads it.
static void QueueLine(SerialSim *sim, const char *text, int len)
{
    if (sim->conn_fd < 0 || len <= 0)
        return;
    if (sim->out_len + len > (int)sizeof sim->out)
        Flush(sim);
    if (sim->conn_fd < 0)
        return;
    if (sim->out_len + len > (int)sizeof sim->out) {
        sim->overflows++;
        Disconnect(sim);
        return;
    }
    memcpy(sim->out + sim->out_len, text, (size_t)len);
    sim->out_len += len;
}

static void QueueLevel(SerialSim *sim, const char *name, int level, int64_t time_us)
{
    char text[SIM_OUT_LINE_SIZE];
    int len = snprintf(text, sizeof text, "%s %d %lld\n", name, level, (long long)time_us);
    QueueLine(sim, text, len);
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "RX <hex>": the whole line is checked before any byte is kept.
static int ParseRx(SerialSim *sim, const char *hex, int len)
{
    if (len == 0 || (len & 1) != 0)
        return 0;
    for (int i = 0; i < len; i++)
        if (HexValue(hex[i]) < 0)
            return 0;
    for (int i = 0; i < len; i += 2) {
        if (sim->rx_count == (int)sizeof sim->rx) {
            sim->rx_dropped++;
            continue;
        }
        int tail = (sim->rx_head + sim->rx_count) % (int)sizeof sim->rx;
        sim->rx[tail] = (uint8_t)(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
        sim->rx_count++;
    }
    return 1;
}

static int ParseLine(SerialSim *sim, char *line, int len)
{
    if (len > 0 && line[len - 1] == '\r')
        len--;
    if (len >= 3 && memcmp(line, "RX ", 3) == 0)
        return ParseRx(sim, line + 3, len - 3);

    struct InputName {
        const char *name;
        int *level;
    };
    const InputName inputs[] = {{"CTS", &sim->cts}, {"DSR", &sim->dsr}, {"DCD", &sim->dcd}, {"RI", &sim->ri}};
    for (const InputName &in : inputs) {
        int n = (int)strlen(in.name);
        if (len == n + 2 && memcmp(line, in.name, (size_t)n) == 0 && line[n] == ' ' &&
            (line[n + 1] == '0' || line[n + 1] == '1')) {
            *in.level = line[n + 1] - '0';
            return 1;
        }
    }
    return 0;
}

static void TakeBytes(SerialSim *sim, const char *data, int n)
{
    for (int i = 0; i < n; i++) {
        char c = data[i];
        if (c == '\n') {
            if (sim->line_overlong || !ParseLine(sim, sim->line, sim->line_len))
                sim->malformed++;
            sim->line_len = 0;
            sim->line_overlong = 0;
        } else if (sim->line_overlong) {
            // skipping the rest of a line too long for any command
        } else if (sim->line_len == (int)sizeof sim->line) {
            sim->line_overlong = 1;
        } else {
            sim->line[sim->line_len++] = c;
        }
    }
}

static void Accept(SerialPort *port)
{
    SerialSim *sim = &port->sim;
    for (int i = 0; i < SIM_ACCEPTS_PER_CALL; i++) {
        int fd = accept4(sim->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN: nobody waiting; anything else: try again next call
        if (sim->conn_fd >= 0) {
            sim->refused++;
            close(fd);
            continue;
        }
        sim->conn_fd = fd;
        sim->connects++;
        sim->line_len = 0;
        sim->line_overlong = 0;
        sim->out_len = 0;
        QueueLevel(sim, "DTR", port->dtr, sim->dtr_time_us);
        QueueLevel(sim, "RTS", port->rts, sim->rts_time_us);
    }
}

static void Receive(SerialSim *sim)
{
    char chunk[SIM_READ_CHUNK];
    for (int i = 0; i < SIM_READS_PER_CALL && sim->conn_fd >= 0; i++) {
        ssize_t n = recv(sim->conn_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            TakeBytes(sim, chunk, (int)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        Disconnect(sim); // 0: the controller closed; otherwise a socket error
    }
}

void SerialSim_Poll(SerialPort *port)
{
    // Connections are looked for every 20 ms, not every tick: a controller
    // waits that long for its greeting, and an idle port costs one recv()
    // per tick instead of two system calls.
    SerialSim *sim = &port->sim;
    const int64_t now = NowNanos();
    if (now - sim->last_accept_ns >= (int64_t)SIM_ACCEPT_INTERVAL_MS * 1000000) {
        sim->last_accept_ns = now;
        Accept(port);
    }
    Receive(sim);
    if (sim->out_len > 0)
        Flush(sim);
}

int SerialSim_Open(SerialPort *port, const char *path)
{
    SerialSim *sim = &port->sim;
    memset(sim, 0, sizeof *sim);
    sim->listen_fd = -1;
    sim->conn_fd = -1;
    sim->last_accept_ns = INT64_MIN / 2; // the first poll looks at once
    int64_t now_us = NowNanos() / 1000;
    sim->dtr_time_us = now_us;
    sim->rts_time_us = now_us;

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len == 0) {
        SimOpenError(port, "no socket path after \"" SERIAL_SIM_PREFIX "\"");
        return 0;
    }
    if (len >= sizeof addr.sun_path) {
        SimOpenError(port, "socket path too long");
        return 0;
    }
    memcpy(addr.sun_path, path, len + 1);

    // A socket file left by a crashed run is replaced; one with a live
    // program behind it is in use, and anything else is not ours to delete.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            SimOpenError(port, "the path exists and is not a socket");
            return 0;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            SimOpenErrno(port, "socket", errno);
            return 0;
        }
        int rc = connect(probe, (struct sockaddr *)&addr, sizeof addr);
        int err = errno;
        close(probe);
        if (rc == 0 || err == EAGAIN) {
            SimOpenError(port, "in use by another program");
            return 0;
        }
        if (err != ECONNREFUSED && err != ENOENT) {
            SimOpenErrno(port, "connect", err);
            return 0;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            SimOpenErrno(port, "unlink", errno);
            return 0;
        }
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SimOpenErrno(port, "socket", errno);
        return 0;
    }
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        SimOpenErrno(port, "bind", errno);
        close(fd);
        return 0;
    }
    if (listen(fd, SIM_BACKLOG) != 0 || stat(path, &st) != 0) {
        SimOpenErrno(port, "listen", errno);
        close(fd);
        unlink(path);
        return 0;
    }
    sim->sock_dev = st.st_dev;
    sim->sock_ino = st.st_ino;
    sim->listen_fd = fd;
    return 1;
}

void SerialSim_Close(SerialPort *port)
{
    SerialSim *sim = &port->sim;
    Disconnect(sim);
    if (sim->listen_fd >= 0) {
        close(sim->listen_fd);
        sim->listen_fd = -1;
        // Only our own socket file goes; a later program may have replaced it.
        const char *path = port->device + strlen(SERIAL_SIM_PREFIX);
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sim->sock_dev &&
            st.st_ino == sim->sock_ino)
            unlink(path);
    }
}

int SerialSim_SetLines(SerialPort *port, int dtr, int rts, int force)
{
    // A forced write of an unchanged level changes nothing on the wire, so
    // it produces no line for the controller.
    SerialSim *sim = &port->sim;
    int64_t now_us = NowNanos() / 1000;
    if (dtr != port->dtr) {
        port->dtr = dtr;
        sim->dtr_time_us = now_us;
        QueueLevel(sim, "DTR", dtr, now_us);
    }
    if (rts != port->rts) {
        port->rts = rts;
        sim->rts_time_us = now_us;
        QueueLevel(sim, "RTS", rts, now_us);
    }
    if (sim->out_len > 0)
        Flush(sim);
    return 1;
}

int SerialSim_GetModemStatus(SerialPort *port, int *cts, int *dsr, int *dcd, int *ri)
{
    SerialSim *sim = &port->sim;
    if (cts)
        *cts = sim->cts;
    if (dsr)
        *dsr = sim->dsr;
    if (dcd)
        *dcd = sim->dcd;
    if (ri)
        *ri = sim->ri;
    return 1;
}

int SerialSim_Write(SerialPort *port, const uint8_t *data, int n)
{
    SerialSim *sim = &port->sim;
    if (n <= 0)
        return 0;
    if (n > SIM_TX_MAX_BYTES)
        n = SIM_TX_MAX_BYTES; // small buffers: the caller has paced it to one byte
    int64_t now = NowNanos();
    if (sim->conn_fd >= 0) {
        static const char kHex[] = "0123456789ABCDEF";
        char text[SIM_OUT_LINE_SIZE];
        int len = 0;
        text[len++] = 'T';
        text[len++] = 'X';
        text[len++] = ' ';
        for (int i = 0; i < n; i++) {
            text[len++] = kHex[data[i] >> 4];
            text[len++] = kHex[data[i] & 15];
        }
        len += snprintf(text + len, sizeof text - (size_t)len, " %lld\n", (long long)(now / 1000));
        QueueLine(sim, text, len);
        Flush(sim);
    }
    return n;
}

int SerialSim_Read(SerialPort *port, uint8_t *data, int max)
{
    SerialSim *sim = &port->sim;
    int n = 0;
    while (n < max && sim->rx_count > 0) {
        data[n++] = sim->rx[sim->rx_head];
        sim->rx_head = (sim->rx_head + 1) % (int)sizeof sim->rx;
        sim->rx_count--;
    }
    return n;
}
