// The "Send" tab: a type-ahead pane whose characters go out as Morse in
// order (sent ones shown grey, Backspace takes back one not yet sent, Page
// Up / Page Down change the speed by the step), the other station's call for
// the memories' <CALL>, the speed, and two panes apart: the text sent (from
// every source: typing, memories, loggers) and the text received (the
// decoder). Also the Keyer tab's weight, Farnsworth and speed-step fields.
//
// Threads: the user-interface thread only; a 50 ms timer reads the text
// queue's positions, the sent-character echo and the decoder FIFO.
#pragma once
#include <QTextEdit>
#include <QWidget>
#include <vector>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

#define SENDPANE_TIMER_MS 50
#define SENDPANE_KEEP_CHARS 2000 // characters kept in each pane

// The type-ahead field: keys become queued characters, not edits.
class SendTypeAhead : public QTextEdit {
    Q_OBJECT
public:
    explicit SendTypeAhead(QWidget *parent = nullptr);
    // Typed (not yet sent) and sent characters, for the display and tests.
    QString Unsent() const { return m_unsent; }
    QString Sent() const { return m_sent; }
    void Refresh(); // sent marks, stops
protected:
    void keyPressEvent(QKeyEvent *event) override;
private:
    void Render();
    QString m_sent, m_unsent;
    std::vector<uint32_t> m_unsentPos; // queue position of each unsent character
    uint32_t m_stops = 0;
};

class SendPane : public QWidget {
    Q_OBJECT
public:
    explicit SendPane(QWidget *parent = nullptr);
    SendTypeAhead *TypeAhead() const { return Ed_SendText; }
    QPlainTextEdit *SentText() const { return Ed_SentText; }
    QPlainTextEdit *ReceivedText() const { return Ed_ReceivedText; }
    void Refresh();

protected:
    void showEvent(QShowEvent *event) override; // typing goes to the type-ahead field at once

public:
    // The weight, Farnsworth and speed-step fields in the Keyer tab's grid at row.
    static void AddKeyerFields(QGridLayout *grid, int row, QWidget *owner);

private:
    SendTypeAhead *Ed_SendText;
    QPlainTextEdit *Ed_SentText, *Ed_ReceivedText;
    QLineEdit *Ed_OtherCall;
    QLabel *Lab_SendSpeed;
    uint32_t m_echoIndex = 0;
    int m_decoderIndex = 0;
    int m_shownWpm = -1;
};
