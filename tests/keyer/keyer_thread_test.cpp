// The keyer thread's life cycle: Start, Stop and Start again in quick
// succession, as "Apply new settings and Start" does.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"

namespace {

int CountThreadsNamed(const char *name)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[128], comm[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        if (fgets(comm, sizeof comm, f)) {
            comm[strcspn(comm, "\n")] = '\0';
            if (strcmp(comm, name) == 0)
                ++n;
        }
        fclose(f);
    }
    closedir(d);
    return n;
}

struct NoPorts : ::testing::Test {
    void SetUp() override
    {
        g_KeyerConfig.ComPort_IN = -1;
        g_KeyerConfig.RadioControlAndKeyingPort = -1;
        g_KeyerConfig.KeyerPortDevice[0] = '\0';
        g_KeyerConfig.RadioPortDevice[0] = '\0';
    }
    void TearDown() override { KeyerThread_Stop(); }
};

TEST_F(NoPorts, StartStopStartLeavesOneKeyerThread)
{
    for (int run = 0; run < 100; ++run) {
        ASSERT_EQ(KeyerThread_Start(), 1);
        KeyerThread_Stop();
        ASSERT_EQ(KeyerThread_Start(), 1);
        usleep(3000); // a few ticks: a second loop would show by now
        ASSERT_LE(CountThreadsNamed("dv-keyer"), 1) << "run " << run;
        KeyerThread_Stop();
        ASSERT_EQ(CountThreadsNamed("dv-keyer"), 0) << "run " << run;
    }
}

// The tick reads the hooks without a lock: a running thread keeps the set it
// was started with, and a change asked for meanwhile is refused, not half-done.
TEST_F(NoPorts, HooksChangeOnlyWhileNoThreadRuns)
{
    static std::atomic<int> claims{0};
    KeyerNetHooks none = {nullptr, nullptr, nullptr};
    KeyerNetHooks counting = {[] { claims.fetch_add(1); }, nullptr, nullptr};
    ASSERT_EQ(KeyerThread_SetNetHooks(&none), 1);
    ASSERT_EQ(KeyerThread_Start(), 1);
    EXPECT_EQ(KeyerThread_SetNetHooks(&counting), 0);
    KeyerThread_Stop();
    EXPECT_EQ(KeyerThread_SetNetHooks(&counting), 1);
    EXPECT_EQ(KeyerThread_SetNetHooks(nullptr), 1);
}

// A tick that hangs (here: inside a hook) makes the stopper give up on the
// thread: its ports are released at once, a new start gets its own run, and
// the late thread leaves without touching its successor.
std::atomic<int> g_arm{0}, g_inside{0}, g_release{0};
void BlockingStream(int, int)
{
    int armed = 1;
    if (!g_arm.compare_exchange_strong(armed, 2))
        return; // only the armed call hangs, until the test releases it
    g_inside.store(1);
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_inside.store(0);
}

int ConnectController(const std::string &path)
{
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return fd;
        close(fd);
        usleep(5000);
    }
    return -1;
}

// The controller's first bytes (the greeting), or "" at EOF / after 2 s.
std::string ReadSome(int fd)
{
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// True when the program closes the controller's connection within 2 s; what
// it wrote before (lines still on their way) is read past.
bool ClosedSoon(int fd)
{
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (int reads = 0; reads < 1000; ++reads) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
    return false; // still talking
}

TEST_F(NoPorts, HungThreadIsAbandonedAndItsPortsReleased)
{
    const char *base = getenv("DALVENOR_TEST_TMP");
    const std::string root = base && base[0] ? base : "/tmp";
    mkdir(root.c_str(), 0700); // run alone, nothing else has made it yet
    std::string dir = root + "/keyer-abandon-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/A";
    snprintf(g_KeyerConfig.KeyerPortDevice, sizeof g_KeyerConfig.KeyerPortDevice, "sim:%s", path.c_str());
    KeyerNetHooks hooks = {nullptr, nullptr, BlockingStream};
    ASSERT_EQ(KeyerThread_SetNetHooks(&hooks), 1);
    g_arm = 0; // a repeated run starts with the hook disarmed and unreleased
    g_inside = 0;
    g_release = 0;

    ASSERT_EQ(KeyerThread_Start(), 1);
    int first = ConnectController(path);
    ASSERT_GE(first, 0);
    EXPECT_NE(ReadSome(first).find("DTR "), std::string::npos);
    g_arm = 1;
    while (!g_inside.load())
        usleep(1000);
    KeyerThread_Stop(); // returns although the thread hangs: it is given up on
    EXPECT_EQ(g_inside.load(), 1);
    EXPECT_TRUE(ClosedSoon(first)) << "its controller sees the port go at once";
    close(first);

    ASSERT_EQ(KeyerThread_Start(), 1) << "a new start gets its own run";
    int second = ConnectController(path);
    ASSERT_GE(second, 0);
    EXPECT_NE(ReadSome(second).find("DTR "), std::string::npos);
    g_release = 1;
    // The old thread wakes, ends its pass and leaves, closing its released ports.
    for (int i = 0; i < 300 && CountThreadsNamed("dv-keyer") > 1; ++i)
        usleep(10000);
    EXPECT_EQ(CountThreadsNamed("dv-keyer"), 1);
    EXPECT_EQ(KeyerThread_IsRunning(), 1);
    KeyerThread_Stop();
    close(second);
    KeyerThread_SetNetHooks(nullptr);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

} // namespace
