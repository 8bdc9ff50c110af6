// Settings file: defaults, load, save and checksum; see settings.h.
#include "app/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/frame.h"
#include "audio/audio_settings.h"
#include "keyer/paddle_keyer.h"
#include "keyer/tscope_settings.h"
#include "net/cwdaemon.h"
#include "net/net_settings.h"
#include "platform/ini_file.h"
#include "platform/instance_lock.h"
#include "platform/secret.h"
#include "rig/rig_settings.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/icecast.h"

KeyerConfig g_KeyerConfig;
std::atomic<int> g_LaunchOnStart{0};
std::atomic<int> g_ColourScheme{0};
std::atomic<int> g_WaterfallRefLevel{0};
std::atomic<int> g_WaterfallRange{0};
char g_ManualURL[SETTINGS_URL_SIZE] = SETTINGS_MANUAL_URL_DEFAULT;
AudioSettings g_AudioSettings;
NetSettings g_NetSettings;
RigLogSettings g_RigLogSettings;
TScopeSettings g_TScopeSettings;

// These three paths start at the current directory and hold until Settings_SetFolders replaces
// them. Both folders end in "/", so a file name can be appended directly.
static char s_folder[SETTINGS_PATH_SIZE] = "./";
static char s_dataFolder[SETTINGS_PATH_SIZE] = "./";
static char s_file[SETTINGS_PATH_SIZE] = "./" SETTINGS_FILE_NAME;
// 1 when HOME is set and not empty, or when a folder was given explicitly. GetDataFolder passes it
// on as its result.
static int s_haveHome = 0;
// The default for AudioOutputDevice, used by ApplyAllDefaults and again when the loaded name is
// empty. It stays empty until Settings_SetFirstOutputDevice is called.
static char s_firstOutput[AUDIO_DEVICE_NAME_SIZE];
// A protected password that could not be opened (key file lost): written back
// unchanged as long as the user sets no new one, so it is never silently lost.
static int s_loadResult = 0; // of the last LoadSettings: 1 read, 0 no file, -1 unreadable

// Used twice: as the plain default before a load, and as the fallback ReadMemories hands over for
// each MemoryN key.
static const char *const kDefaultMemory[KEYER_MEMORY_COUNT] = {
    "Dalvenor. Press F1 to send this message,",
    "Testing Dalvenor keying. Press F2 to send this message.",
    "Message Nr 3. Click into these fields to edit.",
    "For details, please read the friendly manual.",
    "",
    "",
};

// ApplySave writes these under "About" as keys 1 to 4. Its loop has the count 4 written in, so a
// change in the number of lines must be made in both places.
static const char *const kAbout[4] = {
    "Configuration file for the 'Dalvenor'.",
    "If you don't care about sending Morse code via PC,",
    "you can safely delete this file, wherever you found it.",
    " ",
};

// ---- folders ----

static int s_folderCreated = 0; // Settings_SetFolders made the --config folder

// The whole path, as for the standard folders (~/.config/Dalvenor).
static int MakeFolder(const char *path, char *error, size_t error_size)
{
    // Works on a copy because the path is cut at each "/" in turn. For "/home/u/.config/Dalvenor/"
    // the loop makes "/home", "/home/u" and so on down to the last folder, and the mkdir after the
    // loop then finds it present. A path without a trailing "/" gets its last folder from that
    // final call.
    char buf[SETTINGS_PATH_SIZE];
    snprintf(buf, sizeof buf, "%s", path);
    // Starts at the second character, so the leading "/" of an absolute path is not cut to an
    // empty name.
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        // EEXIST counts as success, since the upper folders normally exist already. It also covers
        // another instance making the same folder at the same moment.
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
            snprintf(error, error_size,
                     "cannot create folder '%s': %s. Set XDG_CONFIG_HOME and XDG_STATE_HOME to folders you can "
                     "write to, or give one with --config DIR.",
                     buf, strerror(errno));
            return 0;
        }
        *p = '/';
    }
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
        snprintf(error, error_size,
                 "cannot create folder '%s': %s. Set XDG_CONFIG_HOME and XDG_STATE_HOME to folders you can write "
                 "to, or give one with --config DIR.",
                 buf, strerror(errno));
        return 0;
    }
    return 1;
}

static int s_readOnly = 0; // a printing command: nothing is written to disk

// The folder given with --config: used when it exists, created when only its
// last part is missing; a missing parent is taken for a typing mistake and
// refused rather than creating a whole tree of folders.
static int UseGivenFolder(const char *dir, char *error, size_t error_size)
{
    struct stat st;
    if (stat(dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            snprintf(error, error_size, "'%s' is not a folder (%s). Give --config a folder.", dir, strerror(ENOTDIR));
            return 0;
        }
        return 1;
    }
    if (errno != ENOENT) {
        snprintf(error, error_size,
                 "cannot use settings folder '%s': %s. Check the spelling, or give --config a folder you can "
                 "write to.",
                 dir, strerror(errno));
        return 0;
    }
    char parent[SETTINGS_PATH_SIZE];
    snprintf(parent, sizeof parent, "%s", dir);
    size_t n = strlen(parent);
    while (n > 1 && parent[n - 1] == '/')
        parent[--n] = '\0';
    char *slash = strrchr(parent, '/');
    if (slash == parent)
        slash[1] = '\0';
    else if (slash)
        *slash = '\0';
    else
        snprintf(parent, sizeof parent, ".");
    int parentError = stat(parent, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (parentError) {
        snprintf(error, error_size,
                 "settings folder '%s' does not exist, and its parent '%s' is missing too (%s). Check the "
                 "spelling, or create it first (mkdir -p '%s').",
                 dir, parent, strerror(parentError), dir);
        return 0;
    }
    if (s_readOnly)
        return 1; // the parent is there: a missing folder holds no settings yet (the defaults), and stays missing
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        snprintf(error, error_size, "cannot create settings folder '%s': %s. Choose a folder you can write to.", dir,
                 strerror(errno));
        return 0;
    }
    s_folderCreated = 1;
    return 1;
}

// Lock files, the key file and the saved settings are all written there.
static int CheckWritable(const char *folder, char *error, size_t error_size)
{
    // Creating a file in a folder needs search permission as well as write permission, so both are
    // tested. This finds a read-only folder at start rather than at the first save.
    if (access(folder, W_OK | X_OK) == 0)
        return 1;
    snprintf(error, error_size,
             "settings folder '%s' is not writable: %s. Fix its permissions (ls -ld '%s') or choose another "
             "folder with --config DIR.",
             folder, strerror(errno), folder);
    return 0;
}

int Settings_FolderCreated() { return s_folderCreated; }

// dst = base + tail with exactly one "/" between and a trailing "/".
static int JoinFolder(char *dst, size_t size, const char *base, const char *tail)
{
    // Trailing slashes of base are left out by length, without changing base: "/home/u/.config/"
    // with "Dalvenor" gives "/home/u/.config/Dalvenor/". An empty tail adds just the closing "/".
    size_t n = strlen(base);
    while (n > 1 && base[n - 1] == '/')
        --n;
    int w = snprintf(dst, size, "%.*s%s%s/", (int)n, base, *tail ? "/" : "", tail);
    // snprintf returns the length it wanted to write, so a result of size or more means the path
    // was cut. Callers must treat 0 as failure and not use dst.
    return w > 0 && (size_t)w < size;
}

int Settings_SetFolders(const char *dir, char *error, size_t error_size)
{
    s_folderCreated = 0;
    const char *home = getenv("HOME");
    s_haveHome = home && *home;
    if (dir && *dir) {
        if (!JoinFolder(s_folder, sizeof s_folder, dir, "") ||
            !JoinFolder(s_dataFolder, sizeof s_dataFolder, dir, "")) {
            snprintf(error, error_size, "folder name too long: '%s'", dir);
            return 0;
        }
        s_haveHome = 1;
    } else {
        const char *cfg = getenv("XDG_CONFIG_HOME");
        const char *state = getenv("XDG_STATE_HOME");
        std::string c = (cfg && *cfg == '/') ? std::string(cfg) : std::string(s_haveHome ? home : ".") + "/.config";
        std::string s = (state && *state == '/') ? std::string(state)
                                                 : std::string(s_haveHome ? home : ".") + "/.local/state";
        if (!JoinFolder(s_folder, sizeof s_folder, c.c_str(), "Dalvenor") ||
            !JoinFolder(s_dataFolder, sizeof s_dataFolder, s.c_str(), "Dalvenor")) {
            snprintf(error, error_size, "folder name too long");
            return 0;
        }
    }
    if (snprintf(s_file, sizeof s_file, "%s%s", s_folder, SETTINGS_FILE_NAME) >= (int)sizeof s_file) {
        snprintf(error, error_size, "folder name too long: '%s'", s_folder);
        return 0;
    }
    Secret_SetFolder(s_folder);
    if (s_readOnly) // nothing is made or written: only a folder that cannot be one is refused
        return !(dir && *dir) || UseGivenFolder(dir, error, error_size);
    if (dir && *dir)
        return UseGivenFolder(dir, error, error_size) && CheckWritable(s_folder, error, error_size);
    return MakeFolder(s_folder, error, error_size) && MakeFolder(s_dataFolder, error, error_size) &&
           CheckWritable(s_folder, error, error_size);
}

void Settings_SetReadOnly(int on)
{
    s_readOnly = on != 0;
    Secret_SetReadOnly(on);
    InstanceLock_SetNoCreate(on);
}

const char *Settings_Folder() { return s_folder; }
const char *Settings_FilePath() { return s_file; }

// Fills the buffer in either case; the return value tells whether the place rests on a real HOME
// or a given folder (1) or not (0).
int GetDataFolder(char *buffer, size_t size)
{
    snprintf(buffer, size, "%s", s_dataFolder);
    return s_haveHome;
}

// Call it before LoadSettings, which copies the name into the defaults. Null is taken as an empty
// name.
void Settings_SetFirstOutputDevice(const char *name) { snprintf(s_firstOutput, sizeof s_firstOutput, "%s", name ? name : ""); }

// ---- the table of keys ----

enum Section { SEC_KEYER, SEC_RIG, SEC_NET, SEC_NET_CLIENT, SEC_NET_SERVER, SEC_WINDOW };
// Indexed by the Section value, so the order here must match the enum. Each entry needs exactly
// one "%d", which SectionName searches for.
static const char *const kSectionFormat[] = {"Keyer%d", "RigControl%d", "Network%d", "Network%dClient",
                                             "Network%dServer", "Keyer%dMainWindow"};

// A new kind needs a case in LoadSettings, WriteKey, SettingsChecksum, Settings_SetByName and
// Settings_GetByName, which each switch on it.
enum Kind {
    K_INT,      // std::atomic<int32_t> with a fixed default
    K_TEXT,     // char array with a fixed default
    K_WPM,      // WordsPerMinute <-> the paddle keyer's dot length
    K_PWD,      // protected in the file
};

// One row ties a key in the file to the variable that holds it. Load and save both go through the
// row, so a setting added to kKeys is read, written, included in the checksum and reachable by
// name without further code.
struct SettingKey {
    Section section;
    const char *key;
    Kind kind;
    std::atomic<int32_t> *word; // K_INT
    char *text;                 // K_TEXT, K_PWD
    size_t size;                // buffer size of text (read limit)
};

#define INT_KEY(sec, name, field) {sec, name, K_INT, &(field), nullptr, 0}
// The size comes from sizeof(field), so field must be a real char array. A pointer would give the
// pointer's size and cut the text to a few characters.
#define TEXT_KEY(sec, name, field) {sec, name, K_TEXT, nullptr, (field), sizeof(field)}

static std::atomic<int32_t> s_dummy;

// Table order is the order of loading; saving writes the same keys, with the
// memories between "Network%dServer" and "Keyer%dMainWindow".
static const SettingKey kKeys[] = {
    INT_KEY(SEC_KEYER, "ComPort_IN", g_KeyerConfig.ComPort_IN),
    INT_KEY(SEC_KEYER, "RadioControlAndKeyingPort", g_KeyerConfig.RadioControlAndKeyingPort),
    TEXT_KEY(SEC_KEYER, "KeyerPortDevice", g_KeyerConfig.KeyerPortDevice),
    TEXT_KEY(SEC_KEYER, "RadioPortDevice", g_KeyerConfig.RadioPortDevice),
    INT_KEY(SEC_KEYER, "RadioControlBaudrate", g_KeyerConfig.RadioControlBaudrate),
    INT_KEY(SEC_KEYER, "RadioCIVAddress", g_KeyerConfig.RadioCIVAddress),
    INT_KEY(SEC_KEYER, "MorseKeyType", g_KeyerConfig.MorseKeyType),
    INT_KEY(SEC_KEYER, "DotInputSignal", g_KeyerConfig.DotInputSignal),
    INT_KEY(SEC_KEYER, "DashInputSignal", g_KeyerConfig.DashInputSignal),
    INT_KEY(SEC_KEYER, "TestInputSignal", g_KeyerConfig.TestInputSignal),
    INT_KEY(SEC_KEYER, "KeySupplySignal", g_KeyerConfig.KeySupplySignal),
    INT_KEY(SEC_KEYER, "SidetoneOnTXD", g_KeyerConfig.SidetoneOnTXD),
    INT_KEY(SEC_KEYER, "CwKeyingSignal", g_KeyerConfig.CwKeyingSignal),
    INT_KEY(SEC_KEYER, "PTTControlSignal", g_KeyerConfig.PTTControlSignal),
    INT_KEY(SEC_KEYER, "TxDelayTime_ms", g_KeyerConfig.TxDelayTime_ms),
    INT_KEY(SEC_KEYER, "TxHangTime_ms", g_KeyerConfig.TxHangTime_ms),
    INT_KEY(SEC_KEYER, "TxTimeout_s", g_KeyerConfig.TxTimeout_s),
    INT_KEY(SEC_KEYER, "CwViaShiftAndControlKey", g_KeyerConfig.CwViaShiftAndControlKey),
    TEXT_KEY(SEC_KEYER, "AudioInputDevice", g_AudioSettings.AudioInputDevice),
    TEXT_KEY(SEC_KEYER, "AudioOutputDevice", g_AudioSettings.AudioOutputDevice),
    INT_KEY(SEC_KEYER, "AudioSidetone_Hz", g_AudioSettings.AudioSidetone_Hz),
    INT_KEY(SEC_KEYER, "SidetoneRiseTime_ms", g_AudioSettings.SidetoneRiseTime_ms),
    INT_KEY(SEC_KEYER, "SidetoneGain_dB", g_AudioSettings.SidetoneGain_dB),
    INT_KEY(SEC_KEYER, "AudioInGain_dB", g_AudioSettings.AudioInGain_dB),
    INT_KEY(SEC_KEYER, "AudioOutGain_dB", g_AudioSettings.AudioOutGain_dB),
    INT_KEY(SEC_KEYER, "NetworkTonesGain_dB", g_AudioSettings.NetworkTonesGain_dB),
    INT_KEY(SEC_KEYER, "AudioFlags", g_AudioSettings.AudioFlags),
    INT_KEY(SEC_KEYER, "AudioDecoder", g_AudioSettings.AudioDecoder),
    INT_KEY(SEC_KEYER, "AudioDecoderSensitivity", g_AudioSettings.AudioDecoderSensitivity),
    INT_KEY(SEC_KEYER, "AudioLatency_ms", g_AudioSettings.AudioLatency_ms),
    {SEC_KEYER, "WordsPerMinute", K_WPM, &s_dummy, nullptr, 0},
    INT_KEY(SEC_KEYER, "LaunchOnStart", g_LaunchOnStart),
    INT_KEY(SEC_KEYER, "Channel4Source", g_TScopeSettings.Channel4Source),
    INT_KEY(SEC_KEYER, "TScopeChannels", g_TScopeSettings.TScopeChannels),
    INT_KEY(SEC_KEYER, "TScopeTrigger", g_TScopeSettings.TScopeTrigger),
    INT_KEY(SEC_KEYER, "TRXOptions", g_KeyerConfig.TRXOptions),
    INT_KEY(SEC_KEYER, "AdaptiveDecoder", g_KeyerConfig.AdaptiveDecoder),
    INT_KEY(SEC_KEYER, "Weight", g_KeyerConfig.Weight),
    INT_KEY(SEC_KEYER, "FarnsworthWpm", g_KeyerConfig.FarnsworthWpm),
    INT_KEY(SEC_KEYER, "SpeedStep", g_KeyerConfig.SpeedStep),
    INT_KEY(SEC_KEYER, "TuneLimit_s", g_KeyerConfig.TuneLimit_s),
    INT_KEY(SEC_KEYER, "SerialNumber", g_KeyerConfig.SerialNumber),
    INT_KEY(SEC_KEYER, "CutNumbers", g_KeyerConfig.CutNumbers),
    INT_KEY(SEC_RIG, "RejectMessagesInLog", g_RigLogSettings.RejectMessagesInLog),
    INT_KEY(SEC_RIG, "TrafficMonitorOptions", g_RigLogSettings.TrafficMonitorOptions),
    INT_KEY(SEC_RIG, "RigctldPort", g_RigLogSettings.RigctldPort),
    TEXT_KEY(SEC_RIG, "RigctldAddress", g_RigLogSettings.RigctldAddress),
    INT_KEY(SEC_RIG, "HoldTuningWhileKeyed", g_RigLogSettings.HoldTuningWhileKeyed),
    INT_KEY(SEC_NET, "Functionality", g_NetSettings.Functionality),
    INT_KEY(SEC_NET, "DiagnosticFlags", g_NetSettings.DiagnosticFlags),
    INT_KEY(SEC_NET, "CwdaemonPort", g_CwdaemonSettings.CwdaemonPort),
    TEXT_KEY(SEC_NET, "CwdaemonAddress", g_CwdaemonSettings.CwdaemonAddress),
    TEXT_KEY(SEC_NET, "CwdaemonAllow", g_CwdaemonSettings.CwdaemonAllow),
    TEXT_KEY(SEC_NET_CLIENT, "RemoteServerIP", g_NetSettings.RemoteServerIP),
    TEXT_KEY(SEC_NET_CLIENT, "UserName", g_NetSettings.UserName),
    TEXT_KEY(SEC_NET_CLIENT, "Callsign", g_NetSettings.Callsign),
    {SEC_NET_CLIENT, "LoginSecret", K_PWD, nullptr, g_NetSettings.LoginSecret, sizeof g_NetSettings.LoginSecret},
    INT_KEY(SEC_NET_SERVER, "ListeningPort", g_NetSettings.ListeningPort),
    TEXT_KEY(SEC_NET_SERVER, "AcceptUsers", g_NetSettings.AcceptUsers),
    {SEC_NET_SERVER, "Pwd", K_PWD, nullptr, g_NetSettings.Pwd, sizeof g_NetSettings.Pwd},
    INT_KEY(SEC_NET_SERVER, "HttpOptions", g_NetSettings.HttpOptions),
    INT_KEY(SEC_NET_SERVER, "Latency_ms", g_NetSettings.Latency_ms),
    INT_KEY(SEC_NET_SERVER, "LatencyMax_ms", g_NetSettings.LatencyMax_ms),
    TEXT_KEY(SEC_NET_SERVER, "ListenAddress", g_NetSettings.ListenAddress),
    {SEC_NET_SERVER, "UserSecrets", K_PWD, nullptr, g_NetSettings.UserSecrets, sizeof g_NetSettings.UserSecrets},
    TEXT_KEY(SEC_NET_SERVER, "IcecastUrl", g_IcecastSettings.IcecastUrl),
    {SEC_NET_SERVER, "IcecastPwd", K_PWD, nullptr, g_IcecastSettings.IcecastPwd, sizeof g_IcecastSettings.IcecastPwd},
    TEXT_KEY(SEC_NET_SERVER, "IcecastName", g_IcecastSettings.IcecastName),
    INT_KEY(SEC_WINDOW, "Left", g_KeyerConfig.Left),
    INT_KEY(SEC_WINDOW, "Top", g_KeyerConfig.Top),
    INT_KEY(SEC_WINDOW, "Width", g_KeyerConfig.Width),
    INT_KEY(SEC_WINDOW, "Height", g_KeyerConfig.Height),
    INT_KEY(SEC_WINDOW, "ColourScheme", g_ColourScheme),
    INT_KEY(SEC_WINDOW, "WaterfallRefLevel", g_WaterfallRefLevel),
    INT_KEY(SEC_WINDOW, "WaterfallRange", g_WaterfallRange),
    TEXT_KEY(SEC_WINDOW, "ManualURL", g_ManualURL),
};

// ---- ranges ----

// What the window offers for each integer key. A value outside its range is
// brought in at load (and when set by name) with one warning naming the key
// and the value used: a clamp to the nearest bound for a quantity, the default
// for a choice, and "none" for a serial line, so that no line the user did not
// clearly choose is read or driven. Bit words (AudioFlags, DiagnosticFlags,
// ...) have no range. The bounds also keep every "ms * 1000" within 32 bits.
enum RangeKind {
    R_CLAMP,  // lo..hi, else the nearest bound
    R_WITHIN, // lo..hi, else fallback
    R_PORT,   // -1 or 1..hi, else -1
    R_OFF_OR, // 0 (off) or lo..hi: below 0 -> 0, 1..lo-1 -> lo, above hi -> hi
    R_LIST,   // one of list, else fallback
};

#define SETTINGS_PORT_MAX 255          // highest serial port number
#define SETTINGS_TX_DELAY_MAX_MS 1000  // the keyer's TX delay line holds 1 s
#define SETTINGS_TX_HANG_MAX_MS 10000  // a hang time beyond 10 s is a forgotten transmitter
#define SETTINGS_TX_TIMEOUT_MIN_S 1       // a remote key held longer than the transmit time-out is released
#define SETTINGS_TX_TIMEOUT_MAX_S 600
#define SETTINGS_TX_TIMEOUT_DEFAULT_S 10
#define SETTINGS_WPM_MIN 1             // 0 wpm would be a 1200 ms dot anyway
#define SETTINGS_WPM_MAX 60            // the timing holds its accuracy up to 60 wpm
#define SETTINGS_WINDOW_MAX 32767      // window coordinates and sizes, pixels

#define SETTINGS_WINDOW_MIN_WIDTH 600   // the window's minimum size
#define SETTINGS_WINDOW_MIN_HEIGHT 400
#define LIST_END 99999 // ends a list (no list holds it)
#define DERIVED (-99998) // a default (or fallback) that depends on the instance or on other settings

// Signal numbers: inputs are DCD, DSR, CTS, RI of either port, outputs DTR and
// RTS; an output number given for an input would rewrite that output every tick.
static const int kInputSignals[] = {0, 3, 4, 5, 6, 10, 11, 12, 13, -3, -4, -5, -6, -10, -11, -12, -13, LIST_END};
static const int kOutputSignals[] = {0, 1, 2, 8, 9, -1, -2, -8, -9, LIST_END};
static const int kBaudRates[] = {9600, 19200, 38400, 76800, 115200, LIST_END};
static const int kTxdSidetones[] = {0, 480, 960, LIST_END};

struct SettingRange {
    const char *key;
    RangeKind kind;
    int lo, hi, fallback;
    const int *list;
    int def; // the default, or DERIVED (Settings_DefaultValue computes it)
};

static const SettingRange kRanges[] = {
    {"ComPort_IN", R_PORT, -1, SETTINGS_PORT_MAX, -1, nullptr, -1},
    {"RadioControlAndKeyingPort", R_PORT, -1, SETTINGS_PORT_MAX, -1, nullptr, -1},
    {"RadioControlBaudrate", R_LIST, 0, 0, 115200, kBaudRates, 115200},
    {"RadioCIVAddress", R_WITHIN, -1, 0xFF, 0x94, nullptr, 0x94},
    {"MorseKeyType", R_WITHIN, MORSE_KEY_NONE, MORSE_KEY_IAMBIC_A, MORSE_KEY_IAMBIC_B, nullptr, MORSE_KEY_IAMBIC_B},
    {"DotInputSignal", R_LIST, 0, 0, 0, kInputSignals, -5},
    {"DashInputSignal", R_LIST, 0, 0, 0, kInputSignals, -4},
    {"TestInputSignal", R_LIST, 0, 0, 0, kInputSignals, -3},
    {"KeySupplySignal", R_LIST, 0, 0, 0, kOutputSignals, 1},
    {"SidetoneOnTXD", R_LIST, 0, 0, 480, kTxdSidetones, 480},
    {"CwKeyingSignal", R_LIST, 0, 0, 0, kOutputSignals, 8},
    {"PTTControlSignal", R_LIST, 0, 0, 0, kOutputSignals, 9},
    {"TxDelayTime_ms", R_CLAMP, 0, SETTINGS_TX_DELAY_MAX_MS, 0, nullptr, 25},
    {"TxHangTime_ms", R_CLAMP, 0, SETTINGS_TX_HANG_MAX_MS, 0, nullptr, 500},
    {"TxTimeout_s", R_CLAMP, SETTINGS_TX_TIMEOUT_MIN_S, SETTINGS_TX_TIMEOUT_MAX_S, 0, nullptr, SETTINGS_TX_TIMEOUT_DEFAULT_S},
    {"CwViaShiftAndControlKey", R_CLAMP, 0, 1, 0, nullptr, DERIVED},
    {"AudioSidetone_Hz", R_OFF_OR, 50, 3000, 0, nullptr, DERIVED},
    {"SidetoneRiseTime_ms", R_CLAMP, 0, 20, 0, nullptr, 4},
    {"SidetoneGain_dB", R_CLAMP, -20, 20, 0, nullptr, 0},
    {"AudioInGain_dB", R_CLAMP, -20, 20, 0, nullptr, 0},
    {"AudioOutGain_dB", R_CLAMP, -20, 20, 0, nullptr, 0},
    {"NetworkTonesGain_dB", R_CLAMP, -20, 20, 0, nullptr, 0},
    {"AudioLatency_ms", R_CLAMP, 0, AUDIO_LATENCY_MAX_MS, 0, nullptr, AUDIO_LATENCY_DEFAULT_MS},
    {"WordsPerMinute", R_CLAMP, SETTINGS_WPM_MIN, SETTINGS_WPM_MAX, 0, nullptr, 25},
    {"LaunchOnStart", R_CLAMP, 0, 1, 0, nullptr, 0},
    {"Channel4Source", R_WITHIN, 0, 3, 0, nullptr, 0},
    {"Functionality", R_WITHIN, NET_OFF, NET_SERVER, NET_OFF, nullptr, NET_OFF},
    {"ListeningPort", R_WITHIN, 1, 65535, 7355, nullptr, 7355},
    {"Latency_ms", R_CLAMP, 0, 1000, 0, nullptr, 250},
    {"Left", R_CLAMP, -SETTINGS_WINDOW_MAX, SETTINGS_WINDOW_MAX, 0, nullptr, DERIVED},
    {"Top", R_CLAMP, -SETTINGS_WINDOW_MAX, SETTINGS_WINDOW_MAX, 0, nullptr, DERIVED},
    {"Width", R_CLAMP, SETTINGS_WINDOW_MIN_WIDTH, SETTINGS_WINDOW_MAX, 0, nullptr, KEYER_WINDOW_WIDTH},
    {"Height", R_CLAMP, SETTINGS_WINDOW_MIN_HEIGHT, SETTINGS_WINDOW_MAX, 0, nullptr, KEYER_WINDOW_HEIGHT},
    {"ColourScheme", R_WITHIN, 0, 1, 0, nullptr, 0},
    {"WaterfallRefLevel", R_CLAMP, -60, 60, 0, nullptr, 0},
    {"WaterfallRange", R_OFF_OR, 10, 160, 0, nullptr, 0},
    {"AdaptiveDecoder", R_CLAMP, 0, 1, 0, nullptr, 0},
    {"AudioDecoder", R_CLAMP, 0, 1, 0, nullptr, 1},
    {"AudioDecoderSensitivity", R_CLAMP, 0, 2, 0, nullptr, 1},
    {"RigctldPort", R_WITHIN, 0, 65535, DERIVED, nullptr, DERIVED},
    {"HoldTuningWhileKeyed", R_WITHIN, 0, 1, 1, nullptr, 1},
    {"LatencyMax_ms", R_CLAMP, 0, 5000, 0, nullptr, 1000}, // the adaptive latency's ceiling
    {"Weight", R_CLAMP, MORSE_WEIGHT_MIN, MORSE_WEIGHT_MAX, 0, nullptr, 50},
    {"FarnsworthWpm", R_OFF_OR, SETTINGS_WPM_MIN, SETTINGS_WPM_MAX, 0, nullptr, 0},
    {"SpeedStep", R_CLAMP, 1, 10, 0, nullptr, 2},
    {"TuneLimit_s", R_CLAMP, 1, CWDAEMON_TUNE_MAX_S, 0, nullptr, 10},
    {"SerialNumber", R_CLAMP, 1, 99999, 0, nullptr, 1},
    {"CutNumbers", R_CLAMP, 0, 1, 0, nullptr, 0},
    {"CwdaemonPort", R_WITHIN, 0, 65535, DERIVED, nullptr, DERIVED},
};

static const SettingRange *RangeOf(const char *key)
{
    for (const SettingRange &r : kRanges)
        if (strcmp(r.key, key) == 0)
            return &r;
    return nullptr;
}

// The end mark is tested before the comparison, so 99999 itself is reported as not in the list.
static int InList(const int *list, int v)
{
    for (; *list != LIST_END; ++list)
        if (*list == v)
            return 1;
    return 0;
}

// The default of a row marked DERIVED: the keyboard paddle is on only where
// no keyer port is set at all (neither a number nor a device), so that typing
// never keys a station that has a key; the sidetone pitch, the window's place
// and the rigctld port differ per instance, so that copies side by side are
// told apart by ear and never collide on a port.
static int DerivedDefault(const char *key)
{
    const int idx = InstanceIndex.load() < 0 ? 0 : InstanceIndex.load();
    if (strcmp(key, "CwViaShiftAndControlKey") == 0)
        return g_KeyerConfig.ComPort_IN.load() < 1 && g_KeyerConfig.KeyerPortDevice[0] == '\0' ? 1 : 0;
    if (strcmp(key, "AudioSidetone_Hz") == 0)
        return 650 + 50 * idx;
    if (strcmp(key, "Left") == 0)
        return 50 + 100 * idx;
    if (strcmp(key, "Top") == 0)
        return 100 + 30 * idx;
    if (strcmp(key, "RigctldPort") == 0)
        return RIGCTLD_DEFAULT_PORT + idx;
    if (strcmp(key, "CwdaemonPort") == 0)
        return CWDAEMON_DEFAULT_PORT + idx;
    return 0;
}

static int Limit(const SettingRange &r, int v)
{
    switch (r.kind) {
    case R_CLAMP: return v < r.lo ? r.lo : (v > r.hi ? r.hi : v);
    case R_WITHIN: return v >= r.lo && v <= r.hi ? v : (r.fallback == DERIVED ? DerivedDefault(r.key) : r.fallback);
    case R_PORT: return v == -1 || (v >= 1 && v <= r.hi) ? v : -1;
    case R_OFF_OR: return v <= 0 ? 0 : (v < r.lo ? r.lo : (v > r.hi ? r.hi : v));
    case R_LIST: return InList(r.list, v) ? v : r.fallback;
    }
    return v;
}

// Changes no setting and logs nothing. A key without a range, including an unknown one, gets its
// value back as it was.
int Settings_LimitValue(const char *key, int value)
{
    const SettingRange *r = RangeOf(key);
    return r ? Limit(*r, value) : value;
}

int Settings_DefaultValue(const char *key, int *value)
{
    const SettingRange *r = RangeOf(key);
    if (!r)
        return 0;
    *value = r->def == DERIVED ? DerivedDefault(key) : r->def;
    return 1;
}

// Returns 0 and leaves the buffer alone when the key has no range or size is 0; otherwise the
// buffer holds terminated text, cut if it is too small.
int Settings_RangeText(const char *key, char *buffer, size_t size)
{
    const SettingRange *r = RangeOf(key);
    if (!r || size == 0)
        return 0;
    buffer[0] = '\0';
    switch (r->kind) {
    case R_CLAMP:
    case R_WITHIN: snprintf(buffer, size, "%d..%d", r->lo, r->hi); break;
    case R_PORT: snprintf(buffer, size, "-1 or 1..%d", r->hi); break;
    case R_OFF_OR: snprintf(buffer, size, "0 or %d..%d", r->lo, r->hi); break;
    case R_LIST: {
        size_t n = 0;
        // snprintf reports the full length even when it cuts, so n can pass size. The test n <
        // size then ends the loop before size - n could wrap around. The baud rates come out as
        // "9600, 19200, 38400, 76800, 115200".
        for (const int *p = r->list; *p != LIST_END && n < size; ++p) {
            int w = snprintf(buffer + n, size - n, "%s%d", p == r->list ? "" : ", ", *p);
            if (w < 0)
                break;
            n += (size_t)w;
        }
        break;
    }
    }
    return 1;
}

// The value to use for key, with one warning when it differs from value
// (its text also in message when one is given).
static int LimitAndWarn(const char *key, int value, char *message = nullptr, size_t size = 0)
{
    int used = Settings_LimitValue(key, value);
    if (message && size)
        message[0] = '\0';
    if (used != value) {
        char range[160], text[256];
        Settings_RangeText(key, range, sizeof range);
        snprintf(text, sizeof text, "%s=%d is outside %s; using %d.", key, value, range, used);
        DebugPrint(DBG_WARNING | DBG_RUNLOG, "Settings: %s", text);
        if (message && size)
            snprintf(message, size, "%s", text);
    }
    return used;
}

// Each section is the instance number between a prefix and a suffix.
// A protected value that could not be opened, per key: kept in the file
// until a new one is set.
#define SETTINGS_KEY_COUNT (sizeof kKeys / sizeof kKeys[0])
static char s_unopened[SETTINGS_KEY_COUNT][SECRET_TEXT_MAX];
// A protected key's value as the file holds it after the load (protected or empty).
static char s_stored[SETTINGS_KEY_COUNT][SECRET_TEXT_MAX];

static void SectionName(Section s, char *buf, size_t size)
{
    const char *f = kSectionFormat[s];
    // The entry is cut at "%d" and printed in pieces, so it never serves as a format itself.
    // InstanceIndex counts from 0 and the file from 1: index 0 with SEC_NET_CLIENT gives
    // "Network1Client".
    const char *mark = strstr(f, "%d");
    snprintf(buf, size, "%.*s%d%s", (int)(mark - f), f, InstanceIndex.load() + 1, mark + 2);
}

// Cuts a text that is too long and always terminates it, provided size is at least 1.
static void SetText(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src); }

// ---- defaults ----

// What "Restore Defaults" puts back, in the order its question names them.
static const char *const kRestoredKeys[] = {
    "MorseKeyType", "WordsPerMinute", "TxDelayTime_ms", "TxHangTime_ms", "SidetoneOnTXD",
    "DotInputSignal", "DashInputSignal", "TestInputSignal", "KeySupplySignal", "CwKeyingSignal",
    "PTTControlSignal", "RadioControlBaudrate", "RadioCIVAddress", "CwViaShiftAndControlKey", "AdaptiveDecoder",
    "TxTimeout_s", "Weight", "FarnsworthWpm", "SpeedStep", "TuneLimit_s", nullptr,
};

const char *Settings_RestoredKey(int i)
{
    const int n = (int)(sizeof kRestoredKeys / sizeof kRestoredKeys[0]) - 1;
    return i >= 0 && i < n ? kRestoredKeys[i] : nullptr;
}

static const SettingKey *KeyByName(const char *key);

void Settings_ApplyKeyerDefaults()
{
    KeyerConfig &c = g_KeyerConfig;
    // A port chosen during this run survives "Restore Defaults".
    if (c.ComPort_IN == 0)
        c.ComPort_IN = -1;
    if (c.RadioControlAndKeyingPort == 0)
        c.RadioControlAndKeyingPort = -1;
    // The speed belongs to the paddle keyer (RestoreDefaults, ApplyAllDefaults).
    for (const char *const *key = kRestoredKeys; *key; ++key) {
        const SettingKey *k = KeyByName(*key);
        int v = 0;
        if (k && k->kind == K_INT && Settings_DefaultValue(*key, &v))
            *k->word = v;
    }
}

static void ApplyAllDefaults()
{
    int v = 0;
    Settings_ApplyKeyerDefaults();
    g_KeyerConfig.KeyerPortDevice[0] = '\0';
    g_KeyerConfig.RadioPortDevice[0] = '\0';
    g_KeyerConfig.TRXOptions = 0;
    g_TScopeSettings.Channel4Source = 0;
    g_TScopeSettings.TScopeChannels = 63;
    g_TScopeSettings.TScopeTrigger = 0;
    PaddleKeyer_Init(DotTimeFromWpm(25));
    AudioSettings &a = g_AudioSettings;
    SetText(a.AudioInputDevice, sizeof a.AudioInputDevice, "None");
    SetText(a.AudioOutputDevice, sizeof a.AudioOutputDevice, s_firstOutput);
    Settings_DefaultValue("AudioSidetone_Hz", &v);
    a.AudioSidetone_Hz = v;
    a.SidetoneRiseTime_ms = 4;
    a.SidetoneGain_dB = 0;
    a.AudioInGain_dB = 0;
    a.AudioOutGain_dB = 0;
    a.NetworkTonesGain_dB = 0;
    a.AudioFlags = AUDIO_FLAG_ALLOW_NETWORK;
    a.AudioDecoder = 1;
    a.AudioDecoderSensitivity = 1;
    a.AudioLatency_ms = AUDIO_LATENCY_DEFAULT_MS;
    NetSettings &n = g_NetSettings;
    n.Functionality = NET_OFF;
    n.DiagnosticFlags = 0;
    SetText(n.RemoteServerIP, sizeof n.RemoteServerIP, "localhost:7355");
    n.UserName[0] = n.Callsign[0] = '\0';
    n.ListeningPort = 7355;
    // Nobody may transmit until the operator says who: the names are in
    // the manual, and a server may be reachable by anyone on the network.
    SetText(n.AcceptUsers, sizeof n.AcceptUsers, "Max:0,Redozo:5");
    n.Pwd[0] = '\0';
    n.HttpOptions = 3;
    n.Latency_ms = 250;
    n.LatencyMax_ms = 1000;
    n.ListenAddress[0] = n.LoginSecret[0] = n.UserSecrets[0] = '\0';
    g_IcecastSettings.IcecastUrl[0] = g_IcecastSettings.IcecastPwd[0] = g_IcecastSettings.IcecastName[0] = '\0';
    g_RigLogSettings.RejectMessagesInLog = 0;
    g_RigLogSettings.TrafficMonitorOptions = 0;
    Settings_DefaultValue("RigctldPort", &v);
    g_RigLogSettings.RigctldPort = v;
    g_RigLogSettings.HoldTuningWhileKeyed = 1;
    SetText(g_RigLogSettings.RigctldAddress, sizeof g_RigLogSettings.RigctldAddress, "127.0.0.1");
    g_KeyerConfig.SerialNumber = 1;
    g_KeyerConfig.CutNumbers = 0;
    Settings_DefaultValue("CwdaemonPort", &v); // one more for each further copy
    g_CwdaemonSettings.CwdaemonPort = v;
    SetText(g_CwdaemonSettings.CwdaemonAddress, sizeof g_CwdaemonSettings.CwdaemonAddress, "127.0.0.1");
    g_CwdaemonSettings.CwdaemonAllow[0] = '\0';
    g_LaunchOnStart = 0;
    g_ColourScheme = 0;
    g_WaterfallRefLevel = 0;
    g_WaterfallRange = 0;
    SetText(g_ManualURL, sizeof g_ManualURL, SETTINGS_MANUAL_URL_DEFAULT);
    Settings_DefaultValue("Left", &v);
    g_KeyerConfig.Left = v;
    Settings_DefaultValue("Top", &v);
    g_KeyerConfig.Top = v;
    g_KeyerConfig.Width = KEYER_WINDOW_WIDTH;
    g_KeyerConfig.Height = KEYER_WINDOW_HEIGHT;
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i)
        SetText(g_KeyerConfig.Memory[i], KEYER_MEMORY_SIZE, kDefaultMemory[i]);
    for (char *u : s_unopened)
        u[0] = '\0';
    for (char *u : s_stored)
        u[0] = '\0';
}

// ---- load ----

// The memory keys go last: they are read after the window section.
static void ReadMemories(const IniDocument &doc)
{
    char sec[40];
    SectionName(SEC_KEYER, sec, sizeof sec);
    // Keys count from 1 and the array from 0, so Memory1 fills Memory[0]. ApplySave uses the same
    // numbering.
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i) {
        char key[16];
        snprintf(key, sizeof key, "Memory%d", i + 1);
        // Read into 511 bytes: a longer value is cut to 510 characters.
        IniDoc_GetString(doc, sec, key, kDefaultMemory[i], g_KeyerConfig.Memory[i], KEYER_MEMORY_MAX + 1);
    }
}

// Carries the arguments of ApplyOneKey through the void pointer of IniFile_Update. The strings are
// borrowed and must stay valid until that call returns.
struct SetOneKey {
    const char *section, *key, *value;
};

static void ApplyOneKey(IniDocument *doc, void *ctx)
{
    const SetOneKey *one = (const SetOneKey *)ctx;
    IniDoc_Set(doc, one->section, one->key, one->value);
}

// A secret typed into the file in clear text (Pwd, a log-in secret) is
// sealed in the file at once: a headless station may never save, and the
// clear text must not stay on disk. Only that key is rewritten (locked, like
// every save). The secret itself never goes into a message. A printing
// command changes nothing on disk: it seals in memory only, where a key
// file exists, so its text shows the value sealed as the file will hold it.
static void ProtectClearPassword(const char *section, const char *key, const char *clear, char *stored_out)
{
    char sealed[SECRET_TEXT_MAX] = "";
    char err[INI_ERROR_SIZE] = "";
    if (!Secret_Protect(clear, sealed, sizeof sealed)) {
        stored_out[0] = '\0'; // never shown in clear
        if (s_readOnly)
            DebugPrint(DBG_WARNING, "Settings: %s in [%s] is clear text in the file (%s); not shown. It is sealed "
                                    "at the next start.",
                       key, section, Secret_LastError());
        else
            DebugPrint(DBG_WARNING | DBG_RUNLOG,
                       "Settings: %s in [%s] of '%s' is clear text and could not be sealed (key file '%s%s': %s); "
                       "it stays clear text until it can be.",
                       key, section, s_file, s_folder, SECRET_KEY_FILE, Secret_LastError());
        return;
    }
    if (Secret_TakeKeyRemade())
        DebugPrint(DBG_WARNING | DBG_RUNLOG,
                   "Settings: the key file '%s%s' was empty or cut short and has been made anew; secrets sealed "
                   "under the lost key cannot be opened any more and must be set again.",
                   s_folder, SECRET_KEY_FILE);
    if (s_readOnly) {
        SetText(stored_out, SECRET_TEXT_MAX, sealed);
        return;
    }
    SetOneKey one{section, key, sealed};
    if (!IniFile_Update(s_file, ApplyOneKey, &one, err, sizeof err)) {
        DebugPrint(DBG_WARNING | DBG_RUNLOG, "Settings: the clear-text %s in [%s] could not be sealed in the file: %s",
                   key, section, err);
        return;
    }
    SetText(stored_out, SECRET_TEXT_MAX, sealed);
    DebugPrint(DBG_INFO | DBG_RUNLOG, "Settings: the clear-text %s in [%s] is now stored protected.", key, section);
}

int Settings_LoadResult() { return s_loadResult; }

void LoadSettings()
{
    ApplyAllDefaults();
    IniDocument doc;
    char err[INI_ERROR_SIZE] = "";
    int rc = Ini_Load(s_file, &doc, err, sizeof err);
    s_loadResult = rc;
    if (rc < 0)
        DebugPrint(DBG_WARNING | DBG_RUNLOG,
                   "Settings: %s; using the defaults (it is never overwritten: check what is at that path and "
                   "its permissions).",
                   err);
    else if (doc.badLines > 0)
        DebugPrint(DBG_WARNING | DBG_RUNLOG,
                   "Settings: %d unreadable line(s) in '%s' ignored; their keys keep the defaults.",
                   doc.badLines, s_file);

    char sec[40];
    for (const SettingKey &k : kKeys) {
        SectionName(k.section, sec, sizeof sec);
        switch (k.kind) {
        case K_INT: {
            int def = k.word->load();
            if (k.word == &g_NetSettings.DiagnosticFlags)
                def = 0;
            if (k.word == &g_KeyerConfig.CwViaShiftAndControlKey)
                Settings_DefaultValue(k.key, &def); // from the keyer port (number and device) as just read
            int v = IniDoc_GetInt(doc, sec, k.key, def);
            *k.word = IniDoc_HasKey(doc, sec, k.key) ? LimitAndWarn(k.key, v) : v;
            break;
        }
        case K_TEXT:
            IniDoc_GetString(doc, sec, k.key, k.text, k.text, k.size);
            break;
        case K_WPM: {
            int wpm = IniDoc_GetInt(doc, sec, k.key, 25);
            PaddleKeyer_SetWpm(LimitAndWarn(k.key, wpm));
            break;
        }
        case K_PWD: {
            char stored[SECRET_TEXT_MAX];
            IniDoc_GetString(doc, sec, k.key, "", stored, sizeof stored);
            int opened = Secret_Unprotect(stored, k.text, k.size);
            SetText(s_stored[&k - kKeys], SECRET_TEXT_MAX, stored);
            if (opened == 2 && k.text[0] != '\0') {
                if (strlen(stored) > k.size - 1)
                    DebugPrint(DBG_WARNING | DBG_RUNLOG,
                               "Settings: %s in [%s] is longer than %d characters; only its first %d are used.",
                               k.key, sec, (int)k.size - 1, (int)k.size - 1);
                ProtectClearPassword(sec, k.key, k.text, s_stored[&k - kKeys]);
            }
            if (opened == 0) {
                SetText(s_unopened[&k - kKeys], SECRET_TEXT_MAX, stored);
                const int keyState = Secret_KeyFileState();
                DebugPrint(DBG_WARNING | DBG_RUNLOG,
                           "Settings: the sealed %s in [%s] cannot be opened: %s. A value sealed under a lost key "
                           "is lost; set it again (until then the file keeps it as it is).",
                           k.key, sec,
                           keyState == 0    ? "the key file " SECRET_KEY_FILE " is missing"
                           : keyState == -1 ? "the key file " SECRET_KEY_FILE " is empty or cut short (a full disk?)"
                           : keyState == -2 ? "the key file " SECRET_KEY_FILE " cannot be read"
                                            : "it was sealed under another key, or the text is damaged");
            }
            break;
        }
        }
    }
    ReadMemories(doc);
    if (g_AudioSettings.AudioInputDevice[0] == '\0')
        SetText(g_AudioSettings.AudioInputDevice, sizeof g_AudioSettings.AudioInputDevice, "None");
    if (g_AudioSettings.AudioOutputDevice[0] == '\0')
        SetText(g_AudioSettings.AudioOutputDevice, sizeof g_AudioSettings.AudioOutputDevice, s_firstOutput);
}

// ---- save ----

// forPrint: the text of --print-config, which shows the password only as the
// file holds it (protected), never in clear.
static void WriteKey(IniDocument *doc, const SettingKey &k, int forPrint)
{
    char sec[40];
    SectionName(k.section, sec, sizeof sec);
    switch (k.kind) {
    case K_INT:
        IniDoc_SetInt(doc, sec, k.key, (long)k.word->load());
        break;
    case K_TEXT:
        IniDoc_Set(doc, sec, k.key, k.text);
        break;
    case K_WPM:
        IniDoc_SetInt(doc, sec, k.key, PaddleKeyer_Wpm());
        break;
    case K_PWD: {
        char stored[SECRET_TEXT_MAX] = "";
        if (forPrint) {
            // The stored form is shown if a password is in memory or one could not be opened. If
            // neither holds, the password counts as unset and the line is empty.
            IniDoc_Set(doc, sec, k.key, k.text[0] || s_unopened[&k - kKeys][0] ? s_stored[&k - kKeys] : "");
            break;
        }
        // Three outcomes: no password in memory but an unopened one in the file, which is written
        // back unchanged; a password in memory, which is sealed anew on each save; or neither,
        // where stored stays empty and clears the key.
        if (k.text[0] == '\0' && s_unopened[&k - kKeys][0] != '\0')
            SetText(stored, sizeof stored, s_unopened[&k - kKeys]);
        else if (k.text[0] != '\0' && !Secret_Protect(k.text, stored, sizeof stored))
            DebugPrint(DBG_WARNING | DBG_RUNLOG, "Settings: could not protect the password; it is not saved.");
        IniDoc_Set(doc, sec, k.key, stored);
        break;
    }
    }
}

static void ApplySave(IniDocument *doc, void *ctx)
{
    // The context pointer serves as a flag: SaveSettings passes null, Settings_EffectiveText a
    // non-null pointer. The value it points to is not read.
    const int forPrint = ctx != nullptr;
    for (int i = 0; i < 4 && !forPrint; ++i) {
        char key[4];
        snprintf(key, sizeof key, "%d", i + 1);
        IniDoc_Set(doc, "About", key, kAbout[i]);
    }
    for (const SettingKey &k : kKeys) {
        // Window rows wait for the second pass below, so that the memories come before them in the
        // written order.
        if (k.section == SEC_WINDOW)
            continue;
        WriteKey(doc, k, forPrint);
    }
    char sec[40];
    SectionName(SEC_KEYER, sec, sizeof sec);
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i) {
        char key[16];
        snprintf(key, sizeof key, "Memory%d", i + 1);
        // Forces an end mark before the text is read as a string, so an unterminated memory cannot
        // run into the next one. This writes to the live setting, even when the text is just being
        // printed.
        g_KeyerConfig.Memory[i][KEYER_MEMORY_MAX] = '\0';
        IniDoc_Set(doc, sec, key, g_KeyerConfig.Memory[i]);
    }
    for (const SettingKey &k : kKeys)
        if (k.section == SEC_WINDOW)
            WriteKey(doc, k, forPrint);
}

std::string Settings_EffectiveText()
{
    // Exists to provide a non-null address for ApplySave.
    static int printing = 1;
    IniDocument doc;
    // Starting from an empty document means the text shows this instance's settings alone, without
    // other sections from the file on disk.
    Ini_Parse("", 0, &doc);
    ApplySave(&doc, &printing);
    return Ini_Format(doc);
}

int SaveSettings()
{
    if (s_readOnly)
        return 0; // a printing command writes nothing
    char err[INI_ERROR_SIZE] = "";
    if (!IniFile_Update(s_file, ApplySave, nullptr, err, sizeof err)) {
        DebugPrint(DBG_WARNING | DBG_RUNLOG,
                   "Settings not saved: %s. Check the folder's permissions and free space; the file is unchanged.",
                   err);
        return 0;
    }
    return 1;
}

// ---- checksum ----

uint32_t SettingsChecksum()
{
    // Each step feeds the previous result back in, so the sum depends on the order of kKeys as
    // well as on the values. It covers what is in memory, including window position and size, so
    // moving the window changes it too.
    uint32_t crc = 0;
    for (const SettingKey &k : kKeys) {
        int32_t v = 0;
        switch (k.kind) {
        case K_INT:
            v = k.word->load();
            crc = UTL_CRC32(crc, &v, sizeof v);
            break;
        case K_WPM:
            v = PaddleKeyer_Wpm();
            crc = UTL_CRC32(crc, &v, sizeof v);
            break;
        case K_TEXT:
        case K_PWD:
            // The end mark is included so that text cannot shift between neighbours unnoticed:
            // "ab" then "c" gives different bytes from "a" then "bc".
            crc = UTL_CRC32(crc, k.text, strlen(k.text) + 1);
            break;
        }
    }
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i)
        crc = UTL_CRC32(crc, g_KeyerConfig.Memory[i], strnlen(g_KeyerConfig.Memory[i], KEYER_MEMORY_SIZE) + 1);
    return crc;
}

// ---- access by name ----

static int MemoryIndex(const char *key)
{
    // Accepts exactly one digit and nothing after it: "Memory1" gives 0, while "Memory0" and
    // "Memory12" give -1. With a single digit, this scheme holds for at most nine memories.
    if (strncmp(key, "Memory", 6) != 0 || key[6] < '1' || key[6] > '0' + KEYER_MEMORY_COUNT || key[7])
        return -1;
    return key[6] - '1';
}

// Compares the key name without its section, so a name must be unique across all sections; a
// duplicate would hide the later row.
static const SettingKey *KeyByName(const char *key)
{
    for (const SettingKey &k : kKeys)
        if (strcmp(k.key, key) == 0)
            return &k;
    return nullptr;
}

// Changes memory only; SaveSettings is needed to keep the value. Returns 0 for an unknown key, and
// 1 even when the value was limited or cut. Other settings derived from this one at load are not
// recomputed.
int Settings_SetByName(const char *key, const char *value)
{
    int m = MemoryIndex(key);
    if (m >= 0) {
        // Limited to KEYER_MEMORY_MAX characters plus the end mark, the same length ReadMemories
        // allows.
        snprintf(g_KeyerConfig.Memory[m], KEYER_MEMORY_MAX + 1, "%s", value);
        return 1;
    }
    const SettingKey *k = KeyByName(key);
    if (!k)
        return 0;
    // The value goes through a one-key document so that its number is read by the same rules as
    // one in the file. "x" and "v" are arbitrary names.
    IniDocument one;
    Ini_Parse("", 0, &one);
    IniDoc_Set(&one, "x", "v", value);
    switch (k->kind) {
    case K_INT:
        *k->word = LimitAndWarn(k->key, IniDoc_GetInt(one, "x", "v", 0));
        break;
    case K_WPM:
        PaddleKeyer_SetWpm(LimitAndWarn(k->key, IniDoc_GetInt(one, "x", "v", 0)));
        break;
    case K_TEXT:
    // A new non-empty password takes precedence over an unopened one at the next save; an empty
    // one leaves the unopened one in place.
    case K_PWD:
        SetText(k->text, k->size, value);
        break;
    }
    return 1;
}

int Settings_SetInt(const char *key, int value, char *message, size_t size)
{
    if (message && size)
        message[0] = '\0';
    const SettingKey *k = KeyByName(key);
    if (!k || (k->kind != K_INT && k->kind != K_WPM))
        return value;
    const int used = LimitAndWarn(k->key, value, message, size);
    if (k->kind == K_INT)
        *k->word = used;
    else
        PaddleKeyer_SetWpm(used);
    return used;
}

// The counterpart of Settings_SetByName, with the same names. A text too long for the buffer is
// cut, and the result is still 1; 0 means the key is unknown and the buffer is untouched.
int Settings_GetByName(const char *key, char *buffer, size_t size)
{
    int m = MemoryIndex(key);
    if (m >= 0) {
        SetText(buffer, size, g_KeyerConfig.Memory[m]);
        return 1;
    }
    const SettingKey *k = KeyByName(key);
    if (!k)
        return 0;
    switch (k->kind) {
    case K_INT:
        snprintf(buffer, size, "%ld", (long)k->word->load());
        break;
    case K_WPM:
        snprintf(buffer, size, "%d", PaddleKeyer_Wpm());
        break;
    case K_TEXT:
    // Returns the password as it is in memory, in clear, unlike Settings_EffectiveText.
    case K_PWD:
        SetText(buffer, size, k->text);
        break;
    }
    return 1;
}

// ---- restore defaults ----

static int (*s_keyerRunning)() = nullptr;
// The three hooks are set together. While they are null, RestoreDefaults takes the keyer as
// stopped and just changes the values.
static void (*s_stopThreads)() = nullptr;
static void (*s_startThreads)() = nullptr;

void Settings_SetRestartHooks(int (*keyer_running)(), void (*stop_threads)(), void (*start_threads)())
{
    s_keyerRunning = keyer_running;
    s_stopThreads = stop_threads;
    s_startThreads = start_threads;
}

void RestoreDefaults()
{
    int wasRunning = s_keyerRunning ? s_keyerRunning() : 0;
    if (s_stopThreads)
        s_stopThreads();
    Settings_ApplyKeyerDefaults();
    // 25 wpm; a pause stays on: new settings are no reason to transmit again.
    if (g_PaddleKeyer.Paused.load())
        PaddleKeyer_SetWpm(25);
    else
        PaddleKeyer_Init(DotTimeFromWpm(25));
    if (wasRunning && s_startThreads)
        s_startThreads();
}
