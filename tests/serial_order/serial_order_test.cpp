// The order of the calls that open a real port, seen through ioctl and
// tcsetattr wrappers that this program puts in front of the C library's (so
// it is a test program of its own). A tty whose saved speed is B0 raises DTR
// and RTS when tcsetattr leaves B0; the lines must be set after that call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/serial_port.h"

namespace {
int g_watchFd = -1;                 // record only calls on the fd under test ...
std::vector<std::string> g_calls;   // ... in this order
const char *g_watchPath = nullptr;  // the device; its fd is learned at TIOCEXCL / the first call
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using Fn = int (*)(int, unsigned long, ...);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
    if (g_watchPath && fd == g_watchFd) {
        if (request == TIOCMBIS || request == TIOCMBIC) {
            g_calls.push_back("lines");
            return 0; // a pty has no modem lines: answer as a real port would
        }
        if (request == TCSETS || request == TCSETSW || request == TCSETSF)
            g_calls.push_back("tcsetattr");
    }
    return real(fd, request, arg);
}

extern "C" int tcsetattr(int fd, int action, const struct termios *tio) noexcept
{
    using Fn = int (*)(int, int, const struct termios *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (g_watchPath && fd == g_watchFd)
        g_calls.push_back("tcsetattr");
    return real(fd, action, tio);
}

namespace {

TEST(SerialOpenOrder, LinesAreSetAfterTheLastCallThatCanRaiseThem)
{
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    // The next descriptor the port opens is the lowest free one: take it
    // now to learn its number, then free it for the port.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    g_watchFd = probe;
    g_watchPath = name;
    SerialPort port = {};
    ASSERT_EQ(SerialPort_Open(&port, name, 4800, 0, 0, 0), 1) << port.error;
    g_watchPath = nullptr;
    ASSERT_EQ(port.fd, g_watchFd);
    int last_lines = -1, last_tcsetattr = -1;
    for (int i = 0; i < (int)g_calls.size(); ++i) {
        if (g_calls[i] == "lines")
            last_lines = i;
        if (g_calls[i] == "tcsetattr")
            last_tcsetattr = i;
    }
    ASSERT_GE(last_tcsetattr, 0);
    EXPECT_GT(last_lines, last_tcsetattr);
    SerialPort_Close(&port);
    close(master);
}

} // namespace
