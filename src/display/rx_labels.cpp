// Decoded signals on the TRX tab; see rx_labels.h.
#include "display/rx_labels.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "keyer/audio_cw_decoder.h"

#define RXLABEL_MODE_FAMILY 0x0F // low nibble: 1 CW, 2 LSB, 3 USB, ...
#define RXLABEL_MODE_REVERSE 0x10
#define RXLABEL_MARKER 6         // marker height in pixels

double RxLabels_AudioToRf(double vfo_hz, int mode, double pitch_hz, double cw_pitch_hz)
{
    switch (mode & RXLABEL_MODE_FAMILY) {
    case 0x01: // CW, CWN, CWNN; with the reverse bit CWR, CWRN
        return (mode & RXLABEL_MODE_REVERSE) ? vfo_hz - (pitch_hz - cw_pitch_hz) : vfo_hz + (pitch_hz - cw_pitch_hz);
    case 0x02: return vfo_hz - pitch_hz; // LSB
    default: return vfo_hz + pitch_hz;   // USB, and the carrier of AM, FM, RTTY
    }
}

int RxLabels_Collect(const AudioCwDecoder *dec, double vfo_hz, int mode, double cw_pitch_hz, RxLabel *out, int max)
{
    int n = 0;
    for (int c = 0; c < ACWD_MAX_CHANNELS && n < max; ++c) {
        const AcwdChannel &ch = dec->Ch[c];
        if (!ch.Active.load(std::memory_order_acquire))
            continue;
        RxLabel &l = out[n];
        if (AudioCwDecoder_NewestText(dec, c, l.text, sizeof l.text) == 0)
            continue;
        l.pitch_hz = (ch.Pitch_cHz.load(std::memory_order_relaxed) + 50) / 100;
        l.level_db = ch.Level_dB.load(std::memory_order_relaxed);
        l.serial = ch.Serial.load(std::memory_order_relaxed);
        l.rf_hz = RxLabels_AudioToRf(vfo_hz, mode, l.pitch_hz, cw_pitch_hz);
        ++n;
    }
    std::sort(out, out + n, [](const RxLabel &a, const RxLabel &b) { return a.level_db > b.level_db; });
    return n;
}

int RxLabels_Draw(const TrxDisplay *d, QImage *image, const RxLabel *labels, int n, uint32_t chosen)
{
    if (image->isNull() || d->high_hz <= d->low_hz || n <= 0)
        return 0;
    const int w = image->width();
    // Left to right, so each label knows where the one before it ended.
    int order[RXLABEL_MAX];
    int m = std::min(n, RXLABEL_MAX);
    for (int i = 0; i < m; ++i)
        order[i] = i;
    std::sort(order, order + m, [&](int a, int b) { return labels[a].rf_hz < labels[b].rf_hz; });
    QPainter p(image);
    QFont f(QStringLiteral("Arial"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    p.setFont(f);
    QFontMetrics fm(f);
    const QColor text = d->colour_scheme == 1 ? QColor(255, 255, 160) : QColor(255, 255, 255);
    const QColor mark = QColor(255, 80, 80);
    int right_of_line[4] = {-1000, -1000, -1000, -1000};
    int drawn = 0;
    for (int k = 0; k < m; ++k) {
        const RxLabel &l = labels[order[k]];
        int x = Trx_FreqToPixel(d, l.rf_hz, w);
        if (x < 0 || x >= w)
            continue;
        const char *shown = l.text;
        size_t len = strlen(l.text);
        if (len > RXLABEL_SHOWN)
            shown += len - RXLABEL_SHOWN;
        const QString s = QString::fromLatin1(shown);
        const int tw = fm.horizontalAdvance(s) + 6;
        int tx = std::min(x + 3, w - tw);
        int line = 0;
        while (line < 3 && tx < right_of_line[line] + 4)
            ++line;
        right_of_line[line] = tx + tw;
        const int y = RXLABEL_MARKER + 1 + line * (fm.height() + 1);
        p.setPen(mark);
        p.drawLine(x, 0, x, RXLABEL_MARKER);
        const bool is_chosen = chosen != 0 && l.serial == chosen;
        p.fillRect(tx, y, tw, fm.height(), is_chosen ? QColor(160, 30, 30, 220) : QColor(0, 0, 0, 150));
        p.setPen(text);
        p.drawText(tx + 3, y + fm.ascent(), s);
        ++drawn;
    }
    return drawn;
}

int RxLabels_Pick(const TrxDisplay *d, int width, const RxLabel *labels, int n, int x)
{
    int best = -1, best_dist = RXLABEL_PICK_PX + 1;
    for (int i = 0; i < n; ++i) {
        int lx = Trx_FreqToPixel(d, labels[i].rf_hz, width);
        if (lx < 0 || lx >= width)
            continue;
        int dist = std::abs(lx - x);
        if (dist < best_dist) {
            best_dist = dist;
            best = i;
        }
    }
    return best;
}
