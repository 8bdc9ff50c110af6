// Spectrum-scope data: the ring of the newest four spectra and the parser of
// the radio's waveform fragments (27h 00h frames) that fills it.
//
// One writer per site: at the radio site the fragment parser on the
// user-interface thread (inside the rig-control tick), on an operator's desk
// the network client thread (SpectrumRing_StoreReceived). Readers on any
// thread (the TRX display, the server thread per client) keep their own
// positions and take copies: every slot carries a sequence word that is odd
// while the writer fills it, so a reader never returns a torn spectrum. All
// shared words are atomics; nothing is allocated and nothing blocks.
#pragma once
#include <atomic>
#include <cstdint>

#define SPECTRUM_SLOTS 4          // the ring holds the newest four spectra
#define SPECTRUM_MAX_BINS 1024    // bins per spectrum
#define SPECTRUM_DB_OFFSET (-146.0f) // dB value of a bin = raw value + this
#define SPECTRUM_BITS_PER_VALUE 8
#define SPECTRUM_MSG_HEADER 12    // network spectrum message: count, 0, spacing, first bin
#define SPECTRUM_MSG_MAX (SPECTRUM_MSG_HEADER + SPECTRUM_MAX_BINS)
#define SPECTRUM_READER_NEWEST (-2) // reader start: the newest complete spectrum
#define SPECTRUM_READER_OLDEST (-1) // reader start: the oldest one
#define SPECTRUM_FRAGMENT_HEADER 15 // bytes before the amplitudes in a sweep's first fragment
#define SPECTRUM_TEXT_SIZE 120      // the log text the fragment parser writes

// A reader's copy of one spectrum.
struct ScopeSpectrum {
    int bin_count;        // 2..1024 assembled, 1..1024 received
    int reserved1;
    double bin_spacing;   // Hz between neighbouring bins
    double first_bin;     // Hz of bin 0
    double centre;        // Hz
    int mode;             // 0 centre mode, 1 fixed mode
    int reserved2;
    double time;          // UTC seconds when the first fragment arrived / when received
    float bins[SPECTRUM_MAX_BINS]; // raw units 0..255; beyond bin_count: left from earlier spectra
    int bits_per_value;   // 8
    float db_offset;      // -146.0
};

// One slot of the ring: the same fields as atomics, plus the sequence word.
struct SpectrumSlot {
    std::atomic<uint32_t> seq{0}; // odd while the writer fills the slot
    std::atomic<int> bin_count{0};
    std::atomic<double> bin_spacing{0}, first_bin{0}, centre{0}, time{0};
    std::atomic<int> mode{0};
    std::atomic<float> bins[SPECTRUM_MAX_BINS];
};

struct SpectrumRing {
    SpectrumSlot slot[SPECTRUM_SLOTS];
    std::atomic<int> latest_bin_count{0}; // bins of the last spectrum assembled from the radio
    std::atomic<int> write_index{0};      // slot that receives the next spectrum (never returned to readers)
    std::atomic<int> filled{0};           // the write index has wrapped at least once
    std::atomic<int> spectra_count{0};    // complete spectra since the last restart
    std::atomic<double> first_spectrum_time{0}; // 0 = none since the last restart
    // The one writer: the first of the fragment parser (1) and the network
    // client (2) to store a spectrum owns the ring for the run; the other's
    // spectra are dropped, so a desk that also has a radio never has two writers.
    std::atomic<int> writer{0};
    // Writer only:
    int fill_position = 0;                // bins assembled for the current sweep
    double pending_first = 0, pending_last = 0;
    int slot_open = 0;                    // the current slot's sequence word is odd
};

extern SpectrumRing g_SpectrumRing; // this program's ring (radio site or desk)

// Only while nobody uses the ring: empties it.
void SpectrumRing_Init(SpectrumRing *r);
enum { SPECTRUM_WRITER_NONE = 0, SPECTRUM_WRITER_RADIO = 1, SPECTRUM_WRITER_NETWORK = 2 };

// Writer. One waveform fragment: bytes after "27 00" up to the end of message,
// count m. Writes the log text into text (SPECTRUM_TEXT_SIZE, may be null) and
// the sweep's centre into *centre_out when it is a first fragment. Returns 1
// when this fragment completed a spectrum.
int SpectrumRing_ParseFragment(SpectrumRing *r, const uint8_t *frag, int m, char *text, double *centre_out);
// Writer (network client). Stores a received spectrum with its bins; returns
// 1, or 0 when count is not in 1..1024 (nothing stored).
int SpectrumRing_StoreReceived(SpectrumRing *r, double spacing, double first_bin, int count, const float *bins);
// Writer (network client). A CMD_SPECTRUM payload: checks count and length
// and stores it; 1 stored, 0 refused.
int SpectrumRing_StoreMessage(SpectrumRing *r, const uint8_t *payload, int length);
// Any reader thread. The next spectrum for a reader position (-2 newest,
// -1 oldest, else a slot index): 1 with a copy in *out and the position
// advanced, 0 when there is nothing new (or the slot was being overwritten:
// the position then moves past it).
int SpectrumRing_Next(const SpectrumRing *r, int *position, ScopeSpectrum *out);
// Any reader thread. How many complete spectra the reader has not taken yet.
int SpectrumRing_CountNew(const SpectrumRing *r, int position);
// The network message of a spectrum: header and n bins limited to -127..127
// and truncated to signed bytes; writes n + 12 bytes. n is cut to 1..1024.
int Spectrum_EncodeMessage(const ScopeSpectrum *s, int n, uint8_t *out);
// User-interface thread (restart of the polling): clears count and first time.
void SpectrumRing_ClearCounters(SpectrumRing *r);
