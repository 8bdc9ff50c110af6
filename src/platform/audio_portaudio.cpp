// Platform audio devices on PortAudio, plus the dispatch to the WAV-file
// and the native PipeWire devices. Device slots are static; the PortAudio callbacks only copy bytes
// between the ring and PortAudio's buffer and advance one atomic counter.
#include "platform/audio_device.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <dlfcn.h>
#include <portaudio.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// Provides the device table that AudioDev_Platform returns. Each device is one slot of g_slots
// with a looping byte ring, and the same slot pointer serves as device handle and ring handle.
// Create claims a slot, CreateRing sizes its ring and opens the stream, Start and Stop run it, and
// ReleaseRing and ReleaseDevice undo the two creation steps in reverse. The running count
// device_bytes, taken modulo ring_size, is the device's place in the ring and links the callbacks
// to GetPosition and Read. File slots follow the same path but branch to the AudioWav functions.
#define PA_ENUM_MAX 64 // PortAudio devices looked at per enumeration; more are not listed

// A slot is taken while its kind is not AUDIODEV_KIND_FREE. The storage is never freed, so the
// callbacks can hold a plain pointer to it.
static AudioDevSlot g_slots[AUDIODEV_MAX_SLOTS];

// PortAudio state; user-interface thread only. 0 = not started, 1 = running,
// -1 = failed to start (tried again on the next use).
static int g_pa_state = 0;

// ---- keeping the terminal quiet ----
// On a machine without a sound card ALSA's configuration and JACK's client
// library print dozens of lines while PortAudio probes them. Both let a
// program install its own reporting function; ours says nothing.

static void SilentAlsa(const char *, int, const char *, int, const char *, ...) {}
static void SilentJack(const char *) {}

static void SilenceLibraries()
{
    snd_lib_error_set_handler(SilentAlsa);
    // libjack is loaded with PortAudio but not linked by us: look it up.
    typedef void (*JackSetFn)(void (*)(const char *));
    JackSetFn set_error = (JackSetFn)dlsym(RTLD_DEFAULT, "jack_set_error_function");
    JackSetFn set_info = (JackSetFn)dlsym(RTLD_DEFAULT, "jack_set_info_function");
    if (set_error)
        set_error(SilentJack);
    if (set_info)
        set_info(SilentJack);
}

// ---- catching what the libraries print ----
// PortAudio prints its failed checks ("Expression ... failed in ...") with
// fprintf(stderr), and a sound server that went away makes its ALSA thread
// print them as fast as it can loop. Once the library is started, standard
// error is a pipe: a reader thread counts the lines that come from the audio
// libraries and keeps the first of them for the log (rate-limited there),
// and passes every other line on to the real standard error. The write end
// never blocks: a flood that outruns the reader loses lines, not time.

#define LIB_TEXT_SIZE 240   // first library line kept per period
#define LIB_LINE_MAX 1024   // longer lines are cut into pieces of this size

static std::atomic<int> g_touched{0};
static std::atomic<int> g_saved_stderr{-1};
static std::mutex g_lib_mutex;
static char g_lib_first[LIB_TEXT_SIZE];
static uint32_t g_lib_lines = 0;

static int IsLibraryLine(const char *line)
{
    static const char *const kPrefixes[] = {"Expression '", "ALSA lib ", "PaAlsa", "PaUnix", "Cannot connect to server",
                                            "jack", "Jack", "JackShm", "pa_", "Assertion '", "W: [", "E: ["};
    for (const char *p : kPrefixes)
        if (strncmp(line, p, strlen(p)) == 0)
            return 1;
    return strstr(line, "pa_linux_alsa.c") != nullptr || strstr(line, "pa_jack.c") != nullptr;
}

static void TakeLine(const char *line, size_t n, int fd)
{
    char text[LIB_LINE_MAX + 1];
    memcpy(text, line, n);
    text[n] = 0;
    if (IsLibraryLine(text)) {
        std::lock_guard<std::mutex> lock(g_lib_mutex);
        if (g_lib_lines++ == 0)
            snprintf(g_lib_first, sizeof g_lib_first, "%s", text);
        return;
    }
    text[n] = '\n';
    for (size_t done = 0; done < n + 1;) {
        ssize_t w = write(fd, text + done, n + 1 - done);
        if (w <= 0)
            break;
        done += (size_t)w;
    }
}

static void *StderrReader(void *arg)
{
    const int in = (int)(intptr_t)arg;
    char buf[LIB_LINE_MAX];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(in, buf + have, sizeof buf - have);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        have += (size_t)n;
        size_t start = 0;
        for (size_t i = 0; i < have; i++) {
            if (buf[i] == '\n') {
                TakeLine(buf + start, i - start, g_saved_stderr.load(std::memory_order_relaxed));
                start = i + 1;
            }
        }
        if (start == 0 && have == sizeof buf) { // a line longer than the buffer: pass on its piece
            TakeLine(buf, have, g_saved_stderr.load(std::memory_order_relaxed));
            have = 0;
        } else {
            memmove(buf, buf + start, have - start);
            have -= start;
        }
    }
    return nullptr;
}

static void CatchStderr()
{
    if (g_saved_stderr.load(std::memory_order_relaxed) >= 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_saved_stderr.store(saved, std::memory_order_relaxed);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t th;
    if (pthread_create(&th, &attr, StderrReader, (void *)(intptr_t)fds[0]) != 0) {
        pthread_attr_destroy(&attr);
        close(fds[0]);
        close(fds[1]);
        close(saved);
        g_saved_stderr.store(-1, std::memory_order_relaxed);
        return;
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(th, "dv-stderr");
    fflush(stderr);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
}

// Standard error is the real one again (at shutdown: what the runtime prints
// at exit must not wait for a reader).
void AudioDev_RestoreStderr()
{
    int saved = g_saved_stderr.load(std::memory_order_relaxed);
    if (saved < 0)
        return;
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
}

uint32_t AudioDev_TakeLibraryText(char *dst, size_t size)
{
    std::lock_guard<std::mutex> lock(g_lib_mutex);
    uint32_t n = g_lib_lines;
    if (dst && size)
        snprintf(dst, size, "%s", n ? g_lib_first : "");
    g_lib_lines = 0;
    g_lib_first[0] = 0;
    return n;
}

int AudioDev_LibraryTouched() { return g_touched.load(std::memory_order_relaxed); }

static int g_latency_ms = 0; // suggested stream latency; opening thread only

void AudioDev_SetLatency(int ms) { g_latency_ms = ms > 0 ? ms : 0; }

void AudioDev_SetServerLatency(int ms)
{
    static int user_set = -1; // the user's own value stays
    if (user_set < 0)
        user_set = getenv("PULSE_LATENCY_MSEC") != nullptr;
    if (user_set)
        return;
    if (ms > 0) {
        char text[16];
        snprintf(text, sizeof text, "%d", ms);
        setenv("PULSE_LATENCY_MSEC", text, 1);
    } else {
        unsetenv("PULSE_LATENCY_MSEC");
    }
}

static int PaEnsure()
{
    if (g_pa_state == 1)
        return 1;
    g_touched.store(1, std::memory_order_relaxed);
    CatchStderr();
    SilenceLibraries();
    g_pa_state = Pa_Initialize() == paNoError ? 1 : -1;
    return g_pa_state == 1;
}

static int AnyCardOpen()
{
    for (AudioDevSlot &s : g_slots)
        if (s.kind.load(std::memory_order_acquire) == AUDIODEV_KIND_CARD)
            return 1;
    return 0;
}

void AudioDev_Shutdown()
{
    if (g_pa_state == 1 && !AnyCardOpen()) { // a stream still open: PortAudio stays
        Pa_Terminate();
        g_pa_state = 0;
    }
    AudioDev_RestoreStderr();
}

// Translates PortAudio's codes for the callers of this table. A stream that is already stopped
// counts as an invalid call here, so Stop tests for that code before it gets this far.
static int32_t MapPaError(PaError e)
{
    switch (e) {
    case paNoError:
        return AUDIODEV_OK;
    case paInvalidDevice:
        return AUDIODEV_ERR_NODRIVER;
    case paDeviceUnavailable:
        return AUDIODEV_ERR_ALLOCATED;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paIncompatibleStreamHostApi:
        return AUDIODEV_ERR_BADFORMAT;
    case paInsufficientMemory:
        return AUDIODEV_ERR_OUTOFMEMORY;
    case paNotInitialized:
        return AUDIODEV_ERR_UNINITIALIZED;
    case paBadStreamPtr:
    case paStreamIsStopped:
    case paStreamIsNotStopped:
        return AUDIODEV_ERR_INVALIDCALL;
    default:
        return AUDIODEV_ERR_GENERIC;
    }
}

// ---- ring helpers ----

void AudioDev_RingToBuffer(AudioDevSlot *s, uint64_t pos, uint8_t *dst, int n)
{
    // The remainder is taken in 64 bits before narrowing, so pos may be a running count far beyond
    // the int range. With a ring of 8 bytes, pos 14 and n 4, the bytes come from places 6, 7, 0
    // and 1.
    const uint64_t size = (uint64_t)s->ring_size;
    int at = (int)(pos % size);
    for (int i = 0; i < n; i++) {
        // Relaxed byte atomics keep simultaneous access by two threads defined; the ordering
        // between samples and position comes from device_bytes instead.
        dst[i] = s->ring[at].load(std::memory_order_relaxed);
        if (++at == s->ring_size)
            at = 0;
    }
}

void AudioDev_BufferToRing(AudioDevSlot *s, uint64_t pos, const uint8_t *src, int n)
{
    const uint64_t size = (uint64_t)s->ring_size;
    int at = (int)(pos % size);
    for (int i = 0; i < n; i++) {
        // A null src stores zero bytes, which is silence in signed 16-bit samples. CreateRing uses
        // this to clear the ring.
        s->ring[at].store(src ? src[i] : 0, std::memory_order_relaxed);
        if (++at == s->ring_size)
            at = 0;
    }
}

// ---- PortAudio callbacks (audio thread: no locks, no allocation) ----

static void CountFlags(AudioDevSlot *s, PaStreamCallbackFlags flags)
{
    if (flags & (paOutputUnderflow | paInputUnderflow))
        s->underruns.fetch_add(1, std::memory_order_relaxed);
    if (flags & (paOutputOverflow | paInputOverflow))
        s->overruns.fetch_add(1, std::memory_order_relaxed);
}

static void StreamFinished(void *user)
{
    ((AudioDevSlot *)user)->finished.store(1, std::memory_order_release);
}

static int OutputCallback(const void *, void *output, unsigned long frames,
                          const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags flags, void *user)
{
    AudioDevSlot *s = (AudioDevSlot *)user;
    CountFlags(s, flags);
    const int n = (int)frames * s->frame_bytes;
    const uint64_t pos = s->device_bytes.load(std::memory_order_relaxed);
    AudioDev_RingToBuffer(s, pos, (uint8_t *)output, n);
    s->device_bytes.fetch_add((uint64_t)n, std::memory_order_release);
    return paContinue;
}

static int InputCallback(const void *input, void *, unsigned long frames,
                         const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags flags, void *user)
{
    AudioDevSlot *s = (AudioDevSlot *)user;
    CountFlags(s, flags);
    const int n = (int)frames * s->frame_bytes;
    const uint64_t pos = s->device_bytes.load(std::memory_order_relaxed);
    AudioDev_BufferToRing(s, pos, (const uint8_t *)input, n); // null input = silence
    s->device_bytes.fetch_add((uint64_t)n, std::memory_order_release);
    return paContinue;
}

// ---- enumeration ----

// FNV-1a of the device name: the identifier carries it so that a list entry
// cannot open another device after the device numbering changed.
static uint32_t NameHash(const char *name)
{
    uint32_t h = 2166136261u;
    // Reading through unsigned char gives name bytes above 127 the same hash whether or not plain
    // char is signed.
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

// Accepts null, so a lookup that failed can be passed in directly and simply counts as no match.
static int HasDirection(const PaDeviceInfo *info, int direction)
{
    return info && (direction == AUDIODEV_OUTPUT ? info->maxOutputChannels : info->maxInputChannels) > 0;
}

static const char *HostApiName(const PaDeviceInfo *info)
{
    const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
    return api && api->name ? api->name : "?";
}

static int Enumerate(int direction, AudioDevEnumFn fn, void *user)
{
    // PortAudio lists the devices it found when it started: with no stream
    // open it is started afresh, so a device plugged in since is listed.
    if (g_pa_state == 1 && direction == AUDIODEV_OUTPUT && !AnyCardOpen()) {
        Pa_Terminate();
        g_pa_state = 0;
    }
    if (!PaEnsure())
        return AudioPw_Enumerate(direction, fn, user);
    int indices[PA_ENUM_MAX];
    int count = 0;
    int total = Pa_GetDeviceCount();
    for (int i = 0; i < total && count < PA_ENUM_MAX; i++)
        if (HasDirection(Pa_GetDeviceInfo(i), direction))
            indices[count++] = i;

    int reported = 0;
    for (int k = 0; k < count; k++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(indices[k]);
        const char *name = info->name ? info->name : "";
        // Same name twice (one card under ALSA and JACK): add the host API;
        // same name under the same API: add the running number.
        int same_name = 0, same_api = 0, nth = 1;
        for (int j = 0; j < count; j++) {
            if (j == k)
                continue;
            const PaDeviceInfo *other = Pa_GetDeviceInfo(indices[j]);
            if (strcmp(other->name ? other->name : "", name) != 0)
                continue;
            same_name = 1;
            if (other->hostApi == info->hostApi) {
                same_api = 1;
                if (j < k)
                    nth++;
            }
        }
        char text[AUDIODEV_NAME_SIZE];
        if (same_api)
            snprintf(text, sizeof text, "%s (%s) #%d", name, HostApiName(info), nth);
        else if (same_name)
            snprintf(text, sizeof text, "%s (%s)", name, HostApiName(info));
        else
            snprintf(text, sizeof text, "%s", name);

        uint8_t id[AUDIODEV_ID_SIZE] = {0};
        uint32_t number = (uint32_t)indices[k] + 1; // never 0: 0 means the default device
        uint32_t hash = NameHash(name);
        memcpy(id, &number, 4);
        memcpy(id + 4, &hash, 4);
        reported++;
        if (!fn(user, text, id))
            return reported;
    }
    return reported + AudioPw_Enumerate(direction, fn, user);
}

// ---- slots ----

static AudioDevSlot *ClaimSlot(int kind)
{
    for (AudioDevSlot &s : g_slots) {
        int expected = AUDIODEV_KIND_FREE;
        if (s.kind.compare_exchange_strong(expected, kind, std::memory_order_acq_rel)) {
            s.has_ring = 0;
            s.card_index = -1;
            s.stream = nullptr;
            s.rate = s.channels = s.frame_bytes = s.ring_size = s.block_bytes = 0;
            s.device_bytes.store(0, std::memory_order_relaxed);
            s.running.store(0, std::memory_order_relaxed);
            s.underruns.store(0, std::memory_order_relaxed);
            s.overruns.store(0, std::memory_order_relaxed);
            s.finished.store(0, std::memory_order_relaxed);
            s.native = nullptr;
            s.path[0] = 0;
            s.fd = -1;
            s.data_offset = s.data_bytes = s.file_pos = 0;
            s.file_errors.store(0, std::memory_order_relaxed);
            s.thread_stop.store(0, std::memory_order_relaxed);
            s.thread_started = 0;
            return &s;
        }
    }
    return nullptr;
}

static int32_t Create(int direction, const uint8_t *id, const char *file_path, void **device,
                      char *detail, size_t detail_size)
{
    *device = nullptr;
    if (direction != AUDIODEV_OUTPUT && direction != AUDIODEV_INPUT)
        return AUDIODEV_ERR_INVALIDPARAM;
    uint32_t first_word = 0;
    if (id)
        memcpy(&first_word, id, 4);
    const int native = !file_path && first_word == AUDIODEV_PIPEWIRE_ID;
    AudioDevSlot *s = ClaimSlot(file_path ? AUDIODEV_KIND_FILE : native ? AUDIODEV_KIND_PIPEWIRE : AUDIODEV_KIND_CARD);
    if (!s) {
        snprintf(detail, detail_size, "too many audio devices open");
        return AUDIODEV_ERR_OUTOFMEMORY;
    }
    s->direction = direction;
    if (file_path) {
        int32_t rc = AudioWav_Create(s, direction, file_path, detail, detail_size);
        if (rc != AUDIODEV_OK) {
            s->kind.store(AUDIODEV_KIND_FREE, std::memory_order_release);
            return rc;
        }
        *device = s;
        return AUDIODEV_OK;
    }

    if (native) {
        int32_t rc = AudioPw_Create(s, detail, detail_size);
        if (rc != AUDIODEV_OK) {
            s->kind.store(AUDIODEV_KIND_FREE, std::memory_order_release);
            return rc;
        }
        *device = s;
        return AUDIODEV_OK;
    }

    int32_t rc = AUDIODEV_OK;
    int index = paNoDevice;
    if (!PaEnsure()) {
        rc = AUDIODEV_ERR_UNINITIALIZED;
    } else if (!id) {
        index = direction == AUDIODEV_OUTPUT ? Pa_GetDefaultOutputDevice() : Pa_GetDefaultInputDevice();
        if (index == paNoDevice)
            rc = AUDIODEV_ERR_NODRIVER;
    } else {
        uint32_t number, hash;
        memcpy(&number, id, 4);
        memcpy(&hash, id + 4, 4);
        index = (int)number - 1;
        const PaDeviceInfo *info =
            index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
        if (!HasDirection(info, direction) || NameHash(info->name ? info->name : "") != hash)
            rc = AUDIODEV_ERR_NODRIVER;
    }
    if (rc != AUDIODEV_OK) {
        s->kind.store(AUDIODEV_KIND_FREE, std::memory_order_release);
        return rc;
    }
    s->card_index = index;
    *device = s;
    return AUDIODEV_OK;
}

static int32_t CreateRing(void *device, int rate, int channels, int ring_bytes, void **ring)
{
    AudioDevSlot *s = (AudioDevSlot *)device;
    *ring = nullptr;
    if (!s || s->has_ring || rate <= 0 || channels <= 0 || ring_bytes <= 0 ||
        ring_bytes > AUDIODEV_RING_MAX || ring_bytes % (2 * channels) != 0)
        return AUDIODEV_ERR_INVALIDPARAM;
    s->rate = rate;
    s->channels = channels;
    s->frame_bytes = 2 * channels;
    s->ring_size = ring_bytes;
    // 5 ms blocks, but at least four per ring so that the writer has room.
    int block_frames = rate / 200;
    int ring_frames = ring_bytes / s->frame_bytes;
    if (block_frames > ring_frames / 4)
        block_frames = ring_frames / 4;
    if (block_frames < 1)
        block_frames = 1;
    s->block_bytes = block_frames * s->frame_bytes;
    s->device_bytes.store(0, std::memory_order_relaxed);
    AudioDev_BufferToRing(s, 0, nullptr, ring_bytes);

    if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_FILE) {
        int32_t rc = AudioWav_CreateRing(s);
        if (rc != AUDIODEV_OK)
            return rc;
    } else if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_PIPEWIRE) {
        int32_t rc = AudioPw_CreateRing(s, g_latency_ms);
        if (rc != AUDIODEV_OK)
            return rc;
    } else {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(s->card_index);
        if (!info)
            return AUDIODEV_ERR_NODRIVER;
        PaStreamParameters p;
        memset(&p, 0, sizeof p);
        p.device = s->card_index;
        p.channelCount = channels;
        p.sampleFormat = paInt16;
        p.suggestedLatency = s->direction == AUDIODEV_OUTPUT ? info->defaultLowOutputLatency
                                                             : info->defaultLowInputLatency;
        if (g_latency_ms > 0)
            p.suggestedLatency = g_latency_ms / 1000.0;
        PaStream *stream = nullptr;
        PaError e = Pa_OpenStream(&stream, s->direction == AUDIODEV_INPUT ? &p : nullptr,
                                  s->direction == AUDIODEV_OUTPUT ? &p : nullptr, rate,
                                  (unsigned long)block_frames, paClipOff | paDitherOff,
                                  s->direction == AUDIODEV_OUTPUT ? OutputCallback : InputCallback, s);
        if (e != paNoError)
            return MapPaError(e);
        s->stream = stream;
        s->finished.store(0, std::memory_order_relaxed);
        Pa_SetStreamFinishedCallback(stream, StreamFinished);
    }
    s->has_ring = 1;
    *ring = s;
    return AUDIODEV_OK;
}

static AudioDevSlot *RingSlot(void *ring)
{
    AudioDevSlot *s = (AudioDevSlot *)ring;
    return s && s->has_ring ? s : nullptr;
}

static int32_t GetPosition(void *ring, int *first, int *second)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s)
        return AUDIODEV_ERR_INVALIDPARAM;
    const uint64_t total = s->device_bytes.load(std::memory_order_acquire);
    const uint64_t size = (uint64_t)s->ring_size;
    // Example for output: ring 3840, block 480 and total 4800 give first 480 and second 960. Until
    // one block has been fetched, first stays at 0 instead of underflowing.
    if (s->direction == AUDIODEV_OUTPUT) {
        // Fetched up to total; the last block may still be on its way out.
        uint64_t gap = (uint64_t)s->block_bytes;
        *first = (int)((total >= gap ? total - gap : 0) % size);
        *second = (int)(total % size);
    } else {
        *first = *second = (int)(total % size);
    }
    return AUDIODEV_OK;
}

// Replaces the whole running count, so completed laps are forgotten. Input is refused because
// there the device decides the position.
static int32_t SetPosition(void *ring, int pos)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s || s->direction != AUDIODEV_OUTPUT || pos < 0 || pos >= s->ring_size)
        return AUDIODEV_ERR_INVALIDPARAM;
    s->device_bytes.store((uint64_t)pos, std::memory_order_relaxed);
    return AUDIODEV_OK;
}

static int32_t Start(void *ring)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s)
        return AUDIODEV_ERR_INVALIDPARAM;
    if (s->running.load(std::memory_order_relaxed))
        return AUDIODEV_OK;
    const int kind = s->kind.load(std::memory_order_relaxed);
    int32_t rc = kind == AUDIODEV_KIND_FILE       ? AudioWav_Start(s)
                 : kind == AUDIODEV_KIND_PIPEWIRE ? AudioPw_Start(s)
                                                  : MapPaError(Pa_StartStream((PaStream *)s->stream));
    if (rc == AUDIODEV_OK)
        s->running.store(1, std::memory_order_relaxed);
    return rc;
}

static int32_t Stop(void *ring)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s)
        return AUDIODEV_ERR_INVALIDPARAM;
    if (!s->running.load(std::memory_order_relaxed))
        return AUDIODEV_OK;
    int32_t rc = AUDIODEV_OK;
    if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_FILE) {
        rc = AudioWav_Stop(s);
    } else if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_PIPEWIRE) {
        rc = AudioPw_Stop(s);
    } else {
        // Abort, not stop: a stream of a server that went away never drains.
        PaError e = Pa_AbortStream((PaStream *)s->stream);
        rc = e == paStreamIsStopped ? AUDIODEV_OK : MapPaError(e);
    }
    if (rc == AUDIODEV_OK)
        s->running.store(0, std::memory_order_relaxed);
    return rc;
}

static int32_t GetStatus(void *ring, uint32_t *status)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s)
        return AUDIODEV_ERR_INVALIDPARAM;
    *status = s->running.load(std::memory_order_relaxed)
                  ? AUDIODEV_STATUS_PLAYING | AUDIODEV_STATUS_LOOPING
                  : 0;
    return AUDIODEV_OK;
}

// The offset is a place in the ring, and the data may wrap: with ring 3840, offset 3600 and n 480,
// half goes to the end and half to the start. The position is not moved, so keeping clear of the
// block being fetched is up to the caller.
static int32_t Write(void *ring, int offset, const void *src, int n)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s || offset < 0 || offset >= s->ring_size || n < 0 || n > s->ring_size)
        return AUDIODEV_ERR_INVALIDPARAM;
    AudioDev_BufferToRing(s, (uint64_t)offset, (const uint8_t *)src, n);
    return AUDIODEV_OK;
}

static int32_t Read(void *ring, int offset, void *dst, int n)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s || !dst || offset < 0 || offset >= s->ring_size || n < 0 || n > s->ring_size)
        return AUDIODEV_ERR_INVALIDPARAM;
    // Pairs with the device thread's release of device_bytes: the block
    // below the readable position is complete.
    (void)s->device_bytes.load(std::memory_order_acquire);
    AudioDev_RingToBuffer(s, (uint64_t)offset, (uint8_t *)dst, n);
    return AUDIODEV_OK;
}

static void ReleaseRing(void *ring)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s)
        return;
    Stop(s);
    if (s->stream) {
        Pa_CloseStream((PaStream *)s->stream);
        s->stream = nullptr;
    }
    if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_PIPEWIRE)
        AudioPw_ReleaseRing(s);
    s->has_ring = 0;
}

static void ReleaseDevice(void *device)
{
    AudioDevSlot *s = (AudioDevSlot *)device;
    if (!s || s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_FREE)
        return;
    ReleaseRing(s);
    if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_FILE)
        AudioWav_Release(s);
    if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_PIPEWIRE)
        AudioPw_Release(s);
    s->kind.store(AUDIODEV_KIND_FREE, std::memory_order_release);
}

static int32_t GetHealth(void *ring, AudioDevHealth *h)
{
    AudioDevSlot *s = RingSlot(ring);
    if (!s || !h)
        return AUDIODEV_ERR_INVALIDPARAM;
    h->device_bytes = s->device_bytes.load(std::memory_order_acquire);
    h->underruns = s->underruns.load(std::memory_order_relaxed);
    h->overruns = s->overruns.load(std::memory_order_relaxed);
    h->finished = s->finished.load(std::memory_order_acquire);
    h->active = -1;
    if (s->kind.load(std::memory_order_relaxed) == AUDIODEV_KIND_CARD && s->stream &&
        s->running.load(std::memory_order_relaxed)) {
        PaError a = Pa_IsStreamActive((PaStream *)s->stream);
        h->active = a == 1 ? 1 : 0;
    }
    return AUDIODEV_OK;
}

static int64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int64_t ClockTicks()
{
    // Taken on the first call, so ticks count from about zero. The monotonic clock does not jump
    // when the system time is set.
    static const int64_t origin = MonotonicNs();
    return MonotonicNs() - origin;
}

// Ticks are nanoseconds; this value and ClockTicks must change together.
static int64_t ClockFrequency() { return 1000000000LL; }

static const AudioBackend kPlatform = {
    Enumerate, Create,      CreateRing,  GetPosition, SetPosition, Start,      Stop,
    GetStatus, Write,       Read,        ReleaseRing, ReleaseDevice, ClockTicks, ClockFrequency,
    GetHealth,
};

const AudioBackend *AudioDev_Platform() { return &kPlatform; }
