// Decoding a recording; see decode_audio.h.
#include "app/decode_audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "app/command_line.h"
#include "audio/wav_read.h"
#include "keyer/audio_cw_decoder.h"

#define DECODE_BLOCK 256              // samples per decoder call, as the live stream gives them
#define DECODE_MAX_FILE (1u << 30)    // 1 GiB: an hour of 48 kHz stereo is a third of it
#define DECODE_SAME_SIGNAL_HZ 35      // lives this close in pitch, one after the other, are one signal
#define RESAMPLE_CUTOFF_HZ 3400.0     // below the 4 kHz of the 8 kHz stream
#define RESAMPLE_ZEROS 12             // sinc zero crossings either side (of the output rate)
#define RESAMPLE_PHASES 64            // table steps per input sample

namespace {
struct Life {
    int slot;
    unsigned serial;
    size_t first, last; // samples
    double pitch_sum = 0;
    long pitch_count = 0;
    std::string text;
};
} // namespace

static std::string Tidy(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == ' ') {
            if (!o.empty() && o.back() != ' ')
                o += ' ';
        } else {
            o += c;
        }
    }
    while (!o.empty() && o.back() == ' ')
        o.pop_back();
    return o;
}

std::vector<DecodedSignal> DecodeAudio_Samples(const float *samples, size_t n, int pitch_hz, int sensitivity)
{
    auto dec = std::make_unique<AudioCwDecoder>();
    AudioCwDecoder_Init(dec.get(), pitch_hz, sensitivity);
    std::vector<Life> lives;
    int current[ACWD_MAX_CHANNELS];
    uint32_t read_pos[ACWD_MAX_CHANNELS] = {};
    std::fill(current, current + ACWD_MAX_CHANNELS, -1);
    char buf[ACWD_TEXT_SIZE + 1];
    auto collect = [&](size_t at) {
        for (int c = 0; c < ACWD_MAX_CHANNELS; ++c) {
            const AcwdChannel &ch = dec->Ch[c];
            int active = ch.Active.load();
            unsigned serial = ch.Serial.load();
            if (current[c] >= 0 && lives[(size_t)current[c]].serial != serial) {
                // The slot closed (and maybe took another signal): the rest of the old text.
                AudioCwDecoder_ReadText(dec.get(), c, &read_pos[c], buf, sizeof buf);
                lives[(size_t)current[c]].text += buf;
                current[c] = -1;
            }
            if (!active && current[c] >= 0) {
                AudioCwDecoder_ReadText(dec.get(), c, &read_pos[c], buf, sizeof buf);
                lives[(size_t)current[c]].text += buf;
                current[c] = -1;
            }
            if (!active)
                continue;
            if (current[c] < 0) {
                lives.push_back(Life{c, serial, at, at, 0, 0, {}});
                current[c] = (int)lives.size() - 1;
            }
            Life &l = lives[(size_t)current[c]];
            AudioCwDecoder_ReadText(dec.get(), c, &read_pos[c], buf, sizeof buf);
            l.text += buf;
            l.last = at;
            l.pitch_sum += ch.Pitch_cHz.load() / 100.0;
            l.pitch_count += 1;
        }
    };
    for (size_t i = 0; i < n; i += DECODE_BLOCK) {
        int m = (int)std::min((size_t)DECODE_BLOCK, n - i);
        AudioCwDecoder_Process(dec.get(), samples + i, m);
        collect(i + (size_t)m);
    }
    AudioCwDecoder_Finish(dec.get());
    collect(n);

    // One signal may have been read in several lives (it faded away and came back).
    std::vector<DecodedSignal> out;
    std::vector<std::pair<double, size_t>> ends; // per output entry: pitch, last sample
    std::sort(lives.begin(), lives.end(), [](const Life &a, const Life &b) { return a.first < b.first; });
    for (const Life &l : lives) {
        std::string text = Tidy(l.text);
        if (text.empty() || l.pitch_count == 0)
            continue;
        double pitch = l.pitch_sum / (double)l.pitch_count;
        size_t k = 0;
        for (; k < out.size(); ++k)
            if (std::fabs(ends[k].first - pitch) < DECODE_SAME_SIGNAL_HZ && ends[k].second <= l.first)
                break;
        if (k == out.size()) {
            out.push_back(DecodedSignal{(int)std::lround(pitch), text});
            ends.push_back({pitch, l.last});
        } else {
            out[k].text += " " + text;
            ends[k] = {pitch, l.last};
        }
    }
    std::sort(out.begin(), out.end(), [](const DecodedSignal &a, const DecodedSignal &b) { return a.pitch_hz < b.pitch_hz; });
    return out;
}

// Windowed-sinc resampling to 8 kHz (Blackman window, a table of phases).
static void Resample(const uint8_t *data, const WavReadInfo &info, std::vector<float> *out)
{
    const size_t frames = info.frames;
    if (info.rate == ACWD_RATE) {
        out->resize(frames);
        for (size_t i = 0; i < frames; ++i)
            (*out)[i] = WavRead_Frame(data, &info, i);
        return;
    }
    const double ratio = (double)info.rate / ACWD_RATE;
    const double fc = RESAMPLE_CUTOFF_HZ / info.rate; // cycles per input sample
    const int half = (int)std::ceil(RESAMPLE_ZEROS * ratio);
    std::vector<float> table((size_t)(2 * half * RESAMPLE_PHASES + 1));
    for (size_t j = 0; j < table.size(); ++j) {
        double u = (double)j / RESAMPLE_PHASES - half;
        double s = u == 0 ? 2 * fc : std::sin(2 * M_PI * fc * u) / (M_PI * u);
        double x = (u / half + 1) / 2; // 0 .. 1 over the window
        double w = 0.42 - 0.5 * std::cos(2 * M_PI * x) + 0.08 * std::cos(4 * M_PI * x);
        table[j] = (float)(s * w);
    }
    std::vector<float> in(frames);
    for (size_t i = 0; i < frames; ++i)
        in[i] = WavRead_Frame(data, &info, i);
    const size_t n = (size_t)((double)frames / ratio);
    out->resize(n);
    for (size_t j = 0; j < n; ++j) {
        double t = (double)j * ratio;
        long i0 = (long)std::floor(t);
        double sum = 0;
        for (long k = i0 - half + 1; k <= i0 + half; ++k) {
            if (k < 0 || k >= (long)frames)
                continue;
            long idx = std::lround((t - (double)k + half) * RESAMPLE_PHASES);
            if (idx >= 0 && idx < (long)table.size())
                sum += in[(size_t)k] * table[(size_t)idx];
        }
        (*out)[j] = (float)sum;
    }
}

int DecodeAudio_LoadWav(const char *path, std::vector<float> *samples, std::string *error)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        *error = std::string(path) + ": " + strerror(errno);
        return 0;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (data.size() + got > DECODE_MAX_FILE) {
            fclose(f);
            *error = std::string(path) + ": larger than 1 GiB";
            return 0;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
    int failed = ferror(f);
    fclose(f);
    if (failed) {
        *error = std::string(path) + ": read error";
        return 0;
    }
    WavReadInfo info;
    char why[160];
    if (!WavRead_Parse(data.data(), data.size(), &info, why, sizeof why)) {
        *error = std::string(path) + ": " + why;
        return 0;
    }
    Resample(data.data(), info, samples);
    return 1;
}

int DecodeAudio_File(const char *path, int pitch_hz, FILE *out, FILE *err)
{
    std::vector<float> samples;
    std::string error;
    if (!DecodeAudio_LoadWav(path, &samples, &error)) {
        fprintf(err, "dalvenor: %s\n", error.c_str());
        return EXIT_STATUS_USAGE;
    }
    for (const DecodedSignal &s : DecodeAudio_Samples(samples.data(), samples.size(), pitch_hz, ACWD_SENS_NORMAL))
        fprintf(out, "%d Hz: %s\n", s.pitch_hz, s.text.c_str());
    return 0;
}
