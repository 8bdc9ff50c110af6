// The main window's 100 ms periodic update, start sequence, status
// indicator, 'Debug' history, keyboard hook and close; see main_window.h.
#include <QFontInfo>
#include <QMessageBox>
#include <QApplication>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include "app/frame.h"
#include "app/keyer_control.h"
#include "app/settings.h"
#include "display/colour_scheme.h"
#include "keyer/keyer_thread.h"
#include "keyer/keying_stream.h"
#include "keyer/cw_decoder.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "net/cwnet.h"
#include "net/net_settings.h"
#include "rig/rig_control.h"
#include "rig/rig_log.h"
#include "rig/rigctld.h"
#include "ui/help.h"
#include "ui/main_window.h"
#include "ui/scope_view.h"
#include "ui/trx_tab.h"
#include "util/debuglog.h"

// ---------------------------------------------------------------- start

int TKeyerMainForm::StartKeyer()
{
    int ok = ::StartKeyer();
    AfterStartSequence();
    return ok;
}

// What the window shows after the start sequence ran (it logged its result).
void TKeyerMainForm::AfterStartSequence()
{
    ShowTab(TS_Debug);
    SetCaption();
    DebugTab_Drain(); // the result at once, also while the display is paused
}

// ---------------------------------------------------------------- the tick

void TKeyerMainForm::Timer1Timer()
{
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
    // 1..3: first tick (manual output boxes, start), health check, restart
    // request, rig-control poll step: shared with headless mode.
    if (Frame_FirstTickPending()) {
        const bool manual = KeyerThread_ManualOutput.load() != 0;
        for (QCheckBox *c : {Chk_MorseKeyDTR, Chk_MorseKeyRTS, Chk_RadioKeyingDTR, Chk_RadioKeyingRTS})
            c->setEnabled(manual);
    }
    if (Frame_TickSteps(g_LaunchOnStart.load()))
        AfterStartSequence();
    // 4: the frequency entry's highlight time counts down here; when it ends
    // the field shows the radio's frequency again (only Enter, the arrows and
    // the wheel send one).
    m_trxTab->HoldOffTick(MAINFORM_TIMER_MS);
    // 5: the 'Debug' history.
    if (!m_debugPaused)
        DebugTab_Upkeep();
    // 6: serial lines on the Test tab.
    UpdateTestTabLines();
    // 7: the timing scope is redrawn on the visible Keyer Settings or Test
    // tab when new samples exist.
    m_scopeView->Tick();
    // 8: network status.
    if (PageControl->currentWidget() == TS_Network)
        UpdateNetworkTab();
    // 9: the TRX tab's frequency, mode, waterfall, spectrum and scale when the
    // tab is shown or TRXOptions bit 0 keeps them running.
    m_trxTab->Tick();
    // 10: the status indicator and the status line.
    UpdateStatusIndicator();
    UpdateStatusLine();
    // 11: the Audio tab's device states, and the device lists once found.
    UpdateAudioTab();
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
}

void TKeyerMainForm::UpdateTestTabLines()
{
    // The pause leaves manual mode (the keyer thread's pause hook): the box
    // says so, and its four outputs are the keyer's again.
    if (!KeyerThread_ManualOutput.load() && Chk_ManualControl->isChecked()) {
        Chk_ManualControl->setChecked(false);
        for (QCheckBox *c : {Chk_MorseKeyDTR, Chk_MorseKeyRTS, Chk_RadioKeyingDTR, Chk_RadioKeyingRTS})
            c->setEnabled(false);
    }
    if (!KeyerThread_ManualOutput.load()) {
        struct Out {
            QCheckBox *box;
            int signal;
        } outs[] = {{Chk_MorseKeyDTR, SIG_KEYER_DTR}, {Chk_MorseKeyRTS, SIG_KEYER_RTS},
                    {Chk_RadioKeyingDTR, SIG_RADIO_DTR}, {Chk_RadioKeyingRTS, SIG_RADIO_RTS}};
        for (const Out &o : outs) {
            bool on = GetSignal(o.signal) != 0;
            if (o.box->isChecked() != on)
                o.box->setChecked(on);
        }
    }
    struct In {
        QLabel *label;
        int signal;
    } ins[] = {{ST_MorseKeyDCD, SIG_KEYER_DCD},   {ST_MorseKeyDSR, SIG_KEYER_DSR},
               {ST_MorseKeyCTS, SIG_KEYER_CTS},   {ST_MorseKeyRI, SIG_KEYER_RI},
               {ST_RadioKeyingDCD, SIG_RADIO_DCD}, {ST_RadioKeyingDSR, SIG_RADIO_DSR},
               {ST_RadioKeyingCTS, SIG_RADIO_CTS}, {ST_RadioKeyingRI, SIG_RADIO_RI}};
    for (const In &i : ins) {
        const bool active = GetSignal(i.signal) != 0;
        if (i.label->property("active").toBool() == active && i.label->property("shown").toBool())
            continue; // palette changes only when the line changes
        i.label->setProperty("active", active);
        i.label->setProperty("shown", true);
        QPalette p = i.label->palette();
        // A deep red: white text on pure red reads at only 4:1.
        p.setColor(QPalette::Window, active ? QColor(192, 0, 0) : QApplication::palette().color(QPalette::Button));
        p.setColor(QPalette::WindowText, active ? QColor(255, 255, 255) : QApplication::palette().color(QPalette::ButtonText));
        i.label->setPalette(p);
    }
}

void TKeyerMainForm::ShowFitted(QLineEdit *field, const QString &text)
{
    // A long status (a logged-in desk with its permissions) is not cut at a
    // narrow window: the font shrinks to at most three quarters of its size,
    // and the whole text is the field's tooltip as well.
    QFont f = field->parentWidget() ? field->parentWidget()->font() : field->font();
    const qreal base = QFontInfo(f).pointSizeF() > 0 ? QFontInfo(f).pointSizeF() : 9.0;
    const int room = field->contentsRect().width() - 8;
    for (qreal size = base; size >= base * 0.75; size -= 0.25) {
        f.setPointSizeF(size);
        if (QFontMetrics(f).horizontalAdvance(text) <= room)
            break;
    }
    field->setFont(f);
    field->setText(text);
    field->setCursorPosition(0);
    field->setToolTip(text);
}

void TKeyerMainForm::UpdateNetworkTab()
{
    const QString status = QString::fromLatin1(CwNet_StatusText());
    if (Ed_NetworkStatus->text() != status)
        ShowFitted(Ed_NetworkStatus, status);
    const int onKey = g_CwNet.onkey_index.load();
    if (onKey == m_shownOnKey)
        return;
    m_shownOnKey = onKey;
    if (g_NetSettings.Functionality.load() == NET_CLIENT)
        Ed_OnKeyNow->setText(QString::fromLatin1(g_CwNet.conn[0].onkey_name));
    else
        Ed_OnKeyNow->setText(QString::fromLatin1(CwNet_OnKeyName(onKey)));
}

// ---------------------------------------------------------------- status indicator

void TKeyerMainForm::UpdateStatusIndicator()
{
    char caption[32] = "";
    const bool changed = ::UpdateStatusIndicator(caption, sizeof caption) != 0;
    if (!changed && m_statusState >= 0)
        return;
    if (changed) {
        m_statusCaption = QString::fromLatin1(caption);
    } else if (m_statusCaption.isEmpty()) { // a new window: the state as it is now
        StatusIndicator_Caption(StatusIndicator_State(), 0, caption, sizeof caption);
        m_statusCaption = QString::fromLatin1(caption);
    }
    // -1 forces a repaint (new colours); the caption decides the colour.
    m_statusState = m_statusCaption == QStringLiteral("[ ON AIR ]") ? STATUS_ON_AIR : STATUS_IDLE;
    MI_StatusIndicator->setText(m_statusCaption);
    QPalette p = MI_StatusIndicator->palette();
    p.setColor(QPalette::Window, m_statusState == STATUS_ON_AIR ? QColor(255, 0, 0) : g_ColourSet.menuBar);
    p.setColor(QPalette::WindowText, g_ColourSet.menuText);
    MI_StatusIndicator->setPalette(p);
}

// ---------------------------------------------------------------- status line

void TKeyerMainForm::ShowNotice(const QString &text)
{
    m_lastNotice = text;
    statusBar()->showMessage(text, 15000);
}

void TKeyerMainForm::UpdateStatusLine()
{
    const bool paddle = g_KeyerConfig.CwViaShiftAndControlKey.load() != 0;
    if (ST_KeyboardPaddle->isVisibleTo(this) != paddle)
        ST_KeyboardPaddle->setVisible(paddle);
    // A rigctld port that cannot be opened stays on the line until it opens.
    const QString problem = QString::fromLatin1(Rigctld_Problem());
    if (problem == m_rigctldProblemShown)
        return;
    if (problem.isEmpty()) {
        if (statusBar()->currentMessage() == m_rigctldProblemShown)
            statusBar()->clearMessage();
    } else {
        m_lastNotice = problem;
        statusBar()->showMessage(problem);
    }
    m_rigctldProblemShown = problem;
}

QString TKeyerMainForm::StatusCaption() const { return MI_StatusIndicator->text(); }
QColor TKeyerMainForm::StatusColour() const { return MI_StatusIndicator->palette().color(QPalette::Window); }

void TKeyerMainForm::MI_StatusIndicatorClick()
{
    if (StatusIndicator_State() == STATUS_PAUSED && g_PaddleKeyer.Paused.load())
        Resume();
    UpdateStatusIndicator();
}

// ---------------------------------------------------------------- 'Debug' history

void TKeyerMainForm::AppendHistory(const QString &text, const QColor &background, const QColor &foreground,
                                   bool newline)
{
    QTextCursor cur(Ed_ErrorHistory->document());
    cur.movePosition(QTextCursor::End);
    QTextCharFormat f;
    f.setBackground(background);
    f.setForeground(foreground);
    // One edit: the document lays out once for the text and its line break.
    cur.beginEditBlock();
    cur.insertText(text, f);
    if (newline)
        cur.insertBlock(QTextBlockFormat(), f);
    cur.endEditBlock();
}

void TKeyerMainForm::ClearHistory() { Ed_ErrorHistory->clear(); }

int TKeyerMainForm::DebugTab_Drain()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0, any = 0;
    const int scheme = g_ColourSet.scheme;
    while (DebugLog_Take(text, &flags)) {
        QColor bg, fg;
        ColourScheme_MessageColours(flags & 0xFF, scheme, &bg, &fg);
        AppendHistory(QString::fromLatin1(text), bg, fg, true);
        any = 1;
    }
    if (any) {
        QTextCursor end(Ed_ErrorHistory->document());
        end.movePosition(QTextCursor::End);
        Ed_ErrorHistory->setTextCursor(end);
        Ed_ErrorHistory->ensureCursorVisible();
    }
    return any;
}

void TKeyerMainForm::DebugTab_Upkeep()
{
    // 1. Characters per line of the history (the rig-control traffic log is
    // formatted to this width).
    const int ten = QFontMetrics(Ed_ErrorHistory->font()).horizontalAdvance(QStringLiteral("ABC4567890"));
    m_charsPerLine = ten < 60 ? 80 : (Ed_ErrorHistory->width() - 30) * 10 / ten;
    QTextDocument *doc = Ed_ErrorHistory->document();
    // 3. The message ring; the rig-control traffic lines follow it here.
    bool added = DebugTab_Drain() != 0;
    struct RigLines {
        TKeyerMainForm *form;
        bool added;
    } rig{this, false};
    RigCtrl_DrainLog(
        &g_RigControl, &m_rigLogReader, m_charsPerLine,
        [](const char *line, uint32_t rgb, void *ctx) {
            auto *r = static_cast<RigLines *>(ctx);
            r->form->AppendHistory(QString::fromLatin1(line), QColor(QRgb(rgb)), QColor(Qt::black), true);
            r->added = true;
        },
        &rig);
    added |= rig.added;
    // 4. Decoder output, appended without line breaks; while the decoder
    // adapts, each word space is followed by the sender's speed when it changed.
    int ev;
    QString decoded;
    while ((ev = DecoderFifo_Get(&m_decoderIndex)) != 0) {
        if (!(g_NetSettings.DiagnosticFlags.load() & 1))
            continue;
        decoded += QString::fromLatin1(PatternToText(ev));
        if ((ev & 0x8000) && g_KeyerConfig.AdaptiveDecoder.load()) {
            int wpm = CwDecoder_EstimatedWpm(&g_CwDecoder);
            if (wpm > 0 && wpm != m_decoderWpmShown)
                decoded += QStringLiteral("[%1 wpm] ").arg(wpm);
            m_decoderWpmShown = wpm;
        }
    }
    if (!decoded.isEmpty()) {
        AppendHistory(decoded, g_ColourSet.decoderBack, g_ColourSet.decoderText, false);
        added = true;
    }
    // 5. The keying byte stream (sent on a client, received on a server).
    char bytes[KEYING_DISPLAY_CHARS + 8];
    if (g_NetSettings.DiagnosticFlags.load() & 2) {
        if (KeyingStream_DisplayTx(&m_keyingTxReader, &g_KeyingTxRing, bytes, sizeof bytes) > 0) {
            AppendHistory(QString::fromLatin1(bytes), QColor(255, 192, 192), QColor(0, 0, 0), false);
            added = true;
        }
        if (KeyingStream_DisplayRx(&m_keyingRxReader, &g_KeyingRxRing, bytes, sizeof bytes) > 0) {
            AppendHistory(QString::fromLatin1(bytes), QColor(255, 192, 192), QColor(0, 0, 0), false);
            added = true;
        }
    } else {
        // Keep the readers at the live edge so turning the option on shows new bytes only.
        KeyingStream_DisplayTx(&m_keyingTxReader, &g_KeyingTxRing, bytes, sizeof bytes);
        KeyingStream_DisplayRx(&m_keyingRxReader, &g_KeyingRxRing, bytes, sizeof bytes);
    }
    // 2. The line limit, kept after the new lines, so the history never
    // holds more than 500 lines at the end of a tick.
    bool changed = false;
    if (doc->blockCount() > MAINFORM_HISTORY_LINES) {
        QTextCursor cur(doc);
        cur.movePosition(QTextCursor::Start);
        cur.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, doc->blockCount() - MAINFORM_HISTORY_LINES);
        cur.removeSelectedText();
        changed = true;
    }
    // 6. Caret to the end, scrolled into view.
    if (added || changed) {
        QTextCursor end(doc);
        end.movePosition(QTextCursor::End);
        Ed_ErrorHistory->setTextCursor(end);
        Ed_ErrorHistory->ensureCursorVisible();
    }
}

// ---------------------------------------------------------------- keys

bool TKeyerMainForm::TextEntryHasFocus()
{
    QWidget *w = QApplication::focusWidget();
    if (!w)
        return false;
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return !e->isReadOnly();
    if (auto *t = qobject_cast<QTextEdit *>(w))
        return !t->isReadOnly();
    if (auto *t = qobject_cast<QPlainTextEdit *>(w))
        return !t->isReadOnly();
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->isEditable();
    return qobject_cast<QAbstractSpinBox *>(w) != nullptr;
}

// The application-wide key hook: Escape and F1..F6 wherever the focus is in
// this window (also in a text field), Shift and Control as a paddle except
// while a text field has the focus.
bool TKeyerMainForm::HandleKey(QEvent *event)
{
    QKeyEvent *k = static_cast<QKeyEvent *>(event);
    if (QApplication::activeWindow() != this)
        return false;
    const bool press = event->type() == QEvent::KeyPress;
    const int key = k->key();
    if ((key == Qt::Key_Shift || key == Qt::Key_Control) && !k->isAutoRepeat() &&
        g_KeyerConfig.CwViaShiftAndControlKey.load()) {
        // Typing is never keying: in a field Shift makes capitals and Control
        // shortcuts. A paddle key still held when the focus went there is let go.
        if (TextEntryHasFocus()) {
            KeyerThread_KeyboardDot = 0;
            KeyerThread_KeyboardDash = 0;
            return false;
        }
        if (key == Qt::Key_Shift)
            KeyerThread_KeyboardDash = press ? 1 : 0;
        else
            KeyerThread_KeyboardDot = press ? 1 : 0;
        return false; // Shift still types capitals
    }
    if (!press)
        return false;
    if (key == Qt::Key_Escape) {
        Pause();
        UpdateStatusIndicator();
        return true;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F6) {
        if (!k->isAutoRepeat())
            SendMemory(key - Qt::Key_F1);
        UpdateStatusIndicator();
        return true;
    }
    return false;
}

bool TKeyerMainForm::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // A key the focus widget ignores travels on to its parents and comes
        // by again; the hotkeys are taken at the first delivery and the paddle
        // keys only set a level, so repeats do no harm.
        if (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this) {
            if (HandleKey(event))
                return true;
        }
        break;
    case QEvent::ApplicationStateChange:
    case QEvent::WindowDeactivate:
        // A release that happens in another window never reaches us: lift the
        // keyboard paddle when the window loses the focus.
        if (watched == this || watched == qApp) {
            KeyerThread_KeyboardDot = 0;
            KeyerThread_KeyboardDash = 0;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (watched == MI_StatusIndicator && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            MI_StatusIndicatorClick();
            return true;
        }
        break;
    case QEvent::MouseButtonDblClick:
        if (watched == Ed_ServerAcceptUsers) {
            Help_ShowTopic(156);
            return true;
        }
        break;
    default: break;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------- close

void TKeyerMainForm::FormClose()
{
    if (m_closed)
        return;
    m_closed = true;
    Timer1->stop();
    KeyerThread_KeyboardDot = 0;
    KeyerThread_KeyboardDash = 0;
    if (InstanceIndex.load() >= 0) {
        g_LaunchOnStart = KeyerThread_IsRunning() ? 1 : 0;
        // A maximised or minimised window keeps the place it had before.
        const bool normal = !(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen));
        const QRect r = normal ? QRect(pos(), size()) : normalGeometry();
        if (r.isValid()) {
            g_KeyerConfig.Left = r.x();
            g_KeyerConfig.Top = r.y();
            g_KeyerConfig.Width = r.width();
            g_KeyerConfig.Height = r.height();
        }
        for (int i = 0; i < KEYER_MEMORY_COUNT; ++i)
            snprintf(g_KeyerConfig.Memory[i], KEYER_MEMORY_MAX + 1, "%s", Ed_Mem[i]->text().toLatin1().constData());
    }
    Frame_Close();
}

void TKeyerMainForm::closeEvent(QCloseEvent *event)
{
    // Port and signal choices take effect with "Apply new settings and Start":
    // ones not applied are named, not lost silently.
    const QStringList pending = m_closed || m_closeDecided ? QStringList() : UnappliedIOSettings();
    if (!pending.isEmpty()) {
        event->ignore();
        auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("Dalvenor"),
                                    QStringLiteral("Changed on the 'I/O Config' tab but not applied:\n  %1\n\n"
                                                   "Apply them (saved for the next start), discard them, or cancel?")
                                        .arg(pending.join(QStringLiteral("\n  "))),
                                    QMessageBox::Apply | QMessageBox::Discard | QMessageBox::Cancel, this);
        box->setObjectName(QStringLiteral("MB_UnappliedSettings"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, [this, box](int) {
            const QMessageBox::StandardButton b = box->standardButton(box->clickedButton());
            if (b == QMessageBox::Cancel || b == QMessageBox::NoButton)
                return;
            if (b == QMessageBox::Apply)
                ReadIOControlsIntoSettings();
            m_closeDecided = true;
            close();
        });
        box->open(); // not modal to the whole program: the timer and the keyer go on
        return;
    }
    FormClose();
    event->accept();
}
