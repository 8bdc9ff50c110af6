// The "Send" tab and the Keyer tab's shape fields; see send_pane.h.
#include "ui/send_pane.h"

#include <QFont>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimer>

#include "app/send_text.h"
#include "app/settings.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"

// ---- type-ahead field ----

SendTypeAhead::SendTypeAhead(QWidget *parent) : QTextEdit(parent)
{
    setObjectName(QStringLiteral("Ed_SendText"));
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    m_stops = TextSender_StopCount();
    setToolTip(QStringLiteral("Type here: the text goes out as Morse in order (grey: sent). Backspace takes back "
                              "what is not sent yet, Page Up / Page Down change the speed, Escape pauses."));
}

void SendTypeAhead::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
        SendText_SpeedKey(key == Qt::Key_PageUp ? 1 : -1);
        return;
    }
    if (key == Qt::Key_Backspace) {
        if (!m_unsent.isEmpty() && TextSender_TakeBack(m_unsentPos.back())) {
            m_unsent.chop(1);
            m_unsentPos.pop_back();
            Render();
        }
        return;
    }
    QString text = event->text();
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        text = QStringLiteral(" ");
    bool any = false;
    for (QChar qc : text) {
        const ushort u = qc.unicode();
        if (u < 0x20 || u >= 0x7F)
            continue;
        const char c = (char)u;
        uint32_t pos = 0;
        if (TextSender_AppendAt(&c, 1, TEXTQ_SRC_KEYBOARD, &pos) == 1) {
            m_unsent += qc;
            m_unsentPos.push_back(pos);
            any = true;
        }
    }
    if (any)
        Render();
    else if (text.isEmpty())
        QTextEdit::keyPressEvent(event); // arrows, scrolling
}

void SendTypeAhead::Refresh()
{
    // A stop (Escape's pause, a paddle touch, an abort) dropped what was queued.
    const uint32_t stops = TextSender_StopCount();
    bool changed = false;
    if (stops != m_stops || g_PaddleKeyer.Paused.load(std::memory_order_relaxed)) {
        m_stops = stops;
        if (!m_unsent.isEmpty()) {
            m_unsent.clear();
            m_unsentPos.clear();
            changed = true;
        }
    }
    const uint32_t taken = TextSender_TakenPosition();
    int n = 0;
    while (n < (int)m_unsentPos.size() && TextSender_PositionDiff(m_unsentPos[(size_t)n], taken) < 0)
        ++n;
    if (n > 0) {
        m_sent += m_unsent.left(n);
        m_unsent.remove(0, n);
        m_unsentPos.erase(m_unsentPos.begin(), m_unsentPos.begin() + n);
        if (m_sent.size() > SENDPANE_KEEP_CHARS)
            m_sent.remove(0, m_sent.size() - SENDPANE_KEEP_CHARS);
        changed = true;
    }
    if (changed)
        Render();
}

void SendTypeAhead::Render()
{
    const QString html = QStringLiteral("<span style=\"color:#808080\">%1</span><span>%2</span>")
                             .arg(m_sent.toHtmlEscaped(), m_unsent.toHtmlEscaped());
    setHtml(html);
    moveCursor(QTextCursor::End);
}

// ---- the tab ----

static QPlainTextEdit *Pane(const char *name)
{
    QPlainTextEdit *e = new QPlainTextEdit;
    e->setObjectName(QString::fromLatin1(name));
    e->setReadOnly(true);
    e->setUndoRedoEnabled(false);
    e->setMaximumBlockCount(50);
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::TypeWriter);
    e->setFont(mono);
    return e;
}

SendPane::SendPane(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TS_Send"));
    QGridLayout *g = new QGridLayout(this);
    g->setContentsMargins(8, 6, 8, 6);
    g->setVerticalSpacing(3);
    Ed_OtherCall = new QLineEdit;
    Ed_OtherCall->setObjectName(QStringLiteral("Ed_OtherCall"));
    Ed_OtherCall->setMaxLength(SENDTEXT_CALL_SIZE - 1);
    Ed_OtherCall->setMaximumWidth(140);
    Ed_OtherCall->setToolTip(QStringLiteral("The other station's call: <CALL> in a memory text"));
    Lab_SendSpeed = new QLabel;
    Lab_SendSpeed->setObjectName(QStringLiteral("Lab_SendSpeed"));
    Ed_SendText = new SendTypeAhead;
    Ed_SentText = Pane("Ed_SentText");
    Ed_ReceivedText = Pane("Ed_ReceivedText");
    g->addWidget(new QLabel(QStringLiteral("Other call")), 0, 0);
    g->addWidget(Ed_OtherCall, 0, 1);
    g->addWidget(Lab_SendSpeed, 0, 2, Qt::AlignRight);
    g->addWidget(new QLabel(QStringLiteral("Type to send")), 1, 0, 1, 3);
    g->addWidget(Ed_SendText, 2, 0, 1, 3);
    g->addWidget(new QLabel(QStringLiteral("Sent")), 3, 0, 1, 3);
    g->addWidget(Ed_SentText, 4, 0, 1, 3);
    g->addWidget(new QLabel(QStringLiteral("Received (decoder)")), 5, 0, 1, 3);
    g->addWidget(Ed_ReceivedText, 6, 0, 1, 3);
    g->setColumnStretch(2, 1);
    connect(Ed_OtherCall, &QLineEdit::textChanged, this,
            [](const QString &t) { SendText_SetOtherCall(t.toLatin1().constData()); });
    while (TextSender_EchoGet(&m_echoIndex)) {
    }
    m_decoderIndex = -1; // from the newest on
    QTimer *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &SendPane::Refresh);
    timer->start(SENDPANE_TIMER_MS);
    Refresh();
}

void SendPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    Ed_SendText->setFocus();
}

static void AppendPlain(QPlainTextEdit *e, const QString &s)
{
    QTextCursor c = e->textCursor();
    c.movePosition(QTextCursor::End);
    c.insertText(s);
    e->setTextCursor(c);
}

void SendPane::Refresh()
{
    Ed_SendText->Refresh();
    QString sent;
    for (char c; (c = TextSender_EchoGet(&m_echoIndex)) != 0;)
        sent += QLatin1Char(c);
    if (!sent.isEmpty())
        AppendPlain(Ed_SentText, sent);
    QString received;
    for (int ev; (ev = DecoderFifo_Get(&m_decoderIndex)) != 0;)
        received += QString::fromLatin1(PatternToText(ev));
    if (!received.isEmpty())
        AppendPlain(Ed_ReceivedText, received);
    const int wpm = PaddleKeyer_Wpm();
    if (wpm != m_shownWpm) {
        m_shownWpm = wpm;
        Lab_SendSpeed->setText(QStringLiteral("Speed %1 WPM (Page Up / Page Down)").arg(wpm));
    }
}

// ---- Keyer tab fields ----

struct ShapeField {
    const char *name, *caption, *tip;
    std::atomic<int32_t> *word;
    const char *key;
    int lo, hi;
};

void SendPane::AddKeyerFields(QGridLayout *grid, int row, QWidget *owner)
{
    static const ShapeField kFields[] = {
        {"SE_Weight", "Weight / %", "Dot and dash against their gaps: 50 = 1:1, more = heavier",
         &g_KeyerConfig.Weight, "Weight", MORSE_WEIGHT_MIN, MORSE_WEIGHT_MAX},
        {"SE_Farnsworth", "Farnsworth char. WPM", "Characters at this speed, gaps stretched to the speed (0 = off)",
         &g_KeyerConfig.FarnsworthWpm, "FarnsworthWpm", 0, 60},
        {"SE_SpeedStep", "Speed step / WPM", "Page Up / Page Down change the speed by this much",
         &g_KeyerConfig.SpeedStep, "SpeedStep", 1, 10},
    };
    std::vector<QSpinBox *> boxes;
    int col = 0;
    for (const ShapeField &f : kFields) {
        QSpinBox *b = new QSpinBox;
        b->setObjectName(QString::fromLatin1(f.name));
        b->setRange(f.lo, f.hi);
        b->setToolTip(QString::fromLatin1(f.tip));
        b->setValue(f.word->load());
        grid->addWidget(new QLabel(QString::fromLatin1(f.caption)), row, col);
        grid->addWidget(b, row, col + 1);
        col += 2;
        std::atomic<int32_t> *word = f.word;
        const char *key = f.key;
        QObject::connect(b, &QSpinBox::valueChanged, owner,
                         [word, key](int v) { word->store(Settings_LimitValue(key, v)); });
        boxes.push_back(b);
    }
    // Loads, Restore Defaults and loggers change the words too: shown unless being edited.
    QTimer *timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [boxes] {
        for (size_t i = 0; i < boxes.size(); ++i) {
            const int v = kFields[i].word->load();
            if (!boxes[i]->hasFocus() && boxes[i]->value() != v) {
                QSignalBlocker block(boxes[i]);
                boxes[i]->setValue(v);
            }
        }
    });
    timer->start(SENDPANE_TIMER_MS * 4);
}
