// Message ring and run log; see debuglog.h for the contract.
#include "util/debuglog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

std::atomic<int> Breadcrumb_UserInterface{0};

// A slot's state word packs the sequence number of the message it holds (the
// writers' claim counter) with one of four states in the low two bits. The
// sequence lets the reader tell "my entry" from "an older one not yet
// overwritten" and "a newer one that lapped me".
enum { SLOT_FREE = 0, SLOT_WRITING = 1, SLOT_READY = 2, SLOT_READING = 3 };

// The reader gives up on an entry that stays claimed but unwritten this long
// (a writer preempted between claim and write, or one that found its slot
// busy and dropped its line); a line takes microseconds to write.
#define DEBUGLOG_STALL_NS 200000000LL

struct DebugLogSlot {
    std::atomic<uint64_t> state{0};
    int flags = 0;
    char text[DEBUGLOG_ENTRY_SIZE] = {};
};

static DebugLogSlot s_ring[DEBUGLOG_RING_SIZE];
static std::atomic<uint64_t> s_writeCount{0}; // claims made by writers
static uint64_t s_readCount = 0;              // reader only
static int64_t s_stallSince = 0;              // reader only: when the pending entry was first seen unwritten, 0 = none
static std::atomic<uint32_t> s_lost{0};

static uint64_t Pack(uint64_t seq, int st) { return (seq << 2) | (uint64_t)st; }

// "hh:mm:ss.s " of the current UTC time into buf (at least 12 bytes). The
// time of day comes straight from the seconds: gmtime_r takes a process-wide
// lock, which the keyer tick must not wait for.
static int FormatUtcTimeOfDay(char *buf, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long day = (long)(ts.tv_sec % 86400);
    int n = snprintf(buf, size, "%02ld:%02ld:%02ld.%01d ", day / 3600, day / 60 % 60, day % 60,
                     (int)(ts.tv_nsec / 100000000L));
    return n < 0 ? 0 : (n >= (int)size ? (int)size - 1 : n);
}

void DebugPrintV(int flags, const char *format, va_list args)
{
    uint64_t seq = s_writeCount.fetch_add(1, std::memory_order_relaxed);
    DebugLogSlot &slot = s_ring[seq % DEBUGLOG_RING_SIZE];
    uint64_t st = slot.state.load(std::memory_order_acquire);
    for (;;) {
        int s = (int)(st & 3);
        if (s == SLOT_WRITING || s == SLOT_READING || (st >> 2) > seq) {
            // Another writer lapped the ring or the reader holds the slot:
            // never wait, drop this line.
            s_lost.fetch_add(1, std::memory_order_relaxed);
            if (flags & DBG_RUNLOG) {
                va_list copy;
                va_copy(copy, args);
                char line[DEBUGLOG_ENTRY_SIZE];
                vsnprintf(line, sizeof line, format, copy);
                va_end(copy);
                RunLogPrint("%s", line);
            }
            return;
        }
        // Overwriting an unread line (SLOT_READY of an older sequence) is
        // counted by the reader, which sees it was lapped.
        if (slot.state.compare_exchange_weak(st, Pack(seq, SLOT_WRITING), std::memory_order_acquire,
                                             std::memory_order_acquire))
            break;
    }
    size_t used = 0;
    if (flags & DBG_TIME)
        used = (size_t)FormatUtcTimeOfDay(slot.text, sizeof slot.text);
    size_t room = (DEBUGLOG_TEXT_MAX + 1) - used; // keep the whole text within 509 characters
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(slot.text + used, room, format, copy);
    va_end(copy);
    if (n < 0)
        slot.text[used] = '\0';
    slot.flags = flags & ~DBG_RUNLOG;
    if (flags & DBG_RUNLOG)
        RunLogPrint("%s", slot.text);
    slot.state.store(Pack(seq, SLOT_READY), std::memory_order_release);
}

void DebugPrint(int flags, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    DebugPrintV(flags, format, args);
    va_end(args);
}

int DebugLog_Take(char *text, int *flags)
{
    for (;;) {
        uint64_t written = s_writeCount.load(std::memory_order_acquire);
        if (s_readCount >= written)
            return 0;
        if (written - s_readCount > DEBUGLOG_RING_SIZE) {
            // Lapped: the oldest entries are gone.
            s_lost.fetch_add((uint32_t)(written - s_readCount - DEBUGLOG_RING_SIZE), std::memory_order_relaxed);
            s_readCount = written - DEBUGLOG_RING_SIZE;
            s_stallSince = 0;
        }
        DebugLogSlot &slot = s_ring[s_readCount % DEBUGLOG_RING_SIZE];
        uint64_t st = slot.state.load(std::memory_order_acquire);
        uint64_t seq = st >> 2;
        int s = (int)(st & 3);
        if (seq > s_readCount) { // overwritten by a newer line: ours is lost
            s_lost.fetch_add(1, std::memory_order_relaxed);
            ++s_readCount;
            s_stallSince = 0;
            continue;
        }
        if (seq == s_readCount && s == SLOT_READY) {
            if (!slot.state.compare_exchange_strong(st, Pack(seq, SLOT_READING), std::memory_order_acquire))
                continue; // a writer took it over just now
            memcpy(text, slot.text, DEBUGLOG_ENTRY_SIZE);
            text[DEBUGLOG_ENTRY_SIZE - 1] = '\0';
            if (flags)
                *flags = slot.flags;
            slot.state.store(Pack(seq, SLOT_FREE), std::memory_order_release);
            ++s_readCount;
            s_stallSince = 0;
            return 1;
        }
        // Claimed but not yet written (or dropped by its writer).
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t now_ns = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
        if (s_stallSince == 0) {
            s_stallSince = now_ns;
        } else if (now_ns - s_stallSince > DEBUGLOG_STALL_NS) {
            ++s_readCount;
            s_stallSince = 0;
            s_lost.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        return 0;
    }
}

uint32_t DebugLog_LostCount() { return s_lost.load(std::memory_order_relaxed); }

const char *DebugLog_CategoryWord(int flags)
{
    switch (flags & 0xFF) {
    case DBG_TX: return "tx";
    case DBG_RX: return "rx";
    case DBG_WARNING: return "warning";
    case DBG_ERROR: return "error";
    case DBG_KEYER: return "keyer";
    default: return "info";
    }
}

// ---- run log ----

static std::mutex s_runLogMutex;
static char s_runLogPath[RUNLOG_PATH_MAX];
static std::atomic<int> s_runLogEnabled{0};
static std::atomic<int> s_utilityReady{0};
static int s_runLogLines = 0; // under the mutex

void RunLog_SetUtilityReady(int ready) { s_utilityReady.store(ready, std::memory_order_relaxed); }
int RunLog_IsEnabled() { return s_runLogEnabled.load(std::memory_order_relaxed); }
const char *RunLog_Path() { return s_runLogPath; }

// Appends one line under the mutex. Returns 1 when written.
static int RunLog_WriteLine(const char *line, size_t len)
{
    if ((unsigned char)s_runLogPath[0] <= ' ')
        return 0;
    int fd = open(s_runLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    ssize_t w = write(fd, line, len);
    close(fd);
    if (w != (ssize_t)len)
        return 0;
    ++s_runLogLines;
    return 1;
}

__attribute__((format(printf, 1, 0))) static int RunLogPrintV(const char *format, va_list args)
{
    if (!s_utilityReady.load(std::memory_order_relaxed) || !s_runLogEnabled.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard<std::mutex> lock(s_runLogMutex);
    if (!s_runLogEnabled.load(std::memory_order_relaxed) || s_runLogLines >= RUNLOG_MAX_LINES)
        return 0;
    char line[RUNLOG_LINE_MAX + 3]; // the line, "\r\n" and the terminator
    int used = FormatUtcTimeOfDay(line, RUNLOG_LINE_MAX + 1);
    int n = vsnprintf(line + used, (size_t)(RUNLOG_LINE_MAX + 1 - used), format, args);
    size_t len = n < 0 ? (size_t)used : strlen(line);
    line[len++] = '\r';
    line[len++] = '\n';
    line[len] = '\0';
    return RunLog_WriteLine(line, len);
}

int RunLogPrint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = RunLogPrintV(format, args);
    va_end(args);
    return r;
}

int RunLog_Open(const char *path)
{
    std::lock_guard<std::mutex> lock(s_runLogMutex);
    size_t len = strlen(path);
    if (len + 1 > sizeof s_runLogPath) {
        s_runLogEnabled.store(0, std::memory_order_relaxed);
        return 0;
    }
    memcpy(s_runLogPath, path, len + 1);
    unlink(s_runLogPath);
    s_runLogLines = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char header[96];
    int n = snprintf(header, sizeof header, "Logfile created on %04d-%02d-%02d %02d:%02d:%02d UTC\r\n",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    int ok = n > 0 && RunLog_WriteLine(header, (size_t)n);
    s_runLogEnabled.store(ok, std::memory_order_relaxed);
    return ok;
}

void RunLog_Close()
{
    std::lock_guard<std::mutex> lock(s_runLogMutex);
    s_runLogEnabled.store(0, std::memory_order_relaxed);
}

// A word at p matches keyword when it is followed by no letter, digit or "_".
static int MatchesWord(const char *p, const char *keyword)
{
    size_t n = strlen(keyword);
    if (strncmp(p, keyword, n) != 0)
        return 0;
    char c = p[n];
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
}

// Moves past one argument: a quoted one up to its closing quote, else up to
// the first blank.
static const char *SkipArgument(const char *p)
{
    if (*p == '"') {
        ++p;
        while (*p && *p != '"')
            ++p;
        return *p == '"' ? p + 1 : p;
    }
    while (*p && *p != ' ' && *p != '\t')
        ++p;
    return p;
}

int RunLog_SwitchPresent(const char *cmd)
{
    const char *p = SkipArgument(cmd); // the program path
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0')
            return 0;
        if (*p == '"') { // a quoted argument is skipped
            p = SkipArgument(p);
            continue;
        }
        if ((*p == '/' || *p == '\\') && MatchesWord(p + 1, "debug"))
            return 1;
        if (p[0] == '-' && p[1] == '-' && MatchesWord(p + 2, "debug"))
            return 1;
        if (*p == '/' || *p == '\\' || *p == '-') {
            // Another switch: our own long options (--headless, --config DIR)
            // stand before the run-log switch, so they do not end the search.
            int takes_value = MatchesWord(p, "--config");
            p = SkipArgument(p);
            if (takes_value) {
                while (*p == ' ' || *p == '\t')
                    ++p;
                p = SkipArgument(p);
            }
            continue;
        }
        return 0; // any other argument ends the evaluation
    }
}

// ---- health check ----

static std::atomic<const char *> s_watchedName{nullptr};

void SystemHealthCheck_SetWatchedName(const char *name) { s_watchedName.store(name, std::memory_order_relaxed); }

void SystemHealthCheck(const char *caller, int line)
{
    const char *name = s_watchedName.load(std::memory_order_relaxed);
    if (!name)
        return;
    unsigned char c = (unsigned char)name[0];
    if (c >= 1 && c <= 32)
        DebugPrint(DBG_ERROR, "System health check failed, caller = %s, line = %d", caller, line);
}
