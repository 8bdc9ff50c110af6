// The main window's menus, popups, About box, diagnostics report and colour
// schemes; see main_window.h.
#include <ctime>

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QTextEdit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/frame.h"
#include "app/keyer_control.h"
#include "app/settings.h"
#include "audio/audio_settings.h"
#include "audio/audio_keeper.h"
#include "audio/dsp.h"
#include "audio/dsw.h"
#include "audio/vorbis_stream.h"
#include "display/colour_scheme.h"
#include "keyer/keyer_thread.h"
#include "keyer/paddle_keyer.h"
#include "keyer/tscope_settings.h"
#include "net/cwnet.h"
#include "net/net_settings.h"
#include "rig/rig_control.h"
#include "rig/rig_settings.h"
#include "web/http_server.h"
#include "web/icecast.h"
#include "text/text.h"
#include "ui/choice_list.h"
#include "ui/click_label.h"
#include "ui/help.h"
#include "ui/main_window.h"
#include "util/debuglog.h"

#define MAINFORM_UPDATES_URL "https://dalvenor.org/"
#define ABOUT_TEXT_SIZE 2048 // the About box's text: 2047 characters at most
#define REPORT_LIST_SIZE 256 // a report line's list of numbers

// The menu owns the action that addAction returns, so callers keep the pointer but must not delete
// it. Both strings go through fromLatin1, so a name or caption outside Latin-1 would come out
// garbled. An item made with checkable set flips its own tick when clicked, before its handler
// runs.
static QAction *Item(QMenu *menu, const char *name, const char *caption, bool checkable = false)
{
    QAction *a = menu->addAction(QString::fromLatin1(caption));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(checkable);
    return a;
}

// The new menu is a child of the given one and is deleted with it. Its object name is set apart
// from the caption, so a caption can change at run time, as the latency menu's does, while the
// name stays fixed.
static QMenu *SubMenu(QMenu *menu, const char *name, const char *caption)
{
    QMenu *m = menu->addMenu(QString::fromLatin1(caption));
    m->setObjectName(QString::fromLatin1(name));
    return m;
}

// Flips the bits of mask in one atomic step, so a change made to another bit by another thread at
// the same moment is not lost. With mask 0x10, a word of 0x12 becomes 0x02, and a second call
// brings back 0x12. It flips and does not set, so calling it twice for one click would undo the
// click.
void TKeyerMainForm::ToggleBit(std::atomic<int> *word, int mask)
{
    // While m_updating is set the word stays as it is, so a handler that fires because controls
    // are being filled from the settings can't change those settings.
    if (!m_updating)
        word->fetch_xor(mask);
}

// The same flip for words declared as int32_t atomics. A pointer to one atomic type can't be
// passed as a pointer to another, so this has its own name and must keep the same m_updating rule.
void TKeyerMainForm::ToggleBit32(std::atomic<int32_t> *word, int mask)
{
    if (!m_updating)
        word->fetch_xor(mask);
}

void TKeyerMainForm::CreateMenus()
{
    QMenuBar *bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    NetSettings &n = g_NetSettings;

    Menu_File = bar->addMenu(QStringLiteral("&File"));
    Menu_File->setObjectName(QStringLiteral("Menu_File"));
    Exit1 = Item(Menu_File, "Exit1", "&Exit");
    MI_ExitNoSave = Item(Menu_File, "MI_ExitNoSave", "Exit without saving");
    connect(Exit1, &QAction::triggered, this, [this] { close(); });
    connect(MI_ExitNoSave, &QAction::triggered, this, [this] {
        Frame_SetExitWithoutSaving(1);
        m_closeDecided = true; // nothing is saved: no question about choices not applied
        close();
    });

    Menu_Settings = bar->addMenu(QStringLiteral("&Settings"));
    Menu_Settings->setObjectName(QStringLiteral("Menu_Settings"));
    QMenu *m = Menu_Settings;
    MI_RestoreDefaultSettings = Item(m, "MI_RestoreDefaultSettings", "Restore &Defaults");
    connect(MI_RestoreDefaultSettings, &QAction::triggered, this, &TKeyerMainForm::MI_RestoreDefaultSettingsClick);
    QMenu *scheme = SubMenu(m, "MI_ColourScheme", "Colour scheme");
    MI_ColourScheme_Default = Item(scheme, "MI_ColourScheme_Default", "Default (desktop colours)", true);
    MI_ColourScheme_Dark = Item(scheme, "MI_ColourScheme_Dark", "Dark", true);
    connect(MI_ColourScheme_Default, &QAction::triggered, this, [this] {
        g_ColourScheme = 0;
        SetColourScheme(0);
    });
    connect(MI_ColourScheme_Dark, &QAction::triggered, this, [this] {
        g_ColourScheme = 1;
        SetColourScheme(1);
    });
    m->addSeparator();
    QMenu *ch4 = SubMenu(m, "MI_Ch4", "Connect scope channel 4 to");
    MI_Ch4_PTT = Item(ch4, "MI_Ch4_PTT", "PTT switching output", true);
    MI_Ch4_TestInput = Item(ch4, "MI_Ch4_TestInput", "'Test' input", true);
    MI_Ch4_NetworkTrouble = Item(ch4, "MI_Ch4_NetworkTrouble", "'Network Trouble' flag", true);
    MI_Ch4_KeyingFifoUsage = Item(ch4, "MI_Ch4_KeyingFifoUsage", "Remote keying FIFO usage", true);
    QAction *ch4Items[] = {MI_Ch4_PTT, MI_Ch4_TestInput, MI_Ch4_NetworkTrouble, MI_Ch4_KeyingFifoUsage};
    for (int i = 0; i < 4; ++i)
        connect(ch4Items[i], &QAction::triggered, this, [i] { g_TScopeSettings.Channel4Source = i; });
    QMenu *wave = SubMenu(m, "MI_TScopeShowAudio", "Show Audio Waveforms");
    MI_TScopeShowAudioIn = Item(wave, "MI_TScopeShowAudioIn", "Audio Input (from soundcard)", true);
    MI_TScopeShowAudioOut = Item(wave, "MI_TScopeShowAudioOut", "Audio Output (to soundcard)", true);
    // Both toggles also make the two scope pictures redraw (the scope reads the bits).
    connect(MI_TScopeShowAudioIn, &QAction::triggered, this, [this] { ToggleBit(&g_TScopeSettings.TScopeChannels, 0x10); });
    connect(MI_TScopeShowAudioOut, &QAction::triggered, this, [this] { ToggleBit(&g_TScopeSettings.TScopeChannels, 0x20); });
    MI_ClearScopeOverlays = Item(m, "MI_ClearScopeOverlays", "Clear scope overlays (markers)");
    // The scope's measuring overlays are cleared here once the scope draws them.
    MI_ClearDebugAndDecoderOutput = Item(m, "MI_ClearDebugAndDecoderOutput", "Clear debug- and decoder output (text)");
    connect(MI_ClearDebugAndDecoderOutput, &QAction::triggered, this, [this] { ClearHistory(); });
    MI_Settings_ShowMorseDecoderOutput =
        Item(m, "MI_Settings_ShowMorseDecoderOutput", "Show &Morse decoder output on the 'Debug' tab", true);
    connect(MI_Settings_ShowMorseDecoderOutput, &QAction::triggered, this, [this, &n] { ToggleBit(&n.DiagnosticFlags, 0x01); });
    // The straight key's and the remote operator's decoder follows the sender's speed.
    MI_Settings_AdaptiveDecoder =
        Item(m, "MI_Settings_AdaptiveDecoder", "Adapt the decoder to the sender's speed", true);
    connect(MI_Settings_AdaptiveDecoder, &QAction::triggered, this,
            [this] { ToggleBit32(&g_KeyerConfig.AdaptiveDecoder, 0x01); });
    MI_ReportTestResults = Item(m, "MI_ReportTestResults", "Report test results (on the 'Debug' tab)");
    connect(MI_ReportTestResults, &QAction::triggered, this, [this] { MI_ReportTestResultsClick(); });
    MI_PauseDebugOutput = Item(m, "MI_PauseDebugOutput", "Pause output on the 'Debug' tab", true);
    connect(MI_PauseDebugOutput, &QAction::triggered, this, [this] { m_debugPaused = !m_debugPaused; });

    QMenu *server = SubMenu(m, "MI_NetworkServerOptions", "Network &Server Options");
    MI_Server_EnableHTTP = Item(server, "MI_Server_EnableHTTP", "Enable &HTTP (access via web browser)", true);
    MI_Server_RestrictAccess =
        Item(server, "MI_Server_RestrictAccess", "&Restrict HTTP access to known users (via Query String)", true);
    MI_Server_AddTestTone = Item(server, "MI_Server_AddTestTone",
                                 "Add an audio &test tone  ( 1 kHz, -20 dB, to check for drop-outs)", true);
    connect(MI_Server_EnableHTTP, &QAction::triggered, this, [this, &n] {
        ToggleBit(&n.HttpOptions, 1);
        Chk_ServerEnableHTTP->setChecked(n.HttpOptions.load() & 1);
    });
    connect(MI_Server_RestrictAccess, &QAction::triggered, this, [this, &n] { ToggleBit(&n.HttpOptions, 2); });
    connect(MI_Server_AddTestTone, &QAction::triggered, this,
            [this] { ToggleBit(&g_AudioSettings.AudioFlags, AUDIO_FLAG_TEST_TONE); });

    MI_NetworkLatency = SubMenu(m, "MI_NetworkLatency", "Network &Latency");
    MI_NetworkLatency_AutoDetect = Item(MI_NetworkLatency, "MI_NetworkLatency_AutoDetect", "Auto-Detect");
    MI_NetworkLatency_100ms = Item(MI_NetworkLatency, "MI_NetworkLatency_100ms", "100 ms");
    MI_NetworkLatency_250ms = Item(MI_NetworkLatency, "MI_NetworkLatency_250ms", "250 ms");
    MI_NetworkLatency_500ms = Item(MI_NetworkLatency, "MI_NetworkLatency_500ms", "500 ms");
    MI_NetworkLatency_1000ms = Item(MI_NetworkLatency, "MI_NetworkLatency_1000ms", "1000 ms");
    struct Lat {
        QAction *a;
        int ms;
    } lats[] = {{MI_NetworkLatency_AutoDetect, 0}, {MI_NetworkLatency_100ms, 100}, {MI_NetworkLatency_250ms, 250},
                {MI_NetworkLatency_500ms, 500}, {MI_NetworkLatency_1000ms, 1000}};
    for (const Lat &l : lats) {
        int ms = l.ms;
        connect(l.a, &QAction::triggered, this, [ms] { g_NetSettings.Latency_ms = ms; });
    }

    QMenu *diag = SubMenu(m, "MI_NetworkDiagnostics", "&Network Diagnostics and built-in tests");
    MI_Network_DiagnosticMode =
        Item(diag, "MI_Network_DiagnosticMode", "&Diagnostic Mode (verbose output on the 'debug' tab)", true);
    MI_Network_SimulateBadConnection = Item(diag, "MI_Network_SimulateBadConnection",
                                            "Simulate a 'bad' connection (high latency with jitter)", true);
    MI_Network_ShowConnectionLog =
        Item(diag, "MI_Network_ShowConnectionLog", "Show connect/disconnect log on the 'debug' tab", true);
    MI_Network_ShowNetworkTraffic = Item(diag, "MI_Network_ShowNetworkTraffic",
                                         "Show network traffic on the 'debug' tab (caution:  a CPU hog!)", true);
    MI_Network_ShowRcvdKeyingBytestream =
        Item(diag, "MI_Network_ShowRcvdKeyingBytestream", "Show Received &Keying Bytestream", true);
    MI_Network_OpenServerPageInBrowser =
        Item(diag, "MI_Network_OpenServerPageInBrowser", "Open 'Server Pages' in a web browser");
    struct Bit {
        QAction *a;
        int mask;
    } diagBits[] = {{MI_Network_DiagnosticMode, 0x10}, {MI_Network_SimulateBadConnection, 0x20},
                    {MI_Network_ShowConnectionLog, 0x04}, {MI_Network_ShowNetworkTraffic, 0x08},
                    {MI_Network_ShowRcvdKeyingBytestream, 0x02}};
    for (const Bit &b : diagBits) {
        int mask = b.mask;
        connect(b.a, &QAction::triggered, this, [this, mask, &n] { ToggleBit(&n.DiagnosticFlags, mask); });
    }
    connect(MI_Network_OpenServerPageInBrowser, &QAction::triggered, this, [] { Help_OpenServerPages(); });
    QAction *listen = Item(diag, "MI_Network_OpenListenPageInBrowser",
                           "Open the 'Listening' page (receiver audio without delay) in a web browser");
    connect(listen, &QAction::triggered, this, [] { Help_OpenListenPage(); });

    QMenu *rig = SubMenu(m, "MI_RigControlOptions", "&Rig Control Options");
    MI_Network_ShowRigControlTraffic =
        Item(rig, "MI_Network_ShowRigControlTraffic", "Show local RigControl traffic on the 'debug' tab", true);
    MI_RigCtrl_RejectEchosInLog = Item(rig, "MI_RigCtrl_RejectEchosInLog", "Reject CI-V 'echos' in the log", true);
    MI_RigCtrl_RejectFreqRprt = Item(rig, "MI_RigCtrl_RejectFreqRprt", "Reject frequency reports in the log", true);
    MI_RigCtrl_RejectSpectrumInLog =
        Item(rig, "MI_RigCtrl_RejectSpectrumInLog", "Reject spectrum data in the log", true);
    connect(MI_Network_ShowRigControlTraffic, &QAction::triggered, this,
            [this] { ToggleBit(&g_RigLogSettings.TrafficMonitorOptions, 1); });
    connect(MI_RigCtrl_RejectEchosInLog, &QAction::triggered, this,
            [this] { ToggleBit(&g_RigLogSettings.RejectMessagesInLog, 0x2); });
    connect(MI_RigCtrl_RejectFreqRprt, &QAction::triggered, this,
            [this] { ToggleBit(&g_RigLogSettings.RejectMessagesInLog, 0x8); });
    connect(MI_RigCtrl_RejectSpectrumInLog, &QAction::triggered, this,
            [this] { ToggleBit(&g_RigLogSettings.RejectMessagesInLog, 0x8000); });

    MI_Settings_TRX_Options = Item(m, "MI_Settings_TRX_Options", "TRX tab options (control and spectrum display)");
    connect(MI_Settings_TRX_Options, &QAction::triggered, this, [this] {
        ShowTab(TS_TRX);
        MI_TRX_KeepRunning->setChecked(g_KeyerConfig.TRXOptions.load() & 1);
        PM_TRX_Tab->popup(QCursor::pos());
    });
    QMenu *gadgets = SubMenu(m, "MI_Gadgets", "Gadgets and Gimmicks");
    MI_KeyViaShiftAndControl = Item(gadgets, "MI_KeyViaShiftAndControl",
                                    "Use 'shift' and 'control' key as crude paddle replacement", true);
    connect(MI_KeyViaShiftAndControl, &QAction::triggered, this, [this] {
        if (m_updating)
            return;
        g_KeyerConfig.CwViaShiftAndControlKey = g_KeyerConfig.CwViaShiftAndControlKey.load() == 0 ? 1 : 0;
        KeyerThread_KeyboardDot = 0;
        KeyerThread_KeyboardDash = 0;
        UpdateStatusLine();
    });
    connect(Menu_Settings, &QMenu::aboutToShow, this, &TKeyerMainForm::Menu_SettingsClick);

    MI_Help = bar->addMenu(QStringLiteral("Help"));
    MI_Help->setObjectName(QStringLiteral("MI_Help"));
    struct Topic {
        QAction **a;
        const char *name, *caption;
        int topic;
    } topics[] = {
        {&MI_HelpIndex, "MI_HelpIndex", "Index", 100},
        {&MI_Help_IOConfig, "MI_Help_IOConfig", "I/O Configuration", 130},
        {&MI_Help_KeyerSettings, "MI_Help_KeyerSettings", "Keyer Settings", 170},
        {&MI_Help_AudioSettings, "MI_Help_AudioSettings", "Audio Settings", 140},
        {&MI_Help_NetworkSettings, "MI_Help_NetworkSettings", "Network Settings", 150},
        {&MI_Help_TimingScope, "MI_Help_TimingScope", "Timing Scope Display", 200},
        {&MI_Help_Hardware, "MI_Help_Hardware", "Hardware / Circuit Diagrams", 210},
        {&MI_Help_DebugTab, "MI_Help_DebugTab", "'Debug' tab / error messages / troubleshooting", 180},
    };
    for (const Topic &t : topics) {
        *t.a = Item(MI_Help, t.name, t.caption);
        int topic = t.topic;
        connect(*t.a, &QAction::triggered, this, [topic] { Help_ShowTopic(topic); });
    }
    // The tabs and ways of use the list above leaves out.
    static const struct {
        const char *name, *caption;
        int topic;
    } more[] = {
        {"MI_Help_Memory", "'Memory' tab (stored texts)", 175},
        {"MI_Help_Test", "'Test' tab", 190},
        {"MI_Help_TRX", "'TRX' tab (rig control, spectrum, waterfall)", 220},
        {"MI_Help_Practice", "Practising without hardware", 230},
        {"MI_Help_FirstStart", "First start: what to set up first", 240},
    };
    for (const auto &t : more) {
        const int topic = t.topic;
        connect(Item(MI_Help, t.name, t.caption), &QAction::triggered, this, [topic] { Help_ShowTopic(topic); });
    }
    MI_Help->addSeparator();
    Hotkeysummary1 = Item(MI_Help, "Hotkeysummary1", "Hotkey summary :");
    connect(Hotkeysummary1, &QAction::triggered, this, [] { Help_ShowTopic(120); });
    MI_Hotkey_Escape = Item(MI_Help, "MI_Hotkey_Escape", "ESCAPE : Pause immediately (\"panic button\")");
    connect(MI_Hotkey_Escape, &QAction::triggered, this, [] { Pause(); });
    MI_Hotkeys_F1_to_F6 = Item(MI_Help, "MI_Hotkeys_F1_to_F6", "F1 ... F6 : Start transmitting from memory");
    MI_Help->addSeparator();
    MI_Help_About = Item(MI_Help, "MI_Help_About", "&About ...");
    connect(MI_Help_About, &QAction::triggered, this, [this] {
        QMessageBox::information(this, QStringLiteral("Dalvenor"), AboutText(), QMessageBox::Ok);
    });

    QAction *spacer = bar->addAction(QStringLiteral("             "));
    spacer->setObjectName(QStringLiteral("MI_Spacer"));
    spacer->setEnabled(false);
    MI_StatusIndicator = new QLabel(QStringLiteral("[ ? ]"));
    MI_StatusIndicator->setObjectName(QStringLiteral("MI_StatusIndicator"));
    MI_StatusIndicator->setAlignment(Qt::AlignCenter);
    MI_StatusIndicator->setFixedWidth(MAINFORM_INDICATOR_WIDTH);
    MI_StatusIndicator->setAutoFillBackground(true);
    MI_StatusIndicator->setCursor(Qt::PointingHandCursor);
    MI_StatusIndicator->installEventFilter(this); // a click resumes a paused transmission
    bar->setCornerWidget(MI_StatusIndicator, Qt::TopRightCorner);

    // Popup menu of the 'Debug' history.
    PM_ErrorHistory = new QMenu(this);
    PM_ErrorHistory->setObjectName(QStringLiteral("PM_ErrorHistory"));
    QMenu *p = PM_ErrorHistory;
    MI_ClearErrorHistory =
        Item(p, "MI_ClearErrorHistory", "C&lear all lines in the error history (including decoder output)");
    MI_CopyHistoryToClipboard =
        Item(p, "MI_CopyHistoryToClipboard", "&Copy selection as 'Rich Text' to the clipboard");
    MI_Debug_WordWrap = Item(p, "MI_Debug_WordWrap", "&Word Wrap (break long lines to avoid horz. scrolling)", true);
    p->addSeparator();
    MI_Debug_VerboseDiagnostics =
        Item(p, "MI_Debug_VerboseDiagnostics", "&Diagnostic Mode (verbose output on the 'Debug' tab)", true);
    MI_Debug_ShowKeyingBytestream =
        Item(p, "MI_Debug_ShowKeyingBytestream", "Show &Keying Bytestream (on the 'Debug' tab)", true);
    MI_Debug_ShowMorseDecoderOutput =
        Item(p, "MI_Debug_ShowMorseDecoderOutput", "Show &Morse decoder output on the 'Debug' tab", true);
    MI_Debug_ShowNetworkConnectionLog =
        Item(p, "MI_Debug_ShowNetworkConnectionLog", "Show Network &Connection log on the 'debug' tab", true);
    MI_Debug_ShowNetworkTraffic = Item(p, "MI_Debug_ShowNetworkTraffic",
                                       "Show &Network traffic on the 'debug' tab (caution:  a CPU hog!)", true);
    MI_Debug_ShowRigCtrlTraffic = Item(p, "MI_Debug_ShowRigCtrlTraffic",
                                       "Show &Rig-Control traffic on the 'debug' tab (also a CPU hog!)", true);
    MI_Debug_PauseDisplay = Item(p, "MI_Debug_PauseDisplay", "&Pause Display", true);
    connect(MI_ClearErrorHistory, &QAction::triggered, this, [this] { ClearHistory(); });
    connect(MI_CopyHistoryToClipboard, &QAction::triggered, this, [this] { Ed_ErrorHistory->copy(); });
    connect(MI_Debug_WordWrap, &QAction::triggered, this, [this, &n] {
        if (m_updating)
            return;
        ToggleBit(&n.DiagnosticFlags, 0x100);
        Ed_ErrorHistory->setLineWrapMode((n.DiagnosticFlags.load() & 0x100) ? QTextEdit::WidgetWidth
                                                                            : QTextEdit::NoWrap);
    });
    Bit popupBits[] = {{MI_Debug_VerboseDiagnostics, 0x10}, {MI_Debug_ShowKeyingBytestream, 0x02},
                       {MI_Debug_ShowMorseDecoderOutput, 0x01}, {MI_Debug_ShowNetworkConnectionLog, 0x04},
                       {MI_Debug_ShowNetworkTraffic, 0x08}};
    for (const Bit &b : popupBits) {
        int mask = b.mask;
        connect(b.a, &QAction::triggered, this, [this, mask, &n] { ToggleBit(&n.DiagnosticFlags, mask); });
    }
    connect(MI_Debug_ShowRigCtrlTraffic, &QAction::triggered, this,
            [this] { ToggleBit(&g_RigLogSettings.TrafficMonitorOptions, 1); });
    connect(MI_Debug_PauseDisplay, &QAction::triggered, this, [this] { m_debugPaused = !m_debugPaused; });

    // Popup menu of the timing-scope pictures; its items belong to the scope.
    PM_TimingScope = new QMenu(this);
    PM_TimingScope->setObjectName(QStringLiteral("PM_TimingScope"));

    PM_TRX_Tab = new QMenu(this);
    PM_TRX_Tab->setObjectName(QStringLiteral("PM_TRX_Tab"));
    QMenu *trx = SubMenu(PM_TRX_Tab, "MI_TRX_Options", "TRX options (transceiver control and spectrum display)");
    MI_TRX_KeepRunning = Item(trx, "MI_TRX_KeepRunning", "Keep running even if this tab isn't open", true);
    connect(MI_TRX_KeepRunning, &QAction::triggered, this, [this] { ToggleBit32(&g_KeyerConfig.TRXOptions, 1); });
}

// Sets the ticks of the Settings menu from the live settings, which may have been changed
// elsewhere, such as in the history popup. setChecked does not emit triggered, so none of the
// handlers connected in CreateMenus run and no bit is flipped by this refresh.
void TKeyerMainForm::Menu_SettingsClick()
{
    // Each setting with several ticks is loaded once into a local, so the ticks drawn from it
    // agree even if another thread changes the word meanwhile. For channel 4 this gives at most
    // one tick; a value outside 0 to 3 gives none.
    const int ch4 = g_TScopeSettings.Channel4Source.load();
    MI_Ch4_PTT->setChecked(ch4 == 0);
    MI_Ch4_TestInput->setChecked(ch4 == 1);
    MI_Ch4_NetworkTrouble->setChecked(ch4 == 2);
    MI_Ch4_KeyingFifoUsage->setChecked(ch4 == 3);
    const int ch = g_TScopeSettings.TScopeChannels.load();
    MI_TScopeShowAudioIn->setChecked(ch & 0x10);
    MI_TScopeShowAudioOut->setChecked(ch & 0x20);
    MI_ColourScheme_Default->setChecked(g_ColourScheme.load() == 0);
    MI_ColourScheme_Dark->setChecked(g_ColourScheme.load() == 1);
    MI_PauseDebugOutput->setChecked(m_debugPaused);
    const int http = g_NetSettings.HttpOptions.load();
    MI_Server_EnableHTTP->setChecked(http & 1);
    MI_Server_RestrictAccess->setChecked(http & 2);
    MI_Server_AddTestTone->setChecked(g_AudioSettings.AudioFlags.load() & AUDIO_FLAG_TEST_TONE);
    // Any bit left after the mask counts as true. A value of 0x14, for example, ticks the
    // diagnostic mode (0x10) and the connection log (0x04) and clears the other four.
    const int d = g_NetSettings.DiagnosticFlags.load();
    MI_Network_DiagnosticMode->setChecked(d & 0x10);
    MI_Network_SimulateBadConnection->setChecked(d & 0x20);
    MI_Network_ShowConnectionLog->setChecked(d & 0x04);
    MI_Network_ShowNetworkTraffic->setChecked(d & 0x08);
    MI_Network_ShowRcvdKeyingBytestream->setChecked(d & 0x02);
    MI_Settings_ShowMorseDecoderOutput->setChecked(d & 0x01);
    MI_Settings_AdaptiveDecoder->setChecked(g_KeyerConfig.AdaptiveDecoder.load() != 0);
    MI_Network_ShowRigControlTraffic->setChecked(g_RigLogSettings.TrafficMonitorOptions.load() & 1);
    const int rej = g_RigLogSettings.RejectMessagesInLog.load();
    MI_RigCtrl_RejectEchosInLog->setChecked(rej & 0x2);
    MI_RigCtrl_RejectFreqRprt->setChecked(rej & 0x8);
    MI_RigCtrl_RejectSpectrumInLog->setChecked(rej & 0x8000);
    MI_KeyViaShiftAndControl->setChecked(g_KeyerConfig.CwViaShiftAndControlKey.load() != 0);
    // A positive value is shown as it is, so 250 gives "Network Latency : 250 ms" with L as the
    // shortcut letter. 0 or less is shown as Auto-detect.
    const int lat = g_NetSettings.Latency_ms.load();
    MI_NetworkLatency->setTitle(lat > 0 ? QString::asprintf("Network &Latency : %d ms", lat)
                                        : QStringLiteral("Network &Latency : Auto-detect"));
}

// Only sets the ticks of the history popup; it does not open it. It has to run before the popup is
// shown, since that menu's aboutToShow is not connected to anything in CreateMenus. The masks must
// match those in the popupBits table there.
void TKeyerMainForm::PM_ErrorHistoryPopup()
{
    const int d = g_NetSettings.DiagnosticFlags.load();
    MI_Debug_WordWrap->setChecked(d & 0x100);
    MI_Debug_VerboseDiagnostics->setChecked(d & 0x10);
    MI_Debug_ShowKeyingBytestream->setChecked(d & 0x02);
    MI_Debug_ShowMorseDecoderOutput->setChecked(d & 0x01);
    MI_Debug_ShowNetworkTraffic->setChecked(d & 0x08);
    MI_Debug_ShowNetworkConnectionLog->setChecked(d & 0x04);
    MI_Debug_ShowRigCtrlTraffic->setChecked(g_RigLogSettings.TrafficMonitorOptions.load() & 1);
    MI_Debug_PauseDisplay->setChecked(m_debugPaused);
}

// ---------------------------------------------------------------- About box

static char s_aboutCommandLine[256];

// Keeps a copy, so the caller's string need not outlive the call. A null pointer is stored as an
// empty text, and anything beyond 255 bytes is cut. Until this is called, the About box shows an
// empty command line, because static storage starts as zeros.
void MainForm_SetCommandLine(const char *command_line)
{
    snprintf(s_aboutCommandLine, sizeof s_aboutCommandLine, "%s", command_line ? command_line : "");
}

QString TKeyerMainForm::AboutText() const
{
    char buf[ABOUT_TEXT_SIZE];
    TextWindow w = Text_Window(buf);
    char exe[256] = "";
    snprintf(exe, sizeof exe, "%s", QCoreApplication::applicationFilePath().toLocal8Bit().constData());
    char data[512];
    GetDataFolder(data, sizeof data);
    Text_Format(&w, "Dalvenor compiled %s .\n", __DATE__);
    Text_Format(&w, "Please check for updates at\n  %s !\n", MAINFORM_UPDATES_URL);
    Text_Format(&w, "Executable file : %s\n", exe);
    Text_Format(&w, "Data file path  : %s\n", data);
    Text_Format(&w, "Command Line: %s\n", s_aboutCommandLine);
    Text_Format(&w, "Last browser command:\n %s\n", Browser_LastCommand());
    return QString::fromLocal8Bit(buf);
}

// ---------------------------------------------------------------- report

void TKeyerMainForm::ReportLine(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Passes the argument list on unformatted. The types of the arguments must match the format
    // exactly, which is why callers cast counters to long or unsigned long for %ld and %lu.
    DebugPrintV(DBG_INFO | DBG_RUNLOG, format, ap);
    va_end(ap);
}

// "v0 v1 ... " for a run of integers, in a 256-byte buffer.
template <class T> static void ListOf(const T *values, int n, char *out)
{
    // The parameter out is a bare pointer and carries no size, so the size is given here as a
    // constant. Each caller must therefore pass a buffer of at least REPORT_LIST_SIZE bytes. The
    // elements are read with load(), so T has to be an atomic type, and the cast makes its value
    // fit %d.
    TextWindow w = Text_Window(out, REPORT_LIST_SIZE);
    for (int i = 0; i < n; ++i)
        Text_Format(&w, "%d ", (int)values[i].load());
}

void TKeyerMainForm::MI_ReportTestResultsClick()
{
    ClearHistory();
    ShowTab(TS_Debug);
    char list[REPORT_LIST_SIZE];

    // Which program wrote the report, and when: reports are sent around.
    {
        char when[32];
        const time_t now = time(nullptr);
        struct tm tmv;
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&now, &tmv));
        ReportLine("Dalvenor %s (built %s), report of %s", CommandLine_Version(), __DATE__, when);
    }
    KeyerThreadStats &k = g_KeyerStats;
    ReportLine("KEYER THREAD..");
    ReportLine(" Poll inputs   : av= %d us, pk= %d us", TimingStats_Average(&k.stage[KEYER_STAT_POLL_INPUTS]),
               TimingStats_Peak(&k.stage[KEYER_STAT_POLL_INPUTS]));
    ReportLine(" Drive outputs : av= %d us, pk= %d us", TimingStats_Average(&k.stage[KEYER_STAT_DRIVE_OUTPUTS]),
               TimingStats_Peak(&k.stage[KEYER_STAT_DRIVE_OUTPUTS]));
    if (g_KeyerConfig.CwViaShiftAndControlKey.load())
        ReportLine(" Poll keyboard: av= %d us, pk= %d us", TimingStats_Average(&k.stage[KEYER_STAT_POLL_KEYBOARD]),
                   TimingStats_Peak(&k.stage[KEYER_STAT_POLL_KEYBOARD]));
    // What the serial ports cost per tick: on USB adapters each modem-status
    // read is a USB round trip, which a user with slow adapters sees here.
    int io_mean = 0, io_max = 0;
    KeyerThread_PortIoTime(&io_mean, &io_max, 1);
    ReportLine(" Port I/O      : av= %d us, pk= %d us per tick", io_mean, io_max);
    ListOf(k.interval_us, KEYER_INTERVALS, list);
    ReportLine(" Loop intervals: %sus", list);
    TimingStats_Reset(k.stage, KEYER_STATS);
    if (!k.dot_healthy.load())
        ReportLine(" Error: DOT-input seems to be stuck 'active' !");
    if (!k.dash_healthy.load())
        ReportLine(" Error: DASH-input seems to be stuck 'active' !");

    DspContext &d = g_Dsp;
    ReportLine("DSP THREAD..");
    static const char *const kDspSlots[] = {" Audio input   : av= %d us, pk= %d us", " Audio output  : av= %d us, pk= %d us",
                                            " Downsampling  : av= %d us, pk= %d us", " Upsampling    : av= %d us, pk= %d us"};
    for (int s = 0; s < 4; ++s) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        ReportLine(kDspSlots[s], DSP_AverageTime(&d, s), DSP_PeakTime(&d, s));
#pragma GCC diagnostic pop
    }
    ListOf(d.loop_intervals, DSP_LOOP_HISTORY, list);
    ReportLine(" Loop intervals: %sus", list);
    DSP_ResetStatistics(&d);
    ListOf(d.sidetone_history, DSP_SIDETONE_HISTORY, list);
    ReportLine(" SidetoneSamples: %s", list);

    if (d.dsw) {
        DswCounters c;
        DSW_GetCounters(d.dsw, &c);
        char err[DSW_ERROR_TEXT_SIZE];
        ReportLine("Audio I/O (sound card)..");
        ReportLine(" Input from %s :", g_AudioSettings.AudioInputDevice[0] ? g_AudioSettings.AudioInputDevice
                                                                           : "(none)"); // the keeper's thread owns the wrapper's copy
        ReportLine("    %lu kSamples read, %ld kS captured, %d Overflows", (unsigned long)(c.samples_read / 1024),
                   (long)(c.samples_captured / 1024), (int)c.overflows);
        DSW_GetErrorText(d.dsw, DSW_SIDE_INPUT, err, sizeof err);
        ReportLine("    Last Error: %s", err);
        ReportLine(" Output to %s :", g_AudioSettings.AudioOutputDevice[0] ? g_AudioSettings.AudioOutputDevice
                                                                          : "(the first device found)");
        ReportLine("    %lu kSamples written, %lu kS played, %d Underflows", (unsigned long)(c.samples_written / 1024),
                   (unsigned long)(c.samples_played / 1024), (int)c.underflows);
        DSW_GetErrorText(d.dsw, DSW_SIDE_OUTPUT, err, sizeof err);
        ReportLine("    Last Error: %s", err);
        // What the sound system itself reported, per device, over every reopening.
        const KeeperSide &ko = g_AudioKeeper.side[DSW_SIDE_OUTPUT], &ki = g_AudioKeeper.side[DSW_SIDE_INPUT];
        ReportLine(" Sound system: output %u underruns, input %u overruns, reopened %u + %u times",
                   ko.underruns.load(), ki.overruns.load(), ko.reopenings.load(), ki.reopenings.load());
    }

    // Rig control's section: spectra, bins, VFO reports and the frequency
    // from the rig-control object's counters, unless CI-V is off.
    if (g_KeyerConfig.RadioCIVAddress.load() >= 0) {
        char line[160];
        ReportLine("RIG CONTROL..");
        RigCtrl_FormatReport(&g_RigControl, line, sizeof line);
        ReportLine("%s", line);
    }

    CwNetContext &n = g_CwNet;
    ReportLine("NETWORK THREAD..");
    ReportLine(" Status: %s", CwNet_StatusText());
    // " Source lines  : CwNet=%d, HttpSrv=%d" comes with the network and
    // web-server breadcrumbs.
    ReportLine(" Last Error    : %s", CwNet_LastErrorText());
    ReportLine(" Network Thread: %ld loops, %ld errors, RxPeak=%d bytes", (long)n.loops.load(), (long)n.errors.load(),
               n.rx_peak.load());
    ListOf(n.loop_intervals_us, CWNET_LOOP_HISTORY, list);
    ReportLine(" Loop intervals: %s us", list);
    ReportLine("Currently active connection(s) :");
    for (int i = 0; i < CWNET_CONNECTIONS; ++i) {
        CwNetConnection &c = n.conn[i];
        const int state = c.state.load();
        if (state == 0)
            continue;
        // A web connection with its HTTP context is listed by the web server's
        // fields (user, address, method, path, counts).
        char http[256];
        if (HttpSrv_ReportLine(i, http, sizeof http))
            ReportLine("%s", http);
        else
            ReportLine(" #%d: IP=%s, %s, latency=%d ms", i, CwNet_PackedIpToText(c.peer_ip.load()),
                       CwNet_ConnStateText(state), CwNet_GetLatency(i));
    }
    char ogg1[160], ogg2[256];
    if (VorbisStream_ReportLines(&g_VorbisStream, ogg1, sizeof ogg1, ogg2, sizeof ogg2)) {
        ReportLine("%s", ogg1);
        ReportLine("%s", ogg2);
    }
    char ice[256];
    if (Icecast_ReportLine(ice, sizeof ice))
        ReportLine("%s", ice);
    DebugTab_Drain();
}

// ---------------------------------------------------------------- colour schemes

// The kind of a control as the colour table knows it.
enum Kind { K_SKIP, K_LABEL, K_BUTTON, K_BITBTN, K_RADIO, K_PANEL, K_TABSHEET, K_CHECK, K_EDITLIKE, K_RICHEDIT, K_UNKNOWN };

static Kind KindOf(QWidget *w, bool *clickable)
{
    const QString name = w->objectName();
    const char *cls = w->metaObject()->className();
    *clickable = false;
    if (name.startsWith(QStringLiteral("Img_")) || name.startsWith(QStringLiteral("ST_")))
        return K_SKIP; // images and static texts keep their own colours
    if (!strcmp(cls, "ClickLabel")) {
        *clickable = true;
        return K_LABEL;
    }
    if (!strcmp(cls, "QLabel"))
        return K_LABEL;
    if (!strcmp(cls, "QPushButton"))
        return K_BUTTON;
    if (!strcmp(cls, "QRadioButton"))
        return K_RADIO;
    if (!strcmp(cls, "QFrame"))
        return K_PANEL;
    if (!strcmp(cls, "QWidget"))
        return K_TABSHEET;
    if (!strcmp(cls, "QCheckBox"))
        return K_CHECK;
    if (!strcmp(cls, "QGroupBox") || !strcmp(cls, "QComboBox") || !strcmp(cls, "QLineEdit") ||
        !strcmp(cls, "QListWidget") || !strcmp(cls, "QSpinBox"))
        return K_EDITLIKE;
    if (!strcmp(cls, "QTextEdit"))
        return K_RICHEDIT;
    if (!strcmp(cls, "QScrollBar") || !strcmp(cls, "QSlider") || !strcmp(cls, "QTabWidget") ||
        !strcmp(cls, "QScrollArea") || !strcmp(cls, "QMenuBar") || !strcmp(cls, "QMenu"))
        return K_SKIP;
    return K_UNKNOWN;
}

// The menu bar draws its top-level items in the scheme's menu colours (in
// both schemes); the status indicator takes them at its next update.
void TKeyerMainForm::ApplyDarkToMenuBar()
{
    // Reads the global colour set, so ColourScheme_Fill must have filled it first. SetColourScheme
    // sees to that by calling this method last.
    const ColourSet &c = g_ColourSet;
    QMenuBar *bar = menuBar();
    QPalette p = bar->palette();
    for (QPalette::ColorRole r : {QPalette::Window, QPalette::Button, QPalette::Base})
        p.setColor(r, c.menuBar);
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text, QPalette::HighlightedText})
        p.setColor(r, c.menuText);
    p.setColor(QPalette::Highlight, c.menuHighlight);
    p.setColor(QPalette::Disabled, QPalette::WindowText, c.menuText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c.menuText);
    bar->setPalette(p);
    bar->setAutoFillBackground(true);
    // The menus that open from the bar keep the desktop's colours.
    for (QMenu *m : {Menu_File, Menu_Settings, MI_Help})
        m->setPalette(QApplication::palette());
    // Forgetting the last shown state makes the following call treat the indicator as changed.
    // Otherwise it could keep its old colours for as long as the state stays the same.
    m_statusState = -1;
    UpdateStatusIndicator();
}

// Frames and marks the style draws in shades of the window colour vanish on
// a dark one: in the dark scheme fields get a grey frame and a chosen radio
// button a white dot (on the control itself, so nothing else changes style).
static void DarkFrameAndMark(QWidget *w, const ColourSet &c)
{
    // A style sheet takes the field's colours from itself, not the palette;
    // a field that colours itself while in use (the VFO field) keeps its palette.
    if (w->property("dalvenorOwnColours").toBool())
        return;
    if (qobject_cast<QAbstractSpinBox *>(w)) {
        // A style sheet would take the arrows away: the style draws a spin
        // box's frame a shade darker than the window colour, so that one is lightened.
        QPalette p = w->palette();
        p.setColor(QPalette::Window, QColor(160, 160, 160));
        w->setPalette(p);
    } else if (qobject_cast<QLineEdit *>(w))
        w->setStyleSheet(QStringLiteral("border: 1px solid rgb(128,128,128); padding: 1px; background: %1; color: %2;"
                                        " selection-background-color: rgb(64,64,192); selection-color: white;")
                             .arg(c.edit.name(), c.text.name()));
    else if (qobject_cast<QRadioButton *>(w))
        w->setStyleSheet(QStringLiteral(
            "QRadioButton::indicator { width: 11px; height: 11px; border-radius: 6px;"
            " border: 1px solid rgb(176,176,176); background: black; }"
            "QRadioButton::indicator:checked { background: qradialgradient(cx:0.5, cy:0.5, radius:0.5,"
            " fx:0.5, fy:0.5, stop:0 white, stop:0.55 white, stop:0.65 black, stop:1 black); }"));
}

void TKeyerMainForm::SetColourScheme(int scheme)
{
    ColourScheme_Fill(&g_ColourSet, scheme, QApplication::palette());
    const ColourSet &c = g_ColourSet;
    const bool dark = c.scheme == COLOUR_SCHEME_DARK;
    // The form itself.
    QPalette form = QApplication::palette();
    if (dark) {
        form.setColor(QPalette::Window, c.window);
        form.setColor(QPalette::WindowText, c.text);
        form.setColor(QPalette::Base, c.edit);
        form.setColor(QPalette::Text, c.text);
        form.setColor(QPalette::Button, c.menuBar);
        form.setColor(QPalette::ButtonText, c.text);
        form.setColor(QPalette::ToolTipBase, c.edit);
        form.setColor(QPalette::ToolTipText, c.text);
    }
    setPalette(dark ? form : QPalette());
    const QList<QWidget *> all = findChildren<QWidget *>();
    for (QWidget *w : all) {
        if (!w->property("dalvenorControl").toBool())
            continue;
        bool clickable = false;
        Kind kind = KindOf(w, &clickable);
        QPalette p = w->palette();
        if (!dark) {
            // The desktop's colours again; only the help links keep their blue.
            if (kind == K_SKIP)
                continue;
            if (!w->styleSheet().isEmpty()) // before the palette: the sheet restores the one it found
                w->setStyleSheet(QString());
            w->setPalette(QPalette());
            if (kind == K_LABEL || kind == K_CHECK || kind == K_PANEL)
                w->setAutoFillBackground(false);
            if (kind == K_LABEL && clickable) {
                QPalette lp;
                lp.setColor(QPalette::WindowText, c.link);
                w->setPalette(lp);
            }
            if (kind == K_RICHEDIT)
                static_cast<QTextEdit *>(w)->clear();
            if (kind == K_UNKNOWN)
                DebugPrint(DBG_ERROR, "SetColourScheme: Unknown class name %s", w->metaObject()->className());
            continue;
        }
        switch (kind) {
        case K_SKIP: break;
        case K_LABEL:
            p.setColor(QPalette::Window, c.window);
            p.setColor(QPalette::WindowText, clickable ? c.link : c.text);
            p.setColor(QPalette::Link, c.link); // links inside a label's text
            w->setAutoFillBackground(true);
            break;
        case K_BUTTON:
            // A light button face with white text would be unreadable: buttons
            // take the dark menu colour as their face.
            p.setColor(QPalette::Button, c.menuBar);
            p.setColor(QPalette::ButtonText, c.text);
            break;
        case K_BITBTN: p.setColor(QPalette::ButtonText, c.buttonText); break;
        case K_RADIO: p.setColor(QPalette::WindowText, c.text); break;
        case K_PANEL:
            p.setColor(QPalette::Window, c.edit);
            p.setColor(QPalette::WindowText, c.text);
            w->setAutoFillBackground(true);
            break;
        case K_TABSHEET: p.setColor(QPalette::WindowText, c.text); break;
        case K_CHECK:
            p.setColor(QPalette::Window, c.window);
            p.setColor(QPalette::WindowText, c.text);
            w->setAutoFillBackground(true);
            break;
        case K_EDITLIKE:
        case K_RICHEDIT:
            p.setColor(QPalette::Base, c.edit);
            p.setColor(QPalette::Button, c.edit);
            p.setColor(QPalette::Window, c.edit);
            p.setColor(QPalette::Text, c.text);
            p.setColor(QPalette::ButtonText, c.text);
            p.setColor(QPalette::WindowText, c.text);
            break;
        case K_UNKNOWN:
            DebugPrint(DBG_ERROR, "SetColourScheme: Unknown class name %s", w->metaObject()->className());
            continue;
        }
        w->setPalette(p);
        if (kind == K_RICHEDIT)
            static_cast<QTextEdit *>(w)->clear(); // the history starts empty in the new colours
        DarkFrameAndMark(w, c);
    }
    ApplyDarkToMenuBar();
    // The spectrum and frequency-scale pictures are redrawn in the scheme's colours.
}

// ---------------------------------------------------------------- restore defaults

// A setting's value as the window shows it.
static QString ShownValue(const char *key, int v)
{
    struct Listed {
        const char *key;
        const ChoiceList *a, *b, *c;
    } static const listed[] = {
        {"MorseKeyType", &kChoiceKeyTypes, nullptr, nullptr},
        {"SidetoneOnTXD", &kChoiceTxdSidetone, nullptr, nullptr},
        {"DotInputSignal", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs},
        {"DashInputSignal", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs},
        {"TestInputSignal", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs},
        {"KeySupplySignal", &kChoiceNone, &kChoiceKeyerOutputs, &kChoiceRadioOutputs},
        {"CwKeyingSignal", &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs},
        {"PTTControlSignal", &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs},
    };
    for (const Listed &l : listed) {
        if (strcmp(l.key, key) != 0)
            continue;
        QStringList texts;
        QList<int> values;
        ChoiceList_Build(l.a, l.b, l.c, &texts, &values);
        const int at = values.indexOf(v);
        return at >= 0 ? texts[at] : QString::number(v);
    }
    if (strcmp(key, "RadioCIVAddress") == 0)
        return v < 0 ? QStringLiteral("Off") : (v == 0 ? QStringLiteral("Auto-Detect") : QString::asprintf("0x%02X", v));
    if (strcmp(key, "CwViaShiftAndControlKey") == 0 || strcmp(key, "AdaptiveDecoder") == 0)
        return v ? QStringLiteral("on") : QStringLiteral("off");
    if (strcmp(key, "WordsPerMinute") == 0)
        return QStringLiteral("%1 WPM").arg(v);
    if (strstr(key, "_ms"))
        return QStringLiteral("%1 ms").arg(v);
    return QString::number(v);
}

static const char *RestoredLabel(const char *key)
{
    struct Label {
        const char *key, *label;
    } static const labels[] = {
        {"MorseKeyType", "Key Type"},
        {"WordsPerMinute", "Speed"},
        {"TxDelayTime_ms", "TX delay time"},
        {"TxHangTime_ms", "TX hang time"},
        {"SidetoneOnTXD", "Sidetone on 'TXD'"},
        {"DotInputSignal", "'Dot'- or straight key input"},
        {"DashInputSignal", "'Dash'- input contact"},
        {"TestInputSignal", "Test Input"},
        {"KeySupplySignal", "Positive supply voltage (key)"},
        {"CwKeyingSignal", "Radio CW keying signal"},
        {"PTTControlSignal", "Radio PTT switching signal"},
        {"RadioControlBaudrate", "Baudrate"},
        {"RadioCIVAddress", "CI-V Address"},
        {"CwViaShiftAndControlKey", "Shift/Control as paddle"},
        {"AdaptiveDecoder", "Decoder follows the sender's speed"},
    };
    for (const Label &l : labels)
        if (strcmp(l.key, key) == 0)
            return l.label;
    return key;
}

QString TKeyerMainForm::RestoreDefaultsQuestion() const
{
    QString changes;
    for (int i = 0; const char *key = Settings_RestoredKey(i); ++i) {
        char now[32] = "";
        int def = 0;
        if (!Settings_GetByName(key, now, sizeof now) || !Settings_DefaultValue(key, &def))
            continue;
        const int v = atoi(now);
        if (v != def)
            changes += QStringLiteral("  %1: %2  ->  %3\n")
                           .arg(QString::fromLatin1(RestoredLabel(key)), ShownValue(key, v), ShownValue(key, def));
    }
    QString text = QStringLiteral("Restore the default keyer settings?\n\n");
    text += changes.isEmpty() ? QStringLiteral("Every keyer setting is at its default already.\n")
                              : QStringLiteral("This changes:\n") + changes;
    text += QStringLiteral("\nPorts, audio, network, memories and the window stay as they are. ");
    if (g_PaddleKeyer.Paused.load())
        text += QStringLiteral("Transmission stays paused.");
    else
        text += QStringLiteral("A running keyer restarts.");
    return text;
}

void TKeyerMainForm::MI_RestoreDefaultSettingsClick()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Restore Defaults"), RestoreDefaultsQuestion(),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("MB_RestoreDefaults"));
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    RestoreDefaults();
    FillControlsFromSettings();
    DebugPrint(DBG_INFO | DBG_TIME, "Keyer settings restored to their defaults%s.",
               g_PaddleKeyer.Paused.load() ? " (transmission stays paused)" : "");
    ShowNotice(QStringLiteral("Keyer settings restored to their defaults."));
}
