// Character error rate of the Morse decoders on generated keying, run by hand (not a test):
//
//     bench_decoder [--trials N] [--chars N] [--wpm SETTING] [--seed S]
//
// Each scenario generates random text (five-letter groups, mixed letter and
// digit groups, words of ham traffic), turns it into a key timeline (dot 1,
// dash 3, element gap 1, character gap 3, word gap 7 dot lengths, each scaled
// by its own Gaussian factor of the scenario's standard deviation; factors
// below 0.25 are drawn again so that no element vanishes under the 5 ms
// contact debounce) and samples it every 2 ms into the fixed-speed decoder
// (StraightKeyDecoder_Step) and the adaptive decoder (CwDecoder_Step), both
// set to SETTING wpm (default 25). The character error rate is the edit
// distance between the decoded and the sent text over the sent text's length,
// word spaces counted (runs of blanks count as one). Also printed: the mean
// and largest time of one adaptive step.
//
// A plain main(): the program links the benchmark library but not its main.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "keyer/cw_decoder.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

#define BENCH_TICK_US 2000          // the keyer's tick
#define BENCH_LEAD_US 500000        // silence before the text
#define BENCH_TAIL_US 3000000       // silence after it, so every decoder has spoken
#define BENCH_FACTOR_MIN 0.25       // smallest jitter factor kept

struct Scenario {
    const char *name;
    double jitter;      // standard deviation of the factors
    int wpm_from, wpm_to; // the sender's speed at the first and the last character
    double goal;        // the adaptive decoder's goal in percent (< 0: none)
};

static const Scenario kScenarios[] = {
    {"clean, 25 wpm", 0.00, 25, 25, 0.0},
    {"jitter 5 %, 25 wpm", 0.05, 25, 25, -1},
    {"jitter 10 %, 25 wpm", 0.10, 25, 25, 0.5},
    {"jitter 20 %, 25 wpm", 0.20, 25, 25, 12.0},
    {"jitter 30 %, 25 wpm", 0.30, 25, 25, 25.0},
    {"drift 20 -> 30 wpm", 0.00, 20, 30, 0.0},
    {"clean, 12 wpm", 0.00, 12, 12, 0.0},
    {"clean, 15 wpm", 0.00, 15, 15, 0.0},
    {"clean, 40 wpm", 0.00, 40, 40, 0.0},
    {"clean, 50 wpm", 0.00, 50, 50, 0.0},
};

static const char *const kWords[] = {
    "CQ",    "DE",    "TEST",  "PARIS", "K",     "KN",    "TU",    "73",    "599",   "5NN",   "UR",    "RST",
    "NAME",  "QTH",   "IS",    "HR",    "TNX",   "FER",   "CALL",  "ES",    "WX",    "RIG",   "ANT",   "DIPOLE",
    "PWR",   "100W",  "QSL",   "QRZ",   "GM",    "GE",    "OM",    "DR",    "PSE",   "AGN",   "HW",    "CPY",
    "SOLID", "FB",    "BEST",  "DX",    "SUNNY", "COLD",  "RAIN",  "MY",    "IN",    "NEAR",  "BERLIN", "DL1ABC",
    "W1AW",  "G4XYZ", "ON4UN", "JA1ABC", "VK2DX", "THE",  "AND",   "OF",    "TO",    "BK",    "SK",    "QRL",
};

static std::string MakeText(std::mt19937 &rng, size_t chars)
{
    std::string text;
    std::uniform_int_distribution<int> kind(0, 9), letter(0, 25), digit(0, 9), mixed(0, 35);
    std::uniform_int_distribution<int> word(0, (int)(sizeof kWords / sizeof kWords[0]) - 1);
    while (text.size() < chars) {
        if (!text.empty())
            text += ' ';
        int k = kind(rng);
        if (k < 4) { // five-letter group
            for (int i = 0; i < 5; ++i)
                text += (char)('A' + letter(rng));
        } else if (k < 5) { // five figures
            for (int i = 0; i < 5; ++i)
                text += (char)('0' + digit(rng));
        } else if (k < 6) { // mixed group
            for (int i = 0; i < 5; ++i) {
                int c = mixed(rng);
                text += (char)(c < 26 ? 'A' + c : '0' + c - 26);
            }
        } else {
            text += kWords[word(rng)];
        }
    }
    return text;
}

struct Span {
    int key;
    int64_t length_us;
};

static double Factor(std::mt19937 &rng, double jitter)
{
    if (jitter <= 0)
        return 1.0;
    std::normal_distribution<double> n(1.0, jitter);
    double f;
    do
        f = n(rng);
    while (f < BENCH_FACTOR_MIN);
    return f;
}

static std::vector<Span> MakeTimeline(const std::string &text, const Scenario &s, std::mt19937 &rng)
{
    std::vector<Span> t;
    t.push_back({0, BENCH_LEAD_US});
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == ' ')
            continue;
        double wpm = s.wpm_from + (s.wpm_to - s.wpm_from) * (n > 1 ? (double)i / (double)(n - 1) : 0.0);
        double unit = 1200000.0 / wpm;
        int p = TextToPattern(text[i]);
        int len = 0;
        while ((p >> (len + 1)) != 0)
            ++len;
        for (int k = len - 1; k >= 0; --k) {
            t.push_back({1, (int64_t)(unit * (((p >> k) & 1) ? 3 : 1) * Factor(rng, s.jitter))});
            if (k > 0)
                t.push_back({0, (int64_t)(unit * Factor(rng, s.jitter))});
        }
        if (i + 1 < n)
            t.push_back({0, (int64_t)(unit * (text[i + 1] == ' ' ? 7 : 3) * Factor(rng, s.jitter))});
    }
    t.push_back({0, BENCH_TAIL_US});
    return t;
}

// Blanks collapsed and trimmed, as a reader sees the text.
static std::string Normalise(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

static size_t Levenshtein(const std::string &a, const std::string &b)
{
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

static int64_t Nanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Result {
    size_t errors_fixed = 0, errors_adaptive = 0, reference = 0;
    int64_t step_ns_sum = 0, step_ns_max = 0, steps = 0;
    std::string sample_fixed, sample_adaptive, sample_sent;
};

static CwDecoder s_adaptive;

static void RunTrial(const std::string &sent, const std::vector<Span> &timeline, int setting_dot_ms, Result *r)
{
    StraightKeyDecoder_Reset(setting_dot_ms);
    CwDecoder_Reset(&s_adaptive, setting_dot_ms);
    std::string fixed, adaptive;
    int64_t t = 0, span_end = 0;
    size_t span = 0;
    int key = 0;
    int64_t total = 0;
    for (const Span &s : timeline)
        total += s.length_us;
    for (; t < total; t += BENCH_TICK_US) {
        while (span < timeline.size() && t >= span_end) {
            key = timeline[span].key;
            span_end += timeline[span].length_us;
            ++span;
        }
        int ev = StraightKeyDecoder_Step(key, BENCH_TICK_US);
        if ((ev >= 1 && ev <= 0xFF) || (ev & 0x8000))
            fixed += PatternToText(ev);
        int64_t t0 = Nanos();
        ev = CwDecoder_Step(&s_adaptive, key, BENCH_TICK_US);
        int64_t dt = Nanos() - t0;
        r->step_ns_sum += dt;
        r->step_ns_max = std::max(r->step_ns_max, dt);
        r->steps += 1;
        if ((ev >= 1 && ev <= 0xFF) || (ev & 0x8000))
            adaptive += PatternToText(ev);
    }
    fixed = Normalise(fixed);
    adaptive = Normalise(adaptive);
    r->errors_fixed += Levenshtein(fixed, sent);
    r->errors_adaptive += Levenshtein(adaptive, sent);
    r->reference += sent.size();
    if (r->sample_sent.empty()) {
        r->sample_sent = sent.substr(0, 60);
        r->sample_fixed = fixed.substr(0, 60);
        r->sample_adaptive = adaptive.substr(0, 60);
    }
}

// The dearest step: the one that reads a full run of held marks (dots and
// dashes without any pause, so every gap is in doubt). Median of 200.
static void WorstCaseStep(int dot_ms)
{
    std::vector<int64_t> ns;
    int held = 0;
    for (int rep = 0; rep < 200; ++rep) {
        CwDecoder_Reset(&s_adaptive, dot_ms);
        for (int t = 0; t < 100; ++t)
            CwDecoder_Step(&s_adaptive, 0, BENCH_TICK_US);
        int64_t worst = 0;
        for (int m = 0; m < CWDEC_MAX_MARKS; ++m) {
            int ticks = (m % 3 == 0 ? 3 : 1) * dot_ms * 1000 / BENCH_TICK_US;
            for (int t = 0; t < ticks; ++t)
                CwDecoder_Step(&s_adaptive, 1, BENCH_TICK_US);
            // gaps of 1.5 dot lengths: neither clearly element nor character gaps
            for (int t = 0; t < 3 * dot_ms * 1000 / 2 / BENCH_TICK_US; ++t) {
                held = std::max(held, s_adaptive.Count);
                int64_t t0 = Nanos();
                CwDecoder_Step(&s_adaptive, 0, BENCH_TICK_US);
                worst = std::max(worst, Nanos() - t0);
            }
        }
        ns.push_back(worst);
    }
    std::sort(ns.begin(), ns.end());
    printf("Dearest adaptive step (reading %d held marks): median %.1f us, fastest %.1f us of 200\n", held + 1,
           (double)ns[ns.size() / 2] / 1000.0, (double)ns[0] / 1000.0);
}

int main(int argc, char **argv)
{
    int trials = 10, chars = 600, wpm = 25;
    unsigned seed = 1;
    int verbose = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--trials") && i + 1 < argc)
            trials = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--chars") && i + 1 < argc)
            chars = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--wpm") && i + 1 < argc)
            wpm = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = (unsigned)strtoul(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--verbose"))
            verbose = 1;
        else {
            fprintf(stderr, "usage: %s [--trials N] [--chars N] [--wpm SETTING] [--seed S] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    if (trials < 1 || chars < 1 || wpm < 1) {
        fprintf(stderr, "trials, chars and wpm must be positive\n");
        return 2;
    }
    const int dot_ms = DotTimeFromWpm(wpm);
    printf("Decoders set to %d wpm (dot %d ms), %d texts of %d characters per scenario, 2 ms tick, seed %u\n\n", wpm,
           dot_ms, trials, chars, seed);
    printf("| scenario | characters | fixed CER | adaptive CER | goal | adaptive step mean / max |\n");
    printf("|---|---:|---:|---:|---:|---:|\n");
    int missed = 0;
    for (size_t si = 0; si < sizeof kScenarios / sizeof kScenarios[0]; ++si) {
        const Scenario &s = kScenarios[si];
        Result r;
        for (int k = 0; k < trials; ++k) {
            std::mt19937 rng(seed * 1000003u + (unsigned)si * 7919u + (unsigned)k);
            std::string sent = MakeText(rng, (size_t)chars);
            RunTrial(sent, MakeTimeline(sent, s, rng), dot_ms, &r);
        }
        double fixed = 100.0 * (double)r.errors_fixed / (double)r.reference;
        double adaptive = 100.0 * (double)r.errors_adaptive / (double)r.reference;
        char goal[16] = "-";
        if (s.goal >= 0) {
            snprintf(goal, sizeof goal, "<= %.1f %%", s.goal);
            if (adaptive > s.goal + 1e-9)
                ++missed;
        }
        printf("| %s | %zu | %.2f %% | %.2f %% | %s | %.0f ns / %.1f us |\n", s.name, r.reference, fixed, adaptive, goal,
               (double)r.step_ns_sum / (double)r.steps, (double)r.step_ns_max / 1000.0);
        if (verbose)
            printf("    sent:     %s\n    fixed:    %s\n    adaptive: %s\n", r.sample_sent.c_str(),
                   r.sample_fixed.c_str(), r.sample_adaptive.c_str());
    }
    printf("\n%d scenario(s) above the adaptive goal\n", missed);
    WorstCaseStep(dot_ms);
    return 0;
}
