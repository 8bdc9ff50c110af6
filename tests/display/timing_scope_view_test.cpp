// Drawing of the timing scope: lanes at their pixels, the hint when all
// channels are off, characters, measuring lines and the position line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "display/timing_scope_view.h"
#include "display_test_util.h"
#include "keyer/morse.h"

namespace {

const QColor kDot(63, 255, 63), kDash(255, 255, 0), kKeying(255, 63, 63), kHint(128, 128, 128);

struct ScopeView : ::testing::Test {
    std::unique_ptr<TimingScope> s = std::make_unique<TimingScope>();
    QImage img{1024, 216, QImage::Format_RGB32}; // lanes of (216 - 16) / 4 = 50 pixels
    int f = 50, A = 37;
    void SetUp() override { TimingScope_Init(s.get()); }
    // Dots at 25 wpm: 24 samples (48 ms) key-down, 24 key-up, from sample 100 on.
    void RecordDots(int count)
    {
        for (int i = 0; i < 100 + count * 48; ++i) {
            int down = i >= 100 && (i - 100) % 48 < 24;
            TScopeInputs v{0, down ? 100 : 0, down ? 100 : 0, 0};
            TimingScope_RecordSample(s.get(), &v, 0, nullptr, nullptr, 0);
        }
    }
};

TEST_F(ScopeView, DotLanesAtTheirPixels)
{
    RecordDots(4);
    TimingScope_Draw(s.get(), &img, 0x0F, 48);
    SaveScreenshot(img, "timing_scope_dots");
    const int dot_high = 2 * f - 1 - A, dot_low = 2 * f - 1;         // lane 1
    const int key_high = 3 * f - 1 - A, key_low = 3 * f - 1;         // lane 2
    for (int dot = 0; dot < 4; ++dot) {
        int x_on = 100 + dot * 48 + 12, x_off = 100 + dot * 48 + 36; // inside the mark, the space
        EXPECT_EQ(PixelAt(img, x_on, dot_high), kDot) << dot;
        EXPECT_EQ(PixelAt(img, x_off, dot_low), kDot) << dot;
        EXPECT_NE(PixelAt(img, x_on, dot_low), kDot) << dot;
        EXPECT_EQ(PixelAt(img, x_on, key_high), kKeying) << dot;
        EXPECT_EQ(PixelAt(img, x_off, key_low), kKeying) << dot;
    }
    // The dash lane (0) stays at rest all along, the edges are vertical lines.
    EXPECT_EQ(PixelAt(img, 500, f - 1), kDash);
    // A key-down edge rises between the last key-up sample (x 99) and the first key-down one.
    EXPECT_GT(CountColour(img, kDot, 99, (dot_high + dot_low) / 2, 101, (dot_high + dot_low) / 2 + 1), 0);
}

TEST_F(ScopeView, ChannelsOffDrawOnlyTheGreyHint)
{
    RecordDots(2);
    TimingScope_Draw(s.get(), &img, 0, 48);
    SaveScreenshot(img, "timing_scope_off");
    int grey = 0, other = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            QColor c = PixelAt(img, x, y);
            if (c == kHint)
                ++grey;
            else if (c != Qt::black && (c.red() != c.green() || c.green() != c.blue()))
                ++other; // anti-aliased text is grey too; colour means a trace
        }
    EXPECT_GT(grey, 50);
    EXPECT_EQ(other, 0);
}

TEST_F(ScopeView, HiddenLanesAreNotDrawn)
{
    RecordDots(2);
    TimingScope_Draw(s.get(), &img, TSCOPE_CH_KEYING, 48);
    EXPECT_EQ(CountColour(img, kDot, 0, 0, img.width(), img.height()), 0);
    EXPECT_GT(CountColour(img, kKeying, 0, 0, img.width(), img.height()), 100);
}

TEST_F(ScopeView, MeasuringLineAndItsTextAreDrawn)
{
    RecordDots(4);
    TimingScope_Measure(s.get(), 1, 100, 60, img.width());
    TimingScope_Measure(s.get(), 3, 124, 60, img.width());
    TimingScope_Draw(s.get(), &img, 0x0F, 48);
    SaveScreenshot(img, "timing_scope_measure");
    EXPECT_EQ(PixelAt(img, 110, 60), QColor(Qt::white));
    // The texts sit below the midpoint (112, 60), two lines of Arial 10.
    EXPECT_GT(CountColour(img, Qt::white, 80, 62, 150, 100), 20);
}

TEST_F(ScopeView, CharacterDrawnBetweenItsStartAndEnd)
{
    // "A" (.-): start event on the first key-down, the pattern at its end.
    int a = TextToPattern('A');
    ASSERT_GT(a, 0);
    for (int i = 0; i < 300; ++i) {
        int ev = i == 200 ? 0x4000 : i == 280 ? a : 0;
        TScopeInputs v{0, 0, 0, 0};
        TimingScope_RecordSample(s.get(), &v, ev, nullptr, nullptr, 0);
    }
    TimingScope_Draw(s.get(), &img, 0x0F, 48);
    SaveScreenshot(img, "timing_scope_character");
    // Text at y = 3f + th/4 .. below; bracket legs at x 200 and 280.
    EXPECT_GT(CountColour(img, Qt::white, 225, 3 * f, 255, img.height() - 16), 10);
    // The bracket's legs hang from the text's top (3f + a quarter text height) down half a text height.
    EXPECT_EQ(PixelAt(img, 200, 3 * f + 10), QColor(Qt::white));
    EXPECT_EQ(PixelAt(img, 280, 3 * f + 10), QColor(Qt::white));
}

TEST_F(ScopeView, PositionLineAndDotMarks)
{
    RecordDots(2);
    TimingScope_Draw(s.get(), &img, 0x0F, 48);
    int last = s->last_index.load();
    int x = 1024 * last / TSCOPE_SAMPLES;
    EXPECT_EQ(PixelAt(img, x, 20), QColor(Qt::white));
    // The line ends 15 px above the bottom (the time axis' labels lie below).
    int white_below = 0;
    for (int y = img.height() - 14; y < img.height() - 8; ++y)
        white_below += PixelAt(img, x, y) == QColor(Qt::white);
    EXPECT_LT(white_below, 6);
    for (int m = 0; m < TSCOPE_SAMPLES; m += 24) {
        EXPECT_EQ(PixelAt(img, m, 1), QColor(Qt::white)) << m;
        EXPECT_EQ(PixelAt(img, m, img.height() - 2), QColor(Qt::white)) << m;
    }
}

TEST_F(ScopeView, EveryLaneShownCarriesItsName)
{
    const QColor colours[4] = {kDash, kDot, kKeying, QColor(127, 127, 255)};
    for (int channels : {0x0F, 0x05, 0x0A}) {
        TimingScope_Draw(s.get(), &img, channels, 48, 0);
        SaveScreenshot(img, "timing_scope_lanes");
        for (int k = 0; k < 4; ++k) {
            // The name's box at the lane's top left, away from the trace at rest.
            const int n = CountColour(img, colours[k], 0, k * f + 2, 60, k * f + 20);
            if (channels & (1 << k))
                EXPECT_GT(n, 8) << "lane " << k << " of channels " << channels;
            else
                EXPECT_EQ(n, 0) << "lane " << k << " hidden, channels " << channels;
        }
    }
    const char *const expect[][4] = {{"PTT"}, {"Test input"}, {"Net trouble"}, {"FIFO usage"}};
    for (int src = 0; src < 4; ++src)
        EXPECT_STREQ(TimingScope_LaneName(3, src), expect[src][0]);
    EXPECT_STREQ(TimingScope_LaneName(0, 0), "Dash");
    EXPECT_STREQ(TimingScope_LaneName(5, 0), "Audio out");
}

TEST_F(ScopeView, TimeAxisAlongTheBottom)
{
    // The step: labels half a label apart at least, at any width.
    struct Case {
        int width, label, step;
    } cases[] = {{1024, 40, 200}, {500, 40, 250}, {300, 40, 500}, {1800, 40, 100}, {60, 40, 2048}};
    for (const Case &c : cases)
        EXPECT_EQ(TimingScope_AxisStep(c.width, c.label), c.step) << c.width;
    RecordDots(2);
    TimingScope_Draw(s.get(), &img, 0x0F, 48);
    // A tick and a label below the lanes at every step; nothing of the lanes there.
    const int step = TimingScope_AxisStep(img.width(), 40);
    int labels = 0;
    for (int t = step; t < 2048; t += step) {
        const int x = img.width() * t / 2048;
        labels += CountColour(img, Qt::white, x + 1, img.height() - 16, x + 40, img.height() - 4) > 10;
    }
    EXPECT_GE(labels, 3);
}

TEST_F(ScopeView, MeasuringTextsAreNeverCutByAnEdge)
{
    RecordDots(4);
    struct Case {
        int x0, y0, x1, y1;
    } cases[] = {{0, 40, 8, 40}, {1016, 40, 1023, 40}, {500, 214, 520, 215}, {0, 212, 6, 215}};
    for (const Case &c : cases) {
        TimingScope_ClearOverlays(s.get());
        TimingScope_Measure(s.get(), 1, c.x0, c.y0, img.width());
        TimingScope_Measure(s.get(), 3, c.x1, c.y1, img.width());
        TimingScope_Draw(s.get(), &img, TSCOPE_CH_KEYING, 48); // white: the line, the texts and the marks
        SaveScreenshot(img, "timing_scope_edges");
        // The texts' boxes: white pixels apart from the line itself, the dot marks and the axis.
        int left = img.width(), right = -1, top = img.height(), bottom = -1;
        for (int y = 4; y < img.height() - 4; ++y)
            for (int x = 0; x < img.width(); ++x)
                if (PixelAt(img, x, y) == QColor(Qt::white) && std::abs(y - (c.y0 + c.y1) / 2) > 1) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        ASSERT_GE(right, 0) << c.x0 << "," << c.y0;
        EXPECT_GE(left, 1) << "cut at the left: " << c.x0;
        EXPECT_LE(right, img.width() - 2) << "cut at the right: " << c.x0;
        // Both lines ("dt=..." and "=... dots") whole: about two text heights of white.
        EXPECT_GT(bottom - top, 18) << c.x0 << "," << c.y0;
        EXPECT_GT(right - left, 40) << c.x0 << "," << c.y0;
    }
}

TEST_F(ScopeView, TinyImageIsOnlyCleared)
{
    QImage tiny(10, 10, QImage::Format_RGB32);
    TimingScope_Draw(s.get(), &tiny, 0x3F, 48);
    EXPECT_EQ(tiny.size(), QSize(10, 10));
    EXPECT_EQ(PixelAt(tiny, 5, 5), QColor(Qt::black));
}

} // namespace
