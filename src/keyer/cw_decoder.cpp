// Adaptive Morse decoder; see cw_decoder.h for the contract.
//
// Cost model: a duration d of a class with mean mu costs ln(sd) plus a Huber
// penalty of z = (d - mu) / sd, sd = spread x mu combined with the tick's
// timing quantisation. The Huber tail keeps one wild element from ruling a
// reading and still lets a very long key-down be a dash rather than a dot.
// Character gaps get a wider spread on their long side and word gaps on their
// short side: operators stretch the one and shorten the other.
#include "keyer/cw_decoder.h"

#include <cmath>

#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

CwDecoder g_CwDecoder;

// ---- tuning ----
// The constants were chosen on generated timelines (bench/bench_decoder.cpp):
// Gaussian jitter up to 30 %, drifting and clean senders from 12 to 50 wpm.

#define CWDEC_QUANT_US 1000.0f     // timing quantisation of a 2 ms tick (about +-1 ms per edge)
#define CWDEC_HUBER 4.0f           // z beyond which a deviation costs linearly
#define CWDEC_CHAR_SKEW 1.6f       // character gaps spread wider on their long side ...
#define CWDEC_WORD_SKEW 1.25f      // ... word gaps on their short side
// Inside a held run most gaps are element gaps (the run ended at a certain
// character gap): a gap there ends a character only when its timing or the
// table clearly says so.
#define CWDEC_INNER_PRIOR 0.43f    // -ln(0.65)
#define CWDEC_BOUND_PRIOR 3.0f     // about -ln(0.05)
#define CWDEC_WORD_PRIOR 0.0f      // word gap against character gap
#define CWDEC_RARE_PRIOR 1.0f      // punctuation and prosigns are rarer than letters and digits
#define CWDEC_UNKNOWN_PRIOR 10.0f  // a run that is no table character at all
#define CWDEC_CLOSE_MARGIN 4.0f    // ln(55): a gap this much likelier a character gap ends the run
#define CWDEC_MAX_LENGTH 8         // longest run read as one character (longer ones are split)
#define CWDEC_TABLE_LENGTH 6       // longest table character
#define CWDEC_LOCK_RATIO 2.5f      // longest over shortest held mark that shows a dot and a dash
#define CWDEC_ALPHA_UNIT 0.08f     // speed follows a drifting sender within a few characters
#define CWDEC_ALPHA_RATIO 0.04f    // the sender's rhythm is learnt more slowly
#define CWDEC_ALPHA_SPREAD 0.04f
#define CWDEC_STEP_MIN 0.67f       // one observation moves an estimate by at most this factor ...
#define CWDEC_STEP_MAX 1.5f        // ... or this
#define CWDEC_SPREAD_MIN 0.03f
#define CWDEC_SPREAD_MAX 0.45f
#define CWDEC_UNIT_MIN_US 8000.0f  // 150 wpm: far beyond a hand key, still several ticks
#define CWDEC_UNIT_MAX_US 1200000.0f // 1 wpm, the slowest speed setting
#define CWDEC_ACQUIRE_WAIT_US 1500000 // held marks of one kind are read after this much silence ...
#define CWDEC_ACQUIRE_MARKS 10     // ... or this many of the longest held mark ...
#define CWDEC_ACQUIRE_LIMIT_US 3000000 // ... but never later than this
#define CWDEC_JUMP_RATIO 2.0f      // the last marks showing a speed this far off reset it
#define CWDEC_RECENT_EACH 4        // ... when they have this many of each kind
#define CWDEC_FALLBACK_RANGE 4.0f  // marks of one kind read as a speed further off are no speed (a held key)
#define CWDEC_PAUSE_RATIO 2.0f     // a silence this many word gaps long is a pause
#define CWDEC_REACQUIRE_US 3000000 // after this much silence the next sender is measured anew
#define CWDEC_INFINITY 1.0e30f

static const float kDefaultRatio[CWDEC_CLASSES] = {1.0f, 3.0f, 1.0f, 3.0f, 7.0f};
// Bounds of the learnt ratios: beyond them the rhythm is no longer Morse.
static const float kRatioMin[CWDEC_CLASSES] = {1.0f, 2.0f, 0.5f, 1.8f, 4.0f};
static const float kRatioMax[CWDEC_CLASSES] = {1.0f, 5.0f, 2.0f, 6.0f, 14.0f};

// ---- the characters a reading may produce ----
// Letters, digits, punctuation and prosigns of the display table, by length.

#define P MorsePatternOf

struct TableChar {
    uint16_t pattern;
    uint8_t rare;
};

static constexpr TableChar kTable[] = {
    {P("."), 0}, {P("-"), 0},
    {P(".."), 0}, {P(".-"), 0}, {P("-."), 0}, {P("--"), 0},
    {P("..."), 0}, {P("..-"), 0}, {P(".-."), 0}, {P(".--"), 0}, {P("-.."), 0}, {P("-.-"), 0}, {P("--."), 0},
    {P("---"), 0},
    {P("...."), 0}, {P("...-"), 0}, {P("..-."), 0}, {P(".-.."), 0}, {P(".--."), 0}, {P(".---"), 0},
    {P("-..."), 0}, {P("-..-"), 0}, {P("-.-."), 0}, {P("-.--"), 0}, {P("--.."), 0}, {P("--.-"), 0},
    {P("....."), 0}, {P("....-"), 0}, {P("...--"), 0}, {P("..---"), 0}, {P(".----"), 0}, {P("-...."), 0},
    {P("--..."), 0}, {P("---.."), 0}, {P("----."), 0}, {P("-----"), 0},
    {P("-...-"), 1}, {P("-..-."), 1}, {P(".-.-."), 1}, {P("-.-.-"), 1}, {P("-.--."), 1},
    {P("-....-"), 1}, {P(".-.-.-"), 1}, {P("..--.."), 1}, {P("--..--"), 1}, {P("---..."), 1}, {P("-.--.-"), 1},
    {P("...-.-"), 1}, {P(".-----"), 1}, {P("-.-.-."), 1}, {P(".--.-."), 1},
};
#define CWDEC_TABLE_SIZE ((int)(sizeof kTable / sizeof kTable[0]))

static constexpr int PatternLength(unsigned p)
{
    int n = 0;
    while ((p >> (n + 1)) != 0)
        ++n;
    return n;
}

// kFirst[L] .. kFirst[L + 1] - 1: the table characters of L elements.
struct TableIndex {
    int first[CWDEC_TABLE_LENGTH + 2];
};

static constexpr TableIndex MakeIndex()
{
    TableIndex x{};
    for (int L = 0; L <= CWDEC_TABLE_LENGTH + 1; ++L) {
        int i = 0;
        while (i < CWDEC_TABLE_SIZE && PatternLength(kTable[i].pattern) < L)
            ++i;
        x.first[L] = i;
    }
    return x;
}
static constexpr TableIndex kIndex = MakeIndex();

int CwDecoder_TableCharacter(int pattern)
{
    for (const TableChar &c : kTable)
        if (c.pattern == pattern)
            return 1;
    return 0;
}

// ---- estimates ----

static float Mean(const CwDecoder *d, int cls) { return d->Unit_us * d->Ratio[cls]; }

static float Cost(float dur, float mu, float var, float skew_short, float skew_long)
{
    float sd = sqrtf(var * mu * mu + CWDEC_QUANT_US * CWDEC_QUANT_US);
    sd *= dur < mu ? skew_short : skew_long;
    float z = fabsf(dur - mu) / sd;
    float q = z <= CWDEC_HUBER ? 0.5f * z * z : CWDEC_HUBER * (z - 0.5f * CWDEC_HUBER);
    return logf(sd) + q;
}

static float MarkCost(const CwDecoder *d, float dur, int cls) { return Cost(dur, Mean(d, cls), d->MarkVar, 1.0f, 1.0f); }

static float GapCost(const CwDecoder *d, float dur, int cls)
{
    float skew_short = cls == CWDEC_WORD_GAP ? CWDEC_WORD_SKEW : 1.0f;
    float skew_long = cls == CWDEC_CHAR_GAP ? CWDEC_CHAR_SKEW : 1.0f;
    return Cost(dur, Mean(d, cls), d->GapVar, skew_short, skew_long);
}

static float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

static void PublishSpeed(CwDecoder *d)
{
    int wpm = (int)(1200000.0f / d->Unit_us + 0.5f);
    d->EstimatedWpm.store(wpm < 1 ? 1 : wpm, std::memory_order_relaxed);
}

// One observation of a class, decided by a reading: moves the speed (marks
// and element gaps only: character and word gaps are a matter of style), the
// class's ratio and the spread.
static void Observe(CwDecoder *d, int cls, int dur_us)
{
    float mu = Mean(d, cls);
    if (cls == CWDEC_WORD_GAP && (float)dur_us > CWDEC_PAUSE_RATIO * mu)
        return; // the operator paused: says nothing of how long a word gap is
    float dev = Clamp((float)dur_us / mu - 1.0f, -1.0f, 1.0f);
    float step = Clamp((float)dur_us / mu, CWDEC_STEP_MIN, CWDEC_STEP_MAX) - 1.0f;
    if (cls == CWDEC_DOT || cls == CWDEC_DASH || cls == CWDEC_ELEMENT_GAP)
        d->Unit_us = Clamp(d->Unit_us * (1.0f + CWDEC_ALPHA_UNIT * step), CWDEC_UNIT_MIN_US, CWDEC_UNIT_MAX_US);
    if (cls != CWDEC_DOT)
        d->Ratio[cls] = Clamp(d->Ratio[cls] * (1.0f + CWDEC_ALPHA_RATIO * step), kRatioMin[cls], kRatioMax[cls]);
    // The classes must stay apart, or the gaps could no longer be told.
    if (d->Ratio[CWDEC_CHAR_GAP] < 1.8f * d->Ratio[CWDEC_ELEMENT_GAP])
        d->Ratio[CWDEC_CHAR_GAP] = 1.8f * d->Ratio[CWDEC_ELEMENT_GAP];
    if (d->Ratio[CWDEC_WORD_GAP] < 1.5f * d->Ratio[CWDEC_CHAR_GAP])
        d->Ratio[CWDEC_WORD_GAP] = 1.5f * d->Ratio[CWDEC_CHAR_GAP];
    float lo = CWDEC_SPREAD_MIN * CWDEC_SPREAD_MIN, hi = CWDEC_SPREAD_MAX * CWDEC_SPREAD_MAX;
    if (cls == CWDEC_DOT || cls == CWDEC_DASH)
        d->MarkVar = Clamp(d->MarkVar + CWDEC_ALPHA_SPREAD * (dev * dev - d->MarkVar), lo, hi);
    else if (cls != CWDEC_WORD_GAP)
        d->GapVar = Clamp(d->GapVar + CWDEC_ALPHA_SPREAD * (dev * dev - d->GapVar), lo, hi);
}

static void StartEstimates(CwDecoder *d, int dot_us)
{
    d->Unit_us = Clamp((float)dot_us, CWDEC_UNIT_MIN_US, CWDEC_UNIT_MAX_US);
    for (int c = 0; c < CWDEC_CLASSES; ++c)
        d->Ratio[c] = kDefaultRatio[c];
    d->MarkVar = 0.0144f;
    d->GapVar = 0.0144f;
    d->Locked = 0;
    d->RecentCount = d->RecentNext = 0;
}

// The dot length shown by n marks when they are of a short and a long kind
// (two-means split; min_each marks at least in each), or 0.
static float TwoKindUnit(const CwDecoder *d, const int *marks, int n, int min_each)
{
    if (n <= 0)
        return 0;
    int lo = marks[0], hi = marks[0];
    for (int i = 1; i < n; ++i) {
        if (marks[i] < lo)
            lo = marks[i];
        if (marks[i] > hi)
            hi = marks[i];
    }
    if (lo <= 0 || (float)hi < CWDEC_LOCK_RATIO * (float)lo)
        return 0;
    float split = sqrtf((float)lo * (float)hi);
    float shorts = 0, longs = 0;
    int n_short = 0;
    for (int round = 0; round < 4; ++round) {
        shorts = longs = 0;
        n_short = 0;
        for (int i = 0; i < n; ++i) {
            if ((float)marks[i] < split) {
                shorts += (float)marks[i];
                ++n_short;
            } else {
                longs += (float)marks[i];
            }
        }
        if (n_short < min_each || n - n_short < min_each || n_short == 0 || n_short == n)
            return 0;
        split = sqrtf(shorts / (float)n_short * longs / (float)(n - n_short));
    }
    return Clamp((shorts + longs / d->Ratio[CWDEC_DASH]) / (float)n, CWDEC_UNIT_MIN_US, CWDEC_UNIT_MAX_US);
}

static float RunUnit(const CwDecoder *d) { return TwoKindUnit(d, d->Mark_us, d->Count, 1); }

// A sender who changes speed at once (no pause) is read wrongly for a while,
// which the estimates do not follow out of: every dot of a sender slowed to a
// third looks like a dash. The last marks, whatever they were read as, show
// the new speed; far off, the estimate starts again from them.
static void CheckJump(CwDecoder *d)
{
    if (d->RecentCount < CWDEC_RECENT)
        return;
    float unit = TwoKindUnit(d, d->Recent_us, CWDEC_RECENT, CWDEC_RECENT_EACH);
    if (unit > 0 && (unit > d->Unit_us * CWDEC_JUMP_RATIO || unit * CWDEC_JUMP_RATIO < d->Unit_us))
        d->Unit_us = unit;
}

// Unlocked: once the held marks show a short and a long kind, the speed
// comes from them, and the held run can be read.
static void TryLock(CwDecoder *d)
{
    float unit = RunUnit(d);
    if (unit <= 0)
        return;
    d->Unit_us = unit;
    d->Locked = 1;
    PublishSpeed(d);
}

// Unlocked and every held mark of one kind (E, T, S, O, 5, ...): dots or dashes,
// whichever reading fits the held gaps and the previous speed better.
static void FallbackLock(CwDecoder *d)
{
    float sum = 0;
    for (int i = 0; i < d->Count; ++i)
        sum += (float)d->Mark_us[i];
    float mean = sum / (float)(d->Count > 0 ? d->Count : 1);
    float best_unit = d->Unit_us, best_score = CWDEC_INFINITY;
    for (int kind = 0; kind < 2; ++kind) {
        float unit = kind == 0 ? mean : mean / d->Ratio[CWDEC_DASH];
        if (unit <= 0)
            continue;
        float score = fabsf(logf(unit / d->Unit_us));
        for (int i = 0; i + 1 < d->Count; ++i) {
            float fit = CWDEC_INFINITY;
            for (int c = CWDEC_ELEMENT_GAP; c <= CWDEC_WORD_GAP; ++c)
                fit = fminf(fit, fabsf(logf((float)d->Gap_us[i] / (unit * d->Ratio[c]))));
            score += fit;
        }
        if (score < best_score) {
            best_score = score;
            best_unit = unit;
        }
    }
    if (best_unit > d->Unit_us * CWDEC_FALLBACK_RANGE || best_unit * CWDEC_FALLBACK_RANGE < d->Unit_us)
        best_unit = d->Unit_us;
    d->Unit_us = Clamp(best_unit, CWDEC_UNIT_MIN_US, CWDEC_UNIT_MAX_US);
    d->Locked = 1;
    PublishSpeed(d);
}

// ---- output ----

static void Emit(CwDecoder *d, int event)
{
    int next = (d->OutWrite + 1) % CWDEC_OUT_SIZE;
    if (next == d->OutRead)
        return; // cannot happen: a reading gives at most two events per held mark
    d->Out[d->OutWrite] = (uint16_t)event;
    d->OutWrite = next;
}

// ---- reading a held run ----

// The cheapest character for marks j .. j + L - 1; *pattern gets it.
static float BestCharacter(const CwDecoder *d, int j, int L, uint16_t *pattern)
{
    // Any run may stand as it is, as a pattern the table does not know.
    float best = CWDEC_UNKNOWN_PRIOR;
    unsigned raw = 1;
    for (int k = 0; k < L; ++k) {
        int dash = d->DashCost[j + k] < d->DotCost[j + k];
        best += dash ? d->DashCost[j + k] : d->DotCost[j + k];
        raw = raw * 2 + (unsigned)dash;
    }
    *pattern = (uint16_t)raw;
    if (L > CWDEC_TABLE_LENGTH)
        return best;
    for (int t = kIndex.first[L]; t < kIndex.first[L + 1]; ++t) {
        float cost = kTable[t].rare ? CWDEC_RARE_PRIOR : 0.0f;
        for (int k = 0; k < L && cost < best; ++k)
            cost += ((kTable[t].pattern >> (L - 1 - k)) & 1) ? d->DashCost[j + k] : d->DotCost[j + k];
        if (cost < best) {
            best = cost;
            *pattern = kTable[t].pattern;
        }
    }
    return best;
}

// Cuts the held marks into characters by the cheapest reading, queues them
// (with the word spaces inside the run), learns from the reading and empties
// the run. At most CWDEC_MAX_MARKS x CWDEC_MAX_LENGTH candidate characters of
// at most CWDEC_TABLE_SIZE patterns each: bounded work.
static void ReadRun(CwDecoder *d)
{
    const int n = d->Count;
    if (n <= 0)
        return;
    CheckJump(d);
    for (int k = 0; k < n; ++k) {
        d->DotCost[k] = MarkCost(d, (float)d->Mark_us[k], CWDEC_DOT);
        d->DashCost[k] = MarkCost(d, (float)d->Mark_us[k], CWDEC_DASH);
    }
    for (int k = 0; k + 1 < n; ++k) {
        float g = (float)d->Gap_us[k];
        d->InnerCost[k] = GapCost(d, g, CWDEC_ELEMENT_GAP) + CWDEC_INNER_PRIOR;
        float c = GapCost(d, g, CWDEC_CHAR_GAP);
        float w = GapCost(d, g, CWDEC_WORD_GAP) + CWDEC_WORD_PRIOR;
        d->BoundWord[k] = w < c;
        d->BoundCost[k] = (w < c ? w : c) + CWDEC_BOUND_PRIOR;
    }
    d->Best[0] = 0;
    for (int i = 1; i <= n; ++i) {
        d->Best[i] = CWDEC_INFINITY;
        float inner = 0;
        for (int L = 1; L <= CWDEC_MAX_LENGTH && L <= i; ++L) {
            int j = i - L;
            if (L >= 2)
                inner += d->InnerCost[j]; // the gap after mark j is now inside the character
            uint16_t pattern;
            float cost = d->Best[j] + inner + BestCharacter(d, j, L, &pattern) + (j > 0 ? d->BoundCost[j - 1] : 0.0f);
            if (cost < d->Best[i]) {
                d->Best[i] = cost;
                d->BestPattern[i] = pattern;
                d->BestLength[i] = (uint8_t)L;
                d->BestWord[i] = j > 0 ? d->BoundWord[j - 1] : 0;
            }
        }
    }
    int segments = 0;
    for (int i = n; i > 0; i -= d->BestLength[i])
        d->Order[segments++] = (uint8_t)i;
    for (int s = segments - 1; s >= 0; --s) {
        int i = d->Order[s], L = d->BestLength[i], j = i - L;
        if (j > 0) {
            Observe(d, d->BestWord[i] ? CWDEC_WORD_GAP : CWDEC_CHAR_GAP, d->Gap_us[j - 1]);
            if (d->BestWord[i]) {
                Emit(d, MORSE_EVENT_WORD_SPACE);
                d->CharsSinceWord = 0;
            }
        }
        unsigned pattern = d->BestPattern[i];
        for (int k = 0; k < L; ++k) {
            Observe(d, ((pattern >> (L - 1 - k)) & 1) ? CWDEC_DASH : CWDEC_DOT, d->Mark_us[j + k]);
            if (k + 1 < L)
                Observe(d, CWDEC_ELEMENT_GAP, d->Gap_us[j + k]);
        }
        Emit(d, (int)pattern);
        d->CharsSinceWord += 1;
    }
    d->Count = 0;
    d->ClosedGap = 1;
    d->WordReported = 0;
    PublishSpeed(d);
}

// ---- interface ----

void CwDecoder_SetSpeed(CwDecoder *d, int dot_ms)
{
    if (dot_ms < KEYER_DOT_MIN_MS)
        dot_ms = KEYER_DOT_MIN_MS;
    if (dot_ms > KEYER_DOT_MAX_MS)
        dot_ms = KEYER_DOT_MAX_MS;
    d->ConfiguredDot_us.store(dot_ms * 1000, std::memory_order_relaxed);
}

void CwDecoder_Reset(CwDecoder *d, int dot_ms)
{
    CwDecoder_SetSpeed(d, dot_ms);
    d->SeenConfigured_us = d->ConfiguredDot_us.load(std::memory_order_relaxed);
    d->EstimatedWpm.store(0, std::memory_order_relaxed);
    d->LastKey = d->Key = 0;
    d->StableTime_us = d->EdgeTime_us = 0;
    StartEstimates(d, d->SeenConfigured_us);
    d->Count = 0;
    d->ClosedGap = d->WordReported = d->CharsSinceWord = 0;
    d->OutRead = d->OutWrite = 0;
}

int CwDecoder_EstimatedWpm(const CwDecoder *d) { return d->EstimatedWpm.load(std::memory_order_relaxed); }

static int AddSaturated(int time_us, int tick_us)
{
    return time_us >= CWDEC_TIME_LIMIT_US - tick_us ? CWDEC_TIME_LIMIT_US : time_us + tick_us;
}

// The accepted key went down after a gap of gap_us.
static void KeyDown(CwDecoder *d, int gap_us)
{
    if (d->Count > 0) {
        d->Gap_us[d->Count - 1] = gap_us; // a gap of undecided kind, read with the run
    } else {
        if (d->ClosedGap && gap_us < CWDEC_REACQUIRE_US)
            Observe(d, d->WordReported ? CWDEC_WORD_GAP : CWDEC_CHAR_GAP, gap_us);
        Emit(d, MORSE_EVENT_CHAR_START);
    }
    d->ClosedGap = 0;
    d->WordReported = 0;
}

// The accepted key went up after a mark of mark_us.
static void KeyUp(CwDecoder *d, int mark_us)
{
    d->Mark_us[d->Count++] = mark_us;
    d->Recent_us[d->RecentNext] = mark_us;
    d->RecentNext = (d->RecentNext + 1) % CWDEC_RECENT;
    if (d->RecentCount < CWDEC_RECENT)
        d->RecentCount += 1;
    if (!d->Locked)
        TryLock(d);
    if (d->Count >= CWDEC_MAX_MARKS) { // no room for another mark: read what is held
        if (!d->Locked)
            FallbackLock(d);
        ReadRun(d);
    }
}

// Key up for silence_us so far.
static void Silence(CwDecoder *d, int silence_us)
{
    if (d->Count > 0) {
        if (!d->Locked) {
            int longest = 0;
            for (int i = 0; i < d->Count; ++i)
                longest = d->Mark_us[i] > longest ? d->Mark_us[i] : longest;
            int wait = CWDEC_ACQUIRE_MARKS * longest;
            wait = wait < CWDEC_ACQUIRE_WAIT_US ? CWDEC_ACQUIRE_WAIT_US : (wait > CWDEC_ACQUIRE_LIMIT_US ? CWDEC_ACQUIRE_LIMIT_US : wait);
            if (silence_us < wait)
                return;
            FallbackLock(d);
        }
        float s = (float)silence_us;
        if (s > Mean(d, CWDEC_ELEMENT_GAP) &&
            GapCost(d, s, CWDEC_CHAR_GAP) + CWDEC_BOUND_PRIOR + CWDEC_CLOSE_MARGIN <
                GapCost(d, s, CWDEC_ELEMENT_GAP) + CWDEC_INNER_PRIOR)
            ReadRun(d);
        return;
    }
    if (!d->ClosedGap)
        return;
    if (!d->WordReported && d->CharsSinceWord > 0) {
        float s = (float)silence_us;
        if (s > Mean(d, CWDEC_CHAR_GAP) &&
            GapCost(d, s, CWDEC_WORD_GAP) + CWDEC_WORD_PRIOR < GapCost(d, s, CWDEC_CHAR_GAP)) {
            Emit(d, MORSE_EVENT_WORD_SPACE);
            d->WordReported = 1;
            d->CharsSinceWord = 0;
        }
    }
    if (silence_us >= CWDEC_REACQUIRE_US) { // a pause: whoever keys next is measured first
        d->Locked = 0;
        d->RecentCount = d->RecentNext = 0;
    }
}

int CwDecoder_Step(CwDecoder *d, int key, int tick_us)
{
    key = key ? 1 : 0;
    if (tick_us < 0)
        tick_us = 0;
    int configured = d->ConfiguredDot_us.load(std::memory_order_relaxed);
    if (configured != d->SeenConfigured_us) { // the operator set another speed
        d->SeenConfigured_us = configured;
        StartEstimates(d, configured);
    }
    d->EdgeTime_us = AddSaturated(d->EdgeTime_us, tick_us);
    if (key != d->LastKey) {
        d->LastKey = key;
        d->StableTime_us = 0;
    } else {
        d->StableTime_us = AddSaturated(d->StableTime_us, tick_us);
    }
    // Every edge is taken CWDEC_DEBOUNCE_US late, marks and gaps alike.
    int accepted = d->StableTime_us >= CWDEC_DEBOUNCE_US ? key : d->Key;
    if (accepted != d->Key) {
        int length = d->EdgeTime_us;
        d->Key = accepted;
        d->EdgeTime_us = 0;
        if (accepted)
            KeyDown(d, length);
        else
            KeyUp(d, length);
    } else if (!accepted) {
        Silence(d, d->EdgeTime_us);
    }
    if (d->OutRead == d->OutWrite)
        return MORSE_EVENT_NONE;
    int event = d->Out[d->OutRead];
    d->OutRead = (d->OutRead + 1) % CWDEC_OUT_SIZE;
    return event;
}
