// Typed text, memory macros, CQ repeat and speed keys; see send_text.h.
#include "app/send_text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "app/keyer_control.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "net/net_settings.h"
#include "text/text.h"
#include "util/debuglog.h"

#define SENDTEXT_MACRO_MAX 31       // the longest macro name looked at
#define SENDTEXT_TICK_MS 100
#define SENDTEXT_WPM_MIN 1
#define SENDTEXT_WPM_MAX 60
#define SENDTEXT_SERIAL_DIGITS 3    // contest numbers are sent as 001, 002, ...

static char s_otherCall[SENDTEXT_CALL_SIZE];
static struct {
    int memory = -1;        // memory being repeated, -1 none
    int interval_ms = 0;
    int wait_ms = 0;        // time since the memory ended
    uint32_t stops = 0;     // TextSender_StopCount when it started
} s_repeat;

void SendText_SetOtherCall(const char *call) { Text_CopyMax(s_otherCall, sizeof s_otherCall, call ? call : "", -1); }
const char *SendText_OtherCall() { return s_otherCall; }

static void AppendUpper(TextWindow *tw, const char *s)
{
    for (; s && *s; ++s)
        Text_AppendChar(tw, (*s >= 'a' && *s <= 'z') ? (char)(*s - 'a' + 'A') : *s);
}

static void AppendSerial(TextWindow *tw, int serial, int cut)
{
    char digits[16];
    snprintf(digits, sizeof digits, "%0*d", SENDTEXT_SERIAL_DIGITS, serial < 0 ? 0 : serial);
    for (const char *d = digits; *d; ++d)
        Text_AppendChar(tw, cut && *d == '0' ? 'T' : (cut && *d == '9' ? 'N' : *d));
}

// "WPM 25" / "REPEAT 10": the keyword and a number after a blank.
static int MacroNumber(const char *name, const char *keyword, int *value)
{
    const size_t k = strlen(keyword);
    if (strncasecmp(name, keyword, k) != 0 || (name[k] != ' ' && name[k] != ':'))
        return 0;
    const char *p = name + k + 1;
    int v = 0;
    const int used = Text_ParseInt(p, &v);
    if (used == 0)
        return 0;
    p += used;
    Text_SkipBlanks(&p);
    if (*p)
        return 0;
    *value = v;
    return 1;
}

int SendText_Expand(const char *text, const SendTextMacros *m, char *out, int size, int *used_serial, int *repeat_s,
                    char *unknown, int unknown_size)
{
    TextWindow tw = Text_Window(out, (size_t)size);
    *used_serial = 0;
    *repeat_s = 0;
    if (unknown_size > 0)
        unknown[0] = '\0';
    int speed = 0;
    for (const char *p = text; p && *p;) {
        const char *close = *p == '<' ? strchr(p, '>') : nullptr;
        if (!close || close - p - 1 > SENDTEXT_MACRO_MAX) {
            if ((unsigned char)*p < TEXTQ_WPM_BASE) // the queue's own bytes never come from a memory text
                Text_AppendChar(&tw, *p);
            ++p;
            continue;
        }
        char name[SENDTEXT_MACRO_MAX + 1];
        Text_CopyMax(name, sizeof name, p + 1, (int)(close - p - 1));
        p = close + 1;
        int v = 0;
        if (strcasecmp(name, "MYCALL") == 0)
            AppendUpper(&tw, m->my_call);
        else if (strcasecmp(name, "CALL") == 0)
            AppendUpper(&tw, m->other_call);
        else if (strcasecmp(name, "NR") == 0) {
            AppendSerial(&tw, m->serial, m->cut_numbers);
            *used_serial = 1;
        } else if (MacroNumber(name, "WPM", &v) && v >= SENDTEXT_WPM_MIN && v <= SENDTEXT_WPM_MAX) {
            Text_AppendChar(&tw, (char)(TEXTQ_WPM_BASE + v));
            speed = 1;
        } else if (MacroNumber(name, "REPEAT", &v) && v >= 0 && v <= SENDTEXT_REPEAT_MAX_S) {
            *repeat_s = v;
        } else {
            if (unknown_size > 0 && unknown[0] == '\0')
                Text_CopyMax(unknown, unknown_size, name, -1);
            Text_Append(&tw, name); // sent as typed
        }
    }
    if (speed)
        Text_AppendChar(&tw, (char)TEXTQ_WPM_RESET);
    return (int)(tw.cursor - out);
}

static void StartMemory(int i, int from_repeat)
{
    if (i < 0 || i >= KEYER_MEMORY_COUNT)
        return;
    SendTextMacros m = {g_NetSettings.Callsign, s_otherCall, g_KeyerConfig.SerialNumber.load(),
                        g_KeyerConfig.CutNumbers.load()};
    char text[KEYER_MEMORY_SIZE + 64];
    char unknown[SENDTEXT_MACRO_MAX + 1];
    int used_serial = 0, repeat_s = 0;
    SendText_Expand(g_KeyerConfig.Memory[i], &m, text, sizeof text, &used_serial, &repeat_s, unknown, sizeof unknown);
    if (unknown[0] && !from_repeat)
        DebugPrint(DBG_WARNING, "Memory %d: unknown macro <%s> sent as typed", i + 1, unknown);
    if (used_serial)
        g_KeyerConfig.SerialNumber.store(m.serial + 1 > 99999 ? 1 : m.serial + 1);
    MemorySender_Start(text);
    if (repeat_s > 0) {
        // The stop count is taken after the start: a stop from now on ends the repeat.
        s_repeat.memory = i;
        s_repeat.interval_ms = repeat_s * 1000;
        s_repeat.wait_ms = 0;
        s_repeat.stops = TextSender_StopCount();
    } else if (!from_repeat) {
        s_repeat.memory = -1;
    }
}

static int s_inRepeat = 0; // SendMemory called by the repeat itself

void SendText_Memory(int i) { StartMemory(i, s_inRepeat); }

void SendText_Line(const char *line, int source)
{
    char buf[TEXTQ_SIZE];
    int n = 0;
    for (const char *p = line; p && *p && n < (int)sizeof buf - 1; ++p)
        if ((unsigned char)*p >= 0x20 && (unsigned char)*p < 0x7F)
            buf[n++] = *p;
    if (n == 0)
        return;
    buf[n++] = ' '; // lines are words apart
    TextSender_Append(buf, n, source);
}

void SendText_Stop()
{
    s_repeat.memory = -1;
    TextSender_Abort();
}

int SendText_Repeating() { return s_repeat.memory >= 0; }

void SendText_Tick()
{
    if (s_repeat.memory < 0)
        return;
    if (TextSender_StopCount() != s_repeat.stops || g_PaddleKeyer.Paused.load()) {
        s_repeat.memory = -1; // a key, a paddle touch, Escape or the pause ends the calling
        DebugPrint(DBG_INFO, "CQ repeat ended.");
        return;
    }
    if (MemorySender_Busy()) {
        s_repeat.wait_ms = 0;
        return;
    }
    s_repeat.wait_ms += SENDTEXT_TICK_MS;
    if (s_repeat.wait_ms >= s_repeat.interval_ms) {
        s_inRepeat = 1;
        SendMemory(s_repeat.memory); // as the F key does, for the status indicator
        s_inRepeat = 0;
    }
}

int SendText_SpeedKey(int direction)
{
    int step = g_KeyerConfig.SpeedStep.load();
    if (step < 1)
        step = 1;
    int wpm = PaddleKeyer_Wpm() + (direction > 0 ? step : -step);
    if (wpm < SENDTEXT_WPM_MIN)
        wpm = SENDTEXT_WPM_MIN;
    if (wpm > SENDTEXT_WPM_MAX)
        wpm = SENDTEXT_WPM_MAX;
    PaddleKeyer_SetWpm(wpm);
    return wpm;
}
