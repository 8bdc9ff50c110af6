// The text queue: every source of text to be sent as Morse (the keyboard's
// send pane, standard input, the logger port) appends here, and the memory
// sender (morse.h) takes the characters one by one when its own memory text
// has ended. A sent-character ring echoes each character as it starts, for the
// sent-text pane at either end of a remote link.
//
// Threads: producers are ordinary threads (user interface, the logger port);
// they serialize among themselves with a mutex that the keyer thread never
// takes. The keyer thread is the one consumer: it takes characters, clears
// the queue and publishes echoes with atomics only, never blocking or
// allocating. Read and write positions live in one 64-bit atomic, so a
// producer taking back an unsent character (Backspace) and the keyer taking
// it for sending can never both win.
#pragma once
#include <atomic>
#include <cstdint>

#define TEXTQ_SIZE 1024        // queued characters (power of 2): a logger's longest macro many times over
#define TEXTQ_ECHO_SIZE 256    // sent-character echo ring (power of 2): 100 ms of display at any speed

// Control bytes inside queued or memory text (never sent as Morse).
enum {
    TEXTQ_WPM_BASE = 0x80,    // 0x80 + wpm (1..99): the text goes on at this speed
    TEXTQ_WPM_MAX = 99,
    TEXTQ_FASTER = 0xF0,      // 2 wpm faster than the text's current speed
    TEXTQ_SLOWER = 0xF1,      // 2 wpm slower
    TEXTQ_WPM_RESET = 0xF2,   // back to the keyer's speed
};
#define TEXTQ_WPM_STEP 2

// Where text came from (for the log and the counters).
enum { TEXTQ_SRC_KEYBOARD = 0, TEXTQ_SRC_STDIN = 1, TEXTQ_SRC_LOGGER = 2, TEXTQ_SRC_COUNT = 3 };

// Producers, any thread but the keyer's. Appends text (bytes up to its
// terminator or n). A full queue keeps what it holds and drops the rest of
// the text: the return is the number of bytes queued, the dropped ones count
// in TextSender_Dropped. Nothing is queued while the operator's pause holds.
int TextSender_Append(const char *text, int n, int source);
// The same; *first set to the queue position of the first byte queued.
int TextSender_AppendAt(const char *text, int n, int source, uint32_t *first);
// Takes back the newest queued byte if it is the one at position pos (the
// caller's own, not another source's appended since) and the keyer has not
// taken it yet: 1 taken back, 0 not.
int TextSender_TakeBack(uint32_t pos);
// Drops everything queued and stops the character being sent, key up at the
// keyer's next tick (also a memory text and a tune).
void TextSender_Abort();
// A carrier for ms milliseconds (cut to the setting TuneLimit_s, at most
// TEXTQ_TUNE_MAX_MS); 0 ends a tune. Ended by an abort, the pause and a paddle touch.
#define TEXTQ_TUNE_MAX_MS 10000
void TextSender_Tune(int ms);
// Bytes queued and not yet taken.
int TextSender_Queued();
int TextSender_Dropped(); // bytes dropped at a full queue since the start
// How many times sending was stopped by an abort, the pause or a key touch;
// a CQ repeat ends when this moves.
uint32_t TextSender_StopCount();
// Position of the last byte the keyer took (bytes appended so far minus
// queued ones, not counting aborted ones); TextSender_AppendedPosition is
// where the next append starts. A logger's "reply when sent" waits for the
// taken position to pass its text's end and the sender to be idle.
// Positions wrap at 2^24: compare them only through TextSender_PositionDiff
// (a - b, right while they lie less than 2^23 apart).
uint32_t TextSender_TakenPosition();
uint32_t TextSender_AppendedPosition();
int TextSender_PositionDiff(uint32_t a, uint32_t b);

// ---- keyer thread (or while it is not running) ----
// The next byte, or -1 when the queue is empty; *pos (if given) its position.
int TextSender_Take(uint32_t *pos = nullptr);
// Empties the queue (the pause, a key touch); counts a stop.
void TextSender_ClearFromKeyer();
// Abort requests seen so far; the keyer compares it with its own copy. After
// a new count, a queued character whose position (TextSender_TakenPosition
// before it was taken) lies below TextSender_AbortPosition was aborted; one
// at or above it came after the abort and goes on.
uint32_t TextSender_AbortCount();
uint32_t TextSender_AbortPosition();
// 1 while bytes are queued or a tune request waits.
int TextSender_Pending();
// Takes a pending tune request (ms, 0 none).
int TextSender_TakeTune();
// Publishes one character that starts being sent (memory or queue).
void TextSender_Echo(char c);

// ---- echo readers ----
// Next echoed character for a reader with its own index (start at 0), 0 when none new.
char TextSender_EchoGet(uint32_t *read_index);

// Clears everything; while no thread uses the queue (start-up, tests).
void TextSender_Reset();
