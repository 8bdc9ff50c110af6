// The main window under the offscreen platform: start sequence and status
// indicator, hotkeys, keying through a simulated port, start failures, the
// 'Debug' history, the report, window position.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCheckBox>
#include <QFontInfo>
#include <QMessageBox>
#include <QAbstractButton>
#include <QRegularExpression>
#include <QClipboard>
#include <QComboBox>
#include <QMessageBox>
#include <QMimeData>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTest>

#include "app/keyer_control.h"
#include "audio/audio_keeper.h"
#include "audio/audio_settings.h"
#include "display/colour_scheme.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "audio/dsw.h"
#include "net/cwnet.h"
#include "net/net_settings.h"
#include "rig/rig_settings.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

// Answers the next modal question with button and returns its text (read when
// it shows up); empty when no question came.
struct Answer {
    QString text;
    bool asked = false;
    void Arm(QMessageBox::StandardButton button)
    {
        asked = false;
        text.clear();
        QTimer::singleShot(0, [this, button] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            asked = true;
            text = box->text();
            box->button(button)->click();
        });
    }
};

// Keyer port and radio port simulated; paddle on CTS (dot) and DSR (dash),
// inverted: an asserted line is an open contact.
class KeyingWindowTest : public WindowTest {
protected:
    // Must run first in each test of this class. The extra text is appended behind the last
    // [Keyer1] line, so it must hold whole "key=value\n" lines for that section. The function
    // returns only once the status reads idle, which gives the tests a common starting state.
    void OpenWithPorts(const std::string &extra = "")
    {
        simDir_ = MakeTempDir("sim");
        keyerPath_ = simDir_ + "/k";
        radioPath_ = simDir_ + "/r";
        // Because this text names AudioOutputDevice itself, Open writes it unchanged and does not
        // put its own [Keyer1] section in front.
        Open("[Keyer1]\nKeyerPortDevice=sim:" + keyerPath_ + "\nRadioPortDevice=sim:" + radioPath_ +
             "\nComPort_IN=1\nRadioControlAndKeyingPort=2\nLaunchOnStart=1\nTxHangTime_ms=300\n"
             "AudioOutputDevice=None\nAudioInputDevice=None\n" + extra);
        Tick(); // the first tick starts the keyer (its thread reports "running" a moment later)
        ASSERT_TRUE(TickUntil([] { return KeyerThread_IsRunning() != 0; })) << History().toStdString();
        // Connect retries every 20 ms for up to 3 s, so a socket that appears a little after the
        // thread reports running is still found.
        ASSERT_TRUE(keyer_.Connect(keyerPath_));
        ASSERT_TRUE(radio_.Connect(radioPath_));
        // With the inverted inputs, 1 means an open contact, so both paddles start released.
        keyer_.Send("CTS 1");
        keyer_.Send("DSR 1");
        // Both contacts must have been read open before a test closes one: a
        // contact never seen open is ignored (the stuck-contact rule).
        ASSERT_TRUE(TickUntil([] { return GetSignal(SIG_KEYER_CTS) == 1 && GetSignal(SIG_KEYER_DSR) == 1; }));
        ASSERT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ idle ]"; }));
    }
    // The folder for the simulated ports is separate from dir_, which holds the settings file.
    std::string simDir_, keyerPath_, radioPath_;
    // keyer_ plays the paddle side and sends line states; radio_ is read for the keying output,
    // such as "DTR 1". Both sockets close in the fixture's destructor, after TearDown has already
    // closed the window.
    SimController keyer_, radio_;
};

// LaunchOnStart=1 in the settings makes the first tick start the keyer, so nothing is clicked
// here.
TEST_F(KeyingWindowTest, FirstTickStartsTheKeyerAndShowsTheDebugTab)
{
    OpenWithPorts();
    EXPECT_EQ(form_->Tabs()->currentWidget(), form_->TS_Debug);
    EXPECT_TRUE(History().contains("Keyer thread running, 25 WPM.")) << History().toStdString();
    EXPECT_EQ(form_->windowTitle(), "Dalvenor [1]");
}

TEST_F(KeyingWindowTest, F3InATextFieldSendsMemoryThree)
{
    OpenWithPorts();
    form_->ShowTab(form_->TS_Memory);
    form_->Ed_Mem[0]->setFocus();
    QApplication::processEvents();
    QTest::keyClick(form_->Ed_Mem[0], Qt::Key_F3);
    Tick();
    EXPECT_EQ(form_->StatusCaption(), "[ TX MEM #3 ]");
    EXPECT_EQ(form_->Ed_Mem[0]->text().toStdString(), g_KeyerConfig.Memory[0]); // the key did not reach the field
    // The memory keys the radio port.
    EXPECT_TRUE(TickUntil([this] { return radio_.Drain().find("DTR 1") != std::string::npos; }));
    QTest::keyClick(form_->Ed_Mem[0], Qt::Key_Escape);
    // "[ ON AIR ]" until the keyer's next tick has taken the lines off.
    EXPECT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ paused ]"; })) << form_->StatusCaption().toStdString();
}

TEST_F(KeyingWindowTest, EscapePausesAndAClickOnTheIndicatorResumes)
{
    OpenWithPorts();
    QTest::keyClick(form_, Qt::Key_Escape);
    Tick();
    EXPECT_EQ(form_->StatusCaption(), "[ paused ]");
    // The indicator is a widget of its own, so the click is sent to it and not to the window.
    QTest::mouseClick(form_->MI_StatusIndicator, Qt::LeftButton);
    Tick();
    EXPECT_EQ(form_->StatusCaption(), "[ idle ]");
    EXPECT_TRUE(History().contains("Resuming normal operation after being 'paused'.")) << History().toStdString();
}

TEST_F(KeyingWindowTest, PaddleKeyingShowsOnAirInRedUntilTheHangTimeHasPassed)
{
    OpenWithPorts();
    keyer_.Send("CTS 0"); // dot paddle closed
    ASSERT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ ON AIR ]"; }));
    EXPECT_EQ(form_->StatusColour(), QColor(255, 0, 0));
    keyer_.Send("CTS 1");
    auto released = std::chrono::steady_clock::now();
    // The wait is limited to 3 s and looks about every 20 ms. Late polling can only lengthen the
    // measured time, so it cannot make the lower limit below fail.
    ASSERT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ idle ]"; }));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count();
    // The limit is below 300 because the hang time can already be running when the paddle is
    // released. At 25 WPM a dot and the gap after it last 1200 / 25 = 48 ms each; a release at the
    // end of that gap leaves 300 - 48 = 252 ms.
    EXPECT_GE(ms, 250); // hang time 300 ms after the last element
    EXPECT_EQ(form_->StatusColour(), g_ColourSet.menuBar);
}

TEST_F(KeyingWindowTest, ShiftAndControlKeyThePaddleWhileTheWindowHasTheFocus)
{
    OpenWithPorts("CwViaShiftAndControlKey=1\n");
    // Throws away what the start-up sent, so that a "DTR 1" found later belongs to this test's
    // keying.
    radio_.Drain();
    QTest::keyPress(form_, Qt::Key_Control);
    ASSERT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ ON AIR ]"; }));
    QTest::keyRelease(form_, Qt::Key_Control);
    // Read without a tick in between: the release event itself clears the flag.
    EXPECT_EQ(KeyerThread_KeyboardDot.load(), 0);
    // The started dot keys the radio after the TX delay.
    std::string trace;
    // Drain removes what it returns, so the pieces are collected in trace. This also finds a "DTR
    // 1" that arrives split over two reads.
    EXPECT_TRUE(TickUntil([&] { return (trace += radio_.Drain()).find("DTR 1") != std::string::npos; })) << trace;
    // Losing the focus lifts a key whose release would go elsewhere.
    QTest::keyPress(form_, Qt::Key_Shift);
    EXPECT_EQ(KeyerThread_KeyboardDash.load(), 1);
    // The event is sent straight to the window and handled before sendEvent returns, so the flag
    // can be checked at once.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(form_, &deactivate);
    EXPECT_EQ(KeyerThread_KeyboardDash.load(), 0);
}

// Typing is never keying: Shift and Control do nothing to the paddle while a
// text field has the focus (a memory, an editable port list, a number field,
// the frequency), and key it again as soon as the focus is elsewhere.
TEST_F(KeyingWindowTest, ShiftAndControlAreSilentWhileATextFieldHasTheFocus)
{
    OpenWithPorts("CwViaShiftAndControlKey=1\n");
    Tick();
    EXPECT_TRUE(form_->ST_KeyboardPaddle->isVisible()) << "the status line says the paddle is on";
    struct Case {
        QWidget *tab, *field;
    } cases[] = {
        {form_->TS_Memory, form_->Ed_Mem[4]},
        {form_->TS_IO_Config, form_->CB_MorseKeyPort},
        {form_->TS_KeyerSettings, form_->Ed_TxHangTime},
        {form_->TS_TRX, form_->Ed_VFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field->objectName().toStdString());
        form_->ShowTab(c.tab);
        c.field->setFocus();
        QApplication::processEvents();
        radio_.Drain();
        QWidget *target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        // "CQ DE DL0XYZ" typed with Shift, then Ctrl+A.
        QTest::keyPress(target, Qt::Key_Shift);
        EXPECT_EQ(KeyerThread_KeyboardDash.load(), 0);
        QTest::keyClicks(target, QStringLiteral("CQ DE DL0XYZ"), Qt::ShiftModifier);
        QTest::keyRelease(target, Qt::Key_Shift);
        QTest::keyPress(target, Qt::Key_Control);
        EXPECT_EQ(KeyerThread_KeyboardDot.load(), 0);
        QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
        QTest::keyRelease(target, Qt::Key_Control);
        Tick(10, 10);
        EXPECT_EQ(radio_.Drain().find("DTR 1"), std::string::npos) << "typing keyed the radio";
    }
    // A button has the focus: Control is the dot paddle again.
    form_->ShowTab(form_->TS_IO_Config);
    form_->Btn_ApplyAndStart->setFocus();
    QApplication::processEvents();
    QTest::keyPress(form_->Btn_ApplyAndStart, Qt::Key_Control);
    EXPECT_EQ(KeyerThread_KeyboardDot.load(), 1);
    QTest::keyRelease(form_->Btn_ApplyAndStart, Qt::Key_Control);
    // Switched off in the menu: the status line no longer says so.
    form_->MI_KeyViaShiftAndControl->trigger();
    Tick();
    EXPECT_FALSE(form_->ST_KeyboardPaddle->isVisible());
}

// Escape ends a manual output of the Test tab, and whenever a keying or PTT
// line is on the indicator reads "[ ON AIR ]", paused or not.
TEST_F(KeyingWindowTest, EscapeEndsTheTestTabsManualOutput)
{
    OpenWithPorts();
    form_->ShowTab(form_->TS_Test);
    radio_.Drain();
    QTest::mouseClick(form_->Chk_ManualControl, Qt::LeftButton);
    ASSERT_TRUE(form_->Chk_RadioKeyingDTR->isEnabled());
    QTest::mouseClick(form_->Chk_RadioKeyingDTR, Qt::LeftButton); // the keying line, by hand
    std::string trace;
    ASSERT_TRUE(TickUntil([&] { return (trace += radio_.Drain()).find("DTR 1") != std::string::npos; })) << trace;
    ASSERT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ ON AIR ]"; }));
    QTest::keyClick(form_, Qt::Key_Escape);
    trace.clear();
    bool wrong = false;
    const bool off = TickUntil([&] {
        trace += radio_.Drain();
        if (GetSignal(SIG_RADIO_DTR) && form_->StatusCaption() != "[ ON AIR ]")
            wrong = true; // a carrier behind "[ paused ]"
        return trace.find("DTR 0") != std::string::npos && GetSignal(SIG_RADIO_DTR) == 0;
    });
    EXPECT_TRUE(off) << "the keying line stayed on after Escape: " << trace;
    EXPECT_FALSE(wrong) << "the indicator did not say ON AIR while the line was on";
    EXPECT_TRUE(TickUntil([this] { return form_->StatusCaption() == "[ paused ]"; }));
    EXPECT_FALSE(form_->Chk_ManualControl->isChecked());
    EXPECT_FALSE(form_->Chk_RadioKeyingDTR->isEnabled());
    // Resuming does not bring the hand-set line back.
    QTest::mouseClick(form_->MI_StatusIndicator, Qt::LeftButton);
    Tick(10, 10);
    EXPECT_EQ(GetSignal(SIG_RADIO_DTR), 0);
    EXPECT_EQ(radio_.Drain().find("DTR 1"), std::string::npos);
}

TEST_F(WindowTest, ApplyWithAPortThatCannotBeOpenedShowsTheErrorInMagenta)
{
    Open();
    form_->ShowTab(form_->TS_IO_Config);
    // setEditText enters a name that need not be in the box's list, as a user would type it.
    form_->CB_MorseKeyPort->setEditText("/dev/dalvenor-no-such-port");
    QTest::mouseClick(form_->Btn_ApplyAndStart, Qt::LeftButton);
    Tick();
    EXPECT_EQ(form_->Tabs()->currentWidget(), form_->TS_Debug);
    const Fragment *f = FindFragment(HistoryFragments(form_->History()), "Could not open serial port");
    ASSERT_NE(f, nullptr) << History().toStdString();
    EXPECT_TRUE(f->text.contains("/dev/dalvenor-no-such-port")) << f->text.toStdString();
    EXPECT_EQ(f->background, QColor(255, 0, 255));
    EXPECT_EQ(f->foreground, QColor(0, 0, 0));
    EXPECT_EQ(form_->StatusCaption(), "[ off ]");
    // The settings keep the plain device name; the mark checked below belongs to the display only.
    EXPECT_STREQ(g_KeyerConfig.KeyerPortDevice, "/dev/dalvenor-no-such-port");
    // The missing port stays visible as such.
    EXPECT_TRUE(form_->CB_MorseKeyPort->currentText().endsWith(" *INVALID*"))
        << form_->CB_MorseKeyPort->currentText().toStdString();
}

TEST_F(WindowTest, HistoryColoursLinesByCategory)
{
    Open();
    // One printed line and how it must look: its flags, its text, background and text colour, and
    // whether a time stands in front. The category 77 shows that an unknown number gets the same
    // colours as an information line.
    struct Case {
        int flags;
        const char *text;
        QColor bg, fg;
        bool timed;
    } cases[] = {
        {DBG_INFO, "an information line", QColor(255, 255, 255), QColor(0, 0, 0), false},
        {DBG_TX, "a sent block", QColor(255, 255, 192), QColor(0, 0, 0), false},
        {DBG_RX, "a received block", QColor(192, 255, 192), QColor(0, 0, 0), false},
        {DBG_WARNING | DBG_TIME, "a timed warning", QColor(255, 255, 0), QColor(0, 0, 0), true},
        {DBG_ERROR, "an error line", QColor(255, 0, 0), QColor(255, 255, 255), false},
        {DBG_KEYER, "a keyer start failure", QColor(255, 0, 255), QColor(0, 0, 0), false},
        {77, "an unknown category", QColor(255, 255, 255), QColor(0, 0, 0), false},
    };
    for (const Case &c : cases)
        DebugPrint(c.flags, "%s", c.text);
    Tick();
    // The fragments stay in a local variable because FindFragment returns pointers into this
    // vector, which must outlive their use in the loop.
    auto frags = HistoryFragments(form_->History());
    for (const Case &c : cases) {
        const Fragment *f = FindFragment(frags, c.text);
        ASSERT_NE(f, nullptr) << c.text;
        EXPECT_EQ(f->background, c.bg) << c.text;
        EXPECT_EQ(f->foreground, c.fg) << c.text;
        // "hh:mm:ss.s " before the text of a timed line.
        EXPECT_EQ(f->text.indexOf(c.text) == 11 && f->text[2] == ':', c.timed) << f->text.toStdString();
    }
}

TEST_F(WindowTest, HistoryKeepsFiveHundredLinesAndPausesAndClears)
{
    Open();
    // Ticks come after each 50 lines (i = 49, 99, ... 599), so the history takes the lines in
    // portions; the last 20 wait for the ticks after the loop.
    for (int i = 0; i < 620; ++i) {
        DebugPrint(DBG_INFO, "line %d", i);
        if (i % 50 == 49)
            Tick();
    }
    Tick();
    Tick();
    const QString h = History();
    EXPECT_LE(form_->History()->document()->blockCount(), 500);
    EXPECT_TRUE(h.contains("line 619"));
    EXPECT_FALSE(h.contains("line 100\n"));
    // Paused: nothing new; the ring keeps the lines for later.
    form_->MI_PauseDebugOutput->trigger();
    EXPECT_TRUE(form_->DebugPaused());
    DebugPrint(DBG_INFO, "while paused");
    Tick();
    EXPECT_FALSE(History().contains("while paused"));
    form_->MI_PauseDebugOutput->trigger();
    Tick();
    EXPECT_TRUE(History().contains("while paused"));
    // Clearing acts at once, without a tick.
    form_->MI_ClearErrorHistory->trigger();
    EXPECT_TRUE(History().isEmpty());
}

TEST_F(WindowTest, DecoderOutputIsAppendedInTheDecoderColours)
{
    Open();
    // Set after Open, because the start-up reads DiagnosticFlags from the settings file.
    g_NetSettings.DiagnosticFlags = 1;
    DecoderFifo_Clear();
    // The decoder FIFO is the keyer thread's; with no keyer running the test writes it.
    DecoderFifo_Put(TextToPattern('K'));
    // Two separate characters must end up side by side in one fragment, "KA", and not on lines of
    // their own.
    DecoderFifo_Put(TextToPattern('A'));
    Tick();
    const Fragment *f = FindFragment(HistoryFragments(form_->History()), "KA");
    ASSERT_NE(f, nullptr) << History().toStdString();
    EXPECT_EQ(f->background, QColor(192, 192, 255));
}

TEST_F(WindowTest, ReportPrintsItsSections)
{
    Open("[Keyer1]\nCwViaShiftAndControlKey=1\nRadioCIVAddress=-1\n");
    form_->MI_ReportTestResultsClick();
    const QString h = History();
    // The header: program, version, build and report date.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("(^|\\n)Dalvenor \\S+ \\(built [A-Z][a-z]{2} [ 0-9]\\d \\d{4}\\), report of "
                                                  "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\n"))
                    .match(h).hasMatch())
        << h.left(200).toStdString();
    EXPECT_FALSE(h.contains("DirectSound")) << "no foreign audio system named";
    EXPECT_FALSE(h.contains("''")) << "no empty device name in quotes";
    for (const char *s : {"KEYER THREAD..", " Poll inputs   : av= ", " Poll keyboard: av= ", " Port I/O      : av= ", " Loop intervals: ",
                          "DSP THREAD..", " Audio input   : av= ", " SidetoneSamples: ", "Audio I/O (sound card)..",
                          "NETWORK THREAD..", " Status: ", " Last Error    : ", "Currently active connection(s) :"})
        EXPECT_TRUE(h.contains(s)) << s << "\n" << h.toStdString();
    EXPECT_FALSE(h.contains("RIG CONTROL.."));
    EXPECT_EQ(form_->Tabs()->currentWidget(), form_->TS_Debug);
    g_KeyerConfig.CwViaShiftAndControlKey = 0;
    form_->MI_ReportTestResultsClick();
    EXPECT_FALSE(History().contains("Poll keyboard"));
    EXPECT_TRUE(History().startsWith("Dalvenor ")); // the report empties the history first
}

TEST_F(WindowTest, ExitWithoutSavingLeavesTheFileAndANormalExitSavesMovedWindow)
{
    Open("[Keyer1MainWindow]\nLeft=140\nTop=120\nWidth=640\nHeight=430\n");
    EXPECT_EQ(form_->pos(), QPoint(140, 120));
    EXPECT_EQ(form_->size(), QSize(640, 430));
    // Taken after the start-up, so anything that writes to the file is counted from here on.
    const std::string before = Ini();
    form_->move(200, 150);
    form_->MI_ExitNoSave->trigger();
    // Lets the exit action's queued work finish before the window is closed and deleted.
    QApplication::processEvents();
    CloseWindow();
    EXPECT_EQ(Ini(), before);
    // Again, this time with a normal exit: the new place is saved.
    Start();
    // Start was used instead of Open so that the window runs on the same dir_ and file; Open would
    // have made a new folder.
    form_->move(210, 160);
    QApplication::processEvents();
    form_->Exit1->trigger();
    QApplication::processEvents();
    CloseWindow();
    std::string after = Ini();
    EXPECT_NE(after.find("Left=210"), std::string::npos) << after;
    EXPECT_NE(after.find("Top=160"), std::string::npos) << after;
}

TEST_F(WindowTest, PortsChosenButNotAppliedAreNamedAtExit)
{
    struct Case {
        QMessageBox::StandardButton answer;
        bool closed, saved;
    } cases[] = {{QMessageBox::Cancel, false, false}, {QMessageBox::Discard, true, false}, {QMessageBox::Apply, true, true}};
    for (const Case &c : cases) {
        Open();
        const std::string sim = "sim:" + dir_ + "/R";
        form_->CB_RadioKeyingPort->setEditText(QString::fromStdString(sim));
        form_->Exit1->trigger();
        QApplication::processEvents();
        auto *box = form_->findChild<QMessageBox *>("MB_UnappliedSettings");
        ASSERT_NE(box, nullptr) << "no question at exit";
        EXPECT_TRUE(box->text().contains("COM port to 'key' the radio")) << box->text().toStdString();
        EXPECT_FALSE(box->text().contains("COM port for Morse key")) << "unchanged ports are not named";
        box->button(c.answer)->click();
        QApplication::processEvents();
        EXPECT_EQ(!form_->isVisible(), c.closed) << c.answer;
        CloseWindow();
        const bool saved = Ini().find("RadioPortDevice=" + sim) != std::string::npos;
        EXPECT_EQ(saved, c.saved) << c.answer << "\n" << Ini();
    }
    // Nothing changed: no question.
    Open();
    form_->Exit1->trigger();
    QApplication::processEvents();
    EXPECT_EQ(form_->findChild<QMessageBox *>("MB_UnappliedSettings"), nullptr);
    CloseWindow();
    // "Exit without saving" saves nothing, so it asks nothing either.
    Open();
    form_->CB_RadioKeyingPort->setEditText(QString::fromStdString("sim:" + dir_ + "/R"));
    form_->MI_ExitNoSave->trigger();
    QApplication::processEvents();
    EXPECT_EQ(form_->findChild<QMessageBox *>("MB_UnappliedSettings"), nullptr);
    EXPECT_FALSE(form_->isVisible());
}

TEST_F(WindowTest, ALongNetworkStatusIsNotCutAtTheSmallestWindow)
{
    Open("[Keyer1MainWindow]\nWidth=600\nHeight=400\n");
    form_->ShowTab(form_->TS_Network);
    QApplication::processEvents();
    QLineEdit *field = form_->Ed_NetworkStatus;
    const QString texts[] = {
        "Client: logged into 192.168.100.200:7355, tx=123456, rx=654321, ping 123 ms, may talk, transmit, rig control",
        "Client: trying to connect server on radio.example:7355",
        "off",
    };
    for (const QString &t : texts) {
        TKeyerMainForm::ShowFitted(field, t);
        EXPECT_EQ(field->text(), t);
        EXPECT_EQ(field->toolTip(), t);
        EXPECT_LE(QFontMetrics(field->font()).horizontalAdvance(t), field->contentsRect().width() - 8)
            << t.toStdString() << " at " << field->width() << " px";
        EXPECT_GE(field->font().pointSizeF(), QFontInfo(field->parentWidget()->font()).pointSizeF() * 0.75 - 0.01);
    }
    EXPECT_DOUBLE_EQ(field->font().pointSizeF(), QFontInfo(field->parentWidget()->font()).pointSizeF())
        << "a short text in the normal size";
}

TEST_F(WindowTest, AWindowPlacedOffEveryScreenComesBackOnScreen)
{
    Open("[Keyer1MainWindow]\nLeft=-5000\nTop=9000\n");
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // An overlap is enough; the window need not lie wholly on the screen.
    EXPECT_TRUE(screen.intersects(QRect(form_->pos(), form_->size()))) << form_->pos().x() << "," << form_->pos().y();
}

TEST_F(WindowTest, AFileAudioDeviceIsStoredButNotItsPlaceholder)
{
    Open();
    form_->CB_AudioOutputDevice->setEditText("file:" + QString::fromStdString(dir_) + "/out.wav");
    form_->ApplyKeyerSettings();
    EXPECT_EQ(std::string(g_AudioSettings.AudioOutputDevice), "file:" + dir_ + "/out.wav");
    // The placeholder entry is only the form of a file device.
    form_->CB_AudioInputDevice->setEditText("file:<path>.wav");
    form_->ApplyKeyerSettings();
    // Open wrote None for this device, so None here means that the placeholder text was not
    // stored.
    EXPECT_STREQ(g_AudioSettings.AudioInputDevice, "None");
}

// The manual's order: the radio port set and the keyer started first, the
// server role chosen on the Network tab afterwards. A client that logs in and
// keys moves the server's keying line at once, without a second "Apply".
TEST_F(KeyingWindowTest, AServerChosenAfterTheKeyerStartedKeysForItsClient)
{
    OpenWithPorts("[Network1Server]\nAcceptUsers=Redozo:7\nLatency_ms=100\n");
    form_->ShowTab(form_->TS_Network);
    form_->Ed_ServerListeningPort->setText("0"); // any free port
    form_->Rbtn_NetworkServer->click();
    ASSERT_TRUE(TickUntil([] { return CwNet_BoundPort() > 0; })) << History().toStdString();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)CwNet_BoundPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, (sockaddr *)&a, sizeof a), 0);
    const char login[] = "\x41\x0ERedozo,DL1ABC";
    ASSERT_EQ(write(fd, login, sizeof login), (ssize_t)sizeof login); // with its terminating zero
    ASSERT_TRUE(TickUntil([] { return g_CwNet.conn[1].state.load() == CWNET_CONN_ACTIVE; }));
    radio_.Drain();
    const unsigned char down[] = {0x50, 0x01, 0x80};
    ASSERT_EQ(write(fd, down, sizeof down), (ssize_t)sizeof down);
    std::string trace;
    EXPECT_TRUE(TickUntil([&] { return (trace += radio_.Drain()).find("DTR 1") != std::string::npos; }))
        << trace << History().toStdString();
    const unsigned char up[] = {0x50, 0x01, 0x24};
    ASSERT_EQ(write(fd, up, sizeof up), (ssize_t)sizeof up);
    close(fd);
    form_->Rbtn_NetworkOff->click();
}

TEST_F(KeyingWindowTest, ANewAudioDeviceRestartsTheRunningKeyerAndDspAtTheNextTick)
{
    OpenWithPorts();
    const std::string out = simDir_ + "/out.wav";
    form_->CB_AudioOutputDevice->setEditText(QString::fromStdString("file:" + out));
    emit form_->CB_AudioOutputDevice->lineEdit()->editingFinished();
    Tick();
    EXPECT_TRUE(TickUntil([] { return KeyerThread_IsRunning() != 0; }));
    // The audio keeper's thread opened the new device.
    EXPECT_TRUE(TickUntil([] { return AudioKeeper_State(&g_AudioKeeper, DSW_SIDE_OUTPUT) == KEEPER_OPEN; }));
    char status[KEEPER_TEXT_SIZE];
    AudioKeeper_StatusText(&g_AudioKeeper, DSW_SIDE_OUTPUT, status, sizeof status);
    EXPECT_EQ(std::string(status), "file:" + out);
    EXPECT_TRUE(TickUntil([&] { return access(out.c_str(), F_OK) == 0; }));
    EXPECT_TRUE(TickUntil([&] { return form_->Lbl_AudioStatus->text().contains("' open; 0 underruns"); }));
}

// The window never waits for the sound system: its device lists are the
// ones the audio keeper found, filled in when they come.
TEST_F(WindowTest, TheAudioListsAreFilledWhenTheSoundSystemHasBeenLookedAt)
{
    Open();
    EXPECT_LT(form_->CB_AudioOutputDevice->findText("USB Audio CODEC"), 0);
    {
        std::lock_guard<std::mutex> lock(g_AudioKeeper.status_mutex); // as the keeper's thread writes them
        snprintf(g_AudioKeeper.lists[DSW_SIDE_OUTPUT][0].description, DSW_NAME_SIZE, "USB Audio CODEC");
        snprintf(g_AudioKeeper.lists[DSW_SIDE_INPUT][0].description, DSW_NAME_SIZE, "USB Audio CODEC");
        g_AudioKeeper.list_count[DSW_SIDE_OUTPUT] = g_AudioKeeper.list_count[DSW_SIDE_INPUT] = 1;
        g_AudioKeeper.list_gen.fetch_add(1);
    }
    Tick();
    EXPECT_GE(form_->CB_AudioOutputDevice->findText("USB Audio CODEC"), 0);
    EXPECT_GE(form_->CB_AudioInputDevice->findText("USB Audio CODEC"), 0);
    EXPECT_TRUE(form_->Lbl_AudioStatus->text().contains("Input: none"));
}

TEST_F(WindowTest, HistoryCopiesAsRichText)
{
    Open();
    DebugPrint(DBG_ERROR, "an error to copy");
    Tick();
    form_->History()->selectAll();
    form_->MI_CopyHistoryToClipboard->trigger();
    // The clipboard owns this object; it must not be deleted here.
    const QMimeData *m = QApplication::clipboard()->mimeData();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->hasHtml());
    EXPECT_TRUE(m->html().contains("an error to copy"));
    EXPECT_TRUE(m->html().contains("#ff0000")) << m->html().toStdString(); // with its red background
}

TEST_F(WindowTest, NetworkTabShowsTheStatusWhileItIsShown)
{
    Open();
    form_->ShowTab(form_->TS_Network);
    // The fields are refreshed by the periodic update, so the tab has to be shown before the tick.
    Tick();
    EXPECT_EQ(form_->Ed_NetworkStatus->text().toStdString(), CwNet_StatusText());
    EXPECT_EQ(form_->Ed_OnKeyNow->text().toStdString(), CwNet_OnKeyName(g_CwNet.onkey_index.load()));
    EXPECT_NE(form_->Lab_LocalIPAddr->text(), "");
}

TEST_F(WindowTest, RestoreDefaultsRefillsTheControls)
{
    Open("[Keyer1]\nMorseKeyType=3\nTxHangTime_ms=900\n");
    EXPECT_EQ(form_->CB_KeyType->currentText(), "Paddle, IAMBIC MODE A");
    Answer yes;
    yes.Arm(QMessageBox::Yes);
    form_->MI_RestoreDefaultSettings->trigger();
    EXPECT_TRUE(yes.asked);
    EXPECT_EQ(g_KeyerConfig.MorseKeyType.load(), 2);
    EXPECT_EQ(form_->CB_KeyType->currentText(), "Paddle, IAMBIC MODE B");
    EXPECT_EQ(form_->Ed_TxHangTime->text(), "500");
}

// Restore Defaults asks first and names what it changes (the inverted inputs,
// the CI-V address among them); "No" changes nothing; it never ends a pause.
TEST_F(WindowTest, RestoreDefaultsAsksNamingWhatItResetsAndKeepsThePause)
{
    Open("[Keyer1]\nMorseKeyType=3\nDotInputSignal=5\nRadioCIVAddress=164\nTxHangTime_ms=900\n");
    Pause();
    Answer no;
    no.Arm(QMessageBox::No);
    form_->MI_RestoreDefaultSettings->trigger();
    ASSERT_TRUE(no.asked) << "no question before the reset";
    const struct {
        const char *line;
    } named[] = {
        {"Key Type: Paddle, IAMBIC MODE A  ->  Paddle, IAMBIC MODE B"},
        {"'Dot'- or straight key input: CTS (DE-9 pin 8) on KEYER port  ->  CTS (DE-9 pin 8) on KEYER port, INVERTED"},
        {"CI-V Address: 0xA4  ->  0x94"},
        {"TX hang time: 900 ms  ->  500 ms"},
        {"Transmission stays paused."},
    };
    for (const auto &n : named)
        EXPECT_TRUE(no.text.contains(QString::fromLatin1(n.line))) << n.line << "\n" << no.text.toStdString();
    EXPECT_FALSE(no.text.contains("Speed")) << "unchanged settings are not listed";
    EXPECT_EQ(g_KeyerConfig.MorseKeyType.load(), 3);
    EXPECT_EQ(g_KeyerConfig.RadioCIVAddress.load(), 164);

    Answer yes;
    yes.Arm(QMessageBox::Yes);
    form_->MI_RestoreDefaultSettings->trigger();
    ASSERT_TRUE(yes.asked);
    EXPECT_EQ(g_KeyerConfig.MorseKeyType.load(), 2);
    EXPECT_EQ(g_KeyerConfig.DotInputSignal.load(), -5);
    EXPECT_EQ(g_KeyerConfig.RadioCIVAddress.load(), 0x94);
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 1) << "Restore Defaults ended the pause";
    Resume();
}

// A value typed out of range is taken only within the file's range: the field
// shows the value used and the status line says so.
TEST_F(WindowTest, ATypedValueOutOfRangeIsBroughtIntoRangeVisibly)
{
    Open();
    struct Case {
        QLineEdit *field;
        QWidget *tab;
        const char *typed, *shown, *key;
        bool enter; // the field applies when the typing ends
    } cases[] = {
        {form_->Ed_TxHangTime, form_->TS_KeyerSettings, "100000", "10000", "TxHangTime_ms", false},
        {form_->Ed_TxDelayTime, form_->TS_KeyerSettings, "5000", "1000", "TxDelayTime_ms", false},
        {form_->Ed_WPM, form_->TS_KeyerSettings, "100", "60", "WordsPerMinute", false},
        {form_->CB_SidetoneRiseTime->lineEdit(), form_->TS_Audio, "50", "20", "SidetoneRiseTime_ms", true},
        {form_->CB_SidetoneOnAudioOut->lineEdit(), form_->TS_Audio, "9000", "3000", "AudioSidetone_Hz", true},
        {form_->Ed_ServerListeningPort, form_->TS_Network, "70000", "7355", "ListeningPort", true},
        {form_->Ed_RigctldPort, form_->TS_IO_Config, "70000", "4532", "RigctldPort", true},
    };
    // The server's fields take typing only while the server role is chosen.
    form_->Rbtn_NetworkServer->setChecked(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        form_->ShowTab(c.tab);
        ASSERT_TRUE(c.field->isEnabled());
        c.field->setFocus();
        c.field->selectAll();
        QTest::keyClicks(c.field, QString::fromLatin1(c.typed));
        if (c.enter)
            QTest::keyClick(c.field, Qt::Key_Return);
        QApplication::processEvents();
        char stored[32];
        ASSERT_EQ(Settings_GetByName(c.key, stored, sizeof stored), 1);
        EXPECT_STREQ(stored, c.shown);
        EXPECT_EQ(c.field->text().toStdString(), c.shown);
        EXPECT_TRUE(form_->LastNotice().contains(QStringLiteral("%1=%2 is outside").arg(c.key, c.typed)))
            << form_->LastNotice().toStdString();
        EXPECT_EQ(form_->statusBar()->currentMessage(), form_->LastNotice());
    }
}

// The keyboard paddle stands in for a missing key: on without a key port,
// off once one is chosen and applied; turned on again by hand it stays on.
TEST_F(WindowTest, ChoosingAKeyerPortTurnsTheKeyboardPaddleOff)
{
    Open("[Keyer1]\nComPort_IN=-1\n"); // an earlier test's port number outlives its window in this process
    Tick();
    ASSERT_EQ(g_KeyerConfig.CwViaShiftAndControlKey.load(), 1);
    EXPECT_TRUE(form_->ST_KeyboardPaddle->isVisible());
    const std::string sim = MakeTempDir("kp") + "/k";
    form_->ShowTab(form_->TS_IO_Config);
    form_->CB_MorseKeyPort->setEditText(QString::fromStdString("sim:" + sim));
    QTest::mouseClick(form_->Btn_ApplyAndStart, Qt::LeftButton);
    Tick();
    EXPECT_STREQ(g_KeyerConfig.KeyerPortDevice, ("sim:" + sim).c_str());
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey.load(), 0);
    EXPECT_FALSE(form_->ST_KeyboardPaddle->isVisible());
    EXPECT_TRUE(form_->LastNotice().contains("Shift and Control no longer key the paddle"));
    form_->MI_KeyViaShiftAndControl->trigger();
    QTest::mouseClick(form_->Btn_ApplyAndStart, Qt::LeftButton);
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey.load(), 1);
}

TEST_F(WindowTest, WordWrapAtStartFollowsItsBit)
{
    // 256 is bit 8 alone, so no other diagnostic bit can cause the wrapping.
    Open("[Network1]\nDiagnosticFlags=256\n");
    EXPECT_EQ(form_->History()->lineWrapMode(), QTextEdit::WidgetWidth);
}

} // namespace

// A network field that still has the focus when the window goes sends
// editingFinished while the window is being destroyed; no handler of the
// half-destroyed window may run then (it would read members already gone).
TEST_F(WindowTest, ClosingWithAnEditedNetworkFieldRunsNoHandlerOfTheDeadWindow)
{
    Open();
    QLineEdit *user = form_->findChild<QLineEdit *>(QStringLiteral("Ed_ClientUserName"));
    ASSERT_NE(user, nullptr);
    // A copy, not a pointer: the comparison at the end needs the old text even if the settings
    // buffer is overwritten.
    const std::string before = g_NetSettings.UserName;
    form_->ShowTab(form_->TS_Network);
    user->setFocus();
    QApplication::processEvents();
    // Leaves an edit that has not been finished. A handler running during the destruction would
    // store the name with "zz" in it.
    QTest::keyClicks(user, "zz");
    form_->FormClose();
    delete form_;
    // The steps of CloseWindow are written out here; with form_ null, TearDown does not delete the
    // window a second time.
    form_ = nullptr;
    QApplication::processEvents();
    EXPECT_EQ(std::string(g_NetSettings.UserName), before);
}
