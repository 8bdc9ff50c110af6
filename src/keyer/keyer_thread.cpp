// Keyer thread; see keyer_thread.h.
#include "keyer/keyer_thread.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "audio/dsp.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "platform/serial_port.h"
#include "platform/tick_timer.h"
#include "util/debuglog.h"

std::atomic<uint32_t> PortSignals{0};
ByteFifo RadioTxFifo;
ByteFifo RadioRxFifo;
KeyerThreadStats g_KeyerStats;
std::atomic<int> KeyerThread_State{KEYER_STOPPED};
std::atomic<int> KeyerThread_ForceOutput{0};
std::atomic<int> KeyerThread_ManualOutput{0};
std::atomic<uint32_t> KeyerThread_ManualLines{0};
std::atomic<int> KeyerThread_KeyboardDot{0}, KeyerThread_KeyboardDash{0};

// The sanitizers need far more stack than the thread itself does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEYER_THREAD_STACK (1024 * 1024)
#else
#define KEYER_THREAD_STACK (64 * 1024)
#endif
#define KEYER_RT_PRIORITY 60        // SCHED_FIFO priority when the system allows it
#define KEYER_STOP_POLL_MS 10
#define KEYER_STOP_POLLS 20         // 200 ms

static SerialPort s_keyerPort; // both are opened and closed by the user-interface thread
static SerialPort s_radioPort; // while the keyer thread does not run; used only by it otherwise
static pthread_t s_thread;
static int s_threadExists = 0;
// The network installs its hooks while the thread runs: each is one atomic word.
static std::atomic<void (*)()> s_localKeyDown{nullptr};
static std::atomic<int (*)(int)> s_remoteKey{nullptr};
static std::atomic<void (*)(int)> s_clientStream{nullptr};

// Error text mailbox: one writer at a time (start sequence before the thread
// runs, then the thread), the user-interface thread takes it.
static char s_error[KEYER_ERROR_SIZE];
static std::atomic<int> s_errorFull{0};

static void SetError(const char *text)
{
    if (s_errorFull.load(std::memory_order_acquire))
        return; // the first fault is the one to show
    snprintf(s_error, sizeof s_error, "%s", text);
    s_errorFull.store(1, std::memory_order_release);
}

int KeyerThread_TakeError(char *buffer, int size)
{
    if (!s_errorFull.load(std::memory_order_acquire))
        return 0;
    snprintf(buffer, (size_t)size, "%s", s_error);
    s_errorFull.store(0, std::memory_order_release);
    return 1;
}

void KeyerThread_SetNetHooks(const KeyerNetHooks *hooks)
{
    s_localKeyDown.store(hooks ? hooks->local_key_down : nullptr, std::memory_order_release);
    s_remoteKey.store(hooks ? hooks->remote_key : nullptr, std::memory_order_release);
    s_clientStream.store(hooks ? hooks->client_stream : nullptr, std::memory_order_release);
}

// ---- signals ----

int Signal_Get(uint32_t word, int n)
{
    if (n == 0 || n > 15 || n < -15)
        return 0;
    int bit = (int)((word >> (n < 0 ? -n : n)) & 1u);
    return bit ^ (n < 0 ? 1 : 0);
}

uint32_t Signal_Set(uint32_t word, int n, int state)
{
    if (n == 0 || n > 15 || n < -15)
        return word;
    int line = n < 0 ? -n : n;
    int level = (state ? 1 : 0) ^ (n < 0 ? 1 : 0);
    return level ? (word | (1u << line)) : (word & ~(1u << line));
}

int GetSignal(int n) { return Signal_Get(PortSignals.load(std::memory_order_relaxed), n); }

void SetSignal(int n, int state)
{
    uint32_t w = PortSignals.load(std::memory_order_relaxed);
    while (!PortSignals.compare_exchange_weak(w, Signal_Set(w, n, state), std::memory_order_relaxed))
        ;
}

const char *Signal_Name(int n)
{
    static const char *const kLine[] = {"", "DTR (DE-9 pin 4)", "RTS (DE-9 pin 7)", "DCD (DE-9 pin 1)",
                                        "DSR (DE-9 pin 6)", "CTS (DE-9 pin 8)", "RI  (DE-9 pin 9)"};
    static char names[2][14][64];
    int a = n < 0 ? -n : n;
    if (a == 0 || a == 7 || a > 13)
        return "NONE";
    int line = a > 7 ? a - 7 : a;
    char *slot = names[n < 0][a];
    if (!slot[0])
        snprintf(slot, 64, "%s on %s port%s", kLine[line], a > 7 ? "RADIO" : "KEYER", n < 0 ? ", INVERTED" : "");
    return slot;
}

// ---- byte FIFO ----

void ByteFifo_Init(ByteFifo *f)
{
    f->head.store(0, std::memory_order_relaxed);
    f->tail.store(0, std::memory_order_relaxed);
    f->capacity = BYTE_FIFO_CAPACITY;
}

int ByteFifo_Put(ByteFifo *f, const uint8_t *data, int n)
{
    int head = f->head.load(std::memory_order_relaxed);
    int tail = f->tail.load(std::memory_order_acquire);
    int taken = 0;
    while (taken < n) {
        int next = (head + 1) % f->capacity;
        if (next == tail)
            break;
        f->data[head] = data[taken++];
        head = next;
    }
    f->head.store(head, std::memory_order_release);
    return taken;
}

int ByteFifo_Get(ByteFifo *f, uint8_t *data, int max)
{
    int tail = f->tail.load(std::memory_order_relaxed);
    int head = f->head.load(std::memory_order_acquire);
    int got = 0;
    while (got < max && tail != head) {
        data[got++] = f->data[tail];
        tail = (tail + 1) % f->capacity;
    }
    f->tail.store(tail, std::memory_order_release);
    return got;
}

int ByteFifo_Count(const ByteFifo *f)
{
    int n = f->head.load(std::memory_order_acquire) - f->tail.load(std::memory_order_acquire);
    return n < 0 ? n + f->capacity : n;
}

// ---- ports ----

void KeyerThread_PortDevice(const char *device_key, int number, char *buffer, int size)
{
    if (device_key && device_key[0])
        snprintf(buffer, (size_t)size, "%s", device_key);
    else if (number >= 1)
        snprintf(buffer, (size_t)size, "/dev/ttyS%d", number - 1);
    else
        buffer[0] = '\0';
}

static int OpenPort(SerialPort *port, const char *device_key, int number, int baud, int small, uint32_t signals,
                    int dtr_line, int rts_line)
{
    char device[SERIAL_DEVICE_SIZE];
    KeyerThread_PortDevice(device_key, number, device, sizeof device);
    if (!device[0])
        return 1; // this port is not used
    if (SerialPort_Open(port, device, baud, small, (int)((signals >> dtr_line) & 1u),
                        (int)((signals >> rts_line) & 1u)))
        return 1;
    SetError(port->error);
    return 0;
}

// Writes the output lines of one port from a signal word.
static int DrivePort(SerialPort *port, uint32_t signals, int dtr_line, int rts_line, int force)
{
    if (!SerialPort_IsOpen(port) || port->gone)
        return 1;
    return SerialPort_SetLines(port, (int)((signals >> dtr_line) & 1u), (int)((signals >> rts_line) & 1u), force);
}

// Keying and PTT off on both ports. Called before any port is closed.
static void OutputsOff()
{
    SetSignal(g_KeyerConfig.CwKeyingSignal, 0);
    SetSignal(g_KeyerConfig.PTTControlSignal, 0);
    uint32_t w = PortSignals.load(std::memory_order_relaxed);
    DrivePort(&s_keyerPort, w, SIG_KEYER_DTR, SIG_KEYER_RTS, 0);
    DrivePort(&s_radioPort, w, SIG_RADIO_DTR, SIG_RADIO_RTS, 0);
}

// ---- the loop ----

struct DelayEdge {
    int64_t t_us; // sum of the measured tick times at the edge
    int key;
};

// State of the running thread; touched by the keyer thread only.
struct KeyerLoop {
    Stopwatch loop;
    TickTimer timer;
    int64_t now_us;                    // sum of measured tick times
    int dotActive_us, dashActive_us;   // how long each contact has read closed without a break
    int dotReported, dashReported;     // stuck contact reported
    int hang_us;                       // time since the key (either one) was last down
    int lastKey;                       // undelayed key of the previous tick
    DelayEdge edges[KEYER_DELAY_EDGES];  // key edges waiting for the TX delay
    int edgeHead, edgeCount;
    int delayedKey;
    uint8_t radioOut[KEYER_RADIO_CHUNK];
    int radioOutLen, radioOutPos;
    int keyerGoneReported, radioGoneReported;
};
static KeyerLoop s_loop;

static void ReportGone(SerialPort *port, int *reported)
{
    // A hung-up tty only reads as "no data", so ask the port every tick.
    if (*reported || !SerialPort_IsOpen(port) || !SerialPort_IsGone(port))
        return;
    *reported = 1;
    DebugPrint(DBG_ERROR | DBG_TIME | DBG_RUNLOG, "%s", port->error[0] ? port->error : "Serial port is gone");
}

// The keying output follows the key delayed by TxDelayTime_ms (a PTT lead
// time). Key edges wait in a line with their time stamps (the sum of the
// measured ticks), so element and gap lengths are kept even when the tick
// schedule slips; the delay is rounded to whole ticks and an edge is due at
// the tick nearest its delayed time, so every edge keeps its place on the
// tick grid with half a tick of margin against jitter.
static int DelayLine(KeyerLoop *L, int key, int delay_ms)
{
    if (key != L->lastKey) {
        if (L->edgeCount == KEYER_DELAY_EDGES) { // overfull: apply the oldest now rather than lose it
            L->delayedKey = L->edges[L->edgeHead].key;
            L->edgeHead = (L->edgeHead + 1) % KEYER_DELAY_EDGES;
            --L->edgeCount;
        }
        L->edges[(L->edgeHead + L->edgeCount) % KEYER_DELAY_EDGES] = {L->now_us, key};
        ++L->edgeCount;
        L->lastKey = key;
    }
    int ticks = delay_ms > 0 ? (delay_ms * 1000 + KEYER_TICK_US / 2) / KEYER_TICK_US : 0;
    if (ticks > KEYER_DELAY_MAX_TICKS)
        ticks = KEYER_DELAY_MAX_TICKS;
    const int64_t delay_us = (int64_t)ticks * KEYER_TICK_US;
    while (L->edgeCount > 0 && L->edges[L->edgeHead].t_us + delay_us <= L->now_us + KEYER_TICK_US / 2) {
        L->delayedKey = L->edges[L->edgeHead].key;
        L->edgeHead = (L->edgeHead + 1) % KEYER_DELAY_EDGES;
        --L->edgeCount;
    }
    return L->delayedKey;
}

// Stuck-contact filter of one contact: it counts only once it has been seen
// open since the start, and a contact closed for more than 5 s is ignored
// (and reported once) until it opens again.
static int FilterContact(int active, int tick_us, int *active_us, std::atomic<int> *healthy, int *reported,
                         const char *name)
{
    if (!active) {
        healthy->store(1, std::memory_order_relaxed);
        *active_us = 0;
        *reported = 0;
        return 0;
    }
    if (*active_us < KEYER_STUCK_MS * 1000 + 1)
        *active_us += tick_us;
    if (*active_us > KEYER_STUCK_MS * 1000 && healthy->load(std::memory_order_relaxed)) {
        healthy->store(0, std::memory_order_relaxed);
        if (!*reported) {
            *reported = 1;
            DebugPrint(DBG_WARNING | DBG_TIME, "Keyer: the %s input seems to be stuck 'active'; ignored until it opens.",
                       name);
        }
    }
    return healthy->load(std::memory_order_relaxed);
}

static void RadioBytes(KeyerLoop *L)
{
    if (!SerialPort_IsOpen(&s_radioPort) || s_radioPort.gone)
        return;
    uint8_t in[KEYER_RADIO_CHUNK];
    int room = BYTE_FIFO_CAPACITY - 1 - ByteFifo_Count(&RadioRxFifo);
    if (room > KEYER_RADIO_CHUNK)
        room = KEYER_RADIO_CHUNK;
    if (room > 0) {
        int n = SerialPort_Read(&s_radioPort, in, room);
        if (n > 0)
            ByteFifo_Put(&RadioRxFifo, in, n);
    }
    if (L->radioOutPos >= L->radioOutLen) {
        L->radioOutLen = ByteFifo_Get(&RadioTxFifo, L->radioOut, KEYER_RADIO_CHUNK);
        L->radioOutPos = 0;
    }
    if (L->radioOutPos < L->radioOutLen)
        L->radioOutPos += SerialPort_Write(&s_radioPort, L->radioOut + L->radioOutPos, L->radioOutLen - L->radioOutPos);
}

static void KeyerTick(KeyerLoop *L, int tick_us, int64_t tick_ns)
{
    KeyerConfig &cfg = g_KeyerConfig;
    const int manual = KeyerThread_ManualOutput.load(std::memory_order_relaxed);
    const int paused = g_PaddleKeyer.Paused.load(std::memory_order_relaxed);
    const int keyType = cfg.MorseKeyType.load(std::memory_order_relaxed);
    int (*const remoteKey)(int) = s_remoteKey.load(std::memory_order_acquire);
    L->now_us += tick_us;

    // Input stage: outputs as they are, inputs preset to their inactive level.
    Stopwatch sw;
    Stopwatch_Start(&sw);
    uint32_t w = PortSignals.load(std::memory_order_relaxed) & SIG_OUTPUT_MASK;
    const int inputs[3] = {cfg.DashInputSignal, cfg.DotInputSignal, cfg.TestInputSignal};
    for (int s : inputs)
        w = Signal_Set(w, s, 0);
    int cts, dsr, dcd, ri;
    if (SerialPort_IsOpen(&s_keyerPort) && !s_keyerPort.gone && SerialPort_GetModemStatus(&s_keyerPort, &cts, &dsr, &dcd, &ri)) {
        w = (w & ~0x78u) | ((uint32_t)dcd << SIG_KEYER_DCD) | ((uint32_t)dsr << SIG_KEYER_DSR) |
            ((uint32_t)cts << SIG_KEYER_CTS) | ((uint32_t)ri << SIG_KEYER_RI);
    }
    // Users can wire a key to the radio port's inputs too.
    if (SerialPort_IsOpen(&s_radioPort) && !s_radioPort.gone && SerialPort_GetModemStatus(&s_radioPort, &cts, &dsr, &dcd, &ri)) {
        w = (w & ~0x3C00u) | ((uint32_t)dcd << SIG_RADIO_DCD) | ((uint32_t)dsr << SIG_RADIO_DSR) |
            ((uint32_t)cts << SIG_RADIO_CTS) | ((uint32_t)ri << SIG_RADIO_RI);
    }
    ReportGone(&s_keyerPort, &L->keyerGoneReported);
    ReportGone(&s_radioPort, &L->radioGoneReported);
    TimingStats_Add(&g_KeyerStats.stage[KEYER_STAT_POLL_INPUTS], Stopwatch_Micros(&sw));

    // Keyboard paddle (the window's Shift and Control keys); bypasses the filter.
    if (cfg.CwViaShiftAndControlKey.load(std::memory_order_relaxed) == 1) {
        Stopwatch_Start(&sw);
        if (KeyerThread_KeyboardDash.load(std::memory_order_relaxed))
            w |= 1u << SIG_BIT_DASH;
        if (KeyerThread_KeyboardDot.load(std::memory_order_relaxed))
            w |= 1u << SIG_BIT_DOT;
        TimingStats_Add(&g_KeyerStats.stage[KEYER_STAT_POLL_KEYBOARD], Stopwatch_Micros(&sw));
    }
    if (FilterContact(Signal_Get(w, cfg.DotInputSignal), tick_us, &L->dotActive_us, &g_KeyerStats.dot_healthy,
                      &L->dotReported, "DOT"))
        w |= 1u << SIG_BIT_DOT;
    if (FilterContact(Signal_Get(w, cfg.DashInputSignal), tick_us, &L->dashActive_us, &g_KeyerStats.dash_healthy,
                      &L->dashReported, "DASH"))
        w |= 1u << SIG_BIT_DASH;
    const int dot = (int)((w >> SIG_BIT_DOT) & 1u), dash = (int)((w >> SIG_BIT_DASH) & 1u);

    // Keying decision.
    int key = 0, event = 0;
    if (MemorySender_Busy()) {
        if (dot || dash) {
            MemorySender_Stop(); // a touch of the key stops the memory at once
        } else {
            event = MemorySender_Step(tick_us);
            key = g_MemorySender.KeyDown;
        }
    } else if (keyType == MORSE_KEY_STRAIGHT) {
        key = dot;
        if (!(remoteKey && remoteKey(-1) >= 0)) {
            event = StraightKeyDecoder_Step(key, tick_us);
            DecoderFifo_Put(event);
        }
    } else if (keyType == MORSE_KEY_IAMBIC_B || keyType == MORSE_KEY_IAMBIC_A) {
        event = PaddleKeyer_Step(dot, dash, tick_us, keyType);
        key = g_PaddleKeyer.KeyDown;
        DecoderFifo_Put(event);
    }
    void (*const localKeyDown)() = s_localKeyDown.load(std::memory_order_acquire);
    if (key && localKeyDown)
        localKeyDown();
    (void)event;
    if (remoteKey) { // installed on a server only
        int remote = remoteKey(tick_us);
        if (remote >= 0) {
            key = key || remote;
            DecoderFifo_Put(StraightKeyDecoder_Step(key, tick_us));
        } else if (keyType == MORSE_KEY_NONE) {
            DecoderFifo_Put(StraightKeyDecoder_Step(key, tick_us));
        }
    }

    // Keying through the TX delay line, PTT with lead and hang time.
    const int delayed = DelayLine(L, key, cfg.TxDelayTime_ms.load(std::memory_order_relaxed));
    if (!manual)
        w = Signal_Set(w, cfg.CwKeyingSignal, delayed && !paused);
    else
        w = (w & ~SIG_OUTPUT_MASK) | (KeyerThread_ManualLines.load(std::memory_order_relaxed) & SIG_OUTPUT_MASK);
    if (key || delayed) {
        L->hang_us = 0;
        w = Signal_Set(w, cfg.PTTControlSignal, 1); // key-down switches PTT on even under manual output
    } else if (L->hang_us <= cfg.TxHangTime_ms.load(std::memory_order_relaxed) * 1000) {
        L->hang_us += tick_us;
    }
    if (!key && !delayed && L->hang_us > cfg.TxHangTime_ms.load(std::memory_order_relaxed) * 1000) {
        if (!manual)
            w = Signal_Set(w, cfg.PTTControlSignal, 0);
        if (DSP_GetOutputMode(&g_Dsp) == DSP_OUT_SIDETONE)
            DSP_SetOutputMode(&g_Dsp, DSP_OUT_LOCAL);
    } else if (DSP_GetOutputMode(&g_Dsp) != DSP_OUT_SIDETONE) {
        DSP_SetOutputMode(&g_Dsp, DSP_OUT_SIDETONE);
    }
    // A radio port that vanished keys nothing: keying and PTT count as off.
    if (s_radioPort.gone) {
        if (cfg.CwKeyingSignal >= 8 || cfg.CwKeyingSignal <= -8)
            w = Signal_Set(w, cfg.CwKeyingSignal, 0);
        if (cfg.PTTControlSignal >= 8 || cfg.PTTControlSignal <= -8)
            w = Signal_Set(w, cfg.PTTControlSignal, 0);
    }
    DSP_SidetoneTick(&g_Dsp, key && !paused, tick_ns);
    if (keyType != MORSE_KEY_NONE && !manual)
        w = Signal_Set(w, cfg.KeySupplySignal, 1);
    // The user-interface thread only ever sets bits through SetSignal while the
    // thread is stopped, so this thread owns the word while it runs.
    PortSignals.store(w, std::memory_order_relaxed);

    // Output stage.
    Stopwatch_Start(&sw);
    const int force = KeyerThread_ForceOutput.exchange(0, std::memory_order_relaxed);
    if (!DrivePort(&s_keyerPort, w, SIG_KEYER_DTR, SIG_KEYER_RTS, force) && s_keyerPort.error[0])
        SetError(s_keyerPort.error);
    const int txd = cfg.SidetoneOnTXD.load(std::memory_order_relaxed);
    if (!paused && key && txd >= 480 && txd <= 960 && SerialPort_IsOpen(&s_keyerPort) && !s_keyerPort.gone) {
        const uint8_t b = txd == 960 ? 0xCE : 0xF0; // 0xF0: one period per byte (480 Hz), 0xCE: two (960 Hz)
        if (SerialPort_Write(&s_keyerPort, &b, 1) == 1)
            g_KeyerStats.txd_bytes.fetch_add(1, std::memory_order_relaxed);
    }
    if (!DrivePort(&s_radioPort, w, SIG_RADIO_DTR, SIG_RADIO_RTS, force) && s_radioPort.error[0])
        SetError(s_radioPort.error);
    RadioBytes(L);
    TimingStats_Add(&g_KeyerStats.stage[KEYER_STAT_DRIVE_OUTPUTS], Stopwatch_Micros(&sw));

    void (*const clientStream)(int) = s_clientStream.load(std::memory_order_acquire);
    if (clientStream) // installed on a client only
        clientStream(key);
}

static void *KeyerThreadMain(void *)
{
    KeyerLoop *L = &s_loop;
    memset(L, 0, sizeof *L);
    L->hang_us = INT_MAX / 2; // no key-down yet: the hang time has long passed (PTT off, monitor on)
    int rt = TickTimer_TryRealtime(KEYER_RT_PRIORITY);
    g_KeyerStats.realtime.store(rt, std::memory_order_relaxed);
    if (!rt)
        DebugPrint(DBG_INFO | DBG_TIME,
                   "Keyer thread runs without real-time priority (SCHED_FIFO not allowed), so its 2 ms tick may "
                   "jitter under load; see the README.");
    KeyerThread_State.store(KEYER_RUNNING, std::memory_order_release);
    g_KeyerStats.failed_waits.store(0, std::memory_order_relaxed);
    g_KeyerStats.loops.store(0, std::memory_order_relaxed);
    g_KeyerStats.dot_healthy.store(0, std::memory_order_relaxed);
    g_KeyerStats.dash_healthy.store(0, std::memory_order_relaxed);
    KeyerThread_ForceOutput.store(1, std::memory_order_relaxed);
    TickTimer_Start(&L->timer, KEYER_TICK_US);
    Stopwatch_Start(&L->loop);
    while (KeyerThread_State.load(std::memory_order_acquire) == KEYER_RUNNING) {
        int rc = TickTimer_Wait(&L->timer);
        if (rc < 0) {
            uint32_t n = g_KeyerStats.failed_waits.fetch_add(1, std::memory_order_relaxed);
            if (n < 10) {
                char reason[128];
                DebugPrint(DBG_ERROR, "KeyerThread: Failed to wait for MMTimer (%s)",
                           SystemErrorText(L->timer.last_error, reason, sizeof reason));
            }
        }
        // The tick time is measured between the samplings of the key, never assumed.
        int tick_us = Stopwatch_LapMicros(&L->loop);
        uint32_t loops = g_KeyerStats.loops.fetch_add(1, std::memory_order_relaxed) + 1;
        g_KeyerStats.interval_us[loops % KEYER_INTERVALS].store(tick_us, std::memory_order_relaxed);
        KeyerTick(L, tick_us, (int64_t)L->loop);
    }
    OutputsOff(); // keying and PTT off on every way out, before the ports are closed
    KeyerThread_State.store(KEYER_ENDED, std::memory_order_release);
    return nullptr;
}

static void ClosePorts()
{
    OutputsOff();
    SerialPort_Close(&s_keyerPort);
    SerialPort_Close(&s_radioPort);
}

static void OnPause() { KeyerThread_ForceOutput.store(1, std::memory_order_relaxed); }

int KeyerThread_Start()
{
    if (s_threadExists && KeyerThread_State.load() == KEYER_ENDED) {
        pthread_join(s_thread, nullptr);
        s_threadExists = 0;
        KeyerThread_State = KEYER_STOPPED;
    }
    if (s_threadExists)
        return 1; // already running
    PaddleKeyer_SetPauseHook(OnPause);
    StraightKeyDecoder_Reset(g_PaddleKeyer.DotTime_ms);
    DecoderFifo_Clear();
    ByteFifo_Init(&RadioRxFifo);
    ByteFifo_Init(&RadioTxFifo);
    MemorySender_Stop();

    KeyerConfig &cfg = g_KeyerConfig;
    SetSignal(cfg.KeySupplySignal, 1);
    SetSignal(cfg.CwKeyingSignal, 0);
    SetSignal(cfg.PTTControlSignal, 0);
    uint32_t w = PortSignals.load();
    // Linux raises DTR and RTS when a tty opens; SerialPort_Open brings them to
    // these levels at once, so keying and PTT stay off.
    if (!OpenPort(&s_keyerPort, cfg.KeyerPortDevice, cfg.ComPort_IN, KEYER_TXD_BAUD, 1, w, SIG_KEYER_DTR,
                  SIG_KEYER_RTS))
        return 0;
    if (!OpenPort(&s_radioPort, cfg.RadioPortDevice, cfg.RadioControlAndKeyingPort, cfg.RadioControlBaudrate, 0, w,
                  SIG_RADIO_DTR, SIG_RADIO_RTS)) {
        KeyerThread_Stop();
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, KEYER_THREAD_STACK);
    KeyerThread_State = KEYER_STARTING;
    int rc = pthread_create(&s_thread, &attr, KeyerThreadMain, nullptr);
    if (rc == 0)
        pthread_setname_np(s_thread, "dv-keyer"); // names show in top -H and the CPU benchmark
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        SetError("CreateThread failed.");
        KeyerThread_State = KEYER_STOPPED;
        KeyerThread_Stop();
        return 0;
    }
    s_threadExists = 1;
    KeyerThread_ForceOutput = 1;
    return 1;
}

void KeyerThread_Stop()
{
    int st = KeyerThread_State.load();
    if (st == KEYER_STARTING || st == KEYER_RUNNING) {
        KeyerThread_State = KEYER_STOP_REQUESTED;
        for (int i = 0; i < KEYER_STOP_POLLS && KeyerThread_State.load() != KEYER_ENDED; ++i)
            usleep(KEYER_STOP_POLL_MS * 1000);
    }
    if (s_threadExists) {
        if (KeyerThread_State.load() == KEYER_ENDED)
            pthread_join(s_thread, nullptr);
        else
            pthread_detach(s_thread); // did not end in 200 ms: abandon it
        s_threadExists = 0;
    }
    KeyerThread_State = KEYER_STOPPED;
    ClosePorts();
}

int KeyerThread_IsRunning() { return KeyerThread_State.load() == KEYER_RUNNING; }
