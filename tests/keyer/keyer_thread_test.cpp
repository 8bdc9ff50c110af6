// The keyer thread's life cycle: Start, Stop and Start again in quick
// succession, as "Apply new settings and Start" does.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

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

} // namespace
