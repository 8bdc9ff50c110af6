// Generated receiver audio for the audio CW decoder: keyed tones with known
// texts in white noise, at 8 kHz. Seeded and reproducible (own Gaussian from
// a fixed-algorithm generator, so every library gives the same samples).
// Used by bench/bench_audio_decoder.cpp and the unit tests (header only).
//
// Levels: noise is quoted in 2500 Hz, so with white noise of variance s2 over
// the 4000 Hz of an 8 kHz stream, noise in 2500 Hz is s2 x 2500 / 4000 and a
// tone of amplitude A has SNR = (A^2 / 2) / that.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "keyer/morse.h"

namespace cwgen {

constexpr int kRate = 8000;
constexpr double kNoiseRms = 0.05;     // the noise of every file with noise
constexpr double kCleanAmplitude = 0.5;
constexpr double kEdgeSeconds = 0.004; // raised-cosine rise and fall of the keyed tone

struct Rng { // xorshift64*: fixed algorithm, same stream everywhere
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    double Uniform() { return (double)(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Gauss()
    {
        double u = Uniform(), v = Uniform();
        return std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
    }
};

struct Signal {
    double pitch_hz = 650;
    double wpm = 20;
    double snr_db = 10;      // ignored without noise: the tone then has kCleanAmplitude
    double jitter = 0;       // relative spread of every mark and gap (a hand key)
    double drift_hz = 0;     // pitch moves this much over the file, linearly
    double qsb_hz = 0;       // fading rate ...
    double qsb_db = 0;       // ... and depth
    double start_s = 0.7;
    std::string text;        // what is keyed (filled by Render when empty)
};

// QSO-like words: calls, reports, abbreviations.
inline std::string RandomWord(Rng &r)
{
    static const char *kWords[] = {"CQ", "DE", "K", "TU", "UR", "RST", "5NN", "599", "NAME", "QTH", "ES", "FB",
                                   "OM", "73", "BK", "R", "HW", "CPY", "WX", "RIG", "ANT", "PSE", "AGN", "TEST",
                                   "GM", "GE", "DR", "HR", "SRI", "QRS", "QSL", "TNX", "FER", "CALL", "BEST"};
    if (r.Uniform() < 0.25) { // a call sign
        std::string c;
        c += (char)('A' + r.Next() % 26);
        if (r.Uniform() < 0.6)
            c += (char)('A' + r.Next() % 26);
        c += (char)('0' + r.Next() % 10);
        int n = 1 + (int)(r.Next() % 3);
        for (int i = 0; i < n; ++i)
            c += (char)('A' + r.Next() % 26);
        return c;
    }
    return kWords[r.Next() % (sizeof kWords / sizeof kWords[0])];
}

// Key-down intervals of text at wpm from start_s (seconds); jitter spreads
// each duration. Returns the end time of the last mark.
inline double Keying(const std::string &text, double wpm, double start_s, double jitter, Rng &r,
                     std::vector<std::pair<double, double>> *marks)
{
    const double dot = 1.2 / wpm;
    auto len = [&](double units) {
        double f = 1.0 + jitter * r.Gauss();
        return units * dot * (f < 0.3 ? 0.3 : f);
    };
    double t = start_s, end = start_s;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            t += len(4); // with the character gap before: 7
            continue;
        }
        int p = TextToPattern(text[i]);
        if (p <= 1)
            continue;
        int n = 0;
        while ((p >> (n + 1)) != 0)
            ++n;
        for (int k = n - 1; k >= 0; --k) {
            double m = len(((p >> k) & 1) ? 3 : 1);
            marks->push_back({t, t + m});
            end = t + m;
            t += m + (k > 0 ? len(1) : 0);
        }
        t += len(3);
    }
    return end;
}

// Words keyed from start_s that end before seconds - 1.5 s (room for a slow fist).
inline std::string FillText(Rng &r, double wpm, double seconds, double start_s)
{
    std::string text;
    for (;;) {
        std::string next = text.empty() ? RandomWord(r) : text + " " + RandomWord(r);
        std::vector<std::pair<double, double>> m;
        Rng probe(1);
        if (Keying(next, wpm, start_s, 0, probe, &m) > seconds - 1.5)
            return text;
        text = next;
    }
}

// Renders the signals (their texts filled in when empty) plus noise when
// with_noise, seconds long. Samples are full scale 1.0.
inline std::vector<float> Render(std::vector<Signal> *sigs, double seconds, bool with_noise, uint64_t seed)
{
    Rng r(seed);
    const size_t n = (size_t)(seconds * kRate);
    std::vector<double> mix(n, 0.0);
    const double noise_var = kNoiseRms * kNoiseRms;
    for (Signal &s : *sigs) {
        if (s.text.empty())
            s.text = FillText(r, s.wpm, seconds, s.start_s);
        std::vector<std::pair<double, double>> marks;
        Keying(s.text, s.wpm, s.start_s, s.jitter, r, &marks);
        double amp = with_noise ? std::sqrt(2.0 * noise_var * 2500.0 / 4000.0 * std::pow(10.0, s.snr_db / 10.0))
                                : kCleanAmplitude;
        double phase = r.Uniform() * 6.283185307179586, qsb_phase = r.Uniform() * 6.283185307179586;
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            double t = (double)i / kRate;
            double f = s.pitch_hz + s.drift_hz * t / seconds;
            phase += 6.283185307179586 * f / kRate;
            while (m < marks.size() && marks[m].second + kEdgeSeconds < t)
                ++m;
            double e = 0;
            for (size_t j = m; j < marks.size() && marks[j].first - kEdgeSeconds <= t; ++j) {
                auto ramp = [](double x) { // 0 .. 1 over the edge, centred on the edge time
                    if (x <= -0.5) return 0.0;
                    if (x >= 0.5) return 1.0;
                    return 0.5 - 0.5 * std::cos(3.141592653589793 * (x + 0.5));
                };
                double up = ramp((t - marks[j].first) / kEdgeSeconds), down = ramp((marks[j].second - t) / kEdgeSeconds);
                e = std::fmax(e, std::fmin(up, down));
            }
            if (e == 0)
                continue;
            double g = 1;
            if (s.qsb_db > 0)
                g = std::pow(10.0, -s.qsb_db * 0.5 * (1 - std::cos(6.283185307179586 * s.qsb_hz * t + qsb_phase)) / 20.0);
            mix[i] += amp * g * e * std::sin(phase);
        }
    }
    std::vector<float> out(n);
    const double sd = std::sqrt(noise_var);
    for (size_t i = 0; i < n; ++i) {
        double v = mix[i] + (with_noise ? sd * r.Gauss() : 0.0);
        out[i] = (float)(v > 1 ? 1 : (v < -1 ? -1 : v));
    }
    return out;
}

// Upper case, runs of blanks as one, no blanks at the ends.
inline std::string Normalise(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!o.empty() && o.back() != ' ')
                o += ' ';
        } else {
            o += (char)((c >= 'a' && c <= 'z') ? c - 32 : c);
        }
    }
    while (!o.empty() && o.back() == ' ')
        o.pop_back();
    return o;
}

inline size_t EditDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            size_t sub = diag + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min(sub, std::min(row[j] + 1, row[j - 1] + 1));
            diag = up;
        }
    }
    return row[b.size()];
}

// Character error rate of got against the reference: edit distance over the
// reference length, both normalised.
inline double Cer(const std::string &reference, const std::string &got)
{
    std::string a = Normalise(reference), b = Normalise(got);
    return a.empty() ? 0.0 : (double)EditDistance(a, b) / (double)a.size();
}

} // namespace cwgen
