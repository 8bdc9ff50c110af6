// The TRX tab on the window; see trx_tab.h.
#include "ui/trx_tab.h"

#include <QLayout>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPixmap>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/rx_decoder.h"
#include "audio/audio_settings.h"
#include "app/settings.h"
#include "display/colour_scheme.h"
#include "keyer/keyer_config.h"
#include "rig/remote_rig.h"
#include "rig/rig_control.h"
#include "rig/rig_decode.h"
#include "rig/rig_frequency.h"
#include "rig/rigctld.h"
#include "util/debuglog.h"
#include "ui/main_window.h"

TrxTab::TrxTab(TKeyerMainForm *form) : QObject(form), m_form(form)
{
    setObjectName(QStringLiteral("TrxTab"));
    m_vfo = form->Ed_VFO;
    m_centre = form->Img_Spectrum->parentWidget();
    m_copies = new ScopeSpectrum[TRX_SPECTRA_PER_TICK];
    m_newest = new ScopeSpectrum;
    m_disp.waterfall_clear = 1; // the waterfall starts empty
    form->Ed_VFO->setProperty("dalvenorOwnColours", true); // green while being edited
    form->Ed_VFO->installEventFilter(this);
    form->Img_Spectrum->installEventFilter(this);  // a click tunes to the signal under it
    form->Img_Waterfall->installEventFilter(this);
    // Refusals and held tuning are told on the bottom panel.
    if (QFrame *bottom = form->findChild<QFrame *>(QStringLiteral("Pnl_TRX_Bottom"))) {
        QHBoxLayout *h = new QHBoxLayout(bottom);
        h->setContentsMargins(4, 0, 4, 0);
        m_status = new QLabel(bottom);
        m_status->setObjectName(QStringLiteral("Lab_TRX_Status"));
        h->addWidget(m_status, 1);
    }
    connect(form->Ed_VFO, &QLineEdit::textEdited, this, [this] { OnVfoEdited(); });
    connect(form->CB_Mod, &QComboBox::activated, this, [this] { OnModeChosen(); });
    // The radio's answers, the desks' requests and the loggers are served
    // between the window's 100 ms ticks.
    m_fast = new QTimer(this);
    m_fast->setInterval(TRX_FAST_MS);
    connect(m_fast, &QTimer::timeout, this, [this] { FastTick(); });
    m_fast->start();
    form->installEventFilter(this);                         // resizes
    form->Img_Spectrum->parentWidget()->installEventFilter(this); // the centre panel's size
    qApp->installEventFilter(this);                         // the wheel anywhere over the window
    ++m_updating;
    form->CB_Mod->clear();
    for (int i = 0; i < kTrxModeCount; ++i)
        form->CB_Mod->addItem(QString::fromLatin1(kTrxModes[i].name));
    --m_updating;
    // The received line lives in the bottom panel, hidden while there is nothing to show.
    if (QFrame *bottom = form->findChild<QFrame *>(QStringLiteral("Pnl_TRX_Bottom"))) {
        m_received = new QLabel(bottom);
        m_received->setObjectName(QStringLiteral("Lbl_TRX_Received"));
        m_received->setTextFormat(Qt::PlainText);
        QFont f(QStringLiteral("Consolas"));
        f.setStyleHint(QFont::TypeWriter);
        m_received->setFont(f);
        // Beside the status line, in the panel's one layout.
        QHBoxLayout *h = qobject_cast<QHBoxLayout *>(bottom->layout());
        if (!h) {
            h = new QHBoxLayout(bottom);
            h->setContentsMargins(4, 1, 4, 1);
        }
        h->addWidget(m_received);
        m_received->hide();
    }
    AddLevelControls();
    // The radio's S-meter beside the mode box.
    if (auto *top = qobject_cast<QHBoxLayout *>(form->CB_Mod->parentWidget()->layout())) {
        auto *meter = new QLabel(QStringLiteral("S -"));
        meter->setObjectName(QStringLiteral("Lbl_TRX_SMeter"));
        meter->setProperty("dalvenorControl", true);
        meter->setToolTip(QStringLiteral("The radio's S-meter"));
        meter->setMinimumWidth(meter->fontMetrics().horizontalAdvance(QStringLiteral("S9+60 dB")) + 6);
        meter->setAlignment(Qt::AlignCenter);
        top->insertWidget(top->indexOf(form->CB_Mod), meter);
        m_meter = meter;
    }
}

// The waterfall's reference level and range, below the pictures: both start
// automatic (from the noise floor); the user's values are saved settings.
void TrxTab::AddLevelControls()
{
    QWidget *bottom = m_form->findChild<QWidget *>(QStringLiteral("Pnl_TRX_Bottom"));
    if (!bottom)
        return;
    QHBoxLayout *h = bottom->layout() ? qobject_cast<QHBoxLayout *>(bottom->layout()) : new QHBoxLayout(bottom);
    if (!h)
        return;
    h->setContentsMargins(2, 1, 2, 1);
    h->setSpacing(3);
    auto control = [&](QWidget *w, const char *name) {
        w->setObjectName(QString::fromLatin1(name));
        w->setProperty("dalvenorControl", true);
        return w;
    };
    auto *refLabel = new QLabel(QStringLiteral("Ref"));
    auto *ref = new QSpinBox;
    ref->setRange(-60, 60);
    ref->setSuffix(QStringLiteral(" dB"));
    ref->setToolTip(QStringLiteral("Waterfall black level above (+) or below (-) the automatic one at the noise floor"));
    auto *rangeLabel = new QLabel(QStringLiteral("Range"));
    auto *range = new QSpinBox;
    range->setRange(0, 160);
    range->setSuffix(QStringLiteral(" dB"));
    range->setSpecialValueText(QStringLiteral("auto"));
    range->setToolTip(QStringLiteral("Levels from black to white; auto: from the spread of the noise floor"));
    ref->setValue(g_WaterfallRefLevel.load());
    range->setValue(g_WaterfallRange.load());
    m_ref = ref;
    m_range = range;
    h->addWidget(control(refLabel, "Lbl_TRX_RefLevel"));
    h->addWidget(control(ref, "Ed_TRX_RefLevel"));
    h->addSpacing(4);
    h->addWidget(control(rangeLabel, "Lbl_TRX_Range"));
    h->addWidget(control(range, "Ed_TRX_Range"));
    h->addSpacing(4);
    // The radio's own scope, where this end has the radio: its span and reference level.
    auto *spanLabel = new QLabel(QStringLiteral("Span"));
    auto *span = new QComboBox;
    static const int kHalfSpans[] = {2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000};
    for (int hs : kHalfSpans)
        span->addItem(hs < 10000 ? QStringLiteral("\u00B1%1 kHz").arg(hs / 1000.0, 0, 'f', 1)
                                 : QStringLiteral("\u00B1%1 kHz").arg(hs / 1000),
                      hs);
    span->setToolTip(QStringLiteral("The radio scope's span (sent to the radio)"));
    auto *scopeRefLabel = new QLabel(QStringLiteral("Scope"));
    auto *scopeRef = new QComboBox;
    for (int t = -200; t <= 200; t += 5)
        scopeRef->addItem(QStringLiteral("%1%2 dB").arg(t > 0 ? "+" : "").arg(t / 10.0, 0, 'f', 1), t);
    scopeRef->setCurrentIndex(scopeRef->findData(0));
    scopeRef->setToolTip(QStringLiteral("The radio scope's reference level (sent to the radio)"));
    m_span = span;
    m_scopeRef = scopeRef;
    h->addWidget(control(spanLabel, "Lbl_TRX_ScopeSpan"));
    h->addWidget(control(span, "CB_TRX_ScopeSpan"));
    h->addWidget(control(scopeRefLabel, "Lbl_TRX_ScopeRef"));
    h->addWidget(control(scopeRef, "CB_TRX_ScopeRef"));
    h->addStretch(1);
    connect(span, &QComboBox::activated, this, [span](int i) {
        RigCtrl_SetScopeSpan(&g_RigControl, span->itemData(i).toInt());
    });
    connect(scopeRef, &QComboBox::activated, this, [scopeRef](int i) {
        RigCtrl_SetScopeRefLevel(&g_RigControl, scopeRef->itemData(i).toInt());
    });
    connect(ref, &QSpinBox::valueChanged, this, [](int v) { g_WaterfallRefLevel = v; });
    connect(range, &QSpinBox::valueChanged, this, [](int v) { g_WaterfallRange = v > 0 && v < 10 ? 10 : v; });
}

TrxTab::~TrxTab()
{
    for (QSocketNotifier *s : m_notifiers)
        delete s;
    qApp->removeEventFilter(this);
    delete[] m_copies;
    delete m_newest;
}

// ---------------------------------------------------------------- the tick

// Rig control between the ticks; a logger's request (a readable socket of
// the rigctld-compatible port) is served the moment it arrives.
void TrxTab::FastTick()
{
    RigCtrl_FastTick();
    int fds[RIGCTLD_MAX_CLIENTS + 1];
    const int n = Rigctld_Sockets(fds, RIGCTLD_MAX_CLIENTS + 1);
    std::vector<int> now(fds, fds + n);
    if (now == m_watchedFds)
        return;
    for (QSocketNotifier *s : m_notifiers) { // one of them may be the one calling
        s->setEnabled(false);
        s->deleteLater();
    }
    m_notifiers.clear();
    m_watchedFds = now;
    for (int fd : now) {
        QSocketNotifier *s = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(s, &QSocketNotifier::activated, this, [this] { FastTick(); });
        m_notifiers.push_back(s);
    }
}

// The tab's title and the status line, also while another tab is shown.
void TrxTab::ShowRadio()
{
    char title[40];
    Trx_TabTitle(RigCtrl_GetFrequency(), RigCtrl_GetModeName(), title, sizeof title);
    QTabWidget *tabs = m_form->Tabs();
    const int at = tabs->indexOf(m_form->TS_TRX);
    if (at >= 0 && tabs->tabText(at) != QLatin1String(title))
        tabs->setTabText(at, QString::fromLatin1(title));
    if (!m_status)
        return;
    char notice[128];
    const uint32_t v = RemoteRig_DeskNotice(notice, sizeof notice);
    RigState st;
    const bool held = (RemoteRig_DeskState(&st) && (st.flags & RIG_STATE_HELD)) ||
                      (RemoteRig_DeskLink() == RIG_DESK_NONE && g_RigControl.set_held);
    QString text = held ? QStringLiteral("Tuning held until the key is up") : QString();
    if (v != m_noticeShown) {
        m_noticeShown = v;
        m_noticeMs = TRX_NOTICE_MS;
    }
    if (m_noticeMs > 0 && notice[0]) {
        m_noticeMs -= 100;
        text = QString::fromLatin1(notice);
    }
    if (m_status->text() != text)
        m_status->setText(text);
}

void TrxTab::Tick()
{
    ShowRadio();
    if (m_form->Tabs()->currentWidget() != m_form->TS_TRX && !(g_KeyerConfig.TRXOptions.load() & 1))
        return;
    if (m_layoutPending)
        Layout();
    RefreshControls();
    UpdateSignals();
    DrawPictures();
}

void TrxTab::Layout()
{
    m_layoutPending = false;
    QWidget *centre = m_form->Img_Spectrum->parentWidget();
    const TrxLayout l = Trx_Layout(centre->height());
    // The spectrum gets at most its share and may shrink with the window: a
    // fixed height would hold the panel at its old size when the window shrinks.
    m_form->Img_Spectrum->setMinimumHeight(16);
    m_form->Img_Spectrum->setMaximumHeight(l.spectrum);
    m_form->Img_FreqScale->setFixedHeight(l.scale);
    m_form->Img_Waterfall->setMinimumHeight(1);
    if (centre->layout())
        centre->layout()->activate(); // the new heights at once, not at the next event pass
    m_disp.scale_redraw = m_disp.waterfall_redraw = m_disp.spectrum_redraw = 1;
}

// Sizes image to the label's picture area; true when it was (re)made, which
// means everything on it is gone.
bool TrxTab::SizeImage(QLabel *label, QImage *image)
{
    const QSize size = label->contentsRect().size();
    if (image->size() == size && !image->isNull())
        return false;
    *image = QImage(size.width() > 0 ? size : QSize(1, 1), QImage::Format_RGB32);
    return true;
}

static TrxSpectrumView ViewOf(const ScopeSpectrum &s)
{
    TrxSpectrumView v;
    v.bins = s.bins;
    v.count = s.bin_count;
    v.first_bin_hz = s.first_bin;
    v.bin_spacing_hz = s.bin_spacing;
    return v;
}

void TrxTab::DrawPictures()
{
    TrxDisplay *d = &m_disp;
    const int scheme = g_ColourSet.scheme == 1 ? 1 : 0;
    if (scheme != m_drawnScheme) { // new colours: everything again, the waterfall from empty
        m_drawnScheme = scheme;
        d->colour_scheme = scheme;
        d->waterfall_clear = d->spectrum_redraw = d->scale_redraw = 1;
        SetVfoColour(m_holdoff > 0);
    }
    d->ref_offset = g_WaterfallRefLevel.load();
    d->user_range = g_WaterfallRange.load();
    {
        // A new size keeps the history: the rows are carried over, stretched
        // to the new width.
        const QSize size = m_form->Img_Waterfall->contentsRect().size();
        if (m_waterfall.isNull() || m_waterfall.size() != size) {
            Trx_SetSchemeColours(d);
            const bool was_empty = m_waterfall.isNull();
            m_waterfall = Trx_ResizeWaterfall(m_waterfall, size, d->background);
            if (was_empty)
                d->waterfall_clear = 1;
            d->waterfall_redraw = 1;
        }
    }
    if (SizeImage(m_form->Img_Spectrum, &m_spectrum))
        d->spectrum_redraw = 1;
    if (SizeImage(m_form->Img_FreqScale, &m_scale))
        d->scale_redraw = 1;

    // The new spectra, oldest first as the ring hands them out.
    int n = 0;
    while (n < TRX_SPECTRA_PER_TICK && SpectrumRing_Next(&g_SpectrumRing, &m_reader, &m_copies[n]))
        ++n;
    if (n > 0) {
        *m_newest = m_copies[n - 1];
        m_haveNewest = true;
    }
    // The range: from rig control (newest spectrum, else VFO +- span); on a
    // desk whose rig control has no radio, from the newest received spectrum.
    double low = 0, high = 0;
    int mode = 0;
    if (!RigCtrl_FrequencyRange(&g_RigControl, &low, &high, &mode)) {
        if (!m_haveNewest || m_newest->bin_count < 2)
            return; // no range: nothing drawn this tick
        const double width = (m_newest->bin_count - 1) * m_newest->bin_spacing;
        low = m_newest->first_bin;
        high = low + width;
    }
    if (high <= low)
        return;
    d->low_hz = low;
    d->high_hz = high;

    if (d->waterfall_redraw || d->waterfall_clear || n > 0) {
        TrxSpectrumView views[TRX_SPECTRA_PER_TICK];
        for (int i = 0; i < n; ++i)
            views[i] = ViewOf(m_copies[n - 1 - i]); // newest first
        if (Trx_DrawWaterfall(d, &m_waterfall, views, n)) {
            m_rowsDrawn += n;
            m_labelsDirty = true; // shown again, labels and all
        }
        d->spectrum_redraw = 1;
    }
    if (m_labelsDirty)
        ShowWaterfall();
    if (d->spectrum_redraw) {
        TrxSpectrumView newest = m_haveNewest ? ViewOf(*m_newest) : TrxSpectrumView{nullptr, 0, 0, 0};
        if (Trx_DrawSpectrum(d, &m_spectrum, m_haveNewest ? &newest : nullptr, RigCtrl_GetFrequency()))
            m_form->Img_Spectrum->setPixmap(QPixmap::fromImage(m_spectrum));
    }
    if (d->low_hz != d->last_scale_low || d->high_hz != d->last_scale_high)
        d->scale_redraw = 1;
    if (d->scale_redraw && Trx_DrawScale(d, &m_scale))
        m_form->Img_FreqScale->setPixmap(QPixmap::fromImage(m_scale));
}

// ---------------------------------------------------------------- decoded signals

// The decoder's signals with text; the received line shows the chosen one
// (while it is there) or the strongest.
void TrxTab::UpdateSignals()
{
    RxLabel now[RXLABEL_MAX];
    const int sidetone = g_AudioSettings.AudioSidetone_Hz.load();
    const int n = RxLabels_Collect(RxDecoder_Decoder(), RigCtrl_GetFrequency(), RigCtrl_GetMode(),
                                   sidetone > 0 ? sidetone : RXLABEL_CW_PITCH_HZ, now, RXLABEL_MAX);
    bool changed = n != m_labelCount;
    for (int i = 0; i < n && !changed; ++i)
        changed = now[i].serial != m_labels[i].serial || now[i].rf_hz != m_labels[i].rf_hz ||
                  strcmp(now[i].text, m_labels[i].text) != 0;
    if (!changed)
        return;
    std::copy(now, now + n, m_labels);
    m_labelCount = n;
    m_labelsDirty = true;
    if (!m_received)
        return;
    const QString line = ReceivedText();
    m_received->setText(line);
    m_received->setVisible(!line.isEmpty());
}

QString TrxTab::ReceivedText() const
{
    const RxLabel *shown = m_labelCount > 0 ? &m_labels[0] : nullptr; // strongest first
    for (int i = 0; i < m_labelCount; ++i)
        if (m_chosen && m_labels[i].serial == m_chosen)
            shown = &m_labels[i];
    if (!shown)
        return QString();
    return QStringLiteral("%1 Hz: %2").arg(shown->pitch_hz).arg(QString::fromLatin1(shown->text));
}

void TrxTab::ShowWaterfall()
{
    m_labelsDirty = false;
    if (m_waterfall.isNull())
        return;
    m_shownWaterfall = m_waterfall.copy();
    RxLabels_Draw(&m_disp, &m_shownWaterfall, m_labels, m_labelCount, m_chosen);
    m_form->Img_Waterfall->setPixmap(QPixmap::fromImage(m_shownWaterfall));
}

void TrxTab::PickSignal(int x)
{
    const int i = RxLabels_Pick(&m_disp, m_waterfall.width(), m_labels, m_labelCount, x);
    m_chosen = i >= 0 ? m_labels[i].serial : 0; // a click away from every signal: the strongest again
    m_labelsDirty = true;
    if (m_received) {
        const QString line = ReceivedText();
        m_received->setText(line);
        m_received->setVisible(!line.isEmpty());
    }
}

// ---------------------------------------------------------------- controls

void TrxTab::ShowVfo(double hz)
{
    char text[32];
    Trx_FormatVfo(hz, text, sizeof text);
    QLineEdit *e = m_form->Ed_VFO;
    const int caret = e->cursorPosition();
    ++m_updating;
    e->setText(QString::fromLatin1(text));
    e->setCursorPosition(caret);
    --m_updating;
    m_shownVfo = hz;
}

void TrxTab::RefreshControls()
{
    if (m_meter) {
        char meter[24];
        Trx_FormatSMeter(RigCtrl_GetSMeter(), meter, sizeof meter);
        if (m_meter->text() != QLatin1String(meter))
            m_meter->setText(QString::fromLatin1(meter));
    }
    // The radio's scope controls work where this end has the radio; the span
    // box shows the span of the spectra arriving.
    const bool radio = RigCtrl_IsActive() != 0;
    for (QComboBox *b : {m_span.data(), m_scopeRef.data()})
        if (b && b->isEnabled() != radio)
            b->setEnabled(radio);
    if (m_span && m_haveNewest && !m_span->view()->isVisible() && m_newest->bin_count > 1) {
        const int half = (int)std::lround((m_newest->bin_count - 1) * m_newest->bin_spacing / 2);
        const int i = m_span->findData(half);
        if (i >= 0 && i != m_span->currentIndex()) {
            QSignalBlocker quiet(m_span);
            m_span->setCurrentIndex(i);
        }
    }
    // The level boxes show the settings (loaded, restored or changed elsewhere).
    for (auto [box, value] : {std::pair{m_ref.data(), g_WaterfallRefLevel.load()},
                              std::pair{m_range.data(), g_WaterfallRange.load()}})
        if (box && !box->hasFocus() && box->value() != value) {
            QSignalBlocker quiet(box);
            box->setValue(value);
        }
    const double vfo = RigCtrl_GetFrequency();
    if (vfo > 0 && m_holdoff <= 0 && std::fabs(vfo - m_shownVfo) > 1.0)
        ShowVfo(vfo);
    const int mode = RigCtrl_GetMode();
    if (mode != m_shownMode) {
        m_shownMode = mode;
        QComboBox *b = m_form->CB_Mod;
        ++m_updating;
        b->clear();
        for (int i = 0; i < kTrxModeCount; ++i)
            b->addItem(QString::fromLatin1(kTrxModes[i].name));
        b->setCurrentIndex(Trx_ModeIndex(mode));
        --m_updating;
    }
}

void TrxTab::SetVfoColour(bool editing)
{
    QLineEdit *e = m_form->Ed_VFO;
    const bool dark = g_ColourSet.scheme == 1;
    const QColor base = editing ? (dark ? QColor(0, 128, 0) : QColor(192, 255, 192)) : g_ColourSet.edit;
    // The dark scheme draws the field's frame itself (the style's would be
    // black on black); a style sheet then sets the colours as well.
    if (dark) {
        e->setStyleSheet(QStringLiteral("border: 1px solid rgb(128,128,128); background: %1; color: %2;")
                             .arg(base.name(), g_ColourSet.text.name()));
    } else if (!e->styleSheet().isEmpty()) {
        e->setStyleSheet(QString());
    }
    QPalette p = e->palette();
    p.setColor(QPalette::Base, base);
    e->setPalette(p);
}

void TrxTab::StartHoldOff()
{
    if (m_holdoff <= 0)
        SetVfoColour(true);
    m_holdoff = TRX_HOLDOFF_MS;
}

// The radio's span: the identified radio, else the CI-V address chosen on
// the I/O Config tab, else what the frequency frame can carry.
static int RadioRange(double *low, double *high, char *name, int size)
{
    int id = RigCtrl_GetModelId();
    if (id <= 0)
        id = g_KeyerConfig.RadioCIVAddress.load();
    const int known = RigFreq_Range(id, low, high);
    char tmp[16];
    snprintf(name, (size_t)size, "%s", known ? RigCtrl_ModelName(id, tmp, sizeof tmp) : "");
    return known;
}

bool TrxTab::ApplyFrequency(double hz)
{
    double low = 0, high = 0;
    char name[32];
    const int known = RadioRange(&low, &high, name, sizeof name);
    if (hz < low || hz > high) {
        char f[32], lo[32], hi[32];
        RigFreq_Format(hz, f, sizeof f);
        RigFreq_Format(low, lo, sizeof lo);
        RigFreq_Format(high, hi, sizeof hi);
        const QString text = QStringLiteral("%1 is outside %2 (%3 to %4): nothing sent.")
                                 .arg(QString::fromLatin1(f),
                                      known ? QStringLiteral("the %1's range").arg(QString::fromLatin1(name))
                                            : QStringLiteral("what the radio can be sent"),
                                      QString::fromLatin1(lo), QString::fromLatin1(hi));
        DebugPrint(DBG_WARNING | DBG_TIME, "TRX: %s", text.toLatin1().constData());
        m_form->ShowNotice(text);
        return false;
    }
    RemoteRig_TuneFrequency(&g_RigControl, hz); // on a desk: to the radio at the site
    return true;
}

// The field's text read as a frequency; a message when it is none.
bool TrxTab::ReadVfo(double *hz, double *step)
{
    QLineEdit *e = m_form->Ed_VFO;
    const QByteArray text = e->text().toLatin1();
    const int rc = RigFreq_Parse(text.constData(), e->cursorPosition(), hz, step);
    if (rc == RIGFREQ_OK)
        return true;
    if (rc == RIGFREQ_BAD) {
        const QString msg = QStringLiteral("Frequency '%1' not understood: type kHz (14025, 7030.5), MHz with a point "
                                           "(7.030) or a unit (7M030, 14.025 MHz). Nothing sent.")
                                .arg(e->text().trimmed());
        DebugPrint(DBG_WARNING | DBG_TIME, "TRX: %s", msg.toLatin1().constData());
        m_form->ShowNotice(msg);
    }
    return false;
}

void TrxTab::HoldOffTick(int interval_ms)
{
    if (m_holdoff <= 0)
        return;
    m_holdoff -= interval_ms;
    if (m_holdoff > 0)
        return;
    m_holdoff = 0;
    SetVfoColour(false);
    // Typing alone never tunes: what was typed and not entered gives way to
    // the radio's frequency again.
    m_shownVfo = 0;
}

void TrxTab::OnVfoEdited()
{
    if (m_updating)
        return;
    StartHoldOff(); // the radio's reports do not overwrite the typing; Enter sends
}

void TrxTab::EnterVfo()
{
    double hz = 0, step = 0;
    if (!ReadVfo(&hz, &step))
        return;
    if (ApplyFrequency(hz))
        ShowVfo(hz); // the value understood, in the field's own form
    StartHoldOff();
}

void TrxTab::StepVfo(int direction)
{
    double v = 0, step = 0;
    if (!ReadVfo(&v, &step))
        return; // nothing to step from ("---.----- MHz")
    const double f = v + direction * step;
    if (!ApplyFrequency(f))
        return;
    ShowVfo(f);
    StartHoldOff();
}

void TrxTab::OnModeChosen()
{
    if (m_updating)
        return;
    const int code = Trx_ModeCode(m_form->CB_Mod->currentText().toLatin1().constData());
    if (code >= 0)
        RemoteRig_TuneMode(&g_RigControl, code);
}

bool TrxTab::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        QMouseEvent *m = static_cast<QMouseEvent *>(event);
        QLabel *picture = watched == m_form->Img_Spectrum    ? m_form->Img_Spectrum
                          : watched == m_form->Img_Waterfall ? m_form->Img_Waterfall
                                                             : nullptr;
        if (picture && m->button() == Qt::LeftButton) {
            const QRect r = picture->contentsRect();
            const double hz = Trx_PixelToFreq(&m_disp, (int)m->position().x() - r.left(), r.width());
            if (hz > 0) {
                ApplyFrequency(hz);
                return true;
            }
        }
        break;
    }
    case QEvent::Resize:
        if (watched == m_form || (m_centre && watched == m_centre))
            m_layoutPending = true;
        break;
    case QEvent::KeyPress:
        if (m_vfo && watched == m_vfo) {
            QKeyEvent *k = static_cast<QKeyEvent *>(event);
            switch (k->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                EnterVfo();
                return true; // swallowed: no beep, no default button
            case Qt::Key_Up: StepVfo(+1); return true;
            case Qt::Key_Down: StepVfo(-1); return true;
            default: break;
            }
        }
        break;
    case QEvent::MouseButtonPress:
        if (watched == m_form->Img_Waterfall && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            const QLabel *l = m_form->Img_Waterfall;
            PickSignal((int)static_cast<QMouseEvent *>(event)->position().x() - l->contentsRect().left());
        }
        break;
    case QEvent::Wheel:
        // Anywhere over the window while the VFO field has the focus. A wheel
        // event travels up the parents; it is taken at its first delivery.
        if (m_vfo && m_vfo->hasFocus() && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == m_form) {
            m_wheel += static_cast<QWheelEvent *>(event)->angleDelta().y();
            while (m_wheel >= 120) {
                m_wheel -= 120;
                StepVfo(+1);
            }
            while (m_wheel <= -120) {
                m_wheel += 120;
                StepVfo(-1);
            }
            return true;
        }
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}
