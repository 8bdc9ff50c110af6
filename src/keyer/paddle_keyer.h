// Paddle keyer: turns the dot and dash paddle contacts into timed Morse elements.
//
// A pure state machine with no I/O. The keyer thread calls PaddleKeyer_Step once
// per 2 ms tick with the conditioned contacts and the measured tick time, then
// reads g_PaddleKeyer.KeyDown. Besides the key it reports MorseEvents (a finished
// character's pattern, a character start, a word space) for the decoder display
// and the timing scope. It never allocates or blocks.
// Threads: Step and the plain fields belong to the keyer thread. DotTime_ms and
// Paused are atomics: SetSpeed, Pause and Resume may be called from any thread.
// PaddleKeyer_Init rewrites the whole record: call it only while the keyer thread
// is not stepping (settings load, Restore Defaults with the thread stopped).
#pragma once
#include <atomic>
#include <cstdint>

// MorseEvent values (the character values 1..255 are patterns with a leading 1 bit).
enum {
    MORSE_EVENT_NONE = 0,
    MORSE_EVENT_CHAR_START = 0x4000, // first element of a new character started
    MORSE_EVENT_WORD_SPACE = 0x8000, // a word space has been recognised
};

// Paddle modes, numbered as the setting MorseKeyType.
enum {
    PADDLE_MODE_B = 2, // iambic mode B: a squeeze released mid-element adds the opposite element
    PADDLE_MODE_A = 3, // iambic mode A: releasing a squeeze stops after the current element
};

// Patterns stop growing at 13 elements: the leading 1 then stays below the
// event bits 0x4000 and 0x8000. Patterns of 8 or more elements are not decoded.
#define MORSE_PATTERN_LIMIT 0x2000

#define KEYER_DOT_MAX_MS 1200 // dot length at 1 wpm, the slowest speed; also keeps us counts far from overflow
#define KEYER_DOT_MIN_MS 1    // a zero dot would make every element a single tick

struct PaddleKeyer {
    std::atomic<int> DotTime_ms{0}; // dot length in whole ms (display, decoder reference)
    std::atomic<int> DotTime_us{0}; // exact dot length the elements are timed from; read at each phase start
    std::atomic<int> Wpm{0};        // the configured speed (what is saved and shown)
    int State = 0;         // 0 idle, 1 dot, 2 dash, 3 gap after element, 4 end of character, 5 end of word
    int KeyDown = 0;       // the keying output
    std::atomic<int> Paused{0}; // transmission paused by the operator (the keyer thread holds the key off)
    int Remaining_us = 0;  // time left in the current phase (may be slightly negative after a late tick)
    uint16_t Pattern = 1;  // character being sent: leading 1, then 0 per dot, 1 per dash
    uint8_t Flags = 0;     // PADDLE_FLAG_* below
    int PrevDash = 0;      // contacts at the previous tick, for edge detection
    int PrevDot = 0;
    int Event = 0;         // MorseEvent of the current step
    int EdgeLate_us = 0;   // how long before this step the key edge of this step was due (0: no edge, a press)
};

// Flags bits.
enum {
    PADDLE_FLAG_DASH_MEMORY = 0x01,
    PADDLE_FLAG_DOT_MEMORY = 0x02,
    PADDLE_FLAG_LAST_DASH = 0x04,       // the last element sent was a dash
    PADDLE_FLAG_WORD_REPORTED = 0x08,   // this pause's word space has been reported
    PADDLE_FLAG_DASH_PRESSED = 0x10,    // dash paddle newly pressed since the element started (mode A)
    PADDLE_FLAG_DOT_PRESSED = 0x20,     // dot paddle newly pressed since the element started (mode A)
};

extern PaddleKeyer g_PaddleKeyer; // the one paddle keyer of the process

// Speed rule. Dot length from words per minute: (1200 + wpm / 2) / wpm, 0 or less
// gives 1200 ms, never below 1 ms. Words per minute from a dot length:
// (1200 + dot / 2) / dot, a dot of 0 or less gives 1.
int DotTimeFromWpm(int wpm);
int WpmFromDotTime(int dot_ms);
// Exact dot length in us: 1,200,000 / wpm rounded (45 wpm: 26667 us, where the
// whole-ms rule gives 27 ms and sends 44.4 wpm); wpm below 1 counts as 1, and
// the result never falls below KEYER_DOT_MIN_MS.
int DotTimeUsFromWpm(int wpm);

// Element shape at dot length dot_us (the speed), with the settings Weight
// and FarnsworthWpm. Weight moves time from each gap to the mark before it
// (a dot and its gap, a dash and its gap keep their sums), Farnsworth sends
// the elements at the character speed and stretches the gaps between
// characters and words so that PARIS still takes 50 dots of the speed.
// Weight 50 without Farnsworth gives the plain 1/3/1/3/7 dots.
#define MORSE_WEIGHT_MIN 25
#define MORSE_WEIGHT_MAX 75
struct MorseShape {
    int dot_us, dash_us; // marks
    int gap_us;          // after an element inside a character
    int char_gap_us;     // after a character's last element (3 units less the weight's share)
    int word_extra_us;   // added after a character gap to make a word gap (4 units)
};
void MorseShape_Get(int dot_us, MorseShape *shape);

// Clears the record (idle, key up, not paused, no memories) and sets the dot
// length, clamped to KEYER_DOT_MIN_MS..KEYER_DOT_MAX_MS. Also hands the dot
// length to the memory sender and the straight-key decoder.
void PaddleKeyer_Init(int dot_ms);
// Any thread, any time: the new length applies to the next phase that starts.
// Sets the memory sender's and the straight-key decoder's dot length too, so
// one speed control reaches all three.
void PaddleKeyer_SetSpeed(int dot_ms);
// Any thread: the speed in words per minute (clamped to 1..1200). Elements are
// then timed from the exact dot length DotTimeUsFromWpm(wpm), DotTime_ms
// holds the whole-ms rule's length and Wpm keeps wpm, so saving and showing
// the speed give back what was set. Reaches the memory sender (exact dot) and
// the straight-key decoder (whole ms) too.
void PaddleKeyer_SetWpm(int wpm);
// The configured speed: the last PaddleKeyer_SetWpm, or the speed of the
// last PaddleKeyer_SetSpeed dot length.
int PaddleKeyer_Wpm();
// Keyer thread only. dot, dash: effective contacts (0/1); tick_us: measured time
// since the previous call; mode: the setting MorseKeyType (PADDLE_MODE_A = 3
// runs mode A, any other value mode B). Returns the step's MorseEvent.
int PaddleKeyer_Step(int dot, int dash, int tick_us, int mode);

// The "panic button". Pause: if not yet paused, sets Paused, logs it and calls
// the pause hook (the keyer thread uses it to rewrite all outputs on its next
// tick). Resume: logs and clears Paused. Any thread.
void Pause();
void Resume();
// The line Pause logs (a static text); the default tells the window's user
// to click the 'paused' indicator, headless mode sets its own.
void PaddleKeyer_SetPauseText(const char *text);
// Installs the function Pause calls after setting Paused (nullptr: none).
void PaddleKeyer_SetPauseHook(void (*fn)());
