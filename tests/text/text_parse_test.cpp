// Number formatting and parsing: fixed-width decimal, hex digits, integer and
// IPv4 parsing with their consumption counts and cursor positions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "text/text.h"

namespace {

// Each test walks a table of inputs through one of the number routines and checks the value
// together with what the routine wrote or how far it read. Output buffers are filled with a marker
// first, so a write outside the permitted bytes, or on a refused call, shows up. Parsers report
// progress in two ways: Text_ParseInt returns a count, while the others move the caller's cursor.
// Either way, zero progress is what separates "no number" from a real 0.
struct DecCase {
    uint64_t value;
    int size;
    int width;
    const char *expect; // nullptr: nothing written
};

// A positive width is exact: shorter numbers get blanks in front and longer ones are refused. Zero
// or a negative width means the natural length. The size includes the terminator, so 42 at width 5
// needs 6 bytes and fails with 5. At most 15 digits are accepted, however large the buffer is.
TEST(TextUIntToDec, WidthAndBufferRules)
{
    const DecCase cases[] = {
        {42, 16, 5, "   42"},
        {42, 16, 0, "42"},
        {42, 16, -3, "42"},
        {0, 16, 0, "0"},
        {123456, 16, 3, nullptr},   // six digits do not fit width 3
        {123456, 16, 6, "123456"},
        {42, 6, 5, "   42"},        // exactly width plus terminator
        {42, 5, 5, nullptr},        // no room for the terminator
        {12345, 5, 0, nullptr},     // natural width needs 6 bytes
        {999999999999999ull, 16, 0, "999999999999999"},
        {1000000000000000ull, 32, 0, nullptr}, // 16 digits: beyond the limit
    };
    for (const DecCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " width " + std::to_string(c.width) + " size " +
                     std::to_string(c.size));
        char buf[32];
        memset(buf, '#', sizeof buf);
        int r = Text_UIntToDec(c.value, buf, c.size, c.width);
        if (c.expect) {
            EXPECT_EQ(r, static_cast<int>(strlen(c.expect)));
            EXPECT_STREQ(buf, c.expect);
        } else {
            // A refused call returns 0 and leaves the buffer as it was, without even a terminator,
            // so a caller must check the result before using the text.
            EXPECT_EQ(r, 0);
            EXPECT_EQ(buf[0], '#');
        }
        // Bytes from the given size onward must keep their marker, also when the call succeeds.
        for (int i = c.size; i < static_cast<int>(sizeof buf); i++) {
            ASSERT_EQ(buf[i], '#') << "wrote past size at " << i;
        }
    }
}

// Larger arguments are cut down, not rejected: 0x2F keeps its low four bits, 15, and gives F, and
// 0x1FF keeps its low byte. Three bytes of output hold two digits and the terminator.
TEST(TextHex, DigitsAndByteToHex)
{
    EXPECT_EQ(Text_HexDigit(0), '0');
    EXPECT_EQ(Text_HexDigit(9), '9');
    EXPECT_EQ(Text_HexDigit(10), 'A');
    EXPECT_EQ(Text_HexDigit(0x2F), 'F'); // low four bits only
    char out[3];
    EXPECT_STREQ(Text_ByteToHex(0x0A, out), "0A");
    EXPECT_STREQ(Text_ByteToHex(0x1FF, out), "FF");
    EXPECT_STREQ(Text_ByteToHex(0x00, out), "00");
}

struct IntCase {
    const char *text;
    int value;
    int consumed;
};

// The count covers everything up to the last digit: "  -12x" is two blanks, a sign and two digits,
// so 5. Values out of range stop at INT_MAX or INT_MIN, yet the remaining digits are still
// consumed, so a caller that continues behind the number does not land in the middle of it.
TEST(TextParseInt, ValueAndConsumptionCount)
{
    const IntCase cases[] = {
        {"  -12x", -12, 5},  // blanks and sign count
        {"+7", 7, 2},
        {"\t 3;", 3, 3},
        {"0042", 42, 4},
        {"abc", 0, 0},
        {"", 0, 0},
        {"  -", 0, 0},       // a sign without digits is no number
        {"- 5", 0, 0},
        {"2147483647", INT_MAX, 10},
        {"-2147483648", INT_MIN, 11},
        {"99999999999999999999", INT_MAX, 20}, // clamped, all digits consumed
        {"-99999999999", INT_MIN, 12},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // The preset differs from every expected value, which proves that a failed parse stores 0
        // and does not leave the variable alone.
        int v = 12345;
        EXPECT_EQ(Text_ParseInt(c.text, &v), c.consumed);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(Text_ToInt(c.text), c.value);
    }
}

// Stricter than Text_ParseInt: leading blanks and a plus sign are not accepted. A minus is taken
// only with a digit behind it, so "-x" returns 0 with the cursor still on the minus.
TEST(TextReadInt, NoBlankSkippingAndLoneMinusStays)
{
    const struct {
        const char *text;
        int value;
        const char *rest;
    } cases[] = {
        {"-34z", -34, "z"},
        {"17", 17, ""},
        {" 5", 0, " 5"},
        {"+5", 0, "+5"},
        {"-x", 0, "-x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(Text_ReadInt(&p), c.value);
        EXPECT_STREQ(p, c.rest);
    }
}

// The second argument caps the digits read: "FFFF" with 2 gives 0xFF and leaves "FF" for the next
// call. The result alone cannot tell "no digits" from zero; the unmoved cursor can.
TEST(TextParseHex, DigitLimitAndEitherCase)
{
    const struct {
        const char *text;
        int n;
        uint32_t value;
        const char *rest;
    } cases[] = {
        {"1aF;", 8, 0x1AF, ";"},
        {"FFFF", 2, 0xFF, "FF"},
        {"g1", 4, 0, "g1"},
        {"12", 0, 0, "12"},
        {"DEADBEEF", 8, 0xDEADBEEF, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(Text_ParseHex(&p, c.n), c.value);
        EXPECT_STREQ(p, c.rest);
    }
}

struct IpCase {
    const char *text;
    int filled;
    uint8_t bytes[4]; // unfilled bytes keep the preset 0xEE
    const char *rest;
};

// Parsing stops at the first part that does not fit, and the count says how many bytes are valid.
// In "10.0.x" the second dot stays unread because no digit follows it. Parts above 255 are not
// refused but wrap: 300 - 256 = 44, and the count is still 4. A leading blank is skipped, a
// trailing one is left.
TEST(TextParseIPv4, FillsBytesAndStopsAtTheRightPlace)
{
    const IpCase cases[] = {
        {"192.168.1.20:7355", 4, {192, 168, 1, 20}, ":7355"},
        {"localhost", 4, {127, 0, 0, 1}, ""},
        {"localhost:7355", 4, {127, 0, 0, 1}, ":7355"},
        {"localhostx", 0, {0xEE, 0xEE, 0xEE, 0xEE}, "localhostx"}, // not the token
        {"10.0", 2, {10, 0, 0xEE, 0xEE}, ""},
        {"10.0.x", 2, {10, 0, 0xEE, 0xEE}, ".x"},
        {"1.2.3.4.5", 4, {1, 2, 3, 4}, ".5"},
        {"300.1.2.3", 4, {44, 1, 2, 3}, ""}, // low byte of 300
        {"abc", 0, {0xEE, 0xEE, 0xEE, 0xEE}, "abc"},
        {" 8.8.4.4 ", 4, {8, 8, 4, 4}, " "},
    };
    for (const IpCase &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[4];
        memset(out, 0xEE, sizeof out);
        const char *p = c.text;
        EXPECT_EQ(Text_ParseIPv4(&p, out), c.filled);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(out[i], c.bytes[i]) << "byte " << i;
        }
        EXPECT_STREQ(p, c.rest);
    }
}

} // namespace
