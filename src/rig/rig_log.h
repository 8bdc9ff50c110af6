// The CI-V traffic log: a ring of RIGCTRL_LOG_ENTRIES entries inside the
// RigControl object (sent and received frames, info lines), formatted as
// fixed-width hex-dump lines with a class name and a text, and coloured for
// the 'Debug' tab. User-interface thread only: the ring is written and read
// on the thread that runs RigCtrl_Poll. Nothing is allocated.
#pragma once
#include <cstdint>

#include "rig/rig_control.h"

#define RIGCTRL_LINE_MAX 255 // widest line RigCtrl_LogReadLine formats (W is cut to this)

// Adds an entry (frame may be null with length 0 for an info line; text may
// be null). Does nothing once the log is paused.
void RigCtrl_LogAdd(RigControl *rc, int port, const uint8_t *frame, int length, int type, const char *text);
// An info line (type 2000h | cls) with a formatted text; logged whatever the
// log option says, like every class-0 info line.
void RigCtrl_LogInfo(RigControl *rc, int cls, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Formats the entry at *position (negative: start at the oldest) into buffer
// as exactly W characters and advances *position; 0 when nothing is unread.
// type and rgb (0xRRGGBB background behind black text) may be null. buffer
// must hold size bytes; W is cut to size - 1 and to RIGCTRL_LINE_MAX.
int RigCtrl_LogReadLine(const RigControl *rc, int *position, char *buffer, int size, int width, int *type,
                        uint32_t *rgb);
// The column-header line for a type word, padded to W.
void RigCtrl_LogHeaderLine(int type, char *buffer, int size, int width);
// 1 when the entry a reader would read next wants a header line before it.
int RigCtrl_LogWantsHeader(int type);

// Every unread line from *reader on (0 at the start of the run), each
// preceded by its column header when its entry asks for one: emit gets the
// text (exactly W characters) and its background colour. The 'Debug' tab and
// headless mode both drain through this. Returns 1 when a line was emitted.
typedef void (*RigLogEmit)(const char *line, uint32_t rgb, void *context);
int RigCtrl_DrainLog(const RigControl *rc, int *reader, int width, RigLogEmit emit, void *context);
