// COM-port names, device-name comparison, system error texts and the small
// helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/utl.h"

namespace {

// The expected value is the port number, or -1 for a text that names no COM port.
struct PortNumberCase {
    const char *text;
    int expected;
};

// The prefix counts in either case, but digits must follow it at once: "COM 3" and "COM-3" give
// -1. A space, colon or parenthesis ends the number, a letter spoils it, and leading zeros drop
// out, so "COM007" gives 7.
const PortNumberCase kPortNumberCases[] = {
    {"COM12 (USB Serial Port)", 12},
    {"com3:", 3},
    {"COM3x", -1},
    {"NONE", -1},
    {"COM1", 1},
    {"Com7(", 7},
    {"COM007", 7},
    {"COM", -1},
    {"COM 3", -1},
    {"COM-3", -1},
    {"XCOM3", -1},
    {"", -1},
    {"COM99999999999999999999", -1}, // no overflow into a small number
    {"/dev/ttyS0", -1},
};

TEST(UtlComPort, ParseComPortNumber)
{
    for (const PortNumberCase &c : kPortNumberCases)
        EXPECT_EQ(ParseComPortNumber(c.text), c.expected) << c.text;
    // Null stands outside the table because the loop also prints each text.
    EXPECT_EQ(ParseComPortNumber(nullptr), -1);
}

TEST(UtlComPort, SameComPort)
{
    // A match returns the shared port number, not a plain flag.
    EXPECT_EQ(SameComPort("COM3", "com3 (USB Serial Port)"), 3);
    EXPECT_EQ(SameComPort("COM3", "COM4"), -1);
    EXPECT_EQ(SameComPort("COM3", "COM33"), -1);
    // Both names parse to -1 here, and that equality must not count as a match.
    EXPECT_EQ(SameComPort("NONE", "NONE"), -1);
    EXPECT_EQ(SameComPort(nullptr, "COM1"), -1);
}

// A folder of its own below the build's test folder (or /tmp).
std::filesystem::path MakeTempDir(const char *tag)
{
    const char *base = getenv("DALVENOR_TEST_TMP");
    // The pointer is tested before its first character, so an unset and an empty variable both
    // lead to /tmp.
    std::filesystem::path root = base && base[0] ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = (root / (std::string(tag) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer.
    // It returns null on failure, which becomes an empty path.
    char *made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

TEST(UtlComPort, SameComDeviceComparesThePathBeforeTheDescription)
{
    EXPECT_EQ(UTL_SameComDevice("/dev/ttyUSB0", "/dev/ttyUSB0 (FT232R USB UART)"), 1);
    // Only the part before the description decides.
    EXPECT_EQ(UTL_SameComDevice("/dev/ttyUSB0 (A)", "/dev/ttyUSB0 (B)"), 1);
    EXPECT_EQ(UTL_SameComDevice("sim:/tmp/x.sock", "sim:/tmp/x.sock"), 1);
    EXPECT_EQ(UTL_SameComDevice("/dev/ttyUSB0", "/dev/ttyUSB1"), 0);
    // One name is the beginning of the other, so a comparison limited to the shorter length would
    // wrongly match.
    EXPECT_EQ(UTL_SameComDevice("/dev/ttyUSB1", "/dev/ttyUSB10"), 0);
    EXPECT_EQ(UTL_SameComDevice("", ""), 0);
    EXPECT_EQ(UTL_SameComDevice(nullptr, "/dev/ttyS0"), 0);
    EXPECT_EQ(UTL_SameComDevice("sim:/a", "sim:/b"), 0);
}

TEST(UtlComPort, SameComDeviceFollowsLinks)
{
    // Stand-ins for /dev/ttyUSB0 and its /dev/serial/by-id link; plain files,
    // so no device is involved.
    std::filesystem::path dir = MakeTempDir("utl-samedev");
    // With an empty path the files below would land in the current directory, so the test stops
    // here.
    ASSERT_FALSE(dir.empty());
    // The temporary stream creates the file and closes it at the end of the statement.
    std::ofstream(dir / "ttyUSB0") << "";
    std::ofstream(dir / "ttyUSB1") << "";
    std::filesystem::create_directories(dir / "by-id");
    // A relative link target is resolved from the link's own folder, so this leads from by-id back
    // up to dir/ttyUSB0.
    std::filesystem::create_symlink("../ttyUSB0", dir / "by-id" / "usb-FTDI_FT232R-if00-port0");
    std::string dev0 = (dir / "ttyUSB0").string();
    std::string dev1 = (dir / "ttyUSB1").string();
    std::string link = (dir / "by-id" / "usb-FTDI_FT232R-if00-port0").string();
    // The description has to be cut off before the path can be resolved on disk.
    EXPECT_EQ(UTL_SameComDevice(link.c_str(), (dev0 + " (FT232R USB UART)").c_str()), 1);
    EXPECT_EQ(UTL_SameComDevice(link.c_str(), dev1.c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST(UtlSystemErrorText, KnownAndUnknownCodes)
{
    char text[256];
    EXPECT_STREQ(SystemErrorText(ENOENT, text, sizeof text), strerror(ENOENT));
    EXPECT_STRNE(text, "");
    EXPECT_EQ(strchr(text, '\n'), nullptr);
    EXPECT_STREQ(SystemErrorText(99999, text, sizeof text), "unknown error #99999");
    EXPECT_STREQ(SystemErrorText(-5, text, sizeof text), "unknown error #-5");
    // The code must keep the full width of a long; narrowed to a 32-bit int, a 64-bit LONG_MAX
    // would print as -1.
    EXPECT_STREQ(SystemErrorText(LONG_MAX, text, sizeof text),
                 ("unknown error #" + std::to_string(LONG_MAX)).c_str());
}

TEST(UtlSystemErrorText, CutsToTheBuffer)
{
    // Five bytes hold four characters and the terminator.
    char text[5];
    SystemErrorText(ENOENT, text, sizeof text);
    EXPECT_EQ(strlen(text), 4u);
    EXPECT_EQ(strncmp(text, strerror(ENOENT), 4), 0);
    SystemErrorText(99999, text, sizeof text);
    EXPECT_STREQ(text, "unkn");
}

TEST(UtlSmall, ClampInt)
{
    struct {
        int value, min, max, expected;
    } cases[] = {
        {5, 0, 10, 5}, {-1, 0, 10, 0}, {11, 0, 10, 10}, {INT_MIN, -3, 3, -3}, {INT_MAX, -3, 3, 3},
        {5, 7, 3, 3}, // min above max: raised to min, then lowered to max
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClampInt(c.value, c.min, c.max), c.expected) << c.value << " " << c.min << " " << c.max;
}

TEST(UtlSmall, IntToText)
{
    EXPECT_STREQ(IntToText(0), "0");
    EXPECT_STREQ(IntToText(-123), "-123");
    // LONG_MIN has no positive counterpart in a long, so simply negating it before printing the
    // digits would overflow.
    EXPECT_STREQ(IntToText(LONG_MIN), std::to_string(LONG_MIN).c_str());
    EXPECT_STREQ(IntToText(LONG_MAX), std::to_string(LONG_MAX).c_str());
}

} // namespace
