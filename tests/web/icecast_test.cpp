// The Icecast source's address rule, and its stop, which never waits for
// a source thread caught in a name look-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "web/icecast.h"

namespace {

// Each row holds a URL, the expected return value and, for an accepted URL, the parts to be
// written. A URL without a port yields 8000; ports 0 and 70000 are refused. The lines after the
// table check the module while it is off.
TEST(Icecast, UrlTable)
{
    const struct {
        const char *url;
        int ok;
        const char *host;
        int port;
        const char *mount;
    } rows[] = {
        {"http://127.0.0.1:8010/dalvenor.ogg", 1, "127.0.0.1", 8010, "/dalvenor.ogg"},
        {"http://ice.example.net/station.ogg", 1, "ice.example.net", 8000, "/station.ogg"},
        {"HTTP://ice/a/b", 1, "ice", 8000, "/a/b"},
        {"https://ice/x.ogg", 0, "", 0, ""},
        {"http://ice:0/x", 0, "", 0, ""},
        {"http://ice:70000/x", 0, "", 0, ""},
        {"http://ice:/x", 0, "", 0, ""},
        {"http://ice", 0, "", 0, ""},
        {"http://ice/", 0, "", 0, ""},
        {"http:///x", 0, "", 0, ""},
        {"http://user:pw@ice/x", 0, "", 0, ""},
        {"http://ice/a b", 0, "", 0, ""},
        {"http://ice/a?x", 0, "", 0, ""},
        {"", 0, "", 0, ""},
    };
    for (const auto &r : rows) {
        // Fresh buffers for each row keep a result of the row before from passing as this one's.
        char host[96] = "", mount[96] = "";
        int port = 0;
        EXPECT_EQ(Icecast_ParseUrl(r.url, host, sizeof host, &port, mount, sizeof mount), r.ok) << r.url;
        if (r.ok) {
            EXPECT_STREQ(host, r.host);
            EXPECT_EQ(port, r.port);
            EXPECT_STREQ(mount, r.mount);
        }
    }
    char report[128];
    EXPECT_EQ(Icecast_State(), ICECAST_OFF);
    EXPECT_STREQ(Icecast_StateText(ICECAST_WAITING), "waiting to reconnect");
    // The start and report checks below depend on this: an empty URL has to be in the shared
    // settings before either call.
    g_IcecastSettings.IcecastUrl[0] = '\0';
    EXPECT_EQ(Icecast_ReportLine(report, sizeof report), 0);
    EXPECT_EQ(Icecast_Start((const uint8_t *)"x", 1, 0), 0); // no URL: nothing runs
}

std::atomic<int> g_lookups{0}, g_release{0};

// A resolver that hangs until the test lets it go, as one does whose
// servers do not answer.
int HangingResolver(const char *, uint8_t *)
{
    g_lookups.fetch_add(1);
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return -11001;
}

template <class F> bool Within(std::chrono::seconds limit, F done)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(Icecast, StopNeverWaitsForANameLookup)
{
    Icecast_SetResolver(HangingResolver);
    snprintf(g_IcecastSettings.IcecastUrl, sizeof g_IcecastSettings.IcecastUrl, "%s", "http://ice.invalid/x.ogg");
    const uint8_t headers[] = {'O', 'g', 'g', 'S'};
    ASSERT_EQ(Icecast_Start(headers, 4, 0), 1);
    ASSERT_TRUE(Within(std::chrono::seconds(20), [] { return g_lookups.load() == 1; }));
    // The stop returns while the look-up still hangs (a hang here would
    // freeze the window); the bound only keeps a failing test from hanging.
    std::future<void> stop = std::async(std::launch::async, [] { Icecast_Stop(); });
    const bool returned = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    EXPECT_EQ(Icecast_State(), ICECAST_OFF);
    if (returned) {
        // A settings change starts a new source beside the one still ending.
        EXPECT_EQ(Icecast_Start(headers, 4, 0), 1);
        EXPECT_TRUE(Within(std::chrono::seconds(20), [] { return g_lookups.load() == 2; }));
        EXPECT_EQ(Icecast_Running(), 2);
        Icecast_Stop();
    }
    g_release.store(1);
    stop.wait();
    // Let go, the stopped sources end by themselves.
    EXPECT_TRUE(Within(std::chrono::seconds(20), [] { return Icecast_Running() == 0; }));
    Icecast_SetResolver(nullptr);
    g_IcecastSettings.IcecastUrl[0] = '\0';
}

} // namespace
