// What the frame tells a user about the station: the start summary and the
// --print-config text; see frame.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "app/command_line.h"
#include "app/frame.h"
#include "app/settings.h"
#include "audio/audio_settings.h"
#include "audio/dsw.h"
#include "keyer/keyer_thread.h"
#include "net/net_settings.h"
#include "platform/instance_lock.h"
#include "util/debuglog.h"

// An audio device setting as the start summary shows it.
static const char *DeviceOrNone(const char *name)
{
    // Returns the caller's own pointer when a device is set, so the result lives only as long as
    // the setting's text.
    return name[0] == '\0' || strcasecmp(name, DSW_NO_DEVICE) == 0 ? "none" : name;
}

void Frame_LogStartSummary(const char *configDir, int headless)
{
    const int loaded = Settings_LoadResult();
    if (Settings_FolderCreated())
        DebugPrint(DBG_INFO, "Created the settings folder %s.", Settings_Folder());
    DebugPrint(DBG_INFO, "Settings: %s%s, instance %d of %d.", Settings_FilePath(),
               loaded > 0 ? "" : (loaded == 0 ? " (no file yet: defaults)" : " (unreadable: defaults)"),
               InstanceIndex.load() + 1, INSTANCE_MAX);
    char keyer[KEYER_DEVICE_SIZE], radio[KEYER_DEVICE_SIZE], role[NET_TEXT_SIZE + 40];
    KeyerThread_PortDevice(g_KeyerConfig.KeyerPortDevice, g_KeyerConfig.ComPort_IN, keyer, sizeof keyer);
    KeyerThread_PortDevice(g_KeyerConfig.RadioPortDevice, g_KeyerConfig.RadioControlAndKeyingPort, radio,
                           sizeof radio);
    switch (g_NetSettings.Functionality.load()) {
    case NET_CLIENT: snprintf(role, sizeof role, "client of %s", g_NetSettings.RemoteServerIP); break;
    case NET_SERVER: snprintf(role, sizeof role, "server on port %d", g_NetSettings.ListeningPort.load()); break;
    default: snprintf(role, sizeof role, "off"); break;
    }
    DebugPrint(DBG_INFO, "In use: keyer port %s, radio port %s, audio input %s, audio output %s, network %s.",
               keyer[0] ? keyer : "none", radio[0] ? radio : "none", DeviceOrNone(g_AudioSettings.AudioInputDevice),
               g_AudioSettings.AudioOutputDevice[0] ? DeviceOrNone(g_AudioSettings.AudioOutputDevice)
                                                    : "the first device found (if any)",
               role);
    if (!keyer[0] && !radio[0] && g_NetSettings.Functionality.load() == NET_OFF && !headless) {
        // The window needs no file editing: its tabs set everything up.
        DebugPrint(DBG_INFO, "Nothing is set up yet: no key, no radio, no network.");
        DebugPrint(DBG_INFO, "Start on the 'I/O Config' tab (key port, radio port), then the 'Network' tab (role);");
        DebugPrint(DBG_INFO, "Help, 'First start' opens the manual there.");
    } else if (!keyer[0] && !radio[0] && g_NetSettings.Functionality.load() == NET_OFF) {
        DebugPrint(DBG_INFO, "Nothing is set up yet: no key, no radio, no network. Start with README.md, section "
                             "\"First start\".");
        const char *with = configDir ? " --config " : "";
        if (loaded == 0)
            DebugPrint(DBG_INFO, "'dalvenor --print-config%s%s > %s' writes every setting with its value into a "
                                 "file to edit (while no copy runs).",
                       with, configDir ? configDir : "", Settings_FilePath());
        else
            DebugPrint(DBG_INFO, "'dalvenor --print-config%s%s' prints every setting with its value.", with,
                       configDir ? configDir : "");
    }
}

int Frame_PrintConfig(const FrameOptions &opt)
{
    char err[FRAME_ERROR_TEXT_SIZE] = "";
    if (!Settings_SetFolders(opt.configDir, err, sizeof err)) {
        fprintf(stderr, "Dalvenor: %s\n", err);
        return 1;
    }
    errno = 0;
    UTL_Init();
    if (InstanceIndex < 0 || InstanceIndex > 2) {
        if (InstanceIndex < 0)
            fprintf(stderr, "Dalvenor: cannot create the instance lock files in '%s': %s.\n", Settings_Folder(),
                    strerror(errno ? errno : EACCES));
        else
            fprintf(stderr, "%s\n", FRAME_REFUSAL_TEXT);
        int refused = InstanceIndex > 2;
        UTL_Exit();
        return refused ? 3 : 1;
    }
    // The sound system is not touched: printing the settings must work while
    // it hangs, and an empty AudioOutputDevice means the first device found.
    LoadSettings();
    const int loaded = Settings_LoadResult();
    printf("; Dalvenor %s: the settings of instance %d, every key with the value in use.\n", CommandLine_Version(),
           InstanceIndex.load() + 1);
    printf("; Settings file: %s%s\n", Settings_FilePath(),
           loaded > 0 ? "" : (loaded == 0 ? " (none yet: all values are defaults)" : " (unreadable: defaults)"));
    // Warnings of the load (values out of range, unreadable lines) as comments.
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    while (DebugLog_Take(text, &flags))
        printf("; %s: %s\n", DebugLog_CategoryWord(flags), text);
    fputs(Settings_EffectiveText().c_str(), stdout);
    fflush(stdout);
    UTL_Exit();
    return 0;
}
