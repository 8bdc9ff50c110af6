// A-law codec: the encoder against an independent G.711 reference coder over
// every 16-bit input, the expansion table's known values and round trips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "audio/alaw.h"

namespace {

// Reference A-law compressor in the form of the ITU-T reference software: the
// magnitude of a negative sample is its one's complement, the 12 most
// significant bits are segmented by shifting.
uint8_t ReferenceEncode(int16_t x)
{
    int ix = (x < 0 ? ~x : x) >> 4;
    if (ix > 15) {
        int exponent = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            exponent++;
        }
        ix -= 16;
        ix += exponent << 4;
    }
    if (x >= 0)
        ix |= 0x80;
    return (uint8_t)(ix ^ 0x55);
}

// Width of the quantisation interval that holds magnitude m (1..32767).
int StepOf(int m)
{
    if (m < 512)
        return 16;
    int k = 9;
    while ((m >> (k + 1)) != 0)
        k++;
    return 1 << (k - 4);
}

int MagnitudeCode(uint8_t code) { return (code ^ 0x55) & 0x7F; }
int SignBit(uint8_t code) { return (code ^ 0x55) & 0x80; }

TEST(ALawEncode, MatchesG711ExceptNegativeStepBoundaries)
{
    std::set<int> differing;
    for (int x = -32768; x <= 32767; x++) {
        uint8_t got = ALaw_Encode((int16_t)x);
        uint8_t ref = ReferenceEncode((int16_t)x);
        if (got == ref)
            continue;
        differing.insert(x);
        SCOPED_TRACE(x);
        // Only one step further from zero, same sign.
        EXPECT_EQ(SignBit(got), SignBit(ref));
        EXPECT_EQ(MagnitudeCode(got), MagnitudeCode(ref) + 1);
    }
    std::set<int> expected;
    for (int m = 1; m <= 32767; m++)
        if (m % StepOf(m) == 0)
            expected.insert(-m);
    EXPECT_EQ(expected.size(), 127u); // 15 in segment 0, 16 in each of segments 1..7
    EXPECT_EQ(differing, expected);
}

TEST(ALawEncode, Examples)
{
    struct Case {
        int x;
        uint8_t code;
    };
    const Case cases[] = {
        {0, 0xD5},      {32767, 0xAA},  {-32767, 0x2A}, {-32768, 0x2A}, // clamped to -32767
        {15, 0xD5},     {16, 0xD4},     {-1, 0x55},     {-16, 0x54},    // -16: one step beyond G.711's 0x55
        {255, 0xDA},    {256, 0xC5},    {-256, 0x45},   {4095, 0x9A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(ALaw_Encode((int16_t)c.x), c.code);
    }
}

TEST(ALawDecode, StandardTableValues)
{
    struct Case {
        uint8_t code;
        int value;
    };
    const Case cases[] = {
        {0x55, -8},  {0xD5, 8},       {0xD4, 24},     {0xC5, 264},
        {0x45, -264}, {0xAA, 32256},  {0x2A, -32256}, {0xDA, 248},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ALaw_Decode(c.code), c.value);
    }
}

TEST(ALawDecode, EveryCodeRoundTripsAndMagnitudesRise)
{
    for (int code = 0; code < ALAW_CODE_COUNT; code++) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ALaw_Encode(ALaw_Decode((uint8_t)code)), code);
    }
    for (int sign = 0; sign < 2; sign++) {
        int previous = 0;
        for (int m = 0; m < 128; m++) {
            int v = std::abs(ALaw_Decode((uint8_t)((m | (sign ? 0x80 : 0)) ^ 0x55)));
            EXPECT_GT(v, previous) << "magnitude code " << m;
            previous = v;
        }
    }
}

TEST(ALawCodec, ErrorStaysWithinOneStep)
{
    for (int x = -32767; x <= 32767; x++) {
        int m = std::abs(x);
        int step = m == 0 ? 16 : StepOf(m);
        int err = std::abs(ALaw_Decode(ALaw_Encode((int16_t)x)) - x);
        // Half a step for the mid-point expansion; a negative sample on a step
        // boundary is a full half step beyond, on the other side of its interval.
        ASSERT_LE(err, step / 2) << x;
    }
}

} // namespace
