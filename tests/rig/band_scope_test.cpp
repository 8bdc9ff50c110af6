// Spectrum assembly, the ring's readers, network messages, and a reader
// thread that never sees a torn spectrum while the writer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "rig/band_scope.h"
#include "rig_fixture.h"

// Feeds hand-built waveform fragments and network messages into a SpectrumRing and checks what its
// readers get back. The fixture owns a fresh ring for each test; Fragment passes one literal
// fragment, Sweep a whole numbered series, and a spectrum appears in the ring once the last
// fragment is in. Readers keep their own position outside the ring and move it with
// SpectrumRing_Next, starting from a newest or oldest marker. Radio and network share one ring,
// and the source that stores a spectrum first after SpectrumRing_Init keeps the other out.
struct SpectrumFixture : ::testing::Test {
    std::unique_ptr<SpectrumRing> rp{new SpectrumRing};
    SpectrumRing *r = rp.get();
    void SetUp() override { SpectrumRing_Init(r); }
    int Fragment(const std::string &hex, char *text = nullptr)
    {
        std::vector<uint8_t> b = Hex(hex);
        return SpectrumRing_ParseFragment(r, b.data(), (int)b.size(), text, nullptr);
    }
    // One sweep: first fragment with centre c and half span s, then amplitude fragments.
    void Sweep(int fragments, int per_fragment, uint8_t value)
    {
        // Centre and half span are BCD with the lowest digits first: 00 00 07 07 00 reads 7070000
        // Hz and 00 50 00 00 00 reads 5000 Hz. No amplitudes follow them, so the bins come only
        // from the later fragments.
        std::vector<uint8_t> f = Hex("00 01 00 00 00 00 07 07 00 00 50 00 00 00 00");
        // Fragment numbers and totals are BCD too, so 11 goes out as 11 / 10 * 16 + 11 % 10 = 17,
        // which is 0x11.
        f[2] = (uint8_t)(fragments / 10 * 16 + fragments % 10);
        SpectrumRing_ParseFragment(r, f.data(), (int)f.size(), nullptr, nullptr);
        for (int k = 2; k <= fragments; ++k) {
            std::vector<uint8_t> g = {0x00, (uint8_t)(k / 10 * 16 + k % 10), f[2]};
            g.insert(g.end(), (size_t)per_fragment, value);
            SpectrumRing_ParseFragment(r, g.data(), (int)g.size(), nullptr, nullptr);
        }
    }
};

TEST_F(SpectrumFixture, FirstFragmentGivesCentreSpanAndTheLastCompletes)
{
    char text[SPECTRUM_TEXT_SIZE];
    EXPECT_EQ(Fragment("00 01 11 00 00 00 07 07 00 00 50 00 00 00 00", text), 0);
    EXPECT_STREQ(text, "7070+-5 kHz");
    // Nine fragments of 50 and a last one of 25 give 475 bins. Each amplitude equals its fragment
    // number, so bin 0 must read 2 and bin 474 must read 11 if the order is kept.
    for (int k = 2; k <= 11; ++k) {
        std::vector<uint8_t> g = {0x00, (uint8_t)(k / 10 * 16 + k % 10), 0x11};
        g.insert(g.end(), k == 11 ? 25 : 50, (uint8_t)k);
        EXPECT_EQ(SpectrumRing_ParseFragment(r, g.data(), (int)g.size(), text, nullptr), k == 11 ? 1 : 0);
    }
    EXPECT_STREQ(text, "fragment 11/11");
    EXPECT_EQ(r->latest_bin_count.load(), 475);
    ScopeSpectrum s;
    int pos = SPECTRUM_READER_NEWEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &pos, &s));
    EXPECT_EQ(s.bin_count, 475);
    EXPECT_DOUBLE_EQ(s.centre, 7070000);
    EXPECT_DOUBLE_EQ(s.first_bin, 7065000);
    // 475 bins have 474 gaps, and the outer bins lie right on the edges 7065000 and 7075000 Hz.
    EXPECT_DOUBLE_EQ(s.bin_spacing, 10000.0 / 474);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.bins[0], 2.0f);
    EXPECT_EQ(s.bins[474], 11.0f);
    EXPECT_EQ(s.db_offset, -146.0f);
    EXPECT_EQ(r->spectra_count.load(), 1);
    EXPECT_GT(r->first_spectrum_time.load(), 0);
}

TEST_F(SpectrumFixture, FixedModeSingleFragmentAndIgnoredFragments)
{
    char text[SPECTRUM_TEXT_SIZE];
    EXPECT_EQ(Fragment("00 01 01 01 00 00 00 07 00 00 00 20 07 00 00 05", text), 0); // one amplitude: not enough
    EXPECT_STREQ(text, "7000..7200kHz");
    // In fixed mode the two frequencies are the edges. Three amplitudes leave two gaps, so the
    // spacing is 200000 / 2 = 100000 Hz.
    EXPECT_EQ(Fragment("00 01 01 01 00 00 00 07 00 00 00 20 07 00 00 05 06 07"), 1);
    ScopeSpectrum s;
    int pos = SPECTRUM_READER_NEWEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &pos, &s));
    EXPECT_EQ(s.mode, 1);
    EXPECT_DOUBLE_EQ(s.centre, 7100000);
    EXPECT_DOUBLE_EQ(s.bin_spacing, 100000);
    // Sub scope, number 0 and numbers above the total change nothing.
    const int before = r->spectra_count.load();
    Fragment("01 01 01 00 00 00 07 07 00 00 50 00 00 00 00 01 02");
    Fragment("00 00 01 01 02 03");
    Fragment("00 03 02 01 02 03");
    Fragment("00 01"); // too short
    EXPECT_EQ(r->spectra_count.load(), before);
}

TEST_F(SpectrumFixture, AmplitudesBeyond1024AreDropped)
{
    Sweep(30, 50, 7); // 29 x 50 = 1450 points
    ScopeSpectrum s;
    int pos = SPECTRUM_READER_NEWEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &pos, &s));
    EXPECT_EQ(s.bin_count, 1024);
}

TEST_F(SpectrumFixture, ReadersFromNewestAndOldestAroundTheWrap)
{
    ScopeSpectrum s;
    int pos = SPECTRUM_READER_NEWEST;
    EXPECT_FALSE(SpectrumRing_Next(r, &pos, &s)); // nothing yet
    EXPECT_EQ(SpectrumRing_CountNew(r, SPECTRUM_READER_NEWEST), 0);
    Sweep(2, 10, 1);
    pos = SPECTRUM_READER_NEWEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &pos, &s));
    EXPECT_EQ(s.bins[0], 1.0f); // slot 0
    EXPECT_EQ(pos, 1);
    EXPECT_FALSE(SpectrumRing_Next(r, &pos, &s));
    for (uint8_t v = 2; v <= 4; ++v)
        Sweep(2, 10, v);
    // Four sweeps fill slots 0 to 3, so the write index is back at 0 and filled is set. The reader
    // that stopped at position 1 still has slots 1, 2 and 3 ahead of it.
    EXPECT_EQ(r->write_index.load(), 0);
    EXPECT_EQ(r->filled.load(), 1);
    EXPECT_EQ(SpectrumRing_CountNew(r, pos), 3);
    int newest = SPECTRUM_READER_NEWEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &newest, &s));
    EXPECT_EQ(s.bins[0], 4.0f); // slot 3
    int oldest = SPECTRUM_READER_OLDEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &oldest, &s));
    EXPECT_EQ(s.bins[0], 2.0f); // slot 1: slot 0 is the one being filled next
    std::vector<float> seen;
    while (SpectrumRing_Next(r, &pos, &s))
        seen.push_back(s.bins[0]);
    EXPECT_EQ(seen, (std::vector<float>{2, 3, 4}));
}

TEST_F(SpectrumFixture, NetworkMessagesRoundTripWithLimits)
{
    ScopeSpectrum s{};
    s.bin_spacing = 21.1;
    s.first_bin = 7049000;
    s.bins[0] = 200.0f;
    s.bins[1] = -3.7f;
    s.bins[2] = 12.9f;
    s.bins[3] = -300.0f;
    s.bins[4] = NAN;
    uint8_t msg[SPECTRUM_MSG_MAX];
    // 12 header bytes plus one byte per bin make 17. Bins travel as signed bytes, cut toward zero
    // and held within -127 to 127; a NaN is sent as 0.
    ASSERT_EQ(Spectrum_EncodeMessage(&s, 5, msg), 17);
    EXPECT_EQ(msg[0], 5);
    EXPECT_EQ(msg[1], 0);
    EXPECT_EQ((int8_t)msg[12], 127);
    EXPECT_EQ((int8_t)msg[13], -3);
    EXPECT_EQ((int8_t)msg[14], 12);
    EXPECT_EQ((int8_t)msg[15], -127);
    EXPECT_EQ((int8_t)msg[16], 0);
    ASSERT_EQ(SpectrumRing_StoreMessage(r, msg, 17), 1);
    ScopeSpectrum got;
    int pos = SPECTRUM_READER_NEWEST;
    ASSERT_TRUE(SpectrumRing_Next(r, &pos, &got));
    EXPECT_EQ(got.bin_count, 5);
    EXPECT_FLOAT_EQ((float)got.bin_spacing, 21.1f);
    EXPECT_DOUBLE_EQ(got.first_bin, 7049000);
    EXPECT_DOUBLE_EQ(got.centre, 0.5 * got.bin_spacing * 4 + 7049000); // between bins 0 and 4
    EXPECT_EQ(got.bins[1], -3.0f);
    EXPECT_EQ(r->latest_bin_count.load(), 0); // only assembled spectra set it
    // Refused: wrong length, count 0 or above 1024, a non-finite spacing.
    EXPECT_EQ(SpectrumRing_StoreMessage(r, msg, 16), 0);
    EXPECT_EQ(SpectrumRing_StoreMessage(r, msg, 12), 0);
    uint8_t zero[13] = {0};
    EXPECT_EQ(SpectrumRing_StoreMessage(r, zero, 13), 0);
    std::vector<uint8_t> big(12 + 1025, 0);
    // Low byte first, 0x0401 is 1025. The length matches that count, so only the limit of 1024 can
    // refuse this message.
    big[0] = 0x01;
    big[1] = 0x04;
    EXPECT_EQ(SpectrumRing_StoreMessage(r, big.data(), (int)big.size()), 0);
    s.bin_spacing = INFINITY;
    Spectrum_EncodeMessage(&s, 5, msg);
    EXPECT_EQ(SpectrumRing_StoreMessage(r, msg, 17), 0);
    EXPECT_EQ(r->spectra_count.load(), 1);
}

// The writer assembles sweeps whose bins all hold the sweep number; a reader
// on another thread must only ever see spectra whose bins agree. The writer
// starts once the reader runs and goes on until the reader has taken a good
// number of spectra, so the two always overlap however the threads are
// scheduled (a bound keeps a ring that yields nothing from looping for ever).
TEST_F(SpectrumFixture, ReaderThreadNeverSeesATornSpectrum)
{
    std::atomic<int> done{0}, started{0};
    std::atomic<int> torn{0}, taken{0};
    std::thread reader([&] {
        std::unique_ptr<ScopeSpectrum> s(new ScopeSpectrum);
        int pos = SPECTRUM_READER_OLDEST;
        started = 1;
        while (!done.load()) {
            if (!SpectrumRing_Next(r, &pos, s.get()))
                continue;
            taken++;
            for (int i = 1; i < s->bin_count; ++i)
                if (s->bins[i] != s->bins[0]) {
                    torn++;
                    break;
                }
        }
    });
    while (!started.load())
        std::this_thread::yield();
    const int kMinSweeps = 3000, kMinTaken = 200, kMaxSweeps = 3000000;
    int n = 0;
    for (; n < kMaxSweeps && (n < kMinSweeps || taken.load() < kMinTaken); ++n)
        Sweep(11, 50, (uint8_t)(n % 200));
    const int taken_while_writing = taken.load();
    done = 1;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(taken_while_writing, kMinTaken);
}

TEST_F(SpectrumFixture, TheFirstWriterOwnsTheRing)
{
    Sweep(2, 10, 1); // the radio's spectra came first
    ScopeSpectrum s{};
    s.bin_spacing = 10;
    uint8_t msg[SPECTRUM_MSG_MAX];
    const int n = Spectrum_EncodeMessage(&s, 5, msg);
    EXPECT_EQ(SpectrumRing_StoreMessage(r, msg, n), 0);
    EXPECT_EQ(r->spectra_count.load(), 1);
    // Init clears the ownership and the count, so the message can now claim the ring; the sweep
    // after it adds nothing and the count stays at 1.
    SpectrumRing_Init(r);
    EXPECT_EQ(SpectrumRing_StoreMessage(r, msg, n), 1); // a desk: the network's
    Sweep(2, 10, 1);
    EXPECT_EQ(r->spectra_count.load(), 1);
}
