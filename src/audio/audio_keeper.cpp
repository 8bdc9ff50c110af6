// Audio keeper thread: opens, watches and reopens the audio devices; see
// audio_keeper.h.
#include "audio/audio_keeper.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>

#include "platform/audio_device.h"
#include "util/debuglog.h"

AudioKeeper g_AudioKeeper;

#define KEEPER_STACK (256 * 1024) // the sound system's client libraries run on it
#define KEEPER_SAMPLE_RATE 48000
#define KEEPER_CHANNELS 1
#define KEEPER_RING_BYTES 4096    // the rings the DSP thread and the sidetone work with
#define KEEPER_SHUTDOWN_POLL_MS 10

static const char *const kSideWord[2] = {"output", "input"};

int64_t AudioKeeper_NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static int IsNone(const char *name) { return !name || strcasecmp(name, DSW_NO_DEVICE) == 0; }

static int IsFileName(const char *name) { return strncmp(name, DSW_FILE_PREFIX, strlen(DSW_FILE_PREFIX)) == 0; }

void AudioKeeper_Init(AudioKeeper *k, DswContext *dsw)
{
    if (k->thread_started.load(std::memory_order_acquire))
        AudioKeeper_Shutdown(k, KEEPER_RETRY_MS);
    if (k->abandoned.load(std::memory_order_acquire))
        return;
    k->~AudioKeeper();
    new (k) AudioKeeper();
    k->dsw = dsw;
}

static void SetStatus(AudioKeeper *k, int side, int state, const char *text)
{
    {
        std::lock_guard<std::mutex> lock(k->status_mutex);
        snprintf(k->status[side], sizeof k->status[side], "%s", text);
    }
    k->side[side].state.store(state, std::memory_order_release);
}

// ---- the thread ----

static void *KeeperThread(void *arg)
{
    AudioKeeper *k = (AudioKeeper *)arg;
    while (!k->stop.load(std::memory_order_acquire)) {
        AudioKeeper_Step(k, AudioKeeper_NowMs());
        SleepMs(KEEPER_PASS_MS);
    }
    k->busy_since_ms.store(AudioKeeper_NowMs(), std::memory_order_relaxed);
    k->busy_what.store("closing the audio devices", std::memory_order_release);
    AudioKeeper_CloseAll(k);
    DSW_Exit();
    k->busy_what.store(nullptr, std::memory_order_release);
    k->ended.store(1, std::memory_order_release);
    return nullptr;
}

static int StartThread(AudioKeeper *k)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, KEEPER_STACK);
    int rc = pthread_create(&k->thread, &attr, KeeperThread, k);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return 0;
    pthread_setname_np(k->thread, "dv-audio");
    k->thread_started.store(1, std::memory_order_release);
    return 1;
}

void AudioKeeper_Want(AudioKeeper *k, const char *out_name, const char *in_name, const char *out_where,
                      const char *in_where, int latency_ms)
{
    const char *names[2] = {out_name, in_name};
    const char *wheres[2] = {out_where, in_where};
    int any = 0;
    {
        std::lock_guard<std::mutex> lock(k->request_mutex);
        for (int s = 0; s < 2; s++) {
            const char *n = names[s];
            // An empty input name is no device; an empty output name is the first one found.
            k->want_on[s] = !IsNone(n) && (s == DSW_SIDE_OUTPUT || n[0]);
            snprintf(k->want_name[s], sizeof k->want_name[s], "%s", k->want_on[s] ? n : "");
            snprintf(k->want_where[s], sizeof k->want_where[s], "%s", wheres[s] ? wheres[s] : "");
            any |= k->want_on[s];
        }
        k->want_latency_ms = latency_ms;
        k->request_gen++;
    }
    if (any)
        AudioDev_SetServerLatency(latency_ms);
    if (any && !k->thread_started.load(std::memory_order_acquire) && !k->abandoned.load(std::memory_order_acquire) &&
        !StartThread(k))
        DebugPrint(DBG_WARNING | DBG_TIME, "Audio: the audio thread could not be started; no audio device is used.");
}

// ---- one side ----

static void Busy(AudioKeeper *k, const char *what, int64_t now_ms)
{
    k->busy_since_ms.store(now_ms, std::memory_order_relaxed);
    k->busy_what.store(what, std::memory_order_release);
}

static void Idle(AudioKeeper *k) { k->busy_what.store(nullptr, std::memory_order_release); }

static void CloseSide(AudioKeeper *k, int side)
{
    KeeperSide &s = k->side[side];
    if (side == DSW_SIDE_OUTPUT)
        CloseOutput(k->dsw);
    else
        CloseInput(k->dsw);
    s.open = 0;
}

void AudioKeeper_CloseAll(AudioKeeper *k)
{
    for (int side = 0; side < 2; side++)
        if (k->side[side].open)
            CloseSide(k, side);
}

static void PublishLists(AudioKeeper *k)
{
    std::lock_guard<std::mutex> lock(k->status_mutex);
    memcpy(k->lists[0], k->dsw->out_devices, sizeof k->lists[0]);
    memcpy(k->lists[1], k->dsw->in_devices, sizeof k->lists[1]);
    k->list_count[0] = k->dsw->out_count;
    k->list_count[1] = k->dsw->in_count;
    k->list_gen.fetch_add(1, std::memory_order_release);
}

static int RealDevices(const DswDeviceEntry *list, int count)
{
    int n = 0;
    for (int i = 0; i < count; i++)
        if (!IsFileName(list[i].description))
            n++;
    return n;
}

// The devices found, as one log line: "Audio output devices: 'a', 'b', ... or 'None'."
static void LogList(AudioKeeper *k, int side)
{
    const int out = side == DSW_SIDE_OUTPUT;
    const DswDeviceEntry *list = out ? k->dsw->out_devices : k->dsw->in_devices;
    const int count = out ? k->dsw->out_count : k->dsw->in_count;
    char text[DEBUGLOG_TEXT_MAX + 1];
    size_t n = (size_t)snprintf(text, sizeof text, "Audio %s devices:", kSideWord[side]);
    for (int i = 0; i < count && n < sizeof text; ++i) {
        const char *d = list[i].description;
        int file = strcmp(d, DSW_FILE_ENTRY) == 0;
        int w = snprintf(text + n, sizeof text - n, "%s '%s'%s", i ? "," : "", d,
                         file ? (out ? " (records into a WAV file)" : " (plays a 48 kHz mono WAV file)") : "");
        if (w < 0)
            break;
        n += (size_t)w;
    }
    if (n < sizeof text)
        snprintf(text + n, sizeof text - n, "%s or '%s'.", count ? "," : "", DSW_NO_DEVICE);
    DebugPrint(DBG_WARNING, "%s", text);
}

static int OpenSide(AudioKeeper *k, int side, const char *name)
{
    DswContext *d = k->dsw;
    if (side == DSW_SIDE_OUTPUT)
        return OpenOutput(d, name) && InitBuffer(d, KEEPER_SAMPLE_RATE, KEEPER_CHANNELS, KEEPER_RING_BYTES) &&
               StartOutput(d);
    return OpenInput(d, name) && CreateCaptureBuffer(d, KEEPER_SAMPLE_RATE, KEEPER_CHANNELS, KEEPER_RING_BYTES) &&
           StartInput(d);
}

// A failure: logged when its reason differs from the one logged last.
static void Fail(AudioKeeper *k, int side, const char *reason, int list_it, int64_t now_ms)
{
    KeeperSide &s = k->side[side];
    s.next_try_ms = now_ms + KEEPER_RETRY_MS;
    SetStatus(k, side, KEEPER_RETRYING, reason);
    if (strcmp(reason, s.reason) == 0)
        return;
    snprintf(s.reason, sizeof s.reason, "%s", reason);
    DebugPrint(DBG_WARNING | DBG_TIME, "%s Trying again every %d s.", reason, KEEPER_RETRY_MS / 1000);
    if (list_it)
        LogList(k, side);
}

static void TryOpen(AudioKeeper *k, int side, int64_t now_ms)
{
    KeeperSide &s = k->side[side];
    DswContext *d = k->dsw;
    const char *word = kSideWord[side];
    char name[DSW_NAME_SIZE];
    snprintf(name, sizeof name, "%s", s.name);
    char reason[sizeof s.reason];
    int found_list = 0;
    if (!IsFileName(name)) {
        Busy(k, "starting the audio library and listing the devices", now_ms);
        EnumerateDevices(d);
        Idle(k);
        PublishLists(k);
        found_list = 1;
        const DswDeviceEntry *list = side == DSW_SIDE_OUTPUT ? d->out_devices : d->in_devices;
        const int count = side == DSW_SIDE_OUTPUT ? d->out_count : d->in_count;
        const int real = RealDevices(list, count);
        if (name[0] == 0) { // the first output device found
            for (int i = 0; i < count && !name[0]; i++)
                if (!IsFileName(list[i].description))
                    snprintf(name, sizeof name, "%s", list[i].description);
            if (!name[0]) {
                // Nothing is set and nothing is there: no device is used, as
                // on a machine without sound.
                s.wanted = 0;
                SetStatus(k, side, KEEPER_OFF, "no audio output device found");
                DebugPrint(DBG_INFO | DBG_TIME, "No audio output device found: the audio sidetone is off.");
                return;
            }
        } else if (!DSW_HasDevice(d, side, name)) {
            // What is missing and what was found: with no device at all the
            // sound system itself is the cause, not the name.
            const char *op = side == DSW_SIDE_OUTPUT ? "OpenOutput" : "OpenInput";
            int n = snprintf(reason, sizeof reason, "No audio %s device is named '%s'%s%s%s.", word, name,
                             s.where[0] ? " (" : "", s.where, s.where[0] ? ")" : "");
            if (real == 0 && n > 0 && (size_t)n < sizeof reason)
                snprintf(reason + n, sizeof reason - (size_t)n,
                         " The sound system lists no %s device at all: is the sound server running, the device "
                         "plugged in?", word);
            snprintf(side == DSW_SIDE_OUTPUT ? d->out_error : d->in_error, DSW_ERROR_TEXT_SIZE, "%s: Device not found", op);
            if (strcmp(reason, s.reason) != 0)
                DebugPrint(DBG_WARNING | DBG_TIME, "%s: Device not found", op);
            Fail(k, side, reason, 1, now_ms);
            return;
        }
    }
    Busy(k, side == DSW_SIDE_OUTPUT ? "opening the audio output" : "opening the audio input", now_ms);
    int ok = OpenSide(k, side, name);
    Idle(k);
    if (!ok) {
        char err[DSW_ERROR_TEXT_SIZE];
        DSW_GetErrorText(d, side, err, sizeof err);
        CloseSide(k, side);
        snprintf(reason, sizeof reason, "Audio %s '%s' could not be opened: %s.", word, name, err[0] ? err : "no reason given");
        Fail(k, side, reason, found_list && strstr(err, "Device not found") != nullptr, now_ms);
        return;
    }
    s.open = 1;
    s.opened_ms = now_ms;
    s.progress_ms = now_ms;
    s.progress_bytes = 0;
    s.seen_underruns = s.seen_overruns = 0;
    char text[KEEPER_TEXT_SIZE];
    snprintf(text, sizeof text, "%s", name);
    SetStatus(k, side, KEEPER_OPEN, text);
    if (s.ever_open || s.reason[0]) {
        s.reopenings.fetch_add(1, std::memory_order_relaxed);
        DebugPrint(DBG_INFO | DBG_TIME, "Audio %s '%s' is back.", word, name);
    } else {
        DebugPrint(DBG_INFO | DBG_TIME, "Audio %s '%s' is open.", word, name);
    }
    s.ever_open = 1;
    s.reason[0] = 0;
}

// The watchdog of an open side: 1 while it is well; otherwise the reason.
static int Healthy(AudioKeeper *k, int side, int64_t now_ms, char *why, size_t size)
{
    KeeperSide &s = k->side[side];
    DswContext *d = k->dsw;
    void *ring = side == DSW_SIDE_OUTPUT ? d->out_ring : d->in_ring;
    const AudioBackend *b = d->backend ? d->backend : AudioDev_Platform();
    AudioDevHealth h = {0, 0, 0, 0, -1};
    if (!ring) {
        snprintf(why, size, "it has no stream any more");
        return 0;
    }
    if (b->get_health && b->get_health(ring, &h) == AUDIODEV_OK) {
        // The totals of this stream; the side's counters add what is new.
        if (h.underruns > s.seen_underruns)
            s.underruns.fetch_add(h.underruns - s.seen_underruns, std::memory_order_relaxed);
        if (h.overruns > s.seen_overruns)
            s.overruns.fetch_add(h.overruns - s.seen_overruns, std::memory_order_relaxed);
        s.seen_underruns = h.underruns;
        s.seen_overruns = h.overruns;
        if (h.finished) {
            snprintf(why, size, "its stream ended (the sound server or the device went away)");
            return 0;
        }
        if (h.active == 0) {
            snprintf(why, size, "the sound system stopped its stream");
            return 0;
        }
    } else {
        int first = 0, second = 0;
        if (b->get_position(ring, &first, &second) != AUDIODEV_OK) {
            snprintf(why, size, "its position cannot be read");
            return 0;
        }
        h.device_bytes = (uint64_t)(uint32_t)second; // a ring offset: it moves while the device runs
    }
    if (h.device_bytes != s.progress_bytes) {
        s.progress_bytes = h.device_bytes;
        s.progress_ms = now_ms;
        return 1;
    }
    const int64_t limit = now_ms - s.opened_ms < KEEPER_START_GRACE_MS ? KEEPER_START_GRACE_MS : KEEPER_STALL_MS;
    if (now_ms - s.progress_ms >= limit) {
        snprintf(why, size, "it moved no samples for %d ms", (int)(now_ms - s.progress_ms));
        return 0;
    }
    return 1;
}

static void TakeRequest(AudioKeeper *k, int64_t now_ms)
{
    char names[2][DSW_NAME_SIZE];
    char wheres[2][KEEPER_WHERE_SIZE];
    int on[2], latency;
    {
        std::lock_guard<std::mutex> lock(k->request_mutex);
        if (k->request_gen == k->seen_gen)
            return;
        k->seen_gen = k->request_gen;
        memcpy(names, k->want_name, sizeof names);
        memcpy(wheres, k->want_where, sizeof wheres);
        memcpy(on, k->want_on, sizeof on);
        latency = k->want_latency_ms;
    }
    const int relatency = latency != k->latency_ms;
    if (relatency) {
        k->latency_ms = latency;
        AudioDev_SetLatency(latency);
    }
    for (int side = 0; side < 2; side++) {
        KeeperSide &s = k->side[side];
        snprintf(s.where, sizeof s.where, "%s", wheres[side]);
        const int same = s.wanted == on[side] && strcmp(s.name, names[side]) == 0;
        if (same && !(relatency && s.open))
            continue;
        if (s.open)
            CloseSide(k, side);
        s.wanted = on[side];
        snprintf(s.name, sizeof s.name, "%s", names[side]);
        s.ever_open = 0;
        s.reason[0] = 0;
        s.next_try_ms = now_ms;
        if (!same) {
            s.underruns.store(0, std::memory_order_relaxed);
            s.overruns.store(0, std::memory_order_relaxed);
            s.reopenings.store(0, std::memory_order_relaxed);
            s.period_underruns = s.period_overruns = 0;
        }
        SetStatus(k, side, s.wanted ? KEEPER_OPENING : KEEPER_OFF, s.wanted ? "opening" : "");
    }
}

static void ReportPeriod(AudioKeeper *k, int64_t now_ms)
{
    if (k->period_start_ms == 0)
        k->period_start_ms = now_ms;
    if (now_ms - k->period_start_ms < KEEPER_XRUN_PERIOD_MS)
        return;
    k->period_start_ms = now_ms;
    KeeperSide &o = k->side[DSW_SIDE_OUTPUT];
    KeeperSide &i = k->side[DSW_SIDE_INPUT];
    uint32_t under = o.underruns.load(std::memory_order_relaxed) - o.period_underruns;
    uint32_t over = i.overruns.load(std::memory_order_relaxed) - i.period_overruns;
    o.period_underruns += under;
    i.period_overruns += over;
    if (under || over)
        DebugPrint(DBG_WARNING | DBG_TIME, "Audio in the last minute: %u underruns of output '%s', %u overruns of input '%s'.",
                   under, o.wanted ? o.name : DSW_NO_DEVICE, over, i.wanted ? i.name : DSW_NO_DEVICE);
}

static void ReportLibraryText(AudioKeeper *k, int64_t now_ms)
{
    if (now_ms < k->libtext_next_ms)
        return;
    char text[240];
    uint32_t lines = AudioDev_TakeLibraryText(text, sizeof text);
    if (!lines)
        return;
    k->libtext_next_ms = now_ms + KEEPER_LIBTEXT_PERIOD_MS;
    if (lines == 1)
        DebugPrint(DBG_INFO | DBG_TIME, "Audio library: %s", text);
    else
        DebugPrint(DBG_INFO | DBG_TIME, "Audio library: %s (and %u more lines; at most one such report per %d s)",
                   text, lines - 1, KEEPER_LIBTEXT_PERIOD_MS / 1000);
}

void AudioKeeper_Step(AudioKeeper *k, int64_t now_ms)
{
    TakeRequest(k, now_ms);
    for (int side = 0; side < 2; side++) {
        KeeperSide &s = k->side[side];
        if (!s.wanted)
            continue;
        if (s.open) {
            char why[160];
            if (Healthy(k, side, now_ms, why, sizeof why))
                continue;
            CloseSide(k, side);
            char reason[sizeof s.reason];
            snprintf(reason, sizeof reason, "Audio %s '%s' stopped: %s.", kSideWord[side],
                     k->status[side][0] ? k->status[side] : s.name, why);
            Fail(k, side, reason, 0, now_ms);
            continue;
        }
        if (now_ms >= s.next_try_ms)
            TryOpen(k, side, now_ms);
    }
    ReportLibraryText(k, now_ms);
    ReportPeriod(k, now_ms);
}

// ---- the user-interface side ----

void AudioKeeper_Tick(AudioKeeper *k, int64_t now_ms)
{
    const char *what = k->busy_what.load(std::memory_order_acquire);
    if (!what) {
        k->slow_reported = nullptr;
        return;
    }
    int64_t took = now_ms - k->busy_since_ms.load(std::memory_order_relaxed);
    if (took < KEEPER_SLOW_MS || k->slow_reported == what)
        return;
    k->slow_reported = what;
    DebugPrint(DBG_WARNING | DBG_TIME,
               "Audio: waiting %d s for the sound system (%s); keying and the network go on without audio.",
               (int)(took / 1000), what);
}

int AudioKeeper_Shutdown(AudioKeeper *k, int timeout_ms)
{
    if (!k->thread_started.load(std::memory_order_acquire))
        return 1;
    k->stop.store(1, std::memory_order_release);
    for (int waited = 0; waited < timeout_ms; waited += KEEPER_SHUTDOWN_POLL_MS) {
        if (k->ended.load(std::memory_order_acquire)) {
            pthread_join(k->thread, nullptr);
            k->thread_started.store(0, std::memory_order_relaxed);
            return 1;
        }
        SleepMs(KEEPER_SHUTDOWN_POLL_MS);
    }
    const char *what = k->busy_what.load(std::memory_order_acquire);
    DebugPrint(DBG_WARNING | DBG_TIME, "Audio: the sound system did not answer within %d ms (%s); exiting without it.",
               timeout_ms, what ? what : "busy");
    AudioDev_RestoreStderr();
    k->abandoned.store(1, std::memory_order_release);
    pthread_detach(k->thread);
    k->thread_started.store(0, std::memory_order_relaxed);
    return 0;
}

int AudioKeeper_State(AudioKeeper *k, int side)
{
    return side == 0 || side == 1 ? k->side[side].state.load(std::memory_order_acquire) : KEEPER_OFF;
}

void AudioKeeper_StatusText(AudioKeeper *k, int side, char *dst, size_t size)
{
    if (!dst || !size)
        return;
    std::lock_guard<std::mutex> lock(k->status_mutex);
    snprintf(dst, size, "%s", side == 0 || side == 1 ? k->status[side] : "");
}

uint32_t AudioKeeper_CopyLists(AudioKeeper *k, DswDeviceEntry *out, int *out_count, DswDeviceEntry *in, int *in_count)
{
    std::lock_guard<std::mutex> lock(k->status_mutex);
    if (out && out_count) {
        memcpy(out, k->lists[0], sizeof k->lists[0]);
        *out_count = k->list_count[0];
    }
    if (in && in_count) {
        memcpy(in, k->lists[1], sizeof k->lists[1]);
        *in_count = k->list_count[1];
    }
    return k->list_gen.load(std::memory_order_relaxed);
}
