// The CI-V decoder and the radio vocabulary: RigParamTable (named radio
// parameters), RigModelTable (radio IDs, names, capabilities), mode codes and
// names, BCD conversions. RigCtrl_Decode classifies a complete frame, stores
// what the radio reports into the RigControl object, ends the wait for a
// polling reply, passes scope fragments to the spectrum ring and logs the
// frame. User-interface thread only (called from RigCtrl_Poll); the tables
// are constant.
#pragma once
#include <cstdint>

#include "rig/rig_control.h"

enum { RIG_PARAM_INT = 0, RIG_PARAM_DOUBLE = 1 };

struct RigParamRow {
    int id;
    const char *name;
    const char *unit;   // "Hz", "dB", "%", "mV", "mA" or ""
    int type;           // RIG_PARAM_*
    int meter;          // 1: a quickly changing reading
    int RigControl::*int_field;
    double RigControl::*double_field;
};
extern const RigParamRow RigParamTable[];
extern const int RigParamTableSize;

struct RigModelRow {
    int id;             // the radio's default CI-V address
    const char *name;
    int caps;           // RIGCTRL_CAP_SCOPE, ...
};
extern const RigModelRow RigModelTable[];
extern const int RigModelTableSize;

// ModeCode: low 4 bits the mode, 10h reverse, 20h narrow, 40h very narrow.
enum {
    MODE_CW = 1, MODE_LSB = 2, MODE_USB = 3, MODE_AM = 4, MODE_FM = 5, MODE_WFM = 6, MODE_RTTY = 7,
    MODE_PSK = 8, MODE_REVERSE = 0x10, MODE_NARROW = 0x20, MODE_VERY_NARROW = 0x40,
};
#define RIG_MODE_NAME_SIZE 8

// The row of a parameter id, or null.
const RigParamRow *RigCtrl_FindParam(int id);
// The name of a parameter id, or "PN[%d]" in buf.
const char *RigCtrl_ParamName(int id, char *buf, int size);
// Stores a value into a row's field, converted to its type (an int row takes
// the value truncated toward zero and limited to the int range).
void RigCtrl_StoreParam(RigControl *rc, int id, double value);
// The value of a parameter as a double (the unset markers as they are).
double RigCtrl_ParamValue(const RigControl *rc, int id);
// Sets every parameter to its not-yet-reported marker.
void RigCtrl_MarkParamsUnset(RigControl *rc);

// The row of a radio ID, or null; the name or "<%02X>" in buf.
const RigModelRow *RigCtrl_FindModel(int id);
const char *RigCtrl_ModelName(int id, char *buf, int size);

// Mode byte of the radio -> ModeCode (0 for unknown bytes).
int RigCtrl_ModeFromByte(int b);
// ModeCode -> the radio's mode and filter bytes (set mode and filter).
void RigCtrl_ModeToBytes(int mode_code, uint8_t *mode_byte, uint8_t *filter_byte);
// "CW", "CWN", "CWNN", "LSB", ..., "???", with "R" for reverse; writes at most
// RIG_MODE_NAME_SIZE bytes into buf and returns it.
const char *RigCtrl_ModeName(int mode_code, char *buf, int size);

// BCD digits: LE reads the least significant digit first (p[0] low nibble is
// 10^0), BE the most significant first (p[0] high nibble first). Nibbles above
// 9 count with their value. Results beyond 1e18 are not meaningful.
double RigCtrl_BcdLe(const uint8_t *p, int digits);
double RigCtrl_BcdBe(const uint8_t *p, int digits);

// Classifies and handles one complete frame of n bytes; returns its MessageClass.
int RigCtrl_Decode(RigControl *rc, const uint8_t *frame, int n);
// The class name ("VFO freq", ...; "" for 30; "?%d?" for unknown) in buf.
const char *RigCtrl_ClassName(int cls, char *buf, int size);
