// The TRX tab and the timing-scope pictures in the window (offscreen): VFO
// tuning with the arrow keys against a CI-V radio on a simulated radio port,
// measuring on the scope picture, waterfall rows from new spectra in the ring.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>
#include <vector>

#include "../../bench/cw_audio_gen.h"
#include "app/rx_decoder.h"
#include "audio/audio_settings.h"
#include "display/rx_labels.h"
#include "display/trx_display.h"
#include "keyer/audio_cw_decoder.h"
#include "keyer/timing_scope.h"
#include "keyer/tscope_settings.h"
#include "rig/remote_rig.h"
#include "rig/rig_control.h"
#include "rig/band_scope.h"
#include "ui/scope_view.h"
#include "ui/trx_tab.h"
#include "web/http_server.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

// A CI-V radio (address 94h) on the far end of the simulated radio port: it
// answers the ID, frequency and mode reads, takes set-frequency and set-mode,
// says OK to everything else and keeps every frame the program sent.
class CivRadio {
public:
    explicit CivRadio(SimController *port) : port_(port) {}
    void Pump()
    {
        std::string text = pending_ + port_->Drain();
        size_t start = 0, nl;
        while ((nl = text.find('\n', start)) != std::string::npos) {
            std::string line = text.substr(start, nl - start);
            start = nl + 1;
            if (line.rfind("TX ", 0) != 0)
                continue;
            std::string hex = line.substr(3, line.find(' ', 3) - 3);
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                Byte((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        pending_ = text.substr(start);
    }
    // Frames with this command byte the program sent.
    std::vector<std::vector<uint8_t>> Sent(int cmd) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &f : frames_)
            if (f.size() > 5 && f[4] == cmd)
                out.push_back(f);
        return out;
    }
    void Forget() { frames_.clear(); }
    int smeter = 120; // raw S-meter reading, 0..241 (S9 at 120)
    long long frequency = 7074000;

private:
    void Byte(uint8_t b)
    {
        cur_.push_back(b);
        if (cur_.size() == 1 && b != 0xFE)
            cur_.clear();
        if (b == 0xFD) {
            if (cur_.size() >= 6 && cur_[1] == 0xFE)
                Handle(cur_);
            cur_.clear();
        }
    }
    static std::vector<uint8_t> Bcd(long long v, int n)
    {
        std::vector<uint8_t> out;
        for (int i = 0; i < n; ++i) {
            int lo = (int)(v % 10);
            v /= 10;
            int hi = (int)(v % 10);
            v /= 10;
            out.push_back((uint8_t)(hi << 4 | lo));
        }
        return out;
    }
    void Handle(const std::vector<uint8_t> &f)
    {
        frames_.push_back(f);
        if (f[2] != 0x94 && f[2] != 0x00)
            return;
        std::vector<uint8_t> body(f.begin() + 4, f.end() - 1);
        std::vector<uint8_t> reply;
        if (body[0] == 0x19 && body.size() > 1 && body[1] == 0x00) {
            reply = {0x19, 0x00, 0x94};
        } else if (body[0] == 0x03) {
            reply = {0x03};
            for (uint8_t b : Bcd(frequency, 5))
                reply.push_back(b);
        } else if (body[0] == 0x15 && body.size() > 1 && body[1] == 0x02) {
            reply = {0x15, 0x02, (uint8_t)(smeter / 100), (uint8_t)((smeter / 10 % 10) << 4 | smeter % 10)};
        } else if (body[0] == 0x04) {
            reply = {0x04, 0x01, 0x01}; // USB, filter 1
        } else {
            if (body[0] == 0x05 && body.size() >= 6) {
                long long v = 0, m = 1;
                for (size_t i = 1; i < 6; ++i, m *= 100)
                    v += ((body[i] >> 4) * 10 + (body[i] & 15)) * m;
                frequency = v;
            }
            reply = {0xFB};
        }
        std::string line = "RX FEFEE094";
        char h[4];
        for (uint8_t b : reply) {
            snprintf(h, sizeof h, "%02X", b);
            line += h;
        }
        line += "FD";
        port_->Send(line.c_str());
    }
    SimController *port_;
    std::string pending_;
    std::vector<uint8_t> cur_;
    std::vector<std::vector<uint8_t>> frames_;
};

class TrxWindowTest : public WindowTest {
protected:
    void OpenWithRadio()
    {
        SpectrumRing_Init(&g_SpectrumRing);
        simDir_ = MakeTempDir("trx");
        keyerPath_ = simDir_ + "/k";
        radioPath_ = simDir_ + "/r";
        Open("[Keyer1]\nKeyerPortDevice=sim:" + keyerPath_ + "\nRadioPortDevice=sim:" + radioPath_ +
             "\nComPort_IN=1\nRadioControlAndKeyingPort=2\nRadioCIVAddress=148\nLaunchOnStart=1\n"
             "AudioOutputDevice=None\nAudioInputDevice=None\n");
        Tick();
        ASSERT_TRUE(TickUntil([] { return KeyerThread_IsRunning() != 0; })) << History().toStdString();
        ASSERT_TRUE(keyer_.Connect(keyerPath_));
        ASSERT_TRUE(radioPort_.Connect(radioPath_));
        form_->ShowTab(form_->TS_TRX);
    }
    bool TickRadioUntil(const std::function<bool()> &pred, int timeout_ms = 5000)
    {
        return TickUntil([&] {
            radio_.Pump();
            return pred();
        }, timeout_ms);
    }
    std::string simDir_, keyerPath_, radioPath_;
    SimController keyer_, radioPort_;
    CivRadio radio_{&radioPort_};
};

TEST_F(TrxWindowTest, TheRadiosSMeterIsShown)
{
    OpenWithRadio();
    auto *meter = form_->findChild<QLabel *>("Lbl_TRX_SMeter");
    ASSERT_NE(meter, nullptr);
    struct Case {
        int raw;
        const char *text;
    } cases[] = {{241, "S9+60 dB"}, {0, "S0"}, {64, "S5"}};
    for (const Case &c : cases) {
        radio_.smeter = c.raw;
        EXPECT_TRUE(TickRadioUntil([&] { return meter->text() == c.text; }))
            << c.raw << ": " << meter->text().toStdString();
    }
}

TEST_F(TrxWindowTest, ScopeSpanAndReferenceLevelAreSentToTheRadio)
{
    OpenWithRadio();
    auto *span = form_->findChild<QComboBox *>("CB_TRX_ScopeSpan");
    auto *ref = form_->findChild<QComboBox *>("CB_TRX_ScopeRef");
    ASSERT_NE(span, nullptr);
    ASSERT_NE(ref, nullptr);
    ASSERT_TRUE(TickRadioUntil([&] { return span->isEnabled(); })) << "the radio is here: the boxes work";
    struct Case {
        QComboBox *box;
        int value;
        std::vector<uint8_t> frame;
    } cases[] = {
        {span, 10000, {0xFE, 0xFE, 0x94, 0xE0, 0x27, 0x15, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFD}},
        {span, 250000, {0xFE, 0xFE, 0x94, 0xE0, 0x27, 0x15, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00, 0xFD}},
        {ref, -105, {0xFE, 0xFE, 0x94, 0xE0, 0x27, 0x19, 0x00, 0x10, 0x50, 0x01, 0xFD}},
        {ref, 5, {0xFE, 0xFE, 0x94, 0xE0, 0x27, 0x19, 0x00, 0x00, 0x50, 0x00, 0xFD}},
    };
    for (const Case &c : cases) {
        radio_.Forget();
        const int i = c.box->findData(c.value);
        ASSERT_GE(i, 0) << c.value;
        c.box->setCurrentIndex(i);
        emit c.box->activated(i); // as a user's choice
        ASSERT_TRUE(TickRadioUntil([&] {
            for (const auto &f : radio_.Sent(0x27))
                if (f == c.frame)
                    return true;
            return false;
        })) << c.value;
    }
}

TEST_F(TrxWindowTest, UpOnTheKilohertzDigitTunesOneKilohertzWithOneFrame)
{
    OpenWithRadio();
    QLineEdit *vfo = form_->Ed_VFO;
    // The field follows the radio's frequency, the mode box its mode (USB).
    ASSERT_TRUE(TickRadioUntil([&] { return vfo->text() == "   7.07400 MHz"; })) << vfo->text().toStdString();
    ASSERT_TRUE(TickRadioUntil([&] { return form_->CB_Mod->currentText() == "USB"; }))
        << RigCtrl_GetMode() << " " << form_->CB_Mod->currentText().toStdString() << " " << form_->CB_Mod->count();
    radio_.Forget();
    vfo->setFocus();
    vfo->setCursorPosition(7); // just left of the 1-kHz digit
    QTest::keyClick(vfo, Qt::Key_Up);
    EXPECT_EQ(vfo->text(), "   7.07500 MHz");
    EXPECT_EQ(vfo->cursorPosition(), 7);
    EXPECT_EQ(form_->Trx()->HoldOff(), TRX_HOLDOFF_MS);
    ASSERT_TRUE(TickRadioUntil([&] { return !radio_.Sent(0x05).empty(); }));
    Tick(20, 20); // a second frame would have come by now
    radio_.Pump();
    const auto sets = radio_.Sent(0x05);
    ASSERT_EQ(sets.size(), 1u);
    const std::vector<uint8_t> expect = {0xFE, 0xFE, 0x94, 0xE0, 0x05, 0x00, 0x50, 0x07, 0x07, 0x00, 0xFD};
    EXPECT_EQ(sets[0], expect);
    EXPECT_EQ(radio_.frequency, 7075000);
    // The radio's reply does not move the field or its caret during the hold-off.
    EXPECT_EQ(vfo->text(), "   7.07500 MHz");
    EXPECT_EQ(vfo->cursorPosition(), 7);

    // Down on the 100-Hz digit, then the mode box.
    radio_.Forget();
    vfo->setCursorPosition(8);
    QTest::keyClick(vfo, Qt::Key_Down);
    EXPECT_EQ(vfo->text(), "   7.07490 MHz");
    ASSERT_TRUE(TickRadioUntil([&] { return radio_.frequency == 7074900; }));
    // The wheel anywhere over the window acts on the field that has the focus.
    radio_.Forget();
    ASSERT_TRUE(vfo->hasFocus());
    QWidget *over = form_->Img_Waterfall;
    QWheelEvent up(QPointF(10, 10), over->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(over, &up);
    EXPECT_EQ(vfo->text(), "   7.07500 MHz");
    ASSERT_TRUE(TickRadioUntil([&] { return radio_.frequency == 7075000; }));
    EXPECT_EQ(radio_.Sent(0x05).size(), 1u);
    const int cw = form_->CB_Mod->findText("CW");
    form_->CB_Mod->setCurrentIndex(cw);
    emit form_->CB_Mod->activated(cw);
    ASSERT_TRUE(TickRadioUntil([&] { return !radio_.Sent(0x06).empty(); }));
    EXPECT_EQ(radio_.Sent(0x06)[0][5], 0x03); // CW on the wire
}

// Typing alone never tunes; Enter sends the entry once, read as operators
// type it (a bare number is kHz); an entry that is no frequency, or one the
// radio does not tune, is refused with a message and nothing is sent.
TEST_F(TrxWindowTest, TypingSendsNothingAndEnterReadsTheEntryAsOperatorsTypeIt)
{
    OpenWithRadio();
    QLineEdit *vfo = form_->Ed_VFO;
    ASSERT_TRUE(TickRadioUntil([&] { return vfo->text() == "   7.07400 MHz"; })) << vfo->text().toStdString();
    ASSERT_TRUE(TickRadioUntil([&] { return RigCtrl_GetPollState() == RIG_POLL_RUNNING; }));
    struct Case {
        const char *typed;
        long long sent; // 0: refused
        const char *notice, *shown;
    } cases[] = {
        {"14025", 14025000, "", "  14.02500 MHz"},
        {"7030.5", 7030500, "", "   7.03050 MHz"},
        {"7.030", 7030000, "", "   7.03000 MHz"},
        {"7M074", 7074000, "", "   7.07400 MHz"},
        {"14O25", 0, "Frequency '14O25' not understood", nullptr},
        {"1296.2 MHz", 0, "1.2962 GHz is outside the IC-7300's range (30 kHz to 74.800 MHz): nothing sent.", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        radio_.Forget();
        vfo->setFocus();
        vfo->selectAll();
        QTest::keyClicks(vfo, QString::fromLatin1(c.typed));
        Tick(10, 10);
        radio_.Pump();
        EXPECT_TRUE(radio_.Sent(0x05).empty()) << "typing tuned the radio";
        QTest::keyClick(vfo, Qt::Key_Return);
        if (c.sent) {
            ASSERT_TRUE(TickRadioUntil([&] { return !radio_.Sent(0x05).empty(); }));
            Tick(10, 10);
            radio_.Pump();
            EXPECT_EQ(radio_.Sent(0x05).size(), 1u);
            EXPECT_EQ(radio_.frequency, c.sent);
            EXPECT_EQ(vfo->text().toStdString(), c.shown);
        } else {
            Tick(10, 10);
            radio_.Pump();
            EXPECT_TRUE(radio_.Sent(0x05).empty());
            EXPECT_TRUE(form_->LastNotice().contains(QString::fromLatin1(c.notice))) << form_->LastNotice().toStdString();
            EXPECT_TRUE(History().contains(QString::fromLatin1(c.notice))) << "the refusal is logged too";
        }
    }
    // A value typed and never entered gives way to the radio's frequency when
    // the hold-off ends, and is not sent then either.
    radio_.Forget();
    vfo->selectAll();
    QTest::keyClicks(vfo, QStringLiteral("3550"));
    form_->Trx()->HoldOffTick(TRX_HOLDOFF_MS);
    Tick(10, 10);
    radio_.Pump();
    EXPECT_TRUE(radio_.Sent(0x05).empty());
    EXPECT_EQ(vfo->text(), "   7.07400 MHz");
}

// The diagnostics report's rig section: the counters of the running rig
// control. (Rig control lives for the whole run, so an earlier test's radio
// may have left another frequency: the line shows the one in use.)
TEST_F(TrxWindowTest, ReportHasTheRigSectionWithTheFrequencyInUse)
{
    OpenWithRadio();
    ASSERT_TRUE(TickRadioUntil([&] { return RigCtrl_GetPollState() == RIG_POLL_RUNNING && RigCtrl_GetFrequency() > 0; }));
    form_->MI_ReportTestResultsClick();
    const QStringList lines = History().split('\n');
    const int at = (int)lines.indexOf("RIG CONTROL..");
    ASSERT_GE(at, 0) << History().toStdString();
    ASSERT_LT(at + 1, lines.size());
    const QString mhz = QString::asprintf("%.5f MHz", RigCtrl_GetFrequency() / 1e6);
    EXPECT_TRUE(QRegularExpression("^ [0-9]+ spectra, [0-9]+ bins, [1-9][0-9]* VFO reports, " +
                                   QRegularExpression::escape(mhz) + "$")
                    .match(lines[at + 1])
                    .hasMatch())
        << lines[at + 1].toStdString() << " / " << mhz.toStdString();
    EXPECT_GT(lines.indexOf("NETWORK THREAD.."), at); // between the audio and the network sections
}

// ---------------------------------------------------------------- scope

class ScopeWindowTest : public WindowTest {
protected:
    // A dot pattern at 25 wpm (48 ms dots = 24 samples) over the whole buffer.
    static void RecordDots()
    {
        TimingScope_Init(&g_TimingScope);
        for (int i = 0; i < TSCOPE_SAMPLES; ++i) {
            const int on = (i / 24) % 2 == 0 ? 100 : 0;
            TScopeInputs in{0, on, on, 0};
            TimingScope_RecordSample(&g_TimingScope, &in, 0, nullptr, nullptr, 0);
        }
    }
    static void Mouse(QWidget *w, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint p)
    {
        QMouseEvent e(type, QPointF(p), w->mapToGlobal(QPointF(p)), button, held, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    static int WhiteIn(const QImage &img, int x0, int x1, int y)
    {
        int n = 0;
        for (int x = x0; x <= x1; ++x)
            n += img.pixel(x, y) == qRgb(255, 255, 255);
        return n;
    }
};

TEST_F(ScopeWindowTest, MeasuringLinesGoWhenANewCaptureStarts)
{
    Open();
    g_TScopeSettings.TScopeChannels = 0x07;
    RecordDots(); // the buffer is full and frozen
    form_->ShowTab(form_->TS_KeyerSettings);
    QApplication::processEvents();
    Tick();
    TimingScope_Measure(&g_TimingScope, 1, 40, 30, 600);
    TimingScope_Measure(&g_TimingScope, 3, 90, 30, 600);
    Tick(2);
    ASSERT_TRUE(g_TimingScope.lines[g_TimingScope.line_slot].active) << "frozen: the line stays";
    // A paddle edge triggers a new capture from the left.
    TScopeInputs in{100, 0, 100, 0};
    TimingScope_RecordSample(&g_TimingScope, &in, 0, nullptr, nullptr, 0);
    ASSERT_LT(g_TimingScope.last_index.load(), 100);
    Tick();
    for (const TScopeMeasure &m : g_TimingScope.lines)
        EXPECT_FALSE(m.active) << "a line of the older capture";
    g_TScopeSettings.TScopeChannels = 63;
}

TEST_F(ScopeWindowTest, MouseMeasuringDrawsOnThePictureAndRightButtonOpensThePopup)
{
    Open();
    g_TScopeSettings.TScopeChannels = 0x07;
    RecordDots();
    form_->ShowTab(form_->TS_KeyerSettings);
    QApplication::processEvents();
    Tick();
    QLabel *pic = form_->Img_TimingScopeOnKeyerTab;
    ScopeView *scope = form_->Scope();
    ASSERT_EQ(scope->DrawCount(1), 0) << "the hidden Test tab is not drawn";
    const int drawn = scope->DrawCount(0);
    ASSERT_GE(drawn, 1);
    Tick(3);
    EXPECT_EQ(scope->DrawCount(0), drawn) << "no new samples, no redraw";
    const QImage before = scope->Picture(0);
    const int y = before.height() / 2 + 3, x0 = 40, x1 = before.width() - 60;
    ASSERT_EQ(WhiteIn(before, x0 + 5, x1 - 5, y), 0);

    const QPoint off = pic->contentsRect().topLeft();
    Mouse(pic, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, off + QPoint(x0, y));
    Mouse(pic, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, off + QPoint((x0 + x1) / 2, y));
    Mouse(pic, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, off + QPoint(x1, y));
    Mouse(pic, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, off + QPoint(x1, y));
    const QImage after = scope->Picture(0);
    EXPECT_GT(WhiteIn(after, x0 + 5, x1 - 5, y), (x1 - x0) / 2) << "the measuring line";
    const TScopeMeasure &m = g_TimingScope.lines[g_TimingScope.line_slot];
    EXPECT_TRUE(m.active);
    EXPECT_EQ(m.t1 - m.t0, 2 * ((x1 * 1024 / after.width()) - (x0 * 1024 / after.width())));
    // The Test tab shows the line as well once it is shown.
    form_->ShowTab(form_->TS_Test);
    Tick();
    EXPECT_GE(scope->DrawCount(1), 1);

    // Right button: the popup with check marks from the bits.
    form_->ShowTab(form_->TS_KeyerSettings);
    Tick();
    g_TScopeSettings.TScopeTrigger = 1;
    Mouse(pic, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, off + QPoint(20, 20));
    Mouse(pic, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, off + QPoint(20, 20));
    QMenu *menu = form_->PM_TimingScope;
    EXPECT_TRUE(menu->isVisible());
    QStringList checked;
    for (QAction *a : menu->actions())
        if (a->isChecked())
            checked << a->text();
    EXPECT_EQ(checked, QStringList({"Show 'Dash' input (yellow)", "Show 'Dot' input (green)",
                                    "Show 'Keying' output (red)", "Free run (don't wait for trigger)"}));
    menu->close();
    // A channel item toggles its bit and redraws; clearing removes the line.
    const int count = scope->DrawCount(0);
    for (QAction *a : menu->actions())
        if (a->text() == "Show 'Dot' input (green)")
            a->trigger();
    EXPECT_EQ(g_TScopeSettings.TScopeChannels.load(), 0x05);
    Tick();
    EXPECT_GT(scope->DrawCount(0), count);
    form_->MI_ClearScopeOverlays->trigger();
    Tick();
    EXPECT_EQ(WhiteIn(scope->Picture(0), x0 + 5, x1 - 5, y), 0);
    g_TScopeSettings.TScopeTrigger = 0;
    g_TScopeSettings.TScopeChannels = 63;
}

// ---------------------------------------------------------------- waterfall

class WaterfallWindowTest : public WindowTest {};

TEST_F(WaterfallWindowTest, TwoNewSpectraAddTwoRowsNewestOnTop)
{
    SpectrumRing_Init(&g_SpectrumRing);
    Open();
    form_->ShowTab(form_->TS_TRX);
    std::vector<float> bins(475, 10.0f);
    ASSERT_TRUE(SpectrumRing_StoreReceived(&g_SpectrumRing, 50000.0 / 474, 7049000, 475, bins.data()));
    for (int i = 0; i < 4; ++i) { // the layout settles; the first spectrum draws a row
        QApplication::processEvents();
        Tick();
    }
    TrxTab *trx = form_->Trx();
    const int rows = trx->WaterfallRowsDrawn();
    ASSERT_GE(rows, 1);
    const QImage before = trx->WaterfallImage();
    ASSERT_GT(before.height(), 10);
    Tick();
    EXPECT_EQ(trx->WaterfallRowsDrawn(), rows) << "no new spectrum, no new row";

    std::vector<float> older(475, 20.0f), newer(475, 90.0f);
    SpectrumRing_StoreReceived(&g_SpectrumRing, 50000.0 / 474, 7049000, 475, older.data());
    SpectrumRing_StoreReceived(&g_SpectrumRing, 50000.0 / 474, 7049000, 475, newer.data());
    Tick();
    EXPECT_EQ(trx->WaterfallRowsDrawn(), rows + 2);
    const QImage after = trx->WaterfallImage();
    ASSERT_EQ(after.size(), before.size());
    // Levels from the noise floor learnt so far (10): 90 is far above it, 20 just above.
    const int w = after.width();
    EXPECT_EQ(after.pixel(w / 2, 0), Trx_HeatPalette(255)) << "the newest on top";
    EXPECT_LT(qGray(after.pixel(w / 2, 1)), qGray(after.pixel(w / 2, 0)));
    EXPECT_NE(after.pixel(w / 2, 1), after.pixel(w / 2, 2)) << "the older new row is drawn, not the old one";
    for (int y = 2; y < after.height(); ++y)
        ASSERT_EQ(memcmp(after.constScanLine(y), before.constScanLine(y - 2), (size_t)w * 4), 0)
            << "row " << y << " is the old row " << y - 2 << ", moved down";
    // The spectrum graph and the scale were drawn for the same range.
    EXPECT_FALSE(trx->SpectrumImage().isNull());
    EXPECT_NEAR(trx->Display().low_hz, 7049000, 1e-6); // the first bin at the left edge
    EXPECT_DOUBLE_EQ(trx->Display().last_scale_low, trx->Display().low_hz);
}

TEST_F(WaterfallWindowTest, HiddenTabDrawsNothingUnlessKeptRunning)
{
    SpectrumRing_Init(&g_SpectrumRing);
    Open();
    form_->ShowTab(form_->TS_Debug);
    std::vector<float> bins(100, 50.0f);
    SpectrumRing_StoreReceived(&g_SpectrumRing, 100, 7000000, 100, bins.data());
    Tick(2);
    TrxTab *trx = form_->Trx();
    EXPECT_EQ(trx->WaterfallRowsDrawn(), 0);
    g_KeyerConfig.TRXOptions = 1;
    Tick(2);
    EXPECT_EQ(trx->WaterfallRowsDrawn(), 1);
    g_KeyerConfig.TRXOptions = 0;
}

void Click(QWidget *w, QPoint p)
{
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(p), w->mapToGlobal(QPointF(p)), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

TEST_F(WaterfallWindowTest, DecodedSignalsAreLabelledAndAClickChoosesTheReceivedLine)
{
    // A scope of 4740 Hz around where the radio's frequency and mode (as an
    // earlier test may have left them) put the two signals.
    SpectrumRing_Init(&g_SpectrumRing);
    Open();
    form_->ShowTab(form_->TS_TRX);
    const int sidetone = g_AudioSettings.AudioSidetone_Hz.load() > 0 ? g_AudioSettings.AudioSidetone_Hz.load() : RXLABEL_CW_PITCH_HZ;
    auto place = [&](int hz) { return RxLabels_AudioToRf(RigCtrl_GetFrequency(), RigCtrl_GetMode(), hz, sidetone); };
    // The two signals stand out of the scope's noise where the labels go.
    const double first_bin = std::min(place(800), place(1600)) - 1500;
    std::vector<float> bins(475, 10.0f);
    for (int hz : {800, 1600})
        for (int k = -2; k <= 2; ++k)
            bins[(size_t)((place(hz) - first_bin) / 10.0 + k)] = hz == 800 ? 70.0f : 45.0f;
    SpectrumRing_StoreReceived(&g_SpectrumRing, 10.0, first_bin, 475, bins.data());
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        Tick();
    }
    TrxTab *trx = form_->Trx();
    QLabel *received = form_->findChild<QLabel *>("Lbl_TRX_Received");
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->isVisibleTo(form_)) << "nothing decoded: no received line";
    EXPECT_EQ(trx->SignalLabels(), 0);

    // The decoder thread does not run in this test: the test stands in for it.
    AudioCwDecoder *dec = const_cast<AudioCwDecoder *>(RxDecoder_Decoder());
    AudioCwDecoder_Init(dec, 0, ACWD_SENS_NORMAL);
    std::vector<cwgen::Signal> s(2);
    s[0].pitch_hz = 800, s[0].wpm = 22, s[0].snr_db = 16, s[0].text = "CQ DE DL1ABC";
    s[1].pitch_hz = 1600, s[1].wpm = 25, s[1].snr_db = 6, s[1].text = "TEST DE F5XYZ";
    std::vector<float> x = cwgen::Render(&s, 9, true, 4);
    AudioCwDecoder_Process(dec, x.data(), (int)x.size());
    AudioCwDecoder_Finish(dec);
    Tick();
    ASSERT_EQ(trx->SignalLabels(), 2);
    EXPECT_EQ(trx->ReceivedText().toStdString(), "800 Hz: CQ DE DL1ABC") << "the strongest";
    EXPECT_TRUE(received->isVisibleTo(form_));
    EXPECT_EQ(received->text(), trx->ReceivedText());
    // Markers at both places on the waterfall as shown; the drawn waterfall stays clean.
    const QImage &shown = trx->ShownWaterfall();
    const int w = shown.width();
    ASSERT_GT(w, 100);
    for (int hz : {800, 1600}) {
        const int px = Trx_FreqToPixel(&trx->Display(), place(hz), w);
        int red = 0;
        for (int dx = -1; dx <= 1; ++dx)
            red += shown.pixel(px + dx, 2) == qRgb(255, 80, 80);
        EXPECT_GE(red, 1) << hz;
        EXPECT_NE(trx->WaterfallImage().pixel(px, 2), qRgb(255, 80, 80)) << hz;
    }
    // For the manual and the review: the tab with its labels (only when asked for).
    if (const char *dir = getenv("DALVENOR_SCREENSHOTS")) {
        for (int i = 0; i < 40; ++i) { // rows enough to fill the waterfall
            SpectrumRing_StoreReceived(&g_SpectrumRing, 10.0, first_bin, 475, bins.data());
            Tick();
        }
        form_->grab().toImage().save(QString::fromLocal8Bit(dir) + QStringLiteral("/trx_decoded_signals.png"));
    }
    // A click beside the weaker one chooses it; a click far from both, the strongest again.
    QLabel *pic = form_->Img_Waterfall;
    const QPoint at(pic->contentsRect().left() + Trx_FreqToPixel(&trx->Display(), place(1600), w) + 5, 20);
    Click(pic, at);
    Tick();
    EXPECT_EQ(trx->ReceivedText().toStdString(), "1600 Hz: TEST DE F5XYZ");
    const QPoint away(pic->contentsRect().left() + Trx_FreqToPixel(&trx->Display(), (place(800) + place(1600)) / 2, w), 20);
    Click(pic, away);
    Tick();
    EXPECT_EQ(trx->ReceivedText().toStdString(), "800 Hz: CQ DE DL1ABC");
    AudioCwDecoder_Init(dec, 0, ACWD_SENS_NORMAL); // no signals left for the other tests
    Tick();
    EXPECT_EQ(trx->SignalLabels(), 0);
    EXPECT_FALSE(received->isVisibleTo(form_));
}

} // namespace

namespace {

// The web server serves the window icon as a 24-bit icon file once the window exists.
TEST_F(WaterfallWindowTest, TheWindowIconBecomesTheSiteIcon)
{
    Open();
    int length = 0;
    const uint8_t *mine = form_->FaviconBytes(&length);
    ASSERT_GT(length, 62);
    const uint8_t *served = nullptr;
    ASSERT_EQ(HttpSrv_SiteIcon(&served), length);
    EXPECT_EQ(memcmp(served, mine, (size_t)length), 0);
    const uint8_t dir[6] = {0, 0, 1, 0, 1, 0}; // reserved, type icon, one image
    EXPECT_EQ(memcmp(served, dir, 6), 0);
    EXPECT_EQ(served[6], 32);                  // 32 x 32 pixels
    EXPECT_EQ(served[12] | served[13] << 8, 24); // bits per pixel
    EXPECT_EQ(served[22], 40);                 // a bitmap header, no PNG
    CloseWindow();
    HttpSrv_SetSiteIcon(nullptr, -1); // the built-in icon again for the other tests
}

} // namespace

// ---------------------------------------------------------------- the desk

class DeskTrxTest : public WindowTest {
protected:
    void TearDown() override
    {
        RemoteRig_SetDeskLink(RIG_DESK_NONE, 0);
        WindowTest::TearDown();
    }
    static void SiteSays(double hz, int mode)
    {
        RigState st;
        st.hz = hz;
        st.mode = mode;
        st.flags = RIG_STATE_RADIO;
        RemoteRig_StoreDesk(&st);
    }
    static double Requested()
    {
        RigSet r;
        return RemoteRig_TakeDeskRequest(&r) ? r.hz : 0;
    }
    void ClickPicture(QLabel *picture, double fraction)
    {
        const QRect r = picture->contentsRect();
        const QPoint at(r.left() + (int)(r.width() * fraction), r.top() + r.height() / 2);
        QTest::mouseClick(picture, Qt::LeftButton, Qt::NoModifier, at);
    }
};

TEST_F(DeskTrxTest, TheSMeterFollowsTheSitesReading)
{
    Open();
    form_->ShowTab(form_->TS_TRX);
    auto *meter = form_->findChild<QLabel *>("Lbl_TRX_SMeter");
    ASSERT_NE(meter, nullptr);
    RemoteRig_SetDeskLink(RIG_DESK_LINKED, 7);
    struct Case {
        int link;
        int smeter; // as the site sent it, -1: none (a site without the reading)
        const char *text;
    } cases[] = {
        {RIG_DESK_LINKED, 42, "S7"},          {RIG_DESK_LINKED, 74, "S9+20 dB"},
        {RIG_DESK_LINKED, -1, "S -"},         {RIG_DESK_LINKED, 54, "S9"},
        {RIG_DESK_OFFLINE, 54, "S -"}, // the link went down: nothing stale
    };
    for (const Case &c : cases) {
        RemoteRig_SetDeskLink(RIG_DESK_LINKED, 7);
        RigState st;
        st.hz = 7074000;
        st.mode = 0x01;
        st.flags = RIG_STATE_RADIO;
        st.smeter = c.smeter;
        RemoteRig_StoreDesk(&st);
        RemoteRig_SetDeskLink(c.link, 7);
        Tick();
        EXPECT_EQ(meter->text().toStdString(), c.text) << c.smeter;
    }
}

TEST_F(DeskTrxTest, TheDeskShowsTheSitesRadioAndTunesItThroughTheNetwork)
{
    SpectrumRing_Init(&g_SpectrumRing);
    Open();
    form_->ShowTab(form_->TS_TRX);
    RemoteRig_SetDeskLink(RIG_DESK_LINKED, 7);
    while (Requested() > 0)
        ;
    SiteSays(7074000, 0x01);
    std::vector<float> bins(475, 10.0f);
    ASSERT_TRUE(SpectrumRing_StoreReceived(&g_SpectrumRing, 50000.0 / 474, 7049000, 475, bins.data()));
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        Tick();
    }
    QTabWidget *tabs = form_->Tabs();
    EXPECT_EQ(tabs->tabText(tabs->indexOf(form_->TS_TRX)).toStdString(), "TRX 7.07400 CW");
    EXPECT_EQ(form_->Ed_VFO->text().trimmed().toStdString(), "7.07400 MHz");

    // Typed and Enter: a request to the site; the readout stays on what the radio has.
    form_->Ed_VFO->setFocus();
    form_->Ed_VFO->setText(QStringLiteral("7.03000 MHz"));
    QTest::keyClick(form_->Ed_VFO, Qt::Key_Return);
    EXPECT_EQ(Requested(), 7030000);
    for (int i = 0; i < 20; ++i) // past the edit hold-off
        Tick();
    EXPECT_EQ(RigCtrl_GetFrequency(), 7074000) << "never a value the radio did not confirm";
    EXPECT_EQ(tabs->tabText(tabs->indexOf(form_->TS_TRX)).toStdString(), "TRX 7.07400 CW");
    SiteSays(7030000, 0x01); // the site confirmed
    Tick();
    EXPECT_EQ(form_->Ed_VFO->text().trimmed().toStdString(), "7.03000 MHz");

    // A click on the waterfall and on the spectrum tunes to the signal under it.
    ClickPicture(form_->Img_Waterfall, 0.5);
    EXPECT_NEAR(Requested(), 7074000, 200);
    ClickPicture(form_->Img_Spectrum, 0.25);
    EXPECT_NEAR(Requested(), 7061500, 200);

    // Without the right: nothing goes out and the bottom panel says why.
    RemoteRig_SetDeskLink(RIG_DESK_LINKED, 3);
    SiteSays(7030000, 0x01);
    ClickPicture(form_->Img_Spectrum, 0.25);
    EXPECT_EQ(Requested(), 0);
    Tick();
    QLabel *status = form_->findChild<QLabel *>(QStringLiteral("Lab_TRX_Status"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), "Rig: not tuned: you may not control the rig");
}
