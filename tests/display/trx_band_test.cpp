// The TRX pictures with a band on them, as a radio's scope shows it: a noise
// floor with random spread and signals of several strengths. The floor must
// read dark and the signals stand out whatever level the radio puts the floor
// at, in both schemes; the frequency labels of the spectrum graph and of the
// scale share one format and never overlap or get cut, at small and large widths.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QRegularExpression>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "display/trx_display.h"
#include "display_test_util.h"

namespace {

constexpr int kBins = 475;
constexpr double kLow = 7049000, kSpacing = 50000.0 / (kBins - 1);

struct Carrier {
    int bin;
    float above; // level above the floor
};
const Carrier kCarriers[] = {{60, 60}, {200, 30}, {330, 15}};

// One sweep: gaussian noise around floor, carriers three bins wide.
std::vector<float> Sweep(std::mt19937 &rng, float floor)
{
    std::normal_distribution<float> noise(floor, 4.0f);
    std::vector<float> v(kBins);
    for (float &x : v)
        x = std::max(0.0f, noise(rng));
    for (const Carrier &c : kCarriers)
        for (int b = c.bin - 1; b <= c.bin + 1; ++b)
            v[b] = floor + c.above - (b == c.bin ? 0.0f : 6.0f);
    return v;
}

double Luma(QRgb p) { return 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p); }

// Mean brightness of the columns around frequency bin (or of the floor: all
// columns at least 12 bins from every carrier when bin < 0).
double MeanLuma(const QImage &img, const TrxDisplay &d, int bin)
{
    double sum = 0;
    int n = 0;
    for (int x = 0; x < img.width(); ++x) {
        const double f = d.low_hz + x * (d.high_hz - d.low_hz) / img.width();
        const double b = (f - kLow) / kSpacing;
        bool take;
        if (bin >= 0) {
            take = std::fabs(b - bin) < 0.5;
        } else {
            take = true;
            for (const Carrier &c : kCarriers)
                take = take && std::fabs(b - c.bin) > 12;
        }
        if (!take)
            continue;
        for (int y = 0; y < img.height(); ++y, ++n)
            sum += Luma(img.pixel(x, y));
    }
    return n ? sum / n : -1;
}

TEST(TrxBand, FloorIsDarkAndSignalsStandOutAtEveryFloorLevelInBothSchemes)
{
    struct Case {
        float floor;
        int width;
    } cases[] = {{15, 600}, {40, 600}, {70, 1280}, {100, 1280}};
    for (int scheme : {0, 1})
        for (const Case &c : cases) {
            TrxDisplay d;
            d.colour_scheme = scheme;
            d.low_hz = kLow;
            d.high_hz = kLow + (kBins - 1) * kSpacing;
            QImage img(c.width, 80, QImage::Format_RGB32);
            std::mt19937 rng(1234);
            std::vector<std::vector<float>> sweeps;
            for (int i = 0; i < img.height() + 20; ++i) {
                std::vector<float> s = Sweep(rng, c.floor);
                TrxSpectrumView v{s.data(), kBins, kLow, kSpacing};
                ASSERT_EQ(Trx_DrawWaterfall(&d, &img, &v, 1), 1);
            }
            const double floor = MeanLuma(img, d, -1);
            const double strong = MeanLuma(img, d, kCarriers[0].bin);
            const double middle = MeanLuma(img, d, kCarriers[1].bin);
            const double weak = MeanLuma(img, d, kCarriers[2].bin);
            const std::string what = "scheme " + std::to_string(scheme) + ", floor " + std::to_string((int)c.floor) +
                                     ", width " + std::to_string(c.width);
            if (scheme == 1 && c.floor == 40)
                SaveScreenshot(img, "waterfall_band");
            EXPECT_LT(floor, 40) << what << ": the floor is dark";
            EXPECT_GT(strong, 200) << what;
            EXPECT_GT(middle, floor + 80) << what;
            EXPECT_GT(weak, floor + 30) << what << ": even the weak carrier shows";
            EXPECT_GT(strong, middle) << what;
            EXPECT_GT(middle, weak) << what;
        }
}

TEST(TrxBand, UserReferenceAndRangeMoveTheLevels)
{
    TrxDisplay d;
    std::vector<float> s(kBins, 30.0f);
    TrxSpectrumView v{s.data(), kBins, kLow, kSpacing};
    Trx_LearnFloor(&d, &v);
    float ref, range;
    Trx_LevelRange(&d, &ref, &range);
    const int automatic = Trx_Level(&d, 60);
    d.ref_offset = 20; // black 20 units higher: the same signal darker
    EXPECT_LT(Trx_Level(&d, 60), automatic);
    d.ref_offset = 0;
    d.user_range = 120; // a wider range: darker too
    EXPECT_LT(Trx_Level(&d, 60), automatic);
    d.user_range = 10;
    EXPECT_EQ(Trx_Level(&d, ref + 10), 255);
    EXPECT_EQ(Trx_Level(&d, ref), 0);
}

// The text of a label of the spectrum graph and the scale: MHz, three decimals.
const QRegularExpression kLabelFormat(QStringLiteral("^[0-9]+\\.[0-9]{3}$"));

int Advance(const char *text, void *fm)
{
    return static_cast<QFontMetrics *>(fm)->horizontalAdvance(QString::fromLatin1(text));
}

TEST(TrxBand, FrequencyLabelsOneFormatNoOverlapNoneCut)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(11);
    QFontMetrics fm(font);
    struct Case {
        double low, span;
    } ranges[] = {{7049000, 50000}, {7071500, 5000}, {14000000, 200000}, {3500000, 1000000}, {144290000, 20000}};
    for (int width : {600, 1280, 1920})
        for (const Case &r : ranges) {
            TrxDisplay d;
            d.low_hz = r.low;
            d.high_hz = r.low + r.span;
            TrxLabel labels[64];
            const int n = Trx_FrequencyLabels(&d, width, Advance, &fm, labels, 64);
            const std::string what = std::to_string(width) + " px, " + std::to_string((int)r.span) + " Hz";
            EXPECT_GE(n, 2) << what;
            for (int i = 0; i < n; ++i) {
                const TrxLabel &l = labels[i];
                EXPECT_TRUE(kLabelFormat.match(QString::fromLatin1(l.text)).hasMatch()) << what << ": " << l.text;
                EXPECT_GE(l.left, 0) << what << ": " << l.text << " cut at the left";
                EXPECT_LE(l.left + l.width, width) << what << ": " << l.text << " cut at the right";
                EXPECT_EQ(l.width, fm.horizontalAdvance(QString::fromLatin1(l.text)));
                if (i > 0) {
                    EXPECT_GT(l.left, labels[i - 1].left + labels[i - 1].width) << what << ": " << l.text;
                }
                // The label names the frequency at its tick.
                const double f = d.low_hz + l.x * (d.high_hz - d.low_hz) / width;
                EXPECT_NEAR(std::atof(l.text) * 1e6, f, (d.high_hz - d.low_hz) / width + 1) << what << ": " << l.text;
            }
        }
}

// Pixels of the text colour lie only inside the frequency labels' boxes in
// the label row, and only in the level labels' column below it: the two
// kinds of label never meet, and no label text runs under the trace.
TEST(TrxBand, SpectrumAndScaleLabelsDoNotCollideInBothSchemes)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(11);
    QFontMetrics fm(font);
    for (int scheme : {0, 1})
        for (QSize size : {QSize(590, 90), QSize(1270, 200)}) {
            TrxDisplay d;
            d.colour_scheme = scheme;
            d.low_hz = kLow;
            d.high_hz = kLow + (kBins - 1) * kSpacing;
            std::mt19937 rng(99);
            std::vector<float> s = Sweep(rng, 30);
            TrxSpectrumView v{s.data(), kBins, kLow, kSpacing};
            for (int i = 0; i < 30; ++i)
                Trx_LearnFloor(&d, &v);
            QImage img(size, QImage::Format_RGB32);
            ASSERT_EQ(Trx_DrawSpectrum(&d, &img, nullptr, 0), 1);
            QImage scale(size.width(), 20, QImage::Format_RGB32);
            ASSERT_EQ(Trx_DrawScale(&d, &scale), 1);
            SaveScreenshot(img, scheme ? "spectrum_labels_dark" : "spectrum_labels_default");
            TrxLabel labels[64];
            const int n = Trx_FrequencyLabels(&d, size.width(), Advance, &fm, labels, 64);
            ASSERT_GE(n, 2);
            const int band = 2 + fm.height();
            int widest_level = fm.horizontalAdvance(QStringLiteral("-100 dB")) + 6;
            auto inLabel = [&](int x) {
                for (int i = 0; i < n; ++i)
                    if (x >= labels[i].left - 1 && x <= labels[i].left + labels[i].width)
                        return true;
                return false;
            };
            // Text: nearer the pen than the grey grid lines (anti-aliased edges aside).
            auto isText = [&](QRgb p) { return scheme ? qGray(p) > 170 : qGray(p) < 50; };
            int text_pixels = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    if (!isText(img.pixel(x, y)))
                        continue;
                    ++text_pixels;
                    if (y < band)
                        ASSERT_TRUE(inLabel(x)) << "text at " << x << "," << y << " outside the frequency labels";
                    else
                        ASSERT_GE(x, img.width() - widest_level) << "text at " << x << "," << y;
                }
            EXPECT_GT(text_pixels, 20 * n);
            // The scale's labels: the same boxes, inside the picture.
            int scale_text = 0;
            for (int y = 0; y < scale.height(); ++y)
                for (int x = 0; x < scale.width(); ++x)
                    if (isText(scale.pixel(x, y)) && y >= scale.height() / 2) {
                        ++scale_text;
                        ASSERT_TRUE(inLabel(x)) << "scale text at " << x << "," << y;
                    }
            EXPECT_GT(scale_text, 20 * n);
        }
}

TEST(TrxBand, ResizingKeepsTheHistory)
{
    TrxDisplay d;
    d.low_hz = kLow;
    d.high_hz = kLow + (kBins - 1) * kSpacing;
    QImage img(400, 60, QImage::Format_RGB32);
    std::mt19937 rng(5);
    for (int i = 0; i < 60; ++i) {
        std::vector<float> s = Sweep(rng, 30);
        TrxSpectrumView v{s.data(), kBins, kLow, kSpacing};
        Trx_DrawWaterfall(&d, &img, &v, 1);
    }
    const double strong = MeanLuma(img, d, kCarriers[0].bin);
    struct Size {
        int w, h;
    } sizes[] = {{800, 100}, {300, 40}, {400, 60}};
    for (const Size &s : sizes) {
        QImage bigger = Trx_ResizeWaterfall(img, QSize(s.w, s.h), Qt::black);
        ASSERT_EQ(bigger.size(), QSize(s.w, s.h));
        const QImage kept = bigger.copy(0, 0, s.w, std::min(s.h, img.height()));
        EXPECT_NEAR(MeanLuma(kept, d, kCarriers[0].bin), strong, 40) << s.w << "x" << s.h;
        EXPECT_LT(MeanLuma(kept, d, -1), 40) << s.w << "x" << s.h;
        if (s.h > img.height()) {
            EXPECT_EQ(QColor(bigger.pixel(s.w / 2, s.h - 1)), QColor(Qt::black)) << "no history there yet";
        }
    }
}

} // namespace
