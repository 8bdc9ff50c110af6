// Decoded signals on the TRX tab: where each signal heard in the receiver
// audio lies on the radio's frequency axis, the last of its text as a label
// beside its place on the waterfall, and which label a click picks.
//
// User-interface thread only. The snapshot reads the audio decoder's
// published words (keyer/audio_cw_decoder.h), never its working state.
#pragma once
#include <QImage>
#include <cstdint>

#include "display/trx_display.h"

struct AudioCwDecoder;

#define RXLABEL_MAX 8          // labels at once (the decoder's channels)
#define RXLABEL_TEXT 80        // characters kept per label (the received pane's line)
#define RXLABEL_SHOWN 24       // of them drawn beside the signal
#define RXLABEL_PICK_PX 30     // a click this near a label's place picks it
#define RXLABEL_CW_PITCH_HZ 600 // the radio's CW pitch when the sidetone gives none

struct RxLabel {
    double rf_hz = 0;      // the signal's radio frequency
    int pitch_hz = 0;      // its audio pitch
    int level_db = 0;      // over the noise floor
    uint32_t serial = 0;   // the decoder's number of this signal
    char text[RXLABEL_TEXT + 1] = {}; // its newest characters, single blanks
};

// The radio frequency of a signal heard at pitch_hz with the radio on vfo_hz
// in mode (a mode code of kTrxModes): CW modes show the frequency that sounds
// at the CW pitch cw_pitch_hz (reversed: the other side), LSB lies below the
// carrier, USB and the rest above.
double RxLabels_AudioToRf(double vfo_hz, int mode, double pitch_hz, double cw_pitch_hz);
// The decoder's signals that have text, strongest first; at most max. Returns the count.
int RxLabels_Collect(const AudioCwDecoder *dec, double vfo_hz, int mode, double cw_pitch_hz, RxLabel *out, int max);
// Draws a marker at each label's frequency along the top of image (the
// waterfall as shown) and its last RXLABEL_SHOWN characters beside it, one
// line lower when it would overlap the label to its left; the chosen signal
// (serial) stands out. Returns the labels drawn (within the range).
int RxLabels_Draw(const TrxDisplay *d, QImage *image, const RxLabel *labels, int n, uint32_t chosen);
// The label whose marker is nearest pixel column x of a picture width wide,
// within RXLABEL_PICK_PX, or -1.
int RxLabels_Pick(const TrxDisplay *d, int width, const RxLabel *labels, int n, int x);
