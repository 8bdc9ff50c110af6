// Scanning, matching, comparison, character classes, bounded copy and search.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "text/text.h"

namespace {

// A cursor call's result and where it left the cursor.
struct CursorCase {
    const char *text;
    // Null for calls that take nothing but the cursor.
    const char *arg;
    // The number of characters passed for most of these calls, but just 1 or 0 for
    // Text_MatchToken.
    int result;
    const char *rest;
};

TEST(TextScan, SkipBlanksAndMatchChar)
{
    // One cursor runs through the whole test, so each step starts where the previous one left off.
    const char *p = " \t x";
    EXPECT_EQ(Text_SkipBlanks(&p), 3);
    EXPECT_STREQ(p, "x");
    EXPECT_EQ(Text_SkipBlanks(&p), 0);

    EXPECT_EQ(Text_MatchChar(&p, 'y'), 0);
    EXPECT_STREQ(p, "x");
    EXPECT_EQ(Text_MatchChar(&p, 'x'), 1);
    // The cursor is on the terminator now and the character asked for is equal to it. Accepting
    // that would move the cursor beyond the end of the text.
    EXPECT_EQ(Text_MatchChar(&p, 0), 0); // the terminator is never consumed
    EXPECT_EQ(*p, 0);
}

// The count includes both quotes. A backslash takes the next character with it, so "a\"b" counts 6
// and its inner quote does not end the text. Without a closing quote the call returns 0 and puts
// the cursor back at the start.
TEST(TextScan, SkipQuotedHonoursEscapes)
{
    const CursorCase cases[] = {
        {"\"abc\" rest", nullptr, 5, " rest"},
        {"\"a\\\"b\" x", nullptr, 6, " x"},    // "a\"b": the escaped quote stays inside
        {"\"\"x", nullptr, 2, "x"},
        {"\"a\\\\\" x", nullptr, 5, " x"},     // "a\\": escaped backslash, then the closing quote
        {"\"abc", nullptr, 0, "\"abc"},        // no closing quote
        {"\"a\\\"", nullptr, 0, "\"a\\\""},    // only an escaped quote
        {"\"a\\", nullptr, 0, "\"a\\"},        // backslash at the end must not run past it
        {"abc\"", nullptr, 0, "abc\""},        // no opening quote
    };
    for (const CursorCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(Text_SkipQuoted(&p), c.result);
        EXPECT_STREQ(p, c.rest);
    }
}

// The second argument is a set of characters, and the first one found in the text ends the skip:
// "a;b,c" stops behind the semicolon. The delimiter is part of the count. Without one the count is
// the length of the text, so the result does not tell whether a delimiter was there.
TEST(TextScan, SkipPastFirstDelimiter)
{
    const CursorCase cases[] = {
        {"key=value", "=", 4, "value"},
        {"a;b,c", ",;", 2, "b,c"},
        {"abc", ";", 3, ""},    // no delimiter: to the end
        {"", ";", 0, ""},
        {"abc", "", 3, ""},
    };
    for (const CursorCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(Text_SkipPast(&p, c.arg), c.result);
        EXPECT_STREQ(p, c.rest);
    }
}

// Skipped blanks are part of the count, 2 + 3 = 5 for the first case. When the word does not match
// they are given back, and the cursor returns to the first blank.
TEST(TextScan, MatchTextSkipsBlanksAndTabs)
{
    const CursorCase cases[] = {
        {" \tGET /", "GET", 5, " /"},
        {"GET", "GET", 3, ""},
        {"  get", "GET", 0, "  get"}, // exact case
        {"GE", "GET", 0, "GE"},
    };
    for (const CursorCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(Text_MatchText(&p, c.arg), c.result);
        EXPECT_STREQ(p, c.rest);
    }
}

// The character behind the token matters only when the token itself ends in an identifier
// character: "debug2" fails, but "--" matches in front of "x". The result is a plain yes or no, so
// how far the text advanced must be taken from the cursor.
TEST(TextScan, MatchTokenBoundaryRule)
{
    const CursorCase cases[] = {
        {"  debug x", "debug", 1, " x"},
        {"debug_x", "debug", 0, "debug_x"},  // identifier continues
        {"debug2", "debug", 0, "debug2"},
        {"debug.txt", "debug", 1, ".txt"},
        {"\tdebug", "debug", 0, "\tdebug"},  // tabs are not skipped
        {"--x", "--", 1, "x"},               // token ends in a non-identifier character
        {"Debug", "debug", 0, "Debug"},
    };
    for (const CursorCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(Text_MatchToken(&p, c.arg), c.result);
        EXPECT_STREQ(p, c.rest);
    }
}

// Just the sign of each comparison is expected. An n of 0 compares the whole texts.
struct CompareCase {
    const char *a;
    const char *b;
    int n;
    int nocase_sign;
    int exact_sign;
};

// Reduces a difference to -1, 0 or 1: for 32 it is 1 - 0, for -3 it is 0 - 1.
static int Sign(int v) { return (v > 0) - (v < 0); }

// The same pair can order differently in the two functions: "abc" against "ABD" is decided by c
// and d when case is ignored, but by 'a' (97) and 'A' (65) when it counts. "[" and "{" differ by
// 0x20 just as a capital and its small letter do, so folding has to test for the letter range
// before it changes that bit.
TEST(TextCompare, FoldsAsciiOnlyAndHonoursN)
{
    const CompareCase cases[] = {
        {"Hello", "hELLO", 0, 0, -1},
        {"abc", "ABD", 0, -1, 1},
        {"abcdef", "abcxyz", 3, 0, 0},
        {"abcdef", "abcxyz", 4, -1, -1},
        {"abc", "abcd", 0, -1, -1},
        {"abc", "abc", 10, 0, 0},        // n beyond both texts stops at the terminator
        {"\xE4", "\xC4", 0, 1, 1},       // non-ASCII letters are not folded
        {"\xFF", "a", 0, 1, 1},          // bytes compare unsigned
        {"[", "{", 0, -1, -1},           // neighbours of the letter ranges are not folded
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n=" + std::to_string(c.n));
        EXPECT_EQ(Sign(Text_CompareNoCase(c.a, c.b, c.n)), c.nocase_sign);
        EXPECT_EQ(Sign(Text_Compare(c.a, c.b, c.n)), c.exact_sign);
    }
    // The result is the difference of the first unequal characters, here 97 - 65 = 32, and not
    // merely a sign.
    EXPECT_EQ(Text_Compare("a", "A", 0), 'a' - 'A');
}

// The samples are the first and last member of each range and the characters right beside them,
// where an off-by-one limit would show. The class functions may return any nonzero value for yes,
// hence the comparisons with 0.
TEST(TextCharClass, AsciiRangesOnly)
{
    const struct {
        int c;
        int letter, digit, ident;
        char lower;
    } cases[] = {
        {'A', 1, 0, 1, 'a'}, {'Z', 1, 0, 1, 'z'}, {'a', 1, 0, 1, 'a'}, {'z', 1, 0, 1, 'z'},
        {'@', 0, 0, 0, '@'}, {'[', 0, 0, 0, '['}, {'`', 0, 0, 0, '`'}, {'{', 0, 0, 0, '{'},
        {'0', 0, 1, 1, '0'}, {'9', 0, 1, 1, '9'}, {'/', 0, 0, 0, '/'}, {':', 0, 0, 0, ':'},
        {'_', 0, 0, 1, '_'}, {0xC4, 0, 0, 0, '\xC4'}, {0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(Text_IsLetter(c.c) != 0, c.letter != 0);
        EXPECT_EQ(Text_IsDigit(c.c) != 0, c.digit != 0);
        EXPECT_EQ(Text_IsIdentChar(c.c) != 0, c.ident != 0);
        EXPECT_EQ(Text_ToLower(static_cast<char>(c.c)), c.lower);
    }
}

// Both calls look at no more than the given number of characters, so Text_LastChar on "abcdef"
// with 2 returns "b". Null is treated like an empty text.
TEST(TextLength, StrLenMaxAndLastChar)
{
    EXPECT_EQ(Text_StrLenMax("abc", 10), 3);
    EXPECT_EQ(Text_StrLenMax("abcdef", 4), 4);
    EXPECT_EQ(Text_StrLenMax(nullptr, 5), 0);
    EXPECT_EQ(Text_LastChar("abc", 10), 'c');
    EXPECT_EQ(Text_LastChar("abcdef", 2), 'b');
    EXPECT_EQ(Text_LastChar("", 5), 0);
    EXPECT_EQ(Text_LastChar(nullptr, 5), 0);
}

// The size counts the terminator, while the limit counts source characters. A limit of -1 means
// none, and 0 copies nothing.
struct CopyCase {
    int size;
    const char *src;
    int limit;
    const char *expect;
    int result;
};

// The result is the number of characters copied, the smallest of size - 1, the source length and
// the limit if there is one. The destination is terminated in every case here, also for a null
// source.
TEST(TextCopyMax, SizeAndSourceLimits)
{
    const CopyCase cases[] = {
        {16, "hello", -1, "hello", 5},
        {4, "hello", -1, "hel", 3},
        {16, "hello", 2, "he", 2},
        {16, "hello", 0, "", 0},
        {1, "hello", -1, "", 0},
        {16, nullptr, -1, "", 0},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " limit " + std::to_string(c.limit));
        char buf[32];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(Text_CopyMax(buf, c.size, c.src, c.limit), c.result);
        EXPECT_STREQ(buf, c.expect);
        // Bytes beyond the stated size belong to someone else and must keep their marker.
        for (int i = c.size; i < static_cast<int>(sizeof buf); i++) {
            ASSERT_EQ(buf[i], '#');
        }
    }
}

// Source and destination may share memory in either direction, so the copy has to take care that
// no character is overwritten before it has been read.
TEST(TextCopyMax, OverlappingAreas)
{
    char buf[16];
    memcpy(buf, "abcdefgh", 9);
    EXPECT_EQ(Text_CopyMax(buf, 16, buf + 2, -1), 6); // down: drop a prefix in place
    EXPECT_STREQ(buf, "cdefgh");

    memcpy(buf, "abcdefgh", 9);
    // The size is 14 because the destination starts two bytes into the 16. A plain front-to-back
    // copy would store "a" over "c" before "c" had been moved.
    EXPECT_EQ(Text_CopyMax(buf + 2, 14, buf, -1), 8); // up: make room in front
    EXPECT_STREQ(buf + 2, "abcdefgh");

    memcpy(buf, "abcdefgh", 9);
    // With the same start the result is 0 even though text remains, but the size still applies:
    // the terminator goes to index 3.
    EXPECT_EQ(Text_CopyMax(buf, 4, buf, -1), 0); // same area: nothing copied, still cut
    EXPECT_STREQ(buf, "abc");
}

// The size is that of the whole buffer, not the space left. With 6 bytes and "abc" inside there is
// room for two more characters and the terminator, so "defgh" adds "de" and returns 2.
TEST(TextAppendMax, StaysWithinSize)
{
    char buf[16];
    memset(buf, '#', sizeof buf);
    memcpy(buf, "abc", 4);
    EXPECT_EQ(Text_AppendMax(buf, "defgh", 6), 2);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(buf[6], '#');
    EXPECT_EQ(Text_AppendMax(buf, "x", 6), 0);
    EXPECT_STREQ(buf, "abcde");

    // Size 5 puts the terminator at index 4, leaving four characters and no room to append.
    memset(buf, 'z', sizeof buf); // no terminator inside size: cut, never overrun
    EXPECT_EQ(Text_AppendMax(buf, "x", 5), 0);
    EXPECT_STREQ(buf, "zzzz");
}

struct FindCase {
    const char *text;
    const char *pattern;
    int n;
    int flags;
    int at; // -1: no match
};

// The count n limits where a match may begin, not where it ends: in "xxabc" the match begins at
// index 2, so it needs n of at least 3. An empty pattern finds nothing. With
// TEXT_FIND_LIMIT_TO_LENGTH an n far beyond the end of the text is accepted.
TEST(TextFind, FlagsAndStartLimit)
{
    const FindCase cases[] = {
        {"Hello World", "world", 0, 0, -1},
        {"Hello World", "world", 0, TEXT_FIND_NOCASE, 6},
        {"Hello World", "World", 0, 0, 6},
        {"xxabc", "abc", 2, 0, -1},  // would start at 2, outside the first 2
        {"xxabc", "abc", 3, 0, 2},   // starts inside; may extend past n
        {"ab", "abc", 0, 0, -1},
        {"abab", "b", 0, 0, 1},      // first occurrence
        {"abc", "", 0, 0, -1},
        {"abc", "c", 100, TEXT_FIND_LIMIT_TO_LENGTH, 2},
        {"aBc", "BC", 100, TEXT_FIND_LIMIT_TO_LENGTH | TEXT_FIND_NOCASE, 1},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        const char *hit = Text_Find(c.text, c.pattern, c.n, c.flags);
        if (c.at < 0) {
            EXPECT_EQ(hit, nullptr);
        } else {
            // Compares addresses, so the result must point into the caller's own text at the
            // expected place.
            EXPECT_EQ(hit, c.text + c.at);
        }
    }
}

// With n of 0 a match may begin at the indexes 0 to 254. The X sits on the last of them and is
// found; the Y at 300 needs an n of 301.
TEST(TextFind, DefaultSpanIs255AndNeverReadsPastTerminator)
{
    std::string text(400, '.');
    text.replace(254, 1, "X");
    text.replace(300, 1, "Y");
    EXPECT_EQ(Text_Find(text.c_str(), "X", 0, 0), text.c_str() + 254);
    EXPECT_EQ(Text_Find(text.c_str(), "Y", 0, 0), nullptr);
    EXPECT_EQ(Text_Find(text.c_str(), "Y", 301, 0), text.c_str() + 300);

    // An exactly sized heap text with a large n: ASan reports any over-read.
    const char src[] = "abc";
    // Four bytes, with nothing behind the terminator. "cd" matches its first character at index 2
    // and must then stop at the terminator, while "zz" makes the search run through the whole
    // text.
    std::unique_ptr<char[]> exact(new char[sizeof src]);
    memcpy(exact.get(), src, sizeof src);
    EXPECT_EQ(Text_Find(exact.get(), "cd", 1000, 0), nullptr);
    EXPECT_EQ(Text_Find(exact.get(), "zz", 1000, TEXT_FIND_NOCASE), nullptr);
}

// The returned pointer is the first character behind the pattern, here the blank before 12, which
// Text_ToInt skips. A missing pattern gives null, so the result has to be checked before it is
// used.
TEST(TextFind, FindAfterPointsPastTheMatch)
{
    const char *text = "Host: x\r\nContent-Length: 12\r\n";
    const char *p = Text_FindAfter(text, "content-length:", 0, TEXT_FIND_NOCASE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Text_ToInt(p), 12);
    EXPECT_EQ(Text_FindAfter(text, "content-length:", 0, 0), nullptr);

    char buf[] = "key=value";
    char *v = Text_FindAfter(buf, "=", 0, 0); // writable text gives a writable result
    ASSERT_NE(v, nullptr);
    *v = 'V';
    EXPECT_STREQ(buf, "key=Value");
}

} // namespace
