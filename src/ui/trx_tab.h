// The TRX tab on the window: a small transceiver front panel. Refreshes the
// VFO field and the mode box from rig control, tunes the radio from the VFO
// field (Enter, Up / Down on the digit right of the caret, the mouse wheel;
// typing alone sends nothing, and a bare number is kHz as operators type it,
// rig/rig_frequency.h) and the mode box, and shows the radio's spectrum scope as spectrum
// graph, waterfall and frequency scale.
//
// User-interface thread only. The spectra come from g_SpectrumRing through a
// reader position of this tab's own (the ring is filled by the radio-site
// fragment parser or, on an operator's desk, by the network client); the
// pictures are drawn by display/trx_display into QImages and put on the
// labels. Drawing is incremental: only new spectra add waterfall rows, the
// spectrum graph after new spectra or a layout change, the scale when its
// range changed.
// The signals the audio decoder reads in the receiver audio are labelled
// with their text beside their place on the waterfall; the strongest one, or
// the one clicked on the waterfall, has its text in the received line below
// the pictures (shown once there is something to show).
#pragma once
#include <QImage>
#include <QObject>
#include <QPointer>
#include <vector>

#include "display/rx_labels.h"
#include "display/trx_display.h"
#include "rig/band_scope.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;
class TKeyerMainForm;

#define TRX_SPECTRA_PER_TICK 4 // waterfall rows added per tick at most (the ring's depth)

#define TRX_NOTICE_MS 8000 // a refusal stays on the status line this long
#define TRX_FAST_MS 5 // rig control's replies, requests and loggers are served this often

class TrxTab : public QObject {
    Q_OBJECT
public:
    explicit TrxTab(TKeyerMainForm *form);
    ~TrxTab() override;

    // The periodic update (step 9): lay out, refresh the controls, draw. Does
    // nothing unless the TRX tab is shown or TRXOptions bit 0 keeps it running.
    void Tick();
    // The edit hold-off counts down by interval_ms on every tick (step 4);
    // when it ends the field gets its normal colour and shows the radio's
    // frequency again (a value typed but never entered is not sent).
    void HoldOffTick(int interval_ms);
    // The VFO field's Up (+1) / Down (-1): the digit right of the caret.
    void StepVfo(int direction);

    // For tests.
    const QImage &SpectrumImage() const { return m_spectrum; }
    const QImage &WaterfallImage() const { return m_waterfall; }
    const QImage &ScaleImage() const { return m_scale; }
    int WaterfallRowsDrawn() const { return m_rowsDrawn; }
    int HoldOff() const { return m_holdoff; }
    const TrxDisplay &Display() const { return m_disp; }
    const QImage &ShownWaterfall() const { return m_shownWaterfall; }
    QString ReceivedText() const;
    int SignalLabels() const { return m_labelCount; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Layout();
    void AddLevelControls();
    void RefreshControls();
    void ShowRadio();
    void FastTick();
    void DrawPictures();
    bool SizeImage(QLabel *label, QImage *image);
    bool ApplyFrequency(double hz); // false (and a message) outside the radio's range: nothing sent
    bool ReadVfo(double *hz, double *step);
    void EnterVfo();
    void StartHoldOff();
    void SetVfoColour(bool editing);
    void ShowVfo(double hz);
    void OnVfoEdited();
    void OnModeChosen();
    void UpdateSignals();
    void ShowWaterfall();
    void PickSignal(int x);

    TKeyerMainForm *m_form;
    // The application-wide filter may see events while the window takes its
    // children down: these are checked, never dereferenced when gone.
    QPointer<QLineEdit> m_vfo;
    QPointer<QWidget> m_centre;
    TrxDisplay m_disp;
    QImage m_spectrum, m_waterfall, m_scale;
    int m_reader = SPECTRUM_READER_NEWEST;
    ScopeSpectrum *m_copies; // TRX_SPECTRA_PER_TICK copies, oldest first as taken
    ScopeSpectrum *m_newest; // the newest spectrum taken so far (for the graph)
    bool m_haveNewest = false;
    int m_rowsDrawn = 0;
    double m_shownVfo = 0;
    int m_shownMode = -1;
    int m_holdoff = 0;           // ms left of the edit hold-off
    class QTimer *m_fast = nullptr; // rig control between the ticks (RigCtrl_FastTick)
    QLabel *m_status = nullptr;  // refusals and held tuning, on the bottom panel
    std::vector<int> m_watchedFds;               // the rigctld sockets being watched
    std::vector<class QSocketNotifier *> m_notifiers;
    uint32_t m_noticeShown = 0;  // the notice version shown last
    int m_noticeMs = 0;          // how long the notice still shows
    bool m_layoutPending = true;
    int m_updating = 0;          // the field's own changes do not count as edits
    int m_wheel = 0;             // wheel angle not yet turned into steps
    int m_drawnScheme = -1;
    // Decoded signals.
    RxLabel m_labels[RXLABEL_MAX];
    int m_labelCount = 0;
    bool m_labelsDirty = false;
    uint32_t m_chosen = 0;       // the decoder's serial of the clicked signal, 0: the strongest
    QImage m_shownWaterfall;     // the waterfall with its labels, as on the screen
    QPointer<QLabel> m_received; // the received line in the bottom panel
    QPointer<QSpinBox> m_ref, m_range; // the waterfall's reference level and range
    QPointer<QComboBox> m_span, m_scopeRef; // the radio scope's span and reference level
    QPointer<QLabel> m_meter;               // the radio's S-meter
};
