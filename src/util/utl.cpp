// Utility kit: stopwatches, program clock, timing statistics, CRC-32, time
// conversions and formatting, small helpers. See utl.h for the contract.
#include "util/utl.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits.h>

#include "text/text.h"

// --------------------------------------------------------------- the counter

// CLOCK_MONOTONIC through the vDSO: no system call, no allocation.
static int64_t CounterNow()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (int64_t)ts.tv_sec * UTL_COUNTER_FREQUENCY + ts.tv_nsec;
}

static int SaturateToInt(int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// ---------------------------------------------------------------- stopwatches

void Stopwatch_Start(Stopwatch *sw)
{
    *sw = CounterNow();
}

double Stopwatch_Seconds(const Stopwatch *sw)
{
    return (double)(CounterNow() - *sw) / (double)UTL_COUNTER_FREQUENCY;
}

int Stopwatch_Millis(const Stopwatch *sw)
{
    // Integer division truncates toward zero, also for a start in the future.
    return SaturateToInt((CounterNow() - *sw) / (UTL_COUNTER_FREQUENCY / 1000));
}

int Stopwatch_Micros(const Stopwatch *sw)
{
    return SaturateToInt((CounterNow() - *sw) / (UTL_COUNTER_FREQUENCY / 1000000));
}

int Stopwatch_LapMicros(Stopwatch *sw)
{
    int64_t now = CounterNow();
    int64_t us = (now - *sw) / (UTL_COUNTER_FREQUENCY / 1000000);
    // The next lap starts where this one's whole microseconds end, so the
    // sub-microsecond rest is carried and the laps add up to the real time
    // (dropping it would lose about 0.5 us per 2 ms keyer tick).
    *sw += us * (UTL_COUNTER_FREQUENCY / 1000000);
    return SaturateToInt(us);
}

void Stopwatch_Advance(Stopwatch *sw, int ms)
{
    *sw += (int64_t)ms * UTL_COUNTER_FREQUENCY / 1000;
}

// -------------------------------------------------------------- program clock

// Counter reading at program-clock 0; 0 means "not set yet" (a monotonic
// reading of exactly 0 does not occur on a running system). Written by
// ProgramClock_Init/Set (the network thread may set it), read by all threads.
static std::atomic<int64_t> g_clock_origin{0};

static int64_t WrapMillis(int64_t ms)
{
    ms %= PROGRAM_CLOCK_WRAP_MS;
    return ms < 0 ? ms + PROGRAM_CLOCK_WRAP_MS : ms;
}

void ProgramClock_Init()
{
    int64_t expected = 0;
    g_clock_origin.compare_exchange_strong(expected, CounterNow(), std::memory_order_relaxed);
}

int ProgramClock_Millis()
{
    int64_t now = CounterNow();
    int64_t origin = g_clock_origin.load(std::memory_order_relaxed);
    if (origin == 0) {
        ProgramClock_Init();
        origin = g_clock_origin.load(std::memory_order_relaxed);
    }
    return (int)WrapMillis((now - origin) / (UTL_COUNTER_FREQUENCY / 1000));
}

void ProgramClock_Set(int ms)
{
    int64_t origin = CounterNow() - WrapMillis(ms) * (UTL_COUNTER_FREQUENCY / 1000);
    if (origin == 0)
        origin = -1; // keep 0 meaning "not set"; one nanosecond is no error
    g_clock_origin.store(origin, std::memory_order_relaxed);
}

// ---------------------------------------------------------- timing statistics

void TimingStats_Add(TimingStats *point, int us)
{
    // Only the owning thread writes between resets, so load/store is enough.
    int64_t sum = point->sum.load(std::memory_order_relaxed);
    int64_t count = point->count.load(std::memory_order_relaxed);
    if (sum + us > INT32_MAX || sum + us < INT32_MIN || count >= INT32_MAX) {
        sum /= 2;
        count /= 2;
    }
    if (us >= point->peak.load(std::memory_order_relaxed))
        point->peak.store(us, std::memory_order_relaxed);
    point->sum.store((int32_t)(sum + us), std::memory_order_relaxed);
    point->count.store((int32_t)(count + 1), std::memory_order_relaxed);
}

int TimingStats_Average(const TimingStats *point)
{
    int32_t count = point->count.load(std::memory_order_relaxed);
    if (count <= 0)
        return 0;
    return point->sum.load(std::memory_order_relaxed) / count;
}

int TimingStats_Peak(const TimingStats *point)
{
    return point->peak.load(std::memory_order_relaxed);
}

void TimingStats_Reset(TimingStats *points, int n)
{
    for (int i = 0; i < n; ++i) {
        points[i].peak.store(0, std::memory_order_relaxed);
        points[i].sum.store(0, std::memory_order_relaxed);
        points[i].count.store(0, std::memory_order_relaxed);
    }
}

// --------------------------------------------------------------------- CRC-32

#define CRC32_POLYNOMIAL 0xEDB88320u // IEEE 802.3, bit-reversed

static uint32_t g_crc_table[UTL_CRC32_TABLE_SIZE];
// Set with release after the table is complete; readers use acquire.
static std::atomic<bool> g_crc_table_ready{false};

static uint32_t CrcOfByte(uint32_t value)
{
    for (int bit = 0; bit < 8; ++bit)
        value = (value & 1u) ? (value >> 1) ^ CRC32_POLYNOMIAL : value >> 1;
    return value;
}

void UTL_CRC32_Init()
{
    if (g_crc_table_ready.load(std::memory_order_acquire))
        return;
    for (uint32_t i = 0; i < UTL_CRC32_TABLE_SIZE; ++i)
        g_crc_table[i] = CrcOfByte(i);
    g_crc_table_ready.store(true, std::memory_order_release);
}

uint32_t UTL_CRC32(uint32_t crc, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    if (g_crc_table_ready.load(std::memory_order_acquire)) {
        for (size_t i = 0; i < length; ++i)
            crc = g_crc_table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    } else {
        for (size_t i = 0; i < length; ++i)
            crc = CrcOfByte((crc ^ p[i]) & 0xFFu) ^ (crc >> 8);
    }
    return ~crc;
}

struct CrcSelfTestCase {
    const char *name;      // "1a" .. "4", part of the failure message
    uint32_t start;        // crc argument of the first block
    const uint8_t *data;
    size_t first_length;   // bytes of the first block
    size_t second_length;  // bytes continued in a second call (0 = none)
    uint32_t expected;
};

static const uint8_t kCrcData1[] = {0x04, 0x10, 0x00, 0x00};
static const uint8_t kCrcData2[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
static const uint8_t kCrcData4[] = {0x0C, 0x10, 0x01, 0x00, 0x00, 0x01,
                                    0x10, 0x00, 0x00, 0x00, 0x00, 0x00};

static const CrcSelfTestCase kCrcSelfTest[] = {
    {"1a", 0x00000000u, kCrcData1, 4, 0, 0xB200EB3Bu},
    {"1b", 0x00000001u, kCrcData1, 4, 0, 0x0ABC8C5Eu},
    {"1c", 0x80000000u, kCrcData1, 4, 0, 0x5FB8681Bu},
    {"2", 0xFFFFFFFFu, kCrcData2, 9, 0, 0x591940CFu},
    {"3", 0xFFFFFFFFu, kCrcData2, 6, 3, 0x591940CFu},
    {"4", 0x00000000u, kCrcData4, 12, 0, 0x9A4A2D34u},
};

int UTL_CRC32_SelfTest(char *text, size_t size)
{
    if (text && size > 0)
        text[0] = '\0';
    int passed = 1;
    for (const CrcSelfTestCase &c : kCrcSelfTest) {
        uint32_t crc = UTL_CRC32(c.start, c.data, c.first_length);
        if (c.second_length > 0)
            crc = UTL_CRC32(crc, c.data + c.first_length, c.second_length);
        if (crc != c.expected) {
            passed = 0; // keep going: the last failing case names the message
            if (text && size > 0)
                snprintf(text, size, "UTL_CRC32-self-test failed (#%s)", c.name);
        }
    }
    return passed;
}

// ----------------------------------------------------------------------- time

#define SECONDS_PER_DAY 86400
#define MICROS_PER_SECOND 1000000LL
#define MICROS_PER_DAY (SECONDS_PER_DAY * MICROS_PER_SECOND)
#define MJD_OF_1970 40587    // Modified Julian Day of 1970-01-01
// Largest |t| handled at microsecond resolution (int64 microseconds, with room
// to spare; about 290 000 years).
#define TIME_LIMIT_SECONDS 9.0e12

static int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

double UnixTimeFromDate(int year, int month, int day, int hour, int minute, double seconds)
{
    int64_t f = month < 3 ? (int64_t)year - 1 : year;
    int64_t g = FloorDiv(f, 400) + FloorDiv(f, 4) - FloorDiv(f, 100);
    // (month + 1 or month + 13) x 30.6 truncated; 30.6 = 153 / 5 keeps it exact.
    int64_t m = month > 2 ? month + 1 : month + 13;
    int64_t l = FloorDiv(m * 153, 5);
    int64_t mjd = l + f * 365 - 679004 + g + day;
    return (double)((mjd - MJD_OF_1970) * SECONDS_PER_DAY + (int64_t)hour * 3600 +
                    (int64_t)minute * 60) +
           seconds;
}

// Calendar fields of t, with t rounded to whole microseconds first: a time
// stamp such as x.4 s is stored as x.39999..., and truncating that to tenths
// would print ".3".
struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
    int micros;
};

static CivilTime CivilFromUnixTime(double t)
{
    if (!std::isfinite(t))
        t = 0.0;
    if (t > TIME_LIMIT_SECONDS)
        t = TIME_LIMIT_SECONDS;
    if (t < -TIME_LIMIT_SECONDS)
        t = -TIME_LIMIT_SECONDS;
    int64_t us = std::llround(t * (double)MICROS_PER_SECOND);
    int64_t days = FloorDiv(us, MICROS_PER_DAY);
    int64_t rest = us - days * MICROS_PER_DAY;

    CivilTime c;
    c.hour = (int)(rest / (3600 * MICROS_PER_SECOND));
    rest -= c.hour * 3600 * MICROS_PER_SECOND;
    c.minute = (int)(rest / (60 * MICROS_PER_SECOND));
    rest -= c.minute * 60 * MICROS_PER_SECOND;
    c.second = (int)(rest / MICROS_PER_SECOND);
    c.micros = (int)(rest - c.second * MICROS_PER_SECOND);

    // Day count to Gregorian date through 400-year eras starting on 1 March,
    // so the leap day is the last day of a computational year.
    int64_t z = days + 719468; // days from 0000-03-01 to 1970-01-01
    int64_t era = FloorDiv(z, 146097);
    int64_t doe = z - era * 146097;                                   // 0 .. 146096
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // 0 .. 399
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // 0 .. 365
    int64_t mp = (5 * doy + 2) / 153;                                 // 0 = March
    c.day = (int)(doy - (153 * mp + 2) / 5 + 1);
    c.month = (int)(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
    return c;
}

void DateFromUnixTime(double t, int *year, int *month, int *day, int *hour, int *minute,
                      double *seconds)
{
    CivilTime c = CivilFromUnixTime(t);
    if (year)
        *year = (int)c.year;
    if (month)
        *month = c.month;
    if (day)
        *day = c.day;
    if (hour)
        *hour = c.hour;
    if (minute)
        *minute = c.minute;
    if (seconds)
        *seconds = c.second + c.micros / (double)MICROS_PER_SECOND;
}

double UtcNow()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0.0;
    int64_t ms = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    return (double)ms / 1000.0;
}

static const char *const kMonthUpper[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
static const char *const kMonthMixed[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How many times c repeats at p, at most max.
static int RunLength(const char *p, char c, int max)
{
    int n = 0;
    while (n < max && p[n] == c)
        ++n;
    return n;
}

static int64_t PositiveMod(int64_t a, int64_t b)
{
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

int FormatTime(const char *pattern, double t, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    TextWindow w = Text_Window(buffer, size);
    if (!pattern)
        return 0;
    CivilTime c = CivilFromUnixTime(t);
    int after_seconds = 0; // the previous token was "s" or "ss"

    for (const char *p = pattern; *p;) {
        int was_seconds = 0;
        int n;
        if (*p == 'Y') {
            n = RunLength(p, 'Y', 4);
            if (n == 4)
                Text_Format(&w, "%04lld", (long long)c.year);
            else if (n == 3)
                Text_Format(&w, "%03lld", (long long)PositiveMod(c.year, 1000));
            else if (n == 2)
                Text_Format(&w, "%02lld", (long long)PositiveMod(c.year, 100));
            else
                Text_Format(&w, "%lld", (long long)PositiveMod(c.year, 10));
            p += n;
        } else if (*p == 'M' && p[1] == 'm' && p[2] == 'm') {
            Text_Append(&w, kMonthMixed[c.month - 1]);
            p += 3;
        } else if (*p == 'M') {
            n = RunLength(p, 'M', 3);
            if (n == 3)
                Text_Append(&w, kMonthUpper[c.month - 1]);
            else
                Text_Format(&w, n == 2 ? "%02d" : "%d", c.month);
            p += n;
        } else if (*p == 'D' || *p == 'h' || *p == 'm' || *p == 's') {
            n = RunLength(p, *p, 2);
            int value = *p == 'D' ? c.day : *p == 'h' ? c.hour : *p == 'm' ? c.minute : c.second;
            was_seconds = *p == 's';
            Text_Format(&w, n == 2 ? "%02d" : "%d", value);
            p += n;
        } else if (*p == '.' && after_seconds && p[1] == 's') {
            Text_AppendChar(&w, '.');
            ++p;
            // One truncated digit of the fraction per "s"; below a microsecond
            // the digits are 0.
            int digits = c.micros;
            int scale = (int)(MICROS_PER_SECOND / 10);
            for (; *p == 's'; ++p) {
                int d = scale > 0 ? digits / scale : 0;
                if (scale > 0) {
                    digits -= d * scale;
                    scale /= 10;
                }
                Text_AppendChar(&w, (char)('0' + d));
            }
        } else {
            Text_AppendChar(&w, *p);
            ++p;
        }
        after_seconds = was_seconds;
    }
    return (int)(w.cursor - buffer);
}

// ------------------------------------------------------------- small helpers

// glibc gives the GNU strerror_r (returns the text, maybe not in buf) when
// _GNU_SOURCE is set, which g++ does; the XSI one (returns 0 on success) else.
// These overloads accept whichever the headers declare.
[[maybe_unused]] static const char *StrerrorResult(int rc, const char *buf)
{
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] static const char *StrerrorResult(const char *text, const char *)
{
    return text;
}

#define SYSTEM_ERROR_SCRATCH_SIZE 256 // glibc's longest message is well below this

const char *SystemErrorText(long code, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    char scratch[SYSTEM_ERROR_SCRATCH_SIZE];
    scratch[0] = '\0';
    const char *text = nullptr;
    if (code >= 0 && code <= INT_MAX) {
        text = StrerrorResult(strerror_r((int)code, scratch, sizeof scratch), scratch);
        // glibc answers a number it does not know with "Unknown error <n>".
        if (text && (text[0] == '\0' || strncmp(text, "Unknown error", 13) == 0))
            text = nullptr;
    }
    if (!text) {
        snprintf(buffer, size, "unknown error #%ld", code);
        return buffer;
    }
    snprintf(buffer, size, "%s", text);
    size_t len = strlen(buffer);
    while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r'))
        buffer[--len] = '\0';
    return buffer;
}

int ClampInt(int value, int min, int max)
{
    if (value < min)
        value = min;
    if (value > max)
        value = max;
    return value;
}

static char g_int_text[UTL_INT_TEXT_SIZE];

const char *IntToText(long n)
{
    snprintf(g_int_text, sizeof g_int_text, "%ld", n);
    return g_int_text;
}

// ------------------------------------------------------------ COM-port names

#define COM_PORT_NUMBER_MAX 99999 // far above any real port; stops overflow

int ParseComPortNumber(const char *text)
{
    if (!text || Text_CompareNoCase(text, "COM", 3) != 0)
        return -1;
    const char *p = text + 3;
    if (!Text_IsDigit(*p))
        return -1;
    int n = 0;
    for (; Text_IsDigit(*p); ++p) {
        n = n * 10 + (*p - '0');
        if (n > COM_PORT_NUMBER_MAX)
            return -1;
    }
    if (*p == '\0' || *p == ' ' || *p == '(' || *p == ':')
        return n;
    return -1;
}

int SameComPort(const char *a, const char *b)
{
    int n = ParseComPortNumber(a);
    if (n < 0 || n != ParseComPortNumber(b))
        return -1;
    return n;
}

#define DEVICE_NAME_SIZE PATH_MAX // a device name is a file path; realpath needs this much

// Copies the device part of a name or list entry (the text before " (").
static int DeviceNameOf(const char *text, char *out, size_t size)
{
    if (!text)
        return 0;
    const char *end = strstr(text, " (");
    size_t len = end ? (size_t)(end - text) : strlen(text);
    if (len == 0 || len >= size)
        return 0;
    memcpy(out, text, len);
    out[len] = '\0';
    return 1;
}

int UTL_SameComDevice(const char *a, const char *b)
{
    static char name_a[DEVICE_NAME_SIZE], name_b[DEVICE_NAME_SIZE];
    static char real_a[DEVICE_NAME_SIZE], real_b[DEVICE_NAME_SIZE];
    if (!DeviceNameOf(a, name_a, sizeof name_a) || !DeviceNameOf(b, name_b, sizeof name_b))
        return 0;
    if (strcmp(name_a, name_b) == 0)
        return 1;
    // realpath only reads directory entries and links; it does not open the
    // device. Names that are not files (sim:PATH) simply fail here.
    if (!realpath(name_a, real_a) || !realpath(name_b, real_b))
        return 0;
    return strcmp(real_a, real_b) == 0;
}
