// Helpers of the display tests: pixel colours and the screenshot folder.
#pragma once
#include <QColor>
#include <QDir>
#include <QImage>
#include <QString>

inline QColor PixelAt(const QImage &img, int x, int y) { return QColor(img.pixel(x, y)); }

// Saves img as <build>/screenshots/<name>.png: DALVENOR_SCREENSHOTS, else next
// to the test folder that ctest passes in DALVENOR_TEST_TMP; nothing without either.
inline void SaveScreenshot(const QImage &img, const char *name)
{
    QByteArray dir = qgetenv("DALVENOR_SCREENSHOTS");
    if (dir.isEmpty() && qEnvironmentVariableIsSet("DALVENOR_TEST_TMP"))
        dir = qgetenv("DALVENOR_TEST_TMP") + "/../screenshots";
    if (dir.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    img.save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

// Number of pixels of exactly this colour inside a rectangle.
inline int CountColour(const QImage &img, QColor c, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1 && y < img.height(); ++y)
        for (int x = x0; x < x1 && x < img.width(); ++x)
            n += QColor(img.pixel(x, y)) == c;
    return n;
}
