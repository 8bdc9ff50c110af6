// VorbisStream: set-up and header pages, the forced flush, the page store's
// listener rules and its wrap-around (no overwritten page is handed out),
// error texts. Pages handed out are checked with libogg's own page sync,
// which rejects a page whose checksum does not match.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ogg/ogg.h>
#include <string>
#include <vector>

#include "audio/vorbis_stream.h"

namespace {

struct Stream {
    std::unique_ptr<VorbisStream> vs{new VorbisStream()};
    Stream()
    {
        VorbisStream_Init(vs.get());
        EXPECT_EQ(VorbisStream_SetupEncoder(vs.get(), 8000.0f, 1, 0.8f), 1) << vs->error;
    }
    ~Stream() { VorbisStream_Free(vs.get()); }
    // count samples of a 700 Hz tone with noise (which keeps pages large).
    void Feed(int count)
    {
        std::vector<float> x((size_t)count);
        for (int i = 0; i < count; ++i, ++n) {
            seed = seed * 1664525u + 1013904223u;
            x[(size_t)i] = 0.3f * (float)std::sin(2 * M_PI * 700.0 * n / 8000.0) +
                           0.2f * ((float)(seed >> 8) / 16777216.0f - 0.5f);
        }
        EXPECT_EQ(VorbisStream_Encode(vs.get(), x.data(), 1, count), count);
    }
    long n = 0;
    uint32_t seed = 1;
};

// Splits bytes into Ogg pages with libogg; -1 if any page is corrupt.
int CountValidPages(const uint8_t *data, int length, std::vector<long> *seqs = nullptr)
{
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char *buf = ogg_sync_buffer(&oy, length);
    memcpy(buf, data, (size_t)length);
    ogg_sync_wrote(&oy, length);
    ogg_page og;
    int pages = 0, rc;
    while ((rc = ogg_sync_pageout(&oy, &og)) != 0) {
        if (rc < 0) {
            pages = -1;
            break;
        }
        ++pages;
        if (seqs)
            seqs->push_back(ogg_page_pageno(&og));
    }
    ogg_sync_clear(&oy);
    return pages;
}

TEST(VorbisStream, SetupProducesTheHeaderPages)
{
    Stream s;
    const int n = VorbisStream_HeaderSize(s.vs.get());
    ASSERT_GT(n, 0);
    std::vector<uint8_t> h((size_t)n);
    uint32_t next = 99;
    EXPECT_EQ(VorbisStream_GetHeaders(s.vs.get(), h.data(), n, &next), n);
    const int pages = CountValidPages(h.data(), n);
    EXPECT_GE(pages, 2); // identification, then comment and setup
    EXPECT_EQ(VorbisStream_PageCount(s.vs.get()), (uint32_t)pages);
    EXPECT_EQ(next, (uint32_t)pages);
    EXPECT_EQ(VorbisStream_GetHeaders(s.vs.get(), h.data(), n - 1, &next), 0);
    EXPECT_STREQ(s.vs->error, "");
}

TEST(VorbisStream, APageComesOutByTheForcedFlush)
{
    Stream s;
    s.Feed(VORBIS_PIECE_SAMPLES); // the encoder's start-up delay
    const uint32_t before = VorbisStream_PageCount(s.vs.get());
    int fed = 0;
    while (VorbisStream_PageCount(s.vs.get()) == before && fed < 2 * VORBIS_FLUSH_SAMPLES) {
        s.Feed(400);
        fed += 400;
    }
    EXPECT_LE(fed, VORBIS_FLUSH_SAMPLES + 400);
    EXPECT_EQ(VorbisStream_TotalSamples(s.vs.get()), VORBIS_PIECE_SAMPLES + fed);
}

TEST(VorbisStream, ListenerRules)
{
    Stream s;
    s.Feed(8000 * 3);
    VorbisStream *vs = s.vs.get();
    const uint32_t count = VorbisStream_PageCount(vs);
    static uint8_t buf[VORBIS_PAGE_BUFFER_SIZE];
    // Waiting for the page still to come: nothing, number kept.
    uint32_t p = count + 1;
    EXPECT_EQ(VorbisStream_GetPages(vs, buf, sizeof buf, &p), 0);
    EXPECT_EQ(p, count + 1);
    // Older than every stored page (a header page): on with the newest.
    p = 1;
    EXPECT_EQ(VorbisStream_GetPages(vs, buf, sizeof buf, &p), 0);
    EXPECT_EQ(p, count);
    // The newest page; then nothing until the next.
    int n = VorbisStream_GetPages(vs, buf, sizeof buf, &p);
    EXPECT_GT(n, 0);
    EXPECT_EQ(CountValidPages(buf, n), 1);
    EXPECT_EQ(p, count + 1);
    // Too little room for the next page: nothing copied, number kept.
    s.Feed(8000);
    const uint32_t keep = p;
    EXPECT_EQ(VorbisStream_GetPages(vs, buf, 10, &p), 0);
    EXPECT_EQ(p, keep);
    // All pages since, in order.
    n = VorbisStream_GetPages(vs, buf, sizeof buf, &p);
    std::vector<long> seqs;
    EXPECT_EQ(CountValidPages(buf, n, &seqs), (int)(VorbisStream_PageCount(vs) - keep + 1));
    for (size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    EXPECT_EQ(p, VorbisStream_PageCount(vs) + 1);
}

TEST(VorbisStream, WrappedStoreNeverHandsOutOverwrittenPages)
{
    // A listener parked on each stored page while the buffer wraps many
    // times: whatever it is handed must be whole, valid pages in sequence.
    Stream s;
    VorbisStream *vs = s.vs.get();
    s.Feed(8000);
    static uint8_t buf[VORBIS_PAGE_BUFFER_SIZE];
    int checked = 0, moved = 0;
    for (int round = 0; round < 400; ++round) {
        const uint32_t count = VorbisStream_PageCount(vs);
        uint32_t p = count - (uint32_t)(round % 60); // from just written to long gone
        s.Feed(2000 + 37 * (round % 13));
        const uint32_t asked = p;
        const int n = VorbisStream_GetPages(vs, buf, sizeof buf, &p);
        if (n == 0) {
            ++moved;
            continue;
        }
        std::vector<long> seqs;
        ASSERT_EQ(CountValidPages(buf, n, &seqs), (int)(p - asked)) << "round " << round;
        for (size_t i = 1; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
        ++checked;
    }
    EXPECT_GT(checked, 100);
    EXPECT_GT(moved, 10);
    EXPECT_GT(vs->store.total_bytes.load(), 4 * VORBIS_PAGE_BUFFER_SIZE); // it did wrap
}

TEST(VorbisStream, InvalidRecordAndErrorTexts)
{
    VorbisStream *vs = new VorbisStream();
    vs->valid = 0;
    float x[4] = {0, 0, 0, 0};
    EXPECT_EQ(VorbisStream_Encode(vs, x, 1, 4), -1);
    EXPECT_EQ(VorbisStream_HeaderSize(vs), 0);
    VorbisStream_Init(vs);
    EXPECT_EQ(vs->sample_rate, 48000.0f);
    EXPECT_EQ(VorbisStream_Encode(vs, x, 1, 4), -1); // no library state yet
    EXPECT_EQ(VorbisStream_SetupEncoder(vs, 0.0f, 1, 0.8f), 0); // no rate
    EXPECT_STREQ(vs->error, "vorbis_encode_setup_vbr(): invalid argument value");
    EXPECT_EQ(VorbisStream_HeaderSize(vs), 0);
    EXPECT_EQ(VorbisStream_SetupEncoder(vs, 8000.0f, 2, 0.5f), 1); // stereo, coupling switched off
    char l1[128], l2[256];
    EXPECT_EQ(VorbisStream_ReportLines(vs, l1, sizeof l1, l2, sizeof l2), 1);
    EXPECT_STREQ(l1, "Ogg/Vorbis encoder: 0 kSamples encoded, 8 kS/s, 2 Ogg pages,") << l1;
    VorbisStream_Free(vs);
    EXPECT_EQ(VorbisStream_ReportLines(vs, l1, sizeof l1, l2, sizeof l2), 0);
    delete vs;
    EXPECT_STREQ(VorbisStream_ErrorText(0), "ok (no error)");
    EXPECT_STREQ(VorbisStream_ErrorText(-132), "not a Vorbis file/stream/packet");
    EXPECT_STREQ(VorbisStream_ErrorText(5), "Code 5 is not an error !");
    EXPECT_STREQ(VorbisStream_ErrorText(-139), "unknown error code (-139)");
    EXPECT_STREQ(VorbisStream_ErrorText(-140), "timeout");
}

} // namespace
