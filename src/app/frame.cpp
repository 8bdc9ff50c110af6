// Start-up, periodic loop and shutdown of the program; see frame.h.
#include "app/frame.h"

#include <cerrno>
#include <csignal>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "app/keyer_control.h"
#include "app/rx_decoder.h"
#include "app/send_text.h"
#include "app/settings.h"
#include "audio/audio_keeper.h"
#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "audio/dsw.h"
#include "keyer/morse.h"
#include "keyer/cw_decoder.h"
#include "keyer/keyer_config.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "keyer/timing_scope.h"
#include "net/cwdaemon.h"
#include "net/net_settings.h"
#include "platform/instance_lock.h"
#include "rig/rig_control.h"
#include "rig/rigctld.h"
#include "util/debuglog.h"
#include "web/inet.h"
#include "util/utl.h"

std::atomic<int> InstanceIndex{-1};

#define FRAME_TICK_MS 100 // the periodic loop of the window and of headless mode
#define FRAME_AUDIO_EXIT_MS 1500 // the exit waits this long at most for the sound system

static int s_headless = 1; // this run has no window (set by Frame_Create)

static int s_utlReady = 0;
static char s_selfTest[FRAME_SELFTEST_TEXT_SIZE];
static uint32_t s_checksumAtStart = 0;
static int s_firstTick = 1;
static int s_exitWithoutSaving = 0;
static volatile sig_atomic_t s_stopRequested = 0;

void UTL_Init()
{
    if (s_utlReady)
        return;
    s_utlReady = 1;
    s_selfTest[0] = '\0';
    UTL_CRC32_Init();
    UTL_CRC32_SelfTest(s_selfTest, sizeof s_selfTest);
    RunLog_SetUtilityReady(1);
    InstanceIndex = InstanceLock_Claim(Settings_Folder());
}

void UTL_Exit()
{
    if (!s_utlReady)
        return;
    InstanceLock_Release();
    InstanceIndex = -1;
    RunLog_Close();
    RunLog_SetUtilityReady(0);
    s_utlReady = 0;
}

const char *UTL_SelfTestText() { return s_selfTest; }

void Frame_BuildCaption(char *buffer, int size)
{
    const char *role = "";
    if (g_NetSettings.Functionality == NET_CLIENT)
        role = "   (Client)";
    else if (g_NetSettings.Functionality == NET_SERVER)
        role = "   (Server)";
    snprintf(buffer, (size_t)size, "Dalvenor [%d]%s", InstanceIndex.load() + 1, role);
}

// The sound system is not looked at here: the audio keeper's thread lists
// and opens the devices once the keyer starts, so a sound system that hangs
// never holds up the start, and one with no device set is never touched. An
// empty AudioOutputDevice stays empty: the keeper takes the first output
// device it finds.
static void SetUpAudio()
{
    DSW_Init(&g_Dsw);
    AudioKeeper_Init(&g_AudioKeeper, &g_Dsw);
}

// Where the device names are set, for the keeper's messages.
static void TellAudioWhere()
{
    char out[DSP_WHERE_SIZE], in[DSP_WHERE_SIZE];
    snprintf(out, sizeof out, "AudioOutputDevice in [Keyer%d] of %s", InstanceIndex.load() + 1, Settings_FilePath());
    snprintf(in, sizeof in, "AudioInputDevice in [Keyer%d] of %s", InstanceIndex.load() + 1, Settings_FilePath());
    DSP_SetKeeper(&g_Dsp, &g_AudioKeeper, out, in);
}

int Frame_Create(const FrameOptions &opt)
{
    char err[FRAME_ERROR_TEXT_SIZE] = "";
    if (!Settings_SetFolders(opt.configDir, err, sizeof err)) {
        fprintf(stderr, "Dalvenor: %s\n", err);
        return -1;
    }
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
    errno = 0;
    UTL_Init();
    if (InstanceIndex < 0) {
        fprintf(stderr,
                "Dalvenor: cannot create the instance lock files in '%s': %s. Choose a folder you can write to "
                "with --config DIR.\n",
                Settings_Folder(), strerror(errno ? errno : EACCES));
        UTL_Exit();
        return -1;
    }
    if (InstanceIndex > 2) { // a fourth copy starts nothing and writes nothing
        fprintf(stderr, "%s\n", FRAME_REFUSAL_TEXT);
        UTL_Exit();
        return 0;
    }
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
    if (RunLog_SwitchPresent(opt.commandLine)) {
        char path[SETTINGS_PATH_SIZE];
        GetDataFolder(path, sizeof path);
        size_t n = strlen(path);
        snprintf(path + n, sizeof path - n, "%s", "debug_run_log.txt");
        RunLog_Open(path);
    }
    // The settings decide the role part of the caption, so they are loaded
    // before it is shown; the caption stays the first line of the output.
    ProgramClock_Init();
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
    s_exitWithoutSaving = 0;
    SetUpAudio();
    SystemHealthCheck_SetWatchedName(g_AudioSettings.AudioOutputDevice); // the user-interface thread writes it
    LoadSettings();
    DSP_Init(&g_Dsp, &g_AudioSettings, &g_Dsw);
    TellAudioWhere();
    TimingScope_Init(&g_TimingScope); // before the keyer thread records into it
    char caption[64];
    Frame_BuildCaption(caption, sizeof caption);
    s_headless = opt.headless;
    if (opt.headless) {
        printf("%s\n", caption);
        fflush(stdout);
    }
    DebugPrint(DBG_INFO | DBG_RUNLOG, "Dalvenor compiled %s", __DATE__);
    if (s_selfTest[0])
        DebugPrint(DBG_INFO | DBG_RUNLOG, "Self test in UTL_Init() failed: %s", s_selfTest);
    int inet = INET_Init();
    if (inet < 0)
        DebugPrint(DBG_INFO | DBG_RUNLOG, "Self test in INET_Init() failed with error code %d", inet);
    Frame_LogStartSummary(opt.configDir, opt.headless);
    s_checksumAtStart = SettingsChecksum();
    s_firstTick = 1;
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
    return 1;
}

int Frame_DrainToStdout()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0, any = 0;
    while (DebugLog_Take(text, &flags)) {
        printf("%s: %s\n", DebugLog_CategoryWord(flags), text);
        any = 1;
    }
    if (any)
        fflush(stdout);
    return any;
}

// Decoded Morse, when "Show Morse decoder output" is on: collected into words.
#define FRAME_DECODER_LINE 80
static char s_decoded[FRAME_DECODER_LINE + 8];
static int s_decodedLen = 0;
static int s_decoderIndex = 0;

static void DrainDecoder()
{
    int ev;
    while ((ev = DecoderFifo_Get(&s_decoderIndex)) != 0) {
        if (!(g_NetSettings.DiagnosticFlags.load() & 1))
            continue; // taken and dropped
        const char *t = PatternToText(ev);
        for (; *t && s_decodedLen < FRAME_DECODER_LINE; ++t)
            s_decoded[s_decodedLen++] = *t;
        if ((ev & 0x8000) || s_decodedLen >= FRAME_DECODER_LINE - 8) {
            s_decoded[s_decodedLen] = '\0';
            // Adapting, the line ends with the sender's estimated speed.
            int wpm = g_KeyerConfig.AdaptiveDecoder.load() ? CwDecoder_EstimatedWpm(&g_CwDecoder) : 0;
            if (s_decodedLen > 0 && !(s_decodedLen == 1 && s_decoded[0] == ' ') && wpm > 0)
                printf("decoder: %s[%d wpm]\n", s_decoded, wpm);
            else if (s_decodedLen > 0 && !(s_decodedLen == 1 && s_decoded[0] == ' '))
                printf("decoder: %s\n", s_decoded);
            s_decodedLen = 0;
        }
    }
}

// Text as it goes out (memories, typed lines, the logger port), in words.
static char s_sent[FRAME_DECODER_LINE + 8];
static int s_sentLen = 0;
static uint32_t s_sentIndex = 0;

static void DrainSent()
{
    char c;
    while ((c = TextSender_EchoGet(&s_sentIndex)) != 0) {
        if (s_sentLen < FRAME_DECODER_LINE)
            s_sent[s_sentLen++] = c;
        if (c == ' ' || s_sentLen >= FRAME_DECODER_LINE) {
            s_sent[s_sentLen] = '\0';
            if (s_sentLen > 1)
                printf("sent: %s\n", s_sent);
            s_sentLen = 0;
        }
    }
    if (s_sentLen > 0 && !MemorySender_Busy()) { // the end of a text
        s_sent[s_sentLen] = '\0';
        printf("sent: %s\n", s_sent);
        s_sentLen = 0;
    }
}

static int s_restartRequested = 0;

void Frame_RequestRestart() { s_restartRequested = 1; }
int Frame_FirstTickPending() { return s_firstTick; }
void Frame_SetExitWithoutSaving(int on) { s_exitWithoutSaving = on; }
void Frame_TakeChecksum() { s_checksumAtStart = SettingsChecksum(); }

int Frame_TickSteps(int launch)
{
    int started = 0;
    if (s_firstTick) {
        s_firstTick = 0;
        if (launch) {
            StartKeyer();
            started = 1;
        }
    } else {
        SystemHealthCheck("KeyerMain", 3003);
        KeyerControl_Tick(); // a serial port missing or unplugged is tried again every 2 s
    }
    AudioKeeper_Tick(&g_AudioKeeper, AudioKeeper_NowMs()); // names a sound system that keeps it waiting
    if (s_restartRequested) {
        s_restartRequested = 0;
        // New audio devices: only a running keyer is restarted; a stopped one
        // opens them at its next start.
        if (KeyerThread_IsRunning()) {
            KeyerThread_Stop();
            DSP_Stop(&g_Dsp);
            DSP_Start(&g_Dsp);
            if (!KeyerThread_Start()) {
                char err[KEYER_ERROR_SIZE];
                if (!KeyerThread_TakeError(err, sizeof err))
                    snprintf(err, sizeof err, "The keyer thread could not be started.");
                DebugPrint(DBG_KEYER | DBG_TIME | DBG_RUNLOG, "%s", err);
            }
            SystemHealthCheck("KeyerMain", 3013);
        }
    }
    // One step of the CI-V state machine per tick, shared by both modes
    // (headless also prints the traffic log).
    RigCtrl_FrameTick(s_headless);
    RxDecoder_Tick(); // the receiver audio's decoder follows its setting and the DSP thread
    Cwdaemon_Service(); // the loggers' port follows its settings
    SendText_Tick();
    return started;
}

void Frame_Tick()
{
    Breadcrumb_UserInterface.store(__LINE__, std::memory_order_relaxed);
    // A headless copy always starts its threads (LaunchOnStart is for the window).
    Frame_TickSteps(1);
    Frame_DrainToStdout();
    DrainDecoder();
    if (g_NetSettings.DiagnosticFlags.load() & 1)
        RxDecoder_PrintLines(stdout);
    DrainSent();
    char caption[32];
    if (UpdateStatusIndicator(caption, sizeof caption))
        DebugPrint(DBG_INFO, "Status %s", caption);
}

// Commands typed on standard input of a headless copy (a terminal has no F
// keys for the program): "F1".."F6" send a memory, "ESC" pauses, "RESUME"
// resumes, "STOP" ends the text being sent; any other line is sent as Morse.
// Lines are read without blocking.
#define FRAME_COMMAND_SIZE 256
static char s_command[FRAME_COMMAND_SIZE];
static int s_commandLen = 0;
static int s_stdinOpen = 1;

static void RunCommand(const char *c)
{
    if ((c[0] == 'F' || c[0] == 'f') && c[1] >= '1' && c[1] <= '6' && c[2] == '\0')
        SendMemory(c[1] - '1');
    else if (strcasecmp(c, "ESC") == 0 || strcasecmp(c, "pause") == 0)
        Pause();
    else if (strcasecmp(c, "resume") == 0) {
        if (g_PaddleKeyer.Paused.load())
            Resume();
    } else if (strcasecmp(c, "stop") == 0)
        SendText_Stop();
    else if (c[0])
        SendText_Line(c, TEXTQ_SRC_STDIN);
}

static void ReadCommands()
{
    if (!s_stdinOpen)
        return;
    // poll, not O_NONBLOCK: the terminal's file is shared with the shell.
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0)
        return;
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        s_stdinOpen = 0; // no input (a service, /dev/null): nothing more to read
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char ch = buf[i];
        if (ch == '\n' || ch == '\r') {
            s_command[s_commandLen] = '\0';
            RunCommand(s_command);
            s_commandLen = 0;
        } else if (s_commandLen < FRAME_COMMAND_SIZE - 1) {
            s_command[s_commandLen++] = ch;
        }
    }
}

void Frame_Close()
{
    if (InstanceIndex < 0) {
        RunLogPrint("Beginning to close the main form, NO VALID INSTANCE INDEX.");
        return;
    }
    // Headless mode always runs its threads, so LaunchOnStart stays as it was.
    RunLogPrint("Beginning to close the main form, instance #%d ..", InstanceIndex.load() + 1);
    RxDecoder_Stop();
    Cwdaemon_Stop();
    StopKeyer();
    RunLogPrint("Stopping DirectSound.");
    // The keeper's thread closes the devices; a sound system that does not
    // answer is left behind after a bounded wait, so a stop signal always ends us.
    AudioKeeper_Shutdown(&g_AudioKeeper, FRAME_AUDIO_EXIT_MS);
    if (!s_exitWithoutSaving && SettingsChecksum() != s_checksumAtStart) {
        RunLogPrint("Saving modified settings.");
        SaveSettings();
    }
    RunLogPrint("Calling WSACleanup().");
    RunLogPrint("Last step of closing the main form, also closing the logfile.");
    Frame_DrainToStdout();
    UTL_Exit();
}

static void OnStopSignal(int) { s_stopRequested = 1; }

#define FRAME_FAST_MS 5

int Frame_RunHeadless(const FrameOptions &opt)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // There is no indicator to click: a pause ends with a typed command.
    PaddleKeyer_SetPauseText("TX paused - type RESUME (and Enter) to resume normal operation.");
    int rc = Frame_Create(opt);
    if (rc == 0)
        return 3;
    if (rc < 0)
        return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // Every way a terminal or a service manager ends us takes the orderly
    // path, which switches keying and PTT off before the ports close.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!s_stopRequested) {
        ReadCommands();
        Frame_Tick();
        next.tv_nsec += FRAME_TICK_MS * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) // fell far behind (suspended): re-anchor
            next = now;
        // Until the next tick, rig control serves the radio's replies, the
        // desks' requests and the loggers every few ms.
        for (;;) {
            struct timespec step;
            clock_gettime(CLOCK_MONOTONIC, &step);
            step.tv_nsec += FRAME_FAST_MS * 1000000L;
            while (step.tv_nsec >= 1000000000L) {
                step.tv_nsec -= 1000000000L;
                ++step.tv_sec;
            }
            if (step.tv_sec > next.tv_sec || (step.tv_sec == next.tv_sec && step.tv_nsec >= next.tv_nsec) ||
                s_stopRequested)
                break;
            // A logger's request wakes the loop at once.
            int fds[RIGCTLD_MAX_CLIENTS + 1];
            struct pollfd pfd[RIGCTLD_MAX_CLIENTS + 1];
            const int n = Rigctld_Sockets(fds, RIGCTLD_MAX_CLIENTS + 1);
            for (int i = 0; i < n; ++i)
                pfd[i] = {fds[i], POLLIN, 0};
            if (n > 0)
                poll(pfd, (nfds_t)n, FRAME_FAST_MS);
            else
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &step, nullptr);
            RigCtrl_FastTick();
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr); // EINTR on a signal: loop checks
    }
    Frame_Close();
    return 0;
}
