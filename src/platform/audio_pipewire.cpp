// Native PipeWire devices: one pw_stream per ring, played or captured by the
// PipeWire graph at a small quantum, without the ALSA and pulse layers.
//
// libpipewire is opened with dlopen the first time such a device is created
// (on the audio keeper's thread) and stays loaded: a program that uses no
// PipeWire device never loads it, and the list only looks for the server's
// socket. Each ring has its own thread loop; the stream's process callback
// runs on PipeWire's data thread and only copies between the ring and the
// buffer and advances one atomic counter: no lock, no allocation. A stream
// that errs or loses its server is marked finished; the keeper closes it and
// opens it again.
#include "platform/audio_device.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A quantum of 64..256 frames at 48 kHz (1.3 to 5.3 ms): the sidetone writes
// 10 ms ahead of the device's fetch position, so a fetch never reaches past
// what was written.
#define PW_QUANTUM_MIN 64
#define PW_QUANTUM_MAX 256

int AudioPw_QuantumFrames(int latency_ms, int rate)
{
    // The graph plays what a stream gave in one cycle while the next is
    // filled: half the asked latency per cycle.
    if (latency_ms <= 0)
        return PW_QUANTUM_MAX;
    int frames = (int)((int64_t)latency_ms * rate / 2000);
    return frames < PW_QUANTUM_MIN ? PW_QUANTUM_MIN : frames > PW_QUANTUM_MAX ? PW_QUANTUM_MAX : frames;
}

// Where libpipewire looks for the server: $PIPEWIRE_REMOTE (a name, or an
// absolute path) in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR.
static int ServerSocketExists()
{
    const char *name = getenv("PIPEWIRE_REMOTE");
    if (!name || !name[0])
        name = "pipewire-0";
    char path[AUDIODEV_PATH_SIZE];
    if (name[0] == '/') {
        snprintf(path, sizeof path, "%s", name);
    } else {
        const char *dir = getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !dir[0])
            dir = getenv("XDG_RUNTIME_DIR");
        if (!dir || !dir[0])
            return 0;
        snprintf(path, sizeof path, "%s/%s", dir, name);
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// An xrun of the graph shows as a gap in its clock: a cycle that does not
// start where the one before ended (the samples of the cycles between were
// never played or captured). Another driver has another clock; a graph that
// freewheels has none.
int AudioPw_ClockGap(AudioPwClock *c, uint32_t clock_id, uint64_t position, uint64_t duration, int freewheel)
{
    if (clock_id != c->clock_id)
        c->next_tick = 0;
    c->clock_id = clock_id;
    const int gap = c->next_tick && position > c->next_tick && !freewheel;
    c->next_tick = position + duration;
    return gap;
}

#if DALVENOR_PIPEWIRE

#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#define PW_LIBRARY "libpipewire-0.3.so.0"

// The library's functions, looked up once (keeper thread).
struct PwApi {
    void (*init)(int *, char ***);
    struct pw_thread_loop *(*thread_loop_new)(const char *, const struct spa_dict *);
    struct pw_loop *(*thread_loop_get_loop)(struct pw_thread_loop *);
    int (*thread_loop_start)(struct pw_thread_loop *);
    void (*thread_loop_stop)(struct pw_thread_loop *);
    void (*thread_loop_destroy)(struct pw_thread_loop *);
    void (*thread_loop_lock)(struct pw_thread_loop *);
    void (*thread_loop_unlock)(struct pw_thread_loop *);
    struct pw_properties *(*properties_new)(const char *, ...);
    struct pw_stream *(*stream_new_simple)(struct pw_loop *, const char *, struct pw_properties *,
                                           const struct pw_stream_events *, void *);
    int (*stream_connect)(struct pw_stream *, enum pw_direction, uint32_t, enum pw_stream_flags,
                          const struct spa_pod **, uint32_t);
    int (*stream_set_active)(struct pw_stream *, bool);
    void (*stream_destroy)(struct pw_stream *);
    struct pw_buffer *(*stream_dequeue_buffer)(struct pw_stream *);
    int (*stream_queue_buffer)(struct pw_stream *, struct pw_buffer *);
};

static PwApi g_pw;
static int g_pw_state = 0; // 0 not tried, 1 loaded, -1 failed; keeper thread only
static char g_pw_error[160];

static int PwLoad()
{
    if (g_pw_state)
        return g_pw_state == 1;
    g_pw_state = -1;
    void *h = dlopen(PW_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        snprintf(g_pw_error, sizeof g_pw_error, "PipeWire's library %s cannot be loaded", PW_LIBRARY);
        return 0;
    }
    struct {
        void **slot;
        const char *name;
    } const table[] = {
        {(void **)&g_pw.init, "pw_init"},
        {(void **)&g_pw.thread_loop_new, "pw_thread_loop_new"},
        {(void **)&g_pw.thread_loop_get_loop, "pw_thread_loop_get_loop"},
        {(void **)&g_pw.thread_loop_start, "pw_thread_loop_start"},
        {(void **)&g_pw.thread_loop_stop, "pw_thread_loop_stop"},
        {(void **)&g_pw.thread_loop_destroy, "pw_thread_loop_destroy"},
        {(void **)&g_pw.thread_loop_lock, "pw_thread_loop_lock"},
        {(void **)&g_pw.thread_loop_unlock, "pw_thread_loop_unlock"},
        {(void **)&g_pw.properties_new, "pw_properties_new"},
        {(void **)&g_pw.stream_new_simple, "pw_stream_new_simple"},
        {(void **)&g_pw.stream_connect, "pw_stream_connect"},
        {(void **)&g_pw.stream_set_active, "pw_stream_set_active"},
        {(void **)&g_pw.stream_destroy, "pw_stream_destroy"},
        {(void **)&g_pw.stream_dequeue_buffer, "pw_stream_dequeue_buffer"},
        {(void **)&g_pw.stream_queue_buffer, "pw_stream_queue_buffer"},
    };
    for (const auto &t : table) {
        *t.slot = dlsym(h, t.name);
        if (!*t.slot) {
            snprintf(g_pw_error, sizeof g_pw_error, "PipeWire's library %s lacks %s", PW_LIBRARY, t.name);
            return 0;
        }
    }
    g_pw.init(nullptr, nullptr);
    g_pw_state = 1;
    return 1;
}

// One ring's stream. The loop thread and the data thread see it through the
// atomics of its slot only.
struct PwStream {
    struct pw_thread_loop *loop;
    struct pw_stream *stream;
    int used; // keeper thread only
    std::atomic<struct spa_io_position *> position; // the graph's clock, set by PipeWire
    AudioPwClock clock;   // data thread
    std::atomic<int> restart_clock; // set by Start: the next cycle begins a new run
};

static PwStream g_streams[AUDIODEV_MAX_SLOTS];

static void OnStateChanged(void *data, enum pw_stream_state, enum pw_stream_state state, const char *)
{
    AudioDevSlot *s = (AudioDevSlot *)data;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        s->finished.store(1, std::memory_order_release);
}

static void OnIoChanged(void *data, uint32_t id, void *area, uint32_t)
{
    AudioDevSlot *s = (AudioDevSlot *)data;
    if (id == SPA_IO_Position)
        ((PwStream *)s->native)->position.store((struct spa_io_position *)area, std::memory_order_release);
}

static void CountXrun(AudioDevSlot *s)
{
    (s->direction == AUDIODEV_OUTPUT ? s->underruns : s->overruns).fetch_add(1, std::memory_order_relaxed);
}

static void WatchClock(AudioDevSlot *s, PwStream *ps)
{
    struct spa_io_position *p = ps->position.load(std::memory_order_acquire);
    if (!p)
        return;
    if (ps->restart_clock.exchange(0, std::memory_order_acq_rel))
        ps->clock.next_tick = 0;
    if (AudioPw_ClockGap(&ps->clock, p->clock.id, p->clock.position, p->clock.duration,
                         (p->clock.flags & SPA_IO_CLOCK_FLAG_FREEWHEEL) != 0))
        CountXrun(s);
}

// Data thread: no lock, no allocation.
static void OnProcess(void *data)
{
    AudioDevSlot *s = (AudioDevSlot *)data;
    PwStream *ps = (PwStream *)s->native;
    WatchClock(s, ps);
    struct pw_buffer *b = g_pw.stream_dequeue_buffer(ps->stream);
    if (!b) { // the graph came for samples and found no buffer to fill or read
        CountXrun(s);
        return;
    }
    struct spa_data *d = &b->buffer->datas[0];
    if (!d->data) {
        g_pw.stream_queue_buffer(ps->stream, b);
        return;
    }
    const uint64_t pos = s->device_bytes.load(std::memory_order_relaxed);
    if (s->direction == AUDIODEV_OUTPUT) {
        // What the graph asks for this cycle; never more than half the ring,
        // which would lap the writer (a buffer may hold far more than a cycle).
        uint32_t frames = d->maxsize / (uint32_t)s->frame_bytes;
        struct spa_io_position *p = ps->position.load(std::memory_order_acquire);
        const uint64_t want = b->requested ? b->requested
                              : p          ? p->clock.duration
                                           : (uint64_t)(s->block_bytes / s->frame_bytes);
        if (want < frames)
            frames = (uint32_t)want;
        const uint32_t half_ring = (uint32_t)(s->ring_size / s->frame_bytes / 2);
        if (frames > half_ring)
            frames = half_ring;
        const int n = (int)frames * s->frame_bytes;
        AudioDev_RingToBuffer(s, pos, (uint8_t *)d->data, n);
        d->chunk->offset = 0;
        d->chunk->stride = s->frame_bytes;
        d->chunk->size = (uint32_t)n;
        s->device_bytes.fetch_add((uint64_t)n, std::memory_order_release);
    } else {
        uint32_t off = d->chunk->offset < d->maxsize ? d->chunk->offset : d->maxsize;
        uint32_t size = d->chunk->size < d->maxsize - off ? d->chunk->size : d->maxsize - off;
        int n = (int)(size / (uint32_t)s->frame_bytes) * s->frame_bytes;
        if (n > s->ring_size)
            n = s->ring_size;
        AudioDev_BufferToRing(s, pos, (const uint8_t *)d->data + off, n);
        s->device_bytes.fetch_add((uint64_t)n, std::memory_order_release);
    }
    g_pw.stream_queue_buffer(ps->stream, b);
}

static const struct pw_stream_events kEvents = {
    PW_VERSION_STREAM_EVENTS, nullptr, OnStateChanged, nullptr, OnIoChanged, nullptr, nullptr, nullptr, OnProcess,
    nullptr, nullptr, nullptr,
};

int AudioPw_Enumerate(int direction, AudioDevEnumFn fn, void *user)
{
    (void)direction;
    if (!ServerSocketExists())
        return 0;
    uint8_t id[AUDIODEV_ID_SIZE] = {0};
    uint32_t magic = AUDIODEV_PIPEWIRE_ID;
    memcpy(id, &magic, 4);
    fn(user, AUDIODEV_PIPEWIRE_DEFAULT, id);
    return 1;
}

int32_t AudioPw_Create(AudioDevSlot *s, char *detail, size_t detail_size)
{
    if (!PwLoad()) {
        snprintf(detail, detail_size, "%s", g_pw_error);
        return AUDIODEV_ERR_UNINITIALIZED;
    }
    if (!ServerSocketExists()) {
        snprintf(detail, detail_size, "no PipeWire server is running");
        return AUDIODEV_ERR_NODRIVER;
    }
    for (PwStream &ps : g_streams) {
        if (!ps.used) {
            ps.used = 1;
            ps.loop = nullptr;
            ps.stream = nullptr;
            ps.position.store(nullptr, std::memory_order_relaxed);
            ps.clock = AudioPwClock{0, 0};
            ps.restart_clock.store(1, std::memory_order_relaxed);
            s->native = &ps;
            return AUDIODEV_OK;
        }
    }
    snprintf(detail, detail_size, "too many audio devices open");
    return AUDIODEV_ERR_OUTOFMEMORY;
}

static void Destroy(PwStream *ps)
{
    if (ps->loop)
        g_pw.thread_loop_stop(ps->loop); // joins the loop thread: no callback runs after it
    if (ps->stream)
        g_pw.stream_destroy(ps->stream);
    if (ps->loop)
        g_pw.thread_loop_destroy(ps->loop);
    ps->stream = nullptr;
    ps->loop = nullptr;
    ps->position.store(nullptr, std::memory_order_relaxed);
}

int32_t AudioPw_CreateRing(AudioDevSlot *s, int latency_ms)
{
    PwStream *ps = (PwStream *)s->native;
    if (!ps || g_pw_state != 1)
        return AUDIODEV_ERR_UNINITIALIZED;
    const int out = s->direction == AUDIODEV_OUTPUT;
    char latency[32];
    snprintf(latency, sizeof latency, "%d/%d", AudioPw_QuantumFrames(latency_ms, s->rate), s->rate);
    ps->loop = g_pw.thread_loop_new(out ? "dv-pw-out" : "dv-pw-in", nullptr);
    if (!ps->loop)
        return AUDIODEV_ERR_OUTOFMEMORY;
    struct pw_properties *props =
        g_pw.properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, out ? "Playback" : "Capture",
                            PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME, "Dalvenor", PW_KEY_NODE_LATENCY,
                            latency, PW_KEY_NODE_NAME, out ? "dalvenor-output" : "dalvenor-input", nullptr);
    s->finished.store(0, std::memory_order_relaxed);
    ps->restart_clock.store(1, std::memory_order_relaxed);
    ps->stream = g_pw.stream_new_simple(g_pw.thread_loop_get_loop(ps->loop),
                                        out ? "Dalvenor sidetone" : "Dalvenor input", props, &kEvents, s);
    if (!ps->stream) { // no server to connect to
        Destroy(ps);
        return AUDIODEV_ERR_NODRIVER;
    }
    uint8_t pod[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    struct spa_audio_info_raw info;
    memset(&info, 0, sizeof info);
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = (uint32_t)s->rate;
    info.channels = (uint32_t)s->channels;
    if (s->channels == 1)
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const struct spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    int rc = g_pw.stream_connect(ps->stream, out ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                                 (enum pw_stream_flags)(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE),
                                 params, 1);
    if (rc < 0 || g_pw.thread_loop_start(ps->loop) < 0) {
        Destroy(ps);
        return AUDIODEV_ERR_NODRIVER;
    }
    return AUDIODEV_OK;
}

static int32_t SetActive(AudioDevSlot *s, bool active)
{
    PwStream *ps = (PwStream *)s->native;
    if (!ps || !ps->stream)
        return AUDIODEV_ERR_INVALIDCALL;
    g_pw.thread_loop_lock(ps->loop);
    int rc = g_pw.stream_set_active(ps->stream, active);
    g_pw.thread_loop_unlock(ps->loop);
    return rc < 0 ? AUDIODEV_ERR_GENERIC : AUDIODEV_OK;
}

int32_t AudioPw_Start(AudioDevSlot *s)
{
    if (s->native)
        ((PwStream *)s->native)->restart_clock.store(1, std::memory_order_release);
    return SetActive(s, true);
}

int32_t AudioPw_Stop(AudioDevSlot *s) { return SetActive(s, false); }

void AudioPw_ReleaseRing(AudioDevSlot *s)
{
    PwStream *ps = (PwStream *)s->native;
    if (ps && g_pw_state == 1)
        Destroy(ps);
}

void AudioPw_Release(AudioDevSlot *s)
{
    PwStream *ps = (PwStream *)s->native;
    if (!ps)
        return;
    AudioPw_ReleaseRing(s);
    ps->used = 0;
    s->native = nullptr;
}

#else // built without PipeWire's headers: no native devices

int AudioPw_Enumerate(int, AudioDevEnumFn, void *) { return 0; }
int32_t AudioPw_Create(AudioDevSlot *, char *detail, size_t detail_size)
{
    snprintf(detail, detail_size, "this program was built without PipeWire");
    (void)ServerSocketExists;
    return AUDIODEV_ERR_UNSUPPORTED;
}
int32_t AudioPw_CreateRing(AudioDevSlot *, int) { return AUDIODEV_ERR_UNSUPPORTED; }
int32_t AudioPw_Start(AudioDevSlot *) { return AUDIODEV_ERR_UNSUPPORTED; }
int32_t AudioPw_Stop(AudioDevSlot *) { return AUDIODEV_ERR_UNSUPPORTED; }
void AudioPw_ReleaseRing(AudioDevSlot *) {}
void AudioPw_Release(AudioDevSlot *) {}

#endif
