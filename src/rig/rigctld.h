// A rigctld-compatible TCP port, so that loggers and digital-mode programs
// (Hamlib's "rigctl -m 2" and everything built on its network backend) reach
// the radio whose serial port this program owns, or on a desk the radio at
// the site. Answers come from the RigControl object (on a desk from the
// state the site sent); set frequency and set mode go through its operations
// (on a desk to the site, answered once the site confirmed them).
// PTT requests are refused: this station keys only what its operator keys.
//
// Runs on the user-interface thread: the 100 ms rig-control tick opens and
// closes the listener (Rigctld_Service), and the clients are served every few
// ms between the ticks (Rigctld_Serve); sockets are non-blocking, so a slow, silent or hostile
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
enum { RIGCTLD_OK = 0, RIGCTLD_EINVAL = 1, RIGCTLD_ENIMPL = 4, RIGCTLD_ETIMEOUT = 5, RIGCTLD_ERJCTED = 9,
       RIGCTLD_ENAVAIL = 11 };

// User-interface thread, every tick. enabled: rig control is active. port 0
// closes the listener; a change of port or address reopens it.
void Rigctld_Service(RigControl *rc, int enabled, int port, const char *address);
// Between the ticks: accepts and serves the clients of the open listener.
void Rigctld_Serve(RigControl *rc);
// The listener's and the clients' sockets (at most max), so that the caller
// may wait on them and serve a request the moment it arrives.
int Rigctld_Sockets(int *fds, int max);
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
// The same for a desk (remote 1): f, m answer from the state the site last
// sent, F and M go to the site; *await_seq is then the request's sequence
// number and the reply ("RPRT n") follows when the site answered it.
int Rigctld_ExecuteFor(RigControl *rc, int remote, const char *line, char *reply, int reply_size, int *close,
                       int *await_seq);
