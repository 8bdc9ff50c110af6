// Start and stop of the worker threads, the memory keys and the status
// indicator, shared by the window and headless mode. User-interface thread.
#pragma once

// The start sequence: DSP thread, keyer thread, then the network when a role
// is set. Logs "Keyer thread running, %d WPM." or the failure (category 32).
// Returns 1 when the keyer runs.
int StartKeyer();
// Stops the network, the keyer thread and the DSP thread, in this order.
void StopKeyer();
// Headless, every 100 ms tick after the first start. While the keyer should
// run but cannot (a serial port missing at start, or one that vanished while
// it ran), it is stopped and tried again every 2 s, with one log line per
// change of state or reason; when the port is there it runs and keys again.
// Also reports once, 10 s after a start, what the port I/O of a tick costs.
void KeyerControl_Tick();
// F1..F6: sends memory text i (0..5) and tells the status indicator.
void SendMemory(int i);

// Status indicator: 0 off, 1 idle, 2 ON AIR, 4 TX MEM, 8 paused.
enum { STATUS_OFF = 0, STATUS_IDLE = 1, STATUS_ON_AIR = 2, STATUS_TX_MEM = 4, STATUS_PAUSED = 8 };
int StatusIndicator_State();
// The caption of a state ("[ off ]", "[ TX MEM #3 ]", ...); memory is 1..6.
void StatusIndicator_Caption(int state, int memory, char *buffer, int size);
// Recomputes the state; returns 1 when the state or the memory number changed
// since the last call (the caption is then in buffer).
int UpdateStatusIndicator(char *buffer, int size);
