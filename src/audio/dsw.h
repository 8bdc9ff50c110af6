// Audio device wrapper: one output device playing a short looping ring of
// 16-bit PCM and one input device capturing into a looping ring.
//
// The wrapper keeps its own write position in the output ring (with underflow
// detection when playback overtakes the writer) and its own read position in
// the capture ring, counts samples, and keeps one error text per direction.
// The caller owns one DswContext for the whole run (keep it static, ~12 KiB).
// Threads: device lists, Open*, InitBuffer, CreateCaptureBuffer, Start*, Stop*
// and Close* run on one controlling thread (the audio keeper's, or the
// user-interface thread where no keeper is used). The block operations
// (QueryOutputSpace, WriteBlock, WriteSilence; DSW_QueryInputFilled,
// DSW_ReadBlock) run on the DSP or keyer thread; they never block or
// allocate. Each side is guarded by a non-blocking owner flag: a block
// operation that finds its side busy (another thread inside it) returns 0 at
// once and the caller tries again on its next pass. A writer that must check
// something and then query and write without the other writer in between
// holds the side for the whole sequence (DSW_BeginOutput .. DSW_EndOutput).
// Counters are atomics that any thread may read (DSW_GetCounters).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#define DSW_NAME_SIZE 256        // device names and descriptions: 255 characters + terminator
#define DSW_ERROR_TEXT_SIZE 256  // error text per direction, terminator included
#define DSW_MAX_DEVICES 20       // entries per device list; further devices are not listed
#define DSW_DEVICE_ID_SIZE 16    // platform device identifier; all zero = default device

// Device names. A name starting with DSW_FILE_PREFIX is a WAV file device
// ("file:/tmp/rx.wav"): input loops a 48 kHz 16-bit mono WAV file, output
// records what is played. The lists carry DSW_FILE_ENTRY once per direction
// after the real devices, to tell the user of the kind; that entry itself is
// not a file and cannot be opened, so a default "first device of the list"
// must skip names starting with DSW_FILE_PREFIX.
#define DSW_FILE_PREFIX "file:"
#define DSW_FILE_ENTRY "file:<path>.wav"
#define DSW_NO_DEVICE "None"     // the direction is unused (compared without case)

enum { DSW_SIDE_OUTPUT = 0, DSW_SIDE_INPUT = 1 };

struct AudioBackend; // platform operations (platform/audio_device.h)

struct DswDeviceEntry {
    char description[DSW_NAME_SIZE];    // the name the user picks and OpenOutput/OpenInput take
    uint8_t id[DSW_DEVICE_ID_SIZE];     // platform identifier
};

struct DswContext {
    // Output side. Every field but the atomics is touched only by the thread
    // that holds out_busy.
    char out_name[DSW_NAME_SIZE];       // name given to OpenOutput (UI thread only)
    void *out_device;                   // platform device, null when closed
    void *out_ring;                     // platform ring, null until InitBuffer
    int write_pos;                      // byte offset of the next block in the ring
    int out_ring_size;                  // bytes
    int out_bytes_per_frame;            // 2 x channels
    std::atomic<int> out_running;       // 1 after StartOutput
    int64_t ticks_per_cycle;            // clock ticks per full ring cycle, 0 = unknown
    int64_t prev_query_ticks;           // clock at the previous space query
    int prev_play_pos;                  // play cursor at the previous space query
    double creation_time;               // seconds, wrapper clock
    std::atomic<uint32_t> underflows;
    std::atomic<double> samples_written;
    std::atomic<double> samples_played;
    // The device's fetch clock: frames fetched so far never run ahead of
    // (now - origin) x rate, and the least origin seen (over the current
    // and the previous second, so a slower device clock is followed) tells
    // how far ahead of the fetched count the device may be at any moment.
    int out_rate;                       // frames per second
    int64_t out_clock_freq;             // clock ticks per second, 0 = no clock
    int64_t played_frames;              // play cursor, frames since StartOutput (laps included)
    int64_t origin_cur, origin_prev;    // least origins (clock ticks) of this and the previous second
    int64_t origin_bucket_start;        // clock at the start of this second
    std::atomic<int> out_section;       // 1 while a writer holds the side for a sequence
    std::atomic<unsigned long> out_section_owner; // that writer's thread

    // Input side (same rule with in_busy).
    char in_name[DSW_NAME_SIZE];
    void *in_device;
    void *in_ring;
    int read_pos;                       // byte offset of the next unread byte
    int in_ring_size;
    int in_bytes_per_frame;
    std::atomic<int> in_running;
    std::atomic<double> samples_captured;
    std::atomic<double> samples_read;
    int prev_capture_pos;
    int prev_readable_pos;
    double in_sample_rate;
    double ring_duration;               // seconds the capture ring holds
    double start_time;                  // seconds, wrapper clock
    double prev_read_time;              // the reader's previous visit, for overflow counting
    std::atomic<uint32_t> overflows;

    // Device lists (EnumerateDevices, UI thread).
    DswDeviceEntry out_devices[DSW_MAX_DEVICES];
    int out_count;
    DswDeviceEntry in_devices[DSW_MAX_DEVICES];
    int in_count;

    // Error texts; read them with DSW_GetErrorText from any thread.
    char out_error[DSW_ERROR_TEXT_SIZE];
    char in_error[DSW_ERROR_TEXT_SIZE];

    std::atomic<int> out_busy;          // owner flags of the two sides
    std::atomic<int> in_busy;
    const AudioBackend *backend;        // null = the real platform (PortAudio, WAV files)
};

// Snapshot of the counters for the diagnostics report.
struct DswCounters {
    double samples_written, samples_played;
    uint32_t underflows;
    double samples_read, samples_captured;
    uint32_t overflows;
};

// The program's one wrapper (the DSP thread and the keyer's sidetone use it).
extern DswContext g_Dsw;

// --- set-up (user-interface thread) ---
// Clears the whole record (call it while both sides are closed); creation
// and start time = now. Returns 1.
int DSW_Init(DswContext *dsw);
// Replaces the platform operations (tests, benchmarks); call after DSW_Init,
// before opening. Null restores the real platform.
void DSW_SetBackend(DswContext *dsw, const AudioBackend *backend);
// Lists output then input devices, each list followed by DSW_FILE_ENTRY.
// Returns 1 if at least one real device of either kind was found.
int EnumerateDevices(DswContext *dsw);
// Releases the platform's audio library at shutdown (after Close*).
void DSW_Exit();
// 1 when the last device list of that side (DSW_SIDE_*) has an entry of
// exactly that name.
int DSW_HasDevice(const DswContext *dsw, int side, const char *name);

// --- output side ---
// Stores the name, finds it in the output list (or opens "file:PATH") and
// creates the device. Fails with "OpenOutput: Device not found"; a file that
// cannot be created gives "OpenOutput: " and the reason. "None" or an empty
// name fails without a text: the direction stays unused.
int OpenOutput(DswContext *dsw, const char *device_name);
int InitBuffer(DswContext *dsw, int sample_rate, int channels, int ring_bytes);
int StartOutput(DswContext *dsw);
int StopOutput(DswContext *dsw);
int CloseOutput(DswContext *dsw);
// DSP or keyer thread: free bytes at the write position (counts and repairs
// underflows), copy a block in (never more than the space allowed), fill all
// free space with zeros.
int QueryOutputSpace(DswContext *dsw, int *free_bytes);
int WriteBlock(DswContext *dsw, const void *data, int n_bytes);
int WriteSilence(DswContext *dsw);

// DSP or keyer thread: hold the output side for a sequence of the block
// operations above and below (check, query, write), so that the other
// writer cannot write in between. Never waits: returns 0 when the other
// writer holds the side (try again on the next pass) or no output ring
// exists. Every successful Begin needs its End on the same thread.
int DSW_BeginOutput(DswContext *dsw);
void DSW_EndOutput(DswContext *dsw);

// Where the writer stands against the device, from one cursor query (which
// counts and repairs underflows as QueryOutputSpace does).
struct DswOutputTiming {
    int free_bytes;     // what QueryOutputSpace returns
    int queued_frames;  // written but not yet fetched by the device
    int gap_frames;     // the device's block in flight (play to write cursor)
    int clock_lead_frames; // how far the device's fetch clock may be ahead of what it fetched
};
// DSP or keyer thread. The device fetches no frame before the fetch clock
// reaches it: a frame written clock_lead_frames + d beyond the fetched
// position (write position - queued_frames) is fetched no sooner than d
// frame times from now.
int DSW_QueryOutputTiming(DswContext *dsw, DswOutputTiming *timing);
// DSP or keyer thread: moves the write position back by up to frames, never
// into what the device already fetched; returns the frames moved back. The
// frames there are rewritten by the next WriteBlock (a writer that renders
// ahead of time corrects what it wrote, a new writer drops the old one's queue).
int DSW_RewindOutput(DswContext *dsw, int frames);
// DSP or keyer thread: zeros the free space ahead of the write position
// without moving it, so a writer that stops leaves silence, not the stale
// ring, for the device to play; only the frames from skip_frames to
// skip_frames + frames beyond the write position (what is not zero yet),
// cut at the free space. Returns the frames zeroed (0 also on failure).
int DSW_ClearAhead(DswContext *dsw, int skip_frames, int frames);
// DSP or keyer thread, when the writer has stopped for longer than it wrote
// ahead: zeros the whole ring but the device's block in flight and moves the
// write position to the device's write cursor. (Playback that overtook the
// writer by less than a ring looks like a full ring to the cursors, so
// ClearAhead would then find almost no room.)
int DSW_SilenceOutput(DswContext *dsw);
// Platform status word of the ring (DSW_STATUS_*), or the invalid-parameter
// code (negative) when the output is not open.
int32_t GetOutputStatus(DswContext *dsw);
#define DSW_STATUS_PLAYING 0x1
#define DSW_STATUS_LOOPING 0x4
// 1 while the output is started (blocks may be written).
int DSW_IsOutputOpen(const DswContext *dsw);

// --- input side ---
// Like OpenOutput; a WAV file that is not 48 kHz 16-bit mono PCM (or is
// broken) fails with "OpenInput: PATH: " and the reason.
int OpenInput(DswContext *dsw, const char *device_name);
int CreateCaptureBuffer(DswContext *dsw, int sample_rate, int channels, int ring_bytes);
int StartInput(DswContext *dsw);
int StopInput(DswContext *dsw);
int CloseInput(DswContext *dsw);
// DSP thread: bytes ready at the read position; copy exactly n_bytes (a
// multiple of the frame size, at most what was ready) and advance.
int DSW_QueryInputFilled(DswContext *dsw, int *filled_bytes);
int DSW_ReadBlock(DswContext *dsw, void *dest, int n_bytes);
// 1 while capture is started.
int DSW_IsInputOpen(const DswContext *dsw);

// --- texts and counters (any thread) ---
// Short text for a platform result code: "" for success, "???" if unknown.
const char *ErrorText(int32_t code);
// Copies one side's error text (DSW_SIDE_*) into dst (size bytes, cut and
// terminated). Waits while that side's owner flag is held; not for the
// real-time threads.
void DSW_GetErrorText(DswContext *dsw, int side, char *dst, size_t size);
void DSW_GetCounters(const DswContext *dsw, DswCounters *out);
