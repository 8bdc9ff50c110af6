// G.711 A-law codec for the 8 kHz network audio.
//
// ALaw_Encode compresses one 16-bit linear sample to one byte, ALaw_Decode
// expands a byte back with the standard 256-entry expansion table. Both are
// pure functions on constant tables built at compile time: any thread may call
// them at any time, they never allocate or lock.
// The encoder takes the plain negation of a negative sample as its magnitude,
// so a negative sample that lies exactly on a quantisation step boundary gets
// the code one step further from zero than the reference coder gives (which
// uses the one's complement); both codes decode within one step of the input.
#pragma once
#include <cstdint>

#define ALAW_CODE_COUNT 256 // one expansion entry per byte value

// x: any 16-bit value; -32768 is coded like -32767 (full scale negative).
uint8_t ALaw_Encode(int16_t x);
// The linear value of a code: -32256..+32256, never 0 (0x55 -> -8, 0xD5 -> +8).
int16_t ALaw_Decode(uint8_t code);
