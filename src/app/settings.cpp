// Settings file: defaults, load, save and checksum; see settings.h.
#include "app/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "app/frame.h"
#include "audio/audio_settings.h"
#include "keyer/paddle_keyer.h"
#include "keyer/tscope_settings.h"
#include "net/net_settings.h"
#include "platform/ini_file.h"
#include "platform/secret.h"
#include "rig/rig_settings.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/icecast.h"

KeyerConfig g_KeyerConfig;
std::atomic<int> g_LaunchOnStart{0};
std::atomic<int> g_ColourScheme{0};
AudioSettings g_AudioSettings;
NetSettings g_NetSettings;
RigLogSettings g_RigLogSettings;
TScopeSettings g_TScopeSettings;

static char s_folder[SETTINGS_PATH_SIZE] = "./";
static char s_dataFolder[SETTINGS_PATH_SIZE] = "./";
static char s_file[SETTINGS_PATH_SIZE] = "./" SETTINGS_FILE_NAME;
static int s_haveHome = 0;
static char s_firstOutput[AUDIO_DEVICE_NAME_SIZE];
// A protected password that could not be opened (key file lost): written back
// unchanged as long as the user sets no new one, so it is never silently lost.

static const char *const kDefaultMemory[KEYER_MEMORY_COUNT] = {
    "Dalvenor. Press F1 to send this message,",
    "Testing Dalvenor keying. Press F2 to send this message.",
    "Message Nr 3. Click into these fields to edit.",
    "For details, please read the friendly manual.",
    "",
    "",
};

static const char *const kAbout[4] = {
    "Configuration file for the 'Dalvenor'.",
    "If you don't care about sending Morse code via PC,",
    "you can safely delete this file, wherever you found it.",
    " ",
};

// ---- folders ----

static int MakeFolder(const char *path, char *error, size_t error_size)
{
    char buf[SETTINGS_PATH_SIZE];
    snprintf(buf, sizeof buf, "%s", path);
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
            snprintf(error, error_size, "cannot create folder '%s': %s", buf, strerror(errno));
            return 0;
        }
        *p = '/';
    }
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
        snprintf(error, error_size, "cannot create folder '%s': %s", buf, strerror(errno));
        return 0;
    }
    return 1;
}

// dst = base + tail with exactly one "/" between and a trailing "/".
static int JoinFolder(char *dst, size_t size, const char *base, const char *tail)
{
    size_t n = strlen(base);
    while (n > 1 && base[n - 1] == '/')
        --n;
    int w = snprintf(dst, size, "%.*s%s%s/", (int)n, base, *tail ? "/" : "", tail);
    return w > 0 && (size_t)w < size;
}

int Settings_SetFolders(const char *dir, char *error, size_t error_size)
{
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
    return MakeFolder(s_folder, error, error_size) && MakeFolder(s_dataFolder, error, error_size);
}

const char *Settings_Folder() { return s_folder; }
const char *Settings_FilePath() { return s_file; }

int GetDataFolder(char *buffer, size_t size)
{
    snprintf(buffer, size, "%s", s_dataFolder);
    return s_haveHome;
}

void Settings_SetFirstOutputDevice(const char *name) { snprintf(s_firstOutput, sizeof s_firstOutput, "%s", name ? name : ""); }

// ---- the table of keys ----

enum Section { SEC_KEYER, SEC_RIG, SEC_NET, SEC_NET_CLIENT, SEC_NET_SERVER, SEC_WINDOW };
static const char *const kSectionFormat[] = {"Keyer%d", "RigControl%d", "Network%d", "Network%dClient",
                                             "Network%dServer", "Keyer%dMainWindow"};

enum Kind {
    K_INT,      // std::atomic<int32_t> with a fixed default
    K_TEXT,     // char array with a fixed default
    K_WPM,      // WordsPerMinute <-> the paddle keyer's dot length
    K_PWD,      // protected in the file
};

struct SettingKey {
    Section section;
    const char *key;
    Kind kind;
    std::atomic<int32_t> *word; // K_INT
    char *text;                 // K_TEXT, K_PWD
    size_t size;                // buffer size of text (read limit)
};

#define INT_KEY(sec, name, field) {sec, name, K_INT, &(field), nullptr, 0}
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
    {SEC_KEYER, "WordsPerMinute", K_WPM, &s_dummy, nullptr, 0},
    INT_KEY(SEC_KEYER, "LaunchOnStart", g_LaunchOnStart),
    INT_KEY(SEC_KEYER, "Channel4Source", g_TScopeSettings.Channel4Source),
    INT_KEY(SEC_KEYER, "TScopeChannels", g_TScopeSettings.TScopeChannels),
    INT_KEY(SEC_KEYER, "TScopeTrigger", g_TScopeSettings.TScopeTrigger),
    INT_KEY(SEC_KEYER, "TRXOptions", g_KeyerConfig.TRXOptions),
    INT_KEY(SEC_RIG, "RejectMessagesInLog", g_RigLogSettings.RejectMessagesInLog),
    INT_KEY(SEC_RIG, "TrafficMonitorOptions", g_RigLogSettings.TrafficMonitorOptions),
    INT_KEY(SEC_NET, "Functionality", g_NetSettings.Functionality),
    INT_KEY(SEC_NET, "DiagnosticFlags", g_NetSettings.DiagnosticFlags),
    TEXT_KEY(SEC_NET_CLIENT, "RemoteServerIP", g_NetSettings.RemoteServerIP),
    TEXT_KEY(SEC_NET_CLIENT, "UserName", g_NetSettings.UserName),
    TEXT_KEY(SEC_NET_CLIENT, "Callsign", g_NetSettings.Callsign),
    INT_KEY(SEC_NET_SERVER, "ListeningPort", g_NetSettings.ListeningPort),
    TEXT_KEY(SEC_NET_SERVER, "AcceptUsers", g_NetSettings.AcceptUsers),
    {SEC_NET_SERVER, "Pwd", K_PWD, nullptr, g_NetSettings.Pwd, sizeof g_NetSettings.Pwd},
    INT_KEY(SEC_NET_SERVER, "HttpOptions", g_NetSettings.HttpOptions),
    INT_KEY(SEC_NET_SERVER, "Latency_ms", g_NetSettings.Latency_ms),
    TEXT_KEY(SEC_NET_SERVER, "IcecastUrl", g_IcecastSettings.IcecastUrl),
    {SEC_NET_SERVER, "IcecastPwd", K_PWD, nullptr, g_IcecastSettings.IcecastPwd, sizeof g_IcecastSettings.IcecastPwd},
    TEXT_KEY(SEC_NET_SERVER, "IcecastName", g_IcecastSettings.IcecastName),
    INT_KEY(SEC_WINDOW, "Left", g_KeyerConfig.Left),
    INT_KEY(SEC_WINDOW, "Top", g_KeyerConfig.Top),
    INT_KEY(SEC_WINDOW, "Width", g_KeyerConfig.Width),
    INT_KEY(SEC_WINDOW, "Height", g_KeyerConfig.Height),
    INT_KEY(SEC_WINDOW, "ColourScheme", g_ColourScheme),
};

// A protected value that could not be opened, per key: kept in the file
// until a new one is set.
#define SETTINGS_KEY_COUNT (sizeof kKeys / sizeof kKeys[0])
static char s_unopened[SETTINGS_KEY_COUNT][SECRET_TEXT_MAX];

static void SectionName(Section s, char *buf, size_t size)
{
    snprintf(buf, size, kSectionFormat[s], InstanceIndex.load() + 1);
}

static void SetText(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src); }

// ---- defaults ----

void Settings_ApplyKeyerDefaults()
{
    KeyerConfig &c = g_KeyerConfig;
    // A port chosen during this run survives "Restore Defaults".
    if (c.ComPort_IN == 0)
        c.ComPort_IN = -1;
    if (c.RadioControlAndKeyingPort == 0)
        c.RadioControlAndKeyingPort = -1;
    c.RadioControlBaudrate = 115200;
    c.RadioCIVAddress = 0x94;
    c.MorseKeyType = MORSE_KEY_IAMBIC_B;
    c.DotInputSignal = -5;
    c.DashInputSignal = -4;
    c.TestInputSignal = -3;
    c.KeySupplySignal = 1;
    c.SidetoneOnTXD = 480;
    c.CwKeyingSignal = 8;
    c.PTTControlSignal = 9;
    c.TxDelayTime_ms = 25;
    c.TxHangTime_ms = 500;
    c.CwViaShiftAndControlKey = c.ComPort_IN < 0 ? 1 : 0;
}

static void ApplyAllDefaults()
{
    int idx = InstanceIndex.load();
    if (idx < 0)
        idx = 0;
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
    a.AudioSidetone_Hz = 650 + 50 * idx;
    a.SidetoneRiseTime_ms = 4;
    a.SidetoneGain_dB = 0;
    a.AudioInGain_dB = 0;
    a.AudioOutGain_dB = 0;
    a.NetworkTonesGain_dB = 0;
    a.AudioFlags = AUDIO_FLAG_ALLOW_NETWORK;
    NetSettings &n = g_NetSettings;
    n.Functionality = NET_OFF;
    n.DiagnosticFlags = 0;
    SetText(n.RemoteServerIP, sizeof n.RemoteServerIP, "localhost:7355");
    n.UserName[0] = n.Callsign[0] = '\0';
    n.ListeningPort = 7355;
    SetText(n.AcceptUsers, sizeof n.AcceptUsers, "Max:0,Redozo:7");
    n.Pwd[0] = '\0';
    n.HttpOptions = 3;
    n.Latency_ms = 250;
    g_IcecastSettings.IcecastUrl[0] = g_IcecastSettings.IcecastPwd[0] = g_IcecastSettings.IcecastName[0] = '\0';
    g_RigLogSettings.RejectMessagesInLog = 0;
    g_RigLogSettings.TrafficMonitorOptions = 0;
    g_LaunchOnStart = 0;
    g_ColourScheme = 0;
    g_KeyerConfig.Left = 50 + 100 * idx;
    g_KeyerConfig.Top = 100 + 30 * idx;
    g_KeyerConfig.Width = KEYER_WINDOW_WIDTH;
    g_KeyerConfig.Height = KEYER_WINDOW_HEIGHT;
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i)
        SetText(g_KeyerConfig.Memory[i], KEYER_MEMORY_SIZE, kDefaultMemory[i]);
    for (char *u : s_unopened)
        u[0] = '\0';
}

// ---- load ----

// The memory keys go last: they are read after the window section.
static void ReadMemories(const IniDocument &doc)
{
    char sec[40];
    SectionName(SEC_KEYER, sec, sizeof sec);
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i) {
        char key[16];
        snprintf(key, sizeof key, "Memory%d", i + 1);
        // Read into 511 bytes: a longer value is cut to 510 characters.
        IniDoc_GetString(doc, sec, key, kDefaultMemory[i], g_KeyerConfig.Memory[i], KEYER_MEMORY_MAX + 1);
    }
}

void LoadSettings()
{
    ApplyAllDefaults();
    IniDocument doc;
    char err[INI_ERROR_SIZE] = "";
    int rc = Ini_Load(s_file, &doc, err, sizeof err);
    if (rc < 0)
        DebugPrint(DBG_WARNING | DBG_RUNLOG, "Settings: %s; using the defaults.", err);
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
                def = g_KeyerConfig.ComPort_IN < 0 ? 1 : 0; // ComPort_IN as just read
            *k.word = IniDoc_GetInt(doc, sec, k.key, def);
            break;
        }
        case K_TEXT:
            IniDoc_GetString(doc, sec, k.key, k.text, k.text, k.size);
            break;
        case K_WPM: {
            int wpm = IniDoc_GetInt(doc, sec, k.key, 25);
            PaddleKeyer_SetSpeed(DotTimeFromWpm(wpm));
            break;
        }
        case K_PWD: {
            char stored[SECRET_TEXT_MAX];
            IniDoc_GetString(doc, sec, k.key, "", stored, sizeof stored);
            if (Secret_Unprotect(stored, k.text, k.size) == 0) {
                SetText(s_unopened[&k - kKeys], SECRET_TEXT_MAX, stored);
                DebugPrint(DBG_WARNING | DBG_RUNLOG,
                           "Settings: the stored password could not be unprotected (key file '%s' missing or "
                           "changed); it is kept in the file until a new one is set.",
                           SECRET_KEY_FILE);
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

static void WriteKey(IniDocument *doc, const SettingKey &k)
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
        IniDoc_SetInt(doc, sec, k.key, WpmFromDotTime(g_PaddleKeyer.DotTime_ms));
        break;
    case K_PWD: {
        char stored[SECRET_TEXT_MAX] = "";
        if (k.text[0] == '\0' && s_unopened[&k - kKeys][0] != '\0')
            SetText(stored, sizeof stored, s_unopened[&k - kKeys]);
        else if (k.text[0] != '\0' && !Secret_Protect(k.text, stored, sizeof stored))
            DebugPrint(DBG_WARNING | DBG_RUNLOG, "Settings: could not protect the password; it is not saved.");
        IniDoc_Set(doc, sec, k.key, stored);
        break;
    }
    }
}

static void ApplySave(IniDocument *doc, void *)
{
    for (int i = 0; i < 4; ++i) {
        char key[4];
        snprintf(key, sizeof key, "%d", i + 1);
        IniDoc_Set(doc, "About", key, kAbout[i]);
    }
    for (const SettingKey &k : kKeys) {
        if (k.section == SEC_WINDOW)
            continue;
        WriteKey(doc, k);
    }
    char sec[40];
    SectionName(SEC_KEYER, sec, sizeof sec);
    for (int i = 0; i < KEYER_MEMORY_COUNT; ++i) {
        char key[16];
        snprintf(key, sizeof key, "Memory%d", i + 1);
        g_KeyerConfig.Memory[i][KEYER_MEMORY_MAX] = '\0';
        IniDoc_Set(doc, sec, key, g_KeyerConfig.Memory[i]);
    }
    for (const SettingKey &k : kKeys)
        if (k.section == SEC_WINDOW)
            WriteKey(doc, k);
}

int SaveSettings()
{
    char err[INI_ERROR_SIZE] = "";
    if (!IniFile_Update(s_file, ApplySave, nullptr, err, sizeof err)) {
        DebugPrint(DBG_WARNING | DBG_RUNLOG, "Settings not saved: %s", err);
        return 0;
    }
    return 1;
}

// ---- checksum ----

uint32_t SettingsChecksum()
{
    uint32_t crc = 0;
    for (const SettingKey &k : kKeys) {
        int32_t v = 0;
        switch (k.kind) {
        case K_INT:
            v = k.word->load();
            crc = UTL_CRC32(crc, &v, sizeof v);
            break;
        case K_WPM:
            v = g_PaddleKeyer.DotTime_ms;
            crc = UTL_CRC32(crc, &v, sizeof v);
            break;
        case K_TEXT:
        case K_PWD:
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
    if (strncmp(key, "Memory", 6) != 0 || key[6] < '1' || key[6] > '0' + KEYER_MEMORY_COUNT || key[7])
        return -1;
    return key[6] - '1';
}

static const SettingKey *KeyByName(const char *key)
{
    for (const SettingKey &k : kKeys)
        if (strcmp(k.key, key) == 0)
            return &k;
    return nullptr;
}

int Settings_SetByName(const char *key, const char *value)
{
    int m = MemoryIndex(key);
    if (m >= 0) {
        snprintf(g_KeyerConfig.Memory[m], KEYER_MEMORY_MAX + 1, "%s", value);
        return 1;
    }
    const SettingKey *k = KeyByName(key);
    if (!k)
        return 0;
    IniDocument one;
    Ini_Parse("", 0, &one);
    IniDoc_Set(&one, "x", "v", value);
    switch (k->kind) {
    case K_INT:
        *k->word = IniDoc_GetInt(one, "x", "v", 0);
        break;
    case K_WPM:
        PaddleKeyer_SetSpeed(DotTimeFromWpm(IniDoc_GetInt(one, "x", "v", 0)));
        break;
    case K_TEXT:
    case K_PWD:
        SetText(k->text, k->size, value);
        break;
    }
    return 1;
}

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
        snprintf(buffer, size, "%d", WpmFromDotTime(g_PaddleKeyer.DotTime_ms));
        break;
    case K_TEXT:
    case K_PWD:
        SetText(buffer, size, k->text);
        break;
    }
    return 1;
}

// ---- restore defaults ----

static int (*s_keyerRunning)() = nullptr;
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
    PaddleKeyer_Init(DotTimeFromWpm(25));
    if (wasRunning && s_startThreads)
        s_startThreads();
}
