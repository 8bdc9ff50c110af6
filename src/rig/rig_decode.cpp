// CI-V decoder, parameter and model tables, mode codes; see rig_decode.h.
#include "rig/rig_decode.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "rig/rig_log.h"
#include "text/text.h"
#include "util/debuglog.h"

// ---- parameter table ----

#define RIG_PARAM_INT_PTR_int(field) &RigControl::field
#define RIG_PARAM_INT_PTR_double(field) nullptr
#define RIG_PARAM_DBL_PTR_int(field) nullptr
#define RIG_PARAM_DBL_PTR_double(field) &RigControl::field
#define RIG_PARAM_TYPE_int RIG_PARAM_INT
#define RIG_PARAM_TYPE_double RIG_PARAM_DOUBLE
// Token pasting picks the pointer macros from the type column, so exactly one of the two member
// pointers in a row is set. ScopeSpan is double: its row gets nullptr for the int pointer and
// &RigControl::ScopeSpan for the double one. Code must check the type column before following
// either pointer.
#define RIG_PARAM_ROW(id, name, unit, type, meter, field)                                                    \
    {id, name, unit, RIG_PARAM_TYPE_##type, meter, RIG_PARAM_INT_PTR_##type(field), RIG_PARAM_DBL_PTR_##type(field)},

// The rows come from the same list as the RigControl fields, so a parameter added to RIG_PARAMS
// gets its field, its row and its unset handling together.
const RigParamRow RigParamTable[] = {RIG_PARAMS(RIG_PARAM_ROW)};
const int RigParamTableSize = (int)(sizeof RigParamTable / sizeof RigParamTable[0]);

// Linear search, so the list may be in any order, but ids must be unique: with a duplicate only
// the first row would be found. Returns null for an unlisted id.
const RigParamRow *RigCtrl_FindParam(int id)
{
    for (int i = 0; i < RigParamTableSize; ++i)
        if (RigParamTable[i].id == id)
            return &RigParamTable[i];
    return nullptr;
}

// Returns either the table's own string or buf, which is written only for an unlisted id. The
// caller must keep buf alive as long as it uses the result.
const char *RigCtrl_ParamName(int id, char *buf, int size)
{
    const RigParamRow *row = RigCtrl_FindParam(id);
    if (row)
        return row->name;
    snprintf(buf, (size_t)size, "PN[%d]", id);
    return buf;
}

// Converting a double outside the int range is undefined in C++, so NaN and both ends are handled
// before the cast. The lower limit equals PARAM_UNSET_INT, so PARAM_UNSET_DOUBLE stored into an
// int parameter arrives as that parameter's own unset mark.
static int DoubleToInt(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483647.0)
        return -2147483647;
    return (int)v; // truncates toward zero
}

// Writes one parameter through its row's member pointer. An unlisted id is ignored, and an int
// parameter loses its fraction: 50.196 is stored as 50.
void RigCtrl_StoreParam(RigControl *rc, int id, double value)
{
    const RigParamRow *row = RigCtrl_FindParam(id);
    if (!row)
        return;
    if (row->type == RIG_PARAM_DOUBLE)
        rc->*(row->double_field) = value;
    else
        rc->*(row->int_field) = DoubleToInt(value);
}

// An unlisted id gives PARAM_UNSET_DOUBLE, but an int parameter that is unset gives -2147483647.0.
// A caller testing for "not known" has to allow for both values.
double RigCtrl_ParamValue(const RigControl *rc, int id)
{
    const RigParamRow *row = RigCtrl_FindParam(id);
    if (!row)
        return PARAM_UNSET_DOUBLE;
    return row->type == RIG_PARAM_DOUBLE ? rc->*(row->double_field) : (double)(rc->*(row->int_field));
}

// Reaches only the fields listed in RIG_PARAMS. CenterMode, VideoBW and fixed_edges are declared
// outside that list and keep their contents.
void RigCtrl_MarkParamsUnset(RigControl *rc)
{
    for (int i = 0; i < RigParamTableSize; ++i) {
        if (RigParamTable[i].type == RIG_PARAM_DOUBLE)
            rc->*(RigParamTable[i].double_field) = PARAM_UNSET_DOUBLE;
        else
            rc->*(RigParamTable[i].int_field) = PARAM_UNSET_INT;
    }
}

// ---- model table ----

const RigModelRow RigModelTable[] = {
    {0x20, "IC-271", 0}, {0x10, "IC-275", 0}, {0x12, "IC-375", 0}, {0x22, "IC-471", 0},
    {0x14, "IC-475", 0}, {0x16, "IC-575", 0}, {0x68, "IC-703", 0}, {0x48, "IC-706", 0},
    {0x4E, "IC-706MkII", 0}, {0x58, "IC-706MkIIG", 0}, {0x3E, "IC-707", 0}, {0x5E, "IC-718", 0},
    {0x28, "IC-725", 0}, {0x30, "IC-726", 0}, {0x38, "IC-728", 0}, {0x3A, "IC-729", 0},
    {0x04, "IC-735", 0}, {0x40, "IC-736", 0}, {0x3C, "IC-737", 0}, {0x44, "IC-738", 0},
    {0x56, "IC-746", 0}, {0x1C, "IC-751A", 0}, {0x50, "IC-756", 0}, {0x5C, "IC-756Pro", 0},
    {0x64, "IC-756ProII", 0}, {0x6E, "IC-756ProIII", 0}, {0x1E, "IC-761", 0}, {0x2C, "IC-765", 0},
    {0x46, "IC-775", 0}, {0x62, "IC-78", 0}, {0x70, "IC-7000", 0}, {0x88, "IC-7100", 0},
    {0x76, "IC-7200", 0}, {0x94, "IC-7300", 0x0500}, {0x66, "IC-7400", 0}, {0x7A, "IC-7600", 0},
    {0x98, "IC-7610", 0x0300}, {0x74, "IC-7700", 0}, {0x6A, "IC-7800", 0}, {0x26, "IC-781", 0},
    {0x42, "IC-820", 0}, {0x4C, "IC-821", 0}, {0x60, "IC-910", 0}, {0x2E, "IC-970", 0},
    {0xA2, "IC-9700", 0x0500}, {0xA4, "IC-705", 0x0100}, {0xAC, "IC-905", 0x0100}, {0x24, "IC-1271", 0},
    {0x18, "IC-1275", 0}, {0x52, "IC-R10", 0}, {0x6C, "IC-R20", 0}, {0x1A, "IC-R71", 0},
    {0x32, "IC-R72", 0}, {0x5A, "IC-R75", 0}, {0x08, "IC-R7000", 0}, {0x34, "IC-R7100", 0},
    {0x4A, "IC-R8500", 0}, {0x96, "IC-R8600", 0x0100}, {0x2A, "IC-R9000", 0}, {0x72, "IC-R9500", 0},
    {0x78, "IC-RX7", 0},
};
const int RigModelTableSize = (int)(sizeof RigModelTable / sizeof RigModelTable[0]);

const RigModelRow *RigCtrl_FindModel(int id)
{
    for (int i = 0; i < RigModelTableSize; ++i)
        if (RigModelTable[i].id == id)
            return &RigModelTable[i];
    return nullptr;
}

// Same buffer rule as RigCtrl_ParamName. The mask keeps the fallback at two hex digits, so id
// 0x95, which has no row, gives "<95>" and -1 would give "<FF>".
const char *RigCtrl_ModelName(int id, char *buf, int size)
{
    const RigModelRow *row = RigCtrl_FindModel(id);
    if (row)
        return row->name;
    snprintf(buf, (size_t)size, "<%02X>", id & 0xFF);
    return buf;
}

// ---- modes ----

int RigCtrl_ModeFromByte(int b)
{
    switch (b) {
    case 0x00: return MODE_LSB;
    case 0x01: return MODE_USB;
    case 0x02: return MODE_AM;
    case 0x03: return MODE_CW;
    case 0x04: return MODE_RTTY;
    case 0x05: return MODE_FM;
    case 0x06: return MODE_WFM;
    case 0x07: return MODE_CW | MODE_REVERSE;
    case 0x08: return MODE_RTTY | MODE_REVERSE;
    case 0x12: return MODE_PSK;
    case 0x13: return MODE_PSK | MODE_REVERSE;
    default: return 0;
    }
}

// The way back from RigCtrl_ModeFromByte: CW with MODE_REVERSE gives 07h, which decodes to the
// same code again. MODE_REVERSE changes the byte only for CW, RTTY and PSK and is ignored for the
// other modes.
void RigCtrl_ModeToBytes(int m, uint8_t *mode_byte, uint8_t *filter_byte)
{
    const int rev = (m & MODE_REVERSE) != 0;
    uint8_t filter = 0x01;
    uint8_t mode;
    // The low four bits select the base mode; the reverse and width flags are tested separately.
    switch (m & 0x0F) {
    case MODE_CW:
        mode = rev ? 0x07 : 0x03;
        if (m & MODE_NARROW)
            filter = 0x02;
        // Tested after MODE_NARROW so that the narrowest filter wins when both flags are set.
        // Modes other than CW keep filter 1 whatever their width flags say.
        if (m & MODE_VERY_NARROW)
            filter = 0x03;
        break;
    case MODE_LSB: mode = 0x00; break;
    case MODE_USB: mode = 0x01; break;
    case MODE_AM: mode = 0x02; break;
    case MODE_FM: mode = 0x05; break;
    case MODE_WFM: mode = 0x06; break;
    case MODE_RTTY: mode = rev ? 0x08 : 0x04; break;
    case MODE_PSK: mode = rev ? 0x13 : 0x12; break;
    // A code without a known base mode is sent as plain CW, so both output bytes are set for any
    // input.
    default: mode = 0x03; break;
    }
    *mode_byte = mode;
    *filter_byte = filter;
}

// Unlike the parameter and model names, the result is always built in buf. Very narrow is tested
// before narrow, and the reverse mark comes last: very narrow reverse CW gives "CWNNR". Width
// shows for CW only.
const char *RigCtrl_ModeName(int m, char *buf, int size)
{
    const char *base;
    switch (m & 0x0F) {
    case MODE_CW: base = (m & MODE_VERY_NARROW) ? "CWNN" : (m & MODE_NARROW) ? "CWN" : "CW"; break;
    case MODE_LSB: base = "LSB"; break;
    case MODE_USB: base = "USB"; break;
    case MODE_AM: base = "AM"; break;
    case MODE_FM: base = "FM"; break;
    case MODE_WFM: base = "FMW"; break;
    case MODE_RTTY: base = "RTTY"; break;
    case MODE_PSK: base = "PSK"; break;
    default: base = "???"; break;
    }
    snprintf(buf, (size_t)size, "%s%s", base, (m & MODE_REVERSE) ? "R" : "");
    return buf;
}

// ---- BCD ----

double RigCtrl_BcdLe(const uint8_t *p, int digits)
{
    // Lowest digit pair first and, within a byte, the low nibble first. The bytes 00 40 07 14 00
    // with 10 digits give 4000 + 70000 + 4000000 + 10000000 = 14074000. A double holds the 12
    // digits of the longest accepted frequency exactly, which a 32-bit int could not.
    double v = 0, scale = 1;
    for (int i = 0; i < digits; ++i) {
        const int nib = (i & 1) ? (p[i / 2] >> 4) : (p[i / 2] & 0x0F);
        v += nib * scale;
        scale *= 10;
    }
    return v;
}

// Highest digit first, high nibble before low: the bytes 01 28 with 4 digits give 128. Levels,
// meters and menu numbers use this order, frequencies and the scope span the other one.
double RigCtrl_BcdBe(const uint8_t *p, int digits)
{
    double v = 0;
    for (int i = 0; i < digits; ++i) {
        const int nib = (i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
        v = v * 10 + nib;
    }
    return v;
}

// ---- class names ----

const char *RigCtrl_ClassName(int cls, char *buf, int size)
{
    switch (cls) {
    case RIG_MC_INFO: return "info";
    case RIG_MC_ECHO: return "echo";
    case RIG_MC_RADIO_ID: return "radio ID";
    case RIG_MC_VFO_FREQ: return "VFO freq";
    case RIG_MC_OP_MODE: return "op mode";
    case RIG_MC_RIT_XIT: return "RIT/XIT";
    case RIG_MC_RF_GAIN: return "RF gain";
    case RIG_MC_SCOPE: return "scope";
    case RIG_MC_WFORM: return "wform";
    case RIG_MC_PWR_CTL: return "pwr ctl";
    case RIG_MC_UNHANDLED: return "";
    case RIG_MC_OTHER: return "other";
    case RIG_MC_OK: return "OK";
    case RIG_MC_NOT_OK: return "Not OK";
    default: snprintf(buf, (size_t)size, "?%d?", cls); return buf;
    }
}

// ---- the decoder ----

// One frame under decoding: bytes past the data end read as 0, so a short
// frame can never make a handler read beyond it.
struct Frame {
    // Borrowed, not copied: the bytes must stay in place while the frame is decoded. n counts the
    // whole frame from FE FE to FD, so the command is byte 4, the data starts at byte 5 and the
    // last data byte is n - 2.
    const uint8_t *p;
    int n;
    int Byte(int i) const { return (i >= 0 && i < n - 1) ? p[i] : 0; }
    // Digits of "bytes k..": from byte k up to the byte before FD.
    int Digits(int k) const { return n - 1 - k > 0 ? 2 * (n - 1 - k) : 0; }
    // These two take all the digits up to FD. In an 11-byte frequency report Le(5) reads 2 * (11 -
    // 1 - 5) = 10 digits; with no data left the result is 0, so callers that must tell 0 from
    // "absent" check n themselves.
    double Le(int k) const { return k < n - 1 ? RigCtrl_BcdLe(p + k, Digits(k)) : 0; }
    double Be(int k) const { return k < n - 1 ? RigCtrl_BcdBe(p + k, Digits(k)) : 0; }
    // A fixed number of digits from byte k, no further than the data end.
    double LeN(int k, int digits) const
    {
        // Clips the request to what the frame holds: asking for 10 digits with two data bytes left
        // reads 4, so the FD byte is not taken for digits.
        const int avail = Digits(k);
        return k < n - 1 ? RigCtrl_BcdLe(p + k, digits < avail ? digits : avail) : 0;
    }
    double BeN(int k, int digits) const
    {
        const int avail = Digits(k);
        return k < n - 1 ? RigCtrl_BcdBe(p + k, digits < avail ? digits : avail) : 0;
    }
};

static long ToLong(double v)
{
    // NaN can really arise here: in a digit run of several hundred nibbles the scale in
    // RigCtrl_BcdLe overflows to infinity, and a zero nibble times infinity is NaN.
    if (!(v == v))
        return 0;
    // The limit lies a little under 2^63, about 9.223e18, so the cast below stays within a 64-bit
    // long.
    if (v > 9.2e18)
        return 9200000000000000000L;
    if (v < -9.2e18)
        return -9200000000000000000L;
    return (long)v;
}

// One sub-command: the parameter it fills and the factor num / den that turns the radio's raw
// reading into the parameter's unit. Level 0Ah at raw 255 gives 100 %, and meter 15h at raw 241
// gives 16000 mV.
struct Scale { int sub; int id; int num; int den; };

static const Scale kLevels[] = { // 14h
    {0x01, 30, 100, 255}, {0x02, 31, 100, 255}, {0x03, 32, 100, 255}, {0x06, 33, 100, 255},
    {0x07, 34, 100, 255}, {0x08, 35, 100, 255}, {0x09, 36, 900, 255}, {0x0A, 37, 100, 255},
    {0x0B, 38, 100, 255}, {0x0C, 39, 100, 255}, {0x0D, 40, 100, 255}, {0x0E, 41, 100, 255},
    {0x0F, 42, 100, 255}, {0x12, 43, 100, 255}, {0x15, 44, 100, 255}, {0x16, 45, 100, 255},
    {0x17, 46, 100, 255}, {0x19, 47, 100, 255},
};
static const Scale kMeters[] = { // 15h
    {0x01, 50, 1, 1}, {0x02, 51, 114, 241}, {0x11, 52, 100, 213}, {0x12, 53, 5, 6},
    {0x13, 54, 5, 6}, {0x14, 55, 30, 241}, {0x15, 56, 16000, 241}, {0x16, 57, 25000, 241},
};
static const Scale kFunctions[] = { // 16h
    {0x02, 60, 1, 1}, {0x12, 61, 1, 1}, {0x22, 62, 1, 1}, {0x40, 63, 1, 1}, {0x41, 64, 1, 1},
    {0x42, 65, 1, 1}, {0x43, 66, 1, 1}, {0x44, 67, 1, 1}, {0x45, 68, 1, 1}, {0x46, 69, 1, 1},
    {0x47, 70, 1, 1}, {0x48, 71, 1, 1}, {0x4F, 72, 1, 1}, {0x50, 73, 1, 1}, {0x56, 74, 1, 1},
    {0x57, 75, 1, 1}, {0x58, 76, 1, 1},
};

// The array is taken by reference so that its length is deduced and no count has to be kept beside
// each table. Null means an unlisted sub-command, for which DecodeScaled makes a numeric label.
template <size_t N>
static const Scale *FindSub(const Scale (&t)[N], int sub)
{
    for (const Scale &s : t)
        if (s.sub == sub)
            return &s;
    return nullptr;
}

// 1Ah 05h menu items per model: {item, parameter id}.
struct MenuItem { int item; int id; };
// The same setting has a different item number on each model: parameter 93 is item 71 here and
// item 112 in the next table. That is why the model must be known before an item can be named.
static const MenuItem kMenu94[] = {
    {1, 80}, {2, 81}, {3, 82}, {52, 83}, {57, 84}, {60, 85}, {61, 86}, {62, 87}, {63, 88},
    {64, 89}, {65, 90}, {66, 91}, {67, 92}, {71, 93}, {72, 94}, {73, 95}, {74, 96}, {75, 97},
};
static const MenuItem kMenu98[] = {
    {1, 80}, {2, 81}, {3, 82}, {112, 93}, {113, 94}, {114, 95}, {115, 96}, {116, 97},
};

// Picks the table from the identified model. For any other model count stays 0, so the loop does
// not run and the null table is not touched; the caller then prints the bare item number.
static const char *MenuItemName(int model, int item)
{
    const MenuItem *t = nullptr;
    int count = 0;
    if (model == 0x94) {
        t = kMenu94;
        count = (int)(sizeof kMenu94 / sizeof kMenu94[0]);
    } else if (model == 0x98) {
        t = kMenu98;
        count = (int)(sizeof kMenu98 / sizeof kMenu98[0]);
    }
    for (int i = 0; i < count; ++i)
        if (t[i].item == item) {
            const RigParamRow *row = RigCtrl_FindParam(t[i].id);
            return row ? row->name : nullptr;
        }
    return nullptr;
}

// A held request means the field already has the value the user asked for while its frame is still
// waiting to go out. Reports that arrive meanwhile carry the old setting and must not overwrite
// it, so the decoder checks this before storing.
static int FrequencyHeld(const RigControl *rc) { return (rc->request_flags & RIGCTRL_REQ_FREQ) != 0; }
static int ModeHeld(const RigControl *rc) { return (rc->request_flags & RIGCTRL_REQ_MODE) != 0; }

// "%s:%ld" with a value, or "%s ?" when the frame is too short for it.
static void NameValue(TextWindow *tw, const char *name, int have, long value)
{
    if (have)
        Text_Format(tw, "%s:%ld", name, value);
    else
        Text_Format(tw, "%s ?", name);
}

// Level, meter and function rows (14h, 15h, 16h).
static void DecodeScaled(RigControl *rc, const Frame &f, const Scale *row, const char *unlisted, int need,
                         TextWindow *tw)
{
    char nb[24];
    const char *name;
    if (row) {
        name = RigCtrl_ParamName(row->id, nb, sizeof nb);
    } else {
        snprintf(nb, sizeof nb, "%s[%02X]", unlisted, f.Byte(5));
        name = nb;
    }
    // need is the frame length at which the value is complete: 9 for the two-byte levels and
    // meters, 8 for the one-byte functions. A shorter frame prints "?" and leaves the parameter as
    // it was.
    const int have = f.n >= need;
    const long raw = have ? ToLong(f.Be(6)) : 0;
    // The field gets the scaled value but the text below shows the raw one: power level raw 128
    // stores 12800 / 255 = 50 after truncation and logs "PowerSet:128". The cast comes first so
    // that the division is not an integer one.
    if (row && have)
        RigCtrl_StoreParam(rc, row->id, (double)raw * row->num / row->den);
    NameValue(tw, name, have, raw);
}

static void Decode1A(RigControl *rc, const Frame &f, TextWindow *tw)
{
    char nb[24];
    const int sub = f.Byte(5);
    switch (sub) {
    case 0x00: Text_Format(tw, "mem[%d]", f.Byte(6)); break;
    case 0x01: Text_Append(tw, "band stack"); break;
    case 0x02: Text_Append(tw, "keyer mem"); break;
    case 0x03:
        if (f.n >= 8) {
            RigCtrl_StoreParam(rc, 3, f.BeN(6, 2) * 85 + 50);
            Text_Format(tw, "%s=%d Hz", "FilterBW", rc->FilterBW);
        } else {
            Text_Append(tw, "FilterBW ?");
        }
        break;
    case 0x04: Text_Append(tw, "AGC speed"); break;
    case 0x05: {
        if (f.n < 9) {
            Text_Append(tw, "Cfg ?");
            break;
        }
        // The item number is four BCD digits, so the bytes 00 71 mean item 71 and not 71h. The
        // value starts at byte 8, which is why one is printed only when n exceeds 9.
        const int item = (int)f.BeN(6, 4);
        const char *name = MenuItemName(rc->model_id, item);
        if (!name) {
            snprintf(nb, sizeof nb, "Cfg[%04d]", item);
            name = nb;
        }
        if (f.n > 9)
            Text_Format(tw, "%s=%d", name, (int)ToLong(f.Be(8)));
        else
            Text_Format(tw, "%s ?", name);
        break;
    }
    case 0x06:
        if (f.n >= 8) {
            RigCtrl_StoreParam(rc, 4, f.BeN(7, 2));
            Text_Format(tw, "%s=%d", "DataMode", rc->DataMode);
        } else {
            Text_Append(tw, "DataMode ?");
        }
        break;
    case 0x07:
    case 0x08:
    case 0x09: {
        // The meaning of these three sub-commands depends on the model: 07h is parameter 100 on
        // model 94h but 101 on model 98h. With no known meaning id stays 0 and the frame adds no
        // text.
        int id = 0;
        if (rc->model_id == 0x94 && sub == 0x07)
            id = 100;
        else if (rc->model_id == 0x98)
            id = sub == 0x07 ? 101 : sub == 0x08 ? 102 : 103;
        if (!id)
            break;
        const char *name = RigCtrl_ParamName(id, nb, sizeof nb);
        if (f.n > 7) {
            RigCtrl_StoreParam(rc, id, f.Be(6));
            Text_Format(tw, "%s=%d", name, (int)RigCtrl_ParamValue(rc, id));
        } else {
            Text_Format(tw, "%s ?", name);
        }
        break;
    }
    default: break;
    }
}

// Scope sub-commands (27h); class 14 unless waveform data.
static int Decode27(RigControl *rc, const Frame &f, TextWindow *tw)
{
    const int sub = f.Byte(5);
    // Byte 6 selects the scope only in the sub-commands that test this flag; 11h and 1Bh read it
    // as on/off and 1Eh as the range number. A missing byte also reads as 0, so the length has to
    // be checked first. Settings of another scope are ignored without text.
    const int main_scope = f.Byte(6) == 0x00;
    switch (sub) {
    case 0x00: {
        // Re-armed by any waveform frame, wanted or not. At 50 nominal ms per 100 ms tick, 6000
        // lasts 120 ticks, about 12 seconds of real time.
        rc->SpectrumWatchdog = RIGCTRL_SPECTRUM_WATCHDOG;
        rc->watchdog_logged = 0;
        if (rc->options & RIGCTRL_OPT_SPECTRUM) {
            if (rc->spectrum) {
                char text[SPECTRUM_TEXT_SIZE] = "";
                double centre = rc->last_spectrum_centre; // replaced by a sweep's first fragment
                // Skips the six bytes up to the sub-command and leaves out FD. A frame that
                // carries nothing more is not given to the parser, and the centre stays as it was.
                if (f.n - 7 > 0)
                    SpectrumRing_ParseFragment(rc->spectrum, f.p + 6, f.n - 7, text, &centre);
                rc->last_spectrum_centre = centre;
                Text_Append(tw, text);
            }
        } else {
            rc->request_flags |= RIGCTRL_REQ_SPECTRUM; // unwanted data: switch the scope off
        }
        return RIG_MC_WFORM;
    }
    case 0x11:
        if (f.n < 8) {
            Text_Append(tw, "Scope data on ?");
        } else if (f.Byte(6) == 0) {
            rc->ScopeMode = 0;
            Text_Append(tw, "Scope data off");
        } else {
            // ScopeMode is 0 for off, 1 for fixed and 2 for centre. "Data on" does not tell which
            // of the two applies, so it only lifts 0 to 1 and keeps a centre mode already reported
            // by 14h.
            if (rc->ScopeMode == 0)
                rc->ScopeMode = 1;
            Text_Append(tw, "Scope data on");
        }
        break;
    case 0x14:
        if (f.n < 9)
            Text_Append(tw, "Scope C/F ?");
        else if (main_scope) {
            rc->ScopeMode = f.Byte(7) == 0 ? 2 : 1;
            Text_Append(tw, f.Byte(7) == 0 ? "Scope:Center" : "Scope:Fixed");
        }
        break;
    case 0x15:
        if (f.n < 9)
            Text_Append(tw, "Scope span ?");
        else if (main_scope) {
            rc->ScopeSpan = f.Le(7);
            Text_Format(tw, "span=%ld Hz", ToLong(rc->ScopeSpan));
        }
        break;
    case 0x16:
        if (f.n < 9)
            Text_Append(tw, "Scope edge# ?");
        else if (main_scope) {
            rc->ScopeEdge = f.Byte(7);
            Text_Format(tw, "edge=%d", rc->ScopeEdge);
        }
        break;
    case 0x17:
        if (f.n < 9)
            Text_Append(tw, "Scope hold ?");
        else if (main_scope) {
            rc->ScopeHold = f.Byte(7);
            Text_Format(tw, "hold=%d", rc->ScopeHold);
        }
        break;
    case 0x18:
        if (f.n < 9)
            Text_Append(tw, "Scope att ?");
        else if (main_scope) {
            rc->ScopeAtt = f.Le(7);
            Text_Format(tw, "att=%.1lf dB", rc->ScopeAtt);
        }
        break;
    case 0x19:
        if (f.n < 9)
            Text_Append(tw, "Scope ref ?");
        else if (main_scope) {
            // Four digits in hundredths of a dB, then a sign byte: 10 50 01 gives 1050 * 0.01 =
            // 10.5, negated to -10.5. If the sign byte is missing it reads as 0 and the value
            // stays positive.
            double ref = f.BeN(7, 4) * 0.01;
            if (f.Byte(9) == 0x01)
                ref = -ref;
            rc->ScopeRef = ref;
            Text_Format(tw, "ref=%.1lf dB", ref);
        }
        break;
    case 0x1A:
        if (f.n < 9)
            Text_Append(tw, "Scope speed ?");
        else if (main_scope) {
            static const char *const kSpeed[3] = {"Scope:FAST", "Scope:MID", "Scope:SLOW"};
            const int v = f.Byte(7);
            // v indexes kSpeed, so a larger value must stop here; it leaves ScopeSpeed unchanged
            // and adds no text.
            if (v <= 2) {
                rc->ScopeSpeed = v;
                Text_Append(tw, kSpeed[v]);
            }
        }
        break;
    case 0x1B:
        if (f.n < 8)
            Text_Append(tw, "Scope on TX ?");
        else
            Text_Format(tw, "Scope on TX:%s", f.Byte(6) ? "ON" : "OFF");
        break;
    case 0x1C:
        if (f.n < 8)
            Text_Append(tw, "CenterMode ?");
        else {
            rc->CenterMode = f.Byte(7);
            Text_Format(tw, "CenterMode=%d", rc->CenterMode);
        }
        break;
    case 0x1D:
        if (f.n < 8)
            Text_Append(tw, "VideoBW ?");
        else if (main_scope) {
            rc->VideoBW = f.Byte(7);
            Text_Format(tw, "VideoBW=%d", rc->VideoBW);
        }
        break;
    case 0x1E: {
        // Range and edge count from 1 and are two BCD digits each, so byte 15h is range 15. Both
        // are checked before they index fixed_edges, because they come straight from the radio.
        const int range = (int)f.LeN(6, 2), edge = (int)f.LeN(7, 2);
        if (f.n >= 10 && range >= 1 && range <= RIGCTRL_EDGE_RANGES && edge >= 1 && edge <= RIGCTRL_EDGES) {
            double *e = rc->fixed_edges[range - 1][edge - 1];
            // Two frequencies of five bytes each follow, low edge at byte 8 and high edge at byte
            // 13. They are kept in Hz; only the text is cut to whole kHz.
            e[0] = f.LeN(8, 10);
            e[1] = f.LeN(13, 10);
            Text_Format(tw, "%ld..%ld kHz", ToLong(e[0]) / 1000, ToLong(e[1]) / 1000);
        } else {
            Text_Format(tw, "rng[%d],edg[%d] ?", range, edge);
        }
        break;
    }
    default: break;
    }
    return RIG_MC_SCOPE;
}

// A refusal does not say which command it refuses, so the text is taken from the awaited
// ResponseId, command in the high byte and sub-command in the low one. It must therefore be read
// before it is reset to -1. Clearing the timer as well ends the wait at once instead of letting it
// run out.
static void DecodeNotOk(RigControl *rc, TextWindow *tw)
{
    rc->ResponseTimer = 0;
    switch (rc->ExpectedResponse) {
    case 0x2714: Text_Append(tw, "no scope-C/F"); break;
    case 0x2715: Text_Append(tw, "no scope-span"); break;
    case 0x2716: Text_Append(tw, "no scope edges"); break;
    case 0x2717: Text_Append(tw, "no scope-hold"); break;
    case 0x2718: Text_Append(tw, "no scope-att"); break;
    case 0x271E: Text_Format(tw, "Rejected cmd 0x%X", 0x271E); break;
    default: Text_Format(tw, "NotOK for 0x%X", (unsigned)rc->ExpectedResponse); break;
    }
    rc->ExpectedResponse = -1;
    rc->not_ok++;
}

// The command table; returns the class.
static int DecodeCommand(RigControl *rc, const Frame &f, TextWindow *tw)
{
    char nb[32];
    // FE FE, two addresses, the command and FD make 6 bytes, so n = 7 means one data byte and n =
    // 8 two. The length tests below all follow from this. Frames too short for their command are
    // classed as unhandled or print "?", and leave the stored values alone.
    const int n = f.n;
    const int cmd = f.Byte(4);
    switch (cmd) {
    case 0x00:
    case 0x03:
    case 0x05: {
        if (n < 8)
            return RIG_MC_UNHANDLED;
        if (n > RIGCTRL_FREQ_FRAME_MAX) { // more digits than any radio sends: not a frequency
            Text_Append(tw, "VFOfreq ?");
            return RIG_MC_VFO_FREQ;
        }
        const double hz = f.Le(5);
        // The report is still logged when a frequency is held; only the field and the change
        // counter are left alone. The counter moves only when the value differs, so repeated polls
        // of a still dial do not count.
        if (!FrequencyHeld(rc)) {
            if (hz != rc->VFOfreq)
                rc->vfo_change_count++;
            rc->VFOfreq = hz;
        }
        Text_Format(tw, "%.1lf Hz", hz);
        return RIG_MC_VFO_FREQ;
    }
    case 0x01:
    case 0x04: {
        if (n >= 7) {
            int m = RigCtrl_ModeFromByte(f.Byte(5));
            // The filter byte is optional in these reports. Filters 2 and 3 become the width
            // flags, and filter 1 or no filter byte adds none.
            if (n >= 8 && f.Byte(6) == 2)
                m |= MODE_NARROW;
            if (n >= 8 && f.Byte(6) == 3)
                m |= MODE_VERY_NARROW;
            if (!ModeHeld(rc))
                rc->OpMode = m;
            Text_Append(tw, RigCtrl_ModeName(m, nb, sizeof nb));
            if (n >= 8)
                Text_Format(tw, ", filter=%d", f.Byte(6));
        }
        return RIG_MC_OP_MODE;
    }
    case 0x02: case 0x06: case 0x08: case 0x09: case 0x0A: case 0x0B:
    case 0x12: case 0x13: case 0x28: case 0x29:
        return RIG_MC_OTHER;
    case 0x07:
        if (n >= 7)
            Text_Format(tw, "SelVFO:%02X", f.Byte(5));
        else
            Text_Append(tw, "SelVFO ?");
        return RIG_MC_OTHER;
    case 0x0E: {
        if (n < 7)
            return RIG_MC_UNHANDLED;
        const int s = f.Byte(5);
        char name[24];
        switch (s) {
        case 0x00: snprintf(name, sizeof name, "Scan stop"); break;
        case 0x01: snprintf(name, sizeof name, "P/M scan start"); break;
        case 0x02: snprintf(name, sizeof name, "P scan start"); break;
        case 0x03: snprintf(name, sizeof name, "F scan start"); break;
        case 0x12: snprintf(name, sizeof name, "FP scan start"); break;
        default: snprintf(name, sizeof name, "Scan[%02X]", s); break;
        }
        if (n >= 8)
            Text_Format(tw, "%s:%ld", name, ToLong(f.Be(6)));
        else
            Text_Append(tw, name);
        return RIG_MC_OTHER;
    }
    case 0x0F: {
        if (n < 6)
            return RIG_MC_UNHANDLED;
        const RigParamRow *row = RigCtrl_FindParam(111);
        const char *name = row ? row->name : "Split";
        if (n >= 7)
            RigCtrl_StoreParam(rc, 111, f.Be(5));
        NameValue(tw, name, n >= 7, ToLong(f.Be(5)));
        return RIG_MC_OTHER;
    }
    case 0x10:
        if (n < 6)
            return RIG_MC_UNHANDLED;
        NameValue(tw, "TuningStep", n >= 7, ToLong(f.Be(5)));
        return RIG_MC_OTHER;
    case 0x11:
        // The attenuation is BCD as well: byte 20h means 20 dB, not 32.
        if (n >= 7)
            RigCtrl_StoreParam(rc, 113, f.Be(5));
        NameValue(tw, RigCtrl_ParamName(113, nb, sizeof nb), n >= 7, ToLong(f.Be(5)));
        return RIG_MC_RF_GAIN;
    case 0x14:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        DecodeScaled(rc, f, FindSub(kLevels, f.Byte(5)), "0x14", 9, tw);
        return RIG_MC_OTHER;
    case 0x15:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        DecodeScaled(rc, f, FindSub(kMeters, f.Byte(5)), "Meter", 9, tw);
        return RIG_MC_OTHER;
    case 0x16:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        DecodeScaled(rc, f, FindSub(kFunctions, f.Byte(5)), "0x16", 8, tw);
        return RIG_MC_OTHER;
    case 0x17:
        Text_Format(tw, "CWmsg:%02X", f.Byte(5));
        return RIG_MC_OTHER;
    case 0x18:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        Text_Format(tw, "Power:%s", f.Byte(5) == 0 ? "OFF" : "ON");
        return RIG_MC_PWR_CTL;
    case 0x19: {
        // The reply needs the id at byte 6, so a bare 19 00 query, 7 bytes long, is not mistaken
        // for an identification.
        if (n < 8 || f.Byte(5) != 0x00)
            return RIG_MC_UNHANDLED;
        rc->model_id = f.Byte(6);
        const RigModelRow *row = RigCtrl_FindModel(rc->model_id);
        // An id without a row gets 0xFFFF, the same value as before identification, although
        // model_id does hold the byte. All bits are set in it, so a test of RIGCTRL_CAP_SCOPE
        // succeeds for an unlisted radio.
        rc->model_caps = row ? row->caps : RIGCTRL_MODEL_UNKNOWN_CAPS;
        Text_Format(tw, "rig=%s", RigCtrl_ModelName(rc->model_id, nb, sizeof nb));
        return RIG_MC_RADIO_ID;
    }
    case 0x1A:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        Decode1A(rc, f, tw);
        return RIG_MC_OTHER;
    case 0x1B: {
        if (n < 7)
            return RIG_MC_UNHANDLED;
        const int s = f.Byte(5);
        if (s == 0x00 || s == 0x01) {
            const int id = s == 0x00 ? 14 : 15;
            const char *name = RigCtrl_ParamName(id, nb, sizeof nb);
            if (n >= 10) {
                // The tone comes as tenths of a hertz in three BCD bytes: 00 08 85 reads as 885
                // and gives 88.5 Hz.
                const double hz = f.Be(6) * 0.1;
                RigCtrl_StoreParam(rc, id, hz);
                Text_Format(tw, "%s:%.1lf Hz", name, hz);
            } else {
                Text_Format(tw, "%s ?", name);
            }
        } else {
            Text_Format(tw, "0x1B[%02X]", s);
        }
        return RIG_MC_OTHER;
    }
    case 0x1C: {
        if (n < 7)
            return RIG_MC_UNHANDLED;
        static const int kIds[5] = {10, 11, 12, 13, 95};
        const int s = f.Byte(5);
        // The sub-command is the index into kIds, so this bound must match the table's five
        // entries. Other sub-commands are only named in the text.
        if (s <= 0x04) {
            if (n >= 8)
                RigCtrl_StoreParam(rc, kIds[s], f.Be(6));
            NameValue(tw, RigCtrl_ParamName(kIds[s], nb, sizeof nb), n >= 8, ToLong(f.Be(6)));
        } else {
            Text_Format(tw, "TrxSt[%02X]", s);
        }
        return RIG_MC_OTHER;
    }
    case 0x1E:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        snprintf(nb, sizeof nb, "TxBands[%02X]", f.Byte(5));
        NameValue(tw, nb, n >= 8, ToLong(f.Be(6)));
        return RIG_MC_OTHER;
    case 0x21:
        return RIG_MC_RIT_XIT;
    case 0x25: {
        if (n < 7)
            return RIG_MC_UNHANDLED;
        const int s = f.Byte(5);
        const char *name = s == 0x00 ? "SelVFOFreq" : s == 0x01 ? "UnselVFOFreq" : "SomeOtherFreq";
        // Goes to the text only; VFOfreq is set by commands 00h, 03h and 05h.
        NameValue(tw, name, n >= 8, ToLong(f.Le(6)));
        return RIG_MC_VFO_FREQ;
    }
    case 0x26: {
        if (n < 7)
            return RIG_MC_UNHANDLED;
        const int s = f.Byte(5);
        const char *name = s == 0x00 ? "SelVFO" : s == 0x01 ? "UnselVFO" : "UnknVFO";
        if (n < 8) {
            Text_Format(tw, "%sMode ?", name);
            return RIG_MC_OP_MODE;
        }
        int m = RigCtrl_ModeFromByte(f.Byte(6));
        if (f.Byte(7) == 2)
            m |= MODE_NARROW;
        if (f.Byte(7) == 3)
            m |= MODE_VERY_NARROW;
        if (!ModeHeld(rc))
            rc->OpMode = m;
        Text_Format(tw, "%s:%s", name, RigCtrl_ModeName(m, nb, sizeof nb));
        if (n >= 9)
            Text_Format(tw, ",FIL%d", f.Byte(6));
        if (n >= 10)
            Text_Format(tw, ",Data=%d", f.Byte(7));
        return RIG_MC_OP_MODE;
    }
    case 0x27:
        if (n < 7)
            return RIG_MC_UNHANDLED;
        return Decode27(rc, f, tw);
    case 0xFA:
        DecodeNotOk(rc, tw);
        return RIG_MC_NOT_OK;
    case 0xFB:
        return RIG_MC_OK;
    default:
        return RIG_MC_UNHANDLED;
    }
}

// Runs once per complete frame and returns its class. It first sorts out the program's own frames,
// then settles the radio's address, decodes, ends a wait that this frame answers and last writes
// the log entry, which needs the results of all the earlier steps.
int RigCtrl_Decode(RigControl *rc, const uint8_t *frame, int n)
{
    const Frame f{frame, n};
    char text[RIGCTRL_LOG_TEXT] = "";
    TextWindow tw = Text_Window(text);
    int cls;
    int awaited = 0;
    // Destination radio and source controller mean this is our own frame coming back over the bus.
    // It must not be decoded, or a command we sent would be taken for the radio's report; it is
    // not counted as received either, but can still be logged.
    if (n >= 4 && frame[2] == rc->radio_address && frame[3] == rc->controller_address) {
        cls = RIG_MC_ECHO;
    } else {
        // A radio answering the controller while the address is being detected.
        if (rc->civ_setting == RIGCTRL_CIV_AUTO && rc->radio_address == RIGCTRL_BROADCAST && n >= 6 &&
            frame[2] == rc->controller_address && frame[3] != RIGCTRL_BROADCAST &&
            frame[3] != rc->controller_address) {
            // The first radio to answer is taken. The address is no longer the broadcast one
            // afterwards, so this branch does not run for later frames and a second radio on the
            // bus cannot replace the first.
            rc->radio_address = frame[3];
            DebugPrint(DBG_INFO | DBG_TIME, "RigControl: radio found at CI-V address %02Xh", frame[3]);
        }
        rc->frames_received++;
        const int id = RigCtrl_ResponseId(frame, n);
        // Worked out before DecodeCommand, because a refusal clears ExpectedResponse in there.
        awaited = rc->ExpectedResponse >= 0 && id == rc->ExpectedResponse;
        cls = n >= 5 ? DecodeCommand(rc, f, &tw) : RIG_MC_UNHANDLED;
        // An OK frame names no command and cannot be matched by its id, so any OK ends the current
        // wait.
        if (awaited || (n >= 5 && frame[4] == 0xFB)) {
            rc->ResponseTimer = 0;
            rc->ExpectedResponse = -1;
            awaited = 1;
            rc->timeout_logged = 0; // the radio answers: report the next silence again
        }
    }
    // The remainder keeps the shift count below 32. Classes 32 (OK) and 64 (Not OK) therefore
    // share bit 0 with the info class, and masking one hides all three.
    if ((rc->traffic_options & RIGCTRL_TM_LOG) && !(rc->RejectMask & (1 << (cls % 32))))
        RigCtrl_LogAdd(rc, 0, frame, n, cls | RIG_TYPE_RECEIVED | (awaited ? RIG_TYPE_AWAITED : 0), text);
    return cls;
}
