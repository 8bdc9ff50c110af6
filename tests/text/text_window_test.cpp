// Bounded appending through a TextWindow: cutting, termination, and that no
// byte past the window's end is ever touched.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "text/text.h"

namespace {

constexpr size_t kArena = 64;  // backing store; the window covers only its start
constexpr char kGuard = '#';   // bytes outside the window must keep this

// A window over the first `size` bytes of an arena pre-filled with guard bytes.
class WindowTest : public ::testing::Test {
protected:
    char arena[kArena];
    size_t size = 0;
    TextWindow w{};

    void Open(size_t n)
    {
        memset(arena, kGuard, sizeof arena);
        size = n;
        w = Text_Window(arena, n);
    }
    std::string Text() const { return std::string(arena); }
    void ExpectGuardIntact() const
    {
        for (size_t i = size; i < kArena; i++) {
            ASSERT_EQ(arena[i], kGuard) << "byte " << i << " past the window was written";
        }
    }
    // The cursor sits on the text's terminator and never reaches end.
    void ExpectCursorOnTerminator() const
    {
        ASSERT_LT(w.cursor, w.end);
        EXPECT_EQ(*w.cursor, 0);
        EXPECT_EQ(static_cast<size_t>(w.cursor - arena), strlen(arena));
    }
};

TEST_F(WindowTest, OpeningTerminatesAndZeroSizeWritesNothing)
{
    Open(5);
    EXPECT_EQ(arena[0], 0);
    ExpectGuardIntact();

    Open(0);
    EXPECT_EQ(arena[0], kGuard);
    EXPECT_EQ(Text_Append(&w, "x"), 0);
    EXPECT_EQ(Text_AppendChar(&w, 'x'), 0);
    EXPECT_EQ(Text_Format(&w, "%d", 1), 0);
    EXPECT_EQ(Text_PadTo(&w, 3), 0);
    ExpectGuardIntact();
}

struct AppendCase {
    size_t size;
    const char *first;
    const char *second;
    const char *expect;
    int second_count;
};

TEST_F(WindowTest, AppendCutsSilentlyAndStaysTerminated)
{
    const AppendCase cases[] = {
        {4, "", "abcdef", "abc", 3},   // six characters into 4 bytes: three and a terminator
        {1, "", "abc", "", 0},         // only room for the terminator
        {2, "", "abc", "a", 1},
        {8, "abc", "def", "abcdef", 3},
        {6, "abc", "defgh", "abcde", 2}, // second append is cut
        {6, "abcdefgh", "xy", "abcde", 0},
        {8, "abc", nullptr, "abc", 0}, // no text appends nothing
    };
    for (const AppendCase &c : cases) {
        SCOPED_TRACE(std::string("size ") + std::to_string(c.size) + " second " + (c.second ? c.second : "null"));
        Open(c.size);
        Text_Append(&w, c.first);
        EXPECT_EQ(Text_Append(&w, c.second), c.second_count);
        EXPECT_EQ(Text(), c.expect);
        ExpectCursorOnTerminator();
        ExpectGuardIntact();
    }
}

TEST_F(WindowTest, AppendCharNeedsTwoBytesAndRejectsZero)
{
    Open(3);
    EXPECT_EQ(Text_AppendChar(&w, 'a'), 1);
    EXPECT_EQ(Text_AppendChar(&w, 'b'), 1);
    EXPECT_EQ(Text_AppendChar(&w, 'c'), 0); // one byte left: nothing
    EXPECT_EQ(Text(), "ab");
    ExpectCursorOnTerminator();
    ExpectGuardIntact();

    Open(8);
    EXPECT_EQ(Text_AppendChar(&w, 0), 0);
    EXPECT_EQ(w.cursor, arena);
    EXPECT_EQ(Text_AppendChar(&w, '\xE4'), 1); // 8-bit text passes unchanged
    EXPECT_EQ(Text(), "\xE4");
}

struct AppendNCase {
    size_t size;
    const char *text;
    int n;
    int result;
    const char *expect;
};

TEST_F(WindowTest, AppendNReportsWhetherAllNFit)
{
    const AppendNCase cases[] = {
        {16, "abcdef", 3, 1, "abc"},
        {16, "abcdef", 6, 1, "abcdef"},
        {16, "abc", 5, 0, "abc"},   // text ended first
        {4, "abcdef", 5, 0, "abc"}, // window ended first
        {4, "abcdef", 3, 1, "abc"}, // exactly fills the window
        {16, "abc", 0, 1, ""},
    };
    for (const AppendNCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n) + " size " + std::to_string(c.size));
        Open(c.size);
        EXPECT_EQ(Text_AppendN(&w, c.text, c.n), c.result);
        EXPECT_EQ(Text(), c.expect);
        ExpectCursorOnTerminator();
        ExpectGuardIntact();
    }
}

TEST_F(WindowTest, FormatCutsAndMovesCursorToTerminator)
{
    Open(8);
    EXPECT_EQ(Text_Format(&w, "%d-%s", 42, "abc"), 6);
    EXPECT_EQ(Text_Format(&w, "%s", "xyz"), 1); // only "x" fits
    EXPECT_EQ(Text(), "42-abcx");
    ExpectCursorOnTerminator();
    ExpectGuardIntact();
    // Nothing more fits: the text stays as it is.
    EXPECT_EQ(Text_Format(&w, "%s", "more"), 0);
    EXPECT_EQ(Text(), "42-abcx");
    ExpectCursorOnTerminator();

    // A zero character ends the text; the cursor stops at the first terminator.
    Open(16);
    EXPECT_EQ(Text_Format(&w, "ab%ccd", 0), 2);
    EXPECT_EQ(w.cursor, arena + 2);
    Text_Append(&w, "Z");
    EXPECT_EQ(Text(), "abZ");
    ExpectGuardIntact();
}

struct PadCase {
    size_t size;
    const char *at_cursor; // text already written at the cursor (not appended)
    int n;
    const char *expect;
    int result;
};

TEST_F(WindowTest, PadToPadsOrCutsTheTextAtTheCursor)
{
    const PadCase cases[] = {
        {16, "", 4, "    ", 4},
        {16, "ab", 5, "ab   ", 5},
        {16, "abcdef", 3, "abc", 3},
        {16, "abc", 3, "abc", 3},
        {5, "", 10, "    ", 4},      // the window ends earlier
        {5, "ab", 10, "ab  ", 4},
        {16, "abc", 0, "", 0},
    };
    for (const PadCase &c : cases) {
        SCOPED_TRACE(std::string("'") + c.at_cursor + "' to " + std::to_string(c.n));
        Open(c.size);
        memcpy(arena, c.at_cursor, strlen(c.at_cursor) + 1);
        EXPECT_EQ(Text_PadTo(&w, c.n), c.result);
        EXPECT_EQ(Text(), c.expect);
        ExpectCursorOnTerminator();
        ExpectGuardIntact();
    }
    // Columns: a field, padded, then the next field follows it.
    Open(32);
    Text_Append(&w, "id");
    Text_PadTo(&w, 3);
    Text_Append(&w, "x");
    EXPECT_EQ(Text(), "id   x");
}

TEST_F(WindowTest, AppendIntCoversSignAndRange)
{
    const struct {
        int64_t value;
        const char *expect;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-12, "-12"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        Open(32);
        EXPECT_EQ(Text_AppendInt(&w, c.value), static_cast<int>(strlen(c.expect)));
        EXPECT_EQ(Text(), c.expect);
    }
    Open(4);
    EXPECT_EQ(Text_AppendInt(&w, -12345), 3);
    EXPECT_EQ(Text(), "-12");
    ExpectGuardIntact();
}

TEST_F(WindowTest, AppendHexGivesNUpperCaseDigits)
{
    const struct {
        uint64_t value;
        int n;
        const char *expect;
    } cases[] = {
        {0xABCD, 4, "ABCD"},
        {0x12, 4, "0012"},
        {0x1F, 1, "F"},     // only the low 4n bits
        {0xDEADBEEF, 0, ""},
        {0xFEDCBA9876543210ull, 16, "FEDCBA9876543210"},
        {0x1, 17, "00000000000000001"},
    };
    for (const auto &c : cases) {
        Open(32);
        EXPECT_EQ(Text_AppendHex(&w, c.value, c.n), static_cast<int>(strlen(c.expect)));
        EXPECT_EQ(Text(), c.expect);
    }
    Open(3);
    EXPECT_EQ(Text_AppendHex(&w, 0xABCD, 4), 2);
    EXPECT_EQ(Text(), "AB");
    ExpectGuardIntact();
}

TEST_F(WindowTest, SeekEndContinuesAfterTextWrittenAtTheCursor)
{
    Open(16);
    Text_Append(&w, "ab");
    memcpy(w.cursor, "cde", 4);
    EXPECT_EQ(Text_SeekEnd(&w.cursor), 3);
    Text_Append(&w, "f");
    EXPECT_EQ(Text(), "abcdef");

    const char *p = "xyz";
    EXPECT_EQ(Text_SeekEnd(&p), 3);
    EXPECT_EQ(*p, 0);
}

} // namespace
