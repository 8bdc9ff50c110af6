// Utility kit: stopwatches, the program clock, timing statistics, CRC-32,
// calendar time and the pattern time formatter, system error texts, small
// helpers and the COM-port name rules.
//
// Owns only process-wide state: the program-clock origin (an atomic, written
// by ProgramClock_Init/ProgramClock_Set, read by every thread), the CRC table
// (built once at start-up by UTL_CRC32_Init) and the IntToText buffer.
// Threads: stopwatch, program-clock, timing-statistics, CRC, time conversion
// and FormatTime calls are re-entrant, never allocate and never lock, so the
// 2 ms keyer tick may use them. A stopwatch belongs to the thread that starts
// it. IntToText and UTL_SameComDevice are for the user-interface thread only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// The counter behind every stopwatch is CLOCK_MONOTONIC in nanoseconds.
#define UTL_COUNTER_FREQUENCY 1000000000LL
// The program clock is a signed 32-bit millisecond count; it reads 0 again
// once this many milliseconds (about 24.8 days) have passed.
#define PROGRAM_CLOCK_WRAP_MS 2147483647LL
// One entry per byte value of the table-driven CRC.
#define UTL_CRC32_TABLE_SIZE 256
// Decimal text of a 64-bit long: 19 digits, sign, terminator, and slack.
#define UTL_INT_TEXT_SIZE 24

// ---------------------------------------------------------------- stopwatches

// The counter reading taken when the stopwatch was (re)started.
typedef int64_t Stopwatch;

void Stopwatch_Start(Stopwatch *sw);
double Stopwatch_Seconds(const Stopwatch *sw);
// Elapsed milliseconds / microseconds, truncated toward zero; negative when the
// start was advanced into the future. Results beyond the int range saturate
// (a stopwatch read in microseconds after 35 minutes gives INT_MAX, never a
// wrapped negative value).
int Stopwatch_Millis(const Stopwatch *sw);
int Stopwatch_Micros(const Stopwatch *sw);
// Elapsed whole microseconds; the next lap starts where they end, so laps
// add up to the real time without gaps or drift.
int Stopwatch_LapMicros(Stopwatch *sw);
// Moves the start forward by ms milliseconds, so periodic schedules built on
// "advance by the period" do not drift.
void Stopwatch_Advance(Stopwatch *sw, int ms);

// -------------------------------------------------------------- program clock

// Sets the origin on the first call only. ProgramClock_Millis also sets it when
// it finds none, so an early reader never sees a garbage clock.
void ProgramClock_Init();
// Milliseconds since the origin, 0 .. PROGRAM_CLOCK_WRAP_MS - 1. Any thread.
int ProgramClock_Millis();
// Moves the origin so that ProgramClock_Millis reads ms now (taken modulo the
// wrap, so a negative ms counts back from the wrap). Any thread.
void ProgramClock_Set(int ms);

// ---------------------------------------------------------- timing statistics

// One measuring point. The owning thread adds samples; the report (another
// thread) reads the fields and resets them, hence relaxed atomics. A reset
// that races with an Add may lose that one sample, which statistics tolerate.
struct TimingStats {
    std::atomic<int32_t> peak;
    std::atomic<int32_t> sum;
    std::atomic<int32_t> count;
};

// peak = us when us >= peak; sum += us; count += 1. When the sum or the count
// would leave the 32-bit range, both are halved first, which keeps the average
// meaningful on a server that runs for weeks between reports.
void TimingStats_Add(TimingStats *point, int us);
// sum / count, or 0 when count <= 0.
int TimingStats_Average(const TimingStats *point);
int TimingStats_Peak(const TimingStats *point);
// Sets peak, sum and count of n consecutive points to 0.
void TimingStats_Reset(TimingStats *points, int n);

// --------------------------------------------------------------------- CRC-32

// Builds the table (reflected polynomial 0xEDB88320). Called once at start-up
// before other threads run; UTL_CRC32 stays correct (bitwise, slower) before.
void UTL_CRC32_Init();
// CRC-32 of ISO 3309 / IEEE 802.3 (zlib, PNG). crc is the result for the data
// before this block (0 to start): UTL_CRC32(UTL_CRC32(0, a), b) is the CRC of a
// followed by b.
uint32_t UTL_CRC32(uint32_t crc, const void *data, size_t length);
// Runs the start-up self-test. Returns 1 when every case passes and leaves text
// empty; otherwise returns 0 and text holds the message of the last failing
// case, for example "UTL_CRC32-self-test failed (#1a)". text may be null.
int UTL_CRC32_SelfTest(char *text, size_t size);

// ----------------------------------------------------------------------- time

// Seconds since 1970-01-01 00:00:00 UTC for a (proleptic) Gregorian date;
// seconds may carry a fraction.
double UnixTimeFromDate(int year, int month, int day, int hour, int minute, double seconds);
// The inverse, at microsecond resolution; every output pointer may be null.
void DateFromUnixTime(double t, int *year, int *month, int *day, int *hour, int *minute,
                      double *seconds);
// The system time (UTC) in seconds since 1970, millisecond resolution.
double UtcNow();
// Writes t following the pattern: YYYY YYY YY Y, MMM ("JAN") Mmm ("Jan") MM M,
// DD D, hh h, mm m, ss s, and right after the seconds a "." with one or more
// "s" for that many digits of the fraction (truncated). Every other character
// is copied. The output is cut at size - 1 characters and always terminated.
// Returns the length written.
int FormatTime(const char *pattern, double t, char *buffer, size_t size);

// ------------------------------------------------------------- small helpers

// The system's text for an errno value without a trailing line break, or
// "unknown error #<code>" when the system has none. Returns buffer.
const char *SystemErrorText(long code, char *buffer, size_t size);
// Raises value to min, then lowers it to max.
int ClampInt(int value, int min, int max);
// Decimal text of n in one shared buffer, valid until the next call.
// User-interface thread only.
const char *IntToText(long n);

// ------------------------------------------------------------ COM-port names

// n for a text that starts with "COM" (any letter case) followed by the
// decimal number n and then the end, a blank, "(" or ":"; else -1.
int ParseComPortNumber(const char *text);
// The port number when both texts name the same COMn port, else -1.
int SameComPort(const char *a, const char *b);
// 1 when two serial device names (or port-list entries such as
// "/dev/ttyUSB0 (FT232R USB UART)") denote the same device, else 0. Compares
// the text before " (", first as written, then with symbolic links resolved
// (a /dev/serial/by-id/... name matches the /dev/ttyUSB0 it points to); the
// device itself is never opened. User-interface thread only.
int UTL_SameComDevice(const char *a, const char *b);
