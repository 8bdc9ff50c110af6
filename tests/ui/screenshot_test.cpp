// Every tab in both colour schemes at the design size and at the minimum
// size: rendered to PNG files (DALVENOR_SCREENSHOTS, else build/screenshots)
// and checked for controls that are cut off, squeezed below the size they
// need, or overlapping each other. The program icon is written there too.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <functional>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>

#include <QAbstractButton>
#include <QPushButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <cmath>
#include <map>
#include <random>

#include "display/colour_scheme.h"
#include "keyer/keyer_config.h"
#include "rig/band_scope.h"
#include "ui/app_icon.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

QString ShotDir()
{
    // DALVENOR_SCREENSHOTS, else build/screenshots beside the tests' build/testtmp,
    // else beside the test program's folder (build/tests), wherever it is run from.
    const char *env = getenv("DALVENOR_SCREENSHOTS");
    const char *tmp = getenv("DALVENOR_TEST_TMP");
    QString d = env && *env   ? QString::fromLocal8Bit(env)
                : tmp && *tmp ? QString::fromLocal8Bit(tmp) + QStringLiteral("/../screenshots")
                              : QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(d);
    return d;
}

// The window's own controls shown on the current page.
QList<QWidget *> VisibleControls(QWidget *page)
{
    QList<QWidget *> out;
    for (QWidget *w : page->findChildren<QWidget *>())
        if (w->property("dalvenorControl").toBool() && w->isVisibleTo(page))
            out << w;
    return out;
}

QString Problems(QWidget *page)
{
    QStringList p;
    const QRect pageRect = page->rect();
    const QList<QWidget *> controls = VisibleControls(page);
    for (QWidget *w : controls) {
        const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
        if (!pageRect.contains(r))
            p << QString("%1 outside the page (%2,%3 %4x%5)").arg(w->objectName()).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        // What the layout grants at least: a minimum size set on the control wins
        // over its hint (a picture's hint is the image it shows until the next draw).
        QSize need = w->minimumSizeHint();
        if (w->minimumWidth() > 0)
            need.setWidth(w->minimumWidth());
        if (w->minimumHeight() > 0)
            need.setHeight(w->minimumHeight());
        if (need.isValid() && (w->width() < need.width() || w->height() < need.height()))
            p << QString("%1 (%2) squeezed to %3x%4, needs %5x%6")
                     .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()))
                     .arg(w->width()).arg(w->height()).arg(need.width()).arg(need.height());
    }
    for (int i = 0; i < controls.size(); ++i)
        for (int j = i + 1; j < controls.size(); ++j) {
            QWidget *a = controls[i], *b = controls[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a))
                continue;
            const QRect ra(a->mapTo(page, QPoint(0, 0)), a->size());
            const QRect rb(b->mapTo(page, QPoint(0, 0)), b->size());
            if (ra.intersects(rb))
                p << QString("%1 overlaps %2").arg(a->objectName().isEmpty() ? a->property("text").toString() : a->objectName(),
                                                   b->objectName().isEmpty() ? b->property("text").toString() : b->objectName());
        }
    return p.join("\n");
}

// Relative luminance and contrast ratio as the accessibility guidelines
// define them: at least 4.5:1 for text (and here for marks) to be readable.
double Luminance(QRgb c)
{
    auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}
double Contrast(QRgb a, QRgb b)
{
    double la = Luminance(a), lb = Luminance(b);
    if (la < lb)
        std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// The contrast of a control's ink (its strongest pixel) against its
// background (its commonest pixel) on the screenshot.
double InkContrast(const QImage &shot, const QRect &r)
{
    std::map<QRgb, int> count;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++count[shot.pixel(x, y)];
    QRgb back = 0;
    int most = -1;
    for (auto [c, n] : count)
        if (n > most) {
            most = n;
            back = c;
        }
    double best = 1;
    for (auto [c, n] : count)
        best = std::max(best, Contrast(c, back));
    return best;
}

// Every enabled control with a text reads at 4.5:1 at least; a chosen radio
// button's mark stands out as much against an empty one's; fields show a frame.
QString ContrastProblems(QWidget *form, QWidget *page, const QImage &shot)
{
    QStringList p;
    QRgb empty_radio = 0, chosen_radio = 0;
    bool have_empty = false, have_chosen = false;
    for (QWidget *w : VisibleControls(page)) {
        if (!w->isEnabled() || w->width() < 4 || w->height() < 4)
            continue;
        const QRect r(w->mapTo(form, QPoint(0, 0)), w->size());
        if (!QRect(QPoint(0, 0), shot.size()).contains(r))
            continue;
        QString text;
        if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        else if (auto *c = qobject_cast<QComboBox *>(w))
            text = c->currentText();
        if (!text.trimmed().isEmpty()) {
            const double ink = InkContrast(shot, r.adjusted(1, 1, -1, -1));
            if (ink < 4.5)
                p << QString("%1 (%2): text contrast %3:1").arg(w->objectName(), text.left(30)).arg(ink, 0, 'f', 2);
        }
        if (auto *rb = qobject_cast<QRadioButton *>(w)) {
            QStyleOptionButton opt;
            opt.initFrom(rb);
            const QRect ind = rb->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &opt, rb);
            const QRgb centre = shot.pixel(r.topLeft() + ind.center());
            (rb->isChecked() ? chosen_radio : empty_radio) = centre;
            (rb->isChecked() ? have_chosen : have_empty) = true;
        }
        if (qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractSpinBox *>(w)) {
            // The field's edge against what lies just outside it, at the middle of each side.
            const QPoint c = r.center();
            const double frame = std::max({Contrast(shot.pixel(r.left(), c.y()), shot.pixel(r.left() - 1, c.y())),
                                           Contrast(shot.pixel(c.x(), r.top()), shot.pixel(c.x(), r.top() - 1)),
                                           Contrast(shot.pixel(r.left() + 1, c.y()), shot.pixel(r.left() - 1, c.y()))});
            if (frame < 1.2)
                p << QString("%1: no visible frame (%2:1)").arg(w->objectName()).arg(frame, 0, 'f', 2);
        }
    }
    if (have_empty && have_chosen && Contrast(empty_radio, chosen_radio) < 4.5)
        p << QString("chosen radio button's mark: contrast %1:1").arg(Contrast(empty_radio, chosen_radio), 0, 'f', 2);
    return p.join("\n");
}

// A band on the radio's scope, as the CI-V simulator of the end-to-end tests
// sends it: noise floor with spread, carriers and keyed signals.
void StoreBand(std::mt19937 &rng, int sweep)
{
    constexpr int kBins = 475;
    std::normal_distribution<float> noise(22.0f, 4.0f);
    float bins[kBins];
    for (float &b : bins)
        b = std::max(0.0f, noise(rng));
    const struct {
        int bin, level, period;
    } band[] = {{57, 62, 0}, {128, 22, 0}, {180, 55, 7}, {213, 30, 5}, {270, 45, 3}, {313, 14, 9}, {375, 38, 4}};
    for (const auto &s : band) {
        if (s.period && (sweep / s.period) % 2)
            continue; // keyed: off now
        for (int d = -2; d <= 2; ++d)
            bins[s.bin + d] = std::max(bins[s.bin + d], 22.0f + s.level * std::exp(-0.5f * d * d));
    }
    SpectrumRing_StoreReceived(&g_SpectrumRing, 50000.0 / (kBins - 1), 7049000, kBins, bins);
}

class ScreenshotTest : public WindowTest {};

TEST_F(ScreenshotTest, EveryTabInBothSchemesAtDesignAndMinimumSize)
{
    SpectrumRing_Init(&g_SpectrumRing);
    Open();
    const QString dir = ShotDir();
    g_KeyerConfig.TRXOptions = 1; // the TRX pictures follow the band on every tab
    std::mt19937 rng(7);
    int sweep = 0;
    for (int scheme : {0, 1}) {
        form_->MI_ColourScheme_Default->trigger();
        if (scheme == 1)
            form_->MI_ColourScheme_Dark->trigger();
        for (int flags : {(int)DBG_INFO, (int)DBG_TX, (int)DBG_RX, DBG_WARNING | DBG_TIME, (int)DBG_ERROR, (int)DBG_KEYER})
            DebugPrint(flags, "A message line of category %d, as the 'Debug' tab shows it.", flags & 0xFF);
        Tick();
        for (QSize size : {QSize(600, 419), QSize(600, 400), QSize(1280, 800)}) {
            form_->resize(size);
            for (int t = 0; t < form_->Tabs()->count(); ++t) {
                form_->Tabs()->setCurrentIndex(t);
                QApplication::processEvents();
                if (form_->Tabs()->widget(t) == form_->TS_TRX)
                    for (int i = 0; i < 120; ++i) { // twelve seconds of band at 20 sweeps per second
                        StoreBand(rng, sweep++);
                        StoreBand(rng, sweep++);
                        Tick();
                    }
                QWidget *page = form_->Tabs()->widget(t);
                const QString name = page->objectName();
                EXPECT_EQ(form_->size(), size) << name.toStdString();
                const QString file = QString("%1/%2_%3_%4x%5.png").arg(dir, name, scheme ? "dark" : "default")
                                         .arg(size.width()).arg(size.height());
                QImage shot = form_->grab().toImage();
                // No resolution chunk: some image viewers misdraw files that carry one.
                shot.setDotsPerMeterX(0);
                shot.setDotsPerMeterY(0);
                EXPECT_TRUE(shot.save(file)) << file.toStdString();
                // The menu bar's empty part and the indicator are in the scheme's menu colour.
                QMenuBar *mb = form_->menuBar();
                const QPoint empty = mb->mapTo(form_, QPoint(mb->width() / 2, mb->height() / 2));
                EXPECT_EQ(QColor(shot.pixel(empty)), g_ColourSet.menuBar) << name.toStdString();
                const QPoint ind = form_->MI_StatusIndicator->mapTo(form_, QPoint(3, 3));
                EXPECT_EQ(QColor(shot.pixel(ind)), g_ColourSet.menuBar) << name.toStdString();
                const QString unreadable = ContrastProblems(form_, page, shot);
                EXPECT_TRUE(unreadable.isEmpty()) << name.toStdString() << " scheme " << scheme << " at "
                                                  << size.width() << "x" << size.height() << ":\n"
                                                  << unreadable.toStdString();
                const QString problems = Problems(page);
                EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << " scheme " << scheme << " at "
                                                << size.width() << "x" << size.height() << ":\n"
                                                << problems.toStdString();
            }
            // Every tab title is readable in the bar (no scroll buttons needed).
            QTabBar *bar = form_->Tabs()->tabBar();
            const QRect last = bar->tabRect(bar->count() - 1);
            EXPECT_LE(last.right(), bar->width()) << "tabs need " << last.right() << " of " << bar->width();
        }
    }
    form_->MI_ColourScheme_Default->trigger();
    g_KeyerConfig.TRXOptions = 0;
}

// The end-to-end test under X clicks these places of the window at its design
// size; when the layout moves, this says where to click instead.
TEST_F(ScreenshotTest, PlacesTheXTestClicksHitTheirControls)
{
    Open("[Keyer1MainWindow]\nWidth=600\nHeight=419\n");
    QApplication::processEvents();
    QTabBar *bar = form_->Tabs()->tabBar();
    const int memory = form_->Tabs()->indexOf(form_->TS_Memory);
    const int debug = form_->Tabs()->indexOf(form_->TS_Debug);
    struct Place {
        const char *what;
        QPoint at;
        std::function<bool(QPoint)> hit;
    } places[] = {
        {"Memory tab", {453, 34}, [&](QPoint p) { return bar->tabAt(bar->mapFrom(form_, p)) == memory; }},
        {"Debug tab", {381, 34}, [&](QPoint p) { return bar->tabAt(bar->mapFrom(form_, p)) == debug; }},
        {"status indicator", {600 - 50, 10},
         [&](QPoint p) { return form_->MI_StatusIndicator->rect().contains(form_->MI_StatusIndicator->mapFrom(form_, p)); }},
    };
    for (const Place &pl : places)
        EXPECT_TRUE(pl.hit(pl.at)) << pl.what << " is not at " << pl.at.x() << "," << pl.at.y();
    // The first start's clicks on the I/O Config tab.
    form_->ShowTab(form_->TS_IO_Config);
    QApplication::processEvents();
    struct Field {
        const char *what;
        QWidget *w;
        QPoint at;
    } io[] = {{"COM port for Morse key", form_->CB_MorseKeyPort, {400, 66}},
              {"COM port to 'key' the radio", form_->CB_RadioKeyingPort, {400, 93}},
              {"Apply new settings and Start", form_->Btn_ApplyAndStart, {400, 336}}};
    for (const Field &f : io)
        EXPECT_TRUE(f.w->rect().contains(f.w->mapFrom(form_, f.at)))
            << f.what << " is at " << f.w->mapTo(form_, QPoint(0, 0)).x() << "," << f.w->mapTo(form_, QPoint(0, 0)).y();
    form_->ShowTab(form_->TS_Memory);
    QApplication::processEvents();
    QWidget *field = form_->Ed_Mem[4];
    EXPECT_TRUE(field->rect().contains(field->mapFrom(form_, QPoint(340, 222))))
        << "Ed_Mem5 is at " << field->mapTo(form_, QPoint(0, 0)).x() << "," << field->mapTo(form_, QPoint(0, 0)).y();
}

TEST(AppIcon, IconFileIsASmallIcoWithOnePngImage)
{
    App();
    uint8_t ico[APP_ICON_FAVICON_MAX];
    const int n = AppIcon_IcoFile(ico, sizeof ico);
    ASSERT_GT(n, 22);
    EXPECT_LE(n, APP_ICON_FAVICON_MAX);
    EXPECT_EQ(ico[0] | ico[1] << 8, 0); // reserved
    EXPECT_EQ(ico[2] | ico[3] << 8, 1); // icon
    EXPECT_EQ(ico[4] | ico[5] << 8, 1); // one image
    EXPECT_EQ(ico[6], 32);
    const uint32_t size = ico[14] | ico[15] << 8 | ico[16] << 16 | (uint32_t)ico[17] << 24;
    const uint32_t offset = ico[18] | ico[19] << 8 | ico[20] << 16 | (uint32_t)ico[21] << 24;
    EXPECT_EQ(offset, 22u);
    EXPECT_EQ(offset + size, (uint32_t)n);
    EXPECT_EQ(memcmp(ico + offset, "\x89PNG", 4), 0);
    QImage png = QImage::fromData(ico + offset, (int)size, "PNG");
    EXPECT_EQ(png.size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(png.pixel(0, 0)), 0);     // rounded corner
    EXPECT_EQ(qAlpha(png.pixel(16, 16)), 255); // the tile
    EXPECT_EQ(AppIcon_IcoFile(ico, 100), 0);   // does not fit: nothing
    QFile f(ShotDir() + "/favicon.ico");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char *>(ico), n);
    AppIcon_Draw(128).save(ShotDir() + "/icon_128.png");
}

} // namespace
