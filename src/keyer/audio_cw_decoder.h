// Audio CW decoder: reads every Morse signal in the receiver audio (8 kHz,
// 200-3000 Hz passband) at once.
//
// A spectrum every 32 ms (512-point FFT, 15.6 Hz bins) averaged over about a
// second finds the signals standing above the local noise floor and follows
// their pitch. Each signal gets a channel: a mixer to baseband, a low-pass
// filter that decimates to 500 Hz (2 ms steps), a matched filter as long as
// three quarters of the sender's dot, an envelope detector with hysteresis
// between the levels it measured for marks and for spaces, and an adaptive
// decoder of key timings (keyer/cw_decoder.h) that follows speed and fist.
// The last 4 s of audio are kept, so a signal found late is read from its
// start. A channel whose signal stands too little above the floor keys
// nothing: noise gives no text.
// Threads: AudioCwDecoder_Process/_Finish and the plain fields belong to one
// thread (the decoder thread or a test); per sample the work is bounded by
// ACWD_MAX_CHANNELS, nothing allocates, nothing blocks. The published words of
// each channel (Active, Serial, Pitch_cHz, Level_dB, the text ring) may be
// read from any thread. The record is large (about 250 KB): allocate it once.
#pragma once
#include <atomic>
#include <cstdint>

#include "keyer/cw_decoder.h"

#define ACWD_RATE 8000             // input sample rate (the shared audio stream)
#define ACWD_FFT_SIZE 512          // 64 ms analysis window, 15.6 Hz bins
#define ACWD_FFT_LOG2 9
#define ACWD_HOP 256               // a spectrum every 32 ms
#define ACWD_BIN_LO 13             // 203 Hz: lowest pitch looked at
#define ACWD_BIN_HI 192            // 3000 Hz: highest
#define ACWD_FLOOR_SPAN 16         // noise floor from bins within +-250 Hz
#define ACWD_MAX_CHANNELS 8        // signals read at once; more than fit a CW passband in practice
#define ACWD_DECIM 16              // 8 kHz -> 500 Hz: the timing decoder's 2 ms tick
#define ACWD_TICK_US 2000
#define ACWD_FIR_TAPS 128          // decimation filter: flat to +-100 Hz, -70 dB beyond +-320 Hz
#define ACWD_BOX_RING 256          // matched-filter history, a power of two above ACWD_BOX_MAX
#define ACWD_BOX_MIN 4             // 8 ms: a 60 wpm dot is 20 ms
#define ACWD_BOX_MAX 128           // 256 ms: a 5 wpm dot is 240 ms
#define ACWD_HISTORY 32768         // raw samples kept (4.1 s) for a signal found late; a power of two
#define ACWD_BB_HISTORY (ACWD_HISTORY / ACWD_DECIM)
#define ACWD_TEXT_SIZE 256         // decoded characters kept per channel, a power of two
#define ACWD_PROBE_MARKS 64        // marks looked at to guess a new signal's speed

enum { ACWD_SENS_LOW = 0, ACWD_SENS_NORMAL = 1, ACWD_SENS_HIGH = 2 };

struct AcwdChannel {
    // Published (any thread reads).
    std::atomic<int> Active{0};
    std::atomic<uint32_t> Serial{0};    // changes whenever the slot takes a new signal
    std::atomic<int> Pitch_cHz{0};      // pitch in 1/100 Hz
    std::atomic<int> Level_dB{0};       // signal over the noise floor in the averaged spectrum
    std::atomic<int> Keyed{0};          // the detector's key state now
    std::atomic<uint8_t> Text[ACWD_TEXT_SIZE] = {};
    std::atomic<uint32_t> TextWritten{0}; // characters ever written; Text[i % size]
    std::atomic<uint32_t> TextStart{0};   // TextWritten when the slot took its signal (Serial)

    // Decoder thread only.
    float Freq = 0;              // Hz
    int Fixed = 0;               // pitch given by the user: followed only near FixedFreq
    float FixedFreq = 0;
    float OscRe = 1, OscIm = 0, RotRe = 1, RotIm = 0;
    int OscCount = 0;
    float RingRe[2 * ACWD_FIR_TAPS] = {}, RingIm[2 * ACWD_FIR_TAPS] = {};
    int RingPos = 0, DecimCount = 0;
    float BoxRe[ACWD_BOX_RING] = {}, BoxIm[ACWD_BOX_RING] = {};
    int BoxPos = 0, BoxLen = 16;
    double SumRe = 0, SumIm = 0;
    int Steps = 0;               // baseband steps since the channel opened
    float Hi = 0, Lo = 0;        // envelope of marks and of spaces
    int Key = 0;
    int Present = 0;             // the spectrum shows the signal
    int AbsentFrames = 0;
    float PeakPower = 0;         // averaged spectrum at the signal's bin
    CwDecoder Dec;
};

struct AudioCwDecoder {
    int Sensitivity = ACWD_SENS_NORMAL;
    float DetectRatio = 4.0f;     // averaged power over the floor that opens a channel
    float KeepRatio = 2.0f;       // ... below which the channel keys nothing
    float Contrast = 2.5f;        // mark over space envelope needed to key
    float MarkOverNoise = 3.0f;   // a mark starts only this far above the space envelope
    float GivenPitch = 0;         // Hz, 0: every signal
    uint32_t NextSerial = 1;
    std::atomic<uint32_t> Generation{0}; // counts channel openings and closings

    float History[ACWD_HISTORY] = {};
    uint32_t Written = 0;         // samples ever given
    int HopCount = 0;
    uint32_t Frames = 0;

    float Window[ACWD_FFT_SIZE] = {};
    float TwRe[ACWD_FFT_SIZE / 2] = {}, TwIm[ACWD_FFT_SIZE / 2] = {};
    uint16_t BitRev[ACWD_FFT_SIZE] = {};
    float FftRe[ACWD_FFT_SIZE] = {}, FftIm[ACWD_FFT_SIZE] = {};
    float Avg[ACWD_FFT_SIZE / 2] = {};
    float Recent[ACWD_FFT_SIZE / 2] = {}; // a faster average: is the signal still there
    float Floor[ACWD_FFT_SIZE / 2] = {};
    uint8_t Candidate[ACWD_FFT_SIZE / 2] = {};     // spectra in a row a peak has stood
    uint8_t CandidateNext[ACWD_FFT_SIZE / 2] = {};
    float FloorScratch[2 * ACWD_FLOOR_SPAN + 1] = {};
    float Fir[ACWD_FIR_TAPS] = {};

    // A new channel's look back: baseband of the kept audio, its envelope.
    float BbRe[ACWD_BB_HISTORY] = {}, BbIm[ACWD_BB_HISTORY] = {};
    float Env[ACWD_BB_HISTORY] = {}, EnvSorted[ACWD_BB_HISTORY] = {};
    int ProbeMarks[ACWD_PROBE_MARKS] = {};

    AcwdChannel Ch[ACWD_MAX_CHANNELS];
};

// Sets everything up; pitch_hz > 0 reads only a signal at that pitch (it
// follows drift within about 40 Hz and never looks elsewhere), 0 every
// signal. sensitivity ACWD_SENS_*. Not while another thread reads the record.
void AudioCwDecoder_Init(AudioCwDecoder *d, int pitch_hz, int sensitivity);
// Decoder thread: another sensitivity from the next sample on.
void AudioCwDecoder_SetSensitivity(AudioCwDecoder *d, int sensitivity);
// Decoder thread: n samples at 8 kHz (full scale 1.0).
void AudioCwDecoder_Process(AudioCwDecoder *d, const float *samples, int n);
// Decoder thread: the input ended; what is still held is read out.
void AudioCwDecoder_Finish(AudioCwDecoder *d);
// Any thread: the newest characters of channel ch's present signal, at most
// size - 1, with single blanks and none at either end, 0-terminated into
// buf. Returns the length (0: nothing to show, or no such channel).
int AudioCwDecoder_NewestText(const AudioCwDecoder *d, int ch, char *buf, int size);
// Any thread: the characters of channel ch written since *read_pos (start at
// 0 or at TextWritten), at most size - 1 of them, 0-terminated into buf;
// *read_pos advances. A reader more than ACWD_TEXT_SIZE behind loses the oldest.
int AudioCwDecoder_ReadText(const AudioCwDecoder *d, int ch, uint32_t *read_pos, char *buf, int size);
