// WAV reader for recordings handed to the program (the audio decoder's file
// mode): finds the format and the samples of a PCM WAV image in memory.
// Accepts 16-bit PCM (plain or extensible), 1 or 2 channels, 8000 to
// 192000 Hz; anything else is refused with a reason. A data chunk that runs
// past the end (a recording that was cut off) is taken as far as it goes.
// Pure functions on the caller's buffer: no allocation, any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#define WAVREAD_MIN_RATE 8000
#define WAVREAD_MAX_RATE 192000
#define WAVREAD_MAX_CHUNKS 64 // chunks looked at before "data"; more means a broken file

struct WavReadInfo {
    uint32_t rate = 0;
    int channels = 0;
    size_t data_offset = 0; // of the first sample in the buffer
    size_t frames = 0;      // samples per channel
};

// Returns 1 and fills info, or 0 with the reason in error.
int WavRead_Parse(const uint8_t *data, size_t size, WavReadInfo *info, char *error, size_t error_size);
// Frame i (0 .. frames - 1) as one value, full scale 1.0, channels averaged.
float WavRead_Frame(const uint8_t *data, const WavReadInfo *info, size_t i);
