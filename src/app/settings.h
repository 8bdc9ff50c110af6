// The settings file "Dalvenor.ini": the keyer configuration record and the
// load, save, checksum and defaults of every persistent setting.
//
// Each instance reads and writes only its own numbered sections ("Keyer%d",
// "RigControl%d", "Network%d", "Network%dClient", "Network%dServer",
// "Keyer%dMainWindow", %d = InstanceIndex + 1) plus the common "About" section.
// The persistent fields of other folders (audio, network, timing scope,
// rig-control log, paddle speed) live in their own records; this module knows
// every key and its default. Load and save run on the user-interface thread
// only: load before any worker starts, save after all have stopped. The words
// of KeyerConfig are atomics because the keyer thread reads them while the
// window may change them.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#define SETTINGS_FILE_NAME "Dalvenor.ini"
#define SETTINGS_PATH_SIZE 512     // settings and data folder paths
#define SETTINGS_DEVICE_SIZE 255   // serial device names: at most 254 characters
#define SETTINGS_MEMORY_COUNT 6
#define SETTINGS_MEMORY_SIZE 512   // a memory text: at most 510 characters
#define SETTINGS_MEMORY_MAX 510
#define SETTINGS_WINDOW_WIDTH 600  // the window's design size
#define SETTINGS_WINDOW_HEIGHT 419

struct KeyerConfig {
    std::atomic<int32_t> ComPort_IN{-1};
    std::atomic<int32_t> RadioControlAndKeyingPort{-1};
    char KeyerPortDevice[SETTINGS_DEVICE_SIZE]; // e.g. /dev/ttyUSB0 or sim:PATH; empty: /dev/ttyS<n-1>
    char RadioPortDevice[SETTINGS_DEVICE_SIZE];
    std::atomic<int32_t> RadioControlBaudrate{115200};
    std::atomic<int32_t> RadioCIVAddress{0x94};
    std::atomic<int32_t> MorseKeyType{2};
    std::atomic<int32_t> DotInputSignal{-5};
    std::atomic<int32_t> DashInputSignal{-4};
    std::atomic<int32_t> TestInputSignal{-3};
    std::atomic<int32_t> KeySupplySignal{1};
    std::atomic<int32_t> SidetoneOnTXD{480};
    std::atomic<int32_t> CwKeyingSignal{8};
    std::atomic<int32_t> PTTControlSignal{9};
    std::atomic<int32_t> TxDelayTime_ms{25};
    std::atomic<int32_t> TxHangTime_ms{500};
    std::atomic<int32_t> CwViaShiftAndControlKey{1};
    char Memory[SETTINGS_MEMORY_COUNT][SETTINGS_MEMORY_SIZE];
    std::atomic<int32_t> Left{50}, Top{100}, Width{SETTINGS_WINDOW_WIDTH}, Height{SETTINGS_WINDOW_HEIGHT};
    std::atomic<int32_t> TRXOptions{0};
};

enum { MORSE_KEY_NONE = 0, MORSE_KEY_STRAIGHT = 1, MORSE_KEY_IAMBIC_B = 2, MORSE_KEY_IAMBIC_A = 3 };

extern KeyerConfig g_KeyerConfig;
extern std::atomic<int> g_LaunchOnStart; // start the keyer on the first tick
extern std::atomic<int> g_ColourScheme;  // 0 default, 1 dark

// Folders. Settings_SetFolders(dir) puts the file, the data folder and the
// lock files in dir (the --config switch); Settings_SetFolders(nullptr) picks
// $XDG_CONFIG_HOME/Dalvenor (else ~/.config/Dalvenor) and $XDG_STATE_HOME/Dalvenor
// (else ~/.local/state/Dalvenor). Creates the folders. Returns 1, or 0 with a
// reason in error when a folder cannot be made.
int Settings_SetFolders(const char *dir, char *error, size_t error_size);
const char *Settings_Folder();   // with a trailing "/"
const char *Settings_FilePath(); // folder + "Dalvenor.ini"
// The data folder (run log) with a trailing "/". Returns 1, or 0 when no home
// folder is known (the buffer then holds the current folder "./").
int GetDataFolder(char *buffer, size_t size);

// The first audio output device of the enumeration, the default of AudioOutputDevice.
void Settings_SetFirstOutputDevice(const char *name);

// Apply all defaults, then read every key of this instance's sections. A
// missing file gives the defaults silently; an unreadable file or unreadable
// lines give the defaults for what could not be read and one warning line.
void LoadSettings();
// Write the "About" section and every key. Returns 1, or 0 after a warning line.
int SaveSettings();
// CRC-32 over every persistent setting in a fixed order.
uint32_t SettingsChecksum();
// Step 1 of the defaults: the KeyerConfig fields (port numbers only when 0).
void Settings_ApplyKeyerDefaults();
// Menu "Restore Defaults": keyer defaults, paddle keyer at 25 wpm (clears the
// pause); stops and restarts the keyer threads through the hooks below.
void RestoreDefaults();
// A setting by its key name ("TxHangTime_ms", "Memory3", "WordsPerMinute", ...)
// as text. Set returns 1 when the key is known (a number is parsed like the
// file's numbers); Get copies the value as it would be saved (the password in
// clear) and returns 1 when known.
int Settings_SetByName(const char *key, const char *value);
int Settings_GetByName(const char *key, char *buffer, size_t size);
void Settings_SetRestartHooks(int (*keyer_running)(), void (*stop_threads)(), void (*start_threads)());
