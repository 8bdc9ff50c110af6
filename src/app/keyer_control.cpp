// Start sequence, memory keys and status indicator; see keyer_control.h.
#include "app/keyer_control.h"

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
#include "net/net_settings.h"
#include "util/debuglog.h"
#include "web/http_server.h"

static int s_memoryStarted = 0; // number (1..6) of the memory started last
static int s_shownState = -1, s_shownMemory = -1;

// A device name that matches no device: which name, where it is set, and the
// names there are to choose from.
static void ExplainUnknownDevice(int side)
{
    const int out = side == DSW_SIDE_OUTPUT;
    const char *key = out ? "AudioOutputDevice" : "AudioInputDevice";
    char section[16];
    snprintf(section, sizeof section, "Keyer%d", InstanceIndex.load() + 1);
    DebugPrint(DBG_WARNING, "No audio %s device is named '%s' (%s in [%s] of %s).", out ? "output" : "input",
               out ? g_AudioSettings.AudioOutputDevice : g_AudioSettings.AudioInputDevice, key, section,
               Settings_FilePath());
    char list[DEBUGLOG_TEXT_MAX + 1];
    size_t n = (size_t)snprintf(list, sizeof list, "Audio %s devices:", out ? "output" : "input");
    const DswDeviceEntry *devices = out ? g_Dsw.out_devices : g_Dsw.in_devices;
    const int count = out ? g_Dsw.out_count : g_Dsw.in_count;
    for (int i = 0; i < count && n < sizeof list; ++i) {
        const char *d = devices[i].description;
        int file = strcmp(d, DSW_FILE_ENTRY) == 0;
        int w = snprintf(list + n, sizeof list - n, "%s '%s'%s", i ? "," : "", d,
                         file ? (out ? " (records into a WAV file)" : " (plays a 48 kHz mono WAV file)") : "");
        if (w < 0)
            break;
        n += (size_t)w;
    }
    if (n < sizeof list)
        snprintf(list + n, sizeof list - n, "%s or '%s'.", count ? "," : "", DSW_NO_DEVICE);
    DebugPrint(DBG_WARNING, "%s", list);
}

int StartKeyer()
{
    DSP_Start(&g_Dsp);
    // A device that could not be opened leaves its direction unused; say why.
    for (int side : {DSW_SIDE_OUTPUT, DSW_SIDE_INPUT}) {
        char text[DSW_ERROR_TEXT_SIZE];
        DSW_GetErrorText(&g_Dsw, side, text, sizeof text);
        if (text[0])
            DebugPrint(DBG_WARNING | DBG_TIME, "%s", text);
        if (strstr(text, "Device not found"))
            ExplainUnknownDevice(side);
    }
    if (!KeyerThread_IsRunning())
        CwNet_InstallKeyerHooks(); // before the keyer's first tick, never under a running one
    char err[KEYER_ERROR_SIZE];
    if (!KeyerThread_Start()) {
        if (!KeyerThread_TakeError(err, sizeof err))
            snprintf(err, sizeof err, "The keyer thread could not be started.");
        DebugPrint(DBG_KEYER | DBG_TIME | DBG_RUNLOG, "%s", err);
        return 0;
    }
    DebugPrint(DBG_INFO | DBG_TIME, "Keyer thread running, %d WPM.", PaddleKeyer_Wpm());
    if (KeyerThread_TakeError(err, sizeof err))
        DebugPrint(DBG_INFO | DBG_TIME, "%s", err);
    if (g_NetSettings.Functionality.load() != NET_OFF) {
        HttpSrv_InstallHooks(); // the web server and its encoder, on the server's port
        if (CwNet_Start())
            DebugPrint(DBG_INFO | DBG_TIME, "%s", CwNet_StatusText());
        else
            DebugPrint(DBG_WARNING | DBG_TIME, "Network Error: %s", CwNet_LastErrorText());
    }
    return 1;
}

void StopKeyer()
{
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
    MemorySender_Start(g_KeyerConfig.Memory[i]);
    s_memoryStarted = i + 1;
}

int StatusIndicator_State()
{
    int ks = KeyerThread_State();
    if (ks != KEYER_RUNNING && ks != KEYER_STARTING)
        return STATUS_OFF;
    if (g_PaddleKeyer.Paused.load(std::memory_order_relaxed))
        return STATUS_PAUSED;
    if (MemorySender_Busy())
        return STATUS_TX_MEM;
    if (GetSignal(g_KeyerConfig.CwKeyingSignal) || GetSignal(g_KeyerConfig.PTTControlSignal) ||
        DSP_GetOutputMode(&g_Dsp) == DSP_OUT_SIDETONE)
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
