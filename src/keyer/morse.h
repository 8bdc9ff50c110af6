// Morse alphabet, straight-key decoder, decoder output FIFO and memory sender.
//
// Patterns use leading-1 coding: a 1 bit, then one bit per element, first element
// first, 0 = dot, 1 = dash ("E" = 2, "A" = 5). Word space is 0x8000, a character
// start 0x4000 (see MORSE_EVENT_* in paddle_keyer.h).
// Threads: the tables are constant and usable anywhere. The decoder and the
// memory sender are stepped by the keyer thread every tick and never allocate or
// block. The decoder FIFO has one writer (keyer thread) and readers with their
// own read index (user-interface thread). MemorySender_Start runs on the
// user-interface thread while the keyer thread steps the sender: the text is
// handed over through atomics, never written while the keyer thread reads it.
#pragma once
#include <atomic>
#include <cstdint>

// ---- tables ----

// Leading-1 pattern of an element string (".-" -> 5), for tables built at compile time.
consteval uint16_t MorsePatternOf(const char *elements)
{
    unsigned p = 1;
    for (const char *e = elements; *e; ++e)
        p = p * 2 + (*e == '-' ? 1 : 0);
    return (uint16_t)p;
}

// Pattern of one text character (letters in either case, digits, = - . / ? , : ( ),
// 0x8000 for a blank, 0 for a character without a pattern.
int TextToPattern(char c);
// Display text of a pattern or event: a letter, digit, punctuation mark or a
// prosign with a trailing blank ("^KN "); " " for a value with bit 15 set; ""
// for anything else. Never null; the text is static.
const char *PatternToText(int value);

// ---- straight-key decoder ----

#define DECODER_TIME_LIMIT_US 10000000 // state and stable times saturate here (10 s)
#define DECODER_DEBOUNCE_US 5000       // a key state counts once stable this long (contact bounce)

struct StraightKeyDecoder {
    std::atomic<int> DotTime_ms{0}; // reference dot length (the configured speed; the fixed rule does not adapt)
    uint8_t State = 0;       // 0 idle, 1 key down in a character, 2 up between elements, 3 up after a character
    int LastKey = 0;         // key state at the previous step
    int StateTime_us = 0;    // time in the current state, saturating
    int StableTime_us = 0;   // time since the key state last changed, saturating
    uint16_t Pattern = 1;    // character being received
    uint8_t PendingStart = 0; // 1: a key-down ended a character; its start is reported at the next step
    uint8_t Adaptive = 0;     // the mode of the last step (the setting AdaptiveDecoder)
};

extern StraightKeyDecoder g_StraightKeyDecoder; // the one decoder of the process

// Clears the decoder (and the adaptive one) and sets the dot length. While the
// keyer thread is not stepping.
void StraightKeyDecoder_Reset(int dot_ms);
// Any thread: the speed used from the next step on (the adaptive decoder
// restarts its estimates from it).
void StraightKeyDecoder_SetSpeed(int dot_ms);
// Keyer thread, once per tick: key 0/1, measured tick time. With the setting
// AdaptiveDecoder on, the step is the adaptive decoder's (g_CwDecoder, see
// cw_decoder.h); switching the setting starts the decoder taking over afresh.
// Otherwise the fixed-speed rule, which returns a MorseEvent:
// 0x4000 at a character's first key-down, the pattern after two dot lengths of
// silence, 0x8000 after five. Marks and gaps are both timed between debounced
// edges (a state counts once stable for DECODER_DEBOUNCE_US), so a gap of
// exactly two dot lengths ends the character even when the next key-down
// comes right after it; that character's 0x4000 then follows one step later.
int StraightKeyDecoder_Step(int key, int tick_us);

// ---- decoder output FIFO ----

#define DECODER_FIFO_SIZE 8 // drained every 100 ms by the display; even 60 wpm gives one character per 100 ms

// Keyer thread only. Stores characters (1..255) and word spaces (bit 15 set);
// other values are ignored (returns 0). Never waits: unread entries are
// overwritten when the writer laps a reader.
int DecoderFifo_Put(int event);
// Reader thread, with its own index (start at 0). Returns the next event
// (1..255, or 0x8000 for a word space), or 0 when nothing new is there.
int DecoderFifo_Get(int *read_index);
// Empties the FIFO for every reader. Only while the keyer thread is not running.
void DecoderFifo_Clear();

// ---- memory sender ----

#define MEMSEND_TEXT_MAX 255 // characters sent from one memory text; longer texts are cut

struct MemorySender {
    // State 4 is a tune: key down until Remaining_us has run out.
    std::atomic<int> DotTime_ms{0};
    std::atomic<int> DotTime_us{0}; // exact dot length the elements are timed from
    char Text[MEMSEND_TEXT_MAX + 1] = {}; // keyer thread's while State != 0, starter's while 0
    int Position = 0;        // next character in Text
    std::atomic<int> State{0}; // 0 idle, 1 start requested, 2 element keyed, 3 gap after an element
    int KeyDown = 0;         // the keying output
    int Remaining_us = 0;
    int EdgeLate_us = 0;     // how long before this step the key edge of this step was due (0: none)
    uint16_t Elements = 0;   // current character's elements left-aligned, next in the top bit (1 = dash)
    int ElementsLeft = 0;    // elements not yet started
    int16_t Code = 0;        // pattern of the current character (0x8000 for a blank)
    // A text started while another is being sent waits here until the keyer
    // thread takes it over at its next step; PendingFull = 1 while it waits.
    char PendingText[MEMSEND_TEXT_MAX + 1] = {};
    std::atomic<int> PendingFull{0};
    // Text from the queue (text_sender.h) follows once Text has ended.
    int FromQueue = 0;          // 1: the character being sent came from the queue ...
    uint32_t QueuePos = 0;      // ... at this position
    int TextWpm = 0;            // speed set inside the text (0: the keyer's speed), until sending ends
    uint32_t AbortsSeen = 0;    // TextSender_AbortCount at the last step
    std::atomic<uint32_t> StartAborts{0}; // TextSender_AbortCount when Text (or PendingText) was started
};

extern MemorySender g_MemorySender; // the one memory sender of the process

// User-interface thread. Starts sending text (at most MEMSEND_TEXT_MAX characters).
// When a text is being sent, the new one replaces it at the keyer thread's next
// step (after a character gap). Returns 1, or 0 when an earlier replacement has
// not been taken over yet (the keyer thread is not running).
int MemorySender_Start(const char *text);
// Keyer thread, once per tick; the caller then reads g_MemorySender.KeyDown.
// Returns 0x4000 when a character's first element starts and the character's
// pattern when its last element ends (for the timing scope).
int MemorySender_Step(int tick_us);
// 1 while a text is being sent or waiting to be taken over, text is queued
// or a tune is requested or on.
int MemorySender_Busy();
// Keyer thread (or while it is not running): ends sending at once, key up,
// drops a waiting replacement and the queued text, ends a tune.
void MemorySender_Stop();
// Any thread: the dot length for the next phase that starts (whole ms, or
// the exact length in us of a speed in wpm).
void MemorySender_SetSpeed(int dot_ms);
void MemorySender_SetDotTime_us(int dot_us);
