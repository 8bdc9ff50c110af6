// Real-port code on pseudo-terminals: byte traffic both ways, the line
// settings, exclusive use, open errors and a vanished device. No test opens
// a real /dev/tty*: on some machines /dev/ttyS0 is the system console.
#include "platform/serial_baud.h"
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 2000; // generous bound for bytes crossing a pty

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int slave = -1;
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0) << strerror(errno);
        // The port opens the slave by name, as it would a real device.
        close(slave);
        slave_path_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        SerialPort_Close(&port_);
        if (master_ >= 0)
            close(master_);
    }

    // Bytes the program wrote, as seen at the far end of the pty.
    std::vector<uint8_t> ReadMaster(size_t want)
    {
        std::vector<uint8_t> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            struct pollfd pfd = {master_, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0)
                continue;
            uint8_t buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    std::vector<uint8_t> ReadPort(size_t want)
    {
        std::vector<uint8_t> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            uint8_t buf[256];
            int n = SerialPort_Read(&port_, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }

    int master_ = -1;
    std::string slave_path_;
    SerialPort port_ = {};
};

// Bytes a cooked terminal would translate, swallow or act on: raw mode must
// pass every one of them through unchanged.
const std::vector<uint8_t> kAwkwardBytes = {0x00, 0x0A, 0x0D, 0x03, 0x04, 0x11, 0x13, 0x1A,
                                            0x7F, 0x80, 0xF0, 0xCE, 0xFF, 0x1B, 0x08, 0x0A};

TEST_F(PtyTest, BytesPassUnchangedInBothDirections)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 1, 0)) << port_.error;
    EXPECT_EQ(SerialPort_Write(&port_, kAwkwardBytes.data(), (int)kAwkwardBytes.size()),
              (int)kAwkwardBytes.size());
    EXPECT_EQ(ReadMaster(kAwkwardBytes.size()), kAwkwardBytes);

    ASSERT_EQ(write(master_, kAwkwardBytes.data(), kAwkwardBytes.size()), (ssize_t)kAwkwardBytes.size());
    EXPECT_EQ(ReadPort(kAwkwardBytes.size()), kAwkwardBytes);
    EXPECT_STREQ(port_.error, "");
}

TEST_F(PtyTest, ReadWithNothingThereReturnsZeroAtOnce)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 9600, 0, 0, 0)) << port_.error;
    uint8_t buf[16];
    EXPECT_EQ(SerialPort_Read(&port_, buf, sizeof buf), 0);
    EXPECT_EQ(SerialPort_IsGone(&port_), 0);
}

TEST_F(PtyTest, SmallBuffersTakeOneByteAtATime)
{
    const uint8_t tone[8] = {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 1, 0, 0)) << port_.error;
    EXPECT_EQ(SerialPort_Write(&port_, tone, sizeof tone), 1);
    SerialPort_Close(&port_);
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 0, 0)) << port_.error;
    EXPECT_EQ(SerialPort_Write(&port_, tone, sizeof tone), (int)sizeof tone);
}

// A pty drains at once, as a UART's FIFO or a USB adapter's buffer drains the
// kernel's queue: only time can keep the TXD sidetone from running ahead.
TEST_F(PtyTest, SmallBuffersPaceTheLineByTimeWhateverDrainsTheQueue)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 1, 0, 0)) << port_.error;
    const int64_t byte_us = 10 * 1000000 / 4800; // 2083 us
    const uint8_t tone = 0xF0;
    int taken = 0;
    auto start = std::chrono::steady_clock::now();
    auto elapsed_us = [&] {
        return (int64_t)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    while (elapsed_us() < 200000) {
        taken += SerialPort_Write(&port_, &tone, 1);
        uint8_t sink[256];
        while (read(master_, sink, sizeof sink) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Never more than one byte on the line and one waiting ahead of the time
    // that passed; a loop starved by the scheduler may send fewer.
    EXPECT_LE(taken, (int)(elapsed_us() / byte_us) + 2);
    EXPECT_GE(taken, (int)(elapsed_us() / byte_us) / 2);
}

// The stopper of a thread that does not answer drops the device under it
// while the descriptor number stays taken.
TEST_F(PtyTest, AbandonDropsTheDeviceButKeepsTheDescriptorNumber)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 0, 0)) << port_.error;
    const int fd = port_.fd;
    SerialPort_Abandon(&port_);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the number must not be free for another file";
    // The slave's last close hung the pty up: the far end reads EIO or EOF.
    uint8_t b = 0;
    struct pollfd pfd = {master_, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 1000), 1);
    EXPECT_LE(read(master_, &b, 1), 0);
    EXPECT_EQ(SerialPort_Write(&port_, &b, 1), 1) << "a late write goes to /dev/null";
    SerialPort_Close(&port_);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Opening a tty raises DTR and RTS, so a port another program has locked is
// not opened at all: its lines stay as that program set them.
TEST_F(PtyTest, PortLockedByAnotherProgramIsNotEvenOpened)
{
    int holder = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, slave_path_.c_str(), IN_OPEN), 0);
    EXPECT_EQ(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 0, 0), 0);
    EXPECT_NE(strstr(port_.error, "in use by another program"), nullptr) << port_.error;
    char events[4096];
    EXPECT_LE(read(in, events, sizeof events), 0) << "the device was opened";
    close(in);
    close(holder);
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 0, 0)) << port_.error;
}

TEST(SerialOpenHints, SayWhatToDo)
{
    char dir_template[] = "/tmp/serial_hint_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    SerialPort port = {};
    EXPECT_EQ(SerialPort_Open(&port, (dir + "/ttyUSB7").c_str(), 4800, 0, 0, 0), 0);
    std::string text = port.error;
    EXPECT_NE(text.find("No such file or directory; "), std::string::npos) << text;
    EXPECT_TRUE(text.find("ports found: ") != std::string::npos || text.find("no serial ports found") != std::string::npos)
        << text;
    // A node the user may not open; root may open anything, so as root the
    // open is tried by a child that has become "nobody".
    std::string closed = dir + "/closed";
    int fd = open(closed.c_str(), O_CREAT | O_WRONLY, 0000);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(dir.c_str(), 0755);
    auto permission_text = [&closed]() {
        SerialPort p = {};
        SerialPort_Open(&p, closed.c_str(), 4800, 0, 0, 0);
        return std::string(p.error);
    };
    const std::string want = "Permission denied; add your user to the '";
    if (geteuid() != 0) {
        text = permission_text();
        EXPECT_NE(text.find(want), std::string::npos) << text;
    } else {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(permission_text().find(want) != std::string::npos ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    unlink(closed.c_str());
    rmdir(dir.c_str());
}

TEST_F(PtyTest, LineSettingsAreRaw8N1WithoutFlowControl)
{
    struct Case {
        int baud;
        speed_t speed;
    };
    const Case cases[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                          {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), c.baud, 0, 0, 0)) << port_.error;
        struct termios tio;
        ASSERT_EQ(tcgetattr(port_.fd, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_NE(tio.c_cflag & HUPCL, 0u); // a dying program's last close drops DTR and RTS
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
        EXPECT_NE(tio.c_cflag & CREAD, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        int flags = fcntl(port_.fd, F_GETFL);
        EXPECT_NE(flags & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(port_.fd, F_GETFD) & FD_CLOEXEC, 0);
        SerialPort_Close(&port_);
    }
}

// 76800 is offered for the radio port but has no B constant; other rates
// between the standard ones are taken the same way. The rest of the line
// settings stay raw 8N1.
TEST_F(PtyTest, RatesWithoutABConstantAreSetExactly)
{
    for (int baud : {76800, 250000, 9600}) {
        SCOPED_TRACE(baud);
        ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), baud, 0, 0, 0)) << port_.error;
        EXPECT_EQ(SerialBaud_Get(port_.fd), baud);
        struct termios tio;
        ASSERT_EQ(tcgetattr(port_.fd, &tio), 0);
        EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        SerialPort_Close(&port_);
    }
    for (int baud : {0, -9600, 49, 4000001}) {
        SCOPED_TRACE(baud);
        EXPECT_FALSE(SerialPort_Open(&port_, slave_path_.c_str(), baud, 0, 0, 0));
        EXPECT_NE(strstr(port_.error, "unsupported baud rate"), nullptr) << port_.error;
    }
}

TEST_F(PtyTest, PtyHasNoModemLinesButLineCallsSucceed)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 1, 1)) << port_.error;
    EXPECT_EQ(port_.lines_available, 0);
    EXPECT_EQ(SerialPort_SetLines(&port_, 0, 1, 0), 1);
    EXPECT_EQ(SerialPort_SetLines(&port_, 0, 1, 1), 1);
    EXPECT_EQ(port_.dtr, 0);
    EXPECT_EQ(port_.rts, 1);
    int cts = -1, dsr = -1, dcd = -1, ri = -1;
    EXPECT_EQ(SerialPort_GetModemStatus(&port_, &cts, &dsr, &dcd, &ri), 1);
    EXPECT_EQ(cts, 0);
    EXPECT_EQ(dsr, 0);
    EXPECT_EQ(dcd, 0);
    EXPECT_EQ(ri, 0);
    EXPECT_STREQ(port_.error, "");
}

TEST_F(PtyTest, SecondOpenOfTheSameDeviceIsRefusedUntilClosed)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 0, 0)) << port_.error;
    SerialPort other = {};
    EXPECT_EQ(SerialPort_Open(&other, slave_path_.c_str(), 4800, 0, 0, 0), 0);
    EXPECT_EQ(std::string(other.error),
              "Could not open serial port '" + slave_path_ + "': in use by another program");
    SerialPort_Close(&port_);
    EXPECT_EQ(SerialPort_Open(&other, slave_path_.c_str(), 4800, 0, 0, 0), 1) << other.error;
    SerialPort_Close(&other);
}

TEST_F(PtyTest, ClosedFarEndMakesThePortGoneAndQuiet)
{
    ASSERT_TRUE(SerialPort_Open(&port_, slave_path_.c_str(), 4800, 0, 0, 0)) << port_.error;
    close(master_);
    master_ = -1;
    EXPECT_EQ(SerialPort_IsGone(&port_), 1);
    EXPECT_NE(strstr(port_.error, "is gone"), nullptr) << port_.error;
    EXPECT_NE(strstr(port_.error, slave_path_.c_str()), nullptr) << port_.error;
    uint8_t b = 0xF0;
    EXPECT_EQ(SerialPort_Write(&port_, &b, 1), 0);
    EXPECT_EQ(SerialPort_Read(&port_, &b, 1), 0);
    EXPECT_EQ(SerialPort_GetModemStatus(&port_, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SerialPort_SetLines(&port_, 1, 1, 1), 0);
}

TEST(SerialOpenErrors, NameTheDeviceAndTheReason)
{
    char dir_template[] = "/tmp/serial_open_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string plain_file = dir + "/plain";
    int fd = open(plain_file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string long_name(SERIAL_DEVICE_SIZE + 10, 'x');

    struct Case {
        std::string device;
        int baud;
        std::string reason;
    };
    const Case cases[] = {
        {dir + "/no-such-tty", 4800, "No such file or directory"},
        {plain_file, 4800, "not a serial port"},
        {dir + "/no-such-tty", 4000001, "unsupported baud rate 4000001"},
        {dir + "/no-such-tty", 0, "unsupported baud rate 0"},
        {"", 4800, "no device name"},
        {long_name, 4800, "device name too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device + " @ " + std::to_string(c.baud));
        SerialPort port = {};
        EXPECT_EQ(SerialPort_Open(&port, c.device.c_str(), c.baud, 0, 0, 0), 0);
        EXPECT_EQ(SerialPort_IsOpen(&port), 0);
        std::string text = port.error;
        EXPECT_EQ(text.rfind("Could not open serial port '" + c.device.substr(0, 100), 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        SerialPort_Close(&port);
    }
    unlink(plain_file.c_str());
    rmdir(dir.c_str());
}

TEST(SerialClosedRecord, CallsOnAClosedPortDoNothing)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    SerialPort port = {};
    port.fd = pipe_fds[0]; // a closed record's fd is stale and must never be touched
    SerialPort_Close(&port);
    uint8_t b = 0;
    EXPECT_EQ(SerialPort_IsOpen(&port), 0);
    EXPECT_EQ(SerialPort_Write(&port, &b, 1), 0);
    EXPECT_EQ(SerialPort_Read(&port, &b, 1), 0);
    EXPECT_EQ(SerialPort_SetLines(&port, 1, 1, 1), 0);
    EXPECT_EQ(SerialPort_GetModemStatus(&port, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SerialPort_IsGone(&port), 0);
    EXPECT_NE(fcntl(pipe_fds[0], F_GETFD), -1) << "Close closed a descriptor it did not own";
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace
