// G.711 A-law: segment-table encoder and table-driven decoder.
#include "audio/alaw.h"

#include <array>

#define ALAW_SEGMENT_TABLE_SIZE 128 // indexed by the magnitude's bits 14..8
#define ALAW_EVEN_BIT_MASK 0x55     // A-law inverts every even bit of the code

// Number of significant bits of i (1..7), with entry 0 also 1: the segment of a
// magnitude of 256 or more is this value for (magnitude >> 8).
static constexpr std::array<uint8_t, ALAW_SEGMENT_TABLE_SIZE> BuildSegmentTable()
{
    std::array<uint8_t, ALAW_SEGMENT_TABLE_SIZE> t{};
    for (int i = 0; i < ALAW_SEGMENT_TABLE_SIZE; i++) {
        int bits = 0;
        for (int v = i; v != 0; v >>= 1)
            bits++;
        t[i] = (uint8_t)(bits == 0 ? 1 : bits);
    }
    return t;
}

// The standard expansion: the midpoint of each code's quantisation interval.
static constexpr std::array<int16_t, ALAW_CODE_COUNT> BuildDecodeTable()
{
    std::array<int16_t, ALAW_CODE_COUNT> t{};
    for (int code = 0; code < ALAW_CODE_COUNT; code++) {
        int a = code ^ ALAW_EVEN_BIT_MASK;
        int mantissa = (a & 0x0F) << 4;
        int segment = (a & 0x70) >> 4;
        int v;
        if (segment == 0)
            v = mantissa + 8;
        else
            v = (mantissa + 0x108) << (segment - 1);
        t[code] = (int16_t)((a & 0x80) ? v : -v);
    }
    return t;
}

static constexpr std::array<uint8_t, ALAW_SEGMENT_TABLE_SIZE> SegmentTable = BuildSegmentTable();
static constexpr std::array<int16_t, ALAW_CODE_COUNT> DecodeTable = BuildDecodeTable();

uint8_t ALaw_Encode(int16_t sample)
{
    int x = sample;
    int mask;
    if (x >= 0) {
        mask = 0x80;
    } else {
        mask = 0x00;
        // -32768 would give the magnitude 32768, whose bits 14..8 are zero, and
        // be coded as a quiet sample; full scale negative is what it means.
        x = (x == -32768) ? 32767 : -x;
    }
    int code;
    if (x >= 256) {
        int e = SegmentTable[(x >> 8) & 0x7F];
        int m = (x >> (e + 3)) & 0x0F;
        code = e * 16 + m;
    } else {
        code = x >> 4;
    }
    return (uint8_t)(code ^ (mask ^ ALAW_EVEN_BIT_MASK));
}

int16_t ALaw_Decode(uint8_t code)
{
    return DecodeTable[code];
}
