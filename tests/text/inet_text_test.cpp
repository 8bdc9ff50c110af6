// The shared codecs below the network: the traffic dump and the masking of
// a query value. Every windowed call runs over an arena of guard bytes, so a
// write past the stated bound fails the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text/inet_text.h"
#include "text/guard_arena.h"

namespace {

using testarena::Arena;
using testarena::kArena;
using testarena::kGuard;

std::string Dump(const std::string &data, int size)
{
    Arena a;
    INET_HexDump(a.buf, size, data.data(), (int)data.size());
    a.ExpectUntouchedFrom((size_t)size);
    return a.Text();
}

// ---------------------------------------------------------------- hex dump

TEST(HexDump, ShowsTextControlsAndHexRuns)
{
    struct Case {
        const char *name;
        std::string data;
        const char *want;
    } cases[] = {
        {"request with CR LF and binary tail", std::string("GET /\r\n\x01\x02", 9), "[0009] GET /\\r\\n<0102>"},
        {"empty block", "", "[0000] "},
        {"hex run closed by text", std::string("\x00\x1F" "A", 3), "[0003] <001F>A"},
        {"hex run closed by line end", "\x05\n\x06", "[0003] <05>\\n<06>"},
        {"blank and DEL are shown as they are", " \x7F", "[0002]  \x7F"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Dump(c.data, 100), c.want) << c.name;
    }
}

TEST(HexDump, HighBytesFormOneRun)
{
    std::string data;
    for (int b = 0x80; b <= 0xFF; b++) {
        data += (char)b;
    }
    std::string want = "[0080] <";
    for (int b = 0x80; b <= 0xFF; b++) {
        char h[3];
        snprintf(h, sizeof h, "%02X", b);
        want += h;
    }
    want += ">";
    EXPECT_EQ(Dump(data, 1000), want);
}

TEST(HexDump, LongBlockIsCutAndMarked)
{
    std::string data(2000, 'x');
    data[1000] = '\x01';
    std::string d = Dump(data, INET_HEXDUMP_TRAFFIC_SIZE);
    EXPECT_EQ(d.compare(0, 7, "[07D0] "), 0) << d;
    EXPECT_EQ(d.substr(d.size() - 2), "..") << d;
    EXPECT_LE(d.size(), (size_t)INET_HEXDUMP_TRAFFIC_SIZE - 1);
    // The dump stops only when the reserve is reached, so little room is wasted.
    EXPECT_GE(d.size(), (size_t)INET_HEXDUMP_TRAFFIC_SIZE - 1 - INET_HEXDUMP_RESERVE);

    std::string binary(2000, '\x01');
    d = Dump(binary, INET_HEXDUMP_TRAFFIC_SIZE);
    EXPECT_EQ(d.substr(d.size() - 3), ">..") << "the open run is closed before the cut mark";
}

TEST(HexDump, MarksACutOnlyWhenBytesAreLeftOut)
{
    // A window of size S takes text bytes while more than the reserve is left
    // before its last usable byte: S - 1 - 7 (header) - RESERVE of them.
    const int size = 40;
    const int fits = size - 1 - 7 - INET_HEXDUMP_RESERVE;
    std::string exact(fits, 'a');
    EXPECT_EQ(Dump(exact, size), "[0018] " + exact);
    std::string one_more(fits + 1, 'a');
    EXPECT_EQ(Dump(one_more, size), "[0019] " + exact + "..");
}

TEST(HexDump, SmallWindowsStayTerminatedAndInBounds)
{
    const std::string data("ab\x01\r\n\xFFxyz", 9);
    for (int size = 0; size <= 30; size++) {
        SCOPED_TRACE(size);
        Arena a;
        INET_HexDump(a.buf, size, data.data(), (int)data.size());
        a.ExpectUntouchedFrom((size_t)size);
        if (size > 0) {
            ASSERT_LE(strnlen(a.buf, (size_t)size), (size_t)size - 1) << "terminated inside the window";
            size_t header = std::min<size_t>(7, (size_t)size - 1); // the header is cut like any text
            EXPECT_EQ(std::string(a.buf).substr(0, header), std::string("[0009] ").substr(0, header));
        }
    }
}

TEST(HexDump, LengthAboveFourDigitsIsShownInFull)
{
    std::vector<char> big(0x12345, 'q');
    char out[64];
    INET_HexDump(out, sizeof out, big.data(), (int)big.size());
    EXPECT_EQ(std::string(out).compare(0, 8, "[12345] "), 0) << out;
}

// ---------------------------------------------------------------- masking

TEST(MaskQueryValue, LeavesOutTheWholeValue)
{
    const struct {
        const char *in, *out;
    } rows[] = {
        {"/?pwd=x", "/?pwd="},
        {"/?pwd=my+secret+words", "/?pwd="},
        {"/?pwd=a:b;c&user=u", "/?pwd=&user=u"},
        {"/?pwd=a?b=c&call=k", "/?pwd=&call=k"},
        {"/?pwd=open%20sesame HTTP/1.1\r\n", "/?pwd= HTTP/1.1\r\n"},
        {"/?pwd=abc#frag", "/?pwd=#frag"},
        {"/?user=a&pwd=secret&call=b", "/?user=a&pwd=&call=b"},
        {"/?p%77d=s+t", "/?p%77d="},
        {"/?pwdx=s+t", "/?pwdx=s+t"},
        {"/pwd=s", "/pwd=s"},
        {"/?pwd", "/?pwd"},
        {"Referer: h/?pwd=a+b c\r\n", "Referer: h/?pwd= c\r\n"},
    };
    for (const auto &r : rows) {
        uint8_t out[128];
        const int n = INET_MaskQueryValue((const uint8_t *)r.in, (int)strlen(r.in), out, (int)sizeof out, "pwd");
        EXPECT_EQ(std::string((const char *)out, (size_t)n), r.out) << r.in;
    }
}

} // namespace
