// The main window: construction of the tabs and the settings binding; see
// main_window.h. Menus, report and colour schemes are in main_window_menus.cpp,
// the periodic update, the 'Debug' history and the keys in main_window_timer.cpp.
#include "ui/main_window.h"

#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

#include "app/frame.h"
#include "app/keyer_control.h"
#include "app/settings.h"
#include "audio/audio_keeper.h"
#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "audio/dsw.h"
#include "display/trx_display.h"
#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "net/cwnet.h"
#include "net/net_settings.h"
#include "platform/net_socket.h"
#include "platform/serial_list.h"
#include "rig/rig_settings.h"
#include "text/text.h"
#include "ui/app_icon.h"
#include "ui/choice_list.h"
#include "ui/click_label.h"
#include "ui/help.h"
#include "ui/scope_view.h"
#include "ui/send_pane.h"
#include "ui/trx_tab.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/http_server.h"

// Builds the main window in code, one creation function per tab, and carries values between its
// controls and the global settings. The constructor makes the widgets; FormCreate then fills them,
// prepares the manual and the restart hooks, and starts the timer. From there a control's signal
// leads to an apply function that reads the controls and writes the keyer, audio or network
// settings, while the I/O tab waits for its start button. The counter m_updating is above zero
// while code fills controls, and the apply functions return early then, so half-filled controls
// are not written back.
TKeyerMainForm *KeyerMainForm = nullptr;

#define PORT_LIST_POPUP_WIDTH 280 // the port and device lists open this wide

// Every control of the window definition carries this property; the colour
// schemes recolour exactly these (not the toolkit's inner widgets).
static const char *const kControlProperty = "dalvenorControl";

// Returns the widget it was given, so creation, naming and tagging fit in one expression. The
// property set here is what makes the colour schemes recolour a control; a widget made without
// this helper or Caption has to set it itself.
template <class W> static W *Named(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    w->setProperty(kControlProperty, true);
    return w;
}

// Most callers pass no parent: the layout that receives the label hands it to the widget the
// layout sits on, and that widget deletes it.
static QLabel *Caption(const char *text, QWidget *parent = nullptr)
{
    QLabel *l = new QLabel(QString::fromLatin1(text), parent);
    l->setProperty(kControlProperty, true);
    return l;
}

// The width follows a fixed 12 characters and not the longest entry, so a long device name in the
// list cannot widen the whole tab. The port and device boxes make up for it with a wider popup
// view.
static QComboBox *DropDown(const char *name, bool editable = false)
{
    QComboBox *b = Named(new QComboBox, name);
    b->setEditable(editable);
    b->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    b->setMinimumContentsLength(12);
    return b;
}

// A picture's size comes from the layout, never from the image it shows: the
// image is drawn to the picture's size, so an image left from a larger size
// must not hold the layout open (a plain QLabel asks for its pixmap's size).
class PictureLabel : public QLabel {
public:
    // Answering with the minimum size cuts the link to the pixmap. For the frequency scale, with a
    // minimum width of 40 and a height fixed at 20, the hint is 40 x 20 whatever image was shown
    // last.
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSizeHint() const override { return minimumSize(); }
};

static QLabel *Picture(const char *name)
{
    // The timing scope, spectrum, waterfall and frequency scale are drawn into
    // images by the display module and shown here.
    QLabel *l = Named(new PictureLabel, name);
    // This minimum is also the size hint of PictureLabel, so the picture can shrink to 40 x 20.
    // The expanding policy and the stretch factors of the layouts give it the rest of the room.
    l->setMinimumSize(40, 20);
    l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    l->setFrameShape(QFrame::StyledPanel);
    // A label does not paint its own background unless this is set. With the black window colour
    // below, the area is black until the first image arrives.
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, Qt::black);
    l->setPalette(p);
    return l;
}

static QFrame *Panel(const char *name)
{
    QFrame *f = Named(new QFrame, name);
    f->setFrameShape(QFrame::NoFrame);
    return f;
}

// The number at the start of a text (blanks skipped); ok = 0 when there is none.
static int LeadingNumber(const QString &text, int *ok)
{
    // Text_ParseInt returns how many characters it used, so a count above zero means a number was
    // found. "700 Hz" gives 700 with ok = 1; a text without a leading number gives ok = 0, and
    // callers must then ignore the value returned.
    QByteArray b = text.toLatin1();
    int v = 0;
    int used = Text_ParseInt(b.constData(), &v);
    if (ok)
        *ok = used > 0;
    return v;
}

// ---------------------------------------------------------------- creation

TKeyerMainForm::TKeyerMainForm()
{
    setObjectName(QStringLiteral("KeyerMainForm"));
    setWindowTitle(QStringLiteral("Dalvenor"));
    setWindowIcon(AppIcon_Icon());
    setMinimumSize(MAINFORM_MIN_WIDTH, MAINFORM_MIN_HEIGHT);
    resize(KEYER_WINDOW_WIDTH, KEYER_WINDOW_HEIGHT);
    QFont f = font();
    f.setPixelSize(13);
    setFont(f);
    CreateMenus();
    CreateTabs();
    // The status line: notices (a value brought into range, a refused
    // frequency, a port that cannot be opened) and, while it is on, that
    // Shift and Control key the paddle.
    statusBar()->setObjectName(QStringLiteral("StatusBar1"));
    ST_KeyboardPaddle = Named(new QLabel(QStringLiteral("Shift/Ctrl key the paddle")), "ST_KeyboardPaddle");
    ST_KeyboardPaddle->setToolTip(
        QStringLiteral("Shift = dash, Control = dot, except while typing in a text field (Settings menu, Gadgets and Gimmicks)"));
    statusBar()->addPermanentWidget(ST_KeyboardPaddle);
    ST_KeyboardPaddle->setVisible(false);
    m_scopeView = new ScopeView(this);
    m_trxTab = new TrxTab(this);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(MAINFORM_TIMER_MS);
    connect(Timer1, &QTimer::timeout, this, &TKeyerMainForm::Timer1Timer);
    KeyerMainForm = this;
    qApp->installEventFilter(this);
}

TKeyerMainForm::~TKeyerMainForm()
{
    // Removed first, so that events sent while the window is torn down no longer enter the filter
    // of a half-destroyed object.
    qApp->removeEventFilter(this);
    // The children outlive this destructor: a field that still has the focus
    // sends editingFinished as it goes, which must not reach the handlers of
    // a window whose members are already gone.
    for (QObject *child : findChildren<QObject *>())
        child->disconnect(this);
    // Cleared only when it still points here, so destroying one window cannot wipe the pointer to
    // another that has taken its place.
    if (KeyerMainForm == this)
        KeyerMainForm = nullptr;
    // With the filter removed, this window no longer sees a key being released. The two keyboard
    // contacts are therefore opened here, or a key held down at closing could stay closed for the
    // keyer.
    KeyerThread_KeyboardDot = 0;
    KeyerThread_KeyboardDash = 0;
}

// These three are plain functions because Settings_SetRestartHooks in FormCreate takes function
// pointers, which cannot carry a window. That is why the start hook finds the window through the
// global pointer.
static void RestoreStopThreads() { StopKeyer(); }
// Goes through the window's own StartKeyer while a window exists and falls back to the free
// function otherwise, so the hook stays usable after the window has been destroyed.
static void RestoreStartThreads()
{
    if (KeyerMainForm)
        KeyerMainForm->StartKeyer();
    else
        StartKeyer();
}
static int RestoreKeyerRunning() { return KeyerThread_IsRunning(); }

// Second stage of construction, called once the settings are loaded, since it copies them into the
// controls. Its order matters: the handlers are blocked first, the fill steps follow, and the
// timer starts when everything it may touch is ready.
void TKeyerMainForm::FormCreate()
{
    // Without this guard the first setText below would fire textChanged, and Ed_MemChange copies
    // all the memory fields at once: filling M1 would overwrite the stored texts of M2 to M6 with
    // their still empty edit fields.
    ++m_updating;
    SetCaption();
    PlaceWindow();
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i)
        Ed_Mem[i]->setText(QString::fromLatin1(g_KeyerConfig.Memory[i]));
    // Bit 0x100 of the diagnostic flags selects line wrapping in the history. It is read here
    // once, so a later change of the flag does not act through this line.
    Ed_ErrorHistory->setLineWrapMode((g_NetSettings.DiagnosticFlags.load() & 0x100) ? QTextEdit::WidgetWidth
                                                                                     : QTextEdit::NoWrap);
    // The length stays in a member together with the bytes, because FaviconBytes hands both out
    // later. A length of zero or less means there is no usable icon, and the web server is then
    // not given one.
    m_faviconLength = Trx_IconToIco(windowIcon().pixmap(APP_ICON_FAVICON_PX).toImage(), m_favicon, sizeof m_favicon);
    // The web server serves the window's icon as /favicon.ico (it copies it).
    if (m_faviconLength > 0)
        HttpSrv_SetSiteIcon(m_favicon, m_faviconLength);
    SetColourScheme(g_ColourScheme.load());
    ShowTab(TS_IO_Config);
    // The device lists are read into the boxes before FillControlsFromSettings, which does not
    // touch the two device boxes. Both calls raise and lower m_updating themselves, which is why
    // it is a counter and not a flag.
    FillAudioDeviceLists();
    FillControlsFromSettings();
    FillNetworkControls();
    // The manual: "manual" next to the program, else where make install puts
    // it (<prefix>/share/dalvenor/manual beside <prefix>/bin), else the source
    // tree's docs/manual seen from the build folder, else the online manual.
    QString exeDir = QCoreApplication::applicationDirPath();
    QString local = exeDir + QStringLiteral("/manual");
    if (!QFileInfo(local).isDir() && QFileInfo(exeDir + QStringLiteral("/../share/dalvenor/manual")).isDir())
        local = QFileInfo(exeDir + QStringLiteral("/../share/dalvenor/manual")).canonicalFilePath();
    if (!QFileInfo(local).isDir() && QFileInfo(exeDir + QStringLiteral("/../docs/manual")).isDir())
        local = QFileInfo(exeDir + QStringLiteral("/../docs/manual")).canonicalFilePath();
    Help_Init(1, local.toLocal8Bit().constData(), g_ManualURL, HelpTopicTable);
    Settings_SetRestartHooks(RestoreKeyerRunning, RestoreStopThreads, RestoreStartThreads);
    // Taken after the fill steps, because these can change settings themselves:
    // FillControlsFromSettings writes gains back after limiting them to -20..20.
    Frame_TakeChecksum();
    // From here on the signals of the controls reach the settings. This has to come after the last
    // fill step and before the user can operate the window.
    m_updating = 0;
    Timer1->start();
}

// The pointer leads into the window object, so it is valid only as long as the window lives; a
// caller that needs the bytes longer must copy them. The length must not be a null pointer.
const uint8_t *TKeyerMainForm::FaviconBytes(int *length) const
{
    *length = m_faviconLength;
    return m_favicon;
}

// The text comes from Frame_BuildCaption and is rebuilt after a change of network role or port, so
// ApplyNetworkSettings calls this again after a restart.
void TKeyerMainForm::SetCaption()
{
    char caption[64];
    Frame_BuildCaption(caption, sizeof caption);
    setWindowTitle(QString::fromLatin1(caption));
}

// Position and size from the settings, moved onto a screen when the stored
// place lies outside every screen (a monitor since unplugged).
void TKeyerMainForm::PlaceWindow()
{
    // The limits catch damaged or very old settings: a stored width of 0 becomes the minimum
    // width, and one of 50000 becomes 10000. Working with the limited size also keeps the screen
    // test below meaningful.
    int w = ClampInt(g_KeyerConfig.Width.load(), MAINFORM_MIN_WIDTH, 10000);
    int h = ClampInt(g_KeyerConfig.Height.load(), MAINFORM_MIN_HEIGHT, 10000);
    QRect want(g_KeyerConfig.Left.load(), g_KeyerConfig.Top.load(), w, h);
    QScreen *screen = nullptr;
    for (QScreen *s : QGuiApplication::screens()) {
        QRect visible = s->availableGeometry().intersected(want);
        // A corner of a few pixels does not count as visible: at least 100 x 50 must lie on one
        // screen, enough to grab the window. A window stored at left 3000 has an empty overlap
        // with a single 1920-wide screen and is moved.
        if (visible.width() >= 100 && visible.height() >= 50) {
            screen = s;
            break;
        }
    }
    // The primary screen can be missing when no display is connected; the stored place is then
    // used unchanged. Otherwise the window goes 20 pixels in from the corner of the available
    // area, and a size larger than that area is cut down, though not below the minimum.
    if (!screen && QGuiApplication::primaryScreen()) {
        QRect a = QGuiApplication::primaryScreen()->availableGeometry();
        want.moveTopLeft(a.topLeft() + QPoint(20, 20));
        if (want.width() > a.width())
            want.setWidth(qMax(MAINFORM_MIN_WIDTH, a.width()));
        if (want.height() > a.height())
            want.setHeight(qMax(MAINFORM_MIN_HEIGHT, a.height()));
    }
    resize(want.size());
    move(want.topLeft());
}

// A widget that is not a tab page gives index -1 and the call changes nothing, so callers need no
// check of their own.
void TKeyerMainForm::ShowTab(QWidget *tab)
{
    int i = PageControl->indexOf(tab);
    if (i >= 0)
        PageControl->setCurrentIndex(i);
}

void TKeyerMainForm::CreateTabs()
{
    PageControl = Named(new QTabWidget, "PageControl1");
    PageControl->setUsesScrollButtons(true);
    PageControl->setDocumentMode(false);
    PageControl->addTab(TS_IO_Config = CreateIOConfigTab(), QStringLiteral("I/O Config"));
    PageControl->addTab(TS_KeyerSettings = CreateKeyerSettingsTab(), QStringLiteral("Keyer Settings"));
    PageControl->addTab(TS_Audio = CreateAudioTab(), QStringLiteral("Audio"));
    PageControl->addTab(TS_Network = CreateNetworkTab(), QStringLiteral("Network"));
    PageControl->addTab(TS_Debug = CreateDebugTab(), QStringLiteral("Debug"));
    PageControl->addTab(TS_Memory = CreateMemoryTab(), QStringLiteral("Memory"));
    PageControl->addTab(TS_Test = CreateTestTab(), QStringLiteral("Test"));
    PageControl->addTab(new SendPane, QStringLiteral("Se&nd")); // Alt+N: typing to send
    PageControl->addTab(TS_TRX = CreateTRXTab(), QStringLiteral("TRX"));
    setCentralWidget(PageControl);
}

static QGridLayout *TabGrid(QWidget *tab)
{
    QGridLayout *g = new QGridLayout(tab);
    g->setContentsMargins(8, 6, 8, 6);
    g->setHorizontalSpacing(8);
    g->setVerticalSpacing(3);
    return g;
}

QWidget *TKeyerMainForm::CreateIOConfigTab()
{
    QWidget *tab = Named(new QWidget, "TS_IO_Config");
    QGridLayout *g = TabGrid(tab);
    CB_MorseKeyPort = DropDown("CB_MorseKeyPort", true);
    CB_RadioKeyingPort = DropDown("CB_RadioKeyingPort", true);
    CB_RadioKeyingPort->setToolTip(QStringLiteral("Radio Keying / Radio Control Port (serial)"));
    CB_MorseKeyPort->setToolTip(QStringLiteral("Serial port with the Morse key or paddle (a device path, or sim:PATH)"));
    CB_DotKeyInput = DropDown("CB_DotKeyInput");
    CB_DashKeyInput = DropDown("CB_DashKeyInput");
    CB_InputKeySupply = DropDown("CB_InputKeySupply");
    CB_RadioCWKeying = DropDown("CB_RadioCWKeying");
    CB_RadioPTTControl = DropDown("CB_RadioPTTControl");
    CB_TestInput = DropDown("CB_TestInput");
    CB_CIV_Address = DropDown("CB_CIV_Address", true);
    CB_RadioCtrlBaudrate = DropDown("CB_RadioCtrlBaudrate");
    for (QComboBox *b : {CB_MorseKeyPort, CB_RadioKeyingPort})
        b->view()->setMinimumWidth(PORT_LIST_POPUP_WIDTH);
    static const char *const kCiv[] = {"Off (no RIG CONTROL)", "Auto-Detect", "0xA2 (IC-9700)", "0x94 (IC-7300)",
                                       "0xA4 (IC-705)", "0xAC (IC-905)", "0x9A (IC-7610)", "0x7A (IC-7600)",
                                       "0x76 (IC-7200)", "0x88 (IC-7100)", "0x70 (IC-7000)", "0x7C (IC-9100)",
                                       "0x60 (IC-910)", "0x48 (IC-706)", "0x4E (IC-706MkII)", "0x58 (IC-706MkIIG)",
                                       "0x50 (IC-756)", "0x04 (IC-735)"};
    for (const char *t : kCiv)
        CB_CIV_Address->addItem(QString::fromLatin1(t));
    struct Row {
        const char *label;
        QComboBox *box;
    } rows[] = {
        {"COM port for Morse key", CB_MorseKeyPort},
        {"COM port to 'key' the radio", CB_RadioKeyingPort},
        {"'Dot'- or straight key input", CB_DotKeyInput},
        {"'Dash'-  input contact", CB_DashKeyInput},
        {"Positive supply voltage (key)", CB_InputKeySupply},
        {"Radio CW keying signal", CB_RadioCWKeying},
        {"Radio PTT switching signal", CB_RadioPTTControl},
        {"Test Input, e.g. for scope CH4", CB_TestInput},
        {"CI-V Address", CB_CIV_Address},
        {"Baudrate", CB_RadioCtrlBaudrate},
    };
    int r = 0;
    for (const Row &row : rows) {
        g->addWidget(Caption(row.label), r, 0);
        if (row.box == CB_RadioCtrlBaudrate) {
            // The rigctld port for loggers shares the baud rate's row.
            Ed_RigctldPort = Named(new QLineEdit, "Ed_RigctldPort");
            Ed_RigctldPort->setMaximumWidth(70);
            Ed_RigctldPort->setToolTip(QStringLiteral(
                "TCP port on 127.0.0.1 for loggers (rigctl -m 2); 0 = off; one more per copy by default"));
            QHBoxLayout *h = new QHBoxLayout;
            h->setContentsMargins(0, 0, 0, 0);
            h->addWidget(row.box, 1);
            h->addWidget(Caption("rigctld port"));
            h->addWidget(Ed_RigctldPort);
            g->addLayout(h, r, 1);
        } else {
            g->addWidget(row.box, r, 1);
        }
        ++r;
    }
    connect(Ed_RigctldPort, &QLineEdit::editingFinished, this, [this] { ApplyRigctldPort(); });
    Btn_ApplyAndStart = Named(new QPushButton(QStringLiteral("Apply new settings and Start")), "Btn_ApplyAndStart");
    g->addWidget(Btn_ApplyAndStart, r, 1);
    // What to choose first, while no port is chosen (a first start).
    // One line, so the tab keeps to the smallest window; the rest is in the tooltip.
    QLabel *first = Named(new QLabel(QStringLiteral(
                              "First start: the key's port, the radio's port, the role on 'Network'; then Apply. "
                              "<a href=\"first_start\">Manual</a>")),
                          "Lab_FirstStart");
    first->setToolTip(QStringLiteral("USB serial adapters show their names in the port lists; key and radio "
                                     "may share one port."));
    first->setTextFormat(Qt::RichText);
    connect(first, &QLabel::linkActivated, this, [] { Help_ShowTopic(240); });
    g->addWidget(first, r + 1, 0, 1, 2);
    auto showFirst = [this, first] {
        auto none = [](QComboBox *b) { return b->currentText().isEmpty() || b->currentText() == QLatin1String("NONE"); };
        first->setVisible(none(CB_MorseKeyPort) && none(CB_RadioKeyingPort));
    };
    for (QComboBox *b : {CB_MorseKeyPort, CB_RadioKeyingPort})
        connect(b, &QComboBox::currentTextChanged, this, showFirst);
    g->setColumnStretch(1, 1);
    g->setRowStretch(r + 2, 1);
    connect(Btn_ApplyAndStart, &QPushButton::clicked, this, &TKeyerMainForm::Btn_ApplyAndStartClick);
    return tab;
}

// A tab of a top panel with controls (its grid) above a timing-scope picture.
static QWidget *PanelAboveScopeTab(const char *tab_name, const char *panel_name, const char *picture_name,
                                   QGridLayout **grid, QLabel **picture)
{
    // The caller gets the empty grid and the picture through the two pointers and adds its
    // controls afterwards. Both belong to the returned tab. The picture has the only stretch
    // factor, so extra height goes to the scope and not to the panel.
    QWidget *tab = Named(new QWidget, tab_name);
    QVBoxLayout *v = new QVBoxLayout(tab);
    v->setContentsMargins(4, 4, 4, 4);
    QFrame *top = Panel(panel_name);
    QGridLayout *g = new QGridLayout(top);
    g->setContentsMargins(4, 2, 4, 2);
    g->setVerticalSpacing(3);
    v->addWidget(top);
    *picture = Picture(picture_name);
    // The timing scope's popup menu (its items come with the scope).
    (*picture)->setContextMenuPolicy(Qt::CustomContextMenu);
    v->addWidget(*picture, 1);
    *grid = g;
    return tab;
}

QWidget *TKeyerMainForm::CreateKeyerSettingsTab()
{
    QGridLayout *g = nullptr;
    QWidget *tab = PanelAboveScopeTab("TS_KeyerSettings", "Pnl_KeyerSettingsTop", "Img_TimingScopeOnKeyerTab", &g,
                                      &Img_TimingScopeOnKeyerTab);
    CB_KeyType = DropDown("CB_KeyType");
    CB_SidetoneOnTXD = DropDown("CB_SidetoneOnTXD");
    TrackBar_WPM = Named(new QSlider(Qt::Horizontal), "TrackBar_WPM");
    TrackBar_WPM->setRange(0, 50);
    TrackBar_WPM->setTickInterval(5);
    TrackBar_WPM->setTickPosition(QSlider::TicksBelow);
    Ed_WPM = Named(new QLineEdit, "Ed_WPM");
    Ed_WPM->setMaximumWidth(50);
    Ed_TxDelayTime = Named(new QLineEdit, "Ed_TxDelayTime");
    Ed_TxDelayTime->setToolTip(QStringLiteral("Time between \"PTT on\" and \"Modulation\""));
    Ed_TxHangTime = Named(new QLineEdit, "Ed_TxHangTime");
    Ed_TxHangTime->setToolTip(QStringLiteral("Time of no-activity to switch back from TX to RX"));
    Ed_TxTimeout = Named(new QLineEdit, "Ed_TxTimeout");
    Ed_TxTimeout->setToolTip(QStringLiteral("A remote key held down longer than this is released (transmit time-out)"));
    for (QLineEdit *e : {Ed_TxDelayTime, Ed_TxHangTime, Ed_TxTimeout})
        e->setMaximumWidth(70);
    g->addWidget(Caption("Key Type"), 0, 0);
    g->addWidget(CB_KeyType, 0, 1, 1, 2);
    g->addWidget(Caption("Speed (WPM)"), 1, 0);
    g->addWidget(TrackBar_WPM, 1, 1);
    g->addWidget(Ed_WPM, 1, 2);
    g->addWidget(Caption("Sidetone on 'TXD'"), 2, 0);
    g->addWidget(CB_SidetoneOnTXD, 2, 1, 1, 2);
    g->addWidget(Caption("TX delay time / ms"), 0, 3);
    g->addWidget(Ed_TxDelayTime, 0, 4);
    g->addWidget(Caption("TX hang time / ms"), 1, 3);
    g->addWidget(Ed_TxHangTime, 1, 4);
    g->addWidget(Caption("TX time-out / s"), 2, 3);
    g->addWidget(Ed_TxTimeout, 2, 4);
    QGridLayout *shape = new QGridLayout; // weight, Farnsworth, speed step
    SendPane::AddKeyerFields(shape, 0, this);
    g->addLayout(shape, 3, 0, 1, 5);
    g->setColumnStretch(1, 1);
    connect(CB_KeyType, &QComboBox::activated, this, [this] { ApplyKeyerSettings(); });
    connect(CB_SidetoneOnTXD, &QComboBox::activated, this, [this] { ApplyKeyerSettings(); });
    connect(TrackBar_WPM, &QSlider::valueChanged, this, &TKeyerMainForm::TrackBar_WPMChange);
    connect(Ed_WPM, &QLineEdit::textChanged, this, [this] { Ed_WPMChange(); });
    connect(Ed_TxDelayTime, &QLineEdit::textChanged, this, [this] { ApplyKeyerSettings(); });
    connect(Ed_TxHangTime, &QLineEdit::textChanged, this, [this] { ApplyKeyerSettings(); });
    connect(Ed_TxTimeout, &QLineEdit::editingFinished, this, [this] { ApplyKeyerSettings(); });
    return tab;
}

// The stream latencies offered on the Audio tab (ms; 0 = the device's own low default).
static const int kAudioLatencies[] = {0, 5, 10, 20, 40};

QWidget *TKeyerMainForm::CreateAudioTab()
{
    QWidget *tab = Named(new QWidget, "TS_Audio");
    QHBoxLayout *h = new QHBoxLayout(tab);
    h->setContentsMargins(8, 6, 8, 6);
    QGridLayout *g = new QGridLayout;
    g->setVerticalSpacing(3);
    CB_AudioInputDevice = DropDown("CB_AudioInputDevice", true);
    CB_AudioOutputDevice = DropDown("CB_AudioOutputDevice", true);
    for (QComboBox *b : {CB_AudioInputDevice, CB_AudioOutputDevice}) {
        b->view()->setMinimumWidth(PORT_LIST_POPUP_WIDTH);
        b->setToolTip(QStringLiteral("A sound device, or file:PATH.wav (input: played in a loop; output: recorded)"));
    }
    CB_SidetoneOnAudioOut = DropDown("CB_SidetoneOnAudioOut", true);
    CB_SidetoneRiseTime = DropDown("CB_SidetoneRiseTime", true);
    Chk_Audio_AllowNetwork = Named(new QCheckBox(QStringLiteral("allow 'Network audio'")), "Chk_Audio_AllowNetwork");
    g->addWidget(Caption("Audio input device (optional)"), 0, 0);
    g->addWidget(CB_AudioInputDevice, 1, 0);
    g->addWidget(Caption("Audio output device (optional)"), 2, 0);
    g->addWidget(CB_AudioOutputDevice, 3, 0);
    g->addWidget(Caption("CW Sidetone on audio output device"), 4, 0);
    g->addWidget(CB_SidetoneOnAudioOut, 5, 0);
    g->addWidget(Caption("CW Sidetone rise time (ramp time)"), 6, 0);
    g->addWidget(CB_SidetoneRiseTime, 7, 0);
    g->addWidget(Chk_Audio_AllowNetwork, 8, 0);
    // The decoder of the receiver audio (its texts show on the TRX tab and the web pages).
    Chk_AudioDecoder = Named(new QCheckBox(QStringLiteral("decode CW in the receiver audio")), "Chk_AudioDecoder");
    CB_AudioDecoderSensitivity = DropDown("CB_AudioDecoderSensitivity");
    CB_AudioDecoderSensitivity->addItems({QStringLiteral("low (strong signals only)"), QStringLiteral("normal"),
                                          QStringLiteral("high (weak signals, more errors)")});
    CB_AudioDecoderSensitivity->setToolTip(QStringLiteral("Decoder sensitivity: how far above the noise a signal "
                                                          "must stand to be read"));
    // Each choice beside its label: the tab keeps to its rows at the smallest window size
    // (the list shows its long texts when it opens).
    CB_AudioDecoderSensitivity->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    CB_AudioDecoderSensitivity->setMinimumContentsLength(6);
    CB_AudioDecoderSensitivity->view()->setMinimumWidth(PORT_LIST_POPUP_WIDTH);
    QHBoxLayout *decoder_row = new QHBoxLayout;
    decoder_row->addWidget(Chk_AudioDecoder);
    decoder_row->addWidget(CB_AudioDecoderSensitivity, 1);
    g->addLayout(decoder_row, 9, 0);
    CB_AudioLatency = DropDown("CB_AudioLatency", false);
    for (int ms : kAudioLatencies)
        CB_AudioLatency->addItem(ms ? QString::asprintf("%d ms", ms) : QStringLiteral("device default"));
    CB_AudioLatency->setToolTip(QStringLiteral("The latency asked of the sound system for each stream: smaller "
                                               "is a quicker sidetone, too small gives underruns"));
    QHBoxLayout *latency_row = new QHBoxLayout;
    latency_row->addWidget(Caption("Device latency asked for"));
    latency_row->addWidget(CB_AudioLatency, 1);
    g->addLayout(latency_row, 10, 0);
    Lbl_AudioStatus = Named(new QLabel, "Lbl_AudioStatus");
    Lbl_AudioStatus->setWordWrap(true);
    g->addWidget(Lbl_AudioStatus, 11, 0);
    g->setRowStretch(12, 1);
    h->addLayout(g, 1);

    QGroupBox *vol = Named(new QGroupBox(QStringLiteral("Volume adjustment [+/-20 dB]")), "GB_Volume");
    QGridLayout *vg = new QGridLayout(vol);
    vg->setContentsMargins(6, 4, 6, 4);
    struct Bar {
        QScrollBar **bar;
        const char *name, *label, *hint;
    } bars[] = {
        {&SB_AudioInGain_dB, "SB_AudioInGain_dB", "A-in", "Audio-input gain"},
        {&SB_AudioOutGain_dB, "SB_AudioOutGain_dB", "A-out", "Audio-output gain"},
        {&SB_SidetoneGain_dB, "SB_SidetoneGain_dB", "SideT", "Sidetone Level"},
        {&SB_NetworkTonesGain_dB, "SB_NetworkTonesGain_dB", "Net-in", "Gain for other 'tones' from the network"},
    };
    int c = 0;
    for (const Bar &b : bars) {
        QScrollBar *s = Named(new QScrollBar(Qt::Vertical), b.name);
        s->setRange(-20, 20);
        s->setPageStep(5);
        s->setToolTip(QString::fromLatin1(b.hint));
        s->setMinimumHeight(120);
        *b.bar = s;
        vg->addWidget(Caption(b.label), 0, c, Qt::AlignHCenter);
        vg->addWidget(s, 1, c, Qt::AlignHCenter);
        connect(s, &QScrollBar::valueChanged, this, [this] { ApplyVolumeAdjustments(); });
        ++c;
    }
    vg->addWidget(Caption("0 dB"), 1, c, Qt::AlignVCenter);
    vg->setRowStretch(1, 1);
    h->addWidget(vol);

    connect(CB_AudioInputDevice, &QComboBox::activated, this, [this] { ApplyKeyerSettings(); });
    connect(CB_AudioOutputDevice, &QComboBox::activated, this, [this] { ApplyKeyerSettings(); });
    for (QComboBox *b : {CB_AudioInputDevice, CB_AudioOutputDevice})
        connect(b->lineEdit(), &QLineEdit::editingFinished, this, [this] { ApplyKeyerSettings(); });
    connect(CB_SidetoneOnAudioOut, &QComboBox::activated, this, [this] { ApplyKeyerSettings(); });
    connect(CB_SidetoneRiseTime, &QComboBox::activated, this, [this] { ApplyKeyerSettings(); });
    connect(CB_SidetoneOnAudioOut, &QComboBox::editTextChanged, this, [this] { CB_SidetoneOnAudioOutChange(); });
    for (QComboBox *b : {CB_SidetoneOnAudioOut, CB_SidetoneRiseTime})
        connect(b->lineEdit(), &QLineEdit::editingFinished, this, [this] { ApplyKeyerSettings(); });
    connect(CB_SidetoneRiseTime, &QComboBox::editTextChanged, this, [this] { CB_SidetoneOnAudioOutChange(); });
    connect(CB_AudioLatency, &QComboBox::activated, this, [this](int i) {
        if (m_updating || i < 0 || i >= (int)(sizeof kAudioLatencies / sizeof kAudioLatencies[0]))
            return;
        if (g_AudioSettings.AudioLatency_ms.load() != kAudioLatencies[i]) {
            g_AudioSettings.AudioLatency_ms = kAudioLatencies[i];
            Frame_RequestRestart(); // the devices open again with it
        }
    });
    connect(Chk_Audio_AllowNetwork, &QCheckBox::clicked, this, [this] {
        if (m_updating)
            return;
        if (Chk_Audio_AllowNetwork->isChecked())
            g_AudioSettings.AudioFlags.fetch_or(AUDIO_FLAG_ALLOW_NETWORK);
        else
            g_AudioSettings.AudioFlags.fetch_and(~AUDIO_FLAG_ALLOW_NETWORK);
    });
    connect(Chk_AudioDecoder, &QCheckBox::clicked, this, [this] {
        if (!m_updating)
            g_AudioSettings.AudioDecoder = Chk_AudioDecoder->isChecked() ? 1 : 0;
    });
    connect(CB_AudioDecoderSensitivity, &QComboBox::activated, this, [this](int index) {
        if (!m_updating)
            g_AudioSettings.AudioDecoderSensitivity = ClampInt(index, 0, 2);
    });
    return tab;
}

QWidget *TKeyerMainForm::CreateNetworkTab()
{
    QWidget *tab = Named(new QWidget, "TS_Network");
    QGridLayout *g = TabGrid(tab);
    g->setVerticalSpacing(2);

    QGroupBox *role = Named(new QGroupBox, "GB_NetworkRole");
    QVBoxLayout *rv = new QVBoxLayout(role);
    rv->setContentsMargins(6, 2, 6, 2);
    rv->setSpacing(1);
    Lab_NetworkFunctionality = Named(new ClickLabel(QStringLiteral("Network functionality")), "Lab_NetworkFunctionality");
    rv->addWidget(Lab_NetworkFunctionality);
    Rbtn_NetworkOff = Named(new QRadioButton(QStringLiteral("Off (neither server nor client)")), "Rbtn_NetworkOff");
    Rbtn_NetworkClient = Named(new QRadioButton(QStringLiteral("Client (\"operator's desk\")")), "Rbtn_NetworkClient");
    Rbtn_NetworkServer = Named(new QRadioButton(QStringLiteral("Server (\"remote radio site\")")), "Rbtn_NetworkServer");
    for (QRadioButton *b : {Rbtn_NetworkOff, Rbtn_NetworkClient, Rbtn_NetworkServer})
        rv->addWidget(b);

    QGroupBox *client = Named(new QGroupBox(QStringLiteral("Client")), "GB_NetworkClient");
    QGridLayout *cg = new QGridLayout(client);
    cg->setContentsMargins(6, 2, 6, 2);
    cg->setVerticalSpacing(2);
    Lab_RemoteURL = Named(new ClickLabel(QStringLiteral("URL")), "Lab_RemoteURL");
    Lab_MyUserName = Named(new ClickLabel(QStringLiteral("User")), "Lab_MyUserName");
    Lab_UserCallsign = Named(new ClickLabel(QStringLiteral("Call")), "Lab_UserCallsign");
    Ed_RemoteServerIP = Named(new QLineEdit, "Ed_RemoteServerIP");
    Ed_ClientUserName = Named(new QLineEdit, "Ed_ClientUserName");
    Ed_ClientCallsign = Named(new QLineEdit, "Ed_ClientCallsign");
    for (QLineEdit *e : {Ed_RemoteServerIP, Ed_ClientUserName, Ed_ClientCallsign})
        e->setMaxLength(NET_TEXT_SIZE - 1);
    cg->addWidget(Lab_RemoteURL, 0, 0);
    cg->addWidget(Ed_RemoteServerIP, 0, 1, 1, 3);
    cg->addWidget(Lab_MyUserName, 1, 0);
    cg->addWidget(Ed_ClientUserName, 1, 1);
    cg->addWidget(Lab_UserCallsign, 1, 2);
    cg->addWidget(Ed_ClientCallsign, 1, 3);

    QGroupBox *server = Named(new QGroupBox(QStringLiteral("Server")), "GB_NetworkServer");
    QGridLayout *sg = new QGridLayout(server);
    sg->setContentsMargins(6, 2, 6, 2);
    sg->setVerticalSpacing(2);
    Lab_ServerListeningPort = Named(new ClickLabel(QStringLiteral("Listening port :")), "Lab_ServerListeningPort");
    Lab_AcceptedUsers = Named(new ClickLabel(QStringLiteral("Accepted Users and Permissions:")), "Lab_AcceptedUsers");
    Ed_ServerListeningPort = Named(new QLineEdit, "Ed_ServerListeningPort");
    Ed_ServerListeningPort->setMaximumWidth(70);
    Ed_ServerAcceptUsers = Named(new QLineEdit, "Ed_ServerAcceptUsers");
    Ed_ServerAcceptUsers->setMaxLength(NET_ACCEPT_USERS_SIZE - 1);
    Ed_ServerAcceptUsers->installEventFilter(this); // double click opens its help topic
    Chk_ServerEnableHTTP = Named(new QCheckBox(QStringLiteral("Enable HTTP")), "Chk_ServerEnableHTTP");
    Ed_ServerPwd = Named(new QLineEdit, "Ed_ServerPwd");
    Ed_ServerPwd->setEchoMode(QLineEdit::Password);
    Ed_ServerPwd->setMaxLength(NET_PWD_SIZE - 1);
    Ed_ServerPwd->setMaximumWidth(110);
    sg->addWidget(Lab_ServerListeningPort, 0, 0);
    sg->addWidget(Ed_ServerListeningPort, 0, 1);
    sg->addWidget(Chk_ServerEnableHTTP, 0, 2);
    sg->addWidget(Caption("Admin PWD"), 0, 3, Qt::AlignRight);
    sg->addWidget(Ed_ServerPwd, 0, 4);
    sg->addWidget(Lab_AcceptedUsers, 1, 0, 1, 2);
    sg->addWidget(Ed_ServerAcceptUsers, 1, 2, 1, 3);
    Ed_ServerListenAddress = Named(new QLineEdit, "Ed_ServerListenAddress");
    Ed_ServerListenAddress->setMaxLength(NET_ADDRESS_SIZE - 1);
    Ed_ServerListenAddress->setPlaceholderText(QStringLiteral("every address"));
    Ed_ServerListenAddress->setToolTip(QStringLiteral("The local address the server listens on: empty for every "
                                                      "address, 127.0.0.1 for this machine only (behind a tunnel)."));
    sg->addWidget(Caption("Listen on"), 2, 0);
    sg->addWidget(Ed_ServerListenAddress, 2, 1, 1, 2);
    sg->setColumnStretch(3, 1);

    g->addWidget(role, 0, 0);
    g->addWidget(client, 0, 1);
    g->addWidget(server, 1, 0, 1, 2);
    // The fields of the role not chosen are greyed out (the chosen role's only are used).
    auto greyOtherRole = [this, client, server] {
        client->setEnabled(Rbtn_NetworkClient->isChecked());
        server->setEnabled(Rbtn_NetworkServer->isChecked());
    };
    for (QRadioButton *b : {Rbtn_NetworkOff, Rbtn_NetworkClient, Rbtn_NetworkServer})
        connect(b, &QRadioButton::toggled, this, greyOtherRole);
    greyOtherRole();

    QGridLayout *info = new QGridLayout;
    info->setVerticalSpacing(2);
    Lab_LocalHostName = Named(new QLabel(QStringLiteral("???")), "Lab_LocalHostName");
    Lab_LocalIPHelp = Named(new ClickLabel(QStringLiteral("Local IP Addr.:")), "Lab_LocalIPHelp");
    Lab_LocalIPAddr = Named(new QLabel(QStringLiteral("???")), "Lab_LocalIPAddr");
    Lab_NetStatus = Named(new ClickLabel(QStringLiteral("Current Network Status")), "Lab_NetStatus");
    Lab_OnKey = Named(new QLabel(QStringLiteral("'On the key' now")), "Lab_OnKey");
    Lab_OnKey->setProperty(kControlProperty, true);
    Ed_NetworkStatus = Named(new QLineEdit, "Ed_NetworkStatus");
    Ed_NetworkStatus->setReadOnly(true);
    Ed_OnKeyNow = Named(new QLineEdit, "Ed_OnKeyNow");
    Ed_OnKeyNow->setReadOnly(true);
    info->addWidget(Caption("Local host:"), 0, 0);
    info->addWidget(Lab_LocalHostName, 0, 1);
    info->addWidget(Lab_LocalIPHelp, 0, 2);
    info->addWidget(Lab_LocalIPAddr, 0, 3);
    info->addWidget(Lab_NetStatus, 1, 0, 1, 4);
    info->addWidget(Ed_NetworkStatus, 2, 0, 1, 4);
    info->addWidget(Lab_OnKey, 3, 0);
    info->addWidget(Ed_OnKeyNow, 3, 1, 1, 3);
    info->setColumnStretch(1, 1);
    info->setColumnStretch(3, 1);
    g->addLayout(info, 2, 0, 1, 2);
    g->setRowStretch(3, 1);
    g->setColumnStretch(1, 1);

    struct Link {
        ClickLabel *label;
        int topic;
    } links[] = {
        {static_cast<ClickLabel *>(Lab_NetworkFunctionality), 152}, {static_cast<ClickLabel *>(Lab_NetStatus), 154},
        {static_cast<ClickLabel *>(Lab_LocalIPHelp), 157},          {static_cast<ClickLabel *>(Lab_ServerListeningPort), 158},
        {static_cast<ClickLabel *>(Lab_AcceptedUsers), 156},        {static_cast<ClickLabel *>(Lab_RemoteURL), 160},
        {static_cast<ClickLabel *>(Lab_MyUserName), 161},           {static_cast<ClickLabel *>(Lab_UserCallsign), 162},
    };
    for (const Link &l : links) {
        int topic = l.topic;
        connect(l.label, &ClickLabel::clicked, this, [topic] { Help_ShowTopic(topic); });
    }
    for (QRadioButton *b : {Rbtn_NetworkOff, Rbtn_NetworkClient, Rbtn_NetworkServer})
        connect(b, &QRadioButton::clicked, this, [this] { ApplyNetworkSettings(); });
    for (QLineEdit *e : {Ed_RemoteServerIP, Ed_ClientUserName, Ed_ClientCallsign, Ed_ServerListeningPort,
                         Ed_ServerAcceptUsers, Ed_ServerPwd, Ed_ServerListenAddress})
        connect(e, &QLineEdit::editingFinished, this, [this] { ApplyNetworkSettings(); });
    connect(Chk_ServerEnableHTTP, &QCheckBox::clicked, this, [this] { ApplyNetworkSettings(); });
    return tab;
}

QWidget *TKeyerMainForm::CreateDebugTab()
{
    QWidget *tab = Named(new QWidget, "TS_Debug");
    QVBoxLayout *v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    Ed_ErrorHistory = Named(new QTextEdit, "Ed_ErrorHistory");
    Ed_ErrorHistory->setReadOnly(true);
    // The history is only appended to and cannot be edited, so an undo record would just take
    // memory as it grows.
    Ed_ErrorHistory->setUndoRedoEnabled(false);
    Ed_ErrorHistory->setAcceptRichText(true);
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::TypeWriter);
    mono.setPixelSize(20);
    Ed_ErrorHistory->setFont(mono);
    Ed_ErrorHistory->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Ed_ErrorHistory->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Ed_ErrorHistory->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is prepared at each request, before it is shown. For a scrolling text the position
    // refers to its viewport, not to the outer widget, so the viewport has to do the conversion to
    // screen coordinates.
    connect(Ed_ErrorHistory, &QTextEdit::customContextMenuRequested, this, [this](const QPoint &pos) {
        PM_ErrorHistoryPopup();
        PM_ErrorHistory->popup(Ed_ErrorHistory->viewport()->mapToGlobal(pos));
    });
    v->addWidget(Ed_ErrorHistory);
    return tab;
}

QWidget *TKeyerMainForm::CreateMemoryTab()
{
    QWidget *tab = Named(new QWidget, "TS_Memory");
    QGridLayout *g = TabGrid(tab);
    g->setVerticalSpacing(6);
    // The loop below indexes this list up to KEYER_MEMORY_COUNT, so a larger count needs further
    // captions here.
    static const char *const kCaptions[] = {"M1(F1)", "M2 (F2)", "M3 (F3)", "M4 (F4)", "M5 (F5)", "M6 (F6)"};
    QFont bf = font();
    bf.setPixelSize(20);
    QFont ef(QStringLiteral("Arial Narrow"));
    ef.setStyleHint(QFont::SansSerif);
    ef.setStretch(QFont::SemiCondensed);
    ef.setPixelSize(20);
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i) {
        char name[16];
        snprintf(name, sizeof name, "Btn_Mem%d", i + 1);
        Btn_Mem[i] = Named(new QPushButton(QString::fromLatin1(kCaptions[i])), name);
        Btn_Mem[i]->setFont(bf);
        // A click on the button leaves the keyboard focus where it was, for example in the memory
        // text being edited.
        Btn_Mem[i]->setFocusPolicy(Qt::NoFocus);
        snprintf(name, sizeof name, "Ed_Mem%d", i + 1);
        Ed_Mem[i] = Named(new QLineEdit, name);
        Ed_Mem[i]->setFont(ef);
        Ed_Mem[i]->setMaxLength(KEYER_MEMORY_MAX);
        g->addWidget(Btn_Mem[i], i, 0);
        g->addWidget(Ed_Mem[i], i, 1);
        // The index is captured by value, so each button keeps its own number: the button M1 sends
        // memory 0. The text handler needs no index because it copies all the fields.
        connect(Btn_Mem[i], &QPushButton::clicked, this, [this, i] { SendMemory(i); });
        connect(Ed_Mem[i], &QLineEdit::textChanged, this, [this] { Ed_MemChange(); });
    }
    g->setColumnStretch(1, 1);
    g->setRowStretch(KEYER_MEMORY_COUNT, 1);
    return tab;
}

QWidget *TKeyerMainForm::CreateTestTab()
{
    QGridLayout *g = nullptr;
    QWidget *tab = PanelAboveScopeTab("TS_Test", "Pnl_TestTop", "Img_TimingScopeOnTestTab", &g, &Img_TimingScopeOnTestTab);
    // The captions name the modem input lines; the labels show state through their background
    // colour, which a label paints only with autoFillBackground on.
    auto indicator = [](const char *name, const char *text) {
        QLabel *l = Named(new QLabel(QString::fromLatin1(text)), name);
        l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        l->setAlignment(Qt::AlignCenter);
        l->setMinimumWidth(40);
        l->setAutoFillBackground(true);
        return l;
    };
    Chk_MorseKeyDTR = Named(new QCheckBox(QStringLiteral("DTR")), "Chk_MorseKeyDTR");
    Chk_MorseKeyRTS = Named(new QCheckBox(QStringLiteral("RTS")), "Chk_MorseKeyRTS");
    ST_MorseKeyDCD = indicator("ST_MorseKeyDCD", "DCD");
    ST_MorseKeyDSR = indicator("ST_MorseKeyDSR", "DSR");
    ST_MorseKeyCTS = indicator("ST_MorseKeyCTS", "CTS");
    ST_MorseKeyRI = indicator("ST_MorseKeyRI", "RI");
    Chk_RadioKeyingDTR = Named(new QCheckBox(QStringLiteral("DTR")), "Chk_RadioKeyingDTR");
    Chk_RadioKeyingRTS = Named(new QCheckBox(QStringLiteral("RTS")), "Chk_RadioKeyingRTS");
    ST_RadioKeyingDCD = indicator("ST_RadioKeyingDCD", "DCD");
    ST_RadioKeyingDSR = indicator("ST_RadioKeyingDSR", "DSR");
    ST_RadioKeyingCTS = indicator("ST_RadioKeyingCTS", "CTS");
    ST_RadioKeyingRI = indicator("ST_RadioKeyingRI", "RI");
    Chk_ManualControl = Named(new QCheckBox(QStringLiteral("*manually* control the above digital outputs (DTR, RTS)")),
                              "Chk_ManualControl");
    g->addWidget(Caption("Morse Key Port :"), 0, 0);
    g->addWidget(Chk_MorseKeyDTR, 0, 1);
    g->addWidget(Chk_MorseKeyRTS, 0, 2);
    g->addWidget(Caption("inputs:"), 0, 3);
    g->addWidget(ST_MorseKeyDCD, 0, 4);
    g->addWidget(ST_MorseKeyDSR, 0, 5);
    g->addWidget(ST_MorseKeyCTS, 0, 6);
    g->addWidget(ST_MorseKeyRI, 0, 7);
    g->addWidget(Caption("Radio Keying Port :"), 1, 0);
    g->addWidget(Chk_RadioKeyingDTR, 1, 1);
    g->addWidget(Chk_RadioKeyingRTS, 1, 2);
    g->addWidget(Caption("inputs:"), 1, 3);
    g->addWidget(ST_RadioKeyingDCD, 1, 4);
    g->addWidget(ST_RadioKeyingDSR, 1, 5);
    g->addWidget(ST_RadioKeyingCTS, 1, 6);
    g->addWidget(ST_RadioKeyingRI, 1, 7);
    g->addWidget(Chk_ManualControl, 2, 0, 1, 8);
    g->setColumnStretch(8, 1);
    // One handler serves all five boxes and reads them together, so the output lines go to the
    // keyer as one consistent set.
    for (QCheckBox *c : {Chk_MorseKeyDTR, Chk_MorseKeyRTS, Chk_RadioKeyingDTR, Chk_RadioKeyingRTS, Chk_ManualControl})
        connect(c, &QCheckBox::clicked, this, [this] { ApplyManualTestSignals(); });
    return tab;
}

QWidget *TKeyerMainForm::CreateTRXTab()
{
    QWidget *tab = Named(new QWidget, "TS_TRX");
    QVBoxLayout *v = new QVBoxLayout(tab);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(2);
    QFrame *top = Panel("Pnl_TRX_Top");
    QHBoxLayout *th = new QHBoxLayout(top);
    th->setContentsMargins(2, 2, 2, 2);
    Ed_VFO = Named(new QLineEdit(QStringLiteral("---.----- MHz")), "Ed_VFO");
    QFont vf(QStringLiteral("Consolas"));
    vf.setStyleHint(QFont::TypeWriter);
    vf.setPixelSize(27);
    vf.setBold(true);
    Ed_VFO->setFont(vf);
    CB_Mod = DropDown("CB_Mod");
    th->addWidget(Ed_VFO, 1);
    th->addWidget(CB_Mod);
    QFrame *centre = Panel("Pnl_TRX_Centre");
    QVBoxLayout *cv = new QVBoxLayout(centre);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(1);
    Img_Spectrum = Picture("Img_Spectrum");
    Img_Waterfall = Picture("Img_Waterfall");
    Img_FreqScale = Picture("Img_FreqScale");
    Img_FreqScale->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A fixed height of 20 also fixes the height PictureLabel reports as its hint, so the two
    // pictures above share the remaining height at 2 to 3.
    Img_FreqScale->setFixedHeight(20);
    cv->addWidget(Img_Spectrum, 2);
    cv->addWidget(Img_Waterfall, 3);
    cv->addWidget(Img_FreqScale);
    QFrame *bottom = Panel("Pnl_TRX_Bottom");
    bottom->setMinimumHeight(4);
    v->addWidget(top);
    v->addWidget(centre, 1);
    v->addWidget(bottom);
    // The transceiver controls (frequency entry, mode, wheel tuning) and the
    // three pictures are driven by the spectrum display; the popup is here.
    for (QWidget *w : {static_cast<QWidget *>(top), static_cast<QWidget *>(centre), static_cast<QWidget *>(bottom),
                       static_cast<QWidget *>(Img_Spectrum), static_cast<QWidget *>(Img_Waterfall),
                       static_cast<QWidget *>(Img_FreqScale)}) {
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        // The widget is captured by value because the position is relative to the one that was
        // clicked. The check mark is refreshed from bit 0 of the options just before the popup, so
        // it is right even after the option was changed elsewhere.
        connect(w, &QWidget::customContextMenuRequested, this, [this, w](const QPoint &pos) {
            MI_TRX_KeepRunning->setChecked(g_KeyerConfig.TRXOptions.load() & 1);
            PM_TRX_Tab->popup(w->mapToGlobal(pos));
        });
    }
    return tab;
}

// ---------------------------------------------------------------- binding

void TKeyerMainForm::FillPortList(QComboBox *box, int number, const char *device)
{
    box->clear();
    box->addItem(QStringLiteral("NONE"));
    if (!m_portErrorShown) {
        // The names in this buffer are not used; the call is made to learn whether the port list
        // can be read. After the first failure the test is skipped, so the warning appears once
        // and not at each refill. The static buffer keeps a large array off the stack.
        static char names[SERIAL_LIST_MAX_ENTRIES * SERIAL_LIST_ENTRY_SIZE];
        if (EnumerateComPorts(SERIAL_LIST_MAX_ENTRIES, SERIAL_LIST_ENTRY_SIZE, names, nullptr) < 0) {
            DebugPrint(DBG_WARNING, "Serial ports: the list of ports could not be read from /sys/class/tty.");
            m_portErrorShown = true;
        }
    }
    // ComPortListEntry moves the index on by itself and returns 0 at the end of the list.
    int index = 0;
    char entry[SERIAL_LIST_LINE_SIZE];
    while (ComPortListEntry(&index, entry, sizeof entry))
        box->addItem(QString::fromLocal8Bit(entry));
    if (number < 0) {
        box->setCurrentIndex(0);
        return;
    }
    char dev[KEYER_DEVICE_SIZE];
    KeyerThread_PortDevice(device, number, dev, sizeof dev);
    // Starts at 1 to skip "NONE". The comparison goes through UTL_SameComDevice because an entry
    // may carry a description behind the device path.
    for (int i = 1; i < box->count(); ++i) {
        if (UTL_SameComDevice(box->itemText(i).toLocal8Bit().constData(), dev)) {
            box->setCurrentIndex(i);
            return;
        }
    }
    // A simulated port is no hardware to find; any other port that is not
    // there stays visible, so the user sees what is wrong.
    if (strncmp(dev, "sim:", 4) == 0)
        box->addItem(QString::fromLocal8Bit(dev));
    else
        box->addItem(QString::fromLocal8Bit(dev) + QStringLiteral(" *INVALID*"));
    box->setCurrentIndex(box->count() - 1);
}

// The reverse of FillPortList: turns the entry shown back into a port number and a device name.
// "NONE" sets the number to -1 and leaves the device name as it is.
void TKeyerMainForm::ReadPortList(QComboBox *box, std::atomic<int32_t> *number, char *device, int device_size)
{
    QString t = box->currentText().trimmed();
    if (t.isEmpty() || t == QStringLiteral("NONE")) {
        *number = -1;
        return;
    }
    if (t.endsWith(QStringLiteral(" *INVALID*")))
        return; // the configured port, still missing: unchanged
    // An entry may read "/dev/ttyUSB0 (some text)"; what follows " (" is description. Here the cut
    // leaves "/dev/ttyUSB0".
    int cut = t.indexOf(QStringLiteral(" ("));
    QByteArray dev = (cut > 0 ? t.left(cut) : t).toLocal8Bit();
    int n = -1;
    // The prefix has 9 characters, so mid(9) is the number part. "/dev/ttyS3" gives n = 3 and is
    // stored as port number 4 with an empty device name.
    if (dev.startsWith("/dev/ttyS")) {
        int ok = 0;
        n = LeadingNumber(QString::fromLatin1(dev.mid(9)), &ok);
        // Writing the number back and comparing accepts plain decimal digits only. "/dev/ttyS03"
        // or "/dev/ttyS3x" would otherwise turn into port 3 and lose part of the name; they are
        // kept as device names instead.
        if (!ok || QString::number(n) != QString::fromLatin1(dev.mid(9)))
            n = -1;
    }
    if (n >= 0) { // /dev/ttyS<n> is port number n + 1 without a device name
        *number = n + 1;
        device[0] = '\0';
    } else {
        // A named device still needs a positive number, since a negative one means "no port". A
        // number already in use is kept, and a number below 1 becomes 1.
        if (number->load() < 1)
            *number = 1;
        snprintf(device, (size_t)device_size, "%s", dev.constData());
    }
}

// Settings hold -1 for off, 0 for automatic and otherwise the address itself. Address 148 becomes
// the text "0x94", which selects the entry starting with it.
void TKeyerMainForm::ShowCIVAddress(int address)
{
    if (address < 0) {
        CB_CIV_Address->setCurrentIndex(0);
        return;
    }
    if (address == 0) {
        CB_CIV_Address->setCurrentIndex(1);
        return;
    }
    QString prefix = QString::asprintf("0x%02X", address);
    for (int i = 2; i < CB_CIV_Address->count(); ++i) {
        QString t = CB_CIV_Address->itemText(i);
        // The character after the prefix must be a blank or the end of the text, so "0x94" cannot
        // match an entry with a longer number such as "0x940".
        if (t.startsWith(prefix) && (t.size() == prefix.size() || t[prefix.size()] == QLatin1Char(' '))) {
            CB_CIV_Address->setCurrentIndex(i);
            return;
        }
    }
    // Deselecting comes first because it clears the edit field; the other way round the address
    // just written would be lost. The box then shows the bare address, which ReadCIVAddress can
    // read back.
    CB_CIV_Address->setCurrentIndex(-1);
    CB_CIV_Address->setEditText(prefix);
}

// The first two entries are compared as whole texts, since they contain no address. Text with a
// "0x" prefix is read as hex, so "0x94" gives 148; anything else is taken as a decimal number.
int TKeyerMainForm::ReadCIVAddress() const
{
    QString t = CB_CIV_Address->currentText().trimmed();
    if (t == CB_CIV_Address->itemText(0))
        return -1;
    if (t == CB_CIV_Address->itemText(1))
        return 0;
    QByteArray b = t.toLatin1();
    if (b.startsWith("0x") || b.startsWith("0X")) {
        const char *p = b.constData() + 2;
        return (int)Text_ParseHex(&p, 4);
    }
    return Text_ToInt(b.constData());
}

void TKeyerMainForm::FillAudioDeviceLists()
{
    // The lists the audio keeper's thread found last (none before its first
    // look: the window never waits for the sound system).
    static DswDeviceEntry outs[DSW_MAX_DEVICES], ins[DSW_MAX_DEVICES];
    int out_count = 0, in_count = 0;
    m_audioListGen = AudioKeeper_CopyLists(&g_AudioKeeper, outs, &out_count, ins, &in_count);
    struct Side {
        QComboBox *box;
        const DswDeviceEntry *list;
        int count;
        const char *stored;
    } sides[] = {
        {CB_AudioInputDevice, ins, in_count, g_AudioSettings.AudioInputDevice},
        {CB_AudioOutputDevice, outs, out_count, g_AudioSettings.AudioOutputDevice},
    };
    ++m_updating;
    for (const Side &s : sides) {
        s.box->clear();
        s.box->addItem(QStringLiteral(DSW_NO_DEVICE));
        for (int i = 0; i < s.count && i < DSW_MAX_DEVICES; ++i)
            s.box->addItem(QString::fromLocal8Bit(s.list[i].description));
        QString stored = QString::fromLocal8Bit(s.stored);
        int at = s.box->findText(stored, Qt::MatchFixedString);
        if (at < 0 && !stored.isEmpty()) {
            // A file device or a device not plugged in now: kept, so that
            // changing another setting does not replace it.
            s.box->addItem(stored);
            at = s.box->count() - 1;
        }
        s.box->setCurrentIndex(at < 0 ? 0 : at);
    }
    --m_updating;
}

// The Audio tab's status line, and new device lists once the keeper found them.
void TKeyerMainForm::UpdateAudioTab()
{
    // Not under the user's hands: an open list or a name being typed stays as it is.
    bool busy = false;
    for (QComboBox *b : {CB_AudioInputDevice, CB_AudioOutputDevice})
        busy |= b->view()->isVisible() || b->hasFocus();
    if (!busy && AudioKeeper_CopyLists(&g_AudioKeeper, nullptr, nullptr, nullptr, nullptr) != m_audioListGen)
        FillAudioDeviceLists();
    QString text;
    for (int side : {DSW_SIDE_OUTPUT, DSW_SIDE_INPUT}) {
        char status[KEEPER_TEXT_SIZE];
        AudioKeeper_StatusText(&g_AudioKeeper, side, status, sizeof status);
        const KeeperSide &k = g_AudioKeeper.side[side];
        const char *what = side == DSW_SIDE_OUTPUT ? "Output" : "Input";
        switch (AudioKeeper_State(&g_AudioKeeper, side)) {
        case KEEPER_OPEN:
            text += QString::asprintf("%s: '%s' open; %u %s", what, status,
                                      side == DSW_SIDE_OUTPUT ? k.underruns.load() : k.overruns.load(),
                                      side == DSW_SIDE_OUTPUT ? "underruns" : "overruns");
            if (k.reopenings.load())
                text += QString::asprintf(", reopened %u times", k.reopenings.load());
            break;
        case KEEPER_OPENING: text += QString::asprintf("%s: opening ...", what); break;
        case KEEPER_RETRYING: text += QString::asprintf("%s: %s Trying again every 2 s.", what, status); break;
        default: text += QString::asprintf("%s: none", what); break;
        }
        text += QLatin1Char('\n');
    }
    text.chop(1);
    if (Lbl_AudioStatus->text() != text)
        Lbl_AudioStatus->setText(text);
}

void TKeyerMainForm::FillControlsFromSettings()
{
    ++m_updating;
    KeyerConfig &c = g_KeyerConfig;
    FillPortList(CB_MorseKeyPort, c.ComPort_IN.load(), c.KeyerPortDevice);
    FillPortList(CB_RadioKeyingPort, c.RadioControlAndKeyingPort.load(), c.RadioPortDevice);
    ChoiceList_Fill(CB_DotKeyInput, &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, c.DotInputSignal);
    ChoiceList_Fill(CB_DashKeyInput, &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, c.DashInputSignal);
    ChoiceList_Fill(CB_InputKeySupply, &kChoiceNone, &kChoiceKeyerOutputs, &kChoiceRadioOutputs, c.KeySupplySignal);
    ChoiceList_Fill(CB_RadioCWKeying, &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs, c.CwKeyingSignal);
    ChoiceList_Fill(CB_RadioPTTControl, &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs, c.PTTControlSignal);
    ChoiceList_Fill(CB_TestInput, &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, c.TestInputSignal);
    if (!ChoiceList_Fill(CB_RadioCtrlBaudrate, &kChoiceBaudrates, nullptr, nullptr, c.RadioControlBaudrate))
        CB_RadioCtrlBaudrate->setCurrentIndex(-1);
    ShowCIVAddress(c.RadioCIVAddress.load());
    ChoiceList_Fill(CB_KeyType, &kChoiceKeyTypes, nullptr, nullptr, c.MorseKeyType);
    int wpm = WpmFromDotTime(g_PaddleKeyer.DotTime_ms.load());
    TrackBar_WPM->setValue(ClampInt(wpm, 0, 50));
    Ed_WPM->setText(QString::number(wpm));
    Ed_TxDelayTime->setText(QString::number(c.TxDelayTime_ms.load()));
    Ed_TxHangTime->setText(QString::number(c.TxHangTime_ms.load()));
    Ed_TxTimeout->setText(QString::number(c.TxTimeout_s.load()));
    ChoiceList_Fill(CB_SidetoneOnTXD, &kChoiceTxdSidetone, nullptr, nullptr, c.SidetoneOnTXD);
    AudioSettings &a = g_AudioSettings;
    if (!ChoiceList_Fill(CB_SidetoneOnAudioOut, &kChoiceAudioSidetone, nullptr, nullptr, a.AudioSidetone_Hz))
        CB_SidetoneOnAudioOut->setEditText(QString::asprintf("%d Hz", a.AudioSidetone_Hz.load()));
    if (!ChoiceList_Fill(CB_SidetoneRiseTime, &kChoiceRiseTime, nullptr, nullptr, a.SidetoneRiseTime_ms))
        CB_SidetoneRiseTime->setEditText(QString::asprintf("%d ms", a.SidetoneRiseTime_ms.load()));
    Chk_Audio_AllowNetwork->setChecked(a.AudioFlags.load() & AUDIO_FLAG_ALLOW_NETWORK);
    Chk_AudioDecoder->setChecked(a.AudioDecoder.load() != 0);
    CB_AudioDecoderSensitivity->setCurrentIndex(Settings_LimitValue("AudioDecoderSensitivity", a.AudioDecoderSensitivity.load()));
    struct Gain {
        const char *key;
        std::atomic<int> *word;
    } gains[] = {{"AudioInGain_dB", &a.AudioInGain_dB}, {"AudioOutGain_dB", &a.AudioOutGain_dB},
                 {"SidetoneGain_dB", &a.SidetoneGain_dB}, {"NetworkTonesGain_dB", &a.NetworkTonesGain_dB}};
    for (const Gain &gain : gains)
        *gain.word = Settings_LimitValue(gain.key, gain.word->load());
    int latency_at = 0;
    for (int i = 0; i < (int)(sizeof kAudioLatencies / sizeof kAudioLatencies[0]); ++i)
        if (kAudioLatencies[i] == a.AudioLatency_ms.load())
            latency_at = i;
    if (kAudioLatencies[latency_at] != a.AudioLatency_ms.load()) { // a value set in the file
        CB_AudioLatency->addItem(QString::asprintf("%d ms", a.AudioLatency_ms.load()));
        latency_at = CB_AudioLatency->count() - 1;
    }
    CB_AudioLatency->setCurrentIndex(latency_at);
    SB_AudioInGain_dB->setValue(-a.AudioInGain_dB.load());
    SB_AudioOutGain_dB->setValue(-a.AudioOutGain_dB.load());
    SB_SidetoneGain_dB->setValue(-a.SidetoneGain_dB.load());
    SB_NetworkTonesGain_dB->setValue(-a.NetworkTonesGain_dB.load());
    Ed_RigctldPort->setText(QString::number(g_RigLogSettings.RigctldPort.load()));
    --m_updating;
}

void TKeyerMainForm::ReadIOControlsIntoSettings() { ReadIOControlsInto(&g_KeyerConfig); }

QStringList TKeyerMainForm::UnappliedIOSettings()
{
    // Read into a copy: the keyer thread uses the real settings meanwhile.
    auto shown = std::make_unique<KeyerConfig>();
    KeyerConfig &s = *shown, &c = g_KeyerConfig;
    s.ComPort_IN = c.ComPort_IN.load();
    s.RadioControlAndKeyingPort = c.RadioControlAndKeyingPort.load();
    memcpy(s.KeyerPortDevice, c.KeyerPortDevice, sizeof s.KeyerPortDevice);
    memcpy(s.RadioPortDevice, c.RadioPortDevice, sizeof s.RadioPortDevice);
    for (auto [to, from] : {std::pair{&s.DotInputSignal, &c.DotInputSignal}, {&s.DashInputSignal, &c.DashInputSignal},
                            {&s.KeySupplySignal, &c.KeySupplySignal}, {&s.CwKeyingSignal, &c.CwKeyingSignal},
                            {&s.PTTControlSignal, &c.PTTControlSignal}, {&s.TestInputSignal, &c.TestInputSignal},
                            {&s.RadioControlBaudrate, &c.RadioControlBaudrate}, {&s.RadioCIVAddress, &c.RadioCIVAddress}})
        *to = from->load();
    ReadIOControlsInto(&s);
    QStringList out;
    if (s.ComPort_IN != c.ComPort_IN || strcmp(s.KeyerPortDevice, c.KeyerPortDevice) != 0)
        out << QStringLiteral("COM port for Morse key");
    if (s.RadioControlAndKeyingPort != c.RadioControlAndKeyingPort || strcmp(s.RadioPortDevice, c.RadioPortDevice) != 0)
        out << QStringLiteral("COM port to 'key' the radio");
    const struct {
        const char *name;
        const std::atomic<int32_t> &a, &b;
    } fields[] = {
        {"'Dot'- or straight key input", s.DotInputSignal, c.DotInputSignal},
        {"'Dash'- input contact", s.DashInputSignal, c.DashInputSignal},
        {"Positive supply voltage (key)", s.KeySupplySignal, c.KeySupplySignal},
        {"Radio CW keying signal", s.CwKeyingSignal, c.CwKeyingSignal},
        {"Radio PTT switching signal", s.PTTControlSignal, c.PTTControlSignal},
        {"Test Input", s.TestInputSignal, c.TestInputSignal},
        {"Baudrate", s.RadioControlBaudrate, c.RadioControlBaudrate},
        {"CI-V Address", s.RadioCIVAddress, c.RadioCIVAddress},
    };
    for (const auto &f : fields)
        if (f.a.load() != f.b.load())
            out << QString::fromLatin1(f.name);
    return out;
}

void TKeyerMainForm::ReadIOControlsInto(KeyerConfig *config)
{
    KeyerConfig &c = *config;
    ReadPortList(CB_MorseKeyPort, &c.ComPort_IN, c.KeyerPortDevice, sizeof c.KeyerPortDevice);
    ReadPortList(CB_RadioKeyingPort, &c.RadioControlAndKeyingPort, c.RadioPortDevice, sizeof c.RadioPortDevice);
    struct Sig {
        QComboBox *box;
        std::atomic<int32_t> *field;
        const ChoiceList *a, *b, *cc;
    } sigs[] = {
        {CB_DotKeyInput, &c.DotInputSignal, &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs},
        {CB_DashKeyInput, &c.DashInputSignal, &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs},
        {CB_InputKeySupply, &c.KeySupplySignal, &kChoiceNone, &kChoiceKeyerOutputs, &kChoiceRadioOutputs},
        {CB_RadioCWKeying, &c.CwKeyingSignal, &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs},
        {CB_RadioPTTControl, &c.PTTControlSignal, &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs},
        {CB_TestInput, &c.TestInputSignal, &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs},
    };
    for (const Sig &s : sigs) {
        int v = ChoiceList_Lookup(s.box->currentText(), s.a, s.b, s.cc);
        if (v != CHOICE_NO_MATCH)
            *s.field = v;
    }
    int ok = 0;
    int baud = LeadingNumber(CB_RadioCtrlBaudrate->currentText(), &ok);
    if (ok && baud > 0)
        PutSetting("RadioControlBaudrate", baud);
    PutSetting("RadioCIVAddress", ReadCIVAddress(), CB_CIV_Address->lineEdit());
    if (c.ComPort_IN.load() != Settings_LimitValue("ComPort_IN", c.ComPort_IN.load()))
        PutSetting("ComPort_IN", c.ComPort_IN.load());
    if (c.RadioControlAndKeyingPort.load() != Settings_LimitValue("RadioControlAndKeyingPort", c.RadioControlAndKeyingPort.load()))
        PutSetting("RadioControlAndKeyingPort", c.RadioControlAndKeyingPort.load());
    ApplyRigctldPort();
}

int TKeyerMainForm::PutSetting(const char *key, int value, QLineEdit *field)
{
    char message[256];
    const int used = Settings_SetInt(key, value, message, sizeof message);
    if (message[0]) {
        if (field) {
            ++m_updating;
            field->setText(QString::number(used));
            --m_updating;
        }
        ShowNotice(QString::fromLatin1(message));
    }
    return used;
}

void TKeyerMainForm::ApplyRigctldPort()
{
    if (m_updating)
        return;
    int port = 0;
    if (Text_ParseInt(Ed_RigctldPort->text().toLatin1().constData(), &port) <= 0)
        Settings_DefaultValue("RigctldPort", &port);
    PutSetting("RigctldPort", port, Ed_RigctldPort);
    ++m_updating;
    Ed_RigctldPort->setText(QString::number(g_RigLogSettings.RigctldPort.load()));
    --m_updating;
}

// A keyer port is set when it has a number or a device.
static bool KeyerPortSet()
{
    return g_KeyerConfig.ComPort_IN.load() >= 1 || g_KeyerConfig.KeyerPortDevice[0] != '\0';
}

void TKeyerMainForm::Btn_ApplyAndStartClick()
{
    StopKeyer();
    const bool hadKeyerPort = KeyerPortSet();
    ReadIOControlsIntoSettings();
    // The keyboard paddle stands in for a missing key: once a key port is
    // chosen it goes off, as its default would be with that port.
    if (!hadKeyerPort && KeyerPortSet() && g_KeyerConfig.CwViaShiftAndControlKey.load()) {
        g_KeyerConfig.CwViaShiftAndControlKey = 0;
        KeyerThread_KeyboardDot = 0;
        KeyerThread_KeyboardDash = 0;
        DebugPrint(DBG_INFO | DBG_TIME, "A keyer port is set: Shift and Control no longer key the paddle (Settings, "
                                        "Gadgets and Gimmicks, turns them on again).");
        ShowNotice(QStringLiteral("A keyer port is set: Shift and Control no longer key the paddle."));
        UpdateStatusLine();
    }
    FillControlsFromSettings();
    StartKeyer();
}

// A typed or chosen audio sidetone: "None" is 0, otherwise the number (its
// range is the setting's).
static int SidetoneFromText(const QString &text, int *ok)
{
    if (text.trimmed().compare(QStringLiteral("None"), Qt::CaseInsensitive) == 0) {
        *ok = 1;
        return 0;
    }
    return LeadingNumber(text, ok);
}

void TKeyerMainForm::ApplyKeyerSettings()
{
    if (m_updating)
        return;
    PutSetting("MorseKeyType", ChoiceList_Lookup(CB_KeyType->currentText(), &kChoiceKeyTypes, nullptr, nullptr));
    PutSetting("SidetoneOnTXD", ChoiceList_Lookup(CB_SidetoneOnTXD->currentText(), &kChoiceTxdSidetone, nullptr, nullptr));
    AudioSettings &a = g_AudioSettings;
    int ok = 0;
    int hz = SidetoneFromText(CB_SidetoneOnAudioOut->currentText(), &ok);
    if (ok)
        PutSetting("AudioSidetone_Hz", hz, CB_SidetoneOnAudioOut->lineEdit());
    int rise = LeadingNumber(CB_SidetoneRiseTime->currentText(), &ok);
    if (ok)
        PutSetting("SidetoneRiseTime_ms", rise, CB_SidetoneRiseTime->lineEdit());
    struct Dev {
        QComboBox *box;
        char *stored;
    } devs[] = {{CB_AudioInputDevice, a.AudioInputDevice}, {CB_AudioOutputDevice, a.AudioOutputDevice}};
    for (const Dev &d : devs) {
        QByteArray name = d.box->currentText().trimmed().toLocal8Bit();
        // The "file:<path>.wav" entry only shows the form of a file device.
        if (name.isEmpty() || name == DSW_FILE_ENTRY || name == d.stored)
            continue;
        snprintf(d.stored, AUDIO_DEVICE_NAME_SIZE, "%s", name.constData());
        Frame_RequestRestart();
    }
    // Not a number (a field being retyped): the default meanwhile.
    struct Typed {
        const char *key;
        QLineEdit *field;
    } typed[] = {{"TxDelayTime_ms", Ed_TxDelayTime}, {"TxHangTime_ms", Ed_TxHangTime},
                  {"TxTimeout_s", Ed_TxTimeout}};
    for (const Typed &t : typed) {
        int v = 0;
        if (Text_ParseInt(t.field->text().toLatin1().constData(), &v) <= 0)
            Settings_DefaultValue(t.key, &v);
        PutSetting(t.key, v, t.field);
    }
}

void TKeyerMainForm::TrackBar_WPMChange(int position)
{
    if (m_updating)
        return;
    // Paddle keyer, decoder and memory sender, within the setting's range;
    // the timing scope pictures are redrawn with the new element lengths.
    const int wpm = PaddleKeyer_Wpm() != position ? PutSetting("WordsPerMinute", position) : position;
    ++m_updating;
    Ed_WPM->setText(QString::number(wpm));
    --m_updating;
}

void TKeyerMainForm::Ed_WPMChange()
{
    if (m_updating)
        return;
    int ok = 0;
    int wpm = LeadingNumber(Ed_WPM->text(), &ok);
    if (!ok || wpm <= 0)
        return;
    if (wpm == PaddleKeyer_Wpm())
        return;
    wpm = PutSetting("WordsPerMinute", wpm, Ed_WPM);
    ++m_updating;
    TrackBar_WPM->setValue(ClampInt(wpm, 0, 50));
    --m_updating;
}

void TKeyerMainForm::CB_SidetoneOnAudioOutChange()
{
    if (m_updating)
        return;
    int ok = 0;
    // At every keystroke the value in range, quietly: "7" on the way to
    // "700" must not be rewritten; the field and a message follow when the
    // typing ends (ApplyKeyerSettings).
    int hz = SidetoneFromText(CB_SidetoneOnAudioOut->currentText(), &ok);
    if (ok)
        g_AudioSettings.AudioSidetone_Hz = Settings_LimitValue("AudioSidetone_Hz", hz);
}

// Undoes the negation of FillControlsFromSettings: a bar at -6 stores +6 dB. A change of sign in
// one of the two functions must be made in the other as well.
void TKeyerMainForm::ApplyVolumeAdjustments()
{
    if (m_updating)
        return;
    g_AudioSettings.AudioInGain_dB = -SB_AudioInGain_dB->value();
    g_AudioSettings.AudioOutGain_dB = -SB_AudioOutGain_dB->value();
    g_AudioSettings.SidetoneGain_dB = -SB_SidetoneGain_dB->value();
    g_AudioSettings.NetworkTonesGain_dB = -SB_NetworkTonesGain_dB->value();
}

void TKeyerMainForm::ApplyManualTestSignals()
{
    if (m_updating)
        return;
    const bool manual = Chk_ManualControl->isChecked();
    if (manual) {
        // Built up from zero out of the four boxes and stored in one assignment, so the keyer
        // thread cannot see a mix of old and new lines.
        uint32_t lines = 0;
        lines = Signal_Set(lines, SIG_KEYER_DTR, Chk_MorseKeyDTR->isChecked());
        lines = Signal_Set(lines, SIG_KEYER_RTS, Chk_MorseKeyRTS->isChecked());
        lines = Signal_Set(lines, SIG_RADIO_DTR, Chk_RadioKeyingDTR->isChecked());
        lines = Signal_Set(lines, SIG_RADIO_RTS, Chk_RadioKeyingRTS->isChecked());
        // The lines are stored before manual mode is switched on. In the other order the keyer
        // thread could put out the levels of an earlier manual session for a moment.
        KeyerThread_ManualLines = lines;
        KeyerThread_ManualOutput = 1;
    } else {
        KeyerThread_ManualOutput = 0;
        KeyerThread_ForceOutput = 1; // the keyer rewrites its own levels at once
    }
    for (QCheckBox *c : {Chk_MorseKeyDTR, Chk_MorseKeyRTS, Chk_RadioKeyingDTR, Chk_RadioKeyingRTS})
        c->setEnabled(manual);
}

// Copies all the texts at each change, which is short enough not to matter. The size passed has
// one byte more than the longest text the field accepts, for the terminating zero.
void TKeyerMainForm::Ed_MemChange()
{
    if (m_updating)
        return;
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i)
        snprintf(g_KeyerConfig.Memory[i], KEYER_MEMORY_MAX + 1, "%s", Ed_Mem[i]->text().toLatin1().constData());
}

// The leading "::" selects the global function of the same name; without it this method would call
// itself without end. The index counts from 0.
void TKeyerMainForm::SendMemory(int index) { ::SendMemory(index); }

// ---------------------------------------------------------------- network tab

void TKeyerMainForm::FillNetworkControls()
{
    ++m_updating;
    NetSettings &n = g_NetSettings;
    const int role = n.Functionality.load();
    Rbtn_NetworkOff->setChecked(role != NET_CLIENT && role != NET_SERVER);
    Rbtn_NetworkClient->setChecked(role == NET_CLIENT);
    Rbtn_NetworkServer->setChecked(role == NET_SERVER);
    Ed_RemoteServerIP->setText(QString::fromLatin1(n.RemoteServerIP));
    Ed_ClientUserName->setText(QString::fromLatin1(n.UserName));
    Ed_ClientCallsign->setText(QString::fromLatin1(n.Callsign));
    Ed_ServerListeningPort->setText(QString::number(n.ListeningPort.load()));
    Ed_ServerAcceptUsers->setText(QString::fromLatin1(n.AcceptUsers));
    Ed_ServerPwd->setText(QString::fromLatin1(n.Pwd));
    Ed_ServerListenAddress->setText(QString::fromLatin1(n.ListenAddress));
    Chk_ServerEnableHTTP->setChecked(n.HttpOptions.load() & 1);
    char host[256];
    uint8_t ip[4];
    if (NetSock_HostName(host, sizeof host) != 0) {
        Lab_LocalHostName->setText(QStringLiteral("*FAIL*"));
        Lab_LocalIPAddr->setText(QStringLiteral("*FAIL*"));
    } else {
        Lab_LocalHostName->setText(QString::fromLocal8Bit(host));
        Lab_LocalIPAddr->setText(NetSock_FirstLocalIPv4(ip) == 0
                                     ? QString::asprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3])
                                     : QStringLiteral("???"));
    }
    Lab_RemoteURL->setEnabled(role == NET_CLIENT);
    Lab_MyUserName->setEnabled(role == NET_CLIENT);
    Lab_UserCallsign->setEnabled(role == NET_CLIENT);
    Lab_ServerListeningPort->setEnabled(role == NET_SERVER);
    Lab_AcceptedUsers->setEnabled(role == NET_SERVER);
    --m_updating;
}

void TKeyerMainForm::ApplyNetworkSettings()
{
    if (m_updating)
        return;
    NetSettings &n = g_NetSettings;
    const int oldRole = n.Functionality.load();
    const int oldPort = n.ListeningPort.load();
    const int role = Rbtn_NetworkClient->isChecked()   ? NET_CLIENT
                     : Rbtn_NetworkServer->isChecked() ? NET_SERVER
                                                       : NET_OFF;
    int port = 0;
    if (Text_ParseInt(Ed_ServerListeningPort->text().toLatin1().constData(), &port) <= 0)
        port = CWNET_DEFAULT_PORT;
    port = Settings_LimitValue("ListeningPort", port) == port ? port : PutSetting("ListeningPort", port, Ed_ServerListeningPort);
    struct Field {
        QLineEdit *edit;
        char *text;
        size_t size;
    } fields[] = {
        {Ed_RemoteServerIP, n.RemoteServerIP, sizeof n.RemoteServerIP},
        {Ed_ClientUserName, n.UserName, sizeof n.UserName},
        {Ed_ClientCallsign, n.Callsign, sizeof n.Callsign},
        {Ed_ServerAcceptUsers, n.AcceptUsers, sizeof n.AcceptUsers},
        {Ed_ServerPwd, n.Pwd, sizeof n.Pwd},
    };
    QByteArray values[5];
    bool textsChanged = false;
    for (int i = 0; i < 5; ++i) {
        values[i] = fields[i].edit->text().toLatin1().left((int)fields[i].size - 1);
        textsChanged |= values[i] != QByteArray(fields[i].text);
    }
    // The network thread reads these texts whenever it (re)connects or a
    // client logs in; NetSettings_SetText changes them under its nose without
    // a torn read, so a changed text applies at the next (re)connection or
    // login and connected peers stay connected. Only a new role or port restarts.
    // A new listening address, like a new port, takes a new listening socket.
    const QByteArray address = Ed_ServerListenAddress->text().trimmed().toLatin1().left(NET_ADDRESS_SIZE - 1);
    const bool newAddress = address != QByteArray(n.ListenAddress);
    const bool restart = role != oldRole || port != oldPort || (newAddress && role == NET_SERVER);
    if (restart)
        CwNet_Stop();
    n.Functionality = role;
    n.ListeningPort = port;
    for (int i = 0; i < 5; ++i)
        if (textsChanged)
            NetSettings_SetText(fields[i].text, (int)fields[i].size, values[i].constData());
    if (newAddress)
        NetSettings_SetText(n.ListenAddress, (int)sizeof n.ListenAddress, address.constData());
    if (Chk_ServerEnableHTTP->isChecked())
        n.HttpOptions.fetch_or(1);
    else
        n.HttpOptions.fetch_and(~1);
    FillNetworkControls(); // label states follow the role
    if (restart) {
        if (role != NET_OFF) {
            DebugPrint(DBG_INFO | DBG_TIME, "Starting Network functionality ..");
            if (CwNet_Start())
                DebugPrint(DBG_INFO | DBG_TIME, "%s", CwNet_StatusText());
            else
                DebugPrint(DBG_WARNING | DBG_TIME, "Network Error: %s", CwNet_LastErrorText());
        }
        SetCaption();
    }
}
