// A simulated sound card for the DSP tests, plugged into the device wrapper
// through its AudioBackend seam. Time is a sample counter the test moves
// (FakeAudio_Advance); each device moves whole blocks as a real card does:
// the output fetches a block from the ring when its time comes (and the test
// may keep what was "played"), the input delivers a block of generated
// samples. Cursors follow the platform's rules: the output's play cursor
// trails its write cursor by one block.
// The ring bytes and positions are atomics, so the DSP and keyer threads may
// use the device while a test thread moves the clock.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio_device.h"

#define FAKE_RING_MAX 16384      // bytes, as the platform's largest ring
#define FAKE_RATE 48000
#define FAKE_OUTPUT_NAME "Fake Output"
#define FAKE_INPUT_NAME "Fake Input"

struct FakeDevice {
    int direction;
    int ring_size;                       // bytes
    int block_frames;                    // frames the device moves per step
    std::atomic<int> running;
    std::atomic<int64_t> moved;          // frames fetched (output) or delivered (input)
    std::atomic<int64_t> next_block_time; // clock value of the next block
    std::atomic<uint8_t> ring[FAKE_RING_MAX];
    std::atomic<int> silence_writes;     // writes with src null (WriteSilence, ring clearing)
    std::atomic<int> data_writes;
    std::atomic<int> overruns;           // writes that reached into the block being played
    std::atomic<int64_t> write_seq;      // writes so far
    std::atomic<int> interleaved;        // writes after another thread wrote since this one's cursor query
    // Output: keep the fetched and the written samples (tests that run one
    // thread only).
    int record;
    std::vector<int16_t> played;
    std::vector<int16_t> written;
    // Input: the generated signal, a sine (frequency 0: a constant level).
    double in_frequency;
    double in_amplitude;
    int64_t in_index;
};

struct FakeAudio {
    FakeDevice dev[2]; // AUDIODEV_OUTPUT, AUDIODEV_INPUT
    std::atomic<int64_t> clock; // frames at FAKE_RATE
    int block_frames;           // block of devices created from now on
};

inline FakeAudio &FakeAudio_Get()
{
    static FakeAudio fake;
    return fake;
}

// The write count this thread saw at its last cursor query or write.
inline thread_local int64_t t_fake_seen_writes = -1;

inline void FakeAudio_Reset(int block_frames)
{
    t_fake_seen_writes = -1; // this thread's look at an earlier test's device
    FakeAudio &f = FakeAudio_Get();
    for (FakeDevice &d : f.dev) {
        d.running = 0;
        d.moved = 0;
        d.next_block_time = 0;
        d.ring_size = 0;
        for (auto &b : d.ring)
            b.store(0, std::memory_order_relaxed);
        d.silence_writes = 0;
        d.data_writes = 0;
        d.overruns = 0;
        d.write_seq = 0;
        d.interleaved = 0;
        d.record = 0;
        d.played.clear();
        d.written.clear();
        d.in_frequency = 0;
        d.in_amplitude = 0;
        d.in_index = 0;
    }
    f.clock = 0;
    f.block_frames = block_frames;
}

inline int16_t FakeRingSample(FakeDevice &d, int64_t byte_pos)
{
    int p = (int)(byte_pos % d.ring_size);
    uint8_t lo = d.ring[p].load(std::memory_order_relaxed);
    uint8_t hi = d.ring[(p + 1) % d.ring_size].load(std::memory_order_relaxed);
    return (int16_t)(lo | (hi << 8));
}

inline void FakeDeviceStep(FakeDevice &d)
{
    int64_t first = d.moved.load(std::memory_order_relaxed);
    if (d.direction == AUDIODEV_OUTPUT) {
        if (d.record)
            for (int i = 0; i < d.block_frames; i++)
                d.played.push_back(FakeRingSample(d, (first + i) * 2));
    } else {
        for (int i = 0; i < d.block_frames; i++) {
            double t = (double)d.in_index++ / FAKE_RATE;
            double v = d.in_frequency > 0 ? d.in_amplitude * sin(2 * M_PI * d.in_frequency * t)
                                          : d.in_amplitude;
            int16_t s = (int16_t)lrint(v);
            int p = (int)(((first + i) * 2) % d.ring_size);
            d.ring[p].store((uint8_t)(s & 0xFF), std::memory_order_relaxed);
            d.ring[(p + 1) % d.ring_size].store((uint8_t)((uint16_t)s >> 8), std::memory_order_relaxed);
        }
    }
    d.moved.store(first + d.block_frames, std::memory_order_release);
}

// Moves the clock by frames; every running device moves the blocks that fall due.
inline void FakeAudio_Advance(int64_t frames)
{
    FakeAudio &f = FakeAudio_Get();
    int64_t now = f.clock.load() + frames;
    f.clock.store(now);
    for (FakeDevice &d : f.dev) {
        if (!d.running.load(std::memory_order_acquire) || d.ring_size == 0)
            continue;
        while (d.next_block_time.load(std::memory_order_relaxed) <= now) {
            FakeDeviceStep(d);
            d.next_block_time.store(d.next_block_time.load(std::memory_order_relaxed) + d.block_frames,
                                    std::memory_order_relaxed);
        }
    }
}

// ---- the backend ----

inline int FakeEnumerate(int direction, AudioDevEnumFn fn, void *user)
{
    static const uint8_t id[AUDIODEV_ID_SIZE] = {1};
    fn(user, direction == AUDIODEV_OUTPUT ? FAKE_OUTPUT_NAME : FAKE_INPUT_NAME, id);
    return 1;
}

inline int32_t FakeCreate(int direction, const uint8_t *, const char *file_path, void **device, char *,
                          size_t)
{
    if (file_path)
        return AUDIODEV_ERR_NODRIVER;
    FakeDevice &d = FakeAudio_Get().dev[direction];
    d.direction = direction;
    d.block_frames = FakeAudio_Get().block_frames;
    *device = &d;
    return AUDIODEV_OK;
}

inline int32_t FakeCreateRing(void *device, int rate, int channels, int ring_bytes, void **ring)
{
    FakeDevice *d = (FakeDevice *)device;
    if (rate != FAKE_RATE || channels != 1 || ring_bytes > FAKE_RING_MAX)
        return AUDIODEV_ERR_BADFORMAT;
    d->ring_size = ring_bytes;
    d->moved = 0;
    *ring = d;
    return AUDIODEV_OK;
}

inline int32_t FakeGetPosition(void *ring, int *first, int *second)
{
    FakeDevice *d = (FakeDevice *)ring;
    t_fake_seen_writes = d->write_seq.load();
    int64_t moved = d->moved.load(std::memory_order_acquire) * 2;
    if (d->direction == AUDIODEV_OUTPUT) {
        // Fetched up to 'moved'; the block before it is being played.
        int64_t play = moved - d->block_frames * 2;
        if (play < 0)
            play = 0;
        *first = (int)(play % d->ring_size);
        *second = (int)(moved % d->ring_size);
    } else {
        *first = *second = (int)(moved % d->ring_size);
    }
    return AUDIODEV_OK;
}

inline int32_t FakeSetPosition(void *ring, int)
{
    FakeDevice *d = (FakeDevice *)ring;
    // The device fetches its first block at once, as a card fills its buffer.
    d->moved = d->direction == AUDIODEV_OUTPUT ? d->block_frames : 0;
    return AUDIODEV_OK;
}

inline int32_t FakeStart(void *ring)
{
    FakeDevice *d = (FakeDevice *)ring;
    d->next_block_time = FakeAudio_Get().clock.load() + d->block_frames;
    d->running.store(1, std::memory_order_release);
    return AUDIODEV_OK;
}

inline int32_t FakeStop(void *ring)
{
    ((FakeDevice *)ring)->running.store(0, std::memory_order_release);
    return AUDIODEV_OK;
}

inline int32_t FakeGetStatus(void *ring, uint32_t *status)
{
    *status = ((FakeDevice *)ring)->running ? AUDIODEV_STATUS_PLAYING | AUDIODEV_STATUS_LOOPING : 0;
    return AUDIODEV_OK;
}

inline int32_t FakeWrite(void *ring, int offset, const void *src, int n)
{
    FakeDevice *d = (FakeDevice *)ring;
    if (d->direction == AUDIODEV_OUTPUT && n > 0 && n < d->ring_size) {
        // The block in flight lies between the play and the write cursor; a
        // write that reaches into it overran what the space query allowed.
        int64_t moved = d->moved.load(std::memory_order_acquire) * 2;
        int64_t in_flight = d->block_frames * 2;
        int64_t from = (offset - (moved - in_flight)) % d->ring_size; // from the play cursor on
        if (from < 0)
            from += d->ring_size;
        if (from < in_flight || from + n > d->ring_size)
            d->overruns.fetch_add(1);
    }
    // A writer writes what it decided from its own look at the cursors: had
    // another thread written since, this write lands where it did not mean it.
    if (t_fake_seen_writes >= 0 && d->write_seq.load() != t_fake_seen_writes)
        d->interleaved.fetch_add(1);
    t_fake_seen_writes = d->write_seq.fetch_add(1) + 1;
    const uint8_t *s = (const uint8_t *)src;
    for (int i = 0, at = offset % d->ring_size; i < n; i++) {
        d->ring[at].store(s ? s[i] : 0, std::memory_order_relaxed);
        if (++at == d->ring_size)
            at = 0;
    }
    (s ? d->data_writes : d->silence_writes).fetch_add(1);
    if (d->record && s)
        for (int i = 0; i + 1 < n; i += 2)
            d->written.push_back((int16_t)(s[i] | (s[i + 1] << 8)));
    return AUDIODEV_OK;
}

inline int32_t FakeRead(void *ring, int offset, void *dst, int n)
{
    FakeDevice *d = (FakeDevice *)ring;
    uint8_t *o = (uint8_t *)dst;
    for (int i = 0; i < n; i++)
        o[i] = d->ring[(offset + i) % d->ring_size].load(std::memory_order_relaxed);
    return AUDIODEV_OK;
}

inline void FakeReleaseRing(void *ring) { ((FakeDevice *)ring)->ring_size = 0; }
inline void FakeReleaseDevice(void *) {}
inline int64_t FakeClockTicks() { return FakeAudio_Get().clock.load(); }
inline int64_t FakeClockFrequency() { return FAKE_RATE; }

inline const AudioBackend *FakeAudio_Backend()
{
    static const AudioBackend backend = {
        FakeEnumerate, FakeCreate, FakeCreateRing, FakeGetPosition, FakeSetPosition,
        FakeStart,     FakeStop,   FakeGetStatus,  FakeWrite,       FakeRead,
        FakeReleaseRing, FakeReleaseDevice, FakeClockTicks, FakeClockFrequency, nullptr,
    };
    return &backend;
}

// ---- a DSP context on the fake devices ----

#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "audio/dsw.h"

// Wrapper, settings and DSP record on the fake backend; devices are opened as
// DSP_Start opens them, but no DSP thread runs unless a test starts one.
struct DspRig {
    DswContext *dsw;
    AudioSettings *settings;
    DspContext *dsp;

    explicit DspRig(int block_frames = 240)
    {
        FakeAudio_Reset(block_frames);
        dsw = new DswContext();
        DSW_Init(dsw);
        DSW_SetBackend(dsw, FakeAudio_Backend());
        EnumerateDevices(dsw);
        settings = new AudioSettings();
        dsp = new DspContext();
        DSP_Init(dsp, settings, dsw);
    }
    ~DspRig()
    {
        DSP_Stop(dsp);
        delete dsp;
        delete settings;
        delete dsw;
    }
    DspRig(const DspRig &) = delete;
    DspRig &operator=(const DspRig &) = delete;

    int OpenOut(int ring_bytes = DSP_DEVICE_RING_BYTES)
    {
        return OpenOutput(dsw, FAKE_OUTPUT_NAME) && InitBuffer(dsw, FAKE_RATE, 1, ring_bytes) &&
               StartOutput(dsw);
    }
    int OpenIn(int ring_bytes = DSP_DEVICE_RING_BYTES)
    {
        return OpenInput(dsw, FAKE_INPUT_NAME) && CreateCaptureBuffer(dsw, FAKE_RATE, 1, ring_bytes) &&
               StartInput(dsw);
    }
    FakeDevice &Out() { return FakeAudio_Get().dev[AUDIODEV_OUTPUT]; }
    FakeDevice &In() { return FakeAudio_Get().dev[AUDIODEV_INPUT]; }
};
