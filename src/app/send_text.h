// Sending text, shared by the window and headless mode: typed lines, memory
// texts with their macros, the CQ repeat, the speed keys.
//
// Memory macros (in angle brackets, either case): <MYCALL> the station's own
// call (the Callsign setting), <CALL> the other station's call (the window's
// field), <NR> the contest serial number (at least three digits; with
// CutNumbers 0 as T and 9 as N), counted up each time a memory sends it,
// <WPM n> the rest of the text at n wpm, <REPEAT n> sends the memory again n
// seconds after it ended, until a key, a paddle touch, Escape or the pause.
// A macro that is not known is sent as typed (without its brackets) and named
// in the log.
// Threads: the user-interface thread only.
#pragma once

#define SENDTEXT_CALL_SIZE 16      // a call sign with prefix and suffix
#define SENDTEXT_REPEAT_MAX_S 600  // the longest CQ repeat interval

// The expansion of memory text into out (at most size - 1 bytes, terminated):
// speed macros become the queue's speed bytes. serial: the number <NR> sends;
// *used_serial set to 1 when it did. *repeat_s: the <REPEAT n> interval, 0 none.
// unknown: first unknown macro name (at most 31 characters), "" when none.
struct SendTextMacros {
    const char *my_call;
    const char *other_call;
    int serial;
    int cut_numbers;
};
int SendText_Expand(const char *text, const SendTextMacros *m, char *out, int size, int *used_serial, int *repeat_s,
                    char *unknown, int unknown_size);

// Sends memory i (0..5) with its macros expanded; a <REPEAT> starts the CQ repeat.
void SendText_Memory(int i);
// A typed line (standard input): printable characters queued, a blank after it.
void SendText_Line(const char *line, int source);
// Escape: ends the text being sent and queued, and the CQ repeat.
void SendText_Stop();
// Every 100 ms: the CQ repeat's timer.
void SendText_Tick();
int SendText_Repeating(); // 1 while a CQ repeat is on
// Page Up (+1) / Page Down (-1): the speed by the setting SpeedStep, within
// 1..60 wpm. Returns the new speed.
int SendText_SpeedKey(int direction);
// The other station's call for <CALL> (the window's field).
void SendText_SetOtherCall(const char *call);
const char *SendText_OtherCall();
