// Decoded signals on the TRX tab: audio pitch to radio frequency per mode,
// the snapshot of the decoder's signals, the labels drawn beside their place
// and the pick of a click.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../bench/cw_audio_gen.h"
#include "display/rx_labels.h"
#include "keyer/audio_cw_decoder.h"

namespace {

TEST(RxLabels, PitchToRadioFrequencyFollowsTheMode)
{
    struct Row {
        const char *mode;
        int code;
        double want;
    } rows[] = {
        {"CW: the pitch above the CW pitch lies above the VFO", 0x01, 7030050},
        {"CWN", 0x21, 7030050},
        {"CWNN", 0x41, 7030050},
        {"CWR: the other side", 0x11, 7029950},
        {"CWRN", 0x31, 7029950},
        {"LSB: below the carrier", 0x02, 7029350},
        {"USB: above it", 0x03, 7030650},
        {"AM", 0x04, 7030650},
    };
    for (const Row &r : rows)
        EXPECT_DOUBLE_EQ(RxLabels_AudioToRf(7030000, r.code, 650, 600), r.want) << r.mode;
}

TEST(RxLabels, SnapshotHasEachSignalWithTextStrongestFirst)
{
    auto dec = std::make_unique<AudioCwDecoder>();
    AudioCwDecoder_Init(dec.get(), 0, ACWD_SENS_NORMAL);
    std::vector<cwgen::Signal> s(2);
    s[0].pitch_hz = 700, s[0].wpm = 24, s[0].snr_db = 6, s[0].text = "CQ DE OK1ABC";
    s[1].pitch_hz = 1300, s[1].wpm = 20, s[1].snr_db = 16, s[1].text = "TEST DE G4XYZ";
    std::vector<float> x = cwgen::Render(&s, 9, true, 3);
    AudioCwDecoder_Process(dec.get(), x.data(), (int)x.size());
    AudioCwDecoder_Finish(dec.get());
    RxLabel l[RXLABEL_MAX];
    ASSERT_EQ(RxLabels_Collect(dec.get(), 7030000, 0x01, 600, l, RXLABEL_MAX), 2);
    EXPECT_STREQ(l[0].text, "TEST DE G4XYZ"); // the stronger
    EXPECT_NEAR(l[0].pitch_hz, 1300, 5);
    EXPECT_DOUBLE_EQ(l[0].rf_hz, 7030000.0 + l[0].pitch_hz - 600);
    EXPECT_STREQ(l[1].text, "CQ DE OK1ABC");
    EXPECT_GT(l[0].level_db, l[1].level_db);
    EXPECT_NE(l[0].serial, l[1].serial);
    EXPECT_EQ(RxLabels_Collect(dec.get(), 7030000, 0x01, 600, l, 1), 1) << "never more than asked";
}

// Red marker pixels in column x near the top.
int MarkerPixels(const QImage &img, int x)
{
    int n = 0;
    for (int y = 0; y < 6; ++y)
        n += img.pixel(x, y) == qRgb(255, 80, 80);
    return n;
}

bool Changed(const QImage &a, const QImage &b, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return true;
    return false;
}

TEST(RxLabels, LabelsStandBesideTheirSignalsAndDoNotOverlap)
{
    TrxDisplay d;
    d.low_hz = 7000000;
    d.high_hz = 7040000; // 100 Hz per pixel on 400 pixels
    QImage blank(400, 80, QImage::Format_RGB32);
    blank.fill(qRgb(0, 0, 40));
    RxLabel l[3];
    l[0].rf_hz = 7010000, l[0].serial = 1;
    strcpy(l[0].text, "CQ CQ DE DL1ABC");
    l[1].rf_hz = 7011000, l[1].serial = 2; // 10 pixels on: its text would overlap
    strcpy(l[1].text, "TEST");
    l[2].rf_hz = 7100000, l[2].serial = 3; // outside the range
    strcpy(l[2].text, "FAR");
    QImage img = blank.copy();
    EXPECT_EQ(RxLabels_Draw(&d, &img, l, 3, 0), 2);
    EXPECT_GT(MarkerPixels(img, 100), 3);
    EXPECT_GT(MarkerPixels(img, 110), 3);
    EXPECT_EQ(MarkerPixels(img, 300), 0);
    // The first text on the first line right of its marker, the second one line lower.
    EXPECT_TRUE(Changed(img, blank, 104, 180, 7, 18));
    EXPECT_TRUE(Changed(img, blank, 114, 150, 20, 31));
    // A chosen signal's label looks different.
    QImage chosen = blank.copy();
    RxLabels_Draw(&d, &chosen, l, 3, 2);
    EXPECT_TRUE(Changed(img, chosen, 114, 150, 20, 31));
    EXPECT_FALSE(Changed(img, chosen, 104, 180, 7, 18));
    // Nothing drawn without a range.
    TrxDisplay none;
    QImage same = blank.copy();
    EXPECT_EQ(RxLabels_Draw(&none, &same, l, 3, 0), 0);
    EXPECT_FALSE(Changed(same, blank, 0, 400, 0, 80));
}

TEST(RxLabels, AClickPicksTheNearestSignalWithinReach)
{
    TrxDisplay d;
    d.low_hz = 7000000;
    d.high_hz = 7040000;
    RxLabel l[2];
    l[0].rf_hz = 7010000; // pixel 100
    l[1].rf_hz = 7020000; // pixel 200
    struct Row {
        int x, want;
    } rows[] = {{100, 0}, {125, 0}, {150, -1}, {175, 1}, {200, 1}, {230, 1}, {231, -1}, {10, -1}};
    for (const Row &r : rows)
        EXPECT_EQ(RxLabels_Pick(&d, 400, l, 2, r.x), r.want) << r.x;
}

} // namespace
