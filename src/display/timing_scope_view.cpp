// Drawing of the timing scope (see timing_scope_view.h).
#include "display/timing_scope_view.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <algorithm>

#include "keyer/morse.h"

const char *const kTimingScopeOffHint[3] = {
    "All scope channels are turned off - ",
    " Use the RIGHT MOUSE BUTTON",
    " to open the scope's context menu.",
};

static const QColor kDash(255, 255, 0), kDot(63, 255, 63), kKeying(255, 63, 63), kCh4(127, 127, 255);
static const QColor kAudioIn(128, 0, 255), kAudioOut(255, 127, 0), kHint(128, 128, 128);

static QFont ArialPx(int pixels)
{
    QFont f("Arial");
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    return f;
}

// Small texts on the black scope without smoothing: crisp in the signal's own
// colour, as a logic analyser shows them.
static QFont SmallPx(int pixels)
{
    QFont f = ArialPx(pixels);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

// Adds a point only when it differs from the previous one: a flat trace of
// 1024 samples becomes a handful of points.
static void AddPoint(QPolygon &poly, int x, int y)
{
    if (poly.isEmpty() || poly.last().x() != x || poly.last().y() != y)
        poly << QPoint(x, y);
}

const char *TimingScope_LaneName(int lane, int ch4_source)
{
    static const char *const kNames[6] = {"Dash", "Dot", "Keying", "", "Audio in", "Audio out"};
    static const char *const kCh4[4] = {"PTT", "Test input", "Net trouble", "FIFO usage"};
    if (lane == 3)
        return ch4_source >= 0 && ch4_source < 4 ? kCh4[ch4_source] : "Channel 4";
    return lane >= 0 && lane < 6 ? kNames[lane] : "";
}

int TimingScope_AxisStep(int width, int label_width)
{
    static const int kSteps[] = {50, 100, 200, 250, 500, 1000};
    const int total_ms = TSCOPE_SAMPLES * TSCOPE_MILLIS_PER_SAMPLE;
    for (int step : kSteps)
        if ((long long)step * width >= (long long)total_ms * (label_width * 3 / 2 + 1))
            return step;
    return total_ms;
}

// A text in a box of the background colour, moved inside the picture where it
// would stick out.
static void BoxedText(QPainter &p, const QFontMetrics &fm, int x, int top, int w, int h, const QString &text,
                      QColor colour)
{
    const int tw = fm.horizontalAdvance(text), th = fm.height();
    x = std::clamp(x, 1, std::max(1, w - tw - 1));
    top = std::clamp(top, 0, std::max(0, h - th));
    p.fillRect(x - 1, top, tw + 2, th, Qt::black);
    p.setPen(colour);
    p.drawText(x, top + fm.ascent(), text);
}

void TimingScope_Draw(const TimingScope *s, QImage *image, int channels, int dot_ms, int ch4_source)
{
    const int w = image->width(), h = image->height();
    // Drawn off-screen and copied at the end, so a paint never shows half a picture.
    QImage pic(w, h, QImage::Format_RGB32);
    pic.fill(Qt::black);
    if (w < 16 || h < 20) {
        *image = pic;
        return;
    }
    QPainter p(&pic);
    const int f = (h - 16) / 4; // lane height
    const int A = 3 * f / 4;    // full scale of a digital trace

    if ((channels & 0x3F) == 0) {
        p.setFont(ArialPx(16)); // Arial 12 pt
        p.setPen(kHint);
        int lh = QFontMetrics(p.font()).height();
        for (int i = 0; i < 3; ++i)
            p.drawText(16, 16 + i * lh + QFontMetrics(p.font()).ascent(), kTimingScopeOffHint[i]);
        p.end();
        *image = pic;
        return;
    }

    // Audio envelopes across the whole height, input just above the middle, output just below.
    for (int ch = 0; ch < 2; ++ch) {
        if (!(channels & (ch ? TSCOPE_CH_AUDIO_OUT : TSCOPE_CH_AUDIO_IN)))
            continue;
        int centre = ch ? h / 2 + 1 : h / 2 - 1;
        QPolygon poly;
        for (int m = 0; m < TSCOPE_SAMPLES; ++m) {
            TScopeSample v = TimingScope_Sample(s, m);
            float a = ch ? v.audio_out : v.audio_in;
            AddPoint(poly, w * m / TSCOPE_SAMPLES, centre - (int)(a * h / 2));
        }
        p.setPen(ch ? kAudioOut : kAudioIn);
        p.drawPolyline(poly);
    }

    // Digital lanes: dash, dot, keying, channel 4.
    const QColor lane_colour[4] = {kDash, kDot, kKeying, kCh4};
    for (int k = 0; k < 4; ++k) {
        if (!(channels & (1 << k)))
            continue;
        QPolygon poly;
        for (int m = 0; m < TSCOPE_SAMPLES; ++m) {
            TScopeSample v = TimingScope_Sample(s, m);
            int value = k == 0 ? v.dash : k == 1 ? v.dot : k == 2 ? v.keying : v.ch4;
            AddPoint(poly, w * m / TSCOPE_SAMPLES, f * (k + 1) - 1 - value * A / 100);
        }
        p.setPen(lane_colour[k]);
        p.drawPolyline(poly);
    }

    // Characters, centred over their elements with a bracket underneath.
    p.setFont(ArialPx(21)); // Arial 16 pt
    QFontMetrics fm16(p.font());
    const int th = fm16.height();
    p.setPen(Qt::white);
    int start_x = -1;
    for (int m = 0; m < TSCOPE_SAMPLES; ++m) {
        int ev = TimingScope_Sample(s, m).event;
        if (ev == 0)
            continue;
        int x = w * m / TSCOPE_SAMPLES;
        if (ev & 0x4000) {
            start_x = x;
            continue;
        }
        const char *text = PatternToText(ev);
        if (!text || !text[0])
            continue;
        int sx = start_x < 0 ? x : start_x;
        int tw = fm16.horizontalAdvance(text);
        int mid = (sx + x) / 2;
        int y = 3 * f + th / 4; // top of the text
        p.drawText(mid - tw / 2, y + fm16.ascent(), text);
        if (sx != x) {
            int by = y + th / 2;
            p.drawLine(sx, y, sx, by);
            p.drawLine(sx, by, mid - tw / 2 - 2, by);
            p.drawLine(mid + tw / 2 + 2, by, x, by);
            p.drawLine(x, by, x, y);
        }
        start_x = -1;
    }

    // Dot marks at the top and bottom edges.
    int step = dot_ms / TSCOPE_MILLIS_PER_SAMPLE;
    if (step < 1)
        step = 10;
    for (int m = 0; m < TSCOPE_SAMPLES; m += step) {
        int x = w * m / TSCOPE_SAMPLES;
        p.drawLine(x, 0, x, 3);
        p.drawLine(x, h - 4, x, h - 1);
    }

    // Time axis along the bottom edge: ticks and "ms" labels, the dot length beside.
    p.setFont(SmallPx(11));
    QFontMetrics fma(p.font());
    const int total_ms = TSCOPE_SAMPLES * TSCOPE_MILLIS_PER_SAMPLE;
    const int axis_step = TimingScope_AxisStep(w, fma.horizontalAdvance(QStringLiteral("2000 ms")));
    const int axis_top = h - 4 - fma.height();
    QString dot_legend;
    if (dot_ms > 0)
        dot_legend = QStringLiteral("dot = %1 ms").arg(dot_ms);
    const int legend_left = w - fma.horizontalAdvance(dot_legend) - 3;
    p.setPen(Qt::white);
    for (int t = axis_step; t < total_ms; t += axis_step) {
        const int x = (int)((long long)w * t / total_ms);
        const QString label = QStringLiteral("%1 ms").arg(t);
        const int tw = fma.horizontalAdvance(label);
        // The label right of its tick, as on an oscilloscope's screen.
        if (x + 3 + tw + 6 >= legend_left && !dot_legend.isEmpty())
            break;
        if (x + 3 + tw >= w - 1)
            break;
        p.drawLine(x, h - 8, x, h - 1);
        p.drawText(x + 3, axis_top + fma.ascent(), label);
    }
    if (!dot_legend.isEmpty())
        p.drawText(legend_left, axis_top + fma.ascent(), dot_legend);

    // Lane names at the left edge, in the lane's colour; the audio traces' at the right.
    for (int k = 0; k < 4; ++k)
        if (channels & (1 << k))
            BoxedText(p, fma, 2, k * f + 4, w, h, QString::fromLatin1(TimingScope_LaneName(k, ch4_source)),
                      lane_colour[k]);
    for (int ch = 0; ch < 2; ++ch)
        if (channels & (ch ? TSCOPE_CH_AUDIO_OUT : TSCOPE_CH_AUDIO_IN)) {
            const QString name = QString::fromLatin1(TimingScope_LaneName(4 + ch, ch4_source));
            BoxedText(p, fma, w - fma.horizontalAdvance(name) - 2, ch ? h / 2 + 3 : h / 2 - 3 - fma.height(), w, h,
                      name, ch ? kAudioOut : kAudioIn);
        }

    // Measuring lines with their times; the texts are kept inside the picture.
    p.setPen(Qt::white);
    p.setFont(SmallPx(13)); // Arial 10 pt
    QFontMetrics fm10(p.font());
    for (const TScopeMeasure &m : s->lines) {
        if (!m.active)
            continue;
        p.setPen(Qt::white);
        p.drawLine(m.x0, m.y0, m.x1, m.y1);
        char dt_text[32], dots_text[32];
        TimingScope_MeasureTexts(&m, dot_ms, dt_text, dots_text, sizeof dt_text);
        const QString t1 = QString::fromLatin1(dt_text), t2 = QString::fromLatin1(dots_text);
        const int lines = dots_text[0] ? 2 : 1;
        const int tw = std::max(fm10.horizontalAdvance(t1), dots_text[0] ? fm10.horizontalAdvance(t2) : 0);
        const int mx = (m.x0 + m.x1) / 2, my = (m.y0 + m.y1) / 2;
        const int x = std::clamp(mx - fm10.horizontalAdvance(t1) / 2, 1, std::max(1, w - tw - 1));
        const int y = std::clamp(my + fm10.height() / 4, 0, std::max(0, h - lines * fm10.height()));
        BoxedText(p, fm10, x, y, w, h, t1, Qt::white);
        if (lines == 2)
            BoxedText(p, fm10, x, y + fm10.height(), w, h, t2, Qt::white);
    }
    p.setPen(Qt::white);

    // Where the newest sample is.
    int last = s->last_index.load(std::memory_order_relaxed);
    if (last >= 0) {
        int x = w * last / TSCOPE_SAMPLES;
        p.drawLine(x, 0, x, h - 15);
    }
    p.end();
    *image = pic;
}
