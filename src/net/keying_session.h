// The remote keying session: the one owner of everything that lets a sender
// at the desk key the transmitter at the site - the keyer thread's network
// hooks, the receive ring and its playback, the sender's session and the
// client's send ring. Whatever the window, the network or a serial port does,
// a session starts empty at every keyer start, every start or change of the
// network role, every log-in of a client at the server and every
// (re)connection and log-in of the client, so that nothing keyed before it
// reaches the air. At the server a keying byte is replayed only while the
// client that sent it is logged in with the same log-in, and never later than
// the maximum latency after it was due (see KeyingPlayback_StepAt).
//
// Threads. Install, KeyerStarting, Begin and End run on the user-interface
// thread; they only publish words (the role, a session epoch, the slots'
// session numbers) that the keyer thread acts on at its next tick, so none of
// them waits for the keyer, and the keyer's hooks need no reinstalling when
// the role changes. The server network thread calls the slot functions, the
// client network thread the client ones. The hooks never block or allocate.
#pragma once
#include <cstdint>

#include "keyer/keyer_thread.h"

// How long beyond its socket wait the server thread may take for a pass
// before the arrival time of what it then reads counts as unknown (a frozen
// or starved program): such bytes are dated from the pass before the gap.
#define KEYING_SESSION_STALL_SLACK_MS 100

// User-interface thread, keyer stopped: installs the keyer thread's hooks
// (they act by the session's role at every tick). Returns 1, or 0 while the
// keyer runs (the hooks installed before stay, and they are the same).
int KeyingSession_InstallHooks();
// The hooks KeyingSession_InstallHooks installs (for tests and reports).
KeyerNetHooks KeyingSession_Hooks();
// User-interface thread, before every start of the keyer thread (the first
// one and each retry after a port came back): installs the hooks and starts
// a new session, so what arrived while the keyer was stopped is dropped.
void KeyingSession_KeyerStarting();
// User-interface thread: the network starts with this role (NET_CLIENT,
// NET_SERVER), or stops (End): a new session, the slots' log-ins forgotten.
void KeyingSession_Begin(int role);
void KeyingSession_End();
// The role the hooks act for now (NET_OFF while no network runs).
int KeyingSession_Role();
// How many sessions have started since the program began (any thread).
uint32_t KeyingSession_Epoch();

// ---- server network thread ----

// Slot 1..3 logged in: a new session for that slot; its earlier keying, if
// any is still waiting, is void. Returns the session's number (never 0).
uint32_t KeyingSession_LoggedIn(int index);
// Slot 1..3 closed or cleared: its keying waiting for replay is void, and a
// replay of it ends at once with the key up.
void KeyingSession_SlotEnded(int index);
// Once per server pass, right after its socket wait: notes whether the thread
// was held up beyond its wait, which makes the arrival time of what it reads
// in this pass unknown.
void KeyingSession_PassAwake();
// The arrival time (program clock) to give what is read in this pass.
int KeyingSession_ArrivalMs();
// A keying byte of slot index (on the key) for the replay; 1, or 0 dropped.
int KeyingSession_Receive(int index, uint8_t byte);
// The sender on the key (slot index) was heard in this pass; holds = 1 when
// it says "key still down" while it holds a mark.
void KeyingSession_Heard(int index, int holds);
// Any thread: whether session number s belongs to a slot logged in now.
int KeyingSession_IsLive(uint32_t s);

// ---- client network thread ----

// The link to the server is up (connect) or the log-in was confirmed: keying
// made before is stale and dropped; the next byte carries no duration.
void KeyingSession_ClientFresh();
