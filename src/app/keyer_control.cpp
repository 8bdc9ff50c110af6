// Start sequence, memory keys and status indicator; see keyer_control.h.
#include "app/keyer_control.h"
#include "app/send_text.h"

#include <cstdio>
#include <cstring>

#include "app/frame.h"
#include "app/settings.h"
#include "audio/dsp.h"
#include "audio/audio_settings.h"
#include "audio/dsw.h"
#include "keyer/keyer_thread.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "net/cwnet.h"
#include "net/keying_session.h"
#include "rig/rig_control.h"
#include "net/net_settings.h"
#include "util/debuglog.h"
#include "web/http_server.h"

static int s_memoryStarted = 0; // number (1..6) of the memory started last
static int s_shownState = -1, s_shownMemory = -1;

#define KEYER_RETRY_MS 2000          // a missing port is tried again this often
#define KEYER_PORT_IO_REPORT_MS 10000 // the port I/O figure is logged this long after a start
#define KEYER_PORT_IO_SLOW_US 500    // a mean above this eats a quarter of the 2 ms tick

static int s_keyerWanted = 0;        // StartKeyer was called and StopKeyer not since
static int s_retrying = 0;           // the keyer waits for its ports
static Stopwatch s_retrySw;
static char s_retryError[KEYER_ERROR_SIZE];
static int s_portIoReported = 0;
static Stopwatch s_runningSw;        // since the keyer last started

// The pages' $FREQ$ and $MODE$: what rig control last read from the radio.
static int ReadRadio(double *vfo_hz, char *mode, int mode_size)
{
    double f = RigCtrl_GetFrequency();
    if (f <= 0)
        return 0;
    *vfo_hz = f;
    snprintf(mode, (size_t)mode_size, "%s", RigCtrl_GetModeName());
    return 1;
}

static void StartNetwork()
{
    if (g_NetSettings.Functionality.load() == NET_OFF)
        return;
    HttpSrv_InstallHooks(); // the web server and its encoder, on the server's port
    HttpSrv_SetRadioReader(ReadRadio);
    if (CwNet_Start())
        DebugPrint(DBG_INFO | DBG_TIME, "%s", CwNet_StatusText());
    else
        DebugPrint(DBG_WARNING | DBG_TIME, "Network Error: %s", CwNet_LastErrorText());
}

static void KeyerStarted()
{
    Stopwatch_Start(&s_runningSw);
    s_portIoReported = 0;
    KeyerThread_PortIoTime(nullptr, nullptr, 1);
}

int StartKeyer()
{
    s_keyerWanted = 1;
    s_retrying = 0;
    // The audio devices open beside the keyer (the audio keeper's thread),
    // which says itself what it found and what is missing.
    DSP_Start(&g_Dsp);
    if (!KeyerThread_IsRunning())
        KeyingSession_KeyerStarting(); // before the keyer's first tick, never under a running one
    char err[KEYER_ERROR_SIZE];
    if (!KeyerThread_Start()) {
        if (!KeyerThread_TakeError(err, sizeof err))
            snprintf(err, sizeof err, "The keyer thread could not be started.");
        DebugPrint(DBG_KEYER | DBG_TIME | DBG_RUNLOG, "%s", err);
        snprintf(s_retryError, sizeof s_retryError, "%s", err);
        return 0;
    }
    DebugPrint(DBG_INFO | DBG_TIME, "Keyer thread running, %d WPM.", PaddleKeyer_Wpm());
    if (KeyerThread_TakeError(err, sizeof err))
        DebugPrint(DBG_INFO | DBG_TIME, "%s", err);
    KeyerStarted();
    StartNetwork();
    return 1;
}

static void ReportPortIo()
{
    int mean = 0, max = 0;
    KeyerThread_PortIoTime(&mean, &max, 0);
    if (mean > KEYER_PORT_IO_SLOW_US)
        DebugPrint(DBG_WARNING | DBG_TIME,
                   "Keyer: serial port I/O takes %d us per 2 ms tick on average (max %d us): a slow adapter; "
                   "keying timing may suffer.",
                   mean, max);
    else
        DebugPrint(DBG_INFO | DBG_TIME, "Keyer: serial port I/O per tick: mean %d us, max %d us.", mean, max);
}

void KeyerControl_Tick()
{
    if (!s_keyerWanted)
        return;
    const int running = KeyerThread_State() == KEYER_RUNNING || KeyerThread_State() == KEYER_STARTING;
    if (running && !KeyerThread_PortGone()) {
        if (!s_portIoReported && Stopwatch_Millis(&s_runningSw) >= KEYER_PORT_IO_REPORT_MS) {
            s_portIoReported = 1;
            ReportPortIo();
        }
        return;
    }
    if (!s_retrying) {
        // The port that vanished was reported by the keyer thread; keying and
        // PTT go off with the stop, and the other port is closed too, so that
        // the whole keyer comes back together.
        if (running)
            KeyerThread_Stop();
        s_retrying = 1;
        Stopwatch_Start(&s_retrySw);
        DebugPrint(DBG_WARNING | DBG_TIME, "Keyer stopped; trying the serial ports again every %d s.",
                   KEYER_RETRY_MS / 1000);
        return;
    }
    if (Stopwatch_Millis(&s_retrySw) < KEYER_RETRY_MS)
        return;
    Stopwatch_Start(&s_retrySw);
    char err[KEYER_ERROR_SIZE];
    // What a client sent while the keyer was stopped is stale: the keyer
    // comes back with an empty session.
    KeyingSession_KeyerStarting();
    if (!KeyerThread_Start()) {
        if (!KeyerThread_TakeError(err, sizeof err))
            snprintf(err, sizeof err, "The keyer thread could not be started.");
        if (strcmp(err, s_retryError) != 0) { // one line per change of the reason
            snprintf(s_retryError, sizeof s_retryError, "%s", err);
            DebugPrint(DBG_KEYER | DBG_TIME | DBG_RUNLOG, "%s", err);
        }
        return;
    }
    s_retrying = 0;
    s_retryError[0] = '\0';
    DebugPrint(DBG_INFO | DBG_TIME | DBG_RUNLOG, "Keyer thread running again, %d WPM: the serial ports are there.",
               WpmFromDotTime(g_PaddleKeyer.DotTime_ms));
    if (KeyerThread_TakeError(err, sizeof err))
        DebugPrint(DBG_INFO | DBG_TIME, "%s", err);
    KeyerStarted();
    if (CwNet_ThreadState() == CWNET_THREAD_NONE)
        StartNetwork();
}

void StopKeyer()
{
    s_keyerWanted = 0;
    s_retrying = 0;
    if (KeyerThread_IsRunning()) {
        int mean = 0, max = 0;
        KeyerThread_PortIoTime(&mean, &max, 0);
        DebugPrint(DBG_INFO | DBG_TIME | DBG_RUNLOG, "Keyer: serial port I/O per tick: mean %d us, max %d us.", mean, max);
    }
    RunLogPrint("Stopping the network thread.");
    CwNet_Stop();
    RunLogPrint("Stopping the keyer thread.");
    KeyerThread_Stop();
    RunLogPrint("Stopping the DSP thread.");
    DSP_Stop(&g_Dsp);
}

void SendMemory(int i)
{
    if (i < 0 || i >= KEYER_MEMORY_COUNT)
        return;
    SendText_Memory(i); // macros expanded
    s_memoryStarted = i + 1;
}

int StatusIndicator_State()
{
    int ks = KeyerThread_State();
    if (ks != KEYER_RUNNING && ks != KEYER_STARTING)
        return STATUS_OFF;
    // A keying or PTT line that is on is said whatever else holds (paused,
    // the Test tab's hand-set lines); a memory being sent says so itself.
    const int memory = MemorySender_Busy();
    const int paused = g_PaddleKeyer.Paused.load(std::memory_order_relaxed);
    if ((!memory || paused) && (GetSignal(g_KeyerConfig.CwKeyingSignal) || GetSignal(g_KeyerConfig.PTTControlSignal)))
        return STATUS_ON_AIR;
    if (paused)
        return STATUS_PAUSED;
    if (memory)
        return STATUS_TX_MEM;
    if (DSP_GetOutputMode(&g_Dsp) == DSP_OUT_SIDETONE)
        return STATUS_ON_AIR;
    return STATUS_IDLE;
}

void StatusIndicator_Caption(int state, int memory, char *buffer, int size)
{
    switch (state) {
    case STATUS_OFF: snprintf(buffer, (size_t)size, "[ off ]"); break;
    case STATUS_IDLE: snprintf(buffer, (size_t)size, "[ idle ]"); break;
    case STATUS_ON_AIR: snprintf(buffer, (size_t)size, "[ ON AIR ]"); break;
    case STATUS_TX_MEM: snprintf(buffer, (size_t)size, "[ TX MEM #%d ]", memory); break;
    case STATUS_PAUSED: snprintf(buffer, (size_t)size, "[ paused ]"); break;
    default: snprintf(buffer, (size_t)size, "[ ? ]"); break;
    }
}

int UpdateStatusIndicator(char *buffer, int size)
{
    int state = StatusIndicator_State();
    int memory = state == STATUS_TX_MEM ? s_memoryStarted : 0;
    if (state == s_shownState && memory == s_shownMemory)
        return 0;
    s_shownState = state;
    s_shownMemory = memory;
    StatusIndicator_Caption(state, memory, buffer, size);
    return 1;
}
