// AudioFifo: masked ring indices, sample stores before the index release.
#include "audio/audio_fifo.h"

// Moves samples through a ring with one write loop and one read loop, which the single-sample
// write and the main consumer's read reuse. Neither loop compares the two indices, so a reader
// asks for the filled count first and takes no more than that.
void AudioFifo_Init(AudioFifo *fifo)
{
    for (std::atomic<float> &s : fifo->samples)
        s.store(0.0f, std::memory_order_relaxed);
    fifo->write_index.store(0, std::memory_order_relaxed);
    fifo->read_index.store(0, std::memory_order_relaxed);
}

void AudioFifo_Write(AudioFifo *fifo, const float *samples, int n)
{
    int w = fifo->write_index.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++) {
        fifo->samples[w].store(samples[i], std::memory_order_relaxed);
        w = (w + 1) & AUDIO_FIFO_MASK;
    }
    // Published once after the loop, so readers see the index move past the whole block at once.
    if (n > 0)
        fifo->write_index.store(w, std::memory_order_release);
}

void AudioFifo_WriteSample(AudioFifo *fifo, float sample)
{
    AudioFifo_Write(fifo, &sample, 1);
}

int AudioFifo_FilledFrom(const AudioFifo *fifo, int read_index)
{
    int w = fifo->write_index.load(std::memory_order_acquire);
    // Masking undoes the wrap: write index 10 and read index 4090 give -4080, masked to 16.
    // Exactly 4096 unread samples give 0, like an empty ring.
    return (w - read_index) & AUDIO_FIFO_MASK;
}

int AudioFifo_Filled(const AudioFifo *fifo)
{
    return AudioFifo_FilledFrom(fifo, fifo->read_index.load(std::memory_order_relaxed));
}

int AudioFifo_ReadFrom(const AudioFifo *fifo, int *read_index, float *dst, int n)
{
    if (n <= 0)
        return 0;
    if (n > AUDIO_FIFO_SIZE - 1)
        n = AUDIO_FIFO_SIZE - 1;
    // Pairs with the writer's release, so the samples up to the index are visible.
    (void)fifo->write_index.load(std::memory_order_acquire);
    // Keeps an out-of-range caller index inside the array.
    int r = *read_index & AUDIO_FIFO_MASK;
    for (int i = 0; i < n; i++) {
        dst[i] = fifo->samples[r].load(std::memory_order_relaxed);
        r = (r + 1) & AUDIO_FIFO_MASK;
    }
    *read_index = r;
    return n;
}

int AudioFifo_Read(AudioFifo *fifo, float *dst, int n)
{
    int r = fifo->read_index.load(std::memory_order_relaxed);
    int copied = AudioFifo_ReadFrom(fifo, &r, dst, n);
    // Relaxed is enough, as the writer does not consult this index.
    fifo->read_index.store(r, std::memory_order_relaxed);
    return copied;
}
