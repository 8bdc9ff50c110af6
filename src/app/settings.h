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
#include <string>

#include "keyer/keyer_config.h"

#define SETTINGS_FILE_NAME "Dalvenor.ini"
#define SETTINGS_PATH_SIZE 512     // settings and data folder paths
extern std::atomic<int> g_LaunchOnStart; // start the keyer on the first tick
extern std::atomic<int> g_ColourScheme;  // 0 default, 1 dark
// The TRX tab's waterfall: offset of the reference level from the automatic
// one (amplitude units), and the range from reference to full brightness (0 automatic).
extern std::atomic<int> g_WaterfallRefLevel;
extern std::atomic<int> g_WaterfallRange;
#define SETTINGS_URL_SIZE 256     // web addresses: at most 255 characters
#define SETTINGS_MANUAL_URL_DEFAULT "https://dalvenor.org/manual/"
extern char g_ManualURL[SETTINGS_URL_SIZE]; // the online manual, used when no local manual folder exists

// Folders. Settings_SetFolders(dir) puts the file, the data folder and the
// lock files in dir (the --config switch); Settings_SetFolders(nullptr) picks
// $XDG_CONFIG_HOME/Dalvenor (else ~/.config/Dalvenor) and $XDG_STATE_HOME/Dalvenor
// (else ~/.local/state/Dalvenor), creating them with their parents. A dir
// given is created only when its parent exists (a missing parent is a typing
// mistake, refused). The settings folder must be writable. Returns 1, or 0
// with what failed, why (the system's text) and what to try in error.
int Settings_SetFolders(const char *dir, char *error, size_t error_size);
// 1 when the last Settings_SetFolders created the given folder.
int Settings_FolderCreated();
// Read-only mode, for a printing command (--print-config): from then on no
// folder, key file or settings file is created or written; a clear-text
// secret in the file is sealed in memory only (shown sealed where a key
// file exists, else not shown). Call before Settings_SetFolders.
void Settings_SetReadOnly(int on);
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
// A clear-text Pwd (or log-in secret) found in the file is sealed there at once (the file is
// rewritten for that key), so it never stays on disk in clear. Integer values
// outside their range (Settings_LimitValue) are brought in with one warning
// each, naming the key and the value used.
// 1 when the last load read the file, 0 when there was none, -1 when unreadable.
int Settings_LoadResult();
// Write the "About" section and every key. Returns 1, or 0 after a warning line.
int SaveSettings();
// CRC-32 over every persistent setting in a fixed order.
uint32_t SettingsChecksum();
// Step 1 of the defaults: the KeyerConfig fields (port numbers only when 0).
void Settings_ApplyKeyerDefaults();
// Menu "Restore Defaults": keyer defaults, paddle keyer at 25 wpm; stops and
// restarts the keyer threads through the hooks below. A pause stays on.
void RestoreDefaults();
// The keys RestoreDefaults puts back, i = 0, 1, ... (nullptr after the last),
// in the order a question to the user names them.
const char *Settings_RestoredKey(int i);
// A setting by its key name ("TxHangTime_ms", "Memory3", "WordsPerMinute", ...)
// as text. Set returns 1 when the key is known (a number is parsed like the
// file's numbers, and limited to its range with a warning); Get copies the
// value as it would be saved (the password in clear: never log it) and returns
// 1 when known.
int Settings_SetByName(const char *key, const char *value);
int Settings_GetByName(const char *key, char *buffer, size_t size);
// The ranges the window offers. LimitValue returns the value to use for key:
// value itself when it is acceptable or key has no range (texts, bit words),
// else the nearest bound of a quantity (TxHangTime_ms 0..10000), the default
// of a choice (MorseKeyType) or 0 "none" for a signal number that names no
// line of its kind. RangeText describes the range ("0..1000", "0, 480, 960");
// it returns 0 for a key without one. Any thread (pure functions).
int Settings_LimitValue(const char *key, int value);
// The default of an integer key from the same table: fixed, or derived where
// it depends on the instance or on other settings (CwViaShiftAndControlKey is 1
// only while no keyer port is set, neither number nor device; RigctldPort is
// one more per instance). Returns 1 and the value, 0 for a key without one.
// User-interface thread (a derived default reads the settings).
int Settings_DefaultValue(const char *key, int *value);
// A value typed or chosen in the window: brought into range as the file's
// values are, stored, and returned. When it had to be changed, message gets
// one sentence naming the key, the value, the range and the value used (also
// logged as a warning); otherwise message is emptied. A key that is no
// integer setting is left alone and value returned. User-interface thread.
int Settings_SetInt(const char *key, int value, char *message, size_t size);
int Settings_RangeText(const char *key, char *buffer, size_t size);
// Every key of this instance as INI text (its sections, in save order, without
// [About]): what --print-config shows. The password appears only as the file
// holds it (protected), never in clear.
std::string Settings_EffectiveText();
void Settings_SetRestartHooks(int (*keyer_running)(), void (*stop_threads)(), void (*start_threads)());
