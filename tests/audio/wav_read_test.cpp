// WAV reader: the formats it takes, the files it refuses and why.
#include "audio/wav_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void Put16(std::vector<uint8_t> *b, unsigned v)
{
    b->push_back((uint8_t)(v & 255));
    b->push_back((uint8_t)(v >> 8));
}
void Put32(std::vector<uint8_t> *b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Tag(std::vector<uint8_t> *b, const char *t)
{
    for (int i = 0; i < 4; ++i)
        b->push_back((uint8_t)t[i]);
}

struct Format {
    unsigned tag = 1, channels = 1, bits = 16;
    uint32_t rate = 8000;
    unsigned fmt_len = 16;
};

// RIFF/WAVE with an optional chunk before fmt, fmt, data of frames samples
// (data_len_override: the size the header claims, else the true one).
std::vector<uint8_t> Wav(const Format &f, const std::vector<int16_t> &samples, bool extra_chunk = false,
                         int64_t data_len_override = -1)
{
    std::vector<uint8_t> b;
    Tag(&b, "RIFF");
    Put32(&b, 0);
    Tag(&b, "WAVE");
    if (extra_chunk) {
        Tag(&b, "LIST");
        Put32(&b, 3);
        b.insert(b.end(), {'a', 'b', 'c', 0}); // odd length, padded
    }
    Tag(&b, "fmt ");
    Put32(&b, f.fmt_len);
    Put16(&b, f.tag == 1 && f.fmt_len >= 40 ? 0xFFFE : f.tag);
    Put16(&b, f.channels);
    Put32(&b, f.rate);
    Put32(&b, f.rate * f.channels * 2);
    Put16(&b, f.channels * 2);
    Put16(&b, f.bits);
    for (unsigned i = 16; i < f.fmt_len; ++i)
        b.push_back(i == 24 ? (uint8_t)f.tag : 0); // extensible: the sub-format at 24
    Tag(&b, "data");
    Put32(&b, data_len_override >= 0 ? (uint32_t)data_len_override : (uint32_t)(samples.size() * 2));
    for (int16_t s : samples)
        Put16(&b, (uint16_t)s);
    return b;
}

TEST(WavRead, TakesTheFormatsItShould)
{
    struct Row {
        const char *name;
        Format f;
        bool extra;
        int64_t claimed;
        size_t frames;
        float first;
    } rows[] = {
        {"8 kHz mono", {}, false, -1, 4, 0.5f},
        {"48 kHz mono after another chunk", {1, 1, 16, 48000, 16}, true, -1, 4, 0.5f},
        {"extensible PCM", {1, 1, 16, 44100, 40}, false, -1, 4, 0.5f},
        {"stereo: the channels averaged", {1, 2, 16, 16000, 16}, false, -1, 2, 0.25f},
        {"cut-off recording: what is there", {}, false, 0xFFFFFFFF, 4, 0.5f},
    };
    std::vector<int16_t> samples = {16384, 0, -16384, 0};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> b = Wav(r.f, samples, r.extra, r.claimed);
        WavReadInfo info;
        char err[128];
        ASSERT_EQ(WavRead_Parse(b.data(), b.size(), &info, err, sizeof err), 1) << err;
        EXPECT_EQ(info.rate, r.f.rate);
        EXPECT_EQ(info.frames, r.frames);
        EXPECT_FLOAT_EQ(WavRead_Frame(b.data(), &info, 0), r.first);
    }
}

TEST(WavRead, RefusesWhatItCannotUseWithAReason)
{
    std::vector<int16_t> samples = {1, 2, 3, 4};
    std::vector<uint8_t> good = Wav(Format{}, samples);
    std::vector<uint8_t> not_riff = good;
    not_riff[0] = 'X';
    std::vector<uint8_t> no_data(good.begin(), good.begin() + 36); // ends after fmt
    std::vector<uint8_t> huge_chunk = good;
    huge_chunk[16] = huge_chunk[17] = huge_chunk[18] = huge_chunk[19] = 0xFF; // fmt claims 4 GiB
    std::vector<uint8_t> data_first;
    Tag(&data_first, "RIFF");
    Put32(&data_first, 0);
    Tag(&data_first, "WAVE");
    Tag(&data_first, "data");
    Put32(&data_first, 2);
    Put16(&data_first, 0);
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    } rows[] = {
        {"empty", {}, "not a WAV file"},
        {"not RIFF", not_riff, "not a WAV file"},
        {"8-bit", Wav(Format{1, 1, 8, 8000, 16}, samples), "not 16-bit PCM"},
        {"float", Wav(Format{3, 1, 16, 8000, 16}, samples), "not 16-bit PCM"},
        {"three channels", Wav(Format{1, 3, 16, 8000, 16}, samples), "3 channels"},
        {"too slow", Wav(Format{1, 1, 16, 4000, 16}, samples), "4000 Hz"},
        {"too fast", Wav(Format{1, 1, 16, 384000, 16}, samples), "384000 Hz"},
        {"no data chunk", no_data, "no data chunk"},
        {"chunk longer than the file", huge_chunk, "runs past the end"},
        {"data before fmt", data_first, "data before the format chunk"},
        {"no samples", Wav(Format{}, {}), "no samples"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WavReadInfo info;
        char err[128];
        EXPECT_EQ(WavRead_Parse(r.bytes.data(), r.bytes.size(), &info, err, sizeof err), 0);
        EXPECT_NE(std::string(err).find(r.reason), std::string::npos) << err;
    }
}

} // namespace
