// A cwdaemon-compatible UDP port for loggers (Tlf, CQRLOG and others send
// their CW macros this way). A datagram of plain text is queued for sending
// (text_sender.h); one that starts with ESC is a request: reset, speed, tone,
// abort, word mode, weight, PTT delay, tune, the "reply when sent" echo.
// Requests that would end the program, switch PTT or change its devices are
// refused and logged. Inside text, '+' and '-' make the rest of that text
// 2 wpm faster or slower.
//
// Threads: the port runs its own thread (Cwdaemon_Service starts, moves and
// stops it from the user-interface thread), so a datagram reaches the keyer's
// queue within microseconds. Cwdaemon_Handle is the pure request handler the
// thread, the tests and the fuzz target call.
#pragma once
#include <atomic>
#include <cstdint>

#define CWDAEMON_DEFAULT_PORT 6789     // the loggers' default; the n-th copy of the program adds n - 1
#define CWDAEMON_ADDRESS_SIZE 64
#define CWDAEMON_ALLOW_SIZE 128
#define CWDAEMON_DATAGRAM_MAX 256      // a logger's longest message; a longer datagram is dropped whole
#define CWDAEMON_REPLY_MAX (CWDAEMON_DATAGRAM_MAX + 4) // "h" + echo text + CR LF
#define CWDAEMON_SPEED_MIN 4
#define CWDAEMON_SPEED_MAX 60
#define CWDAEMON_TONE_MAX 4000
#define CWDAEMON_PTT_DELAY_MAX 50      // ms, longer requests are cut to this
#define CWDAEMON_TUNE_MAX_S 10

// Persistent settings (section "Network%d"), written by the user-interface thread.
struct CwdaemonSettings {
    std::atomic<int> CwdaemonPort{CWDAEMON_DEFAULT_PORT}; // 0 = off
    char CwdaemonAddress[CWDAEMON_ADDRESS_SIZE] = "127.0.0.1"; // listening address; "0.0.0.0" every interface
    char CwdaemonAllow[CWDAEMON_ALLOW_SIZE] = "";  // further sender addresses, "a.b.c.d,a.b.c.d"
};
extern CwdaemonSettings g_CwdaemonSettings;

// What one datagram did (for the tests and the counters).
enum {
    CWD_TEXT = 1, CWD_RESET, CWD_SPEED, CWD_TONE, CWD_ABORT, CWD_WORD_MODE, CWD_WEIGHT, CWD_PTT_DELAY, CWD_TUNE,
    CWD_ECHO, CWD_IGNORED, // a request understood and left alone (volume, band output)
    CWD_REFUSED,           // exit, device, sound system, PTT switching
    CWD_BAD,               // a value out of range or not a number, an unknown request, an empty datagram
    CWD_OVERSIZE,          // longer than CWDAEMON_DATAGRAM_MAX
    CWD_PAUSED,            // text while the operator's pause holds
};

// State of one port: what reset restores, the echo waiting for its text.
struct CwdaemonState {
    int default_wpm, default_tone, default_weight, default_delay; // taken when the port opens
    int word_mode;
    char echo[CWDAEMON_DATAGRAM_MAX + 1]; // text of a pending "reply when sent"
    int echo_armed;      // 1: the next text datagram gets the reply
    int echo_waiting;    // 1: that text is queued, the reply goes out once it is sent
    uint32_t echo_end;   // queue position after that text
    uint32_t echo_aborts;
};

// Takes the current settings as the ones reset restores.
void Cwdaemon_InitState(CwdaemonState *st);
// One datagram: n bytes (truncated: it was longer than the buffer). Returns CWD_*.
int Cwdaemon_Handle(CwdaemonState *st, const uint8_t *data, int n, int truncated);
// The echo reply due now ("h" + text + CR LF) into reply: its length, 0 when none is due.
int Cwdaemon_TakeReply(CwdaemonState *st, char *reply, int size);

// User-interface thread, every tick: opens, moves or closes the port after
// the settings (port 0 = off). Cwdaemon_Stop closes it.
void Cwdaemon_Service();
void Cwdaemon_Stop();
int Cwdaemon_ListeningPort(); // 0 when not listening
