// Rate conversion between the 48 kHz devices and the 8 kHz shared stream:
// two cascaded 25-tap FIR stages each way (factor 3 at 48 kHz, factor 2 at
// 16 kHz), with the two fixed low-pass coefficient tables.
//
// A FirStage is plain state owned by exactly one thread (the DSP thread owns
// the four stages of the DSP context); the functions touch only the stages
// and buffers they are given, never allocate or lock, so they suit the
// real-time loop. Stages keep their state between calls, so a stream cut into
// blocks of any length gives the same samples as one long block.
#pragma once

#define FIR_TAPS 25           // taps of both tables (symmetric, linear phase)
#define FIR_MAX_FACTOR 3      // largest interpolation factor a stage accepts
#define FIR_RESAMPLE_FACTOR 6 // 48000 / 8000

// Table A: factor 2, runs at 16 kHz (flat within 0.3 dB to 2 kHz, -3.5 dB at
// 2.5 kHz, 72 dB down from 4 kHz). Table B: factor 3, runs at 48 kHz (-3 dB
// near 3.5 kHz, 72 dB down from 8 kHz).
extern const float Fir_TableA[FIR_TAPS];
extern const float Fir_TableB[FIR_TAPS];

struct FirStage {
    int factor;            // 2 or 3 (table A or B)
    int counter;           // decimation phase, or the last interpolation output count
    int position;          // newest entry of the delay line; moves backwards
    float delay[FIR_TAPS]; // the last FIR_TAPS inputs, used circularly
    const float *coefficients;
};

// Zero delay line and counter, position at the first entry, the table that
// belongs to factor (2: A, 3: B; any other factor keeps table B).
void Fir_InitStage(FirStage *stage, int factor);

// Decimating stage: takes x; every factor-th call produces *y and returns 1,
// the others return 0.
int Fir_Decimate(FirStage *stage, float x, float *y);
// Interpolating stage (sample-and-hold): enters x factor times (factor limited
// to FIR_MAX_FACTOR) and writes that many outputs to out; a factor of 1 or
// less copies x once. Returns the number of outputs (at most FIR_MAX_FACTOR).
int Fir_Interpolate(FirStage *stage, float x, float *out);

// 48 kHz -> 8 kHz: each input goes through stage1 (factor 3) and, when that
// produced a sample, through stage2 (factor 2). Writes at most out_max outputs
// (n / 6 + 1 at most) and returns their count; inputs beyond the room are
// still filtered, their outputs dropped.
int Downsample6(FirStage *stage1, FirStage *stage2, const float *in, int n, float *out, int out_max);
// 8 kHz -> 48 kHz: stage1 (factor 2) then stage2 (factor 3), six outputs per
// input in order. Converts only as many inputs as fit whole into out_max;
// returns the number of outputs (a multiple of 6).
int Upsample6(FirStage *stage1, FirStage *stage2, const float *in, int n, float *out, int out_max);
