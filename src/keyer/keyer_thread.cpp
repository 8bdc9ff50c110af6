// Keyer thread; see keyer_thread.h.
#include "keyer/keyer_thread.h"

#include <cstdio>
#include <cstring>

#include "audio/dsp.h"
#include "keyer/keyer_config.h"
#include "keyer/keyer_step.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/timing_scope.h"
#include "platform/serial_port.h"
#include "platform/tick_timer.h"
#include "platform/worker_thread.h"
#include "util/debuglog.h"

std::atomic<uint32_t> PortSignals{0};
ByteFifo RadioTxFifo;
ByteFifo RadioRxFifo;
KeyerThreadStats g_KeyerStats;
std::atomic<int> KeyerThread_ForceOutput{0};
std::atomic<int> KeyerThread_ManualOutput{0};
std::atomic<uint32_t> KeyerThread_ManualLines{0};
std::atomic<int> KeyerThread_KeyboardDot{0}, KeyerThread_KeyboardDash{0};

#define KEYER_THREAD_STACK (64 * 1024)
#define KEYER_RT_PRIORITY 60        // SCHED_FIFO priority when the system allows it
#define KEYER_RUNS 2                // run records: one may still belong to an abandoned thread
#define KEYER_DISPLAY_READ_TICKS 50 // a port without configured inputs is read every 100 ms (display only)

static WorkerThread s_worker;
// Hooks for the next start (user-interface thread only); each run copies them.
static KeyerNetHooks s_hooks = {nullptr, nullptr, nullptr};
static std::atomic<int> s_portGone{0};
static std::atomic<int> s_radioPresent{0};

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

int KeyerThread_SetNetHooks(const KeyerNetHooks *hooks)
{
    if (WorkerThread_Busy(&s_worker))
        return 0; // the running thread keeps the set it started with
    s_hooks = hooks ? *hooks : KeyerNetHooks{nullptr, nullptr, nullptr};
    return 1;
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

// 1 unless the port is open and not there (unplugged, no sim: controller).
static int Present(SerialPort *port) { return !SerialPort_IsOpen(port) || SerialPort_IsPresent(port); }

// ---- a run of the thread ----

// Everything one thread uses besides the shared words: its ports, its step
// state and its copy of the hooks. A record is handed to a new thread only
// when no earlier thread can still touch it.
struct PortWatch {
    int goneReported;
    int wasPresent;
    uint32_t connects, refused, disconnects; // sim: controller events already logged
};

struct KeyerRun {
    SerialPort keyer;
    SerialPort radio;
    KeyerStepState step;
    TickTimer timer;
    Stopwatch lastTick;
    KeyerNetHooks hooks;
    uint8_t radioOut[KEYER_RADIO_CHUNK];
    int radioOutLen, radioOutPos;
    uint32_t lastInputs;      // input bits as last read from each port
    int keyerRead, radioRead; // the last read of that port worked
    int displayCountdown;     // ticks since ports without a configured input were read
    PortWatch keyerWatch, radioWatch;
    // 0 free; 1 its thread may use it; 2 that thread was abandoned and closes
    // the ports itself when it leaves.
    std::atomic<int> use;
};
static KeyerRun s_runs[KEYER_RUNS];
static KeyerRun *s_current = nullptr; // user-interface thread only

// Keying and PTT off on both ports of a run. Called before its ports are closed.
static void OutputsOff(KeyerRun *R)
{
    SetSignal(g_KeyerConfig.CwKeyingSignal, 0);
    SetSignal(g_KeyerConfig.PTTControlSignal, 0);
    uint32_t w = PortSignals.load(std::memory_order_relaxed);
    DrivePort(&R->keyer, w, SIG_KEYER_DTR, SIG_KEYER_RTS, 0);
    DrivePort(&R->radio, w, SIG_RADIO_DTR, SIG_RADIO_RTS, 0);
}

static void ClosePorts(KeyerRun *R)
{
    SerialPort_Close(&R->keyer);
    SerialPort_Close(&R->radio);
}

// Logs what happened to a port since the last tick, once per event: a real
// port that vanished, a sim: controller that connected, went away or was
// turned away because another one is connected.
static void WatchPort(SerialPort *port, PortWatch *pw, int present)
{
    if (!SerialPort_IsOpen(port))
        return;
    if (port->kind == SERIAL_KIND_SIM) {
        const SerialSim *sim = &port->sim;
        if (sim->connects != pw->connects) {
            pw->connects = sim->connects;
            DebugPrint(DBG_INFO | DBG_TIME, "Serial port '%s': controller connected.", port->device);
        }
        if (sim->refused != pw->refused) {
            DebugPrint(DBG_WARNING | DBG_TIME,
                       "Serial port '%s': another controller was refused (%u); only one may be connected.",
                       port->device, sim->refused - pw->refused);
            pw->refused = sim->refused;
        }
        if (sim->disconnects != pw->disconnects) {
            pw->disconnects = sim->disconnects;
            DebugPrint(DBG_WARNING | DBG_TIME,
                       "Serial port '%s': controller gone; its inputs read inactive, keying and PTT on it are off.",
                       port->device);
        }
    } else if (!present && !pw->goneReported) {
        pw->goneReported = 1;
        s_portGone.store(1, std::memory_order_relaxed);
        DebugPrint(DBG_ERROR | DBG_TIME | DBG_RUNLOG, "%s; keying and PTT on it are off.",
                   port->error[0] ? port->error : "Serial port is gone");
    }
    pw->wasPresent = present;
}

static void RadioBytes(KeyerRun *R)
{
    SerialPort *port = &R->radio;
    if (!SerialPort_IsOpen(port) || port->gone)
        return;
    uint8_t in[KEYER_RADIO_CHUNK];
    int room = BYTE_FIFO_CAPACITY - 1 - ByteFifo_Count(&RadioRxFifo);
    if (room > KEYER_RADIO_CHUNK)
        room = KEYER_RADIO_CHUNK;
    if (room > 0) {
        int n = SerialPort_Read(port, in, room);
        if (n > 0)
            ByteFifo_Put(&RadioRxFifo, in, n);
    }
    if (R->radioOutPos >= R->radioOutLen) {
        R->radioOutLen = ByteFifo_Get(&RadioTxFifo, R->radioOut, KEYER_RADIO_CHUNK);
        R->radioOutPos = 0;
    }
    if (R->radioOutPos < R->radioOutLen)
        R->radioOutPos += SerialPort_Write(port, R->radioOut + R->radioOutPos, R->radioOutLen - R->radioOutPos);
}

static void ReadConfig(KeyerStepConfig *c)
{
    const KeyerConfig &k = g_KeyerConfig;
    const std::memory_order r = std::memory_order_relaxed;
    c->dot_signal = k.DotInputSignal.load(r);
    c->dash_signal = k.DashInputSignal.load(r);
    c->test_signal = k.TestInputSignal.load(r);
    c->supply_signal = k.KeySupplySignal.load(r);
    c->keying_signal = k.CwKeyingSignal.load(r);
    c->ptt_signal = k.PTTControlSignal.load(r);
    c->key_type = k.MorseKeyType.load(r);
    c->delay_ms = k.TxDelayTime_ms.load(r);
    c->hang_ms = k.TxHangTime_ms.load(r);
    c->keyboard_paddle = k.CwViaShiftAndControlKey.load(r) == 1;
    c->txd_hz = k.SidetoneOnTXD.load(r);
}

// Reads the modem status of a port into the input bits at shift (3: keyer
// port, 10: radio port). Returns 1 when it was read.
static int ReadInputs(SerialPort *port, int present, int shift, uint32_t *bits)
{
    int cts, dsr, dcd, ri;
    if (!SerialPort_IsOpen(port) || !present || !SerialPort_GetModemStatus(port, &cts, &dsr, &dcd, &ri))
        return 0;
    *bits |= ((uint32_t)dcd << shift) | ((uint32_t)dsr << (shift + 1)) | ((uint32_t)cts << (shift + 2)) |
             ((uint32_t)ri << (shift + 3));
    return 1;
}

static void KeyerTick(KeyerRun *R, int64_t tick_us, int64_t tick_ns)
{
    KeyerStepConfig cfg;
    ReadConfig(&cfg);
    KeyerStepInput in;
    memset(&in, 0, sizeof in);
    in.tick_us = tick_us;
    in.lines = PortSignals.load(std::memory_order_relaxed);
    in.manual = KeyerThread_ManualOutput.load(std::memory_order_relaxed);
    in.manual_lines = KeyerThread_ManualLines.load(std::memory_order_relaxed);
    in.paused = g_PaddleKeyer.Paused.load(std::memory_order_relaxed);
    in.dsp_mode = DSP_GetOutputMode(&g_Dsp);

    // Input stage: each port is serviced once (a sim: port's socket), its
    // modem status read only when a configured input is on it (on USB
    // adapters that read is a round trip of up to 1 ms).
    Stopwatch sw;
    Stopwatch_Start(&sw);
    SerialPort_Poll(&R->keyer);
    SerialPort_Poll(&R->radio);
    in.keyer_present = Present(&R->keyer);
    in.radio_present = Present(&R->radio);
    s_radioPresent.store(SerialPort_IsOpen(&R->radio) && in.radio_present, std::memory_order_relaxed);
    // A port without a configured input is read only every 100 ms, for the
    // line display of the "Test" tab; its last levels stand in between.
    const int inputPorts = KeyerStep_InputPorts(&cfg);
    const int displayRead = ++R->displayCountdown >= KEYER_DISPLAY_READ_TICKS;
    if (displayRead)
        R->displayCountdown = 0;
    uint32_t bits = 0;
    if ((inputPorts & 1) || displayRead) {
        R->keyerRead = ReadInputs(&R->keyer, in.keyer_present, SIG_KEYER_DCD, &bits);
        R->lastInputs = (R->lastInputs & ~KEYER_STEP_KEYER_INPUTS) | bits;
    }
    if ((inputPorts & 2) || displayRead) {
        bits = 0;
        R->radioRead = ReadInputs(&R->radio, in.radio_present, SIG_RADIO_DCD, &bits);
        R->lastInputs = (R->lastInputs & ~KEYER_STEP_RADIO_INPUTS) | bits;
    }
    in.port_inputs = R->lastInputs;
    in.keyer_read = R->keyerRead;
    in.radio_read = R->radioRead;
    WatchPort(&R->keyer, &R->keyerWatch, in.keyer_present);
    WatchPort(&R->radio, &R->radioWatch, in.radio_present);
    const int input_us = Stopwatch_Micros(&sw);
    TimingStats_Add(&g_KeyerStats.stage[KEYER_STAT_POLL_INPUTS], input_us);

    if (cfg.keyboard_paddle) {
        Stopwatch_Start(&sw);
        in.keyboard_dash = KeyerThread_KeyboardDash.load(std::memory_order_relaxed);
        in.keyboard_dot = KeyerThread_KeyboardDot.load(std::memory_order_relaxed);
        TimingStats_Add(&g_KeyerStats.stage[KEYER_STAT_POLL_KEYBOARD], Stopwatch_Micros(&sw));
    }
    const int timer_us = tick_us > KEYER_STEP_TIMER_TICK_MAX_US ? KEYER_STEP_TIMER_TICK_MAX_US : (int)tick_us;
    if (R->hooks.remote_key) { // acts on a server only
        const int asked = R->hooks.remote_key(-1, nullptr);
        if (asked != KEYER_REMOTE_NOT_SERVER) {
            in.server = 1;
            in.remote_was_active = asked >= 0;
            in.remote_key = R->hooks.remote_key(timer_us, &in.remote_late_us);
        }
    }

    KeyerStepOutput out;
    KeyerStep(&R->step, &cfg, &in, &out);
    g_KeyerStats.dot_healthy.store(R->step.dot_healthy, std::memory_order_relaxed);
    g_KeyerStats.dash_healthy.store(R->step.dash_healthy, std::memory_order_relaxed);
    if (out.reports & KEYER_REPORT_DOT_STUCK)
        DebugPrint(DBG_WARNING | DBG_TIME, "Keyer: the DOT input seems to be stuck 'active'; ignored until it opens.");
    if (out.reports & KEYER_REPORT_DASH_STUCK)
        DebugPrint(DBG_WARNING | DBG_TIME, "Keyer: the DASH input seems to be stuck 'active'; ignored until it opens.");
    for (int i = 0; i < out.event_count; ++i)
        DecoderFifo_Put(out.events[i]);
    if (out.local_key && R->hooks.local_key_down)
        R->hooks.local_key_down();
    if (out.dsp_request >= 0)
        DSP_SetOutputMode(&g_Dsp, out.dsp_request);
    DSP_SidetoneTick(&g_Dsp, out.sidetone, tick_ns);
    // The user-interface thread only ever sets bits through SetSignal while the
    // thread is stopped, so this thread owns the word while it runs.
    PortSignals.store(out.lines, std::memory_order_relaxed);

    // Output stage.
    Stopwatch_Start(&sw);
    const int force = KeyerThread_ForceOutput.exchange(0, std::memory_order_relaxed);
    if (!DrivePort(&R->keyer, out.lines, SIG_KEYER_DTR, SIG_KEYER_RTS, force) && R->keyer.error[0])
        SetError(R->keyer.error);
    if (out.txd_byte >= 0 && SerialPort_IsOpen(&R->keyer) && !R->keyer.gone) {
        const uint8_t b = (uint8_t)out.txd_byte;
        if (SerialPort_Write(&R->keyer, &b, 1) == 1)
            g_KeyerStats.txd_bytes.fetch_add(1, std::memory_order_relaxed);
    }
    if (!DrivePort(&R->radio, out.lines, SIG_RADIO_DTR, SIG_RADIO_RTS, force) && R->radio.error[0])
        SetError(R->radio.error);
    RadioBytes(R);
    const int output_us = Stopwatch_Micros(&sw);
    TimingStats_Add(&g_KeyerStats.stage[KEYER_STAT_DRIVE_OUTPUTS], output_us);
    TimingStats_Add(&g_KeyerStats.port_io, input_us + output_us);
    if (!in.paused) // the scope records what this tick drove; the local paddle's event first
        TimingScope_Record(out.event_count == 0 ? 0 : out.events[0] != 0 ? out.events[0] : out.events[out.event_count - 1]);

    if (R->hooks.client_stream) // installed on a client only
        R->hooks.client_stream(out.key, out.edge_late_us);
}

static void KeyerBody(WorkerThread *w, uint32_t generation, void *arg)
{
    KeyerRun *R = static_cast<KeyerRun *>(arg);
    if (WorkerThread_MayRun(w, generation)) {
        int rt = TickTimer_TryRealtime(KEYER_RT_PRIORITY);
        g_KeyerStats.realtime.store(rt, std::memory_order_relaxed);
        if (!rt)
            DebugPrint(DBG_INFO | DBG_TIME,
                       "Keyer thread runs without real-time priority (SCHED_FIFO not allowed), so its 2 ms tick may "
                       "jitter under load; see the README.");
        g_KeyerStats.failed_waits.store(0, std::memory_order_relaxed);
        g_KeyerStats.loops.store(0, std::memory_order_relaxed);
        g_KeyerStats.dot_healthy.store(0, std::memory_order_relaxed);
        g_KeyerStats.dash_healthy.store(0, std::memory_order_relaxed);
        KeyerThread_ForceOutput.store(1, std::memory_order_relaxed);
        TickTimer_Start(&R->timer, KEYER_TICK_US);
        Stopwatch_Start(&R->lastTick);
    }
    while (WorkerThread_MayRun(w, generation)) {
        int rc = TickTimer_Wait(&R->timer);
        if (!WorkerThread_MayRun(w, generation))
            break; // stopped (or given up on) while waiting: this pass is not ours any more
        if (rc < 0) {
            uint32_t n = g_KeyerStats.failed_waits.fetch_add(1, std::memory_order_relaxed);
            if (n < 10) {
                char reason[128];
                DebugPrint(DBG_ERROR, "KeyerThread: Failed to wait for MMTimer (%s)",
                           SystemErrorText(R->timer.last_error, reason, sizeof reason));
            }
        }
        // The tick time is measured between the samplings of the key, never
        // assumed, and kept in 64 bits: a stall of any length is a long tick.
        Stopwatch now;
        Stopwatch_Start(&now);
        const int64_t tick_us = (now - R->lastTick) / 1000;
        R->lastTick += tick_us * 1000; // the sub-microsecond rest goes to the next tick
        uint32_t loops = g_KeyerStats.loops.fetch_add(1, std::memory_order_relaxed) + 1;
        g_KeyerStats.interval_us[loops % KEYER_INTERVALS].store(tick_us > INT32_MAX ? INT32_MAX : (int)tick_us,
                                                                std::memory_order_relaxed);
        KeyerTick(R, tick_us, (int64_t)R->lastTick);
    }
    // Leaving the run. After a normal stop the stopper switches the outputs
    // off and closes the ports; a thread that was given up on closes its own
    // (already released) ports and touches nothing else.
    int expected = 1;
    if (!R->use.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        ClosePorts(R);
        R->use.store(0, std::memory_order_release);
    }
}

// The pause also leaves the Test tab's manual mode, so a resume does not put
// the hand-set lines back on; all outputs are rewritten on the next tick.
static void OnPause()
{
    KeyerThread_ManualOutput.store(0, std::memory_order_relaxed);
    KeyerThread_ForceOutput.store(1, std::memory_order_relaxed);
}

int KeyerThread_State()
{
    switch (WorkerThread_State(&s_worker)) {
    case WORKER_LAUNCHED: return KEYER_STARTING;
    case WORKER_RUNNING: return KEYER_RUNNING;
    case WORKER_STOPPING: return KEYER_STOP_REQUESTED;
    case WORKER_TERMINATED: return KEYER_ENDED;
    default: return KEYER_STOPPED;
    }
}

int KeyerThread_Start()
{
    if (s_current) {
        const int st = KeyerThread_State();
        if (st == KEYER_RUNNING || st == KEYER_STARTING)
            return 1; // already running
        KeyerThread_Stop(); // it ended by itself: clean up first
    }
    KeyerRun *R = nullptr;
    for (KeyerRun &r : s_runs)
        if (!R && r.use.load(std::memory_order_acquire) == 0)
            R = &r;
    if (!R) {
        SetError("The previous keyer threads have not ended yet; try again in a moment.");
        return 0;
    }
    PaddleKeyer_SetPauseHook(OnPause);
    StraightKeyDecoder_Reset(g_PaddleKeyer.DotTime_ms);
    DecoderFifo_Clear();
    ByteFifo_Init(&RadioRxFifo);
    ByteFifo_Init(&RadioTxFifo);
    MemorySender_Stop();
    s_portGone.store(0, std::memory_order_relaxed);
    s_radioPresent.store(0, std::memory_order_relaxed);

    KeyerConfig &cfg = g_KeyerConfig;
    SetSignal(cfg.KeySupplySignal, 1);
    SetSignal(cfg.CwKeyingSignal, 0);
    SetSignal(cfg.PTTControlSignal, 0);
    uint32_t w = PortSignals.load();
    // Linux raises DTR and RTS when a tty opens; SerialPort_Open brings them to
    // these levels at once, so keying and PTT stay off.
    if (!OpenPort(&R->keyer, cfg.KeyerPortDevice, cfg.ComPort_IN, KEYER_TXD_BAUD, 1, w, SIG_KEYER_DTR,
                  SIG_KEYER_RTS))
        return 0;
    if (!OpenPort(&R->radio, cfg.RadioPortDevice, cfg.RadioControlAndKeyingPort, cfg.RadioControlBaudrate, 0, w,
                  SIG_RADIO_DTR, SIG_RADIO_RTS)) {
        OutputsOff(R);
        ClosePorts(R);
        return 0;
    }
    KeyerStep_Init(&R->step);
    R->hooks = s_hooks;
    R->radioOutLen = R->radioOutPos = 0;
    R->lastInputs = 0;
    R->keyerRead = R->radioRead = 0;
    R->displayCountdown = KEYER_DISPLAY_READ_TICKS; // the first tick reads every port
    memset(&R->keyerWatch, 0, sizeof R->keyerWatch);
    memset(&R->radioWatch, 0, sizeof R->radioWatch);
    R->use.store(1, std::memory_order_release);
    if (!WorkerThread_Start(&s_worker, "dv-keyer", KEYER_THREAD_STACK, KeyerBody, R)) {
        R->use.store(0, std::memory_order_release);
        SetError("CreateThread failed.");
        OutputsOff(R);
        ClosePorts(R);
        return 0;
    }
    s_current = R;
    KeyerThread_ForceOutput = 1;
    return 1;
}

void KeyerThread_Stop()
{
    const int ended = WorkerThread_Stop(&s_worker);
    KeyerRun *R = s_current;
    s_current = nullptr;
    if (!R)
        return;
    if (ended) {
        OutputsOff(R);
        ClosePorts(R);
        R->use.store(0, std::memory_order_release);
        return;
    }
    // It did not answer and may be anywhere in its pass: the devices are
    // dropped under it at once (the lines fall as at close) while the
    // descriptors stay taken. Only then is the run marked abandoned, so the
    // thread closes them itself only after this is done.
    SetSignal(g_KeyerConfig.CwKeyingSignal, 0);
    SetSignal(g_KeyerConfig.PTTControlSignal, 0);
    SerialPort_Abandon(&R->keyer);
    SerialPort_Abandon(&R->radio);
    int expected = 1;
    if (!R->use.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
        ClosePorts(R); // it left the run meanwhile: the records are ours
        R->use.store(0, std::memory_order_release);
    }
    DebugPrint(DBG_WARNING | DBG_TIME | DBG_RUNLOG,
               "Keyer thread did not end within 200 ms; its serial ports were released.");
}

int KeyerThread_IsRunning() { return KeyerThread_State() == KEYER_RUNNING; }

int KeyerThread_PortGone() { return s_portGone.load(std::memory_order_relaxed); }

int KeyerThread_RadioPortPresent() { return s_radioPresent.load(std::memory_order_relaxed); }

void KeyerThread_PortIoTime(int *mean_us, int *max_us, int reset)
{
    if (mean_us)
        *mean_us = TimingStats_Average(&g_KeyerStats.port_io);
    if (max_us)
        *max_us = TimingStats_Peak(&g_KeyerStats.port_io);
    if (reset)
        TimingStats_Reset(&g_KeyerStats.port_io, 1);
}
