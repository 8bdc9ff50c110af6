// AudioFifo: filled counts against the own and caller-held indices, wrapping,
// and reads in order across the end of the ring.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/audio_fifo.h"

namespace {

// Checks the ring's index arithmetic on a fresh fifo per test. Each test writes a ramp of samples,
// then reads or counts them through the fifo's own read index or through an index the test holds.
// The writer never waits for a reader, so a reader that lags by a whole ring loses count.
struct FifoFixture : ::testing::Test {
    std::unique_ptr<AudioFifo> fifo{new AudioFifo()};
    void SetUp() override { AudioFifo_Init(fifo.get()); }
    // Sample i holds first + i, exact in a float at these sizes, so a misplaced or repeated read
    // shows up as a wrong value.
    void Write(int n, float first = 0.0f)
    {
        for (int i = 0; i < n; i++)
            AudioFifo_WriteSample(fifo.get(), first + (float)i);
    }
};

struct CountCase {
    int written;
    int reader_index; // caller-held
    int filled;
};

TEST_F(FifoFixture, FilledCountIsTheDistanceModuloTheSize)
{
    // With 5000 written the write index is 5000 - 4096 = 904; a reader at 1000 gives 904 - 1000 =
    // -96, which wraps to 4000.
    const CountCase cases[] = {
        {0, 0, 0},    {10, 0, 10},   {10, 10, 0},   {4095, 0, 4095},
        {4096, 0, 0}, // a whole ring behind looks empty
        {4100, 0, 4}, // lagging by 4100 samples shows 4
        {5000, 4000, 1000},
        {5000, 1000, 4000 % 4096},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " written, reader at " << c.reader_index);
        // Restarts the write index, since the cases share one fifo and their counts would
        // otherwise add up.
        AudioFifo_Init(fifo.get());
        Write(c.written);
        EXPECT_EQ(AudioFifo_FilledFrom(fifo.get(), c.reader_index % AUDIO_FIFO_SIZE), c.filled);
    }
}

TEST_F(FifoFixture, NewReaderSeesTheWriteIndex)
{
    Write(300);
    int reader = 0; // as in a record that starts zeroed
    EXPECT_EQ(AudioFifo_FilledFrom(fifo.get(), reader), fifo->write_index.load());
    EXPECT_EQ(AudioFifo_Filled(fifo.get()), 300);
}

TEST_F(FifoFixture, ReadsInOrderAcrossTheEnd)
{
    // Moves both indices to 4000, leaving 96 entries before the end for the next write to cross.
    Write(4000);
    std::vector<float> sink(4000);
    ASSERT_EQ(AudioFifo_Read(fifo.get(), sink.data(), 4000), 4000);
    Write(200, 7000.0f); // entries 4000..4095, then 0..103
    float out[200];
    ASSERT_EQ(AudioFifo_Filled(fifo.get()), 200);
    ASSERT_EQ(AudioFifo_Read(fifo.get(), out, 200), 200);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(out[i], 7000.0f + (float)i) << i;
    EXPECT_EQ(AudioFifo_Filled(fifo.get()), 0);
    EXPECT_EQ(fifo->read_index.load(), (4000 + 200) % AUDIO_FIFO_SIZE);
}

TEST_F(FifoFixture, ReadersKeepTheirOwnPositions)
{
    Write(100);
    int a = 0, b = 0;
    float out[100];
    AudioFifo_ReadFrom(fifo.get(), &a, out, 60);
    EXPECT_EQ(a, 60);
    EXPECT_EQ(out[59], 59.0f);
    EXPECT_EQ(AudioFifo_FilledFrom(fifo.get(), a), 40);
    EXPECT_EQ(AudioFifo_FilledFrom(fifo.get(), b), 100);
    EXPECT_EQ(AudioFifo_Filled(fifo.get()), 100); // the own index did not move
}

TEST_F(FifoFixture, ReadCountIsBounded)
{
    Write(10);
    int r = 0;
    std::vector<float> out(AUDIO_FIFO_SIZE + 10, -1.0f);
    EXPECT_EQ(AudioFifo_ReadFrom(fifo.get(), &r, out.data(), 0), 0);
    EXPECT_EQ(AudioFifo_ReadFrom(fifo.get(), &r, out.data(), -5), 0);
    EXPECT_EQ(r, 0);
    // The request is capped at 4095, not at the 10 samples written, so a caller must check the
    // filled count first.
    EXPECT_EQ(AudioFifo_ReadFrom(fifo.get(), &r, out.data(), AUDIO_FIFO_SIZE + 10), AUDIO_FIFO_SIZE - 1);
    EXPECT_EQ(out[AUDIO_FIFO_SIZE - 1], -1.0f);
}

} // namespace
