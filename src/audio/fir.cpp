// The FIR stages: circular 25-entry delay line, single-precision sums.
#include "audio/fir.h"

#define FIR_HALF_TAPS 13 // taps 0..12 given, the rest mirror them

// Taps 0..12 of each table, written out in full so the running filter reads
// one plain array; tap k equals tap 24 - k.
const float Fir_TableA[FIR_TAPS] = {
    -0.00108688162f, -0.00367797352f, -0.00479204115f, 0.00129370752f, 0.0145245111f,
    0.021145599f,    0.0027634115f,   -0.0369726531f,  -0.056773223f,  -0.00416151714f,
    0.128367871f,    0.275162816f,    0.339561164f,    0.275162816f,   0.128367871f,
    -0.00416151714f, -0.056773223f,   -0.0369726531f,  0.0027634115f,  0.021145599f,
    0.0145245111f,   0.00129370752f,  -0.00479204115f, -0.00367797352f, -0.00108688162f,
};
const float Fir_TableB[FIR_TAPS] = {
    -0.000286440569f, -0.00188366941f, -0.00506620295f, -0.00974817295f, -0.0139407469f,
    -0.0139210802f,   -0.00502634468f, 0.0163468122f,   0.0504694693f,   0.092864275f,
    0.13477169f,      0.165688738f,    0.177106619f,    0.165688738f,    0.13477169f,
    0.092864275f,     0.0504694693f,   0.0163468122f,   -0.00502634468f, -0.0139210802f,
    -0.0139407469f,   -0.00974817295f, -0.00506620295f, -0.00188366941f, -0.000286440569f,
};
static_assert(FIR_TAPS == 2 * FIR_HALF_TAPS - 1, "tables are mirrored around tap 12");

void Fir_InitStage(FirStage *stage, int factor)
{
    stage->factor = factor;
    stage->counter = 0;
    stage->position = 0;
    for (float &d : stage->delay)
        d = 0.0f;
    stage->coefficients = (factor == 2) ? Fir_TableA : Fir_TableB;
}

// The new sample goes one entry before the previous newest one, so the taps
// read the line forwards from position: delay[position + k] is x[n - k].
static inline void Push(FirStage *stage, float x)
{
    int p = stage->position - 1;
    if (p < 0)
        p = FIR_TAPS - 1;
    stage->position = p;
    stage->delay[p] = x;
}

static inline float Sum(const FirStage *stage)
{
    const float *c = stage->coefficients;
    const float *d = stage->delay;
    int p = stage->position;
    int first = FIR_TAPS - p; // taps before the line wraps
    float y = 0.0f;
    for (int k = 0; k < first; k++)
        y += d[p + k] * c[k];
    for (int k = first; k < FIR_TAPS; k++)
        y += d[k - first] * c[k];
    return y;
}

int Fir_Decimate(FirStage *stage, float x, float *y)
{
    Push(stage, x);
    if (++stage->counter < stage->factor)
        return 0;
    stage->counter = 0;
    *y = Sum(stage);
    return 1;
}

int Fir_Interpolate(FirStage *stage, float x, float *out)
{
    int f = stage->factor;
    if (f > FIR_MAX_FACTOR)
        f = FIR_MAX_FACTOR;
    if (f <= 1) {
        out[0] = x;
        stage->counter = 1;
        return 1;
    }
    for (int i = 0; i < f; i++) {
        Push(stage, x);
        out[i] = Sum(stage);
    }
    stage->counter = f;
    return f;
}

int Downsample6(FirStage *stage1, FirStage *stage2, const float *in, int n, float *out, int out_max)
{
    int count = 0;
    for (int i = 0; i < n; i++) {
        float y1, y2;
        if (!Fir_Decimate(stage1, in[i], &y1))
            continue;
        if (!Fir_Decimate(stage2, y1, &y2))
            continue;
        if (count < out_max)
            out[count++] = y2;
    }
    return count;
}

// Outputs of one interpolating stage per input.
static int OutputsPerInput(const FirStage *stage)
{
    if (stage->factor <= 1)
        return 1;
    return stage->factor > FIR_MAX_FACTOR ? FIR_MAX_FACTOR : stage->factor;
}

int Upsample6(FirStage *stage1, FirStage *stage2, const float *in, int n, float *out, int out_max)
{
    int per_input = OutputsPerInput(stage1) * OutputsPerInput(stage2);
    int count = 0;
    for (int i = 0; i < n && count + per_input <= out_max; i++) {
        float mid[FIR_MAX_FACTOR];
        int m = Fir_Interpolate(stage1, in[i], mid);
        for (int j = 0; j < m; j++)
            count += Fir_Interpolate(stage2, mid[j], out + count);
    }
    return count;
}
