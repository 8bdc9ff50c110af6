// The audio CW decoder on small generated recordings (bench/cw_audio_gen.h):
// what it reads, what it leaves alone, and the text ring's bounds.
#include "keyer/audio_cw_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../bench/cw_audio_gen.h"
#include "app/decode_audio.h"

namespace {

cwgen::Signal Sig(double pitch, double wpm, double snr, const char *text)
{
    cwgen::Signal s;
    s.pitch_hz = pitch;
    s.wpm = wpm;
    s.snr_db = snr;
    s.text = text;
    return s;
}

struct Case {
    const char *name;
    std::vector<cwgen::Signal> signals;
    bool noise;
    double seconds;
    int given_pitch;
    std::vector<int> want; // which signals must come out exactly (all others must not)
};

std::string Show(const std::vector<DecodedSignal> &got)
{
    std::string s;
    for (const DecodedSignal &g : got)
        s += std::to_string(g.pitch_hz) + " Hz: " + g.text + "\n";
    return s;
}

TEST(AudioCwDecoder, ReadsEachSignalItShouldAndNothingElse)
{
    cwgen::Signal drifting = Sig(600, 22, 10, "CQ CQ DE DL1ABC DL1ABC K");
    drifting.drift_hz = 90; // 90 Hz in 12 s: far more than a bin either way
    cwgen::Signal late = Sig(900, 20, 15, "TEST DE OK1XYZ");
    late.start_s = 5.0; // found seconds after it started: read from its first character
    std::vector<Case> cases = {
        {"clean signal", {Sig(650, 20, 0, "CQ CQ DE DL1ABC K")}, false, 10, 0, {0}},
        {"fast signal in noise", {Sig(800, 40, 6, "CQ TEST DE DL1ABC DL1ABC TEST")}, true, 8, 0, {0}},
        {"slow signal in noise", {Sig(500, 10, 6, "CQ DE K1AB")}, true, 14, 0, {0}},
        {"two signals", {Sig(550, 18, 10, "PARIS PARIS DE G4ABC"), Sig(1250, 26, 8, "QRL QRL DE F5XYZ K")}, true, 12, 0, {0, 1}},
        {"drift followed", {drifting}, true, 12, 0, {0}},
        {"late start", {late}, true, 12, 0, {0}},
        {"given pitch beside a stronger one", {Sig(700, 20, 8, "DE IK2ABC IK2ABC"), Sig(850, 24, 14, "CQ CQ CQ TEST TEST")}, true, 10, 700, {0}},
        {"noise only", {}, true, 20, 0, {}},
        {"noise only, pitch given", {}, true, 20, 650, {}},
        {"silence", {}, false, 5, 0, {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const cwgen::Signal &s : c.signals) { // room for the whole text and the silence after it
            std::vector<std::pair<double, double>> marks;
            cwgen::Rng r(1);
            c.seconds = std::max(c.seconds, cwgen::Keying(s.text, s.wpm, s.start_s, 0, r, &marks) + 2);
        }
        std::vector<float> x = cwgen::Render(&c.signals, c.seconds, c.noise, 42);
        std::vector<DecodedSignal> got = DecodeAudio_Samples(x.data(), x.size(), c.given_pitch, ACWD_SENS_NORMAL);
        ASSERT_EQ(got.size(), c.want.size()) << Show(got);
        for (size_t i = 0; i < c.want.size(); ++i) { // both lists by pitch
            const cwgen::Signal &s = c.signals[(size_t)c.want[i]];
            EXPECT_EQ(got[i].text, s.text) << Show(got);
            EXPECT_NEAR(got[i].pitch_hz, s.pitch_hz + s.drift_hz / 2, 12 + s.drift_hz / 2) << Show(got);
        }
    }
}

TEST(AudioCwDecoder, NoiseGivesNoTextAtAnySensitivity)
{
    for (int sens : {ACWD_SENS_LOW, ACWD_SENS_NORMAL, ACWD_SENS_HIGH})
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "sensitivity " << sens << " seed " << seed);
            std::vector<cwgen::Signal> none;
            std::vector<float> x = cwgen::Render(&none, 30, true, seed);
            std::vector<DecodedSignal> got = DecodeAudio_Samples(x.data(), x.size(), 0, sens);
            size_t chars = 0;
            for (const DecodedSignal &g : got)
                chars += g.text.size();
            EXPECT_LE(chars, 1u) << Show(got); // at most one stray character in 30 s
        }
}

TEST(AudioCwDecoder, HigherSensitivityReadsAWeakerSignal)
{
    std::vector<cwgen::Signal> weak = {Sig(650, 18, -7, "CQ CQ DE DL1ABC")};
    std::vector<float> x = cwgen::Render(&weak, 12, true, 5);
    std::vector<DecodedSignal> low = DecodeAudio_Samples(x.data(), x.size(), 0, ACWD_SENS_LOW);
    std::vector<DecodedSignal> high = DecodeAudio_Samples(x.data(), x.size(), 0, ACWD_SENS_HIGH);
    size_t low_chars = low.empty() ? 0 : low[0].text.size();
    ASSERT_EQ(high.size(), 1u) << Show(high);
    // Weak signals cost the first words (the speed is found late); the end is read.
    const std::string tail = "DE DL1ABC";
    ASSERT_GE(high[0].text.size(), tail.size()) << Show(high);
    EXPECT_EQ(high[0].text.substr(high[0].text.size() - tail.size()), tail) << Show(high);
    EXPECT_LT(low_chars, high[0].text.size()) << Show(low);
}

TEST(AudioCwDecoder, LiveReadersSeeTheTextAndTheSignalsPlace)
{
    auto d = std::make_unique<AudioCwDecoder>();
    AudioCwDecoder_Init(d.get(), 0, ACWD_SENS_NORMAL);
    std::vector<cwgen::Signal> s = {Sig(1000, 25, 10, "TEST DE DL1ABC")};
    std::vector<float> x = cwgen::Render(&s, 8, true, 9);
    for (size_t i = 0; i < x.size(); i += 160) // 20 ms blocks, as the stream gives them
        AudioCwDecoder_Process(d.get(), x.data() + i, (int)std::min<size_t>(160, x.size() - i));
    AudioCwDecoder_Finish(d.get());
    int found = -1;
    for (int c = 0; c < ACWD_MAX_CHANNELS; ++c)
        if (d->Ch[c].Active.load()) {
            EXPECT_EQ(found, -1) << "a second channel";
            found = c;
        }
    ASSERT_GE(found, 0);
    EXPECT_NEAR(d->Ch[found].Pitch_cHz.load() / 100.0, 1000.0, 5.0);
    EXPECT_GE(d->Ch[found].Level_dB.load(), 10);
    // A reader from 0 gets it all; a small buffer gets the start, and the rest next time.
    uint32_t pos = 0;
    char all[ACWD_TEXT_SIZE + 1];
    AudioCwDecoder_ReadText(d.get(), found, &pos, all, sizeof all);
    EXPECT_EQ(cwgen::Normalise(all), "TEST DE DL1ABC");
    uint32_t p2 = 0;
    char small[5];
    EXPECT_EQ(AudioCwDecoder_ReadText(d.get(), found, &p2, small, sizeof small), 4);
    EXPECT_EQ(std::string(small), std::string(all).substr(0, 4));
    EXPECT_EQ(AudioCwDecoder_ReadText(d.get(), found, &p2, all, sizeof all), (int)(pos - 4));
    // A reader far behind loses the oldest, never reads past the ring.
    uint32_t behind = pos - 10 * ACWD_TEXT_SIZE;
    char ring[2 * ACWD_TEXT_SIZE];
    EXPECT_LE(AudioCwDecoder_ReadText(d.get(), found, &behind, ring, sizeof ring), ACWD_TEXT_SIZE);
    EXPECT_EQ(behind, pos);
    EXPECT_EQ(AudioCwDecoder_ReadText(d.get(), ACWD_MAX_CHANNELS, &pos, ring, sizeof ring), 0);
}

} // namespace
