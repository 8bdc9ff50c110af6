// Frequencies as operators type them, and the span a radio tunes. Pure
// functions of their arguments; any thread.
//
// RigFreq_Parse reads one entry of the frequency field:
//   - a bare number is kilohertz: "14025", "7030.5", "472";
//   - a number with a point (or a comma) whose whole part is below 1000 is
//     megahertz: "7.030", "14,025", "144.300";
//   - a unit sets the unit, any case: "Hz", "k"/"kHz", "M"/"MHz", "G"/"GHz",
//     after the number ("14.025 MHz", "14025k", "14025000 Hz") or in place of
//     the point ("7M030" = 7.030 MHz, "3k5" = 3.5 kHz).
// Blanks around and between are ignored; anything else (a sign, a second
// point, other letters, a digit after a trailing unit word) makes it unreadable.
#pragma once

enum {
    RIGFREQ_OK = 1,     // *hz holds the frequency
    RIGFREQ_EMPTY = 0,  // no digit at all (an empty field, "---.----- MHz")
    RIGFREQ_BAD = -1,   // not a frequency
};

#define RIGFREQ_TEXT_MAX 64 // an entry longer than this is not a frequency

// Reads text into *hz (rounded to whole hertz). step (may be null) gets the
// place value in hertz of the digit at or right of caret (caret = index into
// text, as a text field reports it; past the last digit: the last digit),
// which the arrow keys and the wheel add or take away.
int RigFreq_Parse(const char *text, int caret, double *hz, double *step);

// The span a radio with this CI-V address / model id tunes, generously (the
// lowest to the highest frequency of its coverage; the radio itself refuses a
// gap between its bands). Returns 1 for a known radio; else 0 with the span
// its frequency frame can carry (8 digits for ids 28h, 04h, 1Ch, else 10) and
// no lower edge below 10 kHz.
int RigFreq_Range(int model_id, double *low_hz, double *high_hz);

// "14.025 MHz", "472 kHz", "10.368 GHz": a frequency for a message (at most
// 31 characters with the terminator).
void RigFreq_Format(double hz, char *buffer, int size);
