// The TRX tab's pictures and tuning helpers (see trx_display.h).
#include "display/trx_display.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <cmath>
#include <cstring>

#include "text/text.h"

// Hertz as MHz with five decimals ("7.07400"), in integer arithmetic of 10 Hz
// units: "%f" would follow the desktop's locale ("7,07400").
static void FormatMHz5(double hz, char *out, int size)
{
    long long v = std::llround(std::fabs(hz) / 10.0);
    TextWindow t = Text_Window(out, (size_t)size);
    Text_Format(&t, "%s%lld.%05lld", hz < 0 ? "-" : "", v / 100000, v % 100000);
}

// ------------------------------------------------------------------ palette

struct PaletteRow {
    int level, r, g, b;
};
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
    while (kHeatRows[i + 1].level < level)
        ++i;
    const PaletteRow &a = kHeatRows[i], &b = kHeatRows[i + 1];
    int span = b.level - a.level, t = level - a.level;
    // Rounded linear interpolation: exact at both defining rows.
    auto mix = [&](int u, int v) { return (u * (span - t) + v * t + span / 2) / span; };
    return qRgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

// -------------------------------------------------------------- grid steps

void Trx_FindSteps(double x, double *major, double *minor)
{
    double c = 1.0;
    while (x / c > 1000.0)
        c *= 10.0;
    double b = x / c;
    static const double kSteps[][3] = {
        {1, 1, 0.25},     {2, 2, 0.5},      {5, 5, 1},       {10, 10, 2.5},    {25, 25, 5},
        {50, 50, 10},     {100, 100, 25},   {250, 250, 50},  {500, 500, 100},
    };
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
    double x = std::trunc((f - d->low_hz) * width / span);
    if (x < -1)
        return -1;
    if (x > width)
        return width;
    return (int)x;
}

int Trx_ColumnValues(const TrxDisplay *d, const TrxSpectrumView *s, int width, float *values, uint8_t *has)
{
    memset(has, 0, (size_t)width);
    if (!s || !s->bins || s->count <= 0 || width <= 0)
        return 0;
    double span = d->high_hz - d->low_hz;
    double inv = s->bin_spacing_hz > 0 ? 1.0 / s->bin_spacing_hz : 0.0;
    int count = s->count > TRX_MAX_BINS ? TRX_MAX_BINS : s->count;
    int prev_bin = -1, with_value = 0;
    float prev_value = 0;
    for (int x = 0; x < width; ++x) {
        double f = d->low_hz + x * span / width;
        // Nearest bin; floor keeps columns left of the first bin out of it.
        int bin = (int)std::floor((f - s->first_bin_hz) * inv + 0.5);
        if (bin < 0 || bin >= count) {
            prev_bin = bin;
            continue;
        }
        float v;
        if (bin == prev_bin) {
            v = prev_value;
        } else {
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

static int Usable(TrxDisplay *d, const QImage *image)
{
    if (image->format() != QImage::Format_RGB32 || image->width() <= 0 || image->height() <= 0)
        return 0;
    if (d->high_hz - d->low_hz <= 0)
        return 0;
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
    for (int r = 0; r < n; ++r) {
        QRgb *row = reinterpret_cast<QRgb *>(image->scanLine(r));
        Trx_ColumnValues(d, &spectra[r], cw, values, has);
        for (int x = 0; x < w; ++x) {
            if (x >= cw || !has[x]) {
                row[x] = qRgb(0, 0, 0);
                continue;
            }
            int level = (int)std::trunc((values[x] + d->brightness * 2 - 127) * (d->contrast * 0.1 + 0.5)) + 127;
            level = level < 0 ? 0 : level > 255 ? 255 : level;
            row[x] = Trx_HeatPalette(level);
        }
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
    const float range = d->amplitude_max - d->amplitude_min;

    // Amplitude grid, labels going up; each label must clear the one below it.
    int prev_label_top = h + th;
    for (int s = 0; s <= 100 && range > 0; s += 10) {
        int y = h - 1 - (int)std::trunc((s - d->amplitude_min) * h / range);
        p.drawLine(0, y, w - 1, y);
        int top = y - th / 2;
        if (top >= 0 && y + th / 2 <= h && y + th / 2 <= prev_label_top) {
            char label[16];
            TextWindow t = Text_Window(label);
            Text_Format(&t, "%d dB", s);
            p.drawText(w - 40, top + fm.ascent(), label);
            prev_label_top = top;
        }
    }

    // Frequency grid with MHz labels at the top; a label is drawn only where it
    // does not overlap the previous one.
    double major, minor;
    Trx_FindSteps(w > 0 ? (d->high_hz - d->low_hz) * 80.0 / w : 1000.0, &major, &minor);
    double f = d->low_hz - std::fmod(d->low_hz, major);
    int prev_right = -1000;
    for (int i = 0; i < 100 && f < d->high_hz; ++i, f += major) {
        int x = Trx_FreqToPixel(d, f, w);
        p.drawLine(x, 0, x, h - 1);
        char label[32];
        FormatMHz5(f, label, sizeof label);
        int tw = fm.horizontalAdvance(label);
        if (x - tw / 2 > prev_right) {
            p.drawText(x - tw / 2, 2 + fm.ascent(), label);
            prev_right = x - tw / 2 + tw;
        }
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

    int prev_right = 32; // the first label needs a tick beyond 35 pixels
    double f = d->low_hz - std::fmod(d->low_hz, major);
    for (int i = 0; i < 1000 && f < d->high_hz; ++i, f += major) {
        int x = Trx_FreqToPixel(d, f, w);
        if (x <= 0 || x >= w - 1)
            continue;
        p.drawLine(x, 0, x, h / 2);
        if (x > prev_right + 3 && x < w - 35) {
            char label[32];
            TextWindow t = Text_Window(label);
            Text_Format(&t, "%lld Hz", (long long)std::llround(f));
            int tw = fm.horizontalAdvance(label);
            p.drawText(x - tw / 2, h / 2 + fm.ascent(), label);
            prev_right = x - tw / 2 + tw;
        }
    }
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
    Text_Format(&t, "%10s MHz", number);
}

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
    for (int i = 0; i < kTrxModeCount; ++i)
        if (strcmp(kTrxModes[i].name, name) == 0)
            return kTrxModes[i].code;
    return -1;
}

// ----------------------------------------------------------------- favicon

static void Put16(uint8_t *p, int v)
{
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
    if (W <= 0 || H <= 0 || W > 256 || H > 256)
        return 0;
    // Rows are padded to whole 32-bit words, as every bitmap reader expects:
    // an icon whose width is not a multiple of 4 would otherwise shear.
    const int colour_row = (W * 3 + 3) / 4 * 4;
    const int mask_row = (W + 31) / 32 * 4;
    const int data = (colour_row + mask_row) * H + 40;
    const int total = 6 + 16 + data;
    if (total > size)
        return 0;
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
            p[3 * x] = (uint8_t)qBlue(row[x]);
            p[3 * x + 1] = (uint8_t)qGreen(row[x]);
            p[3 * x + 2] = (uint8_t)qRed(row[x]);
        }
    }
    // The AND mask stays all zero: every pixel opaque.
    return total;
}
