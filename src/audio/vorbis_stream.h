// VorbisStream: the Ogg/Vorbis encoder of the web listeners' audio. It wraps
// libvorbis and libogg: a variable-bit-rate encoder, the three Vorbis header
// packets kept as ready-made Ogg pages, and a small page store (a 64 KiB
// buffer indexed by a 64-entry table) from which any number of listeners read
// at their own pace, each holding only the number of the next page it needs.
//
// Threads: Init, SetupEncoder and Free run on the user-interface thread while
// the network thread is stopped; Encode, GetHeaders and GetPages run on the
// network thread only (the store needs no lock because writer and readers are
// that one thread). The counters for the report are atomics, read anywhere.
// Nothing allocates after SetupEncoder; the library state is allocated once,
// on first use, and released by Free.
#pragma once
#include <atomic>
#include <cstdint>

#define VORBIS_VALID_MARKER 0x27182818u
#define VORBIS_ERROR_SIZE 256
#define VORBIS_PAGE_BUFFER_SIZE 65536  // audio pages; a page of this size or more is dropped
#define VORBIS_PAGE_TABLE_SIZE 64      // stored audio pages
#define VORBIS_HEADER_BUFFER_SIZE 4096 // the header pages one after another
#define VORBIS_PIECE_SAMPLES 1024      // samples handed to the analysis per call
#define VORBIS_FLUSH_SAMPLES 4000      // half a second at 8 kHz: bounds the listener's delay
#define VORBIS_REPORT_PAGES 20         // page lengths the report lists

struct OggPageEntry {
    int offset;          // into the page buffer; -1 never written
    int length;          // bytes; 0 = no page (never written, or overwritten by newer bytes)
    uint32_t page_number;
};

struct OggPageStore {
    uint8_t buffer[VORBIS_PAGE_BUFFER_SIZE];
    int fill;
    OggPageEntry table[VORBIS_PAGE_TABLE_SIZE];
    std::atomic<int> next_index;       // table entry the next page goes to
    int valid_entries;                 // entries 0..valid_entries-1 are looked through
    std::atomic<uint32_t> page_count;  // number of the last page produced (header pages count)
    std::atomic<int64_t> total_bytes;  // audio page bytes stored
    std::atomic<int> lengths[VORBIS_PAGE_TABLE_SIZE]; // copy of the table's lengths for the report
};

struct VorbisLib; // the library's structures, allocated on first use

struct VorbisStream {
    int channels;
    float sample_rate;
    char error[VORBIS_ERROR_SIZE];
    OggPageStore store;
    uint8_t header[VORBIS_HEADER_BUFFER_SIZE];
    std::atomic<int> header_length;    // 0 = the encoder is not ready
    int collecting_headers;
    std::atomic<int64_t> total_samples;
    VorbisLib *lib;
    std::atomic<uint32_t> valid;       // VORBIS_VALID_MARKER while usable
};

// Nothing when the record is valid with a library state; else clears it:
// 48000 Hz, 1 channel, valid.
void VorbisStream_Init(VorbisStream *vs);
// Releases the library state and marks the record invalid.
void VorbisStream_Free(VorbisStream *vs);
// Sets up the encoder (rate, channels, quality -0.1..1) and produces the
// header pages: 1 when they are ready, else 0 with the error text set.
int VorbisStream_SetupEncoder(VorbisStream *vs, float sample_rate, int channels, float quality);
// Encodes count frames of float samples (full scale 1.0) that lie stride
// apart per channel; returns the samples accepted, or -1 without a valid
// record and library state. Full pages go to the page store; after 4000
// samples without a page the stream is flushed.
int VorbisStream_Encode(VorbisStream *vs, const float *samples, int stride, int count);
// The header pages' size in bytes; 0 when not valid or not ready.
int VorbisStream_HeaderSize(const VorbisStream *vs);
// Copies all header pages into dest if they fit (else 0) and sets the
// listener's next page to the page count; returns the bytes copied.
int VorbisStream_GetHeaders(VorbisStream *vs, uint8_t *dest, int capacity, uint32_t *next_page);
// Copies as many whole stored pages, numbered on from *next_page, as fit in
// capacity; advances *next_page past them. A page that is no longer stored
// moves the listener to the newest page (nothing copied); the page still to
// come (page count + 1) copies nothing and keeps the number.
int VorbisStream_GetPages(VorbisStream *vs, uint8_t *dest, int capacity, uint32_t *next_page);
// The text of a libvorbis result code (0 "ok (no error)", ...).
const char *VorbisStream_ErrorText(int code);
// The last error text ("" when none).
const char *VorbisStream_LastError(const VorbisStream *vs);

// ---- counters for the report (any thread) ----
int VorbisStream_IsValid(const VorbisStream *vs);
uint32_t VorbisStream_PageCount(const VorbisStream *vs);
int64_t VorbisStream_TotalSamples(const VorbisStream *vs);
// Lengths of the most recent table entries, newest first (up to n); returns n.
int VorbisStream_RecentPageLengths(const VorbisStream *vs, int *lengths, int n);
// The two report lines ("Ogg/Vorbis encoder: ..." and "Ogg pages: ... bytes");
// 0 (nothing written) when the record is not valid.
int VorbisStream_ReportLines(const VorbisStream *vs, char *line1, int size1, char *line2, int size2);
