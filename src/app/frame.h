// The program frame without the window: utility start and exit (instance
// slot, CRC self-test), the start-up steps, the 100 ms periodic loop and the
// ordered shutdown of the headless program. The window (ui/) runs the same
// steps around its own event loop. User-interface thread only, except that
// InstanceIndex may be read anywhere.
#pragma once
#include <atomic>

#define FRAME_SELFTEST_TEXT_SIZE 256
#define FRAME_ERROR_TEXT_SIZE 768 // start-up errors: what failed, why, what to try (paths included)
#define FRAME_COMMAND_LINE_MAX 254 // characters of the command line evaluated for switches
#define FRAME_REFUSAL_TEXT                                                                                   \
    "Sorry, only up to THREE instances of this program\nmay run simultaneously on the same machine (PC)\n"    \
    " - which they already do."

extern std::atomic<int> InstanceIndex; // -1 none, else 0..2 (3 = refused fourth copy)

// Initialises the utility module: CRC table and self-test, the run log's
// guard, the instance slot in the settings folder. Idempotent.
void UTL_Init();
// Releases the instance slot, InstanceIndex = -1, closes the run log.
void UTL_Exit();
const char *UTL_SelfTestText(); // empty when the self-test passed

// "Dalvenor [n]" with "   (Client)" / "   (Server)" for the network role.
void Frame_BuildCaption(char *buffer, int size);

struct FrameOptions {
    int headless = 1;
    const char *configDir = nullptr;
    const char *decodeAudio = nullptr; // --decode-audio FILE
    int decodePitch = 0;               // --pitch HZ, 0: every signal
    char commandLine[FRAME_COMMAND_LINE_MAX + 1] = "";
};

// Start-up steps up to the checksum. Returns 1, or 0 for a refused fourth copy
// (the refusal text has then been printed to standard error and nothing was
// written), or -1 when the settings folder is unusable.
int Frame_Create(const FrameOptions &opt);
// The start summary on the message log: settings file and instance, ports,
// audio devices and network role in use, and where to start when nothing is
// set up (configDir: the --config folder, for the commands it suggests, or
// nullptr). Called by Frame_Create.
void Frame_LogStartSummary(const char *configDir, int headless = 1);
// --print-config: claims an instance slot like a start, loads the settings and
// prints them as INI text on standard output. Returns the exit status (0, 1
// folder unusable, 3 no free slot).
int Frame_PrintConfig(const FrameOptions &opt);
// One pass of the 100 ms loop (first pass starts the threads).
void Frame_Tick();
// The steps of the 100 ms loop that draw nothing, shared by the window and
// headless mode, in this order: the first tick starts the threads when launch
// is set (later ticks run the health check); a restart request stops and
// starts the keyer and DSP threads; the rig-control poll step. Returns 1 when
// the start sequence ran on this tick (the window then shows its result).
int Frame_TickSteps(int launch);
int Frame_FirstTickPending();
// The audio devices changed: the next tick restarts keyer and DSP (when the keyer runs).
void Frame_RequestRestart();
// Takes the settings checksum again (the window's last step of creation, after
// its controls have limited what they show); the close compares with it.
void Frame_TakeChecksum();
// "Exit without saving": Frame_Close then leaves the settings file untouched.
void Frame_SetExitWithoutSaving(int on);
// Shutdown in order: network, keyer, DSP, devices, save if changed, run log.
void Frame_Close();
// Headless main loop: Frame_Tick every 100 ms until SIGINT/SIGTERM, then Frame_Close.
int Frame_RunHeadless(const FrameOptions &opt);
// Writes the drained message-ring lines to standard output ("info: ...").
int Frame_DrainToStdout();
