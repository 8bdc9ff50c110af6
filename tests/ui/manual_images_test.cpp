// Pictures for the manual and the desktop: every tab of the window rendered
// at 600 x 419 with a station that keys and receives (simulated ports, a
// spectrum as a client would get it), written as <build>/screenshots/manual/
// tab_*.png (scripts/manual_images.sh copies them into docs/manual/images);
// and the program icon of packaging/ compared with the icon the window draws.
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QTabWidget>
#include <cmath>

#include "rig/band_scope.h"
#include "ui/app_icon.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

QString ScreenshotDir()
{
    QByteArray dir = qgetenv("DALVENOR_SCREENSHOTS");
    if (dir.isEmpty() && qEnvironmentVariableIsSet("DALVENOR_TEST_TMP"))
        dir = qgetenv("DALVENOR_TEST_TMP") + "/../screenshots";
    if (dir.isEmpty())
        return QString();
    QString d = QString::fromLocal8Bit(dir) + QStringLiteral("/manual");
    QDir().mkpath(d);
    return d;
}

// Number of distinct colours in an image (at most limit counted).
int Colours(const QImage &img, int limit = 64)
{
    std::set<QRgb> seen;
    for (int y = 0; y < img.height() && (int)seen.size() < limit; y += 2)
        for (int x = 0; x < img.width() && (int)seen.size() < limit; x += 2)
            seen.insert(img.pixel(x, y));
    return (int)seen.size();
}

// A band as a client shows it: a noise floor with three CW signals.
void StoreSpectrum(int sweep)
{
    static float bins[475];
    for (int i = 0; i < 475; ++i) {
        double v = 30 + 6 * std::sin(i * 0.37 + sweep) * std::sin(i * 0.11 + sweep * 0.7);
        for (int centre : {120, 238, 351})
            v += 80 * std::exp(-std::pow((i - centre) / 2.5, 2)) * (centre == 351 ? 0.6 : 1.0);
        bins[i] = (float)v;
    }
    SpectrumRing_StoreReceived(&g_SpectrumRing, 50000.0 / 475, 7000000.0, 475, bins);
}

class ManualImages : public WindowTest {};

TEST_F(ManualImages, EveryTabRendersAtTheManualsSize)
{
    std::string sim = MakeTempDir("shot");
    Open("[Keyer1]\nKeyerPortDevice=sim:" + sim + "/key\nRadioPortDevice=sim:" + sim +
         "/radio\nComPort_IN=1\nRadioControlAndKeyingPort=2\nLaunchOnStart=1\nWordsPerMinute=22\n"
         "AudioOutputDevice=None\nAudioInputDevice=None\nRadioCIVAddress=-1\n"
         "Memory1=CQ CQ DE DL0XYZ DL0XYZ K\nMemory2=TNX FER CALL UR RST 599 5NN\nMemory3=73 TU\n"
         "[Network1]\nFunctionality=1\nDiagnosticFlags=1\n"
         "[Network1Client]\nRemoteServerIP=192.0.2.5:7355\nUserName=Redozo\nCallsign=DL0XYZ\n");
    Tick();
    SimController key;
    ASSERT_TRUE(key.Connect(sim + "/key"));
    key.Send("CTS 1"); // inverted inputs: asserted lines are open contacts
    key.Send("DSR 1");
    ASSERT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ idle ]"; }));
    form_->SendMemory(2); // "73 TU": keying and the decoder output
    Tick();
    EXPECT_EQ(form_->StatusCaption(), "[ TX MEM #3 ]");
    for (int i = 0; i < 150; ++i) {
        Tick(1, 20);
        if (i % 5 == 0)
            StoreSpectrum(i);
    }
    form_->resize(600, 419);
    QApplication::processEvents();

    const QString dir = ScreenshotDir();
    struct Shot {
        QWidget *tab;
        const char *file;
    } shots[] = {
        {form_->TS_IO_Config, "tab_io_config"}, {form_->TS_KeyerSettings, "tab_keyer_settings"},
        {form_->TS_Audio, "tab_audio"},         {form_->TS_Network, "tab_network"},
        {form_->TS_Debug, "tab_debug"},         {form_->TS_Memory, "tab_memory"},
        {form_->TS_Test, "tab_test"},           {form_->TS_TRX, "tab_trx"},
    };
    for (const Shot &s : shots) {
        form_->ShowTab(s.tab);
        Tick(3, 20); // the pictures of the shown tab are drawn by the periodic update
        QImage img = form_->grab().toImage();
        EXPECT_EQ(img.size(), QSize(600, 419)) << s.file;
        EXPECT_GT(Colours(img), 8) << s.file; // not an empty grey window
        if (!dir.isEmpty()) {
            // Indexed colours keep the manual's pictures small.
            QImage small = img.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
            EXPECT_TRUE(small.save(dir + "/" + s.file + ".png", "PNG", 0)) << s.file;
        }
    }
}

// The desktop icon installed from packaging/ is the icon the window draws.
TEST(AppIconFile, PackagedIconIsTheDrawnIcon)
{
    App();
    QString dir = ScreenshotDir();
    if (!dir.isEmpty())
        AppIcon_Draw(256).save(dir + "/dalvenor.png");
    QImage file(QStringLiteral(DALVENOR_SOURCE_DIR "/packaging/dalvenor.png"));
    ASSERT_FALSE(file.isNull()) << "packaging/dalvenor.png: run scripts/manual_images.sh";
    QImage drawn = AppIcon_Draw(file.width()).convertToFormat(QImage::Format_ARGB32);
    file = file.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(file.size(), QSize(256, 256));
    int worst = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            QRgb a = file.pixel(x, y), b = drawn.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        }
    EXPECT_LE(worst, 8); // antialiasing may differ a little between Qt versions
}

} // namespace
