// Audio CW decoder: character error rate and CPU cost on generated receiver
// audio (bench/cw_audio_gen.h), 60 s files at 8 kHz with known texts.
//
//   build-rel/bench/bench_audio_decoder [--seeds N] [--write DIR] [--only NAME]
//
// Each scenario is rendered with seeds 1..N (default 3), decoded in-process
// with the same call --decode-audio makes, and compared with what was keyed:
// CER = edit distance / reference length, per keyed signal (a signal not read
// at all counts 100 %). "noise only" reports characters per minute instead.
// CPU is the decoder's thread time over the audio's duration (one core).
// --write DIR also saves every file as DIR/<scenario>-<seed>.wav (16-bit,
// 8 kHz) with the keyed texts in DIR/<scenario>-<seed>.txt, so
// `dalvenor --decode-audio` can be run on them by hand.
// A plain main(): the program links the benchmark library but not its main.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/decode_audio.h"
#include "cw_audio_gen.h"
#include "keyer/audio_cw_decoder.h"

namespace {

struct Scenario {
    const char *name;
    std::vector<cwgen::Signal> signals;
    bool noise = true;
    int given_pitch = 0; // --pitch for the first signal
    int scored = -1;     // only this signal is scored (-1: all)
};

cwgen::Signal Sig(double pitch, double wpm, double snr)
{
    cwgen::Signal s;
    s.pitch_hz = pitch;
    s.wpm = wpm;
    s.snr_db = snr;
    return s;
}

std::vector<Scenario> Scenarios()
{
    std::vector<Scenario> v;
    v.push_back({"clean 20 wpm", {Sig(650, 20, 0)}, false});
    for (int snr : {20, 10, 5, 0, -3, -6}) {
        static char names[6][32];
        static int used = 0;
        char *n = names[used++];
        snprintf(n, 32, "%+d dB 20 wpm", snr);
        v.push_back({n, {Sig(650, 20, snr)}});
    }
    for (int wpm : {12, 25, 35, 45}) {
        static char names[4][32];
        static int used = 0;
        char *n = names[used++];
        snprintf(n, 32, "%d wpm +10 dB", wpm);
        v.push_back({n, {Sig(650, wpm, 10)}});
    }
    for (double j : {0.10, 0.20}) {
        cwgen::Signal s = Sig(650, 20, 10);
        s.jitter = j;
        v.push_back({j < 0.15 ? "fist 10 % +10 dB" : "fist 20 % +10 dB", {s}});
    }
    {
        cwgen::Signal s = Sig(650, 20, 10);
        s.qsb_hz = 0.2;
        s.qsb_db = 15;
        v.push_back({"QSB 0.2 Hz 15 dB, +10 dB", {s}});
    }
    {
        cwgen::Signal s = Sig(625, 20, 10);
        s.drift_hz = 50;
        v.push_back({"drift 50 Hz +10 dB", {s}});
    }
    {
        Scenario sc{"150 Hz from +6 dB (pitch)", {Sig(700, 20, 10), Sig(850, 22, 16)}};
        sc.given_pitch = 700;
        sc.scored = 0;
        v.push_back(sc);
    }
    v.push_back({"four signals +10 dB", {Sig(450, 16, 10), Sig(750, 20, 10), Sig(1100, 24, 10), Sig(1600, 28, 10)}});
    // As many signals as the decoder reads at once, over the whole passband: the cost figure.
    v.push_back({"eight signals +10 dB", {Sig(350, 14, 10), Sig(650, 18, 10), Sig(950, 22, 10), Sig(1250, 26, 10),
                                          Sig(1600, 30, 10), Sig(1950, 20, 10), Sig(2350, 24, 10), Sig(2750, 16, 10)}});
    v.push_back({"noise only", {}});
    return v;
}

double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void WriteWav(const std::string &path, const std::vector<float> &x)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    auto le32 = [&](uint32_t v) { fputc((int)(v & 255), f); fputc((int)((v >> 8) & 255), f); fputc((int)((v >> 16) & 255), f); fputc((int)(v >> 24), f); };
    auto le16 = [&](uint32_t v) { fputc((int)(v & 255), f); fputc((int)((v >> 8) & 255), f); };
    uint32_t bytes = (uint32_t)x.size() * 2;
    fwrite("RIFF", 1, 4, f); le32(36 + bytes); fwrite("WAVEfmt ", 1, 8, f);
    le32(16); le16(1); le16(1); le32(8000); le32(16000); le16(2); le16(16);
    fwrite("data", 1, 4, f); le32(bytes);
    for (float s : x) {
        int v = (int)lround(s * 32767.0);
        le16((uint32_t)(uint16_t)(int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)));
    }
    fclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    int seeds = 3;
    const char *write_dir = nullptr, *only = nullptr;
    int verbose = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seeds") && i + 1 < argc)
            seeds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--write") && i + 1 < argc)
            write_dir = argv[++i];
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!strcmp(argv[i], "-v"))
            verbose = 1;
        else {
            fprintf(stderr, "usage: bench_audio_decoder [--seeds N] [--write DIR] [--only NAME] [-v]\n");
            return 2;
        }
    }
    const double seconds = 60;
    printf("| scenario | characters keyed | CER | CPU (one core) |\n|---|---:|---:|---:|\n");
    double cpu_total = 0, audio_total = 0;
    for (Scenario &sc : Scenarios()) {
        if (only && !strstr(sc.name, only))
            continue;
        size_t ref_chars = 0, errors = 0, noise_chars = 0;
        double cpu = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
            std::vector<cwgen::Signal> sig = sc.signals;
            std::vector<float> x = cwgen::Render(&sig, seconds, sc.noise, (uint64_t)seed * 1000 + (uint64_t)(sc.name[0]));
            double t0 = ThreadSeconds();
            std::vector<DecodedSignal> got = DecodeAudio_Samples(x.data(), x.size(), sc.given_pitch, ACWD_SENS_NORMAL);
            cpu += ThreadSeconds() - t0;
            if (write_dir) {
                std::string base = std::string(write_dir) + "/" + sc.name + "-" + std::to_string(seed);
                for (char &c : base)
                    if (c == ' ' || c == '%' || c == ',' || c == '(' || c == ')')
                        c = '_';
                WriteWav(base + ".wav", x);
                FILE *t = fopen((base + ".txt").c_str(), "w");
                if (t) {
                    for (const cwgen::Signal &s : sig)
                        fprintf(t, "%.0f Hz: %s\n", s.pitch_hz, s.text.c_str());
                    fclose(t);
                }
            }
            if (sig.empty()) {
                for (const DecodedSignal &g : got)
                    for (char c : g.text)
                        noise_chars += c != ' ';
                if (verbose)
                    for (const DecodedSignal &g : got)
                        printf("  noise -> %d Hz: %s\n", g.pitch_hz, g.text.c_str());
                continue;
            }
            std::vector<int> taken(got.size(), 0);
            for (size_t k = 0; k < sig.size(); ++k) {
                if (sc.scored >= 0 && (int)k != sc.scored)
                    continue;
                const cwgen::Signal &s = sig[k];
                std::string ref = cwgen::Normalise(s.text);
                int best = -1;
                for (size_t g = 0; g < got.size(); ++g)
                    if (!taken[g] && std::abs(got[g].pitch_hz - (s.pitch_hz + s.drift_hz / 2)) < 40 &&
                        (best < 0 || std::abs(got[g].pitch_hz - s.pitch_hz) < std::abs(got[(size_t)best].pitch_hz - s.pitch_hz)))
                        best = (int)g;
                std::string text = best >= 0 ? got[(size_t)best].text : "";
                if (best >= 0)
                    taken[(size_t)best] = 1;
                size_t e = cwgen::EditDistance(ref, cwgen::Normalise(text));
                ref_chars += ref.size();
                errors += e;
                if (verbose)
                    printf("  seed %d %.0f Hz: %zu/%zu\n   ref %s\n   got %s\n", seed, s.pitch_hz, e, ref.size(), ref.c_str(), text.c_str());
            }
        }
        cpu_total += cpu;
        audio_total += seconds * seeds;
        double cpu_pct = 100.0 * cpu / (seconds * seeds);
        if (sc.signals.empty())
            printf("| %s | 0 | %.1f characters/min | %.2f %% |\n", sc.name, (double)noise_chars / seeds / (seconds / 60), cpu_pct);
        else
            printf("| %s | %zu | %.1f %% | %.2f %% |\n", sc.name, ref_chars, 100.0 * (double)errors / (double)ref_chars, cpu_pct);
        fflush(stdout);
    }
    if (audio_total > 0)
        printf("\nAll scenarios: decoder CPU %.2f %% of one core (%d seeds x 60 s each)\n", 100.0 * cpu_total / audio_total, seeds);
    return 0;
}
