// Rate conversion: the coefficient tables, the measured frequency response of
// Downsample6 and Upsample6 against the response computed from the tables,
// stop-band rejection, block independence and output counts.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "audio/fir.h"

namespace {

// Drives sine tones through the two-stage rate converters and correlates the output with a complex
// exponential, then compares that gain in dB with the one summed directly from the coefficient
// tables. Downsampling runs Fir_TableB at 48 kHz and then Fir_TableA at 16 kHz; upsampling takes
// them in reverse order. The filter state lives in a Stages pair: Down and Up build a fresh pair
// per call, while the block and phase tests keep one pair across calls so that its state carries
// over.
const double kPi = 3.14159265358979323846;

double Db(double x) { return 20.0 * std::log10(x); }

// |H(f)| of a table running at rate fs.
double TableGain(const float *table, double f, double fs)
{
    std::complex<double> sum = 0;
    // At f = 0 this is the plain sum of the taps, whatever fs is. The result repeats every fs, so
    // a 10 kHz tone meets a table running at 16 kHz exactly as a 6 kHz tone does.
    for (int k = 0; k < FIR_TAPS; k++)
        sum += (double)table[k] * std::polar(1.0, -2.0 * kPi * f / fs * k);
    return std::abs(sum);
}

// Gain of holding each input F times at rate fs (F outputs of equal value):
// |sin(F pi f / fs) / (F sin(pi f / fs))|.
double HoldGain(int F, double f, double fs)
{
    // f must not be 0, which would give 0/0. For F = 2 the ratio reduces to cos(x): 3500 Hz at 16
    // kHz gives 0.773, about -2.2 dB, far more than the 0.2 dB tolerance, so UpResponse has to
    // include it.
    double x = kPi * f / fs;
    return std::fabs(std::sin(F * x) / (F * std::sin(x)));
}

double DownResponse(double f) { return TableGain(Fir_TableB, f, 48000) * TableGain(Fir_TableA, f, 16000); }

double UpResponse(double f)
{
    return TableGain(Fir_TableA, f, 16000) * HoldGain(2, f, 16000) * TableGain(Fir_TableB, f, 48000) *
           HoldGain(3, f, 48000);
}

// Amplitude of the component at f in x[from .. from + n) sampled at fs
// (n holds whole cycles of every frequency involved).
double Amplitude(const std::vector<float> &x, size_t from, size_t n, double f, double fs)
{
    std::complex<double> sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += (double)x[from + i] * std::polar(1.0, -2.0 * kPi * f / fs * (double)i);
    // A real sine splits evenly between +f and -f, so the sum reaches only n/2 times the
    // amplitude; the factor 2 restores it. The magnitude drops the phase, so filter delay does not
    // matter.
    return 2.0 * std::abs(sum) / (double)n;
}

std::vector<float> Sine(double f, double fs, size_t n, double amplitude)
{
    std::vector<float> v(n);
    // The phase is computed afresh from i in double precision, so rounding errors do not build up
    // along the signal.
    for (size_t i = 0; i < n; i++)
        v[i] = (float)(amplitude * std::sin(2.0 * kPi * f * (double)i / fs));
    return v;
}

struct Stages {
    FirStage a, b;
    Stages(int fa, int fb)
    {
        Fir_InitStage(&a, fa);
        Fir_InitStage(&b, fb);
    }
};

std::vector<float> Down(const std::vector<float> &in)
{
    Stages s(3, 2);
    std::vector<float> out(in.size() / 6 + 1);
    // The buffer has one element to spare beyond in.size() / 6; the returned count trims it to
    // what was really written.
    out.resize(Downsample6(&s.a, &s.b, in.data(), (int)in.size(), out.data(), (int)out.size()));
    return out;
}

std::vector<float> Up(const std::vector<float> &in)
{
    Stages s(2, 3);
    std::vector<float> out(in.size() * 6);
    out.resize(Upsample6(&s.a, &s.b, in.data(), (int)in.size(), out.data(), (int)out.size()));
    return out;
}

TEST(FirTables, SymmetricWithTheGivenTaps)
{
    const float a0_12[13] = {-0.00108688162f, -0.00367797352f, -0.00479204115f, 0.00129370752f,
                             0.0145245111f,   0.021145599f,    0.0027634115f,   -0.0369726531f,
                             -0.056773223f,   -0.00416151714f, 0.128367871f,    0.275162816f,
                             0.339561164f};
    const float b0_12[13] = {-0.000286440569f, -0.00188366941f, -0.00506620295f, -0.00974817295f,
                             -0.0139407469f,   -0.0139210802f,   -0.00502634468f, 0.0163468122f,
                             0.0504694693f,    0.092864275f,     0.13477169f,     0.165688738f,
                             0.177106619f};
    for (int k = 0; k < 13; k++) {
        EXPECT_EQ(Fir_TableA[k], a0_12[k]) << k;
        EXPECT_EQ(Fir_TableB[k], b0_12[k]) << k;
    }
    for (int k = 0; k < FIR_TAPS; k++) {
        EXPECT_EQ(Fir_TableA[k], Fir_TableA[FIR_TAPS - 1 - k]) << k;
        EXPECT_EQ(Fir_TableB[k], Fir_TableB[FIR_TAPS - 1 - k]) << k;
    }
    // Unity gain at DC within 0.1 dB.
    EXPECT_NEAR(Db(TableGain(Fir_TableA, 0, 16000)), 0.0, 0.1);
    EXPECT_NEAR(Db(TableGain(Fir_TableB, 0, 48000)), 0.0, 0.1);
}

// Tones from 100 Hz to 3.5 kHz, amplitude 0.5, one second measured after the
// filters have settled.
const double kPassBand[] = {100, 300, 500, 1000, 1500, 2000, 2500, 3000, 3500};

TEST(Downsample6, MeasuredGainMatchesTheTables)
{
    for (double f : kPassBand) {
        SCOPED_TRACE(f);
        // 52800 inputs give 8800 outputs: 800 (0.1 s) are skipped for settling and 8000 (1 s) are
        // measured, which holds whole cycles of any tone with an integer frequency.
        std::vector<float> y = Down(Sine(f, 48000, 48000 + 4800, 0.5));
        // Amplitude does not check its indexes, so a short output has to stop the test here.
        ASSERT_GE(y.size(), 800u + 8000u);
        double measured = Amplitude(y, 800, 8000, f, 8000) / 0.5;
        EXPECT_NEAR(Db(measured), Db(DownResponse(f)), 0.2);
    }
}

TEST(Downsample6, PassBandFigures)
{
    struct Case {
        double f, dB;
    };
    // Fixed figures also catch a change that alters the tables and the filter output together,
    // which a comparison between those two would miss.
    const Case cases[] = {{1000, -0.07}, {2000, -0.55}, {2500, -4.31}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.f);
        std::vector<float> y = Down(Sine(c.f, 48000, 48000 + 4800, 0.5));
        EXPECT_NEAR(Db(Amplitude(y, 800, 8000, c.f, 8000) / 0.5), c.dB, 0.1);
    }
}

TEST(Downsample6, StopBandTonesComeOutAtLeast90dBDown)
{
    // 6 kHz folds to 2 kHz at 8 kHz, 10 kHz to 2 kHz, 5 kHz to 3 kHz.
    struct Case {
        double f, alias, min_rejection_dB;
    };
    // Folding happens per stage: 10 kHz becomes 6 kHz at the 16 kHz rate, then 2 kHz at 8 kHz. The
    // 5 kHz tone lies closer to the pass band and is held to 80 dB.
    const Case cases[] = {{6000, 2000, 90}, {10000, 2000, 90}, {5000, 3000, 80}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.f);
        // With amplitude 1.0 the output level in dB is directly the negative rejection.
        std::vector<float> y = Down(Sine(c.f, 48000, 48000 + 4800, 1.0));
        double level = Db(Amplitude(y, 800, 8000, c.alias, 8000));
        EXPECT_LT(level, -c.min_rejection_dB);
        if (Db(DownResponse(c.f)) > -120) { // deeper lies below single-precision rounding
            EXPECT_NEAR(level, Db(DownResponse(c.f)), 1.0);
        }
    }
}

TEST(Downsample6, BlocksOfAnySizeGiveTheSameStream)
{
    std::vector<float> in = Sine(1234, 48000, 20000, 0.7);
    std::vector<float> whole = Down(in);
    Stages s(3, 2);
    std::vector<float> pieces;
    size_t pos = 0;
    uint32_t r = 7;
    while (pos < in.size()) {
        // The fixed seed and wrapping unsigned arithmetic repeat the same block sizes on each run,
        // from 1 to 700. A block of 700 yields at most 117 outputs, within the 200 of out.
        r = r * 1103515245u + 12345u;
        size_t n = std::min(in.size() - pos, (size_t)((r >> 16) % 700 + 1));
        float out[200];
        int got = Downsample6(&s.a, &s.b, in.data() + pos, (int)n, out, 200);
        pieces.insert(pieces.end(), out, out + got);
        pos += n;
    }
    // Exact float equality is intended: splitting the input must not change the arithmetic at all.
    EXPECT_EQ(pieces, whole);
}

TEST(Downsample6, A2048SampleReadYields341Or342)
{
    // The stages' phase decides: 2048 = 6 * 341 + 2.
    for (int lead_in = 0; lead_in < 6; lead_in++) {
        SCOPED_TRACE(lead_in);
        Stages s(3, 2);
        std::vector<float> in(2048 + lead_in, 0.25f);
        float out[400];
        // Fewer than six inputs produce no output but advance the phase of the stages.
        ASSERT_EQ(Downsample6(&s.a, &s.b, in.data(), lead_in, out, 400), 0);
        int n = Downsample6(&s.a, &s.b, in.data(), 2048, out, 400);
        // The total input counts: 4 + 2048 = 2052 = 6 * 342, so a lead-in of 4 or 5 completes one
        // more output.
        EXPECT_EQ(n, lead_in >= 4 ? 342 : 341);
    }
}

TEST(Downsample6, KeepsToTheOutputRoom)
{
    Stages s(3, 2);
    std::vector<float> in(600, 1.0f);
    float out[100];
    // Marks the first element past the permitted room; 600 inputs would otherwise yield 100
    // outputs.
    out[10] = -5.0f;
    EXPECT_EQ(Downsample6(&s.a, &s.b, in.data(), 600, out, 10), 10);
    EXPECT_EQ(out[10], -5.0f);
}

TEST(Upsample6, MeasuredGainMatchesTheTablesWithSampleAndHold)
{
    for (double f : kPassBand) {
        SCOPED_TRACE(f);
        std::vector<float> y = Up(Sine(f, 8000, 8000 + 800, 0.5));
        ASSERT_EQ(y.size(), 6u * (8000 + 800));
        // Skipping 4800 and measuring 48000 uses the 52800 outputs exactly to the end.
        double measured = Amplitude(y, 4800, 48000, f, 48000) / 0.5;
        EXPECT_NEAR(Db(measured), Db(UpResponse(f)), 0.2);
    }
}

TEST(Upsample6, ImagesAreSuppressed)
{
    // A 1 kHz tone held and filtered: its images around 8 and 16 kHz.
    std::vector<float> y = Up(Sine(1000, 8000, 8800, 1.0));
    for (double image : {7000.0, 9000.0, 15000.0, 17000.0}) {
        SCOPED_TRACE(image);
        EXPECT_LT(Db(Amplitude(y, 4800, 48000, image, 48000)), -60.0);
    }
}

TEST(Upsample6, SixOutputsPerInputWithinTheRoom)
{
    Stages s(2, 3);
    std::vector<float> in(400, 0.5f);
    std::vector<float> out(2048, -9.0f);
    // Room for 2047 holds 341 whole groups of six, 2046 values; the one place left over must stay
    // untouched rather than take part of a group.
    EXPECT_EQ(Upsample6(&s.a, &s.b, in.data(), 400, out.data(), 2047), 341 * 6);
    EXPECT_EQ(out[341 * 6], -9.0f);
    // DC passes with the tables' gain once the delay lines are full.
    EXPECT_NEAR(out[2000], 0.5 * TableGain(Fir_TableA, 0, 1) * TableGain(Fir_TableB, 0, 1), 1e-5);
}

TEST(FirInterpolate, FactorLimits)
{
    struct Case {
        int factor, outputs;
    };
    // Factors below 1 act as 1 and factors above 3 act as 3.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor);
        FirStage st;
        Fir_InitStage(&st, c.factor);
        // The fourth element is a guard that must survive even the largest factor.
        float out[FIR_MAX_FACTOR + 1] = {0, 0, 0, -1};
        EXPECT_EQ(Fir_Interpolate(&st, 0.75f, out), c.outputs);
        EXPECT_EQ(st.counter, c.outputs);
        if (c.factor <= 1) {
            EXPECT_EQ(out[0], 0.75f); // passed through unfiltered
        }
        EXPECT_EQ(out[3], -1.0f);
    }
}

} // namespace
