// The TRX pictures: palette, grid steps, column mapping, the waterfall's
// incremental rows, the spectrum and scale, layout, VFO parsing and tuning
// step, mode list, favicon file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "display/trx_display.h"
#include "display_test_util.h"

namespace {

TEST(TrxPalette, DefiningRowsAreExactAndTheRestIsSmooth)
{
    struct Row {
        int level, r, g, b;
    } rows[] = {{0, 4, 4, 9},       {32, 3, 3, 77},      {64, 25, 3, 106},     {96, 85, 3, 106},
                {128, 140, 39, 82}, {160, 197, 110, 27}, {192, 254, 168, 4},   {224, 252, 224, 4},
                {240, 252, 246, 123}, {255, 253, 254, 254}};
    for (const Row &r : rows)
        EXPECT_EQ(Trx_HeatPalette(r.level), qRgb(r.r, r.g, r.b)) << r.level;
    for (int i = 1; i < 256; ++i) {
        QRgb a = Trx_HeatPalette(i - 1), b = Trx_HeatPalette(i);
        EXPECT_LE(std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)), 12)
            << i;
    }
    EXPECT_EQ(Trx_HeatPalette(-5), Trx_HeatPalette(0));
    EXPECT_EQ(Trx_HeatPalette(999), Trx_HeatPalette(255));
}

TEST(TrxSteps, StepFinderTable)
{
    struct Case {
        double x, major, minor;
    } cases[] = {
        {160, 250, 50},            // 1000 Hz over 500 pixels
        {1, 1, 0.25},     {2, 2, 0.5},     {4, 5, 1},      {10, 10, 2.5},
        {20, 25, 5},      {40, 50, 10},    {90, 100, 25},  {400, 500, 100},
        {800, 1000, 100}, {1000, 1000, 100},
        {1600, 2500, 500},         // c = 10
        {160000, 250000, 50000},   // 1 MHz over 500 pixels
    };
    for (const Case &c : cases) {
        double major, minor;
        Trx_FindSteps(c.x, &major, &minor);
        EXPECT_DOUBLE_EQ(major, c.major) << c.x;
        EXPECT_DOUBLE_EQ(minor, c.minor) << c.x;
    }
}

TEST(TrxColumns, BinsMapToColumnsWithMaximaAndRepeats)
{
    TrxDisplay d;
    d.low_hz = 0;
    d.high_hz = 100;
    float bins[10] = {1, 9, 2, 3, 4, 5, 6, 7, 8, 0};
    // Ten bins 10 Hz apart on a 5-column picture: two bins per column, the maximum wins.
    TrxSpectrumView s{bins, 10, 0, 10};
    float v[20];
    uint8_t has[20];
    EXPECT_EQ(Trx_ColumnValues(&d, &s, 5, v, has), 5);
    EXPECT_EQ(v[0], 1); // column 0: bin 0 only
    EXPECT_EQ(v[1], 9); // bins 1..2
    EXPECT_EQ(v[2], 4); // bins 3..4
    // Twenty columns: two columns per bin, the second repeats the first.
    Trx_ColumnValues(&d, &s, 20, v, has);
    EXPECT_EQ(v[1], v[2]); // 5 and 10 Hz both round to bin 1
    // A spectrum covering only the right half leaves the left columns empty.
    TrxSpectrumView half{bins, 5, 50, 10};
    EXPECT_EQ(Trx_ColumnValues(&d, &half, 10, v, has), 5);
    EXPECT_FALSE(has[0]);
    EXPECT_TRUE(has[5]);
    TrxSpectrumView none{nullptr, 0, 0, 10};
    EXPECT_EQ(Trx_ColumnValues(&d, &none, 10, v, has), 0);
}

struct Waterfall : ::testing::Test {
    TrxDisplay d;
    QImage img{200, 50, QImage::Format_RGB32};
    std::vector<float> a = std::vector<float>(200, 0.0f), b = std::vector<float>(200, 60.0f),
                       c = std::vector<float>(200, 8.0f);
    void SetUp() override
    {
        d.low_hz = 7000000;
        d.high_hz = 7000000 + 200 * 100.0;
    }
    TrxSpectrumView View(const std::vector<float> &v) { return {v.data(), (int)v.size(), 7000000, 100}; }
};

TEST_F(Waterfall, TwoNewSpectraAddTwoRowsNewestOnTopAndOldRowsScroll)
{
    TrxSpectrumView first = View(a);
    ASSERT_EQ(Trx_DrawWaterfall(&d, &img, &first, 1), 1);
    TrxDisplay learnt = d; // the floor as the two new rows find it
    QRgb old_row = img.pixel(100, 0);
    // Mark the old row so a redraw (instead of a scroll) would show.
    img.setPixel(10, 0, qRgb(1, 2, 3));
    TrxSpectrumView two[2] = {View(b), View(c)}; // b newest
    Trx_DrawWaterfall(&d, &img, two, 2);
    SaveScreenshot(img, "waterfall_rows");
    EXPECT_NE(img.pixel(100, 0), img.pixel(100, 1));
    EXPECT_EQ(img.pixel(100, 2), old_row);             // the first row moved down by two
    EXPECT_EQ(img.pixel(10, 2), qRgb(1, 2, 3));        // ... and was not redrawn
    // The older row is drawn first, each with the floor learnt up to it.
    TrxSpectrumView older = View(c), newer = View(b);
    Trx_LearnFloor(&learnt, &older);
    EXPECT_EQ(img.pixel(100, 1), Trx_HeatPalette(Trx_Level(&learnt, 8)));
    Trx_LearnFloor(&learnt, &newer);
    EXPECT_EQ(img.pixel(100, 0), Trx_HeatPalette(Trx_Level(&learnt, 60)));
}

TEST_F(Waterfall, ClearRequestAndNothingNew)
{
    img.fill(Qt::red);
    d.waterfall_clear = 1;
    EXPECT_EQ(Trx_DrawWaterfall(&d, &img, nullptr, 0), 1);
    EXPECT_EQ(QColor(img.pixel(5, 5)), QColor(Qt::white)); // default scheme background
    EXPECT_EQ(d.waterfall_clear, 0);
    QImage wrong(10, 10, QImage::Format_ARGB32);
    EXPECT_EQ(Trx_DrawWaterfall(&d, &wrong, nullptr, 0), 0);
    d.high_hz = d.low_hz; // no range
    EXPECT_EQ(Trx_DrawWaterfall(&d, &img, nullptr, 0), 0);
}

TEST(TrxSpectrum, TraceGridAndVfoMarker)
{
    TrxDisplay d;
    d.low_hz = 7000000;
    d.high_hz = 7050000;
    QImage img(500, 120, QImage::Format_RGB32);
    std::vector<float> bins(500, 50.0f);
    TrxSpectrumView s{bins.data(), 500, 7000000, 100};
    ASSERT_EQ(Trx_DrawSpectrum(&d, &img, &s, 7025000), 1);
    SaveScreenshot(img, "spectrum_default");
    // A flat 50 dB trace lies at h - 1 - (50 - minimum) * h / (maximum - minimum);
    // with no floor learnt yet the axis spans about 0..100.
    EXPECT_LT(d.amplitude_min, 0);
    EXPECT_GT(d.amplitude_max, 100);
    const int trace_y = 120 - 1 - (int)std::trunc((50 - d.amplitude_min) * 120 / (d.amplitude_max - d.amplitude_min));
    EXPECT_EQ(QColor(img.pixel(120, trace_y)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(img.pixel(250, 60 + 20)), QColor(255, 192, 0)); // the VFO line
    d.colour_scheme = 1;
    Trx_DrawSpectrum(&d, &img, &s, 0);
    SaveScreenshot(img, "spectrum_dark");
    EXPECT_EQ(QColor(img.pixel(120, trace_y)), QColor(192, 192, 255));
    EXPECT_NE(QColor(img.pixel(250, 80)), QColor(255, 192, 0)); // no VFO reported: no marker
}

TEST(TrxScale, RemembersItsRangeAndDrawsTicks)
{
    TrxDisplay d;
    d.low_hz = 7000000;
    d.high_hz = 7001000;
    QImage img(500, 24, QImage::Format_RGB32);
    ASSERT_EQ(Trx_DrawScale(&d, &img), 1);
    SaveScreenshot(img, "scale");
    EXPECT_EQ(d.last_scale_low, 7000000);
    EXPECT_EQ(d.last_scale_high, 7001000);
    // 250 Hz major ticks: at 125, 250, 375 pixels, from the top to half the height.
    for (int x : {125, 250, 375})
        EXPECT_EQ(QColor(img.pixel(x, 5)), QColor(Qt::black)) << x;
    // 50 Hz minor ticks reach a quarter of the height only.
    EXPECT_EQ(QColor(img.pixel(25, 3)), QColor(Qt::black));
    EXPECT_EQ(QColor(img.pixel(25, 9)), QColor(Qt::white));
}

TEST(TrxLayoutTest, HeightsWithTheirLimits)
{
    struct Case {
        int panel, spectrum, waterfall, scale;
    } cases[] = {{300, 89, 179, 32}, {100, 25, 50, 25}, {1000, 200, 768, 32}, {40, 16, 8, 16}};
    for (const Case &c : cases) {
        TrxLayout l = Trx_Layout(c.panel);
        EXPECT_EQ(l.scale, c.scale) << c.panel;
        EXPECT_EQ(l.spectrum, c.spectrum) << c.panel;
        EXPECT_EQ(l.waterfall, c.waterfall) << c.panel;
    }
}

TEST(TrxVfo, ParseTable)
{
    struct Case {
        const char *text;
        int caret;
        double value, step;
    } cases[] = {
        {"  7.07400 MHz", 6, 7074000, 1000},  // caret left of the 1-kHz digit
        {"  7.07400 MHz", 2, 7074000, 1e6},   // left of the MHz digit
        {"  7.07400 MHz", 9, 7074000, 10},    // after the last digit
        {"7M074", 0, 7074000, 1e6},
        {"7M074", 2, 7074000, 1e5},
        {"14.2", 0, 14.2, 10},     // the tens digit
        {"7030k", 1, 7030000, 100000},
        {"-5", 0, -5, 1},          // the caret before the sign: the digit after it
        {"  144.300.000 MHz", 0, 144300000, 1e8}, // a second "." is ignored
        {"abc", 0, 0, 1},
        {"", 0, 0, 1},
    };
    for (const Case &c : cases) {
        double step = -1;
        double v = Trx_ParseVfo(c.text, c.caret, &step);
        EXPECT_NEAR(v, c.value, 1e-6) << c.text;
        EXPECT_NEAR(step, c.step, 1e-9) << c.text << " caret " << c.caret;
    }
}

TEST(TrxVfo, UpOnTheKilohertzDigitKeepsTheCaret)
{
    char text[32];
    Trx_FormatVfo(7074000, text, sizeof text);
    EXPECT_STREQ(text, "   7.07400 MHz");
    int caret = (int)(strchr(text, '4') - text); // just left of the 1-kHz digit
    double step;
    double v = Trx_ParseVfo(text, caret, &step);
    Trx_FormatVfo(v + step, text, sizeof text);
    EXPECT_STREQ(text, "   7.07500 MHz");
    EXPECT_EQ(text[caret], '5');
    Trx_FormatVfo(144300000, text, sizeof text);
    EXPECT_STREQ(text, " 144.30000 MHz");
}

TEST(TrxSMeter, TextTable)
{
    struct Case {
        int db;
        const char *text;
    } cases[] = {{-1, "S -"}, {0, "S0"}, {5, "S0"}, {6, "S1"}, {53, "S8"}, {54, "S9"}, {55, "S9+1 dB"}, {114, "S9+60 dB"}};
    for (const Case &c : cases) {
        char t[24];
        Trx_FormatSMeter(c.db, t, sizeof t);
        EXPECT_STREQ(t, c.text) << c.db;
    }
}

TEST(TrxModes, ListLookup)
{
    EXPECT_EQ(kTrxModeCount, 11);
    EXPECT_STREQ(kTrxModes[Trx_ModeIndex(0x18)].name, "CW"); // PSK reverse is not in the list
    EXPECT_STREQ(kTrxModes[Trx_ModeIndex(0x31)].name, "CWRN");
    EXPECT_EQ(Trx_ModeCode("USB"), 0x03);
    EXPECT_EQ(Trx_ModeCode("PKT"), -1);
    for (int i = 0; i < kTrxModeCount; ++i)
        for (int j = i + 1; j < kTrxModeCount; ++j) {
            EXPECT_NE(kTrxModes[i].code, kTrxModes[j].code);
            EXPECT_STRNE(kTrxModes[i].name, kTrxModes[j].name);
        }
}

TEST(TrxIcon, IcoFileLayout)
{
    QImage icon(32, 32, QImage::Format_RGB32);
    icon.fill(qRgb(10, 20, 30));
    icon.setPixel(0, 31, qRgb(200, 100, 50)); // bottom-left: the first pixel written
    uint8_t buf[TRX_ICON_BUFFER];
    int n = Trx_IconToIco(icon, buf, sizeof buf);
    const int data = (96 + 4) * 32 + 40;
    ASSERT_EQ(n, 22 + data);
    auto u16 = [&](int o) { return buf[o] | buf[o + 1] << 8; };
    auto u32 = [&](int o) { return u16(o) | u16(o + 2) << 16; };
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    EXPECT_EQ(u16(4), 1);
    EXPECT_EQ(buf[6], 32);
    EXPECT_EQ(buf[7], 32);
    EXPECT_EQ(u16(10), 1);
    EXPECT_EQ(u16(12), 24);
    EXPECT_EQ(u32(14), data);
    EXPECT_EQ(u32(18), 22);
    EXPECT_EQ(u32(22), 40);
    EXPECT_EQ(u32(26), 32);
    EXPECT_EQ(u32(30), 64);
    EXPECT_EQ(buf[62], 50); // blue, green, red of the bottom-left pixel
    EXPECT_EQ(buf[63], 100);
    EXPECT_EQ(buf[64], 200);
    EXPECT_EQ(buf[65], 30);
    // Qt reads it back as the same picture.
    QImage back;
    ASSERT_TRUE(back.loadFromData(buf, n, "ICO"));
    EXPECT_EQ(back.size(), QSize(32, 32));
    EXPECT_EQ(QColor(back.pixel(0, 31)), QColor(200, 100, 50));
    QImage big(128, 128, QImage::Format_RGB32);
    EXPECT_EQ(Trx_IconToIco(big, buf, sizeof buf), 0); // does not fit into 8192 bytes
}

} // namespace

// A click on the spectrum or the waterfall tunes to the frequency under the
// pointer: the middle of the pixel column, back to the same column.
TEST(TrxClick, PixelToFrequencyAndBack)
{
    TrxDisplay d;
    d.low_hz = 7049000;
    d.high_hz = 7099000; // 50 kHz over 500 pixels: 100 Hz a pixel
    const struct {
        int x, width;
        double hz;
    } cases[] = {
        {0, 500, 7049050}, {250, 500, 7074050}, {499, 500, 7098950},
        {-1, 500, 0}, {500, 500, 0}, {10, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Trx_PixelToFreq(&d, c.x, c.width), c.hz) << c.x;
        if (c.hz > 0) {
            EXPECT_EQ(Trx_FreqToPixel(&d, c.hz, c.width), c.x) << c.x;
        }
    }
    d.high_hz = d.low_hz; // no range yet: a click tunes nowhere
    EXPECT_EQ(Trx_PixelToFreq(&d, 10, 500), 0);
}

TEST(TrxClick, TabTitleShowsOnlyWhatTheRadioReported)
{
    const struct {
        double hz;
        const char *mode, *title;
    } cases[] = {
        {7074000, "CW", "TRX 7.07400 CW"}, {14025500, "", "TRX 14.02550"}, {0, "CW", "TRX"}, {-1, "USB", "TRX"},
    };
    for (const auto &c : cases) {
        char t[40];
        Trx_TabTitle(c.hz, c.mode, t, sizeof t);
        EXPECT_STREQ(t, c.title);
    }
}
