// The TRX tab's pictures and tuning helpers (see trx_display.h).
#include "display/trx_display.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "text/text.h"

// Hertz as MHz with five decimals ("7.07400"), in integer arithmetic of 10 Hz
// units: "%f" would follow the desktop's locale ("7,07400").
static void FormatMHz5(double hz, char *out, int size)
{
    // Rounding comes before the split, so a carry reaches the whole megahertz: 6999996 Hz gives
    // 700000 units and "7.00000". The sign is taken off here and printed separately, because a
    // value between -1 MHz and 0 has a whole part of 0 that could not carry it.
    long long v = std::llround(std::fabs(hz) / 10.0);
    TextWindow t = Text_Window(out, (size_t)size);
    Text_Format(&t, "%s%lld.%05lld", hz < 0 ? "-" : "", v / 100000, v % 100000);
}

// ------------------------------------------------------------------ palette

struct PaletteRow {
    int level, r, g, b;
};
// Levels must rise from row to row, start at 0 and end at 255: the search in Trx_HeatPalette has
// no bounds check of its own and relies on the last row to stop it.
static const PaletteRow kHeatRows[] = {
    {0, 4, 4, 9},       {32, 3, 3, 77},      {64, 25, 3, 106},   {96, 85, 3, 106},
    {128, 140, 39, 82}, {160, 197, 110, 27}, {192, 254, 168, 4}, {224, 252, 224, 4},
    {240, 252, 246, 123}, {255, 253, 254, 254},
};

QRgb Trx_HeatPalette(int level)
{
    if (level <= 0)
        return qRgb(kHeatRows[0].r, kHeatRows[0].g, kHeatRows[0].b);
    if (level >= 255)
        return qRgb(253, 254, 254);
    int i = 0;
    // Only levels 1 to 254 get here, so the 255 row ends the loop at the latest and i + 1 stays
    // inside the table. A level equal to a row's own ends up as the upper end of its interval: 32
    // gives i = 0 and t = span, which yields row 32 unchanged.
    while (kHeatRows[i + 1].level < level)
        ++i;
    const PaletteRow &a = kHeatRows[i], &b = kHeatRows[i + 1];
    int span = b.level - a.level, t = level - a.level;
    // Rounded linear interpolation: exact at both defining rows.
    auto mix = [&](int u, int v) { return (u * (span - t) + v * t + span / 2) / span; };
    // Level 48 lies between rows 32 and 64, with span 32 and t 16: red is (3 * 16 + 25 * 16 + 16)
    // / 32 = 14 and blue (77 * 16 + 106 * 16 + 16) / 32 = 92.
    return qRgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

// -------------------------------------------------------------- grid steps

void Trx_FindSteps(double x, double *major, double *minor)
{
    double c = 1.0;
    // Brings x down to at most 1000 by powers of ten, so one table serves every larger range; c
    // scales the chosen steps back up. For x = 4000, c is 10 and b is 400, the row for 500
    // matches, and the steps are 5000 and 1000.
    while (x / c > 1000.0)
        c *= 10.0;
    double b = x / c;
    static const double kSteps[][3] = {
        {1, 1, 0.25},     {2, 2, 0.5},      {5, 5, 1},       {10, 10, 2.5},    {25, 25, 5},
        {50, 50, 10},     {100, 100, 25},   {250, 250, 50},  {500, 500, 100},
    };
    // These stay in force when b is above 500 and no row matches. As each row's major step is at
    // least its limit, the major step is never smaller than x.
    double mj = 1000, mn = 100;
    for (const auto &s : kSteps) {
        if (b <= s[0]) {
            mj = s[1];
            mn = s[2];
            break;
        }
    }
    *major = c * mj;
    *minor = c * mn;
}

int Trx_FreqToPixel(const TrxDisplay *d, double f, int width)
{
    double span = d->high_hz - d->low_hz;
    if (span <= 0)
        return -1;
    // Truncation goes toward zero, so a frequency less than one pixel below the low edge still
    // lands on column 0. The limits are tested while x is still a double, which keeps a far-off
    // frequency from overflowing the int conversion.
    double x = std::trunc((f - d->low_hz) * width / span);
    if (x < -1)
        return -1;
    if (x > width)
        return width;
    return (int)x;
}

int Trx_ColumnValues(const TrxDisplay *d, const TrxSpectrumView *s, int width, float *values, uint8_t *has)
{
    // Cleared before the checks, so an early return leaves every column marked as empty. Entries
    // of values whose has is 0 are not written and must not be read.
    memset(has, 0, (size_t)width);
    if (!s || !s->bins || s->count <= 0 || width <= 0)
        return 0;
    double span = d->high_hz - d->low_hz;
    // A spacing of zero or less gives a factor of 0, which maps every column to bin 0 instead of
    // dividing by zero.
    double inv = s->bin_spacing_hz > 0 ? 1.0 / s->bin_spacing_hz : 0.0;
    int count = s->count > TRX_MAX_BINS ? TRX_MAX_BINS : s->count;
    int prev_bin = -1, with_value = 0;
    float prev_value = 0;
    for (int x = 0; x < width; ++x) {
        double f = d->low_hz + x * span / width;
        // Nearest bin; floor keeps columns left of the first bin out of it.
        int bin = (int)std::floor((f - s->first_bin_hz) * inv + 0.5);
        if (bin < 0 || bin >= count) {
            // The out-of-range bin is remembered too, so the first column inside the spectrum
            // starts from its own bin and does not gather bins from outside.
            prev_bin = bin;
            continue;
        }
        float v;
        if (bin == prev_bin) {
            v = prev_value;
        } else {
            // When there are more bins than columns, the skipped ones are included so that a
            // narrow peak is not lost: if the last column had bin 3 and this one has bin 7, the
            // maximum of bins 4 to 7 is taken. With no earlier valid bin, only the column's own
            // bin counts.
            int from = prev_bin + 1 > 0 && prev_bin < bin ? prev_bin + 1 : bin;
            v = s->bins[from];
            for (int b = from + 1; b <= bin; ++b)
                v = s->bins[b] > v ? s->bins[b] : v;
        }
        values[x] = v;
        has[x] = 1;
        prev_bin = bin;
        prev_value = v;
        ++with_value;
    }
    return with_value;
}

void Trx_SetSchemeColours(TrxDisplay *d)
{
    int dark = d->colour_scheme == 1;
    d->background = dark ? QColor(Qt::black) : QColor(Qt::white);
    d->pen = dark ? QColor(Qt::white) : QColor(Qt::black);
    d->grid = QColor(96, 96, 96);
    d->trace = dark ? QColor(192, 192, 255) : QColor(0, 0, 255);
}

// ------------------------------------------------------ reference and range

void Trx_LearnFloor(TrxDisplay *d, const TrxSpectrumView *s)
{
    if (!s || !s->bins || s->count < 8)
        return;
    float v[TRX_MAX_BINS];
    const int n = s->count > TRX_MAX_BINS ? TRX_MAX_BINS : s->count;
    memcpy(v, s->bins, sizeof(float) * (size_t)n);
    // Most bins of a band are noise: the median is the floor, even with a
    // few strong signals, and its distance to the 10th percentile its spread.
    std::nth_element(v, v + n / 2, v + n);
    const float median = v[n / 2];
    std::nth_element(v, v + n / 10, v + n / 2);
    const float spread = median - v[n / 10];
    if (d->floor_level < 0) {
        d->floor_level = median;
        d->floor_spread = spread;
    } else { // a few seconds to follow a new band, calm against one odd sweep
        d->floor_level += 0.1f * (median - d->floor_level);
        d->floor_spread += 0.1f * (spread - d->floor_spread);
    }
}

void Trx_LevelRange(const TrxDisplay *d, float *reference, float *range)
{
    float ref = 0, r = 100;
    if (d->floor_level >= 0) {
        // Black a little below the floor so the floor shows as dark texture;
        // the range leaves room for signals far above it.
        const float spread = d->floor_spread < 1 ? 1 : d->floor_spread;
        ref = d->floor_level - 2 * spread;
        r = std::clamp(10 * spread, 30.0f, 120.0f);
    }
    ref += (float)std::clamp(d->ref_offset, -60, 60);
    if (d->user_range > 0)
        r = (float)std::clamp(d->user_range, 10, 160);
    *reference = ref;
    *range = r;
}

int Trx_Level(const TrxDisplay *d, float value)
{
    float ref, range;
    Trx_LevelRange(d, &ref, &range);
    const int level = (int)std::lround((value - ref) * 255.0f / range);
    return level < 0 ? 0 : level > 255 ? 255 : level;
}

// -------------------------------------------------------- frequency labels

void Trx_FormatMHz3(double hz, char *out, int size)
{
    long long v = std::llround(std::fabs(hz) / 1000.0);
    TextWindow t = Text_Window(out, (size_t)size);
    Text_Format(&t, "%s%lld.%03lld", hz < 0 ? "-" : "", v / 1000, v % 1000);
}

int Trx_FrequencyLabels(const TrxDisplay *d, int width, int (*advance)(const char *, void *), void *ctx,
                        TrxLabel *out, int max)
{
    const double span = d->high_hz - d->low_hz;
    if (span <= 0 || width <= 0 || max <= 0)
        return 0;
    // Labels on whole kilohertz only (three decimals of MHz), on major grid
    // lines, at the smallest 1-2-5 step whose labels keep half a label apart.
    double major, minor;
    Trx_FindSteps(span * 80.0 / width, &major, &minor);
    static const double kSteps[] = {1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6, 2e6, 5e6, 1e7};
    char probe[16];
    Trx_FormatMHz3(d->high_hz, probe, sizeof probe);
    const int widest = advance(probe, ctx) + 2;
    double step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
    const bool major_fits = std::fmod(major, 1e3) < 1e-6 && major * width / span >= widest * 1.5;
    if (major_fits)
        step = major;
    else
        for (double st : kSteps)
            if (std::fmod(st, major) < 1e-6 && st * width / span >= widest * 1.5) {
                step = st;
                break;
            }
    int n = 0, prev_right = -1000000;
    for (double f = std::ceil(d->low_hz / step) * step; f < d->high_hz && n < max; f += step) {
        TrxLabel &l = out[n];
        l.x = Trx_FreqToPixel(d, f, width);
        Trx_FormatMHz3(f, l.text, sizeof l.text);
        l.width = advance(l.text, ctx);
        l.left = l.x - l.width / 2;
        if (l.left < 0 || l.left + l.width > width || l.left <= prev_right + 3)
            continue; // cut by an edge, or too close to the one before
        prev_right = l.left + l.width;
        ++n;
    }
    return n;
}

static int AdvanceOf(const char *text, void *fm)
{
    return static_cast<const QFontMetrics *>(fm)->horizontalAdvance(QString::fromLatin1(text));
}

QImage Trx_ResizeWaterfall(const QImage &old, QSize size, QColor background)
{
    QImage img(size.width() > 0 ? size.width() : 1, size.height() > 0 ? size.height() : 1, QImage::Format_RGB32);
    img.fill(background);
    if (old.isNull() || old.width() <= 0)
        return img;
    const int rows = std::min(old.height(), img.height());
    QPainter p(&img);
    // Rows keep their height (the time they stand for); columns follow the width.
    p.drawImage(QRect(0, 0, img.width(), rows), old, QRect(0, 0, old.width(), rows));
    return img;
}

static int Usable(TrxDisplay *d, const QImage *image)
{
    // The waterfall writes its rows as QRgb values straight into the scan lines, which needs
    // exactly this 32-bit layout.
    if (image->format() != QImage::Format_RGB32 || image->width() <= 0 || image->height() <= 0)
        return 0;
    if (d->high_hz - d->low_hz <= 0)
        return 0;
    // Besides checking, a successful call refreshes the record's colours, so the drawing functions
    // must call this before they use background, pen, grid or trace.
    Trx_SetSchemeColours(d);
    return 1;
}

static QFont ArialPt8()
{
    QFont f("Arial");
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11); // 8 points at 96 dpi
    return f;
}

// ---------------------------------------------------------------- waterfall

int Trx_DrawWaterfall(TrxDisplay *d, QImage *image, const TrxSpectrumView *spectra, int n)
{
    if (!Usable(d, image))
        return 0;
    const int w = image->width(), h = image->height();
    if (d->waterfall_clear) {
        image->fill(d->background);
        d->waterfall_clear = 0;
    }
    if (n < 1) {
        d->waterfall_redraw = 0;
        return 1;
    }
    if (n > h)
        n = h;
    const qsizetype bpl = image->bytesPerLine();
    if (n < h) // scroll down by n rows, bottom first
        memmove(image->scanLine(n), image->scanLine(0), (size_t)(bpl * (h - n)));
    float values[4096];
    uint8_t has[4096];
    int cw = w > 4096 ? 4096 : w;
    for (int r = n - 1; r >= 0; --r) { // oldest first: the floor is learnt in time order
        Trx_LearnFloor(d, &spectra[r]);
        QRgb *row = reinterpret_cast<QRgb *>(image->scanLine(r));
        Trx_ColumnValues(d, &spectra[r], cw, values, has);
        for (int x = 0; x < w; ++x)
            row[x] = x < cw && has[x] ? Trx_HeatPalette(Trx_Level(d, values[x])) : qRgb(0, 0, 0);
    }
    d->waterfall_redraw = 0;
    return 1;
}

// ----------------------------------------------------------------- spectrum

int Trx_DrawSpectrum(TrxDisplay *d, QImage *image, const TrxSpectrumView *newest, double vfo_hz)
{
    if (!Usable(d, image))
        return 0;
    const int w = image->width(), h = image->height();
    image->fill(d->background);
    QPainter p(image);
    p.setFont(ArialPt8());
    QFontMetrics fm(p.font());
    const int th = fm.height();
    p.setPen(d->grid);
    // The vertical axis follows the waterfall's reference and range: the
    // floor sits near the bottom, the strongest signals near the top.
    float ref, lrange;
    Trx_LevelRange(d, &ref, &lrange);
    d->amplitude_min = ref - lrange * 0.05f;
    d->amplitude_max = ref + lrange * 1.15f;
    const float range = d->amplitude_max - d->amplitude_min;

    // Frequency grid with labels at the top, as on the frequency scale.
    double major, minor;
    Trx_FindSteps(w > 0 ? (d->high_hz - d->low_hz) * 80.0 / w : 1000.0, &major, &minor);
    double f = d->low_hz - std::fmod(d->low_hz, major);
    for (int i = 0; i < 100 && f < d->high_hz; ++i, f += major) {
        int x = Trx_FreqToPixel(d, f, w);
        p.drawLine(x, 0, x, h - 1);
    }
    TrxLabel labels[64];
    const int nl = Trx_FrequencyLabels(d, w, AdvanceOf, &fm, labels, 64);
    const int label_band = 2 + th; // the frequency labels' row; the level labels stay below it

    // Level grid every 10 units (20 when crowded); the labels at the right
    // edge on the background, below the frequency labels, never one over
    // another, drawn after the trace so the trace never hides them.
    const int grid = range > 0 && th * range / h > 8 ? 20 : 10;
    struct LevelLabel {
        QRect r;
        char text[16];
    } level_labels[32];
    int nlevel = 0;
    QRect prev_label;
    for (int s = (int)std::ceil(d->amplitude_min / grid) * grid; range > 0 && s <= d->amplitude_max; s += grid) {
        int y = h - 1 - (int)std::trunc((s - d->amplitude_min) * h / range);
        p.setPen(d->grid);
        p.drawLine(0, y, w - 1, y);
        if (nlevel >= 32)
            continue;
        LevelLabel &l = level_labels[nlevel];
        TextWindow t = Text_Window(l.text);
        Text_Format(&t, "%d dB", s);
        const int tw = fm.horizontalAdvance(QString::fromLatin1(l.text));
        l.r = QRect(w - tw - 4, y - th / 2, tw + 2, th);
        if (l.r.top() < label_band || l.r.bottom() >= h || (!prev_label.isNull() && l.r.intersects(prev_label.adjusted(0, -1, 0, 1))))
            continue;
        prev_label = l.r;
        ++nlevel;
    }

    // VFO marker: an orange line with a small triangle at the top.
    if (vfo_hz > 0 && vfo_hz >= d->low_hz && vfo_hz < d->high_hz) {
        int x = Trx_FreqToPixel(d, vfo_hz, w);
        QColor orange(255, 192, 0);
        p.setPen(orange);
        p.drawLine(x, 0, x, h - 1);
        p.setBrush(orange);
        QPoint tri[3] = {{x - 4, 0}, {x + 4, 0}, {x, 4}};
        p.drawPolygon(tri, 3);
        p.setBrush(Qt::NoBrush);
    }

    // The trace of the newest spectrum.
    if (newest && range > 0) {
        float values[4096];
        uint8_t has[4096];
        int cw = w > 4096 ? 4096 : w;
        Trx_ColumnValues(d, newest, cw, values, has);
        QPolygon poly;
        for (int x = 0; x < cw; ++x) {
            if (!has[x])
                continue;
            float a = (values[x] - d->amplitude_min) * h / range;
            poly << QPoint(x, h - 1 - (int)std::trunc(a > 0 ? a : 0));
        }
        p.setPen(d->trace);
        p.drawPolyline(poly);
    }
    p.setPen(d->pen);
    for (int i = 0; i < nlevel; ++i) {
        p.fillRect(level_labels[i].r, d->background);
        p.drawText(level_labels[i].r, Qt::AlignCenter, QString::fromLatin1(level_labels[i].text));
    }
    for (int i = 0; i < nl; ++i) {
        QRect r(labels[i].left, 2, labels[i].width, th);
        p.fillRect(r, d->background);
        p.drawText(r, Qt::AlignCenter, QString::fromLatin1(labels[i].text));
    }
    p.end();
    d->spectrum_redraw = 0;
    return 1;
}

// -------------------------------------------------------------------- scale

int Trx_DrawScale(TrxDisplay *d, QImage *image)
{
    if (!Usable(d, image))
        return 0;
    const int w = image->width(), h = image->height();
    d->last_scale_low = d->low_hz;
    d->last_scale_high = d->high_hz;
    image->fill(d->background);
    QPainter p(image);
    p.setFont(ArialPt8());
    QFontMetrics fm(p.font());
    p.setPen(d->pen);
    double major, minor;
    Trx_FindSteps(w > 0 ? (d->high_hz - d->low_hz) * 80.0 / w : 1000.0, &major, &minor);

    const int th = fm.height();
    const int label_top = h - th > h / 2 ? h / 2 : std::max(0, h - th); // the labels stay inside
    double f = d->low_hz - std::fmod(d->low_hz, major);
    for (int i = 0; i < 1000 && f < d->high_hz; ++i, f += major) {
        int x = Trx_FreqToPixel(d, f, w);
        if (x > 0 && x < w - 1)
            p.drawLine(x, 0, x, std::max(h / 4, label_top - 1));
    }
    TrxLabel labels[64];
    const int nl = Trx_FrequencyLabels(d, w, AdvanceOf, &fm, labels, 64);
    for (int i = 0; i < nl; ++i)
        p.drawText(QRect(labels[i].left, label_top, labels[i].width, th), Qt::AlignCenter,
                   QString::fromLatin1(labels[i].text));
    f = d->low_hz - std::fmod(d->low_hz, minor);
    for (int i = 0; i < 5000 && f < d->high_hz; ++i, f += minor) {
        int x = Trx_FreqToPixel(d, f, w);
        if (x > 0 && x < w - 1)
            p.drawLine(x, 0, x, h / 4);
    }
    p.end();
    d->scale_redraw = 0;
    return 1;
}

// ------------------------------------------------------------------- layout

TrxLayout Trx_Layout(int panel_height)
{
    auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
    TrxLayout l;
    // The scale is sized first, the spectrum gets a third of what remains and the waterfall the
    // rest: 400 pixels give 32, 122 and 246. The minimum heights win in a tiny panel: 20 pixels
    // give 16, 16 and 0, together more than the panel has.
    l.scale = clamp(panel_height / 4, 16, 32);
    l.spectrum = clamp((panel_height - l.scale) / 3, 16, 200);
    l.waterfall = panel_height - l.scale - l.spectrum;
    if (l.waterfall < 0)
        l.waterfall = 0;
    return l;
}

// ---------------------------------------------------------------- VFO field

static int UnitExponent(char c)
{
    // Case matters, since 'M' is 6 and 'm' is -3. 99 marks a character that is no unit.
    switch (c) {
    case 'G': return 9;
    case 'M': return 6;
    case 'k': return 3;
    case 'm': return -3;
    case 'u': return -6;
    default: return 99;
    }
}

double Trx_ParseVfo(const char *text, int caret, double *step)
{
    const char *p = text;
    while (*p == ' ')
        ++p;
    int negative = 0;
    if (*p == '-') {
        negative = 1;
        ++p;
    }
    double mantissa = 0;
    int frac = 0, unit = 0, seen_point = 0, seen_unit = 0, digits = 0;
    // Digits collect in one whole number while frac counts those after the point or the unit.
    // "7.074M" and "7M074" both give mantissa 7074, frac 3 and unit 6, so 7074 * 10^3 = 7074000.
    // Only the first point and the first unit letter count; later ones are skipped like any other
    // character.
    for (; *p; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (digits < 18) { // more digits than a double holds are ignored
                mantissa = mantissa * 10 + (c - '0');
                if (seen_point || seen_unit)
                    ++frac;
            }
            ++digits;
        } else if (c == '.' && !seen_point && !seen_unit) {
            seen_point = 1;
        } else if (!seen_unit && UnitExponent(c) != 99) {
            unit = UnitExponent(c);
            seen_unit = 1;
        }
    }
    double value = mantissa * std::pow(10.0, unit - frac);
    if (negative)
        value = -value;
    if (step) {
        // The digit just right of the caret is the first one at or after it;
        // its place value counts the digits that follow it.
        int n = (int)strlen(text), right = 0, i = caret < 0 ? 0 : caret;
        while (i < n && !(text[i] >= '0' && text[i] <= '9'))
            ++i;
        // In "  7.07400 MHz" with caret 5 the digit is the second 7: three digits follow, unit is
        // 6 and frac 5, so the step is 10^4 = 10000 Hz. A caret behind the last digit leaves right
        // at 0 and gives the last digit's place, 10 Hz.
        for (++i; i < n; ++i)
            right += text[i] >= '0' && text[i] <= '9';
        *step = std::pow(10.0, right + unit - frac);
    }
    return digits ? value : 0.0;
}

double Trx_PixelToFreq(const TrxDisplay *d, int x, int width)
{
    const double span = d->high_hz - d->low_hz;
    if (span <= 0 || width <= 0 || x < 0 || x >= width)
        return 0;
    const double f = d->low_hz + (x + 0.5) * span / width;
    return f > 0 ? std::round(f / 10) * 10 : 0;
}

void Trx_TabTitle(double hz, const char *mode, char *buffer, int size)
{
    TextWindow t = Text_Window(buffer, (size_t)size);
    Text_Append(&t, "TRX");
    if (hz > 0) {
        char number[32];
        FormatMHz5(hz, number, sizeof number);
        Text_Format(&t, " %s", number);
        if (mode && mode[0])
            Text_Format(&t, " %s", mode);
    }
}

void Trx_FormatVfo(double hz, char *buffer, int size)
{
    char number[32];
    FormatMHz5(hz, number, sizeof number);
    TextWindow t = Text_Window(buffer, (size_t)size);
    // Padding to ten characters keeps each digit in the same column up to "9999.99999", so a caret
    // index keeps pointing at the same place value when the text is rewritten.
    Text_Format(&t, "%10s MHz", number);
}

// The order is part of the contract: Trx_ModeIndex returns positions in this table, and the first
// entry is what it falls back to for an unknown code.
const TrxMode kTrxModes[] = {
    {"CW", 0x01}, {"CWN", 0x21}, {"LSB", 0x02}, {"USB", 0x03}, {"AM", 0x04}, {"FM", 0x05},
    {"WFM", 0x06}, {"RTTY", 0x07}, {"CWNN", 0x41}, {"CWR", 0x11}, {"CWRN", 0x31},
};
const int kTrxModeCount = (int)(sizeof kTrxModes / sizeof kTrxModes[0]);

int Trx_ModeIndex(int code)
{
    for (int i = 0; i < kTrxModeCount; ++i)
        if (kTrxModes[i].code == code)
            return i;
    return 0;
}

int Trx_ModeCode(const char *name)
{
    // The comparison is exact, including case. An unknown name gives -1, which no entry uses,
    // whereas an unknown code in Trx_ModeIndex cannot be told from the first entry.
    for (int i = 0; i < kTrxModeCount; ++i)
        if (strcmp(kTrxModes[i].name, name) == 0)
            return kTrxModes[i].code;
    return -1;
}

void Trx_FormatSMeter(int db, char *buffer, int size)
{
    TextWindow t = Text_Window(buffer, (size_t)size);
    if (db < 0)
        Text_Append(&t, "S -");
    else if (db <= 54)
        Text_Format(&t, "S%d", db / 6);
    else
        Text_Format(&t, "S9+%d dB", db - 54);
}

// ----------------------------------------------------------------- favicon

static void Put16(uint8_t *p, int v)
{
    // Low byte first whatever the processor's own byte order, as the icon format requires.
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void Put32(uint8_t *p, int v)
{
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

int Trx_IconToIco(const QImage &icon, uint8_t *buffer, int size)
{
    QImage img = icon.convertToFormat(QImage::Format_RGB32);
    const int W = img.width(), H = img.height();
    // A null image has width 0 and ends here. The upper limit is the largest size the one-byte
    // fields of the directory entry can express.
    if (W <= 0 || H <= 0 || W > 256 || H > 256)
        return 0;
    // Rows are padded to whole 32-bit words, as every bitmap reader expects:
    // an icon whose width is not a multiple of 4 would otherwise shear.
    const int colour_row = (W * 3 + 3) / 4 * 4;
    // The mask has one bit per pixel, padded to 32-bit words as well: width 32 takes 4 bytes a
    // row, width 33 takes 8.
    const int mask_row = (W + 31) / 32 * 4;
    // The 40 is the bitmap header. A 32 x 32 icon has rows of 96 and 4 bytes, so data is 100 * 32
    // + 40 = 3240 and total is 3262.
    const int data = (colour_row + mask_row) * H + 40;
    const int total = 6 + 16 + data;
    if (total > size)
        return 0;
    // Later code relies on this clearing: header fields not set below, the row padding and the
    // whole mask keep these zeros.
    memset(buffer, 0, (size_t)total);
    uint8_t *p = buffer;
    Put16(p + 2, 1); // type: icon
    Put16(p + 4, 1); // one image
    p += 6;
    p[0] = (uint8_t)(W & 0xFF); // 256 is written as 0
    p[1] = (uint8_t)(H & 0xFF);
    Put16(p + 4, 1);  // planes
    Put16(p + 6, 24); // bits per pixel
    Put32(p + 8, data);
    // Offset of the bitmap data: the 6-byte file header plus one 16-byte directory entry.
    Put32(p + 12, 22);
    p += 16;
    Put32(p, 40);
    Put32(p + 4, W);
    Put32(p + 8, 2 * H); // colour rows and mask rows
    Put16(p + 12, 1);
    Put16(p + 14, 24);
    Put32(p + 24, 96); // pixels per metre, as the format's writers commonly put
    Put32(p + 28, 96);
    p += 40;
    for (int y = H - 1; y >= 0; --y, p += colour_row) {
        const QRgb *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < W; ++x) {
            // Pixels are stored blue, green, red, the reverse of the usual naming order.
            p[3 * x] = (uint8_t)qBlue(row[x]);
            p[3 * x + 1] = (uint8_t)qGreen(row[x]);
            p[3 * x + 2] = (uint8_t)qRed(row[x]);
        }
    }
    // The AND mask stays all zero: every pixel opaque.
    return total;
}
