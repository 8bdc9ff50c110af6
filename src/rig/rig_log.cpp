// CI-V traffic log; see rig_log.h.
#include "rig/rig_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rig/rig_decode.h"
#include "text/text.h"
#include "util/utl.h"

// Keeps a ring of traffic entries inside RigControl and turns them into fixed-width, coloured text
// lines. Writers go through RigCtrl_LogAdd, which fills the slot at log_write and then moves the
// index on. Readers hold their own position and follow until it meets log_write, so several can
// read independently without changing the ring.
static const char kFullText[] = "traffic monitor paused on 'full FIFO' (as configured)";

static void FillEntry(RigControl *rc, TrafficLogEntry *e, double now, const uint8_t *frame, int length, int type,
                      int port, const char *text)
{
    // Clears what the slot's previous entry left behind, since a shorter frame overwrites only
    // part of data.
    memset(e, 0, sizeof *e);
    e->sequence = rc->log_sequence;
    e->time = now;
    if (frame && length > 0)
        memcpy(e->data, frame, (size_t)(length < RIGCTRL_LOG_DATA ? length : RIGCTRL_LOG_DATA));
    // Keeps the full frame length even when data was clipped, which lets the reader mark the
    // missing bytes with "..".
    e->length = length > 0 ? length : 0;
    e->type = type;
    e->port = port;
    Text_CopyMax(e->text, RIGCTRL_LOG_TEXT, text ? text : "", -1);
}

// Drops the entry entirely while log_paused is set, without using up a sequence number.
void RigCtrl_LogAdd(RigControl *rc, int port, const uint8_t *frame, int length, int type, const char *text)
{
    const double now = UtcNow();
    if (rc->log_paused)
        return;
    int w = rc->log_write;
    if (w < 0 || w >= RIGCTRL_LOG_ENTRIES)
        w = 0;
    // Entries without bytes don't advance the number, so notes between frames leave no gaps in the
    // frame numbering.
    if (length > 0)
        rc->log_sequence++;
    FillEntry(rc, &rc->log[w], now, frame, length, type, port, text);
    ++w;
    // With this option the last slot is reserved for the pause notice, so the ring stops there
    // instead of overwriting older entries.
    if ((rc->traffic_options & RIGCTRL_TM_PAUSE_FULL) && w == RIGCTRL_LOG_ENTRIES - 1) {
        rc->log_paused = 1;
        rc->log_wrapped = 1;
        FillEntry(rc, &rc->log[w], now, nullptr, 0, RIG_TYPE_INFO | RIG_MC_INFO, port, kFullText);
        w = 0;
    } else if (w >= RIGCTRL_LOG_ENTRIES) {
        w = 0;
        rc->log_wrapped = 1;
    }
    rc->log_write = w;
}

// Length 0 makes this an unnumbered entry; text beyond RIGCTRL_LOG_TEXT is cut.
void RigCtrl_LogInfo(RigControl *rc, int cls, const char *format, ...)
{
    char text[RIGCTRL_LOG_TEXT];
    TextWindow tw = Text_Window(text);
    va_list ap;
    va_start(ap, format);
    Text_FormatV(&tw, format, ap);
    va_end(ap);
    RigCtrl_LogAdd(rc, 0, nullptr, 0, RIG_TYPE_INFO | cls, text);
}

static uint32_t LineColour(int type)
{
    uint32_t rgb;
    if (type & RIG_TYPE_INFO)
        rgb = 0xFF007F;
    else if (type & RIG_TYPE_SENT)
        rgb = 0xFFFF00;
    else if (type & RIG_TYPE_RECEIVED)
        rgb = (type & RIG_TYPE_AWAITED) ? 0x7FFF7F : 0x00FFFF;
    else
        rgb = 0xC0C0C0;
    // The class overrides the direction colour: a RIG_MC_NOT_OK reply gets 0xFF00FF even if it was
    // awaited.
    const int cls = type & 0xFF;
    if (cls == RIG_MC_INFO)
        rgb = 0xC0C0C0;
    else if (cls == RIG_MC_NOT_OK)
        rgb = 0xFF00FF;
    return rgb;
}

static int Position(const TextWindow &tw, const char *start) { return (int)(tw.cursor - start); }

// Does nothing if the column is already passed; a refused space ends the loop when the window is
// full.
static void PadTo(TextWindow *tw, const char *start, int column)
{
    while (Position(*tw, start) < column && Text_AppendChar(tw, ' '))
        ;
}

int RigCtrl_LogReadLine(const RigControl *rc, int *position, char *buffer, int size, int width, int *type,
                        uint32_t *rgb)
{
    if (size <= 0)
        return 0;
    buffer[0] = '\0';
    int W = width;
    if (W > size - 1)
        W = size - 1;
    if (W > RIGCTRL_LINE_MAX)
        W = RIGCTRL_LINE_MAX;
    if (W < 1)
        W = 1;
    // A negative position means start at the oldest entry. After a wrap the slot at log_write is
    // skipped, because equality with log_write means caught up.
    int p = *position;
    if (p < 0)
        p = rc->log_wrapped ? rc->log_write + 1 : 0;
    p %= RIGCTRL_LOG_ENTRIES;
    if (p == rc->log_write) {
        *position = p;
        return 0;
    }
    const TrafficLogEntry *e = &rc->log[p];
    *position = (p + 1) % RIGCTRL_LOG_ENTRIES;

    char line[RIGCTRL_LINE_MAX + 1];
    TextWindow tw = Text_Window(line, (size_t)W + 1);
    const int cls = e->type & 0xFF;
    const int numbered = e->length > 0 && cls != RIG_MC_INFO;
    if (numbered)
        Text_Format(&tw, "%4ld", (long)(e->sequence % 10000));
    PadTo(&tw, line, 5);
    char t[16];
    FormatTime("hh:mm:ss.s", e->time, t, sizeof t);
    Text_Append(&tw, t);
    Text_AppendChar(&tw, ' ');
    if (numbered) {
        Text_Append(&tw, (e->type & RIG_TYPE_SENT) ? "TX " : "RX ");
        const int lenStart = Position(tw, line);
        Text_Format(&tw, "%03X", (unsigned)e->length);
        PadTo(&tw, line, lenStart + 4);
        char cb[16];
        const char *cname = cls == RIG_MC_UNHANDLED ? "" : RigCtrl_ClassName(cls, cb, sizeof cb);
        const int tl = (int)strlen(e->text), cl = (int)strlen(cname);
        // R is the room kept at the right: text plus "; ", class plus "(", ")" and a space.
        int R = (tl ? tl + 2 : 0) + (cl ? cl + 3 : 0);
        if (!tl && !cl)
            R = 32;
        const int shown = e->length < RIGCTRL_LOG_DATA ? e->length : RIGCTRL_LOG_DATA;
        int i = 0;
        // The 5 leaves space for one more byte and the ".. " mark. With W 80 and R 11, the last
        // byte starts by column 63 and ends by 66, and the mark ends by 69, exactly W - R.
        for (; i < shown && Position(tw, line) < W - R - 5; ++i)
            Text_Format(&tw, "%02X ", e->data[i]);
        if (i < e->length)
            Text_Append(&tw, ".. ");
        PadTo(&tw, line, W - R);
        if (cl)
            Text_Format(&tw, "(%s) ", cname);
        if (tl && Position(tw, line) + tl < W) {
            // Short texts line up at column W - 16, longer ones start earlier to end at the edge:
            // with W 80, 20 characters start at 58.
            int target = W - tl - 2;
            if (target > W - 16)
                target = W - 16;
            PadTo(&tw, line, target);
            Text_Format(&tw, "; %s", e->text);
        }
    } else {
        Text_Format(&tw, " %s", e->text);
    }
    PadTo(&tw, line, W);
    Text_CopyMax(buffer, size, line, W);
    if (type)
        *type = e->type;
    if (rgb)
        *rgb = LineColour(e->type);
    return 1;
}

void RigCtrl_LogHeaderLine(int type, char *buffer, int size, int width)
{
    if (size <= 0)
        return;
    int W = width > size - 1 ? size - 1 : width;
    TextWindow tw = Text_Window(buffer, (size_t)size);
    Text_Append(&tw, "; Nr hh:mm:ss.s tr len ");
    Text_Append(&tw, (type & RIG_TYPE_CIV) ? "CiV |pre| to fm parameters..  postamble=FD   "
                                           : "len generic hex data, type unknown");
    // Padding makes the line at least W wide; the terminator below cuts a longer heading to W.
    PadTo(&tw, buffer, W);
    if (W >= 0 && W < size)
        buffer[W] = '\0';
}

int RigCtrl_LogWantsHeader(int type)
{
    return (type & RIG_TYPE_HEADER) && !(type & RIG_TYPE_INFO) && (type & 0xFF) != RIG_MC_INFO;
}

// The reader position persists between calls, so each call emits only newer entries. Both buffers
// are reused or expire, so emit must copy text it wants to keep.
int RigCtrl_DrainLog(const RigControl *rc, int *reader, int width, RigLogEmit emit, void *context)
{
    char line[RIGCTRL_LINE_MAX + 1];
    int type = 0, any = 0;
    uint32_t rgb = 0;
    while (RigCtrl_LogReadLine(rc, reader, line, (int)sizeof line, width, &type, &rgb)) {
        if (RigCtrl_LogWantsHeader(type)) {
            char header[RIGCTRL_LINE_MAX + 1];
            RigCtrl_LogHeaderLine(type, header, (int)sizeof header, width);
            emit(header, rgb, context);
        }
        emit(line, rgb, context);
        any = 1;
    }
    return any;
}
