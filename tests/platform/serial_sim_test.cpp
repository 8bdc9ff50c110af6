// Simulated ports: a controller on the Unix socket sees every output change
// and written byte once, with monotonic times, and drives inputs and
// received bytes; bad lines, extra controllers and stale socket files are
// handled without disturbing the port.
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 2000; // generous bound for a line to cross the socket

// Reads the monotonic clock in whole microseconds, dropping the rest: 3 s and 1999 ns give
// 3000001. The tests compare these values directly with the times in the port's lines.
int64_t NowMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any lstat error
// counts as absent.
bool PathExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The keyer services each port once per tick.
void Pump(SerialPort *port)
{
    SerialPort_Poll(port);
}

// The test's end of the socket: the controller.
class Controller {
public:
    bool Connect(const std::string &path)
    {
        // Non-blocking, because the same thread also services the port: a recv that blocked would
        // keep ReadLine from pumping, and the awaited line would not be sent.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // A path exactly as long as sun_path is refused too, since the terminating zero needs
        // room.
        if (path.size() >= sizeof addr.sun_path)
            return false;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // Success only means the connection is queued at the listening socket. The port takes it
        // up, or turns it away, in a later poll.
        return connect(fd_, (struct sockaddr *)&addr, sizeof addr) == 0;
    }
    ~Controller() { Close(); }
    // Safe to call twice, as the destructor does after an explicit Close. Neither buf_ nor eof_ is
    // reset, so each new connection needs a new Controller.
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void Send(const std::string &text)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
        // SIGPIPE that would end the whole test run.
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    // Next line without its "\n", pumping the port while waiting; "" on
    // timeout, "<EOF>" once the program has closed the connection.
    std::string ReadLine(SerialPort *port)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            // Buffered lines go out before eof_ is looked at, so lines sent just before a close
            // are still returned. One recv may bring several lines; the rest stay in buf_ for
            // later calls.
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            if (eof_)
                return "<EOF>";
            if (std::chrono::steady_clock::now() > end)
                return "";
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf_.append(chunk, (size_t)n);
            } else if (n == 0) {
                eof_ = true;
            } else {
                // Any recv error, normally EAGAIN, counts as nothing there yet. A lasting error
                // therefore ends as a timeout.
                Pump(port);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Splits "DTR 1 123" into its name, value and time.
    static bool Split(const std::string &line, std::string *name, std::string *value, int64_t *t)
    {
        // The empty string and "<EOF>" contain no space, so Split returns false for them and
        // callers catch a timeout or a closed connection here. The time is not validated: text
        // without digits reads as 0.
        size_t a = line.find(' ');
        size_t b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            return false;
        *name = line.substr(0, a);
        *value = line.substr(a + 1, b - a - 1);
        *t = std::strtoll(line.c_str() + b + 1, nullptr, 10);
        return true;
    }

private:
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// Gives each test a port and a fresh directory of its own, so socket files of parallel runs cannot
// collide.
class SimPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = getenv("DALVENOR_TEST_TMP");
        std::string root = base ? base : "/tmp";
        // The result is ignored because the directory usually exists already; a root that cannot
        // be used makes mkdtemp fail below.
        mkdir(root.c_str(), 0700);
        std::string tmpl = root + "/sim_XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
        dir_ = buf.data();
        path_ = dir_ + "/port.sock";
        device_ = std::string(SERIAL_SIM_PREFIX) + path_;
    }
    void TearDown() override
    {
        // The port is closed first, while its socket file is still in place. unlink then removes
        // whatever a test left at the path, since rmdir only succeeds on an empty directory.
        SerialPort_Close(&port_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void OpenPort(int dtr, int rts, int small_buffers = 0, int baud = 4800)
    {
        ASSERT_EQ(SerialPort_Open(&port_, device_.c_str(), baud, small_buffers, dtr, rts), 1) << port_.error;
    }
    // Connects a controller and checks the two greeting lines.
    void Attach(Controller *c)
    {
        // Expects DTR before RTS and compares with the port's present levels, so it also works
        // after a reconnect. With both lines consumed, the next ReadLine starts at the first later
        // event.
        ASSERT_TRUE(c->Connect(path_)) << strerror(errno);
        std::string name, value;
        int64_t t;
        std::string line = c->ReadLine(&port_);
        ASSERT_TRUE(Controller::Split(line, &name, &value, &t)) << line;
        EXPECT_EQ(name + " " + value, "DTR " + std::to_string(port_.dtr));
        line = c->ReadLine(&port_);
        ASSERT_TRUE(Controller::Split(line, &name, &value, &t)) << line;
        EXPECT_EQ(name + " " + value, "RTS " + std::to_string(port_.rts));
    }
    // Polls first so that commands already sent take effect, then packs the levels into one
    // number: CTS and DCD high give 8 + 2 = 0xA.
    int Inputs()
    {
        int cts = -1, dsr = -1, dcd = -1, ri = -1;
        SerialPort_Poll(&port_);
        EXPECT_EQ(SerialPort_GetModemStatus(&port_, &cts, &dsr, &dcd, &ri), 1);
        return cts << 3 | dsr << 2 | dcd << 1 | ri;
    }
    // Polls the inputs until they equal want (bit 3 CTS, 2 DSR, 1 DCD, 0 RI).
    int WaitInputs(int want)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int got = Inputs();
        while (got != want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            got = Inputs();
        }
        // After a timeout this is the last value seen, so the caller's comparison shows what the
        // inputs really were.
        return got;
    }
    // Returns fewer bytes on timeout. It can also return more than wanted, since a read takes up
    // to 64, so surplus bytes show up in the caller's comparison.
    std::vector<uint8_t> ReadBytes(size_t want)
    {
        std::vector<uint8_t> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            uint8_t buf[64];
            SerialPort_Poll(&port_);
            int n = SerialPort_Read(&port_, buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }

    std::string dir_, path_, device_;
    // Zeroed because TearDown closes it even when a test fails before opening it.
    SerialPort port_ = {};
};

TEST_F(SimPortTest, GreetingCarriesTheLevelsSetAtOpen)
{
    int64_t before = NowMicros();
    OpenPort(1, 0);
    Controller c;
    ASSERT_TRUE(c.Connect(path_));
    std::string name, value;
    int64_t t;
    ASSERT_TRUE(Controller::Split(c.ReadLine(&port_), &name, &value, &t));
    EXPECT_EQ(name + value, "DTR1");
    EXPECT_GE(t, before);
    EXPECT_LE(t, NowMicros());
    ASSERT_TRUE(Controller::Split(c.ReadLine(&port_), &name, &value, &t));
    EXPECT_EQ(name + value, "RTS0");
    EXPECT_EQ(port_.sim.connects, 1u);
}

TEST_F(SimPortTest, EachLineChangeGivesExactlyOneTimedLine)
{
    OpenPort(0, 0);
    Controller c;
    Attach(&c);
    struct Step {
        int dtr, rts, force;
        std::vector<std::string> lines; // what the controller must see
    };
    // The steps build on each other, starting from both lines low. When both change in one call,
    // DTR is reported before RTS; a forced call that does change a line still gives a single line.
    const Step steps[] = {
        {1, 0, 0, {"DTR 1"}},
        {1, 0, 0, {}},          // unchanged
        {1, 0, 1, {}},          // forced, still no change on the wire
        {1, 1, 0, {"RTS 1"}},
        {0, 0, 0, {"DTR 0", "RTS 0"}},
        {0, 1, 1, {"RTS 1"}},
    };
    int64_t last_t = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.dtr) + std::to_string(s.rts) + std::to_string(s.force));
        int64_t before = NowMicros();
        ASSERT_EQ(SerialPort_SetLines(&port_, s.dtr, s.rts, s.force), 1);
        // Taken before the line is read, so the upper bound proves that the time is that of the
        // change and not of its delivery.
        int64_t after = NowMicros();
        for (const std::string &want : s.lines) {
            std::string name, value;
            int64_t t;
            std::string line = c.ReadLine(&port_);
            ASSERT_TRUE(Controller::Split(line, &name, &value, &t)) << line;
            EXPECT_EQ(name + " " + value, want);
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
            EXPECT_GE(t, last_t);
            last_t = t;
        }
        // A written byte marks the end of this step: nothing may come before it.
        uint8_t mark = 0x55;
        ASSERT_EQ(SerialPort_Write(&port_, &mark, 1), 1);
        std::string line = c.ReadLine(&port_);
        EXPECT_EQ(line.substr(0, 6), "TX 55 ") << line;
    }
}

TEST_F(SimPortTest, WrittenBytesArriveAsOneTxLineInHex)
{
    OpenPort(0, 0);
    Controller c;
    Attach(&c);
    // Includes a newline byte and a zero byte: as hex text they can neither end the line nor cut
    // it short.
    const uint8_t bytes[] = {0x0A, 0x1B, 0xFE, 0x00};
    int64_t before = NowMicros();
    ASSERT_EQ(SerialPort_Write(&port_, bytes, sizeof bytes), (int)sizeof bytes);
    std::string name, value;
    int64_t t;
    ASSERT_TRUE(Controller::Split(c.ReadLine(&port_), &name, &value, &t));
    EXPECT_EQ(name + " " + value, "TX 0A1BFE00");
    EXPECT_GE(t, before);
    EXPECT_LE(t, NowMicros());
}

TEST_F(SimPortTest, InputLinesFollowTheControllerAndDropWithIt)
{
    OpenPort(0, 0);
    Controller c;
    Attach(&c);
    EXPECT_EQ(Inputs(), 0);
    struct Step {
        const char *command;
        int inputs; // bit 3 CTS, 2 DSR, 1 DCD, 0 RI
    };
    // Each command changes one bit and keeps the others: 0x8, 0xC, 0xE, 0xF, then CTS 0 leaves
    // 0x7. A "\r\n" ending is accepted, and two commands in one send both count: 0x3 goes through
    // 0x2 to 0x0.
    const Step steps[] = {
        {"CTS 1\n", 0x8}, {"DSR 1\n", 0xC}, {"DCD 1\n", 0xE},   {"RI 1\n", 0xF},
        {"CTS 0\n", 0x7}, {"DSR 0\r\n", 0x3}, {"RI 0\nDCD 0\n", 0x0}, {"CTS 1\n", 0x8},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command);
        c.Send(s.command);
        EXPECT_EQ(WaitInputs(s.inputs), s.inputs);
    }
    // Levels hold without further commands.
    EXPECT_EQ(Inputs(), 0x8);
    // CTS is high at this point, so the fall to 0 can only come from the controller leaving.
    c.Close();
    EXPECT_EQ(WaitInputs(0), 0);
}

TEST_F(SimPortTest, RxBytesReachReadInOrder)
{
    OpenPort(0, 0);
    Controller c;
    Attach(&c);
    // Two lines in one send must be taken apart, and lower-case hex digits are accepted.
    c.Send("RX 0A1B\nRX fe\n");
    c.Send("RX 00");
    c.Send("FF\n"); // a line split across two sends
    std::vector<uint8_t> want = {0x0A, 0x1B, 0xFE, 0x00, 0xFF};
    EXPECT_EQ(ReadBytes(want.size()), want);
    uint8_t extra;
    EXPECT_EQ(SerialPort_Read(&port_, &extra, 1), 0);
}

TEST_F(SimPortTest, MalformedLinesAreCountedAndChangeNothing)
{
    OpenPort(0, 0);
    Controller c;
    Attach(&c);
    // Names are upper case, one space separates the value, nothing may follow it, and the output
    // RTS cannot be driven. An odd digit count rejects the whole line, so "RX 0A1" must not
    // deliver 0A. The empty line and the overlong line count once each.
    const std::string bad[] = {
        "CTS 2", "CTS", "cts 1", "CTS  1", "CTS 1 ", "XYZ 1", "RTS 1", "", "RX", "RX ",
        "RX 0A1", "RX ZZ", "RX 0A 1B", std::string(SERIAL_SIM_LINE_SIZE + 100, 'C'),
    };
    for (const std::string &line : bad)
        c.Send(line + "\n");
    c.Send("DSR 1\n"); // the parser must be back in step after all that
    // The socket keeps order, so once DSR is seen high all the bad lines have been parsed and the
    // count below is final.
    EXPECT_EQ(WaitInputs(0x4), 0x4);
    EXPECT_EQ(port_.sim.malformed, (uint32_t)(sizeof bad / sizeof bad[0]));
    uint8_t b;
    EXPECT_EQ(SerialPort_Read(&port_, &b, 1), 0);
}

TEST_F(SimPortTest, SecondControllerIsRefusedAndTheFirstKeepsWorking)
{
    OpenPort(1, 1);
    Controller first, second;
    Attach(&first);
    ASSERT_TRUE(second.Connect(path_));
    // "<EOF>" as the very first result also shows that the refused controller was sent no
    // greeting.
    EXPECT_EQ(second.ReadLine(&port_), "<EOF>");
    EXPECT_EQ(port_.sim.refused, 1u);
    first.Send("CTS 1\n");
    EXPECT_EQ(WaitInputs(0x8), 0x8);
    ASSERT_EQ(SerialPort_SetLines(&port_, 0, 1, 0), 1);
    EXPECT_EQ(first.ReadLine(&port_).substr(0, 6), "DTR 0 ");
}

TEST_F(SimPortTest, NewControllerAfterOneLeftGetsTheCurrentLevels)
{
    OpenPort(0, 0);
    {
        Controller c;
        Attach(&c);
    }
    // Changes and bytes while nobody listens are not kept for later.
    int64_t before = NowMicros();
    ASSERT_EQ(SerialPort_SetLines(&port_, 1, 0, 0), 1);
    const uint8_t b = 0xF0;
    // The write reports its byte as taken although no controller receives it.
    EXPECT_EQ(SerialPort_Write(&port_, &b, 1), 1);
    Controller c;
    ASSERT_TRUE(c.Connect(path_));
    std::string name, value;
    int64_t t;
    ASSERT_TRUE(Controller::Split(c.ReadLine(&port_), &name, &value, &t));
    EXPECT_EQ(name + value, "DTR1");
    EXPECT_GE(t, before); // stamped with the change, not with the open
    ASSERT_TRUE(Controller::Split(c.ReadLine(&port_), &name, &value, &t));
    EXPECT_EQ(name + value, "RTS0");
    const uint8_t mark = 0x55;
    ASSERT_EQ(SerialPort_Write(&port_, &mark, 1), 1);
    EXPECT_EQ(c.ReadLine(&port_).substr(0, 6), "TX 55 "); // the F0 was not replayed
}

TEST_F(SimPortTest, ControllerThatStopsReadingIsDropped)
{
    OpenPort(0, 0);
    Controller c;
    Attach(&c);
    uint8_t block[256];
    memset(block, 0xAA, sizeof block);
    // The controller does not read, so its socket fills until the port gives up on it. Even the
    // write that overflows must report the full block as written. The loop limit only stops a port
    // that never overflows.
    for (int i = 0; i < 100000 && port_.sim.overflows == 0; i++)
        ASSERT_EQ(SerialPort_Write(&port_, block, sizeof block), (int)sizeof block);
    EXPECT_EQ(port_.sim.overflows, 1u);
    std::string line;
    // Lines queued before the drop come out first, then the end of the connection. The empty
    // string must end the loop too, or a timeout would repeat forever.
    do
        line = c.ReadLine(&port_);
    while (line != "<EOF>" && !line.empty());
    EXPECT_EQ(line, "<EOF>");
    // The old controller's own end is still open here; being dropped is enough to make room for a
    // new one.
    Controller again;
    Attach(&again);
}

// Without a controller the port counts as unplugged; each arrival and
// departure is counted, so the keyer can log it once.
TEST_F(SimPortTest, ControllerPresenceAndItsEventsAreCounted)
{
    OpenPort(0, 0);
    EXPECT_EQ(SerialPort_IsPresent(&port_), 0);
    {
        Controller c;
        Attach(&c);
        EXPECT_EQ(SerialPort_IsPresent(&port_), 1);
        EXPECT_EQ(port_.sim.connects, 1u);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The port notices the departure while being polled, so the test pumps until it does or the
    // time runs out.
    while (SerialPort_IsPresent(&port_) && std::chrono::steady_clock::now() < end) {
        Pump(&port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(SerialPort_IsPresent(&port_), 0);
    EXPECT_EQ(port_.sim.disconnects, 1u);
}

TEST_F(SimPortTest, SmallBuffersPaceWritesAtTheBaudRate)
{
    OpenPort(0, 0, 1, 1200); // 8.3 ms per byte
    // Ten bit times per byte: 10000000 / 1200 gives 8333 microseconds.
    const int64_t byte_us = 10 * 1000000 / 1200;
    const uint8_t tone[4] = {0xF0, 0xF0, 0xF0, 0xF0};
    int64_t start = NowMicros();
    int taken = 0;
    for (int i = 0; i < 20; i++) {
        // Offers four bytes each time, yet at most one may be accepted per call.
        int n = SerialPort_Write(&port_, tone, sizeof tone);
        EXPECT_LE(n, 1);
        taken += n;
    }
    int64_t elapsed = NowMicros() - start;
    // One byte on the line and one waiting, plus whatever the line sent meanwhile.
    EXPECT_GE(taken, 2);
    // After 20000 microseconds, for example, 20000 / 8333 gives 2 whole bytes, so at most 2 + 2 +
    // 1 = 5 are allowed. The extra one covers a byte partly sent.
    EXPECT_LE(taken, 2 + (int)(elapsed / byte_us) + 1);
}

TEST_F(SimPortTest, StaleSocketFileIsReplaced)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof addr), 0);
    close(fd); // the file stays behind, as after a crash
    ASSERT_TRUE(PathExists(path_));
    OpenPort(1, 0);
    Controller c;
    Attach(&c);
}

TEST_F(SimPortTest, PathHeldByALivePortOrAPlainFileIsRefused)
{
    OpenPort(0, 0);
    SerialPort other = {};
    EXPECT_EQ(SerialPort_Open(&other, device_.c_str(), 4800, 0, 0, 0), 0);
    EXPECT_EQ(std::string(other.error), "Could not open serial port '" + device_ + "': in use by another program");
    // Frees the path, so that the open below creates a plain file there.
    SerialPort_Close(&port_);

    int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(SerialPort_Open(&other, device_.c_str(), 4800, 0, 0, 0), 0);
    EXPECT_NE(strstr(other.error, "is not a socket"), nullptr) << other.error;
    // The failed open must leave the file in place, not clear it away like a stale socket.
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a file that is not ours was deleted";
}

TEST_F(SimPortTest, CloseRemovesOnlyOurSocketFile)
{
    OpenPort(0, 0);
    ASSERT_TRUE(PathExists(path_));
    SerialPort_Close(&port_);
    EXPECT_FALSE(PathExists(path_));
    EXPECT_EQ(SerialPort_IsOpen(&port_), 0);

    OpenPort(0, 0);
    // Swaps the socket file for a plain one while the port is open, so that Close finds something
    // it did not create at its own path.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0600); // someone else's file now
    ASSERT_GE(fd, 0);
    close(fd);
    SerialPort_Close(&port_);
    EXPECT_TRUE(PathExists(path_));
}

TEST_F(SimPortTest, OpenErrorsNameTheDevice)
{
    // Just too long for a socket address, short enough to be quoted whole.
    std::string long_path = "sim:" + dir_ + "/" + std::string(110 - dir_.size(), 'p');
    const std::string devices[] = {"sim:", long_path, "sim:" + dir_ + "/missing-dir/port.sock"};
    for (const std::string &device : devices) {
        SCOPED_TRACE(device);
        SerialPort port = {};
        EXPECT_EQ(SerialPort_Open(&port, device.c_str(), 4800, 0, 0, 0), 0);
        // rfind with position 0 tests only the start of the message, so the reason after the colon
        // may vary.
        EXPECT_EQ(std::string(port.error).rfind("Could not open serial port '" + device + "': ", 0), 0u)
            << port.error;
    }
}

} // namespace
