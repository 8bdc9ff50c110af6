// The timing scope on the window: the two pictures (Keyer Settings and Test
// tab) showing the one recording, their mouse handling (measuring lines),
// the scope's popup menu and the Settings-menu items that act on it.
//
// User-interface thread only. Tick() is called by the 100 ms update: the
// picture of the tab that is shown is redrawn when the recording has new
// samples, or when something it depends on changed (channels, speed,
// overlays, size). Pictures are drawn by display/timing_scope_view into a
// QImage and only then put on the label.
#pragma once
#include <QImage>
#include <QObject>

class QAction;
class QLabel;
class QMenu;
class QWidget;
class TKeyerMainForm;

class ScopeView : public QObject {
    Q_OBJECT
public:
    // Takes over the window's two scope labels, fills PM_TimingScope and hooks
    // the Settings-menu items that act on the scope.
    explicit ScopeView(TKeyerMainForm *form);

    // The periodic update (step 7): redraw the visible tab's picture when needed.
    void Tick();
    // Both pictures are drawn again at the next tick.
    void ForceRedraw();
    void ClearOverlays();
    // Check marks from TScopeChannels / TScopeTrigger, then the popup at pos (global).
    void Popup(const QPoint &global_pos);

    // For tests: the image drawn last on each picture (0 Keyer Settings, 1 Test)
    // and how many times it was drawn.
    const QImage &Picture(int which) const { return m_image[which]; }
    int DrawCount(int which) const { return m_draws[which]; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Draw(int which);
    int Index(QObject *o) const;

    TKeyerMainForm *m_form;
    QLabel *m_label[2];
    QWidget *m_tab[2];
    QImage m_image[2];
    long long m_drawnCount[2] = {-1, -1}; // sample count drawn last; -1 forces a redraw
    int m_draws[2] = {0, 0};
    int m_drawnChannels = -1, m_drawnDot = -1; // what the pictures were drawn with
    int m_seenRequests = 0;                    // TimingScope redraw requests taken
    int m_lastIndex = -1;                      // recording index seen at the last tick
    bool m_ticked = false;                     // resizes before the first tick keep the overlays
    QAction *m_channel[6] = {};
    QAction *m_freeRun = nullptr, *m_clear = nullptr;
};
