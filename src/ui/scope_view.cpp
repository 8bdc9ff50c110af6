// The timing scope on the window; see scope_view.h.
#include "ui/scope_view.h"

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QTabWidget>

#include "display/timing_scope_view.h"
#include "keyer/paddle_keyer.h"
#include "keyer/timing_scope.h"
#include "keyer/tscope_settings.h"
#include "ui/main_window.h"

ScopeView::ScopeView(TKeyerMainForm *form) : QObject(form), m_form(form)
{
    setObjectName(QStringLiteral("ScopeView"));
    m_label[0] = form->Img_TimingScopeOnKeyerTab;
    m_label[1] = form->Img_TimingScopeOnTestTab;
    m_tab[0] = form->TS_KeyerSettings;
    m_tab[1] = form->TS_Test;
    for (QLabel *l : m_label) {
        // Mouse buttons go to the measuring lines and the popup (below), not
        // to the default context menu.
        l->setContextMenuPolicy(Qt::PreventContextMenu);
        l->setMouseTracking(false);
        l->installEventFilter(this);
    }
    form->installEventFilter(this); // resizes clear the overlays

    QMenu *m = form->PM_TimingScope;
    static const char *const kItems[6][2] = {
        {"MI_TScope_Dash", "Show 'Dash' input (yellow)"},
        {"MI_TScope_Dot", "Show 'Dot' input (green)"},
        {"MI_TScope_Keying", "Show 'Keying' output (red)"},
        {"MI_TScope_Ch4", "Show 'PTT' output or 'Channel 4' (blue)"},
        {"MI_TScope_AudioIn", "Show Audio input (violet)"},
        {"MI_TScope_AudioOut", "Show Audio output (orange)"},
    };
    for (int i = 0; i < 6; ++i) {
        m_channel[i] = m->addAction(QString::fromLatin1(kItems[i][1]));
        m_channel[i]->setObjectName(QString::fromLatin1(kItems[i][0]));
        m_channel[i]->setCheckable(true);
        const int mask = 1 << i;
        connect(m_channel[i], &QAction::triggered, this, [this, mask] {
            g_TScopeSettings.TScopeChannels.fetch_xor(mask);
            ForceRedraw();
        });
    }
    m->addSeparator();
    m_clear = m->addAction(QStringLiteral("Clear scope overlays (white 'drawn lines')"));
    m_clear->setObjectName(QStringLiteral("MI_TScope_ClearOverlays"));
    connect(m_clear, &QAction::triggered, this, [this] { ClearOverlays(); });
    m_freeRun = m->addAction(QStringLiteral("Free run (don't wait for trigger)"));
    m_freeRun->setObjectName(QStringLiteral("MI_TScope_FreeRun"));
    m_freeRun->setCheckable(true);
    connect(m_freeRun, &QAction::triggered, this, [] { g_TScopeSettings.TScopeTrigger.fetch_xor(1); });

    // The Settings menu: channel 4's source and the audio toggles change what
    // the pictures show (Tick notices the changed bits); the overlays are cleared here.
    if (form->MI_ClearScopeOverlays)
        connect(form->MI_ClearScopeOverlays, &QAction::triggered, this, [this] { ClearOverlays(); });
    for (QAction *a : {form->MI_Ch4_PTT, form->MI_Ch4_TestInput, form->MI_Ch4_NetworkTrouble,
                       form->MI_Ch4_KeyingFifoUsage})
        if (a)
            connect(a, &QAction::triggered, this, [this] { ForceRedraw(); });
}

int ScopeView::Index(QObject *o) const
{
    for (int i = 0; i < 2; ++i)
        if (o == m_label[i])
            return i;
    return -1;
}

// Nothing is painted here. A drawn count of -1 differs from a real sample count, so Tick redraws
// the visible picture, and the hidden one once its tab is shown.
void ScopeView::ForceRedraw()
{
    m_drawnCount[0] = m_drawnCount[1] = -1;
}

void ScopeView::ClearOverlays()
{
    TimingScope_ClearOverlays(&g_TimingScope);
    ForceRedraw();
}

void ScopeView::Popup(const QPoint &global_pos)
{
    const int ch = g_TScopeSettings.TScopeChannels.load();
    // Marks are copied from the settings at each opening, so changes made elsewhere show up;
    // channels = 5 checks rows 0 and 2. setChecked does not emit triggered(), so the XOR handlers
    // stay quiet.
    for (int i = 0; i < 6; ++i)
        m_channel[i]->setChecked(ch & (1 << i));
    m_freeRun->setChecked(g_TScopeSettings.TScopeTrigger.load() & 1);
    m_form->PM_TimingScope->popup(global_pos);
}

void ScopeView::Draw(int which)
{
    QLabel *l = m_label[which];
    const QSize size = l->contentsRect().size();
    if (size.width() <= 0 || size.height() <= 0)
        return;
    if (m_image[which].size() != size)
        m_image[which] = QImage(size, QImage::Format_RGB32);
    TimingScope_Draw(&g_TimingScope, &m_image[which], g_TScopeSettings.TScopeChannels.load(),
                     g_PaddleKeyer.DotTime_ms.load(), g_TScopeSettings.Channel4Source.load());
    l->setPixmap(QPixmap::fromImage(m_image[which]));
    m_drawnCount[which] = g_TimingScope.sample_count.load(std::memory_order_relaxed);
    ++m_draws[which];
}

void ScopeView::Tick()
{
    m_ticked = true;
    // Anything the picture depends on besides the samples forces both to redraw:
    // the channels, the dot length (dot marks), the measuring lines.
    const int channels = g_TScopeSettings.TScopeChannels.load();
    const int dot = g_PaddleKeyer.DotTime_ms.load();
    if (channels != m_drawnChannels || dot != m_drawnDot || g_TimingScope.redraw_requests != m_seenRequests) {
        m_drawnChannels = channels;
        m_drawnDot = dot;
        m_seenRequests = g_TimingScope.redraw_requests;
        ForceRedraw();
    }
    // Measuring lines belong to the capture they were drawn on: when the
    // recording starts a new one (its index goes back), they go.
    const int last = g_TimingScope.last_index.load(std::memory_order_relaxed);
    if (m_lastIndex >= 0 && last < m_lastIndex) {
        bool any = false;
        for (const TScopeMeasure &m : g_TimingScope.lines)
            any = any || m.active;
        if (any)
            ClearOverlays();
    }
    m_lastIndex = last;
    QWidget *shown = m_form->Tabs()->currentWidget();
    const long long count = g_TimingScope.sample_count.load(std::memory_order_relaxed);
    for (int i = 0; i < 2; ++i) {
        if (shown != m_tab[i])
            continue;
        const QSize size = m_label[i]->contentsRect().size();
        if (count != m_drawnCount[i] || m_image[i].size() != size)
            Draw(i);
    }
}

// Form events return false so the window still handles them; the label's mouse events return true
// and stop here.
bool ScopeView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_form) {
        if (event->type() == QEvent::Resize && m_ticked)
            ClearOverlays();
        return false;
    }
    const int which = Index(watched);
    if (which < 0)
        return false;
    QLabel *l = m_label[which];
    auto measure = [&](int phase, QMouseEvent *me) {
        // Positions within the picture (the label's frame excluded).
        const QPoint p = me->position().toPoint() - l->contentsRect().topLeft();
        if (TimingScope_Measure(&g_TimingScope, phase, p.x(), p.y(), l->contentsRect().width())) {
            // Both pictures are marked first, then Draw clears the mark for this one only. The
            // other tab shows the same lines, so it must stay due.
            ForceRedraw();
            // Measuring is drawn at once on the picture under the mouse.
            Draw(which);
        }
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt sends a double click in place of the second press, so it has to start phase 1 as well.
    case QEvent::MouseButtonDblClick:
        measure(1, static_cast<QMouseEvent *>(event));
        return true;
    case QEvent::MouseMove: {
        QMouseEvent *me = static_cast<QMouseEvent *>(event);
        if (me->buttons() & Qt::LeftButton)
            measure(2, me);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        QMouseEvent *me = static_cast<QMouseEvent *>(event);
        // button() names the button that was released; buttons() no longer contains it at this
        // point, unlike during the move above.
        if (me->button() == Qt::LeftButton)
            measure(3, me);
        else
            Popup(me->globalPosition().toPoint());
        return true;
    }
    default: break;
    }
    return false;
}
