// CRC-32: the start-up self-test table, the zlib check value, chaining over
// blocks and agreement with a plain bitwise reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "util/utl.h"

namespace {

class UtlCrc32 : public ::testing::Test {
protected:
    void SetUp() override { UTL_CRC32_Init(); }
};

// Straight from the definition: reflected 0xEDB88320, register inverted on
// entry and exit, one bit at a time.
uint32_t ReferenceCrc(uint32_t crc, const uint8_t *p, size_t n)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

struct SelfTestCase {
    const char *name;
    uint32_t start;
    std::vector<uint8_t> data;
    size_t split; // the second block starts here (data.size() = one block)
    uint32_t expected;
};

const SelfTestCase kSelfTestCases[] = {
    {"1a", 0x00000000u, {0x04, 0x10, 0x00, 0x00}, 4, 0xB200EB3Bu},
    {"1b", 0x00000001u, {0x04, 0x10, 0x00, 0x00}, 4, 0x0ABC8C5Eu},
    {"1c", 0x80000000u, {0x04, 0x10, 0x00, 0x00}, 4, 0x5FB8681Bu},
    {"2", 0xFFFFFFFFu, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 0x591940CFu},
    {"3", 0xFFFFFFFFu, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 6, 0x591940CFu},
    {"4", 0x00000000u, {0x0C, 0x10, 0x01, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, 12,
     0x9A4A2D34u},
};

TEST_F(UtlCrc32, StartUpTableValuesHold)
{
    for (const SelfTestCase &c : kSelfTestCases) {
        SCOPED_TRACE(c.name);
        uint32_t crc = UTL_CRC32(c.start, c.data.data(), c.split);
        crc = UTL_CRC32(crc, c.data.data() + c.split, c.data.size() - c.split);
        EXPECT_EQ(crc, c.expected);
        EXPECT_EQ(ReferenceCrc(c.start, c.data.data(), c.data.size()), c.expected);
    }
}

TEST_F(UtlCrc32, SelfTestPassesAndClearsText)
{
    char text[256];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(UTL_CRC32_SelfTest(text, sizeof text), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(UTL_CRC32_SelfTest(nullptr, 0), 1);
}

TEST_F(UtlCrc32, ZlibCheckValue)
{
    EXPECT_EQ(UTL_CRC32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(UTL_CRC32(0, "", 0), 0u);
}

TEST_F(UtlCrc32, ChainsOverBlocksAtEverySplit)
{
    std::mt19937 rng(1234);
    std::vector<uint8_t> data(300);
    for (uint8_t &b : data)
        b = (uint8_t)rng();
    uint32_t whole = UTL_CRC32(0, data.data(), data.size());
    EXPECT_EQ(whole, ReferenceCrc(0, data.data(), data.size()));
    for (size_t split = 0; split <= data.size(); ++split) {
        uint32_t a = UTL_CRC32(0, data.data(), split);
        ASSERT_EQ(UTL_CRC32(a, data.data() + split, data.size() - split), whole) << "split " << split;
    }
    // Three blocks and an empty block in between change nothing.
    uint32_t c = UTL_CRC32(0, data.data(), 100);
    c = UTL_CRC32(c, data.data(), 0);
    c = UTL_CRC32(c, data.data() + 100, 150);
    c = UTL_CRC32(c, data.data() + 250, 50);
    EXPECT_EQ(c, whole);
}

TEST_F(UtlCrc32, EveryByteValueMatchesReference)
{
    // Exercises all 256 table entries, with a non-zero running value.
    for (int v = 0; v < 256; ++v) {
        uint8_t b[2] = {(uint8_t)v, (uint8_t)(255 - v)};
        ASSERT_EQ(UTL_CRC32(0x12345678u, b, 2), ReferenceCrc(0x12345678u, b, 2)) << v;
    }
}

} // namespace
