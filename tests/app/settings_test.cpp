// Settings: defaults, instance-dependent values, load/save rules, checksum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/frame.h"
#include "app/settings.h"
#include "audio/audio_settings.h"
#include "keyer/paddle_keyer.h"
#include "net/net_settings.h"
#include "platform/ini_file.h"
#include "util/utl.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dalvenor-settings-XXXXXX";
        dir_ = mkdtemp(tmpl);
        char err[256];
        ASSERT_EQ(Settings_SetFolders(dir_.c_str(), err, sizeof err), 1) << err;
        UTL_CRC32_Init();
        InstanceIndex = 0;
    }
    void TearDown() override { InstanceIndex = -1; }
    void WriteIni(const std::string &text) { std::ofstream(Settings_FilePath()) << text; }
    std::string Get(const char *key)
    {
        char buf[600];
        EXPECT_EQ(Settings_GetByName(key, buf, sizeof buf), 1) << key;
        return buf;
    }
    std::string dir_;
};

TEST_F(SettingsTest, DefaultsDependOnTheInstance)
{
    struct Case {
        int index, hz, left, top;
    } cases[] = {{0, 650, 50, 100}, {1, 700, 150, 130}, {2, 750, 250, 160}};
    for (const Case &c : cases) {
        InstanceIndex = c.index;
        LoadSettings(); // no file: all defaults
        EXPECT_EQ(g_AudioSettings.AudioSidetone_Hz, c.hz);
        EXPECT_EQ(g_KeyerConfig.Left, c.left);
        EXPECT_EQ(g_KeyerConfig.Top, c.top);
    }
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms, 48);
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 1); // no keyer port
    EXPECT_STREQ(g_AudioSettings.AudioInputDevice, "None");
    EXPECT_STREQ(g_NetSettings.RemoteServerIP, "localhost:7355");
    EXPECT_STREQ(g_NetSettings.AcceptUsers, "Max:0,Redozo:7");
    EXPECT_STREQ(g_KeyerConfig.Memory[0], "Dalvenor. Press F1 to send this message,");
    EXPECT_STREQ(g_KeyerConfig.Memory[5], "");
}

TEST_F(SettingsTest, EachInstanceReadsItsOwnSections)
{
    WriteIni("[Keyer1]\nTxHangTime_ms=100\n[Keyer2]\nTxHangTime_ms=200\n[Network2Server]\nListeningPort=7400\n");
    InstanceIndex = 1;
    LoadSettings();
    EXPECT_EQ(g_KeyerConfig.TxHangTime_ms, 200);
    EXPECT_EQ(g_NetSettings.ListeningPort, 7400);
}

TEST_F(SettingsTest, SpeedRule)
{
    struct Case {
        const char *wpm;
        int dot, saved;
    } cases[] = {{"25", 48, 25}, {"12", 100, 12}, {"0", 1200, 1}, {"-4", 1200, 1}, {"50", 24, 50}};
    for (const Case &c : cases) {
        WriteIni(std::string("[Keyer1]\nWordsPerMinute=") + c.wpm + "\n");
        LoadSettings();
        EXPECT_EQ(g_PaddleKeyer.DotTime_ms, c.dot) << c.wpm;
        EXPECT_EQ(std::stoi(Get("WordsPerMinute")), c.saved) << c.wpm;
    }
}

TEST_F(SettingsTest, ShiftAndControlDefaultFollowsThePortJustRead)
{
    WriteIni("[Keyer1]\nComPort_IN=3\n");
    LoadSettings();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 0);
    WriteIni("[Keyer1]\nComPort_IN=3\nCwViaShiftAndControlKey=1\n");
    LoadSettings();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 1);
}

TEST_F(SettingsTest, SaveThenLoadGivesTheSameChecksum)
{
    LoadSettings();
    const char *edits[][2] = {{"DotInputSignal", "-12"}, {"Memory3", "PARIS "},      {"Pwd", "pw"},
                              {"KeyerPortDevice", "sim:/tmp/a"}, {"ColourScheme", "1"}, {"WordsPerMinute", "40"},
                              {"AdaptiveDecoder", "1"}};
    for (auto &e : edits)
        ASSERT_EQ(Settings_SetByName(e[0], e[1]), 1) << e[0];
    uint32_t before = SettingsChecksum();
    ASSERT_EQ(SaveSettings(), 1);
    LoadSettings();
    EXPECT_EQ(SettingsChecksum(), before);
    EXPECT_EQ(Get("Memory3"), "PARIS ");
    EXPECT_EQ(Get("Pwd"), "pw");
}

TEST_F(SettingsTest, ChecksumCoversEveryPersistentSetting)
{
    const char *keys[] = {"ComPort_IN", "KeyerPortDevice", "RadioPortDevice", "MorseKeyType", "TxDelayTime_ms",
                          "AudioOutputDevice", "AudioFlags", "WordsPerMinute", "LaunchOnStart", "TScopeTrigger",
                          "TRXOptions", "TrafficMonitorOptions", "Functionality", "DiagnosticFlags", "Callsign",
                          "AcceptUsers", "Pwd", "Latency_ms", "Left", "Height", "ColourScheme", "Memory6",
                          "AdaptiveDecoder"};
    for (const char *k : keys) {
        LoadSettings();
        uint32_t before = SettingsChecksum();
        std::string v = Get(k);
        ASSERT_EQ(Settings_SetByName(k, (v == "7" ? "8" : "7")), 1);
        EXPECT_NE(SettingsChecksum(), before) << k;
    }
}

TEST_F(SettingsTest, RestoreDefaultsKeepsPortsAndMemories)
{
    LoadSettings();
    Settings_SetByName("ComPort_IN", "4");
    Settings_SetByName("Memory1", "CQ TEST");
    Settings_SetByName("DotInputSignal", "5");
    Settings_SetByName("MorseKeyType", "1");
    Settings_SetByName("TxHangTime_ms", "50");
    Settings_SetByName("WordsPerMinute", "40");
    Settings_SetByName("AdaptiveDecoder", "1");
    Pause();
    RestoreDefaults();
    EXPECT_EQ(g_KeyerConfig.ComPort_IN, 4);
    EXPECT_EQ(Get("Memory1"), "CQ TEST");
    EXPECT_EQ(g_KeyerConfig.DotInputSignal, -5);
    EXPECT_EQ(g_KeyerConfig.MorseKeyType, 2);
    EXPECT_EQ(g_KeyerConfig.TxHangTime_ms, 500);
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms, 48);
    EXPECT_EQ(g_KeyerConfig.AdaptiveDecoder, 0);
    EXPECT_EQ(g_PaddleKeyer.Paused, 0);
}

TEST_F(SettingsTest, UnopenablePasswordIsKeptInTheFile)
{
    LoadSettings();
    Settings_SetByName("Pwd", "secret");
    ASSERT_EQ(SaveSettings(), 1);
    std::string key = dir_ + "/Dalvenor.key";
    ASSERT_EQ(unlink(key.c_str()), 0); // the key is lost
    LoadSettings();
    EXPECT_EQ(Get("Pwd"), "");
    char stored[200];
    IniReadString(Settings_FilePath(), "Network1Server", "Pwd", "", stored, sizeof stored);
    Settings_SetByName("TxHangTime_ms", "10");
    ASSERT_EQ(SaveSettings(), 1);
    char after[200];
    IniReadString(Settings_FilePath(), "Network1Server", "Pwd", "", after, sizeof after);
    EXPECT_STREQ(after, stored);
    EXPECT_EQ(std::string(after).rfind("PROT1:", 0), 0u);
}

} // namespace
