// Audio device wrapper: ring positions, underflow and overflow detection,
// error texts. The platform (audio_device.h) only moves bytes and reports
// cursors; everything the rest of the program relies on is decided here.
#include "audio/dsw.h"

// Turns a platform backend's raw ring cursors into counted, bounds-aware playback and capture on
// one DswContext. A side is brought up in order: open the device, create the ring, start it;
// playback blocks and capture reads are refused until the running flag is set, and closing clears
// that flag before the ring is released. While playing, a caller asks for the space or the timing,
// then writes at write_pos; capture asks for the filled bytes, then reads at read_pos. Each side
// has a busy flag guarding its handles, positions and error text, and a thread may hold the output
// flag across several operations with DSW_BeginOutput and DSW_EndOutput. The sample counters are
// atomics, so a report can read them without taking a side.
DswContext g_Dsw;

#include "platform/audio_device.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <ctime>
#include <new>
#include <strings.h>

#define DSW_STOP_WAIT_MS 50   // lets a thread in the middle of a block operation finish it
#define DSW_BUSY_WAIT_MS 1    // poll interval of the user-interface thread waiting for a side

// ---- helpers ----

static const AudioBackend *Backend(const DswContext *dsw)
{
    // A null backend selects the platform's own, so a context works without DSW_SetBackend.
    return dsw->backend ? dsw->backend : AudioDev_Platform();
}

static double Now(const DswContext *dsw)
{
    // Seconds on the backend's clock. A frequency of zero or less gives a constant 0.0, so
    // differences between two readings are then 0 and no overflow is ever counted from them.
    const AudioBackend *b = Backend(dsw);
    int64_t f = b->clock_frequency();
    return f > 0 ? (double)b->clock_ticks() / (double)f : 0.0;
}

static void SleepMs(int ms)
{
    // 50 ms becomes 0 s and 50,000,000 ns. When a signal interrupts the sleep, nanosleep stores
    // the remaining time in ts, so the loop sleeps just the rest and not the full time again.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Owner flag of one side: the real-time threads try once, the user-interface
// thread waits.
static int TryEnter(std::atomic<int> &busy)
{
    // The acquire here pairs with the release in Leave: whoever gets the flag sees the positions,
    // handles and texts the previous holder wrote.
    int expected = 0;
    return busy.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

static void Enter(std::atomic<int> &busy)
{
    // The flag is not recursive and the section owner is not checked here. A thread that already
    // holds the side, for example after DSW_BeginOutput, would wait for itself forever.
    while (!TryEnter(busy))
        SleepMs(DSW_BUSY_WAIT_MS);
}

static void Leave(std::atomic<int> &busy) { busy.store(0, std::memory_order_release); }

static unsigned long ThisThread() { return (unsigned long)pthread_self(); }

// Entry of an output block operation: inside the caller's own section the
// side is held already; otherwise it is taken for this one operation.
// Returns 0 (busy) or 1; *own tells whether Leave is due.
static int EnterOutputOp(DswContext *dsw, int *own)
{
    // The acquire load pairs with the release store in DSW_BeginOutput, so a set section flag
    // guarantees that the owner id is readable. Another thread's id does not match, and that
    // thread falls through to the single try below, which fails while the section lasts.
    if (dsw->out_section.load(std::memory_order_acquire) &&
        dsw->out_section_owner.load(std::memory_order_relaxed) == ThisThread()) {
        *own = 0;
        return 1;
    }
    if (!TryEnter(dsw->out_busy))
        return 0;
    *own = 1;
    return 1;
}

static void LeaveOutputOp(DswContext *dsw, int own)
{
    if (own)
        Leave(dsw->out_busy);
}

static int Mod(int64_t v, int size)
{
    // C++ remainders keep the sign of the dividend, so a negative difference needs one ring added:
    // Mod(-100, 4096) is -100 + 4096 = 3996. The size must not be zero; the callers check for a
    // usable ring first.
    int64_t r = v % size;
    return (int)(r < 0 ? r + size : r);
}

static void AddDouble(std::atomic<double> &a, double v)
{
    // A separate load and store, not one atomic step: no addition is lost because the callers hold
    // the side while they add. The atomic type serves readers that do not hold it, such as
    // DSW_GetCounters.
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

static void CopyText(char *dst, size_t size, const char *src)
{
    // snprintf cuts a text that is too long and still terminates it.
    snprintf(dst, size, "%s", src);
}

// A failing platform step overwrites the side's text.
static void PlatformText(char *err, const char *label, int32_t code)
{
    snprintf(err, DSW_ERROR_TEXT_SIZE, "%s:%d", label, (int)code);
}

// A usage text only fills an empty text, so the first one stays.
static void UsageText(char *err, const char *text)
{
    if (err[0] == 0)
        CopyText(err, DSW_ERROR_TEXT_SIZE, text);
}

static int IsNoDevice(const char *name)
{
    // An empty name and the no-device name in any letter case both count as a choice of no device,
    // not as an error.
    return name[0] == 0 || strcasecmp(name, DSW_NO_DEVICE) == 0;
}

static const DswDeviceEntry *FindEntry(const DswDeviceEntry *list, int count, const char *name)
{
    // The comparison is exact, unlike the one for the no-device name, and the first match wins: of
    // two devices with the same description the second cannot be reached.
    for (int i = 0; i < count; i++)
        if (strcmp(list[i].description, name) == 0)
            return &list[i];
    return nullptr;
}

// Finds and creates the device of one direction; the caller holds the side.
static int OpenDevice(DswContext *dsw, int direction, const char *name, void **device, char *err)
{
    const char *op = direction == AUDIODEV_OUTPUT ? "OpenOutput" : "OpenInput";
    const AudioBackend *b = Backend(dsw);
    const size_t prefix_len = strlen(DSW_FILE_PREFIX);
    const uint8_t *id = nullptr;
    const char *path = nullptr;

    if (strncmp(name, DSW_FILE_PREFIX, prefix_len) == 0) {
        // Any path is accepted; the list entry only names the kind.
        path = name + prefix_len;
        // A bare prefix has no path, and the list entry itself is a label, so both are refused
        // before the backend is asked to create anything.
        if (path[0] == 0 || strcmp(name, DSW_FILE_ENTRY) == 0) {
            snprintf(err, DSW_ERROR_TEXT_SIZE, "%s: Device not found", op);
            return 0;
        }
    } else {
        // The lists come from EnumerateDevices; before it has run, a device name cannot be found
        // here.
        const DswDeviceEntry *e =
            direction == AUDIODEV_OUTPUT ? FindEntry(dsw->out_devices, dsw->out_count, name)
                                         : FindEntry(dsw->in_devices, dsw->in_count, name);
        if (!e) {
            snprintf(err, DSW_ERROR_TEXT_SIZE, "%s: Device not found", op);
            return 0;
        }
        // The first four bytes alone decide whether the entry has an id. They are copied out
        // because a byte array need not be aligned for a 32-bit read.
        uint32_t first;
        memcpy(&first, e->id, sizeof first);
        id = first != 0 ? e->id : nullptr; // zero = the system's default device
    }

    char detail[AUDIODEV_DETAIL_SIZE] = "";
    void *dev = nullptr;
    // Exactly one of id and path can be non-null; both null asks for the default device. The
    // result goes to a local, so the caller's handle stays untouched on failure.
    int32_t rc = b->create(direction, id, path, &dev, detail, sizeof detail);
    // Success without a handle is treated as a failure too and reported with the generic code. The
    // backend's own wording, when it supplies any, is preferred to the bare number.
    if (rc != AUDIODEV_OK || !dev) {
        if (detail[0])
            snprintf(err, DSW_ERROR_TEXT_SIZE, "%s: %s", op, detail);
        else
            PlatformText(err, op, rc != AUDIODEV_OK ? rc : AUDIODEV_ERR_GENERIC);
        return 0;
    }
    *device = dev;
    return 1;
}

// ---- set-up ----

int DSW_Init(DswContext *dsw)
{
    // Rebuilding the object in place brings every member back to its initial value. A backend
    // chosen earlier does not survive this, so DSW_SetBackend has to follow DSW_Init, and the two
    // times below come from the default clock.
    dsw->~DswContext();
    new (dsw) DswContext();
    double now = Now(dsw);
    dsw->creation_time = now;
    dsw->start_time = now;
    return 1;
}

// Rings and devices are handed to whichever backend is current, so it may change only while both
// sides are closed; otherwise one backend would receive handles made by another.
void DSW_SetBackend(DswContext *dsw, const AudioBackend *backend) { dsw->backend = backend; }

// Carries one direction's list and count through the backend's untyped user pointer, so AddDevice
// can serve both directions.
struct EnumState {
    DswDeviceEntry *list;
    int *count;
};

// Returns nonzero while a further entry fits and 0 once the list is full; the check at the top
// also holds if the backend calls again after a 0. A null id is stored as zeros, which OpenDevice
// later passes on as the default device.
static int AddDevice(void *user, const char *name, const uint8_t id[AUDIODEV_ID_SIZE])
{
    EnumState *st = (EnumState *)user;
    // The last entry is kept for the file kind.
    if (*st->count >= DSW_MAX_DEVICES - 1)
        return 0;
    DswDeviceEntry *e = &st->list[*st->count];
    CopyText(e->description, sizeof e->description, name);
    if (id)
        memcpy(e->id, id, DSW_DEVICE_ID_SIZE);
    else
        memset(e->id, 0, DSW_DEVICE_ID_SIZE);
    (*st->count)++;
    return *st->count < DSW_MAX_DEVICES - 1;
}

static void AddFileEntry(DswDeviceEntry *list, int *count)
{
    // Needs no bounds check because AddDevice stops one entry short of the array's end.
    DswDeviceEntry *e = &list[*count];
    CopyText(e->description, sizeof e->description, DSW_FILE_ENTRY);
    memset(e->id, 0, DSW_DEVICE_ID_SIZE);
    (*count)++;
}

int EnumerateDevices(DswContext *dsw)
{
    const AudioBackend *b = Backend(dsw);
    // Both counts restart at zero, so a repeated call rebuilds the lists instead of appending to
    // them.
    dsw->out_count = 0;
    dsw->in_count = 0;
    EnumState out = {dsw->out_devices, &dsw->out_count};
    b->enumerate(AUDIODEV_OUTPUT, AddDevice, &out);
    // The count is taken before the file entry is added, so the result speaks of real devices
    // alone. With two outputs and one input the lists end up with 3 and 2 entries, while real is
    // 3; with no hardware the file entries are still there but the result is 0.
    int real = dsw->out_count;
    AddFileEntry(dsw->out_devices, &dsw->out_count);
    EnumState in = {dsw->in_devices, &dsw->in_count};
    b->enumerate(AUDIODEV_INPUT, AddDevice, &in);
    real += dsw->in_count;
    AddFileEntry(dsw->in_devices, &dsw->in_count);
    return real > 0;
}

void DSW_Exit() { AudioDev_Shutdown(); }

int DSW_HasDevice(const DswContext *dsw, int side, const char *name)
{
    return side == DSW_SIDE_OUTPUT ? FindEntry(dsw->out_devices, dsw->out_count, name) != nullptr
                                   : FindEntry(dsw->in_devices, dsw->in_count, name) != nullptr;
}

// ---- output side ----

// Releases ring and device; the caller holds the side and cleared running.
static void ReleaseOutput(DswContext *dsw)
{
    const AudioBackend *b = Backend(dsw);
    // The ring was created from the device, so it is stopped and released first. Clearing both
    // pointers makes a second call do nothing.
    if (dsw->out_ring) {
        b->stop(dsw->out_ring);
        b->release_ring(dsw->out_ring);
        dsw->out_ring = nullptr;
    }
    if (dsw->out_device) {
        b->release_device(dsw->out_device);
        dsw->out_device = nullptr;
    }
}

int OpenOutput(DswContext *dsw, const char *device_name)
{
    if (!dsw || !device_name)
        return 0;
    // Closing happens before the side is taken because CloseOutput takes it itself; called with
    // the side held it would never return.
    if (dsw->out_device)
        CloseOutput(dsw);
    Enter(dsw->out_busy);
    // The name is stored whether or not the open succeeds. A no-device name returns 0 and leaves
    // the error text alone, so a caller tells that case from a failure by the name.
    CopyText(dsw->out_name, sizeof dsw->out_name, device_name);
    int ok = 0;
    if (!IsNoDevice(device_name))
        ok = OpenDevice(dsw, AUDIODEV_OUTPUT, device_name, &dsw->out_device, dsw->out_error);
    Leave(dsw->out_busy);
    return ok;
}

int InitBuffer(DswContext *dsw, int sample_rate, int channels, int ring_bytes)
{
    if (!dsw)
        return 0;
    Enter(dsw->out_busy);
    if (!dsw->out_device) {
        UsageText(dsw->out_error, "InitBuffer called but Output not open");
        Leave(dsw->out_busy);
        return 0;
    }
    const AudioBackend *b = Backend(dsw);
    if (dsw->out_ring) { // a second InitBuffer replaces the ring
        // The running flag goes down before the old ring is released, so a failure further on
        // leaves a side that refuses block operations.
        dsw->out_running.store(0, std::memory_order_relaxed);
        b->stop(dsw->out_ring);
        b->release_ring(dsw->out_ring);
        dsw->out_ring = nullptr;
    }
    dsw->out_ring_size = ring_bytes;
    dsw->out_running.store(0, std::memory_order_relaxed);
    dsw->underflows.store(0, std::memory_order_relaxed);
    dsw->samples_written.store(0, std::memory_order_relaxed);
    // Samples are 16 bits, so a frame is two bytes per channel: 2 for mono, 4 for stereo.
    dsw->out_bytes_per_frame = 2 * channels;
    dsw->creation_time = Now(dsw);
    dsw->write_pos = 0;

    int ok = 0;
    void *ring = nullptr;
    // Preset for the parameter check below, which fails without calling the backend and so has no
    // code of its own. A ring must hold whole frames, or a block could wrap in the middle of one.
    int32_t rc = AUDIODEV_ERR_INVALIDPARAM;
    int play = 0, write = 0;
    if (sample_rate <= 0 || channels <= 0 || ring_bytes <= 0 || ring_bytes % (2 * channels) != 0) {
        PlatformText(dsw->out_error, "CreateSoundBuffer", rc);
    } else if ((rc = b->create_ring(dsw->out_device, sample_rate, channels, ring_bytes, &ring)) !=
               AUDIODEV_OK) {
        // From here each step runs only if the one before succeeded. The null data write fills the
        // new ring with silence, so starting it does not play whatever the memory held.
        PlatformText(dsw->out_error, "CreateSoundBuffer", rc);
    } else if ((rc = b->write(ring, 0, nullptr, ring_bytes)) != AUDIODEV_OK) {
        PlatformText(dsw->out_error, "LockBuffer", rc);
    } else if ((rc = b->get_position(ring, &play, &write)) != AUDIODEV_OK) {
        PlatformText(dsw->out_error, "GetCurrentPosition", rc);
    } else {
        int64_t freq = b->clock_frequency();
        int64_t frames = ring_bytes / (2 * channels);
        // Clock ticks for one trip round the ring, multiplied before dividing to keep precision: a
        // nanosecond clock, 2048 frames and 48000 Hz give 42,666,666. Zero means no usable clock
        // and switches off the lap detection in OutputSpace.
        dsw->ticks_per_cycle = freq > 0 ? freq * frames / sample_rate : 0;
        dsw->out_rate = sample_rate;
        dsw->out_clock_freq = freq > 0 ? freq : 0;
        // Writing begins at the device's write cursor, and the counter starts at the same offset:
        // a cursor at byte 512 in a mono ring gives 256 samples.
        dsw->write_pos = Mod(write, ring_bytes);
        dsw->samples_written.store((double)(dsw->write_pos / dsw->out_bytes_per_frame),
                                   std::memory_order_relaxed);
        // The context receives the ring only when every step has succeeded; after a failure the
        // local handle is released below and the side keeps no ring.
        dsw->out_ring = ring;
        ok = 1;
    }
    if (!ok && ring)
        b->release_ring(ring);
    Leave(dsw->out_busy);
    return ok;
}

int StartOutput(DswContext *dsw)
{
    if (!dsw)
        return 0;
    Enter(dsw->out_busy);
    if (!dsw->out_device || !dsw->out_ring) {
        UsageText(dsw->out_error, "StartOutput called but Output not open");
        Leave(dsw->out_busy);
        return 0;
    }
    const AudioBackend *b = Backend(dsw);
    // All of the playback history is reset before the device starts, so the first query measures
    // from this start and not from an earlier run.
    dsw->prev_query_ticks = b->clock_ticks();
    dsw->prev_play_pos = 0;
    dsw->samples_played.store(0, std::memory_order_relaxed);
    dsw->played_frames = 0;
    // The largest value stands for no origin seen yet, so the first query's origin becomes the
    // minimum and its clock lead is 0.
    dsw->origin_cur = dsw->origin_prev = INT64_MAX;
    dsw->origin_bucket_start = dsw->prev_query_ticks;
    int ok = 0;
    int32_t rc;
    // Play must begin at byte 0 because prev_play_pos was just set to 0; any other start would be
    // counted as played samples by the first query.
    if ((rc = b->set_position(dsw->out_ring, 0)) != AUDIODEV_OK) {
        PlatformText(dsw->out_error, "SetCurrentPosition", rc);
    } else if ((rc = b->start(dsw->out_ring)) != AUDIODEV_OK) {
        PlatformText(dsw->out_error, "Play", rc);
    } else {
        // Set last: until then OutputUsable turns block operations away.
        dsw->out_running.store(1, std::memory_order_relaxed);
        ok = 1;
    }
    Leave(dsw->out_busy);
    return ok;
}

// A device that goes on playing while it is being stopped loops over the
// ring: zeros there end the output in silence instead of a stale repeat.
static void SilenceRing(DswContext *dsw)
{
    // Takes the side itself, so the callers invoke it before their own Enter. A failed write is
    // ignored, as stopping goes on regardless.
    Enter(dsw->out_busy);
    if (dsw->out_ring && dsw->out_ring_size > 0)
        Backend(dsw)->write(dsw->out_ring, 0, nullptr, dsw->out_ring_size);
    Leave(dsw->out_busy);
}

int StopOutput(DswContext *dsw)
{
    if (!dsw)
        return 0;
    // The order matters: silence goes in first, then the flag is cleared so that new block
    // operations are refused, and the wait follows before the device is stopped. The exchange
    // makes a repeated stop skip the wait.
    if (dsw->out_running.load(std::memory_order_relaxed))
        SilenceRing(dsw);
    if (dsw->out_running.exchange(0, std::memory_order_relaxed))
        SleepMs(DSW_STOP_WAIT_MS);
    Enter(dsw->out_busy);
    int ok = 0;
    if (dsw->out_ring) {
        int32_t rc = Backend(dsw)->stop(dsw->out_ring);
        if (rc != AUDIODEV_OK)
            PlatformText(dsw->out_error, "Stop", rc);
        // Without a ring the result stays 0, so stopping a side that was never set up reports
        // failure, unlike CloseOutput.
        ok = rc == AUDIODEV_OK;
    }
    Leave(dsw->out_busy);
    return ok;
}

int CloseOutput(DswContext *dsw)
{
    if (!dsw)
        return 0;
    // Same sequence as in StopOutput, but the result is 1 even when nothing was open.
    if (dsw->out_running.load(std::memory_order_relaxed))
        SilenceRing(dsw);
    if (dsw->out_running.exchange(0, std::memory_order_relaxed))
        SleepMs(DSW_STOP_WAIT_MS);
    Enter(dsw->out_busy);
    ReleaseOutput(dsw);
    Leave(dsw->out_busy);
    return 1;
}

// Fetch-clock bookkeeping of one cursor query: fetched frames so far, and
// how far the device's clock may be ahead of them (frames).
static int ClockLead(DswContext *dsw, int64_t now, int64_t fetched)
{
    const int64_t freq = dsw->out_clock_freq;
    const int64_t rate = dsw->out_rate;
    if (freq <= 0 || rate <= 0)
        return 0;
    // The clock time at which the device would have fetched this much,
    // playing from then on at the nominal rate (split so that hours of
    // frames times a nanosecond clock cannot overflow).
    const int64_t origin = now - (fetched / rate) * freq - (fetched % rate) * freq / rate;
    // The minimum is kept in two buckets of at least one second each. The older one is dropped at
    // each change, so an old extreme expires and the estimate can follow a device whose rate
    // differs slightly from the clock's.
    if (now - dsw->origin_bucket_start >= freq) {
        dsw->origin_prev = dsw->origin_cur;
        dsw->origin_cur = origin;
        dsw->origin_bucket_start = now;
    } else if (origin < dsw->origin_cur) {
        dsw->origin_cur = origin;
    }
    int64_t least = dsw->origin_cur < dsw->origin_prev ? dsw->origin_cur : dsw->origin_prev;
    // The current bucket has just taken in origin, so least is never above it and lead cannot be
    // negative. An origin 10 ms later than the smallest gives 480 frames at 48000 Hz.
    int64_t lead = (origin - least) * rate / freq;
    return lead > INT_MAX ? INT_MAX : (int)lead;
}

// The space query proper; the caller holds the side and checked the state.
static int OutputSpace(DswContext *dsw, int *free_bytes, DswOutputTiming *timing = nullptr)
{
    const AudioBackend *b = Backend(dsw);
    int P = 0, W = 0;
    int32_t rc = b->get_position(dsw->out_ring, &P, &W);
    if (rc != AUDIODEV_OK) {
        PlatformText(dsw->out_error, "GetCurrentPosition", rc);
        return 0;
    }
    const int size = dsw->out_ring_size;
    // The device may be reading the bytes between the play and write cursor.
    const int gap = Mod((int64_t)W - P, size);

    int64_t laps = 0;
    // The cursors show movement within one ring only: from byte 3072 to 1024 in a 4096-byte ring
    // is 2048 bytes, with any whole laps unseen.
    int64_t dP = Mod((int64_t)P - dsw->prev_play_pos, size);
    dsw->prev_play_pos = P;
    if (dsw->ticks_per_cycle > 0) {
        // More time than one ring cycle since the last look: the cursors alone
        // cannot show how often playback went round, the clock can.
        int64_t now = b->clock_ticks();
        int64_t dt = now - dsw->prev_query_ticks;
        dsw->prev_query_ticks = now;
        if (dt < 0)
            dt = 0;
        const int64_t tpc = dsw->ticks_per_cycle;
        // Bytes that should have played in dt, with whole cycles split off so the product stays
        // small. For 100 ms with 42,666,666 ticks per cycle and 4096 bytes this is 2 * 4096 + 1408
        // = 9600.
        int64_t expected = (dt / tpc) * size + (dt % tpc) * size / tpc;
        // Integer division keeps complete rings alone, so small differences between clock and
        // cursor do not count as laps. With 9600 bytes expected and a cursor movement of 1408,
        // laps is 2.
        laps = (expected - dP) / size;
        if (laps > 0)
            dP += laps * size;
        else
            laps = 0;
    }
    AddDouble(dsw->samples_played, (double)(dP / dsw->out_bytes_per_frame));
    // A second, integer total for the fetch clock, which restarts with each StartOutput.
    dsw->played_frames += dP / dsw->out_bytes_per_frame;

    // Every lap that playback made unseen adds a ring to the distance from
    // the writer, wherever the cursors stand, so F then exceeds what is possible.
    int64_t free_space = Mod((int64_t)P - dsw->write_pos, size) + laps * size;
    // The most that can be free is the ring without the gap. In a 4096-byte ring with P 1000 and W
    // 1400 that is 3696: a write position of 1400 gives exactly 3696, an empty queue, while 1200
    // gives 3896 and lies inside the gap.
    if (laps > 0 || free_space > size - gap) {
        // The write position lies in the region being played, or playback
        // lapped the writer: restart writing at the device's write cursor.
        if (dsw->out_running.load(std::memory_order_relaxed))
            dsw->underflows.store(dsw->underflows.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
        dsw->write_pos = Mod(W, size);
        free_space = size - gap;
    }
    *free_bytes = (int)free_space;
    // Every query, whoever makes it, teaches the fetch clock.
    const int bpf = dsw->out_bytes_per_frame;
    // Bytes up to the write cursor may already be with the device, so the gap is added to the
    // played frames to get what has been fetched.
    const int clock_lead = ClockLead(dsw, b->clock_ticks(), dsw->played_frames + gap / bpf);
    if (timing) {
        timing->free_bytes = (int)free_space;
        // Measured from the write cursor, not the play cursor, so it leaves out the gap; right
        // after an underflow repair it is 0.
        timing->queued_frames = Mod((int64_t)dsw->write_pos - W, size) / bpf;
        timing->gap_frames = gap / bpf;
        timing->clock_lead_frames = clock_lead;
    }
    return 1;
}

// Checks shared by the three block operations; returns 1 when the ring may be used.
static int OutputUsable(DswContext *dsw, const char *usage)
{
    // A missing device fails without a text, since running without one is a valid choice; a device
    // whose ring is missing or stopped is a usage error. The caller must hold the side.
    if (!dsw->out_device)
        return 0;
    if (!dsw->out_ring || !dsw->out_running.load(std::memory_order_relaxed) ||
        dsw->out_ring_size <= 0 || dsw->out_bytes_per_frame <= 0) {
        UsageText(dsw->out_error, usage);
        return 0;
    }
    return 1;
}

int QueryOutputSpace(DswContext *dsw, int *free_bytes)
{
    int own = 0;
    if (!dsw || !free_bytes || !EnterOutputOp(dsw, &own))
        return 0;
    // The state check has to come first because OutputSpace uses the ring unchecked. On a result
    // of 0, which also covers a busy side, free_bytes holds nothing to rely on.
    int ok = OutputUsable(dsw, "QueryOutputSpace called but Output not open") &&
             OutputSpace(dsw, free_bytes);
    LeaveOutputOp(dsw, own);
    return ok;
}

int DSW_QueryOutputTiming(DswContext *dsw, DswOutputTiming *timing)
{
    int own = 0;
    if (!dsw || !timing || !EnterOutputOp(dsw, &own))
        return 0;
    int free_bytes = 0;
    // The same query as in QueryOutputSpace, side effects included: it can count an underflow and
    // move the write position.
    int ok = OutputUsable(dsw, "QueryOutputSpace called but Output not open") &&
             OutputSpace(dsw, &free_bytes, timing);
    LeaveOutputOp(dsw, own);
    return ok;
}

int DSW_RewindOutput(DswContext *dsw, int frames)
{
    int own = 0;
    if (!dsw || frames <= 0 || !EnterOutputOp(dsw, &own))
        return 0;
    // The result is the number of frames really taken back, from 0 up to the request, and the
    // caller has to continue from that. The old samples stay in the ring and will play unless they
    // are overwritten.
    int moved = 0;
    if (OutputUsable(dsw, "QueryOutputSpace called but Output not open")) {
        int P = 0, W = 0;
        int32_t rc = Backend(dsw)->get_position(dsw->out_ring, &P, &W);
        if (rc != AUDIODEV_OK) {
            PlatformText(dsw->out_error, "GetCurrentPosition", rc);
        } else {
            const int bpf = dsw->out_bytes_per_frame;
            const int size = dsw->out_ring_size;
            const int gap = Mod((int64_t)W - P, size);
            // With 4096 bytes, P 1000 and W 1400, a write position of 1200 yields 3896 queued
            // bytes, more than the possible 3696, so nothing is moved.
            const int queued = Mod((int64_t)dsw->write_pos - W, size);
            // A write position inside the block in flight is an underflow for
            // the next query to repair, not a queue to take back.
            if (queued <= size - gap) {
                // Limiting the step to what is queued keeps the write position from passing behind
                // the device's write cursor: with 960 bytes queued in mono, a request for 600
                // frames moves 480.
                moved = frames < queued / bpf ? frames : queued / bpf;
                dsw->write_pos = Mod((int64_t)dsw->write_pos - (int64_t)moved * bpf, size);
                // The frames taken back are uncounted, so writing them again does not count them
                // twice.
                AddDouble(dsw->samples_written, -(double)moved);
            }
        }
    }
    LeaveOutputOp(dsw, own);
    return moved;
}

// Zeros free space ahead of the write position: all of it and counted as
// written (advance, WriteSilence), or the bytes from skip to skip + limit
// with the position left where it is (DSW_ClearAhead). Returns 1 on success
// and the bytes zeroed in *zeroed.
static int ZeroFreeSpace(DswContext *dsw, int advance, int skip, int limit, int *zeroed)
{
    *zeroed = 0;
    int own = 0;
    if (!dsw || !EnterOutputOp(dsw, &own))
        return 0;
    int ok = 0;
    int free_bytes = 0;
    if (OutputUsable(dsw, "QueryOutputSpace called but Output not open") &&
        OutputSpace(dsw, &free_bytes)) {
        int n = free_bytes - skip;
        if (n > limit)
            n = limit;
        int32_t rc = n > 0 ? Backend(dsw)->write(dsw->out_ring, Mod((int64_t)dsw->write_pos + skip, dsw->out_ring_size),
                                                 nullptr, n)
                           : AUDIODEV_OK;
        if (rc != AUDIODEV_OK) {
            PlatformText(dsw->out_error, "LockOutputBuffer", rc);
        } else {
            if (advance && n > 0) {
                dsw->write_pos = Mod((int64_t)dsw->write_pos + n, dsw->out_ring_size);
                AddDouble(dsw->samples_written, (double)(n / dsw->out_bytes_per_frame));
            }
            *zeroed = n > 0 ? n : 0;
            ok = 1;
        }
    }
    LeaveOutputOp(dsw, own);
    return ok;
}

int DSW_ClearAhead(DswContext *dsw, int skip_frames, int frames)
{
    if (!dsw || skip_frames < 0 || frames <= 0)
        return 0;
    const int bpf = dsw->out_bytes_per_frame > 0 ? dsw->out_bytes_per_frame : 2;
    int zeroed = 0;
    ZeroFreeSpace(dsw, 0, skip_frames * bpf, frames * bpf, &zeroed);
    return zeroed / bpf;
}

int DSW_SilenceOutput(DswContext *dsw)
{
    int own = 0;
    if (!dsw || !EnterOutputOp(dsw, &own))
        return 0;
    int ok = 0;
    // No space query: playback past the stopped writer is what is being
    // repaired here, not an underflow to count.
    if (OutputUsable(dsw, "QueryOutputSpace called but Output not open")) {
        int P = 0, W = 0;
        int32_t rc = Backend(dsw)->get_position(dsw->out_ring, &P, &W);
        if (rc == AUDIODEV_OK) {
            const int size = dsw->out_ring_size;
            const int gap = Mod((int64_t)W - P, size);
            // Everything except the gap is zeroed, starting at the write cursor: with 4096 bytes,
            // P 1000 and W 1400, that is 3696 bytes from 1400, wrapping round to 1000. Queued
            // samples are lost on purpose.
            rc = Backend(dsw)->write(dsw->out_ring, Mod(W, size), nullptr, size - gap);
        }
        if (rc != AUDIODEV_OK) {
            PlatformText(dsw->out_error, "LockOutputBuffer", rc);
        } else {
            // The next block follows directly on what the device is already holding. The position
            // moves only if the zeros were written.
            dsw->write_pos = Mod(W, dsw->out_ring_size);
            ok = 1;
        }
    }
    LeaveOutputOp(dsw, own);
    return ok;
}

int DSW_BeginOutput(DswContext *dsw)
{
    // On success the side stays held after the return, so the same thread must call DSW_EndOutput.
    // After a 0 it must not, because that would release a side held by someone else.
    if (!dsw || !TryEnter(dsw->out_busy))
        return 0;
    if (!dsw->out_ring || !dsw->out_running.load(std::memory_order_relaxed)) {
        Leave(dsw->out_busy);
        return 0;
    }
    // The owner is stored before the flag is released; in the other order a thread could see the
    // section open and compare against a stale id.
    dsw->out_section_owner.store(ThisThread(), std::memory_order_relaxed);
    dsw->out_section.store(1, std::memory_order_release);
    return 1;
}

void DSW_EndOutput(DswContext *dsw)
{
    if (!dsw)
        return;
    // The section marks are cleared while the side is still held. After Leave another thread may
    // open its own section, and late stores would wipe out its marks.
    dsw->out_section.store(0, std::memory_order_relaxed);
    dsw->out_section_owner.store(0, std::memory_order_relaxed);
    Leave(dsw->out_busy);
}

int WriteBlock(DswContext *dsw, const void *data, int n_bytes)
{
    int own = 0;
    if (!dsw || !EnterOutputOp(dsw, &own))
        return 0;
    int ok = 0;
    if (OutputUsable(dsw, "WriteBlock called but Output not open")) {
        // An empty block is a success that changes nothing; a negative size fails without a text.
        if (n_bytes <= 0) {
            ok = n_bytes == 0;
        } else {
            // The size is not compared with the free space here. The caller limits it to the
            // result of a query, or the block would run over samples still waiting to play.
            int32_t rc = data ? Backend(dsw)->write(dsw->out_ring, dsw->write_pos, data, n_bytes)
                              : AUDIODEV_ERR_INVALIDPARAM;
            if (rc != AUDIODEV_OK) {
                PlatformText(dsw->out_error, "LockOutputBuffer", rc);
            } else {
                // Position and counter advance after a successful write alone, so a failed block
                // can be tried again at the same place.
                dsw->write_pos = Mod((int64_t)dsw->write_pos + n_bytes, dsw->out_ring_size);
                AddDouble(dsw->samples_written, (double)(n_bytes / dsw->out_bytes_per_frame));
                ok = 1;
            }
        }
    }
    LeaveOutputOp(dsw, own);
    return ok;
}

int WriteSilence(DswContext *dsw)
{
    int zeroed = 0;
    return ZeroFreeSpace(dsw, 1, 0, INT_MAX, &zeroed);
}

int32_t GetOutputStatus(DswContext *dsw)
{
    if (!dsw)
        return AUDIODEV_ERR_INVALIDPARAM;
    Enter(dsw->out_busy);
    // One return value carries either the status bits or the invalid-parameter code; the code also
    // covers a missing ring and a failed status call.
    int32_t result = AUDIODEV_ERR_INVALIDPARAM;
    uint32_t status = 0;
    if (dsw->out_ring && Backend(dsw)->get_status(dsw->out_ring, &status) == AUDIODEV_OK)
        result = (int32_t)status;
    Leave(dsw->out_busy);
    return result;
}

int DSW_IsOutputOpen(const DswContext *dsw)
{
    // A snapshot taken without the side: it may be outdated at once, so the block operations check
    // the flag again for themselves.
    return dsw && dsw->out_running.load(std::memory_order_relaxed);
}

// ---- input side ----

static void ReleaseInput(DswContext *dsw)
{
    const AudioBackend *b = Backend(dsw);
    // Same order as on the output side: stop the ring, release it, then the device it was created
    // from.
    if (dsw->in_ring) {
        b->stop(dsw->in_ring);
        b->release_ring(dsw->in_ring);
        dsw->in_ring = nullptr;
    }
    if (dsw->in_device) {
        b->release_device(dsw->in_device);
        dsw->in_device = nullptr;
    }
}

int OpenInput(DswContext *dsw, const char *device_name)
{
    if (!dsw || !device_name)
        return 0;
    // As with the output, the old device is closed before the side is taken, because CloseInput
    // takes it as well.
    if (dsw->in_device)
        CloseInput(dsw);
    Enter(dsw->in_busy);
    CopyText(dsw->in_name, sizeof dsw->in_name, device_name);
    int ok = 0;
    if (!IsNoDevice(device_name))
        ok = OpenDevice(dsw, AUDIODEV_INPUT, device_name, &dsw->in_device, dsw->in_error);
    Leave(dsw->in_busy);
    return ok;
}

int CreateCaptureBuffer(DswContext *dsw, int sample_rate, int channels, int ring_bytes)
{
    if (!dsw)
        return 0;
    Enter(dsw->in_busy);
    // A missing device fails silently here, while InitBuffer leaves a text for the same case.
    if (!dsw->in_device) {
        Leave(dsw->in_busy);
        return 0;
    }
    const AudioBackend *b = Backend(dsw);
    if (dsw->in_ring) {
        dsw->in_running.store(0, std::memory_order_relaxed);
        b->stop(dsw->in_ring);
        b->release_ring(dsw->in_ring);
        dsw->in_ring = nullptr;
    }
    dsw->in_ring_size = ring_bytes;
    dsw->in_bytes_per_frame = 2 * channels;
    int ok = 0;
    void *ring = nullptr;
    // Keeps its preset value when one of the parameter checks stops the condition before
    // create_ring has run.
    int32_t rc = AUDIODEV_ERR_INVALIDPARAM;
    if (sample_rate <= 0 || channels <= 0 || ring_bytes <= 0 || ring_bytes % (2 * channels) != 0 ||
        (rc = b->create_ring(dsw->in_device, sample_rate, channels, ring_bytes, &ring)) !=
            AUDIODEV_OK) {
        PlatformText(dsw->in_error, "CreateCaptureBuffer", rc);
    } else {
        dsw->in_ring = ring;
        // The read position and both remembered cursors start at 0, so the first query counts from
        // the beginning of the new ring.
        dsw->read_pos = 0;
        dsw->prev_capture_pos = 0;
        dsw->prev_readable_pos = 0;
        dsw->overflows.store(0, std::memory_order_relaxed);
        dsw->in_sample_rate = sample_rate;
        // Seconds of sound the ring holds: 4096 / (48000 * 2 * 1) is about 0.0427.
        // DSW_QueryInputFilled uses it as its overflow limit.
        dsw->ring_duration = (double)ring_bytes / ((double)sample_rate * 2.0 * channels);
        double now = Now(dsw);
        dsw->prev_read_time = now;
        dsw->start_time = now;
        ok = 1;
    }
    Leave(dsw->in_busy);
    return ok;
}

int StartInput(DswContext *dsw)
{
    if (!dsw)
        return 0;
    Enter(dsw->in_busy);
    int ok = 0;
    if (dsw->in_device && dsw->in_ring) {
        int32_t rc = Backend(dsw)->start(dsw->in_ring);
        double now = Now(dsw);
        // The times are taken again at the start, so a pause between creating the ring and
        // starting it is not mistaken for an absent reader.
        dsw->start_time = now;
        dsw->prev_read_time = now;
        if (rc == AUDIODEV_OK) {
            dsw->in_running.store(1, std::memory_order_relaxed);
            ok = 1;
        } else {
            PlatformText(dsw->in_error, "StartInput", rc);
        }
    }
    Leave(dsw->in_busy);
    return ok;
}

int StopInput(DswContext *dsw)
{
    if (!dsw)
        return 0;
    // Clearing the flag first makes DSW_ReadBlock refuse new reads; the wait is skipped if the
    // input was not running.
    if (dsw->in_running.exchange(0, std::memory_order_relaxed))
        SleepMs(DSW_STOP_WAIT_MS);
    Enter(dsw->in_busy);
    int ok = 0;
    if (dsw->in_ring) {
        int32_t rc = Backend(dsw)->stop(dsw->in_ring);
        if (rc != AUDIODEV_OK)
            PlatformText(dsw->in_error, "StopInput", rc);
        ok = rc == AUDIODEV_OK;
    }
    Leave(dsw->in_busy);
    return ok;
}

int CloseInput(DswContext *dsw)
{
    if (!dsw)
        return 0;
    // The ring is released after the flag is down and the side is held, so no read can be using
    // it. The result is 1 even with nothing open.
    if (dsw->in_running.exchange(0, std::memory_order_relaxed))
        SleepMs(DSW_STOP_WAIT_MS);
    Enter(dsw->in_busy);
    ReleaseInput(dsw);
    Leave(dsw->in_busy);
    return 1;
}

int DSW_QueryInputFilled(DswContext *dsw, int *filled_bytes)
{
    if (!dsw || !filled_bytes || !TryEnter(dsw->in_busy))
        return 0;
    int ok = 0;
    // Callers get 0 without a text, so polling an input that was never chosen does not fill the
    // error field.
    if (!dsw->in_device) {
        // no device: silent
    } else if (!dsw->in_ring || dsw->in_ring_size <= 0 || dsw->in_bytes_per_frame <= 0) {
        UsageText(dsw->in_error, "DSW_QueryInputFilled called but Input not open");
    } else {
        int C = 0, R = 0;
        int32_t rc = Backend(dsw)->get_position(dsw->in_ring, &C, &R);
        if (rc != AUDIODEV_OK) {
            PlatformText(dsw->in_error, "GetCurrentInputPos", rc);
        } else {
            const int size = dsw->in_ring_size;
            if (C != dsw->prev_capture_pos || R != dsw->prev_readable_pos) {
                // Distance round the ring: from byte 3900 to 100 in 4096 bytes is 296 bytes, or
                // 148 mono samples. Whole laps between two queries do not show up in this count.
                int dC = Mod((int64_t)C - dsw->prev_capture_pos, size);
                AddDouble(dsw->samples_captured, (double)(dC / dsw->in_bytes_per_frame));
                dsw->prev_capture_pos = C;
                dsw->prev_readable_pos = R;
            }
            // A reader that stayed away longer than the ring lasts has lost
            // captured samples: the device wrote over them.
            if (dsw->in_running.load(std::memory_order_relaxed)) {
                double now = Now(dsw);
                // Time between queries is what is measured, not time between reads. With a 42.7 ms
                // ring a pause of 60 ms adds one overflow, and so does a much longer one; the read
                // position is not moved.
                if (now - dsw->prev_read_time > dsw->ring_duration)
                    dsw->overflows.store(dsw->overflows.load(std::memory_order_relaxed) + 1,
                                         std::memory_order_relaxed);
                dsw->prev_read_time = now;
            }
            *filled_bytes = Mod((int64_t)R - dsw->read_pos, size);
            ok = 1;
        }
    }
    Leave(dsw->in_busy);
    return ok;
}

int DSW_ReadBlock(DswContext *dsw, void *dest, int n_bytes)
{
    if (!dsw || !TryEnter(dsw->in_busy))
        return 0;
    int ok = 0;
    if (!dsw->in_device) {
        UsageText(dsw->in_error, "Called DSW_ReadBlock() but there's no DSOUND instance.");
    } else if (!dsw->in_ring) {
        // The checks are ordered so that the first missing stage gives the text, and the frame
        // size is known to be positive before the block size is divided by it.
        UsageText(dsw->in_error, "Called DSW_ReadBlock() but there's no INPUT BUFFER.");
    } else if (!dsw->in_running.load(std::memory_order_relaxed) || dsw->in_bytes_per_frame <= 0) {
        UsageText(dsw->in_error, "Called DSW_ReadBlock() but input isn't open.");
    } else if (n_bytes < 0 || n_bytes % dsw->in_bytes_per_frame != 0) {
        UsageText(dsw->in_error, "Called DSW_ReadBlock() with a broken blocksize.");
    } else if (n_bytes == 0) {
        ok = 1;
    } else if (dest &&
               Backend(dsw)->read(dsw->in_ring, dsw->read_pos, dest, n_bytes) == AUDIODEV_OK) {
        // A failed read leaves the position where it was and sets no text. The size is not checked
        // against the filled bytes, so the caller takes it from DSW_QueryInputFilled.
        dsw->read_pos = Mod((int64_t)dsw->read_pos + n_bytes, dsw->in_ring_size);
        AddDouble(dsw->samples_read, (double)(n_bytes / dsw->in_bytes_per_frame));
        ok = 1;
    }
    Leave(dsw->in_busy);
    return ok;
}

int DSW_IsInputOpen(const DswContext *dsw)
{
    return dsw && dsw->in_running.load(std::memory_order_relaxed);
}

// ---- texts and counters ----

struct DswCodeText {
    uint32_t code;
    const char *text;
};

// Searched from the top for an exact match. Code zero maps to an empty text, so success prints
// nothing.
static const DswCodeText kCodeTexts[] = {
    {0x00000000u, ""},
    {0x0878000Au, "no virtualization"},
    {0x8878000Au, "allocated"},
    {0x8878001Eu, "control unavailable"},
    {0x80070057u, "invalid parameter"},
    {0x88780032u, "invalid call"},
    {0x80004005u, "generic error"},
    {0x88780046u, "insufficient priority level"},
    {0x8007000Eu, "out of memory"},
    {0x88780064u, "bad wave format"},
    {0x80004001u, "unsupported"},
    {0x88780078u, "no driver available"},
    {0x88780082u, "already initialized"},
    {0x80040110u, "no aggregation"},
    {0x88780096u, "buffer lost"},
    {0x887800A0u, "other app has priority"},
    {0x887800AAu, "uninitialized"},
    {0x80004002u, "no COM interface"},
    {0x80070005u, "access denied"},
};

const char *ErrorText(int32_t code)
{
    for (const DswCodeText &e : kCodeTexts)
        if (e.code == (uint32_t)code)
            return e.text;
    return "???";
}

void DSW_GetErrorText(DswContext *dsw, int side, char *dst, size_t size)
{
    if (!dst || size == 0)
        return;
    // The result is a terminated string even when there is no context.
    dst[0] = 0;
    if (!dsw)
        return;
    std::atomic<int> &busy = side == DSW_SIDE_INPUT ? dsw->in_busy : dsw->out_busy;
    // Copying under the busy flag keeps a half-written text from being read. This waits, so a
    // thread inside its own output section must not ask for the output text.
    Enter(busy);
    CopyText(dst, size, side == DSW_SIDE_INPUT ? dsw->in_error : dsw->out_error);
    Leave(busy);
}

void DSW_GetCounters(const DswContext *dsw, DswCounters *out)
{
    // Each value is read whole, but the six are not taken at one instant, so written and played
    // may differ by a block that arrived in between. Both pointers must be valid.
    const auto r = std::memory_order_relaxed;
    out->samples_written = dsw->samples_written.load(r);
    out->samples_played = dsw->samples_played.load(r);
    out->underflows = dsw->underflows.load(r);
    out->samples_read = dsw->samples_read.load(r);
    out->samples_captured = dsw->samples_captured.load(r);
    out->overflows = dsw->overflows.load(r);
}
