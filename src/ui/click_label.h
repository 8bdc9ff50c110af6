// A label with a click handler: the underlined help links of the Network tab.
// The colour schemes give such labels the link colour. User-interface thread only.
#pragma once
#include <QLabel>

class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString &text, QWidget *parent = nullptr);
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
