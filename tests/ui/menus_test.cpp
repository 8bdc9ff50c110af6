// Menus and popups: check marks follow the settings when a menu opens, the
// latency caption, toggles; colour schemes; the About box.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "app/settings.h"
#include "audio/audio_settings.h"
#include "display/colour_scheme.h"
#include "keyer/keyer_config.h"
#include "keyer/paddle_keyer.h"
#include "keyer/tscope_settings.h"
#include "net/net_settings.h"
#include "rig/rig_settings.h"
#include "ui/help.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

// Reads check marks the way a user would find them: OpenSettings() announces the opening of the
// menu, which lets the window refresh its items, and Checked() then collects the names of the
// marked ones.
class MenusTest : public WindowTest {
protected:
    // The items of a menu (sub-menus included) that carry a check mark.
    static QStringList Checked(QMenu *m)
    {
        QStringList out;
        for (QAction *a : m->actions()) {
            // An entry that opens a sub-menu is not reported itself; only the items inside it are,
            // in menu order.
            if (a->menu())
                out += Checked(a->menu());
            else if (a->isChecked())
                out += a->objectName();
        }
        return out;
    }
    QStringList OpenSettings()
    {
        // The signal is emitted by hand, so the connected code runs without a menu appearing on
        // the screen. Reading the marks without it could show the state of an earlier opening.
        emit form_->SettingsMenu()->aboutToShow();
        return Checked(form_->SettingsMenu());
    }
};

TEST_F(MenusTest, SettingsMenuChecksFollowTheSettings)
{
    Open();
    // The cases build on each other: each sets only the words it needs and takes the rest from the
    // case before, so their order matters. The second, for example, relies on the zeros stored by
    // the first.
    struct Case {
        const char *what;
        std::function<void()> set;
        QStringList expect;
    } cases[] = {
        {"channel 4 from the FIFO, default scheme",
         [] {
             // The source number selects exactly one channel 4 item: 0 is PTT, 1 the test input, 2
             // network trouble and 3 the keying FIFO.
             g_TScopeSettings.Channel4Source = 3;
             g_TScopeSettings.TScopeChannels = 0;
             g_ColourScheme = 0;
             g_NetSettings.HttpOptions = 0;
             g_NetSettings.DiagnosticFlags = 0;
             g_AudioSettings.AudioFlags = 0;
             g_RigLogSettings.TrafficMonitorOptions = 0;
             g_RigLogSettings.RejectMessagesInLog = 0;
             g_KeyerConfig.CwViaShiftAndControlKey = 0;
         },
         {"MI_ColourScheme_Default", "MI_Ch4_KeyingFifoUsage"}},
        {"unknown scheme 2 checks no scheme",
         [] {
             g_TScopeSettings.Channel4Source = 0;
             // A number without a menu item must leave both schemes unmarked rather than fall back
             // to the default one.
             g_ColourScheme = 2;
         },
         {"MI_Ch4_PTT"}},
        {"audio waveforms, dark, HTTP, test tone",
         [] {
             g_TScopeSettings.Channel4Source = 1;
             // 0x30 is two bits, 0x10 and 0x20, and marks both audio waveform items. Likewise
             // HttpOptions 3 is 1 + 2 and marks both HTTP and restricted access.
             g_TScopeSettings.TScopeChannels = 0x30;
             g_ColourScheme = 1;
             g_NetSettings.HttpOptions = 3;
             g_AudioSettings.AudioFlags = 0x10;
         },
         {"MI_ColourScheme_Dark", "MI_Ch4_TestInput", "MI_TScopeShowAudioIn", "MI_TScopeShowAudioOut",
          "MI_Server_EnableHTTP", "MI_Server_RestrictAccess", "MI_Server_AddTestTone"}},
        {"diagnostics, rig log, paddle",
         [] {
             g_TScopeSettings.Channel4Source = 2;
             g_TScopeSettings.TScopeChannels = 0;
             g_ColourScheme = 0;
             g_NetSettings.HttpOptions = 0;
             g_AudioSettings.AudioFlags = 0;
             // 0x3F sets the six lowest bits, and six of the expected items come from them. The
             // rig control traffic item is not among these: it follows TrafficMonitorOptions.
             g_NetSettings.DiagnosticFlags = 0x3F;
             g_RigLogSettings.TrafficMonitorOptions = 1;
             // 0x800A is 0x8000 + 0x0008 + 0x0002, one bit for each of the three reject items
             // expected below.
             g_RigLogSettings.RejectMessagesInLog = 0x800A;
             // The value 5 shows that the item is marked for a word other than 1 too.
             g_KeyerConfig.CwViaShiftAndControlKey = 5;
         },
         {"MI_ColourScheme_Default", "MI_Ch4_NetworkTrouble", "MI_Settings_ShowMorseDecoderOutput",
          "MI_Network_DiagnosticMode", "MI_Network_SimulateBadConnection", "MI_Network_ShowConnectionLog",
          "MI_Network_ShowNetworkTraffic", "MI_Network_ShowRcvdKeyingBytestream", "MI_Network_ShowRigControlTraffic",
          "MI_RigCtrl_RejectEchosInLog", "MI_RigCtrl_RejectFreqRprt", "MI_RigCtrl_RejectSpectrumInLog",
          "MI_KeyViaShiftAndControl"}},
    };
    for (const Case &c : cases) {
        c.set();
        QStringList got = OpenSettings();
        QStringList want = c.expect;
        // Both lists are sorted, so the comparison is about which items are marked and not about
        // their place in the menu. An extra mark fails as well as a missing one.
        got.sort();
        want.sort();
        EXPECT_EQ(got, want) << c.what << ": " << got.join(" ").toStdString();
    }
    // The last case already leaves 0 here; this line keeps the global scheme at the default for
    // later tests even if another case is put at the end.
    g_ColourScheme = 0;
}

TEST_F(MenusTest, LatencyCaptionAndItems)
{
    Open();
    // A latency of 0 means auto-detect. Each case differs from the one before it, so a caption
    // left over from the previous choice would be noticed.
    struct Case {
        QAction *item;
        int ms;
        const char *caption;
    } cases[] = {
        {form_->MI_NetworkLatency_AutoDetect, 0, "Network &Latency : Auto-detect"},
        {form_->MI_NetworkLatency_250ms, 250, "Network &Latency : 250 ms"},
        {form_->MI_NetworkLatency_1000ms, 1000, "Network &Latency : 1000 ms"},
        {form_->MI_NetworkLatency_100ms, 100, "Network &Latency : 100 ms"},
    };
    for (const Case &c : cases) {
        c.item->trigger();
        EXPECT_EQ(g_NetSettings.Latency_ms.load(), c.ms);
        // The caption is read only after the menu has been opened, as that is when it has to be up
        // to date.
        OpenSettings();
        EXPECT_EQ(form_->MI_NetworkLatency->title().toStdString(), c.caption);
        // The choice shows in the caption alone. These items carry no check mark and so do not
        // turn up in the lists of Checked().
        EXPECT_FALSE(c.item->isCheckable());
    }
}

TEST_F(MenusTest, TogglesFlipTheirBitsAndThePopupShowsThem)
{
    Open();
    // Only these two words start from a known zero. The others keep what opening the window left
    // in them, which is why the loop reads the value before each toggle.
    g_NetSettings.DiagnosticFlags = 0;
    g_RigLogSettings.TrafficMonitorOptions = 0;
    // Each item is tied to the settings word it changes and to the one bit it may flip there.
    struct Case {
        QAction *item;
        std::atomic<int> *word;
        int mask;
    } cases[] = {
        {form_->MI_Debug_VerboseDiagnostics, &g_NetSettings.DiagnosticFlags, 0x10},
        {form_->MI_Debug_ShowKeyingBytestream, &g_NetSettings.DiagnosticFlags, 0x02},
        {form_->MI_Debug_ShowMorseDecoderOutput, &g_NetSettings.DiagnosticFlags, 0x01},
        {form_->MI_Debug_ShowNetworkConnectionLog, &g_NetSettings.DiagnosticFlags, 0x04},
        {form_->MI_Debug_ShowNetworkTraffic, &g_NetSettings.DiagnosticFlags, 0x08},
        {form_->MI_Debug_ShowRigCtrlTraffic, &g_RigLogSettings.TrafficMonitorOptions, 0x01},
        {form_->MI_Debug_WordWrap, &g_NetSettings.DiagnosticFlags, 0x100},
        {form_->MI_Server_RestrictAccess, &g_NetSettings.HttpOptions, 0x02},
        {form_->MI_RigCtrl_RejectSpectrumInLog, &g_RigLogSettings.RejectMessagesInLog, 0x8000},
    };
    for (const Case &c : cases) {
        int before = c.word->load();
        c.item->trigger();
        // The whole word is compared, not just the bit: from 0, mask 0x10 must give 0x10, and from
        // 0x04 it must give 0x14. A toggle that disturbs a neighbouring bit fails.
        EXPECT_EQ(c.word->load(), before ^ c.mask) << c.item->objectName().toStdString();
        // The popup is prepared after the toggle, so its marks have to reflect the new value.
        // Items that belong to other menus are skipped by the test for membership.
        form_->PM_ErrorHistoryPopup();
        if (form_->ErrorHistoryMenu()->actions().contains(c.item)) {
            EXPECT_EQ(c.item->isChecked(), (c.word->load() & c.mask) != 0) << c.item->objectName().toStdString();
        }
        // A second toggle must restore the word exactly, which also gives the next case on the
        // same word its old starting value.
        c.item->trigger();
        EXPECT_EQ(c.word->load(), before);
    }
    // Word wrap follows its bit.
    form_->MI_Debug_WordWrap->trigger();
    // The mode is read from the text field itself, so this covers the effect of the toggle on the
    // window and not only the stored bit. The bit is clear at this point, hence the first trigger
    // turns wrapping on.
    EXPECT_EQ(form_->History()->lineWrapMode(), QTextEdit::WidgetWidth);
    form_->MI_Debug_WordWrap->trigger();
    EXPECT_EQ(form_->History()->lineWrapMode(), QTextEdit::NoWrap);
    // The paddle replacement is a toggle of the whole word.
    g_KeyerConfig.CwViaShiftAndControlKey = 0;
    // Here the word itself goes from 0 to 1 and back to 0, with no mask involved.
    form_->MI_KeyViaShiftAndControl->trigger();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey.load(), 1);
    form_->MI_KeyViaShiftAndControl->trigger();
    EXPECT_EQ(g_KeyerConfig.CwViaShiftAndControlKey.load(), 0);
    // The reminder item does nothing; the Escape item pauses.
    form_->MI_Hotkeys_F1_to_F6->trigger();
    // Checked before the Escape item is triggered, as the flag could not tell afterwards which of
    // the two items had set it.
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 0);
    form_->MI_Hotkey_Escape->trigger();
    EXPECT_EQ(g_PaddleKeyer.Paused.load(), 1);
    // The pause sits in a global keyer object, so it must not be left on for the tests that
    // follow.
    Resume();
}

TEST_F(MenusTest, MenuBarHasItsMenusThenTheIndicator)
{
    Open();
    QStringList titles;
    for (QAction *a : form_->menuBar()->actions())
        titles << a->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&Settings", "Help", "             "}));
    EXPECT_FALSE(form_->menuBar()->actions().last()->isEnabled());
    EXPECT_EQ(form_->menuBar()->cornerWidget(Qt::TopRightCorner), form_->MI_StatusIndicator);
    EXPECT_EQ(form_->MI_StatusIndicator->width(), 100);
    // The Help menu lists every item in order.
    QStringList help;
    for (QAction *a : form_->MI_Help->actions())
        help << (a->isSeparator() ? QString("-") : a->objectName());
    EXPECT_EQ(help, (QStringList{"MI_HelpIndex", "MI_Help_IOConfig", "MI_Help_KeyerSettings", "MI_Help_AudioSettings",
                                 "MI_Help_NetworkSettings", "MI_Help_TimingScope", "MI_Help_Hardware",
                                 "MI_Help_DebugTab", "MI_Help_Memory", "MI_Help_Test", "MI_Help_TRX",
                                 "MI_Help_Practice", "MI_Help_FirstStart", "-", "Hotkeysummary1", "MI_Hotkey_Escape",
                                 "MI_Hotkeys_F1_to_F6", "-", "MI_Help_About"}));
}

TEST_F(MenusTest, DarkSchemeColoursEveryControlKindAndClearsTheHistory)
{
    Open();
    DebugPrint(DBG_INFO, "before the scheme");
    Tick();
    ASSERT_TRUE(History().contains("before the scheme"));
    form_->MI_ColourScheme_Dark->trigger();
    EXPECT_EQ(g_ColourScheme.load(), 1);
    EXPECT_TRUE(History().isEmpty());
    auto colour = [](QWidget *w, QPalette::ColorRole r) { return w->palette().color(QPalette::Active, r); };
    EXPECT_EQ(colour(form_->Lab_AcceptedUsers, QPalette::WindowText), QColor(166, 202, 240)); // help link
    EXPECT_EQ(colour(form_->Lab_LocalHostName, QPalette::WindowText), QColor(255, 255, 255));
    EXPECT_EQ(colour(form_->Lab_LocalHostName, QPalette::Window), QColor(32, 32, 32));
    EXPECT_EQ(colour(form_->Ed_ServerAcceptUsers, QPalette::Base), QColor(0, 0, 0));
    EXPECT_EQ(colour(form_->CB_KeyType, QPalette::Button), QColor(0, 0, 0));
    EXPECT_EQ(colour(form_->Chk_ManualControl, QPalette::Window), QColor(32, 32, 32));
    EXPECT_EQ(colour(form_->History(), QPalette::Base), QColor(0, 0, 0));
    EXPECT_EQ(colour(form_->findChild<QWidget *>("Pnl_TestTop"), QPalette::Window), QColor(0, 0, 0));
    EXPECT_EQ(colour(form_->Btn_ApplyAndStart, QPalette::ButtonText), QColor(255, 255, 255));
    EXPECT_EQ(colour(form_->MI_StatusIndicator, QPalette::Window), QColor(64, 64, 64));
    EXPECT_EQ(colour(form_->MI_StatusIndicator, QPalette::WindowText), QColor(224, 224, 224));
    // Dark info lines and decoder colours.
    DebugPrint(DBG_INFO, "in the dark");
    Tick();
    const Fragment *f = FindFragment(HistoryFragments(form_->History()), "in the dark");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->background, QColor(32, 32, 32));
    EXPECT_EQ(f->foreground, QColor(255, 255, 255));
    EXPECT_EQ(g_ColourSet.decoderBack, QColor(0, 0, 128));
    // And back: the desktop's colours again.
    form_->MI_ColourScheme_Default->trigger();
    const QPalette desktop = QApplication::palette();
    EXPECT_EQ(colour(form_->Lab_LocalHostName, QPalette::WindowText), desktop.color(QPalette::WindowText));
    EXPECT_EQ(colour(form_->Ed_ServerAcceptUsers, QPalette::Base), desktop.color(QPalette::Base));
    EXPECT_EQ(colour(form_->Chk_ManualControl, QPalette::Window), desktop.color(QPalette::Window));
    EXPECT_EQ(colour(form_->Lab_AcceptedUsers, QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_EQ(colour(form_->MI_StatusIndicator, QPalette::Window), QColor(240, 240, 240));
    // No control was of an unknown kind.
    Tick();
    EXPECT_FALSE(History().contains("Unknown class name")) << History().toStdString();
}

TEST_F(MenusTest, AboutBoxShowsPathsCommandLineAndTheLastBrowserCommand)
{
    Open();
    const QString about = form_->AboutText();
    EXPECT_TRUE(about.startsWith("Dalvenor compiled ")) << about.toStdString();
    EXPECT_TRUE(about.contains("Please check for updates at\n  https://")) << about.toStdString();
    EXPECT_TRUE(about.contains("Executable file : " + QCoreApplication::applicationFilePath()));
    EXPECT_TRUE(about.contains("Data file path  : " + QString::fromStdString(dir_) + "/"));
    EXPECT_TRUE(about.contains("Last browser command:\n " + QString::fromLatin1(Browser_LastCommand())));
}

} // namespace
