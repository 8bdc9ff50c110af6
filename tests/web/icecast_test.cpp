// The Icecast source's address rule.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
