// Audio CW decoder; see audio_cw_decoder.h for the contract.
//
// Levels: the matched filter's output is an amplitude (its sum divided by
// its length), so a steady tone of amplitude A reads A/2 whatever the filter
// length, and noise reads less the longer the filter. The mark/space
// threshold sits half way between the measured levels, which keeps the
// length of a mark through the filter (the filter's ramps are symmetric).
#include "keyer/audio_cw_decoder.h"

#include <algorithm>
#include <cmath>

#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

// ---- tuning ----
#define ACWD_BIN_HZ ((float)ACWD_RATE / ACWD_FFT_SIZE)
#define ACWD_AVG_ALPHA 0.025f       // spectrum average: about 1.3 s
#define ACWD_RECENT_ALPHA 0.1f      // the recent spectrum (is the signal still there?): 0.3 s
#define ACWD_FLOOR_RANK 0.3f        // the floor is this rank among the nearby bins
#define ACWD_RANGE 1e-5f            // 50 dB: the range a receiver's audio spans in practice
#define ACWD_SILENCE 1e-7f          // a few times what a bin of 16-bit quantisation noise holds (1.5e-8)
#define ACWD_CANDIDATE_FRAMES 40    // a peak stands 1.3 s before a channel opens: the look back then shows the speed
#define ACWD_WARMUP_FRAMES 24       // no channel opens before the average holds 0.8 s (the look back covers it)
#define ACWD_MIN_SPACING_HZ 45.0f   // closer peaks are one signal
#define ACWD_NEAR_HZ 80.0f          // a peak this near a channel must reach ...
#define ACWD_NEAR_RATIO 0.1f        // ... this part of it (keying sidebands of fast senders are weaker)
#define ACWD_SIDE_HZ 150.0f
#define ACWD_SIDE_RATIO 0.01f
#define ACWD_TRACK_BINS 2           // the pitch is looked for within +-31 Hz of where it was
#define ACWD_TRACK_GAIN 0.15f
#define ACWD_TRACK_STEP_HZ 3.0f     // largest pitch move per spectrum
#define ACWD_FIXED_RANGE_HZ 40.0f   // a given pitch is followed this far
#define ACWD_CLOSE_FRAMES 300       // a channel without its signal for 10 s closes
#define ACWD_FIR_CUTOFF_HZ 160.0f
#define ACWD_HI_ALPHA 0.03f         // mark level follows fading within a few marks
#define ACWD_LO_ALPHA 0.01f
#define ACWD_HI_DECAY 0.002f        // in a long silence the mark level sinks toward the space level
#define ACWD_HYSTERESIS 0.1f        // of the distance between the levels
#define ACWD_BOX_OF_DOT 0.75f       // matched filter length in dots
#define ACWD_PROBE_BOX 8            // 16 ms filter for guessing the speed of a new signal
#define ACWD_PROBE_MIN_MARK 8       // 16 ms: shorter blips are noise (a 60 wpm dot is 20 ms)
#define ACWD_TWO_KINDS 2.2f         // the longest marks this much longer than the shortest: dots and dashes
#define ACWD_FIRST_MARK 5           // 10 ms above half way: the signal's first mark
#define ACWD_LEAD_IN 25             // the look back is read from 50 ms before it
#define ACWD_DEFAULT_DOT_MS 60      // 20 wpm until a sender shows his speed ...
#define ACWD_UNSURE_BOX 10          // ... read through a 20 ms filter (fits 45 wpm)
#define ACWD_FLUSH_STEPS 2500       // 5 s of silence reads out what a timing decoder holds
#define ACWD_RENORM 256             // the oscillator is renormalised this often

static const float kPi = 3.14159265358979f;

// ---- set-up ----

static void BuildTables(AudioCwDecoder *d)
{
    for (int i = 0; i < ACWD_FFT_SIZE; ++i) {
        d->Window[i] = 0.5f - 0.5f * cosf(2 * kPi * (float)i / ACWD_FFT_SIZE);
        unsigned r = 0;
        for (int b = 0; b < ACWD_FFT_LOG2; ++b)
            r |= ((unsigned)(i >> b) & 1u) << (ACWD_FFT_LOG2 - 1 - b);
        d->BitRev[i] = (uint16_t)r;
    }
    for (int i = 0; i < ACWD_FFT_SIZE / 2; ++i) {
        d->TwRe[i] = cosf(2 * kPi * (float)i / ACWD_FFT_SIZE);
        d->TwIm[i] = -sinf(2 * kPi * (float)i / ACWD_FFT_SIZE);
    }
    // Windowed-sinc low-pass (Blackman), unity gain at 0 Hz.
    float sum = 0;
    const float fc = ACWD_FIR_CUTOFF_HZ / ACWD_RATE;
    for (int i = 0; i < ACWD_FIR_TAPS; ++i) {
        float m = (float)i - (ACWD_FIR_TAPS - 1) / 2.0f;
        float s = m == 0 ? 2 * fc : sinf(2 * kPi * fc * m) / (kPi * m);
        float w = 0.42f - 0.5f * cosf(2 * kPi * (float)i / (ACWD_FIR_TAPS - 1)) +
                  0.08f * cosf(4 * kPi * (float)i / (ACWD_FIR_TAPS - 1));
        d->Fir[i] = s * w;
        sum += d->Fir[i];
    }
    for (float &h : d->Fir)
        h /= sum;
}

static void SetFrequency(AcwdChannel *c, float hz)
{
    c->Freq = hz;
    c->RotRe = cosf(2 * kPi * hz / ACWD_RATE);
    c->RotIm = sinf(2 * kPi * hz / ACWD_RATE);
    c->Pitch_cHz.store((int)lroundf(hz * 100), std::memory_order_relaxed);
}

static void ApplySensitivity(AudioCwDecoder *d, int sensitivity)
{
    static const float kDetect[3] = {6.3f, 4.0f, 3.2f};   // 8, 6, 5 dB over the floor
    static const float kKeep[3] = {2.5f, 2.0f, 1.8f};
    static const float kContrast[3] = {3.0f, 2.5f, 2.3f};
    static const float kMark[3] = {2.6f, 2.2f, 2.0f};     // noise passes 2.2 x its mean amplitude 2 % of the time
    if (sensitivity < ACWD_SENS_LOW || sensitivity > ACWD_SENS_HIGH)
        sensitivity = ACWD_SENS_NORMAL;
    d->Sensitivity = sensitivity;
    d->DetectRatio = kDetect[sensitivity];
    d->KeepRatio = kKeep[sensitivity];
    d->Contrast = kContrast[sensitivity];
    d->MarkOverNoise = kMark[sensitivity];
}

static void SetBoxLength(AcwdChannel *c, int len)
{
    len = std::clamp(len, ACWD_BOX_MIN, ACWD_BOX_MAX);
    c->BoxLen = len;
    double re = 0, im = 0;
    for (int i = 1; i <= len; ++i) {
        int k = (c->BoxPos - i) & (ACWD_BOX_RING - 1);
        re += c->BoxRe[k];
        im += c->BoxIm[k];
    }
    c->SumRe = re;
    c->SumIm = im;
}

static void OpenChannel(AudioCwDecoder *d, AcwdChannel *c, float hz, int fixed)
{
    c->OscRe = 1;
    c->OscIm = 0;
    c->OscCount = 0;
    std::fill(std::begin(c->RingRe), std::end(c->RingRe), 0.0f);
    std::fill(std::begin(c->RingIm), std::end(c->RingIm), 0.0f);
    std::fill(std::begin(c->BoxRe), std::end(c->BoxRe), 0.0f);
    std::fill(std::begin(c->BoxIm), std::end(c->BoxIm), 0.0f);
    c->RingPos = c->DecimCount = c->BoxPos = 0;
    c->SumRe = c->SumIm = 0;
    c->Steps = 0;
    c->Hi = c->Lo = 0;
    c->Key = 0;
    c->Present = 1;
    c->AbsentFrames = 0;
    c->Fixed = fixed;
    c->FixedFreq = hz;
    SetFrequency(c, hz);
    SetBoxLength(c, ACWD_UNSURE_BOX);
    CwDecoder_Reset(&c->Dec, ACWD_DEFAULT_DOT_MS);
    c->Keyed.store(0, std::memory_order_relaxed);
    c->TextStart.store(c->TextWritten.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->Serial.store(d->NextSerial++, std::memory_order_release);
    c->Active.store(1, std::memory_order_release);
    d->Generation.fetch_add(1, std::memory_order_relaxed);
}

void AudioCwDecoder_Init(AudioCwDecoder *d, int pitch_hz, int sensitivity)
{
    BuildTables(d);
    ApplySensitivity(d, sensitivity);
    std::fill(std::begin(d->History), std::end(d->History), 0.0f);
    std::fill(std::begin(d->Avg), std::end(d->Avg), 0.0f);
    std::fill(std::begin(d->Recent), std::end(d->Recent), 0.0f);
    std::fill(std::begin(d->Candidate), std::end(d->Candidate), (uint8_t)0);
    d->Written = 0;
    d->HopCount = 0;
    d->Frames = 0;
    for (AcwdChannel &c : d->Ch) {
        c.Active.store(0, std::memory_order_relaxed);
        c.TextWritten.store(0, std::memory_order_relaxed);
    }
    d->GivenPitch = pitch_hz > 0 ? (float)pitch_hz : 0.0f;
}

void AudioCwDecoder_SetSensitivity(AudioCwDecoder *d, int sensitivity) { ApplySensitivity(d, sensitivity); }

// ---- text out ----

static void PutText(AcwdChannel *c, const char *s)
{
    uint32_t w = c->TextWritten.load(std::memory_order_relaxed);
    for (; *s; ++s, ++w)
        c->Text[w & (ACWD_TEXT_SIZE - 1)].store((uint8_t)*s, std::memory_order_relaxed);
    c->TextWritten.store(w, std::memory_order_release);
}

int AudioCwDecoder_ReadText(const AudioCwDecoder *d, int ch, uint32_t *read_pos, char *buf, int size)
{
    if (size <= 0)
        return 0;
    buf[0] = '\0';
    if (ch < 0 || ch >= ACWD_MAX_CHANNELS)
        return 0;
    const AcwdChannel *c = &d->Ch[ch];
    uint32_t w = c->TextWritten.load(std::memory_order_acquire);
    uint32_t r = *read_pos;
    if (w - r > ACWD_TEXT_SIZE)
        r = w - ACWD_TEXT_SIZE;
    int n = 0;
    while (r != w && n < size - 1)
        buf[n++] = (char)c->Text[(r++) & (ACWD_TEXT_SIZE - 1)].load(std::memory_order_relaxed);
    buf[n] = '\0';
    *read_pos = r;
    return n;
}

int AudioCwDecoder_NewestText(const AudioCwDecoder *d, int ch, char *buf, int size)
{
    if (size <= 0)
        return 0;
    buf[0] = '\0';
    if (ch < 0 || ch >= ACWD_MAX_CHANNELS || size > ACWD_TEXT_SIZE + 1)
        return 0;
    const AcwdChannel *c = &d->Ch[ch];
    uint32_t start = c->TextStart.load(std::memory_order_relaxed);
    uint32_t written = c->TextWritten.load(std::memory_order_acquire);
    uint32_t from = written - start > (uint32_t)(size - 1) ? written - (uint32_t)(size - 1) : start;
    AudioCwDecoder_ReadText(d, ch, &from, buf, size);
    int n = 0;
    for (int i = 0; buf[i]; ++i)
        if (buf[i] != ' ' || (n > 0 && buf[n - 1] != ' '))
            buf[n++] = buf[i];
    while (n > 0 && buf[n - 1] == ' ')
        --n;
    buf[n] = '\0';
    return n;
}

// ---- one channel, one baseband step ----

static void StepTiming(AcwdChannel *c, int key)
{
    int ev = CwDecoder_Step(&c->Dec, key, ACWD_TICK_US);
    if (ev == MORSE_EVENT_NONE || ev == MORSE_EVENT_CHAR_START || (ev < 0x8000 && ev >= 256))
        return; // a run that is no table character: left out rather than guessed
    PutText(c, PatternToText(ev));
}

// The matched filter's next output and the key decision.
static void Detect(const AudioCwDecoder *d, AcwdChannel *c, float re, float im)
{
    int k = c->BoxPos;
    int old = (k - c->BoxLen) & (ACWD_BOX_RING - 1);
    c->SumRe += (double)re - c->BoxRe[old];
    c->SumIm += (double)im - c->BoxIm[old];
    c->BoxRe[k] = re;
    c->BoxIm[k] = im;
    c->BoxPos = (k + 1) & (ACWD_BOX_RING - 1);
    float a = (float)std::sqrt(c->SumRe * c->SumRe + c->SumIm * c->SumIm) / (float)c->BoxLen;

    float span = c->Hi - c->Lo;
    float thr = c->Lo + 0.5f * span, hyst = ACWD_HYSTERESIS * span;
    int usable = c->Present && c->Hi > d->Contrast * c->Lo;
    if (!c->Key && a > thr + hyst && a > d->MarkOverNoise * c->Lo && usable)
        c->Key = 1;
    else if (c->Key && (a < thr - hyst || !usable))
        c->Key = 0;
    if (c->Key) {
        c->Hi += ACWD_HI_ALPHA * (a - c->Hi);
    } else {
        c->Lo += ACWD_LO_ALPHA * (a - c->Lo);
        if (a > c->Hi) // a mark stronger than any before (the fading ends)
            c->Hi = a;
        c->Hi -= ACWD_HI_DECAY * (c->Hi - c->Lo);
    }
    c->Keyed.store(c->Key, std::memory_order_relaxed);
    StepTiming(c, c->Key);
    if (++c->Steps % 250 == 0 && c->Dec.Locked) { // twice a second: the filter follows the speed
        int want = std::clamp((int)lroundf(ACWD_BOX_OF_DOT * c->Dec.Unit_us / ACWD_TICK_US), ACWD_BOX_MIN, ACWD_BOX_MAX);
        if (abs(want - c->BoxLen) > std::max(1, c->BoxLen / 8))
            SetBoxLength(c, want);
    }
}

// One input sample through the mixer and the decimating filter; returns 1
// with a baseband sample in *re, *im every ACWD_DECIM samples.
static int Mix(const AudioCwDecoder *d, AcwdChannel *c, float x, float *re, float *im)
{
    float mr = x * c->OscRe, mi = -x * c->OscIm;
    float nr = c->OscRe * c->RotRe - c->OscIm * c->RotIm;
    c->OscIm = c->OscRe * c->RotIm + c->OscIm * c->RotRe;
    c->OscRe = nr;
    if (++c->OscCount >= ACWD_RENORM) {
        float g = 1.0f / sqrtf(c->OscRe * c->OscRe + c->OscIm * c->OscIm);
        c->OscRe *= g;
        c->OscIm *= g;
        c->OscCount = 0;
    }
    int p = c->RingPos;
    c->RingRe[p] = c->RingRe[p + ACWD_FIR_TAPS] = mr;
    c->RingIm[p] = c->RingIm[p + ACWD_FIR_TAPS] = mi;
    c->RingPos = (p + 1) % ACWD_FIR_TAPS;
    if (++c->DecimCount < ACWD_DECIM)
        return 0;
    c->DecimCount = 0;
    const float *xr = c->RingRe + c->RingPos, *xi = c->RingIm + c->RingPos; // oldest first
    float sr = 0, si = 0;
    for (int i = 0; i < ACWD_FIR_TAPS; ++i) {
        sr += d->Fir[i] * xr[i];
        si += d->Fir[i] * xi[i];
    }
    *re = sr;
    *im = si;
    return 1;
}

// ---- a new signal: read it from the kept audio ----

// Marks (runs above the half-way threshold) of the envelope in d->Env; the
// dot length in steps guessed from the shortest ones, or 0.
static int GuessDot(AudioCwDecoder *d, int n, float lo, float hi)
{
    float thr = 0.5f * (lo + hi);
    int marks = 0, run = 0, gap = 0, in = 0;
    for (int i = 0; i < n && marks < ACWD_PROBE_MARKS; ++i) {
        if (d->Env[i] > thr) {
            if (!in)
                in = 1, run = 0;
            run += gap + 1; // a dip shorter than 6 ms is noise
            gap = 0;
        } else if (in && ++gap >= 3) {
            if (run >= ACWD_PROBE_MIN_MARK)
                d->ProbeMarks[marks++] = run;
            in = 0;
            gap = 0;
        }
    }
    if (marks < 3)
        return 0;
    std::sort(d->ProbeMarks, d->ProbeMarks + marks);
    int shortest = d->ProbeMarks[marks / 8], longest = d->ProbeMarks[marks - 1 - marks / 8];
    if ((float)longest < ACWD_TWO_KINDS * (float)shortest)
        return 0; // marks of one kind ("OM", "EISH"): dots or dashes, who knows
    int sum = 0, count = 0;
    for (int i = 0; i < marks; ++i)
        if (d->ProbeMarks[i] <= 2 * shortest) {
            sum += d->ProbeMarks[i];
            ++count;
        }
    return count > 0 ? sum / count : 0;
}

static void ReadBack(AudioCwDecoder *d, AcwdChannel *c)
{
    uint32_t have = d->Written < ACWD_HISTORY ? d->Written : ACWD_HISTORY;
    uint32_t start = d->Written - have;
    int n = 0;
    for (uint32_t i = 0; i < have; ++i) {
        float re, im;
        if (Mix(d, c, d->History[(start + i) & (ACWD_HISTORY - 1)], &re, &im) && n < ACWD_BB_HISTORY) {
            d->BbRe[n] = re;
            d->BbIm[n] = im;
            ++n;
        }
    }
    if (n <= ACWD_PROBE_BOX)
        return;
    // Envelope through a short filter: the speed is not known yet.
    float sr = 0, si = 0;
    int m = 0;
    for (int i = 0; i < n; ++i) {
        sr += d->BbRe[i];
        si += d->BbIm[i];
        if (i >= ACWD_PROBE_BOX) {
            sr -= d->BbRe[i - ACWD_PROBE_BOX];
            si -= d->BbIm[i - ACWD_PROBE_BOX];
        }
        if (i >= ACWD_PROBE_BOX - 1)
            d->Env[m++] = sqrtf(sr * sr + si * si) / ACWD_PROBE_BOX;
    }
    std::copy(d->Env, d->Env + m, d->EnvSorted);
    std::nth_element(d->EnvSorted, d->EnvSorted + m / 5, d->EnvSorted + m);
    float lo = d->EnvSorted[m / 5];
    std::nth_element(d->EnvSorted, d->EnvSorted + m * 99 / 100, d->EnvSorted + m);
    float hi = d->EnvSorted[m * 99 / 100]; // the signal may hold only the last second of the look back
    int dot = GuessDot(d, m, lo, hi);
    // Too little seen: a filter short enough for any speed until the timing
    // decoder has measured the sender.
    int dot_ms = dot > 0 ? dot * ACWD_TICK_US / 1000 : ACWD_DEFAULT_DOT_MS;
    dot_ms = std::clamp(dot_ms, KEYER_DOT_MIN_MS, KEYER_DOT_MAX_MS);
    CwDecoder_Reset(&c->Dec, dot_ms);
    SetBoxLength(c, dot > 0 ? (int)lroundf(ACWD_BOX_OF_DOT * (float)dot) : ACWD_UNSURE_BOX);
    c->Lo = lo * 0.7f; // the longer filter shows less noise
    c->Hi = hi;
    // The noise before the signal's first mark is no part of it.
    int first = 0, run = 0;
    for (int i = 0; i < m; ++i) {
        run = d->Env[i] > 0.5f * (lo + hi) ? run + 1 : 0;
        if (run == ACWD_FIRST_MARK) {
            first = std::max(0, i - ACWD_FIRST_MARK - ACWD_PROBE_BOX - ACWD_LEAD_IN);
            break;
        }
    }
    for (int i = first; i < n; ++i)
        Detect(d, c, d->BbRe[i], d->BbIm[i]);
}

static void CloseChannel(AudioCwDecoder *d, AcwdChannel *c)
{
    for (int i = 0; i < ACWD_FLUSH_STEPS; ++i)
        StepTiming(c, 0);
    c->Keyed.store(0, std::memory_order_relaxed);
    c->Active.store(0, std::memory_order_release);
    d->Generation.fetch_add(1, std::memory_order_relaxed);
}

// ---- spectrum ----

static void Fft(AudioCwDecoder *d)
{
    float *re = d->FftRe, *im = d->FftIm;
    for (int i = 0; i < ACWD_FFT_SIZE; ++i) {
        int j = d->BitRev[i];
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= ACWD_FFT_SIZE; len <<= 1) {
        int half = len / 2, step = ACWD_FFT_SIZE / len;
        for (int s = 0; s < ACWD_FFT_SIZE; s += len)
            for (int k = 0; k < half; ++k) {
                float wr = d->TwRe[k * step], wi = d->TwIm[k * step];
                int a = s + k, b = a + half;
                float tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }
}

// Peak of the averaged spectrum near bin centre (+-span bins): its bin, and
// in *hz the pitch interpolated between the bins.
static int PeakNear(const AudioCwDecoder *d, float centre, int span, float *hz)
{
    int c = (int)lroundf(centre);
    int best = std::clamp(c, ACWD_BIN_LO, ACWD_BIN_HI);
    for (int k = std::max(ACWD_BIN_LO, c - span); k <= std::min(ACWD_BIN_HI, c + span); ++k)
        if (d->Avg[k] > d->Avg[best])
            best = k;
    float y0 = logf(d->Avg[best - 1] + 1e-20f), y1 = logf(d->Avg[best] + 1e-20f), y2 = logf(d->Avg[best + 1] + 1e-20f);
    float den = y0 - 2 * y1 + y2;
    float off = den < 0 ? std::clamp(0.5f * (y0 - y2) / den, -0.5f, 0.5f) : 0.0f;
    *hz = ((float)best + off) * ACWD_BIN_HZ;
    return best;
}

// The floor is the local noise, but never more than ACWD_RANGE below the
// strongest signal: in a quiet recording the clicks and distortion of a
// strong signal stand far above the noise and are no signals.
static void UpdateFloor(AudioCwDecoder *d)
{
    float strongest = 0;
    for (int k = ACWD_BIN_LO; k <= ACWD_BIN_HI; ++k)
        strongest = std::max(strongest, d->Avg[k]);
    const float least = strongest * ACWD_RANGE + ACWD_SILENCE;
    for (int k = ACWD_BIN_LO; k <= ACWD_BIN_HI; ++k) {
        int lo = std::max(ACWD_BIN_LO, k - ACWD_FLOOR_SPAN), hi = std::min(ACWD_BIN_HI, k + ACWD_FLOOR_SPAN);
        int n = hi - lo + 1;
        std::copy(d->Avg + lo, d->Avg + hi + 1, d->FloorScratch);
        int rank = (int)(ACWD_FLOOR_RANK * (float)n);
        std::nth_element(d->FloorScratch, d->FloorScratch + rank, d->FloorScratch + n);
        d->Floor[k] = std::max(d->FloorScratch[rank], least);
    }
}

static void TrackChannels(AudioCwDecoder *d)
{
    for (AcwdChannel &c : d->Ch) {
        if (!c.Active.load(std::memory_order_relaxed))
            continue;
        float hz;
        int k = PeakNear(d, c.Freq / ACWD_BIN_HZ, ACWD_TRACK_BINS, &hz);
        float ratio = d->Avg[k] / d->Floor[k];
        float recent = std::max({d->Recent[k - 1], d->Recent[k], d->Recent[k + 1]}) / d->Floor[k];
        c.PeakPower = d->Avg[k];
        c.Level_dB.store((int)lroundf(10 * log10f(ratio)), std::memory_order_relaxed);
        c.Present = recent > d->KeepRatio; // a signal that stopped keys nothing within a second
        c.AbsentFrames = c.Present ? 0 : c.AbsentFrames + 1;
        if (c.Present) {
            float move = std::clamp(ACWD_TRACK_GAIN * (hz - c.Freq), -ACWD_TRACK_STEP_HZ, ACWD_TRACK_STEP_HZ);
            float f = c.Freq + move;
            if (c.Fixed)
                f = std::clamp(f, c.FixedFreq - ACWD_FIXED_RANGE_HZ, c.FixedFreq + ACWD_FIXED_RANGE_HZ);
            SetFrequency(&c, f);
        }
        if (c.AbsentFrames >= ACWD_CLOSE_FRAMES)
            CloseChannel(d, &c);
    }
    // Two channels that drifted onto one signal: the weaker goes.
    for (AcwdChannel &a : d->Ch)
        for (AcwdChannel &b : d->Ch) {
            if (&a == &b || !a.Active.load(std::memory_order_relaxed) || !b.Active.load(std::memory_order_relaxed))
                continue;
            if (fabsf(a.Freq - b.Freq) < ACWD_MIN_SPACING_HZ * 0.7f && !a.Fixed && a.PeakPower <= b.PeakPower)
                CloseChannel(d, &a);
        }
}

// A peak at bin k (power p) that is no channel's keying sideband.
static int Stands(const AudioCwDecoder *d, float hz, float p)
{
    for (const AcwdChannel &c : d->Ch) {
        if (!c.Active.load(std::memory_order_relaxed))
            continue;
        float dist = fabsf(c.Freq - hz);
        if (dist < ACWD_MIN_SPACING_HZ)
            return 0;
        if (dist < ACWD_NEAR_HZ && p < ACWD_NEAR_RATIO * c.PeakPower)
            return 0;
        if (dist < ACWD_SIDE_HZ && p < ACWD_SIDE_RATIO * c.PeakPower)
            return 0;
    }
    return 1;
}

static void FindSignals(AudioCwDecoder *d)
{
    if (d->Frames < ACWD_WARMUP_FRAMES)
        return;
    int opened = 0, lo = ACWD_BIN_LO, hi = ACWD_BIN_HI;
    uint8_t *prev = d->Candidate, *next = d->CandidateNext;
    if (d->GivenPitch > 0) { // one signal, near the given pitch
        if (d->Ch[0].Active.load(std::memory_order_relaxed))
            return;
        int k = (int)lroundf(d->GivenPitch / ACWD_BIN_HZ);
        lo = std::max(ACWD_BIN_LO, k - ACWD_TRACK_BINS);
        hi = std::min(ACWD_BIN_HI, k + ACWD_TRACK_BINS);
    }
    for (int k = lo; k <= hi; ++k) {
        float p = d->Avg[k];
        int peak = p >= d->Avg[k - 1] && p > d->Avg[k + 1];
        next[k] = 0;
        if (!peak || p < d->DetectRatio * d->Floor[k] || !Stands(d, (float)k * ACWD_BIN_HZ, p))
            continue;
        // A peak wandering by a bin keeps its count.
        int count = std::max({prev[k - 1], prev[k], prev[k + 1]}) + 1;
        next[k] = (uint8_t)std::min(count, 255);
        if (count < ACWD_CANDIDATE_FRAMES || opened)
            continue;
        for (AcwdChannel &c : d->Ch) {
            if (c.Active.load(std::memory_order_relaxed))
                continue;
            float hz;
            PeakNear(d, (float)k, 0, &hz);
            OpenChannel(d, &c, hz, d->GivenPitch > 0);
            if (d->GivenPitch > 0)
                c.FixedFreq = d->GivenPitch;
            c.PeakPower = p;
            ReadBack(d, &c);
            opened = 1;
            next[k] = 0;
            break;
        }
    }
    for (int k = lo; k <= hi; ++k)
        prev[k] = next[k];
}

static void Spectrum(AudioCwDecoder *d)
{
    uint32_t start = d->Written - ACWD_FFT_SIZE;
    for (int i = 0; i < ACWD_FFT_SIZE; ++i) {
        d->FftRe[i] = d->History[(start + (uint32_t)i) & (ACWD_HISTORY - 1)] * d->Window[i];
        d->FftIm[i] = 0;
    }
    Fft(d);
    d->Frames += 1;
    float alpha = std::max(ACWD_AVG_ALPHA, 1.0f / (float)d->Frames);
    for (int k = ACWD_BIN_LO - 1; k <= ACWD_BIN_HI + 1; ++k) {
        float p = d->FftRe[k] * d->FftRe[k] + d->FftIm[k] * d->FftIm[k];
        d->Avg[k] += alpha * (p - d->Avg[k]);
        d->Recent[k] += std::max(ACWD_RECENT_ALPHA, alpha) * (p - d->Recent[k]);
    }
    UpdateFloor(d);
    TrackChannels(d);
    FindSignals(d);
}

// ---- interface ----

void AudioCwDecoder_Process(AudioCwDecoder *d, const float *samples, int n)
{
    for (int i = 0; i < n; ++i) {
        float x = samples[i];
        d->History[d->Written & (ACWD_HISTORY - 1)] = x;
        d->Written += 1;
        for (AcwdChannel &c : d->Ch) {
            if (!c.Active.load(std::memory_order_relaxed))
                continue;
            float re, im;
            if (Mix(d, &c, x, &re, &im))
                Detect(d, &c, re, im);
        }
        if (++d->HopCount >= ACWD_HOP && d->Written >= ACWD_FFT_SIZE) {
            d->HopCount = 0;
            Spectrum(d);
        }
    }
}

void AudioCwDecoder_Finish(AudioCwDecoder *d)
{
    for (AcwdChannel &c : d->Ch)
        if (c.Active.load(std::memory_order_relaxed)) {
            c.Key = 0;
            for (int i = 0; i < ACWD_FLUSH_STEPS; ++i)
                StepTiming(&c, 0);
        }
}
