// Frequencies as operators type them; see rig_frequency.h.
#include "rig/rig_frequency.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#define RIGFREQ_DIGITS_MAX 15 // more digits than this are no frequency (and no longer exact in a double)

// The exponent of a unit word (lower case), or 99 when it is none.
static int UnitOf(const char *word, int n, int *prefix_only)
{
    char w[8];
    if (n <= 0 || n >= (int)sizeof w)
        return 99;
    for (int i = 0; i < n; ++i)
        w[i] = (char)(word[i] >= 'A' && word[i] <= 'Z' ? word[i] - 'A' + 'a' : word[i]);
    w[n] = '\0';
    struct Unit {
        const char *name;
        int exponent, prefix;
    } static const units[] = {{"hz", 0, 0}, {"k", 3, 1}, {"khz", 3, 0}, {"m", 6, 1},
                              {"mhz", 6, 0}, {"g", 9, 1}, {"ghz", 9, 0}};
    for (const Unit &u : units)
        if (strcmp(w, u.name) == 0) {
            *prefix_only = u.prefix;
            return u.exponent;
        }
    return 99;
}

static int IsDigit(char c) { return c >= '0' && c <= '9'; }
static int IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int RigFreq_Parse(const char *text, int caret, double *hz, double *step)
{
    *hz = 0;
    if (step)
        *step = 0;
    const int n = (int)strnlen(text, RIGFREQ_TEXT_MAX + 1);
    if (n > RIGFREQ_TEXT_MAX)
        return RIGFREQ_BAD;
    int has_digit = 0;
    for (int i = 0; i < n && !has_digit; ++i)
        has_digit = IsDigit(text[i]);
    if (!has_digit)
        return RIGFREQ_EMPTY; // nothing typed, or the field's "---.----- MHz"
    int digit_at[RIGFREQ_DIGITS_MAX]; // text index of each digit, in order
    int whole = 0, frac = 0;          // digits before and after the point (or an infix unit)
    int point = 0, unit = 99, unit_done = 0, any = 0;
    long long mantissa = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t')
            continue;
        if (IsDigit(c)) {
            if (unit_done)
                return RIGFREQ_BAD; // "14 MHz 5"
            if (whole + frac >= RIGFREQ_DIGITS_MAX)
                return RIGFREQ_BAD;
            digit_at[whole + frac] = i;
            mantissa = mantissa * 10 + (c - '0');
            if (point || unit != 99)
                ++frac;
            else
                ++whole;
            any = 1;
            continue;
        }
        if (c == '.' || c == ',') {
            if (point || unit != 99)
                return RIGFREQ_BAD;
            point = 1;
            continue;
        }
        if (!IsLetter(c) || unit != 99 || whole + frac == 0)
            return RIGFREQ_BAD;
        int end = i;
        while (end < n && IsLetter(text[end]))
            ++end;
        int prefix_only = 0;
        unit = UnitOf(text + i, end - i, &prefix_only);
        if (unit == 99)
            return RIGFREQ_BAD;
        // A bare prefix right between digits stands for the point ("7M030");
        // anything else ends the entry.
        unit_done = !(prefix_only && !point && end < n && IsDigit(text[end]));
        i = end - 1;
    }
    if (!any)
        return RIGFREQ_EMPTY;
    if (unit == 99) {
        // As operators type it: kilohertz, or megahertz with a point ("7.030").
        const long long whole_value = frac ? mantissa / (long long)std::pow(10.0, frac) : mantissa;
        unit = point && whole_value < 1000 ? 6 : 3;
    }
    *hz = std::round((double)mantissa * std::pow(10.0, unit - frac));
    if (step) {
        int k = 0;
        while (k < whole + frac - 1 && digit_at[k] < caret)
            ++k;
        const int place = k < whole ? whole - 1 - k : -(k - whole + 1);
        const double s = std::pow(10.0, unit + place);
        *step = s < 1 ? 1 : s;
    }
    return RIGFREQ_OK;
}

// Coverage of the radios the I/O Config tab offers, lowest to highest edge.
struct RigCoverage {
    int id;
    double low_hz, high_hz;
};
static const RigCoverage kCoverage[] = {
    {0x94, 30e3, 74.8e6},   // IC-7300
    {0xA4, 30e3, 470e6},    // IC-705
    {0xA2, 144e6, 1300e6},  // IC-9700: 2 m, 70 cm, 23 cm
    {0xAC, 144e6, 10.5e9},  // IC-905: 2 m to 3 cm
    {0x9A, 30e3, 60e6},     // IC-7610
    {0x98, 30e3, 60e6},     // IC-7610 (factory address)
    {0x7A, 30e3, 60e6},     // IC-7600
    {0x76, 30e3, 60e6},     // IC-7200
    {0x88, 30e3, 470e6},    // IC-7100
    {0x70, 30e3, 470e6},    // IC-7000
    {0x7C, 30e3, 1320e6},   // IC-9100
    {0x60, 136e6, 1320e6},  // IC-910
    {0x48, 30e3, 200e6},    // IC-706
    {0x4E, 30e3, 200e6},    // IC-706MkII
    {0x58, 30e3, 470e6},    // IC-706MkIIG
    {0x50, 30e3, 60e6},     // IC-756
    {0x04, 30e3, 30e6},     // IC-735
};

#define RIGFREQ_FLOOR_HZ 10e3 // no radio of this family tunes below 10 kHz

int RigFreq_Range(int model_id, double *low_hz, double *high_hz)
{
    for (const RigCoverage &c : kCoverage)
        if (c.id == model_id) {
            *low_hz = c.low_hz;
            *high_hz = c.high_hz;
            return 1;
        }
    *low_hz = RIGFREQ_FLOOR_HZ;
    // The frequency frame: 4 BCD bytes (8 digits) for these old radios, else 5.
    *high_hz = (model_id == 0x28 || model_id == 0x04 || model_id == 0x1C) ? 99999999.0 : 9999999999.0;
    return 0;
}

void RigFreq_Format(double hz, char *buffer, int size)
{
    if (size <= 0)
        return;
    const double a = std::fabs(hz);
    const char *unit = a >= 1e9 ? "GHz" : (a >= 1e6 ? "MHz" : "kHz");
    const double scaled = hz / (a >= 1e9 ? 1e9 : (a >= 1e6 ? 1e6 : 1e3));
    char number[40];
    snprintf(number, sizeof number, "%.9f", scaled);
    // Trailing zeros go, but megahertz keep three places ("14.025 MHz").
    char *dot = strchr(number, '.');
    if (dot) {
        char *end = number + strlen(number);
        char *keep = unit[0] == 'M' ? dot + 3 : dot;
        while (end - 1 > keep && end[-1] == '0')
            *--end = '\0';
        if (end - 1 == dot)
            *--end = '\0';
    }
    snprintf(buffer, (size_t)size, "%s %s", number, unit);
}
