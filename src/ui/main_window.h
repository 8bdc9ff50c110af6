// The main window, TKeyerMainForm: menu bar with the status indicator at its
// right end, eight tabs (I/O Config, Keyer Settings, Audio, Network, Debug,
// Memory, Test, TRX) bound to the settings records, the popup menus, the
// 'Debug' history and the 100 ms timer (Timer1Timer) that starts the worker
// threads, moves messages to the history and mirrors the keyer's state.
//
// Threads: everything here runs on the user-interface thread. Worker threads
// never touch a widget; the timer reads their single-word records and rings.
// The window is created after Frame_Create (settings loaded, instance slot
// held) and ends the program's run with Frame_Close in its close event.
// Controls carry the object names of the window definition (CB_, Ed_, Chk_,
// Btn_, Rbtn_, Lab_, SB_, ST_, TS_, Img_, MI_, PM_) so tests find them.
#pragma once
#include <QStringList>
#include <QColor>
#include <atomic>
#include <cstdint>
#include <QMainWindow>
#include <QString>

#include "keyer/keying_stream.h"

struct KeyerConfig;
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QSlider;
class QTabWidget;
class QTextEdit;
class QTimer;
class QWidget;
class ScopeView;
class TrxTab;

#define MAINFORM_TIMER_MS 100    // Timer1's period
#define MAINFORM_HISTORY_LINES 500 // the 'Debug' history keeps at most this many lines
#define MAINFORM_INDICATOR_WIDTH 100 // the status indicator's width in the menu bar
#define MAINFORM_MIN_WIDTH 600
#define MAINFORM_MIN_HEIGHT 400

class TKeyerMainForm : public QMainWindow {
    Q_OBJECT
public:
    TKeyerMainForm();
    ~TKeyerMainForm() override;

    // After Frame_Create: window position, memory texts, word wrap, colour
    // scheme, the manual folder, the controls filled, the timer started.
    void FormCreate();
    // FormClose's window part (LaunchOnStart, geometry, memories), then Frame_Close.
    void FormClose();

    // ---- periodic update and start ----
    void Timer1Timer();
    int StartKeyer();              // the start sequence; shows the 'Debug' tab
    void UpdateStatusIndicator();
    void MI_StatusIndicatorClick();
    int DebugTab_Drain();          // message ring -> history; 1 when lines were added
    void DebugTab_Upkeep();        // line limit, ring, decoder, keying bytes, scroll

    // ---- settings binding ----
    void FillControlsFromSettings();
    void ReadIOControlsIntoSettings();
    void ReadIOControlsInto(KeyerConfig *config);
    // The I/O Config settings whose controls show a value not applied yet (their captions).
    QStringList UnappliedIOSettings();
    // Puts text into a read-only field, in a smaller font where it would be cut, and as its tooltip.
    static void ShowFitted(QLineEdit *field, const QString &text);
    void Btn_ApplyAndStartClick();
    void ApplyKeyerSettings();
    void ApplyVolumeAdjustments();
    void ApplyManualTestSignals();
    void ApplyNetworkSettings();
    void SendMemory(int index);    // F1..F6 and the memory buttons (0..5)
    // A typed or chosen integer setting through the settings' own range
    // (Settings_SetInt): the field shows the value used and, when it had to
    // be brought into range, the status line says so. Returns the value used.
    int PutSetting(const char *key, int value, QLineEdit *field = nullptr);
    void ApplyRigctldPort();
    // Restore Defaults: asks first, naming what it resets (QMessageBox).
    void MI_RestoreDefaultSettingsClick();
    QString RestoreDefaultsQuestion() const;
    // A message on the window's status line for a few seconds (also kept
    // for tests as LastNotice).
    void ShowNotice(const QString &text);
    QString LastNotice() const { return m_lastNotice; }
    // True while the focus is in a control that takes typed text: the
    // Shift/Control paddle is silent there.
    static bool TextEntryHasFocus();

    // ---- menus ----
    void Menu_SettingsClick();     // check marks and the latency caption
    void PM_ErrorHistoryPopup();
    void MI_ReportTestResultsClick();
    QString AboutText() const;
    void SetColourScheme(int scheme);

    // ---- for tests and the benchmark ----
    QTextEdit *History() const { return Ed_ErrorHistory; }
    QString StatusCaption() const;
    QColor StatusColour() const;
    int CharsPerLine() const { return m_charsPerLine; }
    bool DebugPaused() const { return m_debugPaused; }
    QMenu *SettingsMenu() const { return Menu_Settings; }
    QMenu *ErrorHistoryMenu() const { return PM_ErrorHistory; }
    void ShowTab(QWidget *tab);
    QTabWidget *Tabs() const { return PageControl; }

    ScopeView *Scope() const { return m_scopeView; } // the timing-scope pictures
    TrxTab *Trx() const { return m_trxTab; }          // the TRX tab's controls and pictures

    // The favicon bytes made from the icon at creation (length 0 when none).
    const uint8_t *FaviconBytes(int *length) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void CreateMenus();
    void CreateTabs();
    QWidget *CreateIOConfigTab();
    QWidget *CreateKeyerSettingsTab();
    QWidget *CreateAudioTab();
    QWidget *CreateNetworkTab();
    QWidget *CreateDebugTab();
    QWidget *CreateMemoryTab();
    QWidget *CreateTestTab();
    QWidget *CreateTRXTab();
    void FillPortList(QComboBox *box, int number, const char *device);
    void ReadPortList(QComboBox *box, std::atomic<int32_t> *number, char *device, int device_size);
    void FillAudioDeviceLists();
    void UpdateAudioTab();
    void FillNetworkControls();
    void ShowCIVAddress(int address);
    int ReadCIVAddress() const;
    void SetCaption();
    void AfterStartSequence();
    void PlaceWindow();
    void UpdateTestTabLines();
    void UpdateNetworkTab();
    void TrackBar_WPMChange(int position);
    void Ed_WPMChange();
    void CB_SidetoneOnAudioOutChange();
    void Ed_MemChange();
    void AppendHistory(const QString &text, const QColor &background, const QColor &foreground, bool newline);
    void ClearHistory();
    void ToggleBit(std::atomic<int> *word, int mask);
    void ToggleBit32(std::atomic<int32_t> *word, int mask);
    void ApplyDarkToMenuBar();
    void ReportLine(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool HandleKey(QEvent *event);
    void UpdateStatusLine();

    int m_updating = 1;            // updating-controls counter: change handlers do nothing while > 0
    bool m_debugPaused = false;
    bool m_closed = false;
    bool m_closeDecided = false;   // the question about settings not applied was answered
    int m_statusState = -1;
    QString m_statusCaption;
    int m_charsPerLine = 80;
    int m_decoderIndex = 0;
    int m_rigLogReader = 0;     // the rig-control traffic log's lines shown so far
    int m_decoderWpmShown = 0;  // the adapting decoder's speed shown last
    KeyingDisplayReader m_keyingTxReader, m_keyingRxReader;
    int m_shownOnKey = -2;
    bool m_portErrorShown = false;
    uint8_t m_favicon[8192];
    int m_faviconLength = 0;
    QString m_lastNotice;
    QString m_rigctldProblemShown;
    ScopeView *m_scopeView = nullptr;
    TrxTab *m_trxTab = nullptr;

public:
    // Controls, named as in the window definition.
    QTimer *Timer1 = nullptr;
    QTabWidget *PageControl = nullptr;
    QLabel *MI_StatusIndicator = nullptr;
    QMenu *Menu_File = nullptr, *Menu_Settings = nullptr, *MI_Help = nullptr;
    QMenu *PM_ErrorHistory = nullptr, *PM_TimingScope = nullptr, *PM_TRX_Tab = nullptr;
    QMenu *MI_NetworkLatency = nullptr;
    QAction *Exit1 = nullptr, *MI_ExitNoSave = nullptr;
    QAction *MI_RestoreDefaultSettings = nullptr, *MI_ColourScheme_Default = nullptr, *MI_ColourScheme_Dark = nullptr;
    QAction *MI_Ch4_PTT = nullptr, *MI_Ch4_TestInput = nullptr, *MI_Ch4_NetworkTrouble = nullptr,
            *MI_Ch4_KeyingFifoUsage = nullptr;
    QAction *MI_TScopeShowAudioIn = nullptr, *MI_TScopeShowAudioOut = nullptr, *MI_ClearScopeOverlays = nullptr;
    QAction *MI_ClearDebugAndDecoderOutput = nullptr, *MI_Settings_ShowMorseDecoderOutput = nullptr;
    QAction *MI_Settings_AdaptiveDecoder = nullptr;
    QAction *MI_ReportTestResults = nullptr, *MI_PauseDebugOutput = nullptr;
    QAction *MI_Server_EnableHTTP = nullptr, *MI_Server_RestrictAccess = nullptr, *MI_Server_AddTestTone = nullptr;
    QAction *MI_NetworkLatency_AutoDetect = nullptr, *MI_NetworkLatency_100ms = nullptr,
            *MI_NetworkLatency_250ms = nullptr, *MI_NetworkLatency_500ms = nullptr,
            *MI_NetworkLatency_1000ms = nullptr;
    QAction *MI_Network_DiagnosticMode = nullptr, *MI_Network_SimulateBadConnection = nullptr,
            *MI_Network_ShowConnectionLog = nullptr, *MI_Network_ShowNetworkTraffic = nullptr,
            *MI_Network_ShowRcvdKeyingBytestream = nullptr, *MI_Network_OpenServerPageInBrowser = nullptr;
    QAction *MI_Network_ShowRigControlTraffic = nullptr, *MI_RigCtrl_RejectEchosInLog = nullptr,
            *MI_RigCtrl_RejectFreqRprt = nullptr, *MI_RigCtrl_RejectSpectrumInLog = nullptr;
    QAction *MI_Settings_TRX_Options = nullptr, *MI_KeyViaShiftAndControl = nullptr;
    QAction *MI_HelpIndex = nullptr, *MI_Help_IOConfig = nullptr, *MI_Help_KeyerSettings = nullptr,
            *MI_Help_AudioSettings = nullptr, *MI_Help_NetworkSettings = nullptr, *MI_Help_TimingScope = nullptr,
            *MI_Help_Hardware = nullptr, *MI_Help_DebugTab = nullptr, *Hotkeysummary1 = nullptr,
            *MI_Hotkey_Escape = nullptr, *MI_Hotkeys_F1_to_F6 = nullptr, *MI_Help_About = nullptr;
    QAction *MI_ClearErrorHistory = nullptr, *MI_CopyHistoryToClipboard = nullptr, *MI_Debug_WordWrap = nullptr,
            *MI_Debug_VerboseDiagnostics = nullptr, *MI_Debug_ShowKeyingBytestream = nullptr,
            *MI_Debug_ShowMorseDecoderOutput = nullptr, *MI_Debug_ShowNetworkConnectionLog = nullptr,
            *MI_Debug_ShowNetworkTraffic = nullptr, *MI_Debug_ShowRigCtrlTraffic = nullptr,
            *MI_Debug_PauseDisplay = nullptr;
    QAction *MI_TRX_KeepRunning = nullptr;

    QWidget *TS_IO_Config = nullptr, *TS_KeyerSettings = nullptr, *TS_Audio = nullptr, *TS_Network = nullptr,
            *TS_Debug = nullptr, *TS_Memory = nullptr, *TS_Test = nullptr, *TS_TRX = nullptr;
    // I/O Config
    QComboBox *CB_MorseKeyPort = nullptr, *CB_RadioKeyingPort = nullptr, *CB_DotKeyInput = nullptr,
              *CB_DashKeyInput = nullptr, *CB_InputKeySupply = nullptr, *CB_RadioCWKeying = nullptr,
              *CB_RadioPTTControl = nullptr, *CB_TestInput = nullptr, *CB_CIV_Address = nullptr,
              *CB_RadioCtrlBaudrate = nullptr;
    QPushButton *Btn_ApplyAndStart = nullptr;
    QLineEdit *Ed_RigctldPort = nullptr; // the rigctld-compatible port for loggers (0 = off)
    QLabel *ST_KeyboardPaddle = nullptr; // on the status line while Shift/Control key the paddle
    // Keyer Settings
    QComboBox *CB_KeyType = nullptr, *CB_SidetoneOnTXD = nullptr;
    QSlider *TrackBar_WPM = nullptr;
    QLineEdit *Ed_WPM = nullptr, *Ed_TxDelayTime = nullptr, *Ed_TxHangTime = nullptr;
    QLineEdit *Ed_TxTimeout = nullptr;
    QLabel *Img_TimingScopeOnKeyerTab = nullptr;
    // Audio
    QComboBox *CB_AudioInputDevice = nullptr, *CB_AudioOutputDevice = nullptr, *CB_SidetoneOnAudioOut = nullptr,
              *CB_SidetoneRiseTime = nullptr;
    QCheckBox *Chk_Audio_AllowNetwork = nullptr;
    QCheckBox *Chk_AudioDecoder = nullptr;          // AudioDecoder
    QComboBox *CB_AudioDecoderSensitivity = nullptr; // AudioDecoderSensitivity: low, normal, high
    QComboBox *CB_AudioLatency = nullptr; // stream latency asked of the sound system
    QLabel *Lbl_AudioStatus = nullptr;    // each device's state and its underruns or overruns
    uint32_t m_audioListGen = 0;          // the audio keeper's device lists shown
    QScrollBar *SB_AudioInGain_dB = nullptr, *SB_AudioOutGain_dB = nullptr, *SB_SidetoneGain_dB = nullptr,
               *SB_NetworkTonesGain_dB = nullptr;
    // Network
    QRadioButton *Rbtn_NetworkOff = nullptr, *Rbtn_NetworkClient = nullptr, *Rbtn_NetworkServer = nullptr;
    QLineEdit *Ed_RemoteServerIP = nullptr, *Ed_ClientUserName = nullptr, *Ed_ClientCallsign = nullptr;
    QLineEdit *Ed_ServerListeningPort = nullptr, *Ed_ServerAcceptUsers = nullptr, *Ed_ServerPwd = nullptr;
    QLineEdit *Ed_ServerListenAddress = nullptr; // empty: every address
    QCheckBox *Chk_ServerEnableHTTP = nullptr;
    QLabel *Lab_NetworkFunctionality = nullptr, *Lab_NetStatus = nullptr, *Lab_AcceptedUsers = nullptr,
           *Lab_LocalIPHelp = nullptr, *Lab_ServerListeningPort = nullptr, *Lab_RemoteURL = nullptr,
           *Lab_MyUserName = nullptr, *Lab_UserCallsign = nullptr, *Lab_LocalHostName = nullptr,
           *Lab_LocalIPAddr = nullptr, *Lab_OnKey = nullptr;
    QLineEdit *Ed_NetworkStatus = nullptr, *Ed_OnKeyNow = nullptr;
    // Debug
    QTextEdit *Ed_ErrorHistory = nullptr;
    // Memory
    QPushButton *Btn_Mem[6] = {};
    QLineEdit *Ed_Mem[6] = {};
    // Test
    QCheckBox *Chk_MorseKeyDTR = nullptr, *Chk_MorseKeyRTS = nullptr, *Chk_RadioKeyingDTR = nullptr,
              *Chk_RadioKeyingRTS = nullptr, *Chk_ManualControl = nullptr;
    QLabel *ST_MorseKeyDCD = nullptr, *ST_MorseKeyDSR = nullptr, *ST_MorseKeyCTS = nullptr, *ST_MorseKeyRI = nullptr;
    QLabel *ST_RadioKeyingDCD = nullptr, *ST_RadioKeyingDSR = nullptr, *ST_RadioKeyingCTS = nullptr,
           *ST_RadioKeyingRI = nullptr;
    QLabel *Img_TimingScopeOnTestTab = nullptr;
    // TRX
    QLineEdit *Ed_VFO = nullptr;
    QComboBox *CB_Mod = nullptr;
    QLabel *Img_Spectrum = nullptr, *Img_Waterfall = nullptr, *Img_FreqScale = nullptr;
};

// The running window (null when there is none): the application-wide key hook
// and the keyer start hooks reach it through this.
extern TKeyerMainForm *KeyerMainForm;
