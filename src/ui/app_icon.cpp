// The program icon; see app_icon.h.
#include "ui/app_icon.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <cstring>

// Paints the icon on a 32-unit grid scaled to the wanted pixel size, so one set of coordinates
// serves both the window icon and the favicon. AppIcon_Icon collects the drawing at several sizes,
// while AppIcon_IcoFile encodes a single drawing as PNG and puts a 22-byte header in front of it,
// using the little-endian helpers. No state is kept between calls.
QImage AppIcon_Draw(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 32.0;
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0.5 * s, 0.5 * s, 31 * s, 31 * s), 6 * s, 6 * s);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, QColor(30, 60, 140));
    g.setColorAt(1, QColor(10, 20, 60));
    p.fillPath(tile, g);
    // Radio waves from a mast top.
    QPen wave(QColor(255, 200, 60), 2.2 * s, Qt::SolidLine, Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    const QPointF top(16 * s, 14 * s);
    for (int r = 1; r <= 2; ++r) {
        QRectF arc(top.x() - 5 * r * s, top.y() - 5 * r * s, 10 * r * s, 10 * r * s);
        // Angles are in sixteenths of a degree: starting at 45 and spanning 90 degrees gives the
        // upper quarter of circles with radii of 5 and 10 units.
        p.drawArc(arc, 45 * 16, 90 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 80, 60));
    p.drawEllipse(top, 2.2 * s, 2.2 * s);
    // Dot and dash.
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(8.5 * s, 23 * s), 3 * s, 3 * s);
    p.drawRoundedRect(QRectF(14 * s, 20 * s, 13 * s, 6 * s), 3 * s, 3 * s);
    p.end();
    return img;
}

QIcon AppIcon_Icon()
{
    QIcon icon;
    for (int px : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(QPixmap::fromImage(AppIcon_Draw(px)));
    return icon;
}

static void Put16(uint8_t *p, int v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

// Least significant byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
static void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The PNG is made first because its length decides whether the file fits. A null buffer or a
// failed encoding also gives 0, and in these cases the buffer stays untouched.
int AppIcon_IcoFile(uint8_t *buffer, int size)
{
    QByteArray png;
    QBuffer dev(&png);
    dev.open(QIODevice::WriteOnly);
    if (!AppIcon_Draw(APP_ICON_FAVICON_PX).convertToFormat(QImage::Format_ARGB32).save(&dev, "PNG"))
        return 0;
    const int header = 6 + 16; // ICONDIR and one ICONDIRENTRY
    const int total = header + (int)png.size();
    if (!buffer || total > size)
        return 0;
    // Header fields that are not set below, such as the reserved ones, must be zero.
    memset(buffer, 0, (size_t)header);
    Put16(buffer + 2, 1); // type: icon
    Put16(buffer + 4, 1); // one image
    uint8_t *e = buffer + 6;
    e[0] = APP_ICON_FAVICON_PX;
    e[1] = APP_ICON_FAVICON_PX;
    Put16(e + 4, 1);  // colour planes
    Put16(e + 6, 32); // bits per pixel
    Put32(e + 8, (uint32_t)png.size());
    Put32(e + 12, (uint32_t)header);
    memcpy(buffer + header, png.constData(), (size_t)png.size());
    return total;
}
