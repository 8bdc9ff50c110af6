// Decoding a recording: the audio CW decoder (keyer/audio_cw_decoder.h) run
// over a WAV file or over samples, for `dalvenor --decode-audio FILE.wav
// [--pitch HZ]` and the benchmark. Needs no settings, display or audio
// device. A signal that faded and came back at the same pitch is one signal.
// Threads: any; each call has its own decoder.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct DecodedSignal {
    int pitch_hz = 0;  // mean pitch while it was read
    std::string text;  // upper case, single blanks, no blank at either end
};

// Decodes n samples at 8 kHz (full scale 1.0). pitch_hz > 0 reads only the
// signal there; sensitivity ACWD_SENS_*. Signals with text, by pitch.
std::vector<DecodedSignal> DecodeAudio_Samples(const float *samples, size_t n, int pitch_hz, int sensitivity);
// The file as 8 kHz samples (any rate the WAV reader takes). Returns 1, or 0
// with the reason in *error.
int DecodeAudio_LoadWav(const char *path, std::vector<float> *samples, std::string *error);
// --decode-audio: prints "<pitch> Hz: <text>" per signal on out, nothing for
// a recording without signals. Returns the exit status: 0, or 2
// (EXIT_STATUS_USAGE) with the reason on err when the file cannot be read or
// is no usable WAV file.
int DecodeAudio_File(const char *path, int pitch_hz, FILE *out, FILE *err);
