// The Icecast source settings: the source password is stored protected like
// Pwd, and two protected keys that cannot be opened each keep their own
// stored value in the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/frame.h"
#include "app/settings.h"
#include "platform/ini_file.h"
#include "util/utl.h"
#include "web/icecast.h"

namespace {

// Checks how the Icecast source password passes between g_IcecastSettings and the INI file. Each
// test works in its own new folder; it loads, changes values by name and saves. Stored then reads
// the raw text of a key directly from the file, so the protected form can be told from the opened
// value.
class IcecastSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dalvenor-icecast-XXXXXX";
        dir_ = mkdtemp(tmpl);
        char err[256];
        ASSERT_EQ(Settings_SetFolders(dir_.c_str(), err, sizeof err), 1) << err;
        UTL_CRC32_Init();
        // Index 0 goes with the sections numbered 1, which is why Stored reads Network1Server.
        InstanceIndex = 0;
    }
    void TearDown() override { InstanceIndex = -1; }
    std::string Stored(const char *key)
    {
        char buf[200];
        IniReadString(Settings_FilePath(), "Network1Server", key, "", buf, sizeof buf);
        return buf;
    }
    std::string dir_;
};

TEST_F(IcecastSettingsTest, SourcePasswordIsStoredProtected)
{
    LoadSettings();
    EXPECT_STREQ(g_IcecastSettings.IcecastUrl, "");
    Settings_SetByName("IcecastUrl", "http://ice.example:8000/station.ogg");
    Settings_SetByName("IcecastPwd", "source-secret");
    ASSERT_EQ(SaveSettings(), 1);
    EXPECT_EQ(Stored("IcecastPwd").rfind("PROT1:", 0), 0u);
    EXPECT_EQ(Stored("IcecastPwd").find("source-secret"), std::string::npos);
    // Emptied in memory, so the comparison below can pass only if the load opens the stored value.
    g_IcecastSettings.IcecastPwd[0] = '\0';
    LoadSettings();
    EXPECT_STREQ(g_IcecastSettings.IcecastPwd, "source-secret");
    EXPECT_STREQ(g_IcecastSettings.IcecastUrl, "http://ice.example:8000/station.ogg");
}

TEST_F(IcecastSettingsTest, UnopenableValuesStayWithTheirOwnKeys)
{
    LoadSettings();
    Settings_SetByName("Pwd", "admin");
    Settings_SetByName("IcecastPwd", "source");
    ASSERT_EQ(SaveSettings(), 1);
    const std::string pwd = Stored("Pwd"), ice = Stored("IcecastPwd");
    // If both texts were equal, a mix-up of the two keys would go unnoticed below.
    ASSERT_NE(pwd, ice);
    ASSERT_EQ(unlink((dir_ + "/Dalvenor.key").c_str()), 0);
    LoadSettings();
    // An unrelated change: the save it leads to must carry both unopened texts over as they were.
    Settings_SetByName("TxHangTime_ms", "10");
    ASSERT_EQ(SaveSettings(), 1);
    EXPECT_EQ(Stored("Pwd"), pwd);
    EXPECT_EQ(Stored("IcecastPwd"), ice);
}

} // namespace
