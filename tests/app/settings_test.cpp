// Settings: defaults, instance-dependent values, load/save rules, checksum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <set>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "app/frame.h"
#include "app/settings.h"
#include "audio/audio_settings.h"
#include "keyer/paddle_keyer.h"
#include "net/net_settings.h"
#include "platform/ini_file.h"
#include "platform/secret.h"
#include "rig/rig_settings.h"
#include "util/debuglog.h"
#include "util/utl.h"

namespace {

// Exercises loading, range checks, saving and restoring of the settings through the Settings_
// functions, the global setting records and the INI file itself. The fixture gives each test an
// empty temporary folder and instance 0. A typical test writes a file, calls LoadSettings and
// reads the values back with Get or from the globals; some also save and compare the text of the
// file. InstanceIndex must be set before LoadSettings, since it decides which sections are read.
// TakeMessages empties the message ring, so tests call it before a load whose warnings they
// examine.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/dalvenor-settings-XXXXXX";
        dir_ = mkdtemp(tmpl);
        char err[256];
        ASSERT_EQ(Settings_SetFolders(dir_.c_str(), err, sizeof err), 1) << err;
        UTL_CRC32_Init();
        InstanceIndex = 0;
        // A port chosen earlier in the run outlives a reload on purpose (it
        // survives "Restore Defaults"); each test starts without one.
        g_KeyerConfig.ComPort_IN = -1;
        g_KeyerConfig.RadioControlAndKeyingPort = -1;
    }
    void TearDown() override { InstanceIndex = -1; }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before a following LoadSettings.
    void WriteIni(const std::string &text) { std::ofstream(Settings_FilePath()) << text; }
    // Values of every type come back as text, so one helper serves numbers and strings. Any result
    // but 1 fails the test and names the key.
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
    // Copies side by side sound apart, sit apart and never share a rigctld port.
    struct Case {
        int index, hz, left, top, rigctld;
    } cases[] = {{0, 650, 50, 100, 4532}, {1, 700, 150, 130, 4533}, {2, 750, 250, 160, 4534}};
    for (const Case &c : cases) {
        InstanceIndex = c.index;
        LoadSettings(); // no file: all defaults
        EXPECT_EQ(g_AudioSettings.AudioSidetone_Hz, c.hz);
        EXPECT_EQ(g_KeyerConfig.Left, c.left);
        EXPECT_EQ(g_KeyerConfig.Top, c.top);
        EXPECT_EQ(g_RigLogSettings.RigctldPort, c.rigctld);
    }
    InstanceIndex = 0;
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms, 48);
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 1); // no keyer port
    EXPECT_STREQ(g_AudioSettings.AudioInputDevice, "None");
    EXPECT_STREQ(g_NetSettings.RemoteServerIP, "localhost:7355");
    EXPECT_STREQ(g_NetSettings.AcceptUsers, "Max:0,Redozo:5"); // nobody may transmit out of the box
    EXPECT_STREQ(g_KeyerConfig.Memory[0], "Dalvenor. Press F1 to send this message,");
    EXPECT_STREQ(g_KeyerConfig.Memory[5], "");
}

TEST_F(SettingsTest, EachInstanceReadsItsOwnSections)
{
    // Both keyer sections hold the same key with different values, so reading the wrong section
    // would show up as 100.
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
        // The dot lasts 1200 / wpm ms, rounded to the nearest: 45 gives 26.67, so 27 ms and 26667
        // us. 44 gives 27.27, also 27 ms but 27273 us. The speed therefore cannot be worked out
        // from the milliseconds: 1200 / 27 is about 44, which would turn a stored 45 into 44. Zero
        // and negative speeds count as 1, a dot of 1200 ms.
        int dot, saved, dot_us;
    } cases[] = {{"25", 48, 25, 48000}, {"12", 100, 12, 100000}, {"0", 1200, 1, 1200000},
                 {"-4", 1200, 1, 1200000}, {"50", 24, 50, 24000}, {"45", 27, 45, 26667}, {"44", 27, 44, 27273}};
    for (const Case &c : cases) {
        WriteIni(std::string("[Keyer1]\nWordsPerMinute=") + c.wpm + "\n");
        LoadSettings();
        EXPECT_EQ(g_PaddleKeyer.DotTime_ms, c.dot) << c.wpm;
        // The elements are timed from the exact dot; the speed saved and shown is the one read.
        EXPECT_EQ(g_PaddleKeyer.DotTime_us, c.dot_us) << c.wpm;
        EXPECT_EQ(std::stoi(Get("WordsPerMinute")), c.saved) << c.wpm;
        EXPECT_EQ(PaddleKeyer_Wpm(), c.saved) << c.wpm;
    }
}

TEST_F(SettingsTest, ShiftAndControlDefaultFollowsThePortJustRead)
{
    // With a port and no entry for the switch, the default is 0; without a port it is 1, as the
    // defaults test shows. The second file holds both keys and shows that a written value wins
    // over this derived default.
    WriteIni("[Keyer1]\nComPort_IN=3\n");
    LoadSettings();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 0);
    WriteIni("[Keyer1]\nComPort_IN=3\nCwViaShiftAndControlKey=1\n");
    LoadSettings();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 1);
}

// The keyboard paddle is on by default only where no key port is set at all:
// a keyer device named without a port number is a key port too.
TEST_F(SettingsTest, ShiftAndControlDefaultFollowsTheKeyerDeviceInUse)
{
    struct Case {
        const char *keyer, *what;
        int expected;
    } cases[] = {
        {"", "no key port", 1},
        {"ComPort_IN=3\n", "a port number", 0},
        {"KeyerPortDevice=sim:/tmp/paddle\n", "a device, no number", 0},
        {"ComPort_IN=-1\nKeyerPortDevice=/dev/ttyUSB0\n", "a device, number -1", 0},
        {"KeyerPortDevice=/dev/ttyUSB0\nCwViaShiftAndControlKey=1\n", "asked for in the file", 1},
        {"RadioPortDevice=/dev/ttyUSB1\n", "only a radio port", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_KeyerConfig.ComPort_IN = -1;
        WriteIni(std::string("[Keyer1]\n") + c.keyer);
        LoadSettings();
        EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, c.expected);
        int def = -1;
        ASSERT_EQ(Settings_DefaultValue("CwViaShiftAndControlKey", &def), 1);
        if (!strstr(c.keyer, "CwViaShiftAndControlKey")) {
            EXPECT_EQ(def, c.expected);
        }
    }
    // Restore Defaults follows the device in use as well.
    WriteIni("[Keyer1]\nKeyerPortDevice=sim:/tmp/paddle\nCwViaShiftAndControlKey=1\n");
    LoadSettings();
    RestoreDefaults();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey, 0);
}

// One table: what an empty file gives is what the default lookup says, for
// every integer key that has a range.
TEST_F(SettingsTest, DefaultLookupAgreesWithTheDefaultsOfAnEmptyFile)
{
    const char *keys[] = {"RadioControlBaudrate", "RadioCIVAddress", "MorseKeyType", "DotInputSignal",
                          "DashInputSignal", "TestInputSignal", "KeySupplySignal", "SidetoneOnTXD",
                          "CwKeyingSignal", "PTTControlSignal", "TxDelayTime_ms", "TxHangTime_ms",
                          "CwViaShiftAndControlKey", "AudioSidetone_Hz", "SidetoneRiseTime_ms", "SidetoneGain_dB",
                          "WordsPerMinute", "LaunchOnStart", "Channel4Source", "Functionality", "ListeningPort",
                          "Latency_ms", "Left", "Top", "Width", "Height", "ColourScheme", "AdaptiveDecoder",
                          "RigctldPort", "LatencyMax_ms", "ComPort_IN", "RadioControlAndKeyingPort"};
    for (int index : {0, 2}) {
        InstanceIndex = index;
        LoadSettings();
        for (const char *k : keys) {
            int def = 0;
            ASSERT_EQ(Settings_DefaultValue(k, &def), 1) << k;
            EXPECT_EQ(Get(k), std::to_string(def)) << k << " in copy " << index + 1;
        }
    }
    int v = 0;
    EXPECT_EQ(Settings_DefaultValue("AudioFlags", &v), 0); // a bit word: no default here
    InstanceIndex = 0;
}

TEST_F(SettingsTest, SaveThenLoadGivesTheSameChecksum)
{
    LoadSettings();
    // The edits include forms that a round trip could easily change: a negative number, a trailing
    // blank and a password that is stored protected.
    const char *edits[][2] = {{"DotInputSignal", "-12"}, {"Memory3", "PARIS "},      {"Pwd", "pw"},
                              {"KeyerPortDevice", "sim:/tmp/a"}, {"ColourScheme", "1"}, {"WordsPerMinute", "40"},
                              {"AdaptiveDecoder", "1"}};
    for (auto &e : edits)
        ASSERT_EQ(Settings_SetByName(e[0], e[1]), 1) << e[0];
    // Taken before the save, so it stands for the values in memory; the reload has to reproduce it
    // from the file alone.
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
        // The checksum is taken anew after each load and not once before the loop, because a
        // chosen port outlives a reload and would still be part of it.
        LoadSettings();
        uint32_t before = SettingsChecksum();
        std::string v = Get(k);
        // A value inside every range (key types 0..3, roles 0..2, ...) that differs from the current one.
        const char *other = v == "1" ? "0" : "1";
        // Window sizes have a lower limit (a Width of 10 is raised to 600), so "1" could be
        // corrected to the value already in use and leave the checksum as it was. 700 and 701
        // avoid this.
        if (strcmp(k, "Height") == 0 || strcmp(k, "Left") == 0)
            other = v == "700" ? "701" : "700";
        ASSERT_EQ(Settings_SetByName(k, other), 1);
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
    // The panic button stays pressed: new settings are no reason to transmit.
    EXPECT_EQ(g_PaddleKeyer.Paused, 1);
    Resume();
    Settings_SetByName("WordsPerMinute", "40");
    RestoreDefaults();
    EXPECT_EQ(g_PaddleKeyer.Paused, 0);
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms, 48);
}

std::vector<std::string> TakeMessages();

// The window stores what is typed through the same ranges as the file, and
// tells what it used instead.
TEST_F(SettingsTest, TypedValuesAreBroughtIntoTheFilesRangeWithAMessage)
{
    struct Case {
        const char *key;
        int typed, used;
        const char *message; // a part of it; "" = none
    } cases[] = {
        {"TxHangTime_ms", 100000, 10000, "TxHangTime_ms=100000 is outside 0..10000; using 10000."},
        {"TxHangTime_ms", 300, 300, ""},
        {"TxDelayTime_ms", 5000, 1000, "outside 0..1000"},
        {"WordsPerMinute", 500, 60, "outside 1..60"},
        {"WordsPerMinute", 0, 1, "using 1."},
        {"SidetoneRiseTime_ms", 50, 20, "outside 0..20"},
        {"AudioSidetone_Hz", 20, 50, "using 50."},
        {"RadioCIVAddress", 0x1234, 0x94, "RadioCIVAddress=4660"},
        {"RadioControlBaudrate", 57600, 115200, "9600, 19200"},
        {"ListeningPort", 0, 7355, "using 7355."},
        {"RigctldPort", 70000, 4532, "using 4532."},
        {"RigctldPort", 0, 0, ""}, // off
        {"MorseKeyType", -99999, 2, "using 2."},
    };
    LoadSettings();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.typed));
        char message[256] = "x";
        TakeMessages();
        EXPECT_EQ(Settings_SetInt(c.key, c.typed, message, sizeof message), c.used);
        EXPECT_EQ(Get(c.key), std::to_string(c.used));
        if (c.message[0]) {
            EXPECT_NE(strstr(message, c.message), nullptr) << message;
            std::vector<std::string> logged = TakeMessages();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find(message), std::string::npos) << logged[0];
        } else {
            EXPECT_STREQ(message, "");
            EXPECT_TRUE(TakeMessages().empty());
        }
    }
    char message[64];
    EXPECT_EQ(Settings_SetInt("Callsign", 5, message, sizeof message), 5); // a text: left alone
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
    // The protected text as it stands in the file, read past the settings code, which now reports
    // the password as empty.
    char stored[200];
    IniReadString(Settings_FilePath(), "Network1Server", "Pwd", "", stored, sizeof stored);
    // A change to another key gives the save something to write. If the save took the password
    // from memory, it would replace the stored text with the empty one and the password would be
    // lost even if the key file came back.
    Settings_SetByName("TxHangTime_ms", "10");
    ASSERT_EQ(SaveSettings(), 1);
    char after[200];
    IniReadString(Settings_FilePath(), "Network1Server", "Pwd", "", after, sizeof after);
    EXPECT_STREQ(after, stored);
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(std::string(after).rfind("PROT1:", 0), 0u);
}

// The warnings of the last load, drained from the message ring.
std::vector<std::string> TakeMessages()
{
    std::vector<std::string> out;
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    // Each call removes one entry, so the ring is empty afterwards and the next TakeMessages
    // returns only what was logged in between.
    while (DebugLog_Take(text, &flags))
        out.push_back(text);
    return out;
}

std::string ReadAll(const std::string &path)
{
    // Binary mode keeps the bytes as they are stored, which the comparisons of whole files rely
    // on.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(SettingsTest, ValuesOutsideTheirRangeAreBroughtInWithOneWarning)
{
    // Many rows come in pairs, one value outside a limit and one on it. Amounts go to the nearest
    // permitted value: 500 words per minute become 60, and a SidetoneOnTXD of 500 becomes 480.
    // Ports, signal lines and codes fall back to a fixed value instead: port 256 becomes -1 and
    // key type 99 becomes 2. For TxDelayTime_ms, 2147484 * 1000 is 2147484000, just above the
    // 32-bit limit of 2147483647. The hang time 99999999999 does not fit 32 bits even before any
    // multiplication.
    struct Case {
        const char *section, *key, *written, *used; // used == written: accepted without a warning
    } cases[] = {
        {"Keyer1", "ComPort_IN", "0", "-1"},
        {"Keyer1", "ComPort_IN", "-7", "-1"},
        {"Keyer1", "ComPort_IN", "256", "-1"},
        {"Keyer1", "ComPort_IN", "255", "255"},
        {"Keyer1", "RadioControlAndKeyingPort", "300", "-1"},
        {"Keyer1", "RadioControlAndKeyingPort", "-1", "-1"},
        {"Keyer1", "RadioControlBaudrate", "57600", "115200"},
        {"Keyer1", "RadioControlBaudrate", "9600", "9600"},
        {"Keyer1", "RadioCIVAddress", "256", "148"},
        {"Keyer1", "RadioCIVAddress", "-2", "148"},
        {"Keyer1", "RadioCIVAddress", "0", "0"},
        {"Keyer1", "MorseKeyType", "99", "2"},
        {"Keyer1", "MorseKeyType", "-1", "2"},
        {"Keyer1", "MorseKeyType", "3", "3"},
        {"Keyer1", "DotInputSignal", "-8", "0"}, // an output line: would be rewritten every tick
        {"Keyer1", "DotInputSignal", "1", "0"},
        {"Keyer1", "DotInputSignal", "7", "0"},
        {"Keyer1", "DotInputSignal", "-13", "-13"},
        {"Keyer1", "DashInputSignal", "2", "0"},
        {"Keyer1", "DashInputSignal", "10", "10"},
        {"Keyer1", "TestInputSignal", "14", "0"},
        {"Keyer1", "KeySupplySignal", "5", "0"}, // an input line cannot supply the key
        {"Keyer1", "KeySupplySignal", "-9", "-9"},
        {"Keyer1", "CwKeyingSignal", "3", "0"},
        {"Keyer1", "CwKeyingSignal", "-8", "-8"},
        {"Keyer1", "PTTControlSignal", "12", "0"},
        {"Keyer1", "SidetoneOnTXD", "500", "480"},
        {"Keyer1", "SidetoneOnTXD", "960", "960"},
        {"Keyer1", "TxDelayTime_ms", "2147484", "1000"}, // * 1000 would overflow
        {"Keyer1", "TxDelayTime_ms", "-5", "0"},
        {"Keyer1", "TxHangTime_ms", "3000000", "10000"},
        {"Keyer1", "TxHangTime_ms", "99999999999", "10000"},
        {"Keyer1", "TxHangTime_ms", "-1", "0"},
        {"Keyer1", "TxHangTime_ms", "10000", "10000"},
        {"Keyer1", "CwViaShiftAndControlKey", "2", "1"},
        {"Keyer1", "AudioSidetone_Hz", "20", "50"},
        {"Keyer1", "AudioSidetone_Hz", "-5", "0"},
        {"Keyer1", "AudioSidetone_Hz", "5000", "3000"},
        {"Keyer1", "AudioSidetone_Hz", "0", "0"},
        {"Keyer1", "SidetoneRiseTime_ms", "50", "20"},
        {"Keyer1", "SidetoneRiseTime_ms", "-1", "0"},
        {"Keyer1", "SidetoneGain_dB", "25", "20"},
        {"Keyer1", "AudioInGain_dB", "-30", "-20"},
        {"Keyer1", "AudioOutGain_dB", "21", "20"},
        {"Keyer1", "NetworkTonesGain_dB", "-21", "-20"},
        {"Keyer1", "NetworkTonesGain_dB", "-20", "-20"},
        {"Keyer1", "WordsPerMinute", "500", "60"},
        {"Keyer1", "WordsPerMinute", "-3", "1"},
        {"Keyer1", "WordsPerMinute", "60", "60"},
        {"Keyer1", "LaunchOnStart", "5", "1"},
        {"Keyer1", "Channel4Source", "4", "0"},
        {"Keyer1", "Channel4Source", "3", "3"},
        {"Network1", "Functionality", "3", "0"}, // never a server by accident
        {"Network1", "Functionality", "2", "2"},
        {"Network1Server", "ListeningPort", "0", "7355"},
        {"Network1Server", "ListeningPort", "70000", "7355"},
        {"Network1Server", "ListeningPort", "65535", "65535"},
        {"Network1Server", "Latency_ms", "5000", "1000"},
        {"Network1Server", "Latency_ms", "-1", "0"},
        {"Keyer1MainWindow", "Left", "-99999", "-32767"},
        {"Keyer1MainWindow", "Top", "99999", "32767"},
        {"Keyer1MainWindow", "Width", "10", "600"},
        {"Keyer1MainWindow", "Height", "100000", "32767"},
        {"Keyer1MainWindow", "ColourScheme", "2", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.written);
        WriteIni(std::string("[") + c.section + "]\n" + c.key + "=" + c.written + "\n");
        // Drops what the previous row or test left behind, which would otherwise be counted as a
        // warning of this load.
        TakeMessages();
        LoadSettings();
        EXPECT_EQ(Get(c.key), c.used);
        std::vector<std::string> msgs = TakeMessages();
        int warnings = 0;
        // Only messages that name the key count, so other output of the load does no harm. The
        // period after the value makes the match exact: "using 1." is not found in "using 10.".
        for (const std::string &m : msgs)
            if (m.find(c.key) != std::string::npos) {
                ++warnings;
                EXPECT_NE(m.find(std::string("using ") + c.used + "."), std::string::npos) << m;
            }
        EXPECT_EQ(warnings, strcmp(c.written, c.used) == 0 ? 0 : 1);
        // Set by name (the window, the tools) follows the same ranges.
        ASSERT_EQ(Settings_SetByName(c.key, c.written), 1);
        // The call above returned 1 for values outside the range too: they are corrected, not
        // refused.
        EXPECT_EQ(Get(c.key), c.used);
        // Setting by name may log as well; these messages are not counted, only cleared away.
        TakeMessages();
    }
}

TEST_F(SettingsTest, EveryIntegerKeyHasARangeUnlessItIsABitWord)
{
    const char *ranged[] = {"ComPort_IN", "RadioControlAndKeyingPort", "RadioControlBaudrate", "RadioCIVAddress",
                            "MorseKeyType", "DotInputSignal", "DashInputSignal", "TestInputSignal",
                            "KeySupplySignal", "SidetoneOnTXD", "CwKeyingSignal", "PTTControlSignal",
                            "TxDelayTime_ms", "TxHangTime_ms", "CwViaShiftAndControlKey", "AudioSidetone_Hz",
                            "SidetoneRiseTime_ms", "SidetoneGain_dB", "AudioInGain_dB", "AudioOutGain_dB",
                            "NetworkTonesGain_dB", "WordsPerMinute", "LaunchOnStart", "Channel4Source",
                            "Functionality", "ListeningPort", "Latency_ms", "Left", "Top", "Width", "Height",
                            "ColourScheme", "AdaptiveDecoder", "RigctldPort", "LatencyMax_ms", "TxTimeout_s",
                            "AudioDecoder", "AudioDecoderSensitivity", "AudioLatency_ms",
                            "Weight", "FarnsworthWpm", "SpeedStep", "TuneLimit_s", "SerialNumber", "CutNumbers",
                            "CwdaemonPort", "HoldTuningWhileKeyed",
                            "WaterfallRefLevel", "WaterfallRange"};
    const char *unranged[] = {"AudioFlags", "TScopeChannels", "TScopeTrigger", "TRXOptions",
                              "RejectMessagesInLog", "TrafficMonitorOptions", "DiagnosticFlags", "HttpOptions",
                              "KeyerPortDevice", "RadioPortDevice", "AudioInputDevice", "AudioOutputDevice",
                              "RemoteServerIP", "UserName", "Callsign", "AcceptUsers", "Pwd",
                              "ManualURL", "RigctldAddress", "IcecastUrl", "IcecastPwd", "IcecastName",
                              "LoginSecret", "ListenAddress", "UserSecrets",
                              "CwdaemonAddress", "CwdaemonAllow"};
    char range[160];
    std::set<std::string> listed;
    for (const char *k : ranged) {
        EXPECT_EQ(Settings_RangeText(k, range, sizeof range), 1) << k;
        listed.insert(k);
    }
    for (const char *k : unranged) {
        EXPECT_EQ(Settings_RangeText(k, range, sizeof range), 0) << k;
        listed.insert(k);
    }
    ASSERT_EQ(Settings_RangeText("SidetoneOnTXD", range, sizeof range), 1);
    EXPECT_STREQ(range, "0, 480, 960");
    // Every key the file holds is in one of the two lists: a new integer key
    // needs its range (or belongs to the bit words).
    LoadSettings();
    std::string printed = Settings_EffectiveText();
    IniDocument doc;
    Ini_Parse(printed.data(), printed.size(), &doc);
    std::set<std::string> inFile;
    for (const IniSection &sec : doc.sections)
        for (const IniEntry &e : sec.entries)
            if (!e.key.empty() && e.key.rfind("Memory", 0) != 0)
                inFile.insert(e.key);
    EXPECT_EQ(inFile, listed);
}

TEST_F(SettingsTest, TextValuesSurviveLoadAndSaveByteForByte)
{
    // Each value holds something a careless reader or writer would change: blanks at either end, a
    // leading tab, the characters = ; # that have a meaning in INI files, and bytes outside ASCII.
    const char *values[][2] = {
        {"Memory1", "  CQ CQ de DL0XYZ  "}, {"Memory2", "\tTAB"}, {"Callsign", " DL0XYZ"},
        {"AcceptUsers", "Max:0, Redozo:7 "},  {"Memory3", "a=b ; c # d"},
        {"Memory4", "\xC4\xD6\xDC \xE2\x82\xAC"},
    };
    std::string ini = "[Keyer1]\n";
    for (auto &v : values)
        if (strncmp(v[0], "Memory", 6) == 0)
            ini += std::string(v[0]) + "=" + v[1] + "\n";
    // Callsign and AcceptUsers belong to other sections than the memories and are picked by their
    // position, so entries 2 and 3 of the table must stay where they are.
    ini += std::string("[Network1Client]\nCallsign=") + values[2][1] + "\n[Network1Server]\nAcceptUsers=" +
           values[3][1] + "\n";
    WriteIni(ini);
    LoadSettings();
    for (auto &v : values)
        EXPECT_EQ(Get(v[0]), v[1]) << v[0];
    Settings_SetByName("TxHangTime_ms", "400"); // something to save
    ASSERT_EQ(SaveSettings(), 1);
    // The file is searched as raw text, because reading it back through the settings could hide a
    // change that the reader undoes. The line breaks on both sides of the pattern make sure that
    // the whole line matches, with no quotes added and no blanks lost.
    std::string text = ReadAll(Settings_FilePath());
    for (auto &v : values)
        EXPECT_NE(text.find(std::string("\n") + v[0] + "=" + v[1] + "\n"), std::string::npos) << v[0];
    LoadSettings();
    for (auto &v : values)
        EXPECT_EQ(Get(v[0]), v[1]) << v[0];
}

TEST_F(SettingsTest, ASaveKeepsEveryLineItDoesNotOwn)
{
    const std::string longLine = "Memory5=" + std::string(5000, 'L');
    // The length is given because a string built from the literal alone would end at the zero
    // byte, after "bin"; the full line has 9 bytes.
    const std::string nulLine("bin\0ary=1", 9);
    // The first two lines are placed before any section and the others inside [Keyer1], the
    // section in which the save changes a value. The order matters, since the code below takes
    // entries 0 and 1 by index and loops from 2.
    const std::string foreign[] = {
        "; my notes about this station",
        "key outside=any section",
        "this is not a setting",
        "[broken header",
        "=no key",
        longLine,
        nulLine,
        "MyOwnKey = spaced value ",
        "UnknownKey=keep me",
    };
    std::string ini = foreign[0] + "\n" + foreign[1] + "\n[Keyer1]\nTxHangTime_ms=300\n";
    for (size_t i = 2; i < sizeof foreign / sizeof *foreign; ++i)
        ini += foreign[i] + "\n";
    ini += "[Keyer2]\nMorseKeyType=1\n[SomeOtherProgram]\nx = 1\n";
    WriteIni(ini);
    TakeMessages();
    LoadSettings();
    // The odd lines must not stop the load: the valid entry that stands above them in the same
    // section is still read.
    EXPECT_EQ(Get("TxHangTime_ms"), "300");
    std::vector<std::string> msgs = TakeMessages();
    // The load has to report the lines it could not read, and this warning comes before any other
    // message.
    ASSERT_FALSE(msgs.empty());
    EXPECT_NE(msgs[0].find("unreadable"), std::string::npos) << msgs[0];
    Settings_SetByName("TxHangTime_ms", "400");
    ASSERT_EQ(SaveSettings(), 1);
    std::string text = ReadAll(Settings_FilePath());
    for (const std::string &line : foreign)
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line.substr(0, 40);
    // Header and entry are searched as one piece, so a line slipped in between them would fail as
    // well. Instance 0 does not own [Keyer2], although it knows the key in it.
    EXPECT_NE(text.find("[Keyer2]\nMorseKeyType=1\n"), std::string::npos);
    EXPECT_NE(text.find("[SomeOtherProgram]\nx = 1\n"), std::string::npos);
    EXPECT_NE(text.find("TxHangTime_ms=400\n"), std::string::npos);
    // A second save of the same settings is a fixed point.
    LoadSettings();
    // If a save added a blank line or moved a foreign one, the file would change a little each
    // time; comparing the whole text after a second round shows that it does not.
    ASSERT_EQ(SaveSettings(), 1);
    EXPECT_EQ(ReadAll(Settings_FilePath()), text);
}

TEST_F(SettingsTest, ClearTextPasswordIsProtectedWhenRead)
{
    // Two instances with clear passwords, of which only the first is loaded.
    WriteIni("[Network1Server]\nPwd=plain-Secret7\n[Network2Server]\nPwd=other-copy\n");
    TakeMessages();
    LoadSettings(); // no save follows: a headless station may never save
    EXPECT_EQ(Get("Pwd"), "plain-Secret7");
    // LoadSettings alone must have rewritten the file. The whole text is searched, so a clear copy
    // left anywhere else in it would be found too.
    std::string text = ReadAll(Settings_FilePath());
    EXPECT_EQ(text.find("plain-Secret7"), std::string::npos) << text;
    char stored[200];
    IniReadString(Settings_FilePath(), "Network1Server", "Pwd", "", stored, sizeof stored);
    EXPECT_EQ(std::string(stored).rfind("PROT1:", 0), 0u) << stored;
    EXPECT_NE(text.find("Pwd=other-copy\n"), std::string::npos); // another instance's section is its own
    // The load may report what it did, but no message may contain the password.
    for (const std::string &m : TakeMessages())
        EXPECT_EQ(m.find("plain-Secret7"), std::string::npos) << m;
    // Reading it again changes nothing more.
    LoadSettings();
    EXPECT_EQ(Get("Pwd"), "plain-Secret7");
    // A value that is already protected is left as it is: the same text, not protected a second
    // time or anew.
    EXPECT_EQ(ReadAll(Settings_FilePath()), text);
    // The printed settings show it only protected.
    std::string printed = Settings_EffectiveText();
    EXPECT_EQ(printed.find("plain-Secret7"), std::string::npos);
    // The printed line carries the very text stored in the file, so the output can be compared
    // with it directly.
    EXPECT_NE(printed.find(std::string("Pwd=") + stored + "\n"), std::string::npos);
}

TEST_F(SettingsTest, EverySecretTypedInClearIsSealedAndTheMessageNamesItsKey)
{
    WriteIni("[Network1Server]\nPwd=adm1n\nIcecastPwd=ice-pw\nUserSecrets=Redozo:three word secret\n"
             "[Network1Client]\nLoginSecret=three word secret\n");
    TakeMessages();
    LoadSettings();
    const struct {
        const char *section, *key, *clear;
    } keys[] = {{"Network1Server", "Pwd", "adm1n"},
                {"Network1Server", "IcecastPwd", "ice-pw"},
                {"Network1Server", "UserSecrets", "Redozo:three word secret"},
                {"Network1Client", "LoginSecret", "three word secret"}};
    const std::vector<std::string> msgs = TakeMessages();
    const std::string text = ReadAll(Settings_FilePath());
    EXPECT_EQ(text.find("adm1n"), std::string::npos);
    EXPECT_EQ(text.find("three word"), std::string::npos);
    for (const auto &k : keys) {
        EXPECT_EQ(Get(k.key), k.clear);
        char stored[SECRET_TEXT_MAX];
        IniReadString(Settings_FilePath(), k.section, k.key, "", stored, sizeof stored);
        EXPECT_EQ(std::string(stored).rfind("PROT1:", 0), 0u) << k.key;
        const std::string said = std::string("Settings: the clear-text ") + k.key + " in [" + k.section +
                                 "] is now stored protected.";
        int n = 0;
        for (const std::string &m : msgs)
            n += m == said;
        EXPECT_EQ(n, 1) << said;
    }
}

TEST_F(SettingsTest, ReadOnlyLoadAndPrintChangeNothingOnDisk)
{
    const std::string ini = "[Network1Server]\nPwd=plain-Secret7\n[Network1Client]\nLoginSecret=desk secret\n";
    WriteIni(ini);
    struct stat before;
    ASSERT_EQ(stat(Settings_FilePath(), &before), 0);
    const std::string key = std::string(Settings_Folder()) + "Dalvenor.key";
    Settings_SetReadOnly(1);
    TakeMessages();
    LoadSettings();
    const std::string printed = Settings_EffectiveText();
    EXPECT_EQ(SaveSettings(), 0);
    Settings_SetReadOnly(0);
    struct stat after;
    ASSERT_EQ(stat(Settings_FilePath(), &after), 0);
    EXPECT_EQ(ReadAll(Settings_FilePath()), ini);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_NE(access(key.c_str(), F_OK), 0) << "no key file is made by a printing command";
    EXPECT_EQ(Get("Pwd"), "plain-Secret7"); // in use as read
    EXPECT_EQ(printed.find("plain-Secret7"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("desk secret"), std::string::npos);
    int told = 0;
    for (const std::string &m : TakeMessages())
        told += m.find("Settings: Pwd in [Network1Server] is clear text in the file") == 0;
    EXPECT_EQ(told, 1);
    // With a key file there, the printed text shows the value sealed, as the file will hold it.
    LoadSettings(); // seals for real and makes the key
    const std::string sealedFile = ReadAll(Settings_FilePath());
    WriteIni(ini);
    Settings_SetReadOnly(1);
    LoadSettings();
    const std::string printed2 = Settings_EffectiveText();
    Settings_SetReadOnly(0);
    EXPECT_EQ(ReadAll(Settings_FilePath()), ini);
    EXPECT_NE(printed2.find("Pwd=PROT1:"), std::string::npos) << printed2;
    EXPECT_NE(printed2.find("LoginSecret=PROT1:"), std::string::npos);
    EXPECT_NE(sealedFile.find("Pwd=PROT1:"), std::string::npos);
}

TEST_F(SettingsTest, AValueSealedUnderALostKeySaysWhyItCannotBeOpened)
{
    WriteIni("[Network1Server]\nPwd=adm1n\n");
    LoadSettings(); // sealed, key made
    const std::string key = std::string(Settings_Folder()) + "Dalvenor.key";
    const struct {
        int size; // of the key file left; -1 none
        const char *why;
    } cases[] = {{0, "is empty or cut short (a full disk?)"}, {7, "is empty or cut short"}, {-1, "is missing"}};
    const std::string sealed = ReadAll(Settings_FilePath());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        unlink(key.c_str());
        if (c.size >= 0)
            std::ofstream(key, std::ios::binary) << std::string((size_t)c.size, 'k');
        WriteIni(sealed);
        TakeMessages();
        LoadSettings();
        EXPECT_EQ(Get("Pwd"), "");
        int n = 0;
        for (const std::string &m : TakeMessages())
            n += m.find("Settings: the sealed Pwd in [Network1Server] cannot be opened: the key file Dalvenor.key " +
                        std::string(c.why)) == 0;
        EXPECT_EQ(n, 1);
        EXPECT_EQ(ReadAll(Settings_FilePath()), sealed); // kept as it is
    }
}

TEST_F(SettingsTest, EffectiveTextHoldsEveryKeyOfThisInstance)
{
    // Index 1 owns the sections numbered 2, so the [Keyer1] entry in the file below is foreign to
    // it and must not be printed.
    InstanceIndex = 1;
    WriteIni("[Keyer2]\nTxHangTime_ms=3000000\n[Keyer1]\nTxHangTime_ms=7\n");
    LoadSettings();
    std::string printed = Settings_EffectiveText();
    IniDocument doc;
    Ini_Parse(printed.data(), printed.size(), &doc);
    // The printed text has to be a valid INI file itself, without a line its own reader rejects.
    EXPECT_EQ(doc.badLines, 0);
    // The fallback of 0 differs from the expected number, so a missing key cannot pass as a
    // correct value. The file says 3000000; the output shows the limit that replaced it.
    EXPECT_EQ(IniDoc_GetInt(doc, "Keyer2", "TxHangTime_ms", 0), 10000); // the value in use
    EXPECT_FALSE(IniDoc_HasKey(doc, "Keyer1", "TxHangTime_ms"));
    EXPECT_FALSE(IniDoc_HasKey(doc, "About", "1"));
    // Samples from six different sections, so that a section left out of the output is noticed.
    const char *some[][2] = {{"Keyer2", "AudioSidetone_Hz"}, {"Keyer2", "Memory6"}, {"RigControl2", "RejectMessagesInLog"},
                             {"Network2", "Functionality"}, {"Network2Client", "RemoteServerIP"},
                             {"Network2Server", "Pwd"}, {"Keyer2MainWindow", "ColourScheme"}};
    for (auto &k : some)
        EXPECT_TRUE(IniDoc_HasKey(doc, k[0], k[1])) << k[0] << "/" << k[1];
    // This key is not in the file at all: 700 is the default of index 1 (650 + 50), which shows
    // that defaults are printed too.
    EXPECT_EQ(IniDoc_GetInt(doc, "Keyer2", "AudioSidetone_Hz", 0), 700);
}

} // namespace
