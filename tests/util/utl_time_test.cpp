// Calendar conversions and the pattern time formatter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "util/utl.h"

namespace {

// Month and day count from 1, and the seconds carry the fraction. Each row is checked in both
// directions.
struct DateCase {
    int year, month, day, hour, minute;
    double seconds;
    double unix_time;
};

// The two dates in 2000 lie 43200 s apart, twelve hours from noon on 29 February to midnight,
// which proves the leap day. The -0.5 row needs rounding down to the day before; truncation
// towards zero would stay in 1970.
const DateCase kKnownDates[] = {
    {1970, 1, 1, 0, 0, 0.0, 0.0},
    {1969, 12, 31, 23, 59, 59.5, -0.5},
    {2000, 2, 29, 12, 0, 0.0, 951825600.0},
    {2000, 3, 1, 0, 0, 0.0, 951868800.0},
    {1900, 3, 1, 0, 0, 0.0, -2203891200.0}, // 1900 is no leap year
    {2038, 1, 19, 3, 14, 7.0, 2147483647.0},
    {2024, 12, 31, 23, 59, 59.25, 1735689599.25},
    {2100, 3, 1, 0, 0, 0.0, 4107542400.0},
};

TEST(UtlTime, KnownDates)
{
    for (const DateCase &c : kKnownDates) {
        SCOPED_TRACE(c.unix_time);
        // The forward result may differ by a few units in the last place, while the seconds coming
        // back get an absolute tolerance, because splitting a large double leaves a small
        // remainder error.
        EXPECT_DOUBLE_EQ(UnixTimeFromDate(c.year, c.month, c.day, c.hour, c.minute, c.seconds), c.unix_time);
        int y, mo, d, h, mi;
        double s;
        DateFromUnixTime(c.unix_time, &y, &mo, &d, &h, &mi, &s);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(mo, c.month);
        EXPECT_EQ(d, c.day);
        EXPECT_EQ(h, c.hour);
        EXPECT_EQ(mi, c.minute);
        EXPECT_NEAR(s, c.seconds, 1e-6);
    }
}

// Every day from 1600 to 2400 agrees with the C library and survives the
// round trip, which covers all leap-year rules and month lengths.
TEST(UtlTime, EveryDayAgreesWithCLibraryAndRoundTrips)
{
    for (long long day = -135140; day <= 157054; ++day) { // 1600-01-01 .. 2400-01-01
        // 3723 is 3600 + 120 + 3, so hour, minute and second all differ and a swap would show.
        time_t t = (time_t)(day * 86400 + 3723); // 01:02:03
        struct tm tm;
        // The loop uses ASSERT so that the first wrong day ends it; with EXPECT a single bad rule
        // could report many thousands of failures.
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        int y, mo, d, h, mi;
        double s;
        // A half second is exact in binary, which allows the strict equality at the end of the
        // loop.
        DateFromUnixTime((double)t + 0.5, &y, &mo, &d, &h, &mi, &s);
        ASSERT_EQ(y, tm.tm_year + 1900) << day;
        ASSERT_EQ(mo, tm.tm_mon + 1) << day;
        ASSERT_EQ(d, tm.tm_mday) << day;
        ASSERT_EQ(h, 1);
        ASSERT_EQ(mi, 2);
        ASSERT_NEAR(s, 3.5, 1e-6);
        ASSERT_EQ(UnixTimeFromDate(y, mo, d, h, mi, s), (double)t + 0.5) << day;
    }
}

TEST(UtlTime, OutputsAreOptional)
{
    int month = 0;
    double seconds = 0;
    // The same instant as noon on 29 February 2000 plus 0.75 s, with four of the six outputs left
    // out.
    DateFromUnixTime(951825600.75, nullptr, &month, nullptr, nullptr, nullptr, &seconds);
    EXPECT_EQ(month, 2);
    EXPECT_NEAR(seconds, 0.75, 1e-6);
    DateFromUnixTime(0.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(UtlTime, JustBeforeMidnightStaysOnItsDay)
{
    int d, h;
    double s;
    // Rounding 86399.999 to whole seconds too early would give day 2, hour 0.
    DateFromUnixTime(86400.0 - 1e-3, nullptr, nullptr, &d, &h, nullptr, &s);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(h, 23);
    EXPECT_NEAR(s, 59.999, 1e-6);
}

TEST(UtlTime, UtcNowHasMillisecondResolutionAndIsTheSystemTime)
{
    double now = UtcNow();
    // Near 1.7e9 neighbouring doubles are about 2.4e-7 apart, which becomes 2.4e-4 after
    // multiplying by 1000, so a whole millisecond count can miss by that much.
    EXPECT_NEAR(now * 1000.0, std::round(now * 1000.0), 1e-3);
    // time() counts whole seconds, and the slack also covers a slow run.
    EXPECT_NEAR(now, (double)time(nullptr), 5.0);
}

// A run of letters is used up longest token first: "MMMM" is MMM and then M, giving "MAR3", and
// "YYYYY" gives "2024" and "4". Fraction digits are cut, not rounded, so .4567 prints as .456 with
// three places.
struct FormatCase {
    const char *pattern;
    const char *expected;
};

// 2024-03-05 07:08:09.4567
const FormatCase kFormatCases[] = {
    {"YYYY", "2024"},   {"YYY", "024"},    {"YY", "24"},      {"Y", "4"},
    {"MMM", "MAR"},     {"Mmm", "Mar"},    {"MM", "03"},      {"M", "3"},
    {"DD", "05"},       {"D", "5"},        {"hh", "07"},      {"h", "7"},
    {"mm", "08"},       {"m", "8"},        {"ss", "09"},      {"s", "9"},
    {"ss.s", "09.4"},   {"ss.sss", "09.456"},                 {"s.ss", "9.45"},
    {"hh:mm:ss.s ", "07:08:09.4 "},
    {"ss.ssssssss", "09.45670000"},       // below a microsecond the digits are 0
    {"x.s", "x.9"},     // a point not right after the seconds is copied
    {"hh.s", "07.9"},
    {"YYYY-MM-DD hh:mm", "2024-03-05 07:08"},
    {"MMMM", "MAR3"},   {"YYYYY", "20244"}, {"MMmm", "0308"},
    {"[abc]", "[abc]"}, {"", ""},
};

TEST(UtlFormatTime, EveryToken)
{
    double t = UnixTimeFromDate(2024, 3, 5, 7, 8, 9.4567);
    for (const FormatCase &c : kFormatCases) {
        char out[64];
        int n = FormatTime(c.pattern, t, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.pattern;
        // The return value is the text length without the terminator.
        EXPECT_EQ(n, (int)strlen(c.expected)) << c.pattern;
    }
}

TEST(UtlFormatTime, MoreDates)
{
    // 59.99 must print as 59.9; rounding would show 60.0 or carry into the next year. YYY keeps
    // the last three digits with their zeros, so 2005 gives "005".
    struct {
        double t;
        const char *pattern, *expected;
    } cases[] = {
        {0.0, "YYYY-MM-DD", "1970-01-01"},
        {UnixTimeFromDate(1999, 12, 31, 23, 59, 59.99), "YYY MMM Mmm hh:mm:ss.s", "999 DEC Dec 23:59:59.9"},
        {UnixTimeFromDate(2005, 1, 9, 0, 0, 0), "YYY-M-D h:m:s", "005-1-9 0:0:0"},
        // A time stamp of x.4 s is not exactly representable; it still prints .4.
        {1700000000.4, "ss.s", "20.4"},
        {1700000000.0 + 0.7, "ss.sss", "20.700"},
    };
    for (const auto &c : cases) {
        char out[64];
        FormatTime(c.pattern, c.t, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.pattern;
    }
}

TEST(UtlFormatTime, CutsAtTheBufferAndStaysTerminated)
{
    char out[8];
    // The filler shows whether anything is written beyond the size passed in.
    memset(out, 'z', sizeof out);
    // Size 5 leaves room for "1970" and the terminator at index 4, so index 5 must keep its
    // filler.
    FormatTime("YYYY-MM-DD", 0.0, out, 5);
    EXPECT_STREQ(out, "1970");
    EXPECT_EQ(out[5], 'z');
    // With a size of 1 only the terminator fits.
    FormatTime("YYYY", 0.0, out, 1);
    EXPECT_STREQ(out, "");
}

} // namespace
