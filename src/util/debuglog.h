// Message log and run log.
//
// DebugPrint is the one reporting call for every thread: it formats a line into
// a lock-free ring of DEBUGLOG_RING_SIZE entries and never blocks or allocates,
// so the 2 ms keyer tick may call it. The user-interface thread (or the headless
// loop) is the only reader: DebugLog_Take() hands it the entries in order.
// When the reader falls behind by a whole ring, the oldest unread entries are
// overwritten; a writer that finds its slot busy drops its line (counted).
//
// The run log is a plain text file written only when the program was started
// with the switch "/debug" (or "--debug"). Every line opens, appends and closes
// the file, so it survives a crash; writers are serialised by one mutex, so it
// is for rare events only, never for the keyer tick.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Categories (low byte of the flags) and the two option bits.
enum {
    DBG_INFO = 1,      // normal information
    DBG_TX = 2,        // transmitted network traffic
    DBG_RX = 4,        // received network traffic
    DBG_WARNING = 8,   // warnings
    DBG_ERROR = 16,    // errors (thread failures, the health check)
    DBG_KEYER = 32,    // the keyer failed to start
    DBG_TIME = 0x4000, // prefix the UTC time "hh:mm:ss.s "
    DBG_RUNLOG = 0x8000, // also write the line to the run log
};

#define DEBUGLOG_RING_SIZE 64      // entries in the message ring
#define DEBUGLOG_TEXT_MAX 509      // characters per entry, without the terminator
#define DEBUGLOG_ENTRY_SIZE 512    // bytes per entry text field
#define RUNLOG_MAX_LINES 2001      // the run log holds at most this many lines, header included
#define RUNLOG_LINE_MAX 1023       // characters per run-log line
#define RUNLOG_PATH_MAX 255        // bytes for the run-log path, terminator included

// Any thread, any time. Never blocks.
void DebugPrint(int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
void DebugPrintV(int flags, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Reader side (one thread only). Copies the oldest unread entry into text
// (DEBUGLOG_ENTRY_SIZE bytes) and its flags (without 0x8000); returns 1, or 0
// when nothing is ready.
int DebugLog_Take(char *text, int *flags);
// Lines lost because a writer found its slot busy or the reader was lapped.
uint32_t DebugLog_LostCount();
// The category word of a flag value: "info", "tx", "rx", "warning", "error",
// "keyer" (other categories read as "info").
const char *DebugLog_CategoryWord(int flags);

// Run log. RunLog_Open deletes an existing file at path, enables the log and
// writes the header; returns 1, or 0 (log disabled) when the header could not
// be written. RunLogPrint returns 1 when the line was written.
int RunLog_Open(const char *path);
int RunLogPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Disables the run log (called by UTL_Exit); later RunLogPrint calls write nothing.
void RunLog_Close();
int RunLog_IsEnabled();
const char *RunLog_Path();
// The utility module's "initialised" marker gates the run log.
void RunLog_SetUtilityReady(int ready);

// Run-log switch: evaluates a command line (program path first) for "/debug"
// or "\debug" (exact case, not followed by a letter, digit or "_") and also
// "--debug". Returns 1 when the switch is present.
int RunLog_SwitchPresent(const char *command_line);

// Breadcrumbs: each long-running module keeps the last checkpoint (its source
// line number) in a module-level std::atomic<int> of its own, written by its
// own thread with a relaxed store and read by the diagnostics report. This is
// the user-interface thread's one.
extern std::atomic<int> Breadcrumb_UserInterface;

// Health check: reports a category-16 line when the opened output device's name
// has been overwritten (its first byte is 1..32).
void SystemHealthCheck(const char *caller, int line);
// The audio-device wrapper registers the name buffer it keeps for its open output.
void SystemHealthCheck_SetWatchedName(const char *name);
