// Real serial ports through termios, and the dispatch of every SerialPort_
// call to the real or the simulated back end.
#include "platform/serial_port.h"
#include "platform/serial_baud.h"
#include "platform/serial_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define SERIAL_SMALL_TX_QUEUE 1 // bytes allowed to wait in the kernel with small buffers
#define SERIAL_BITS_PER_BYTE 10 // 8N1: start bit, 8 data bits, stop bit

#define SERIAL_REASON_SIZE 128  // system error text
#define SERIAL_MIN_BAUD 50
#define SERIAL_MAX_BAUD 4000000

struct BaudEntry {
    int baud;
    speed_t speed;
};

static const BaudEntry kBauds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

static const char *ReasonText(int err, char *buf, size_t size)
{
    return strerror_r(err, buf, size); // the GNU form: returns the text
}

void SerialPort_OpenError(SerialPort *port, const char *device, const char *reason)
{
    int len = (int)strlen(device);
    const char *ellipsis = "";
    if (len > SERIAL_ERROR_DEVICE_MAX) {
        len = SERIAL_ERROR_DEVICE_MAX - 3;
        ellipsis = "...";
    }
    snprintf(port->error, sizeof port->error, "Could not open serial port '%.*s%s': %s", len, device,
             ellipsis, reason);
}

// Keeps the first fault only, so a failure that repeats every tick is
// reported once.
static void NoteError(SerialPort *port, const char *what, int err)
{
    if (port->error[0] != 0)
        return;
    char reason[SERIAL_REASON_SIZE];
    snprintf(port->error, sizeof port->error, "%s on serial port '%s' (%s)", what, port->device,
             ReasonText(err, reason, sizeof reason));
}

// EIO, ENXIO and ENODEV come from a device that has been unplugged or hung up.
static int IsGoneErrno(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

// Gives up on the port after it vanished; the error text says why, replacing
// any earlier line fault because this one is what the user must see.
static void MarkGone(SerialPort *port, int err)
{
    if (port->gone)
        return;
    port->gone = 1;
    char reason[SERIAL_REASON_SIZE];
    snprintf(port->error, sizeof port->error, "Serial port '%s' is gone (%s)", port->device,
             ReasonText(err, reason, sizeof reason));
}

// A pseudo-terminal or a plain tty driver without modem control answers the
// modem ioctls with ENOTTY or EINVAL.
static int IsNoLinesErrno(int err)
{
    return err == ENOTTY || err == EINVAL;
}

// Applies the masks of lines to raise and to drop. Returns 1, or 0 with errno.
static int ChangeLines(int fd, int raise, int drop)
{
    if (raise != 0 && ioctl(fd, TIOCMBIS, &raise) != 0)
        return 0;
    if (drop != 0 && ioctl(fd, TIOCMBIC, &drop) != 0)
        return 0;
    return 1;
}

static void LineMasks(int dtr, int rts, int *raise, int *drop)
{
    *raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    *drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
}

static void EnableLowLatency(int fd)
{
    // USB adapters otherwise hold received bytes and modem-status changes for
    // up to 16 ms, which would delay every paddle edge. Drivers without the
    // setting refuse it; that is fine.
    struct serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return;
    if ((ss.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &ss);
}

#define SERIAL_HINT_SIZE 200 // reason plus what to do, cut to the error text anyway

// The reason an open failed, with what to do where that is known: the group
// a user must join for a port he may not open, the ports there are for one
// that does not exist.
static const char *OpenFailureText(int err, const char *device, char *buf, size_t size)
{
    char reason_buf[SERIAL_REASON_SIZE];
    const char *reason = ReasonText(err, reason_buf, sizeof reason_buf); // may not be reason_buf
    if (err == EACCES || err == EPERM) {
        char group[64] = "dialout";
        struct stat st;
        struct group gr, *found = nullptr;
        char grbuf[1024];
        if (stat(device, &st) == 0 && getgrgid_r(st.st_gid, &gr, grbuf, sizeof grbuf, &found) == 0 && found &&
            st.st_gid != 0)
            snprintf(group, sizeof group, "%s", found->gr_name);
        snprintf(buf, size, "%s; add your user to the '%s' group (sudo usermod -aG %s $USER), then log in again",
                 reason, group, group);
    } else if (err == ENOENT || err == ENODEV || err == ENXIO) {
        char names[SERIAL_LIST_MAX_ENTRIES * SERIAL_LIST_ENTRY_SIZE];
        int n = EnumerateComPorts(SERIAL_LIST_MAX_ENTRIES, SERIAL_LIST_ENTRY_SIZE, names, nullptr);
        int len = snprintf(buf, size, "%s; %s", reason, n > 0 ? "ports found: " : "no serial ports found");
        for (int i = 0; i < n && len > 0 && (size_t)len < size; ++i)
            len += snprintf(buf + len, size - (size_t)len, "%s%s", i ? ", " : "", names + i * SERIAL_LIST_ENTRY_SIZE);
    } else {
        snprintf(buf, size, "%s", reason);
    }
    return buf;
}

#define SERIAL_LOCKS_LINE 256 // a /proc/locks line is far shorter

// 1 when another open file holds an flock on the device: opening it again
// would raise its DTR and RTS (the kernel does that at every open of a tty
// with a baud rate set) under the program that owns it. /proc/locks names a
// lock by the device number of the file system and the inode of the node.
static int LockedByAnother(const char *device)
{
    struct stat st;
    if (stat(device, &st) != 0)
        return 0;
    FILE *f = fopen("/proc/locks", "re");
    if (!f)
        return 0;
    char want[64];
    snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev), (unsigned long long)st.st_ino);
    const size_t want_len = strlen(want);
    char line[SERIAL_LOCKS_LINE];
    int held = 0;
    while (!held && fgets(line, sizeof line, f)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"; "->" lines are waiters.
        if (!strstr(line, "FLOCK") || strstr(line, "->"))
            continue;
        for (const char *p = strchr(line, ' '); p && !held; p = strchr(p + 1, ' '))
            held = strncmp(p + 1, want, want_len) == 0 && (p[1 + want_len] == ' ' || p[1 + want_len] == '\n');
    }
    fclose(f);
    return held;
}

// speed is the B constant of baud, or 0 for a rate termios has none for.
static int RealOpen(SerialPort *port, const char *device, int baud, speed_t speed)
{
    char reason[SERIAL_REASON_SIZE];
    if (LockedByAnother(device)) {
        SerialPort_OpenError(port, device, "in use by another program");
        return 0;
    }
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        char text[SERIAL_HINT_SIZE];
        SerialPort_OpenError(port, device, OpenFailureText(errno, device, text, sizeof text));
        return 0;
    }
    // Another program (or instance) holding the port must not have its
    // lines touched, so the lock comes before anything else. TIOCEXCL keeps
    // out programs that do not lock; root is exempt from it, not from flock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        SerialPort_OpenError(port, device,
                             err == EWOULDBLOCK ? "in use by another program"
                                                : ReasonText(err, reason, sizeof reason));
        return 0;
    }
    // Opening a tty raises DTR and RTS, and a transmitter keyed by one of them
    // is on the air until they are set, so set them at once.
    int raise, drop;
    LineMasks(port->dtr, port->rts, &raise, &drop);
    if (!ChangeLines(fd, raise, drop)) {
        int err = errno;
        if (!IsNoLinesErrno(err)) {
            close(fd);
            SerialPort_OpenError(port, device, ReasonText(err, reason, sizeof reason));
            return 0;
        }
        port->lines_available = 0;
    }
    (void)ioctl(fd, TIOCEXCL);

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        int err = errno;
        close(fd);
        SerialPort_OpenError(port, device,
                             err == ENOTTY ? "not a serial port" : ReasonText(err, reason, sizeof reason));
        return 0;
    }
    cfmakeraw(&tio);
    // HUPCL stays on: when the program dies without switching its outputs off
    // (SIGKILL, a crash), the kernel's last close drops DTR and RTS, which
    // unkeys a transmitter on the (non-inverted) default keying and PTT lines.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD | HUPCL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNBRK | BRKINT | PARMRK | ISTRIP);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed ? speed : B38400);
    cfsetospeed(&tio, speed ? speed : B38400);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        close(fd);
        SerialPort_OpenError(port, device, ReasonText(err, reason, sizeof reason));
        return 0;
    }
    if (speed == 0) {
        const int err = SerialBaud_SetCustom(fd, baud);
        if (err != 0) {
            close(fd);
            char text[SERIAL_REASON_SIZE + 40];
            snprintf(text, sizeof text, "baud rate %d: %s", baud, ReasonText(err, reason, sizeof reason));
            SerialPort_OpenError(port, device, text);
            return 0;
        }
    }
    EnableLowLatency(fd);
    tcflush(fd, TCIOFLUSH); // bytes from before we owned the port mean nothing
    // Leaving a saved speed of B0 raises DTR and RTS again inside tcsetattr,
    // so the levels are set once more after the last call that can raise them.
    if (port->lines_available && !ChangeLines(fd, raise, drop)) {
        int err = errno;
        close(fd);
        SerialPort_OpenError(port, device, ReasonText(err, reason, sizeof reason));
        return 0;
    }
    port->fd = fd;
    return 1;
}

int SerialPort_Open(SerialPort *port, const char *device, int baud, int small_buffers, int dtr, int rts)
{
    SerialPort_Close(port);
    port->fd = -1;
    port->baud = baud;
    port->small_buffers = small_buffers ? 1 : 0;
    port->dtr = dtr ? 1 : 0;
    port->rts = rts ? 1 : 0;
    port->lines_available = 1;
    port->gone = 0;
    port->tx_busy_until_ns = 0;
    port->polled = 0;
    port->rx_ready = 0;
    port->device[0] = 0;
    port->error[0] = 0;
    if (device == nullptr)
        device = "";

    if (device[0] == 0) {
        SerialPort_OpenError(port, device, "no device name");
        return 0;
    }
    size_t len = strlen(device);
    if (len >= sizeof port->device) {
        SerialPort_OpenError(port, device, "device name too long");
        return 0;
    }
    speed_t speed = 0; // 0: a rate without a B constant, set through termios2
    for (const BaudEntry &e : kBauds)
        if (e.baud == baud)
            speed = e.speed;
    if (baud < SERIAL_MIN_BAUD || baud > SERIAL_MAX_BAUD) {
        char reason[SERIAL_REASON_SIZE];
        snprintf(reason, sizeof reason, "unsupported baud rate %d", baud);
        SerialPort_OpenError(port, device, reason);
        return 0;
    }
    memcpy(port->device, device, len + 1);

    size_t prefix = strlen(SERIAL_SIM_PREFIX);
    if (strncmp(device, SERIAL_SIM_PREFIX, prefix) == 0) {
        if (!SerialSim_Open(port, device + prefix))
            return 0;
        port->kind = SERIAL_KIND_SIM;
        return 1;
    }
    if (!RealOpen(port, device, baud, speed))
        return 0;
    port->kind = SERIAL_KIND_REAL;
    return 1;
}

void SerialPort_Close(SerialPort *port)
{
    if (port->kind == SERIAL_KIND_SIM) {
        SerialSim_Close(port);
    } else if (port->kind == SERIAL_KIND_REAL && port->fd >= 0) {
        // Unsent output is dropped: otherwise close() waits for it to drain,
        // up to 30 s on a stalled USB adapter.
        tcflush(port->fd, TCOFLUSH);
        (void)ioctl(port->fd, TIOCNXCL);
        close(port->fd);
    }
    port->fd = -1;
    port->kind = SERIAL_KIND_NONE;
}

int SerialPort_IsOpen(const SerialPort *port)
{
    return port->kind != SERIAL_KIND_NONE;
}

int SerialPort_SetLines(SerialPort *port, int dtr, int rts, int force)
{
    dtr = dtr ? 1 : 0;
    rts = rts ? 1 : 0;
    if (port->kind == SERIAL_KIND_SIM)
        return SerialSim_SetLines(port, dtr, rts, force);
    if (port->kind != SERIAL_KIND_REAL || port->gone)
        return 0;
    if (!port->lines_available) {
        port->dtr = dtr;
        port->rts = rts;
        return 1;
    }
    int raise, drop;
    LineMasks(dtr, rts, &raise, &drop);
    if (!force) {
        if (dtr == port->dtr)
            raise &= ~TIOCM_DTR, drop &= ~TIOCM_DTR;
        if (rts == port->rts)
            raise &= ~TIOCM_RTS, drop &= ~TIOCM_RTS;
    }
    if (!ChangeLines(port->fd, raise, drop)) {
        int err = errno;
        if (IsGoneErrno(err))
            MarkGone(port, err);
        else
            NoteError(port, "Could not set DTR/RTS", err);
        return 0; // levels last written stay as they were, so the next call retries
    }
    port->dtr = dtr;
    port->rts = rts;
    return 1;
}

int SerialPort_GetModemStatus(SerialPort *port, int *cts, int *dsr, int *dcd, int *ri)
{
    if (port->kind == SERIAL_KIND_SIM)
        return SerialSim_GetModemStatus(port, cts, dsr, dcd, ri);
    int bits = 0;
    int ok = 0;
    if (port->kind == SERIAL_KIND_REAL && !port->gone) {
        ok = 1;
        if (port->lines_available && ioctl(port->fd, TIOCMGET, &bits) != 0) {
            int err = errno;
            bits = 0;
            if (IsNoLinesErrno(err)) {
                port->lines_available = 0;
            } else {
                ok = 0;
                if (IsGoneErrno(err))
                    MarkGone(port, err);
                else
                    NoteError(port, "Could not read the modem status", err);
            }
        }
    }
    if (cts)
        *cts = (bits & TIOCM_CTS) ? 1 : 0;
    if (dsr)
        *dsr = (bits & TIOCM_DSR) ? 1 : 0;
    if (dcd)
        *dcd = (bits & TIOCM_CAR) ? 1 : 0;
    if (ri)
        *ri = (bits & TIOCM_RNG) ? 1 : 0;
    return ok;
}

static int64_t MonotonicNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Small buffers: the line sends one byte per 10 bit times, and a byte is
// taken only while at most one is waiting behind the one being sent. The
// kernel's output queue cannot tell this: a UART's FIFO or a USB adapter's
// buffer drains it at once, so time is the measure.
static int PaceOneByte(SerialPort *port)
{
    const int64_t now = MonotonicNanos();
    const int64_t byte_ns = (int64_t)SERIAL_BITS_PER_BYTE * 1000000000 / port->baud;
    if (port->tx_busy_until_ns - now > byte_ns)
        return 0;
    if (port->tx_busy_until_ns < now)
        port->tx_busy_until_ns = now;
    port->tx_busy_until_ns += byte_ns;
    return 1;
}

int SerialPort_Write(SerialPort *port, const uint8_t *data, int n)
{
    if (port->kind == SERIAL_KIND_NONE || port->gone || n <= 0)
        return 0;
    if (port->kind == SERIAL_KIND_SIM) {
        if (port->small_buffers && !PaceOneByte(port))
            return 0;
        return SerialSim_Write(port, data, port->small_buffers ? 1 : n);
    }
    if (port->small_buffers) {
        int queued = 0;
        if (ioctl(port->fd, TIOCOUTQ, &queued) != 0) {
            if (IsGoneErrno(errno))
                MarkGone(port, errno);
            return 0;
        }
        if (queued >= SERIAL_SMALL_TX_QUEUE)
            return 0; // the line is slower than its baud rate (flow held back)
        int64_t busy = port->tx_busy_until_ns;
        if (!PaceOneByte(port))
            return 0;
        n = 1;
        ssize_t done = write(port->fd, data, 1);
        if (done == 1)
            return 1;
        port->tx_busy_until_ns = busy; // not taken: the line did not get it
        if (done < 0 && errno != EAGAIN && errno != EINTR) {
            if (IsGoneErrno(errno))
                MarkGone(port, errno);
            else
                NoteError(port, "Could not write", errno);
        }
        return 0;
    }
    ssize_t done = write(port->fd, data, (size_t)n);
    if (done >= 0)
        return (int)done;
    int err = errno;
    if (err == EAGAIN || err == EINTR)
        return 0;
    if (IsGoneErrno(err))
        MarkGone(port, err);
    else
        NoteError(port, "Could not write", err);
    return 0;
}

int SerialPort_Read(SerialPort *port, uint8_t *data, int max)
{
    if (port->kind == SERIAL_KIND_SIM)
        return SerialSim_Read(port, data, max);
    if (port->kind != SERIAL_KIND_REAL || port->gone || max <= 0)
        return 0;
    if (port->polled && !port->rx_ready)
        return 0; // this tick's poll found nothing waiting
    ssize_t got = read(port->fd, data, (size_t)max);
    if (got >= 0)
        return (int)got; // 0: nothing there (VMIN = VTIME = 0)
    int err = errno;
    if (err == EAGAIN || err == EINTR)
        return 0;
    if (IsGoneErrno(err))
        MarkGone(port, err);
    else
        NoteError(port, "Could not read", err);
    return 0;
}

void SerialPort_Poll(SerialPort *port)
{
    if (port->kind == SERIAL_KIND_SIM) {
        SerialSim_Poll(port);
        return;
    }
    if (port->kind != SERIAL_KIND_REAL || port->gone)
        return;
    port->polled = 1;
    struct pollfd pfd = {port->fd, POLLIN, 0};
    const int n = poll(&pfd, 1, 0);
    port->rx_ready = n > 0 && (pfd.revents & POLLIN) != 0;
    // A hung-up tty reads as "no data" forever, so the driver's word counts.
    if (n > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        MarkGone(port, (pfd.revents & POLLNVAL) ? EBADF : EIO);
}

int SerialPort_IsPresent(SerialPort *port)
{
    if (port->kind == SERIAL_KIND_SIM)
        return port->sim.conn_fd >= 0;
    if (port->kind != SERIAL_KIND_REAL)
        return 0;
    return port->polled ? !port->gone : !SerialPort_IsGone(port);
}

// Puts /dev/null under a descriptor number: the old file is closed by the
// kernel, the number stays in use.
static void Neutralise(int fd)
{
    if (fd < 0)
        return;
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul < 0) {
        close(fd); // no /dev/null: dropping the device matters more
        return;
    }
    dup3(nul, fd, O_CLOEXEC);
    close(nul);
}

void SerialPort_Abandon(SerialPort *port)
{
    if (port->kind == SERIAL_KIND_SIM) {
        Neutralise(port->sim.conn_fd);
        Neutralise(port->sim.listen_fd);
    } else if (port->kind == SERIAL_KIND_REAL) {
        if (port->fd >= 0)
            tcflush(port->fd, TCOFLUSH); // else the close waits for the output to drain
        Neutralise(port->fd);
    }
}

int SerialPort_IsGone(SerialPort *port)
{
    if (port->kind != SERIAL_KIND_REAL)
        return 0; // a simulated port cannot be unplugged
    if (port->gone)
        return 1;
    // A hung-up tty reads as "no data" forever, so ask the driver directly.
    struct pollfd pfd = {port->fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        MarkGone(port, (pfd.revents & POLLNVAL) ? EBADF : EIO);
    return port->gone;
}
