// AudioFifo: ring of 8 kHz float samples (full scale 1.0), one writer thread,
// any number of readers: the main consumer uses the FIFO's own read index,
// every other reader an int of its own (starting at 0) that it passes in.
// Writing never waits or checks for room; a reader more than a ring behind
// sees the ring wrap (filled count modulo the size, no overflow flag).
// The writer stores samples, then publishes the write index with release;
// readers load it with acquire, so they read only written samples. Samples
// are relaxed atomics, so even a lapped reader reads whole (stale) values.
// No call allocates, locks or blocks.
#pragma once
#include <atomic>
#include <cstdint>

#define AUDIO_FIFO_SIZE 4096 // samples: 512 ms at 8000 Hz; must be a power of two
#define AUDIO_FIFO_MASK (AUDIO_FIFO_SIZE - 1)
#define AUDIO_FIFO_RATE 8000 // samples per second of the shared stream

struct AudioFifo {
    std::atomic<float> samples[AUDIO_FIFO_SIZE];
    std::atomic<int32_t> write_index; // next entry to write (writer only)
    std::atomic<int32_t> read_index;  // the main consumer's position (that consumer only)
};
static_assert((AUDIO_FIFO_SIZE & AUDIO_FIFO_MASK) == 0, "the ring indices wrap by masking");

// Empties the FIFO (both indices 0, samples 0). Only while no thread uses it.
void AudioFifo_Init(AudioFifo *fifo);

// Writer: appends n samples (n <= 0: nothing); advances the write index.
void AudioFifo_Write(AudioFifo *fifo, const float *samples, int n);
void AudioFifo_WriteSample(AudioFifo *fifo, float sample);

// Filled count, 0..AUDIO_FIFO_SIZE - 1, against the own read index or against
// a caller-held one; the free count is AUDIO_FIFO_SIZE - 1 - filled.
int AudioFifo_Filled(const AudioFifo *fifo);
int AudioFifo_FilledFrom(const AudioFifo *fifo, int read_index);

// Copies n samples (limited to 0..AUDIO_FIFO_SIZE - 1; the caller takes n
// from the filled count) from the read index onward into dst and advances the
// index. Returns the number copied. The first reads with the own index (main
// consumer only), the second with a caller-held one.
int AudioFifo_Read(AudioFifo *fifo, float *dst, int n);
int AudioFifo_ReadFrom(const AudioFifo *fifo, int *read_index, float *dst, int n);
