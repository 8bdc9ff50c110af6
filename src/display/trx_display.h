// The TRX tab's pictures: the spectrum graph, the waterfall and the frequency
// scale, drawn into QImages (Format_RGB32) from spectra of the radio's scope;
// the heat palette, the step finder of the grids, the layout of the three
// pictures, the VFO field's parser and tuning step, the mode list, and the
// icon-file writer for the web server's favicon.
//
// User-interface thread only. The spectra are passed in as plain views (bins,
// first-bin frequency, spacing), so the drawing does not depend on where a
// spectrum came from (the local radio or a server over the network). Drawing
// is incremental: the waterfall scrolls and draws only the rows of new
// spectra, the scale only when its range changed.
#pragma once
#include <QColor>
#include <QImage>
#include <cstdint>

#define TRX_MAX_BINS 1024       // bins of one spectrum, the most a radio's scope sends
#define TRX_PALETTE_SIZE 256
#define TRX_HOLDOFF_MS 20000    // the VFO field is not refreshed this long after an edit
#define TRX_ICON_BUFFER 8192    // the favicon's buffer

// One spectrum as the drawing sees it.
struct TrxSpectrumView {
    const float *bins; // count values, dB-like 0..100 (nullptr: no spectrum)
    int count;
    double first_bin_hz;
    double bin_spacing_hz;
};

struct TrxDisplay {
    int brightness = 50;
    int contrast = 50;
    int palette = 2;
    float amplitude_min = 0.0f;
    float amplitude_max = 100.0f;
    int colour_scheme = 0; // 0 default, 1 dark
    int spectrum_redraw = 0, waterfall_redraw = 0, waterfall_clear = 1, scale_redraw = 0;
    QColor background, pen, grid, trace; // set from the scheme before each drawing
    double low_hz = 0, high_hz = 0;       // the range mapped onto the picture width
    double last_scale_low = 0, last_scale_high = 0;
    // Reference level (black) and range (black to white) of the waterfall and
    // the spectrum graph: taken from the noise floor of the spectra seen, the
    // user's offset added to the reference; a user range of 0 is automatic.
    int ref_offset = 0;     // -60..60 amplitude units above (+) the automatic reference
    int user_range = 0;     // 0 automatic, else 10..160 units
    float floor_level = -1; // smoothed noise floor (median of the bins); < 0: none yet
    float floor_spread = 0; // smoothed median - 10th percentile
};

// Learns the noise floor from one spectrum (exponentially smoothed; the
// first spectrum sets it at once).
void Trx_LearnFloor(TrxDisplay *d, const TrxSpectrumView *s);
// The reference level (drawn black) and the range (reference to white) now.
void Trx_LevelRange(const TrxDisplay *d, float *reference, float *range);
// Palette level 0..255 of a bin value with the reference and range now.
int Trx_Level(const TrxDisplay *d, float value);

// A frequency label of the spectrum graph and the frequency scale: the text
// ("7.060", MHz with three decimals, always on whole kilohertz), its tick's
// pixel and its left edge; the labels of one picture never overlap and are
// never cut by an edge.
struct TrxLabel {
    int x, left, width;
    char text[16];
};
// The labels for a picture of this width; advance(text) gives a text's width
// in pixels. Returns how many were put into out (at most max).
int Trx_FrequencyLabels(const TrxDisplay *d, int width, int (*advance)(const char *, void *), void *ctx,
                        TrxLabel *out, int max);
// "7.060": hertz as MHz with three decimals, independent of the locale.
void Trx_FormatMHz3(double hz, char *out, int size);

// The waterfall's history in a picture of a new size: rows kept from the top
// (newest) and stretched to the new width; the rest in the background colour.
QImage Trx_ResizeWaterfall(const QImage &old, QSize size, QColor background);

// The heat palette: near black through blue-violet, red and orange to yellow
// and white; its defining rows are exact, the rest interpolated linearly.
QRgb Trx_HeatPalette(int level);

// Step finder: x = hertz per 80 pixels; gives the major and minor grid step.
void Trx_FindSteps(double x, double *major, double *minor);

// Pixel of frequency f on a picture of width pixels, limited to -1..width.
int Trx_FreqToPixel(const TrxDisplay *d, double f, int width);
// The frequency at the middle of pixel column x (0..width-1) of a picture of
// width pixels, rounded to 10 Hz: what a click there tunes to; 0 outside.
double Trx_PixelToFreq(const TrxDisplay *d, int x, int width);
// The TRX tab's title: "TRX" and, when the radio reported them, its frequency
// in MHz and its mode ("TRX 7.07400 CW").
void Trx_TabTitle(double hz, const char *mode, char *buffer, int size);

// Per pixel column: the column's value (the maximum of the bins it covers, or
// the previous column's value when it maps to the same bin) and whether it has
// one. values and has must hold width entries. Returns the columns with a value.
int Trx_ColumnValues(const TrxDisplay *d, const TrxSpectrumView *s, int width, float *values, uint8_t *has);

// Colours of the scheme into the record (background, pen, grid, trace).
void Trx_SetSchemeColours(TrxDisplay *d);

// Waterfall: spectra[0] is the newest of n new spectra, spectra[1] the one
// before, ... A clear request fills the picture first; n rows scroll down.
// Nothing is drawn (0) when the image is not 32-bit or the range is empty.
int Trx_DrawWaterfall(TrxDisplay *d, QImage *image, const TrxSpectrumView *spectra, int n);
// Spectrum graph with amplitude and frequency grid, VFO marker (vfo_hz <= 0:
// none) and the trace of the newest spectrum (nullptr: grid only).
int Trx_DrawSpectrum(TrxDisplay *d, QImage *image, const TrxSpectrumView *newest, double vfo_hz);
// Frequency scale with major ticks and the frequency labels, minor ticks.
int Trx_DrawScale(TrxDisplay *d, QImage *image);

// Heights of the three pictures for a centre panel of panel_height pixels.
struct TrxLayout {
    int spectrum, waterfall, scale;
};
TrxLayout Trx_Layout(int panel_height);

// VFO field: parses text (leading blanks skipped, "-" negates, "." starts the
// fraction, a unit letter G M k m u scales what was read and makes the digits
// after it fractions of the unit, anything else ignored) into hertz, and the
// tuning step: the place value of the digit just right of the caret (caret =
// index into text, as a text field reports it). Returns the value (0 when no digit).
double Trx_ParseVfo(const char *text, int caret, double *step);
// The field's text of a frequency: "%10.5f MHz" ("  7.07400 MHz").
void Trx_FormatVfo(double hz, char *buffer, int size);

// The mode box: texts and ModeCodes in the list's order.
struct TrxMode {
    const char *name;
    int code;
};
extern const TrxMode kTrxModes[];
extern const int kTrxModeCount;
// Index of the entry with this ModeCode, or 0 (the first entry) when none has it.
int Trx_ModeIndex(int code);
// The ModeCode of a text of the list, or -1.
int Trx_ModeCode(const char *name);

// The S-meter's text from dB above S0 (6 dB per S unit, S9 at 54): "S7",
// "S9+20 dB"; "S -" when not read (db < 0).
void Trx_FormatSMeter(int db, char *buffer, int size);

// The window icon as an icon file (24-bit pixels, bottom row first, then an
// all-zero AND mask) in buffer; returns its length, or 0 when it does not fit.
int Trx_IconToIco(const QImage &icon, uint8_t *buffer, int size);
