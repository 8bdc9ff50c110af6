// A rigctld-compatible TCP port, so that loggers and digital-mode programs
// (Hamlib's "rigctl -m 2" and everything built on its network backend) reach
// the radio whose serial port this program owns. Answers come from the
// RigControl object; set frequency and set mode go through its operations.
// PTT requests are refused: this station keys only what its operator keys.
//
// Runs on the user-interface thread inside the 100 ms rig-control tick
// (Rigctld_Service); sockets are non-blocking, so a slow, silent or hostile
// client costs nothing but its own slot. Listens on 127.0.0.1 unless the
// settings name another address.
#pragma once

#include "rig/rig_control.h"
#include "rig/rig_settings.h"

#define RIGCTLD_MAX_CLIENTS 32    // concurrent loggers; a further connection is closed at once
#define RIGCTLD_LINE_MAX 256      // one command line; a longer one closes the connection
#define RIGCTLD_OUT_MAX 4096      // replies not yet taken by a client; more closes it
#define RIGCTLD_REPLY_MAX 1024    // the longest reply of one command (\dump_state)
#define RIGCTLD_RETRY_TICKS 50    // a port that could not be opened is tried again after 5 s
#define RIGCTLD_PROBLEM_SIZE 256  // the text of Rigctld_Problem

// Hamlib's error numbers (replies "RPRT -n").
enum { RIGCTLD_OK = 0, RIGCTLD_EINVAL = 1, RIGCTLD_ENIMPL = 4, RIGCTLD_ETIMEOUT = 5, RIGCTLD_ENAVAIL = 11 };

// User-interface thread, every tick. enabled: rig control is active. port 0
// closes the listener; a change of port or address reopens it.
void Rigctld_Service(RigControl *rc, int enabled, int port, const char *address);
// Closes the listener and every client.
void Rigctld_Stop();
int Rigctld_ClientCount();
int Rigctld_ListeningPort(); // 0 when not listening
// While the port cannot be opened: one sentence naming the port, the reason
// and what to do ("rigctld port 4532: address already in use; ..."); empty
// when listening or switched off. The failure is also logged, once per port.
const char *Rigctld_Problem();

// One command line (without its line end): appends the reply to reply
// (at most RIGCTLD_REPLY_MAX characters, terminated) and returns its length;
// *close is set for "q". Pure function of the line and rc (and the PTT line
// it reads): the fuzz target drives it directly.
int Rigctld_Execute(RigControl *rc, const char *line, char *reply, int reply_size, int *close);
