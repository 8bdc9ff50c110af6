// Clickable labels; see click_label.h.
#include "ui/click_label.h"

#include <QMouseEvent>

// Makes a label look like a link and emits clicked() when the left button is released inside it.
ClickLabel::ClickLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    // Runs after the signal, so a clicked() handler must not delete the label directly.
    QLabel::mouseReleaseEvent(event);
}
