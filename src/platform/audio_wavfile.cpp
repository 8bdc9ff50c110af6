// WAV-file audio devices ("file:PATH.wav").
//
// Input loops the samples of a 48 kHz 16-bit mono PCM file into the capture
// ring as if a receiver delivered them; output appends what is played to a
// new WAV file. Each runs its own clock thread that moves one 5 ms block per
// period between the file and the ring, at the real sample rate. The output
// file's RIFF and data sizes are rewritten after every block, so a killed
// process still leaves a valid file (at most one block short).
#include "platform/audio_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define WAV_HEADER_BYTES 44          // the header we write: RIFF, fmt (16 bytes), data
#define WAV_MAX_DATA 0xFFFFFFDBu     // largest data chunk whose RIFF size (data + 36) fits 32 bits
#define WAV_INPUT_RATE 48000         // the only input format: what a receiver would give the DSP thread
#define WAV_INPUT_CHANNELS 1
#define WAV_INPUT_BITS 16
#define WAV_FORMAT_PCM 1
#define WAV_FORMAT_EXTENSIBLE 0xFFFE
#define WAV_MAX_CHUNKS 64            // chunks looked at before "data"; more means a broken file
#define WAV_BLOCK_MAX (AUDIODEV_RING_MAX / 4) // largest device block (a quarter ring)
#define WAV_MAX_LAG_NS 1000000000LL  // input thread: a stall longer than this is skipped, not replayed

static uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t Le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static void PutLe16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static int ReadAt(int fd, void *buf, size_t n, int64_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, (uint8_t *)buf + done, n - done, (off_t)(at + (int64_t)done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        done += (size_t)r;
    }
    return 1;
}

static int WriteAt(int fd, const void *buf, size_t n, int64_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, (const uint8_t *)buf + done, n - done, (off_t)(at + (int64_t)done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        done += (size_t)r;
    }
    return 1;
}

// ---- input: header check ----

// Finds the fmt and data chunks; on failure returns AUDIODEV_ERR_BADFORMAT
// with a reason in detail.
static int32_t ParseInput(AudioDevSlot *s, char *detail, size_t detail_size)
{
    struct stat st;
    if (fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(detail, detail_size, "%s: not a regular file", s->path);
        return AUDIODEV_ERR_BADFORMAT;
    }
    const int64_t file_size = (int64_t)st.st_size;
    uint8_t riff[12];
    if (file_size < 12 || !ReadAt(s->fd, riff, sizeof riff, 0)) {
        snprintf(detail, detail_size, "%s: truncated WAV header", s->path);
        return AUDIODEV_ERR_BADFORMAT;
    }
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) {
        snprintf(detail, detail_size, "%s: not a WAV file", s->path);
        return AUDIODEV_ERR_BADFORMAT;
    }
    int have_fmt = 0;
    int64_t at = 12;
    for (int chunk = 0; chunk < WAV_MAX_CHUNKS; chunk++) {
        uint8_t head[8];
        if (at >= file_size) {
            snprintf(detail, detail_size, "%s: no data chunk", s->path);
            return AUDIODEV_ERR_BADFORMAT;
        }
        if (at + 8 > file_size || !ReadAt(s->fd, head, sizeof head, at)) {
            snprintf(detail, detail_size, "%s: truncated WAV header", s->path);
            return AUDIODEV_ERR_BADFORMAT;
        }
        const uint32_t len = Le32(head + 4);
        const int64_t body = at + 8;
        if (memcmp(head, "fmt ", 4) == 0) {
            uint8_t fmt[40];
            if (len < 16 || body + 16 > file_size ||
                !ReadAt(s->fd, fmt, len < sizeof fmt ? len : sizeof fmt, body)) {
                snprintf(detail, detail_size, "%s: truncated WAV header", s->path);
                return AUDIODEV_ERR_BADFORMAT;
            }
            unsigned tag = Le16(fmt);
            const unsigned channels = Le16(fmt + 2);
            const uint32_t rate = Le32(fmt + 4);
            const unsigned bits = Le16(fmt + 14);
            if (tag == WAV_FORMAT_EXTENSIBLE && len >= 40)
                tag = Le16(fmt + 24); // the sub-format's first two bytes
            if (tag != WAV_FORMAT_PCM) {
                snprintf(detail, detail_size, "%s: not PCM (format %u); needs 48000 Hz, 16-bit, mono",
                         s->path, tag);
                return AUDIODEV_ERR_BADFORMAT;
            }
            if (rate != WAV_INPUT_RATE || channels != WAV_INPUT_CHANNELS || bits != WAV_INPUT_BITS) {
                snprintf(detail, detail_size,
                         "%s: %u Hz, %u-bit, %u channel(s); needs 48000 Hz, 16-bit, mono", s->path,
                         (unsigned)rate, bits, channels);
                return AUDIODEV_ERR_BADFORMAT;
            }
            have_fmt = 1;
        } else if (memcmp(head, "data", 4) == 0) {
            if (!have_fmt) {
                snprintf(detail, detail_size, "%s: data before the format chunk", s->path);
                return AUDIODEV_ERR_BADFORMAT;
            }
            // A writer that never finished leaves 0xFFFFFFFF or a size past
            // the end: take what is there.
            int64_t bytes = len;
            if (body + bytes > file_size)
                bytes = file_size - body;
            bytes -= bytes % 2;
            if (bytes <= 0) {
                snprintf(detail, detail_size, "%s: no samples", s->path);
                return AUDIODEV_ERR_BADFORMAT;
            }
            s->data_offset = body;
            s->data_bytes = bytes;
            s->file_pos = 0;
            return AUDIODEV_OK;
        }
        at = body + len + (len & 1); // chunks are padded to even lengths
    }
    snprintf(detail, detail_size, "%s: no data chunk", s->path);
    return AUDIODEV_ERR_BADFORMAT;
}

// ---- output: header ----

static int WriteHeader(AudioDevSlot *s)
{
    const int rate = s->rate > 0 ? s->rate : WAV_INPUT_RATE;
    const int channels = s->channels > 0 ? s->channels : 1;
    uint8_t h[WAV_HEADER_BYTES];
    memcpy(h, "RIFF", 4);
    PutLe32(h + 4, (uint32_t)(36 + s->data_bytes));
    memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, WAV_FORMAT_PCM);
    PutLe16(h + 22, (uint32_t)channels);
    PutLe32(h + 24, (uint32_t)rate);
    PutLe32(h + 28, (uint32_t)(rate * 2 * channels));
    PutLe16(h + 32, (uint32_t)(2 * channels));
    PutLe16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    PutLe32(h + 40, (uint32_t)s->data_bytes);
    return WriteAt(s->fd, h, sizeof h, 0);
}

// The whole header in one write, so a program reading the recording meanwhile
// almost never finds the RIFF size updated and the data size not yet (two
// writes of four bytes each left a gap that readers landed in; a read and a
// write of the page cache are not atomic with each other, so not never).
static void UpdateSizes(AudioDevSlot *s)
{
    if (!WriteHeader(s))
        s->file_errors.fetch_add(1, std::memory_order_relaxed);
}

// ---- the device clock ----

static int64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void SleepUntil(int64_t ns)
{
    struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Output: the next block of the ring goes to the file.
static void PlayBlock(AudioDevSlot *s, uint8_t *buf)
{
    const int n = s->block_bytes;
    const uint64_t pos = s->device_bytes.load(std::memory_order_relaxed);
    AudioDev_RingToBuffer(s, pos, buf, n);
    s->device_bytes.fetch_add((uint64_t)n, std::memory_order_release);
    if (s->fd < 0 || (uint64_t)s->data_bytes + (uint64_t)n > WAV_MAX_DATA)
        return; // a full or failed file: playback goes on, recording stops
    // Samples first, then the sizes that cover them: the header never
    // claims bytes that are not there.
    if (!WriteAt(s->fd, buf, (size_t)n, WAV_HEADER_BYTES + s->data_bytes)) {
        s->file_errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s->data_bytes += n;
    UpdateSizes(s);
}

// Input: the next block of the file (looping at its end) goes to the ring.
static void CaptureBlock(AudioDevSlot *s, uint8_t *buf)
{
    const int n = s->block_bytes;
    int filled = 0;
    while (filled < n) {
        int64_t chunk = s->data_bytes - s->file_pos;
        if (chunk > n - filled)
            chunk = n - filled;
        if (!ReadAt(s->fd, buf + filled, (size_t)chunk, s->data_offset + s->file_pos)) {
            memset(buf + filled, 0, (size_t)(n - filled)); // file shrank under us: silence
            s->file_errors.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        filled += (int)chunk;
        s->file_pos += chunk;
        if (s->file_pos >= s->data_bytes)
            s->file_pos = 0;
    }
    const uint64_t pos = s->device_bytes.load(std::memory_order_relaxed);
    AudioDev_BufferToRing(s, pos, buf, n);
    s->device_bytes.fetch_add((uint64_t)n, std::memory_order_release);
}

static void *ClockThread(void *arg)
{
    AudioDevSlot *s = (AudioDevSlot *)arg;
    uint8_t buf[WAV_BLOCK_MAX];
    const int frames = s->block_bytes / s->frame_bytes;
    const int64_t start = MonotonicNs();
    int64_t moved = 0; // frames moved since start
    while (!s->thread_stop.load(std::memory_order_relaxed)) {
        int64_t due = (MonotonicNs() - start) * s->rate / 1000000000LL;
        if (s->direction == AUDIODEV_INPUT && (due - moved) * 1000000000LL / s->rate > WAV_MAX_LAG_NS)
            moved = due - frames; // a receiver does not replay what it missed
        while (moved + frames <= due && !s->thread_stop.load(std::memory_order_relaxed)) {
            if (s->direction == AUDIODEV_OUTPUT)
                PlayBlock(s, buf);
            else
                CaptureBlock(s, buf);
            moved += frames;
        }
        SleepUntil(start + (moved + frames) * 1000000000LL / s->rate);
    }
    return nullptr;
}

// ---- entry points (user-interface thread) ----

int32_t AudioWav_Create(AudioDevSlot *s, int direction, const char *path, char *detail,
                        size_t detail_size)
{
    if (strlen(path) >= sizeof s->path) {
        snprintf(detail, detail_size, "file name too long");
        return AUDIODEV_ERR_INVALIDPARAM;
    }
    snprintf(s->path, sizeof s->path, "%s", path);
    s->data_bytes = 0;
    if (direction == AUDIODEV_OUTPUT) {
        s->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s->fd < 0) {
            snprintf(detail, detail_size, "cannot create %s: %s", path, strerror(errno));
            return AUDIODEV_ERR_ACCESSDENIED;
        }
        if (!WriteHeader(s)) { // an empty but valid file from the start
            snprintf(detail, detail_size, "cannot write %s: %s", path, strerror(errno));
            close(s->fd);
            s->fd = -1;
            return AUDIODEV_ERR_ACCESSDENIED;
        }
        return AUDIODEV_OK;
    }
    s->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) {
        snprintf(detail, detail_size, "cannot open %s: %s", path, strerror(errno));
        return AUDIODEV_ERR_ACCESSDENIED;
    }
    int32_t rc = ParseInput(s, detail, detail_size);
    if (rc != AUDIODEV_OK) {
        close(s->fd);
        s->fd = -1;
    }
    return rc;
}

int32_t AudioWav_CreateRing(AudioDevSlot *s)
{
    if (s->block_bytes > WAV_BLOCK_MAX || s->fd < 0)
        return AUDIODEV_ERR_INVALIDPARAM;
    if (s->direction == AUDIODEV_INPUT)
        return s->rate == WAV_INPUT_RATE && s->channels == WAV_INPUT_CHANNELS ? AUDIODEV_OK
                                                                              : AUDIODEV_ERR_BADFORMAT;
    // The recording starts over in the ring's format.
    s->data_bytes = 0;
    if (ftruncate(s->fd, WAV_HEADER_BYTES) != 0 || !WriteHeader(s))
        return AUDIODEV_ERR_ACCESSDENIED;
    return AUDIODEV_OK;
}

int32_t AudioWav_Start(AudioDevSlot *s)
{
    if (s->thread_started)
        return AUDIODEV_OK;
    s->thread_stop.store(0, std::memory_order_relaxed);
    if (pthread_create(&s->thread, nullptr, ClockThread, s) != 0)
        return AUDIODEV_ERR_OUTOFMEMORY;
    pthread_setname_np(s->thread, "dv-wavclock");
    s->thread_started = 1;
    return AUDIODEV_OK;
}

int32_t AudioWav_Stop(AudioDevSlot *s)
{
    if (!s->thread_started)
        return AUDIODEV_OK;
    s->thread_stop.store(1, std::memory_order_relaxed);
    pthread_join(s->thread, nullptr);
    s->thread_started = 0;
    return AUDIODEV_OK;
}

void AudioWav_Release(AudioDevSlot *s)
{
    AudioWav_Stop(s);
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}
