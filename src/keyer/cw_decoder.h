// Adaptive Morse decoder: reads a single key line (straight key, keying
// received from the network) at whatever speed and rhythm the sender keys.
//
// Instead of comparing every mark and gap with the configured dot length, it
// keeps running estimates of the sender's dot length, of the dash, element-gap,
// character-gap and word-gap lengths relative to it and of the timing spread,
// starting from the configured speed. Marks and gaps are held until a gap is
// certainly a character gap; then the held run is cut into table characters by
// the most likely reading (each mark dot or dash, each gap element, character
// or word gap), so a character whose pattern is not in the table is re-split
// at its most doubtful gap. Until both a dot and a dash have been seen, the
// first marks are held unread, so a sender of another speed loses nothing at
// the start; after 3 s of silence the next sender is measured anew. A sender
// who jumps to another speed without a pause is caught by the last twelve
// marks once they show dots and dashes of the new speed.
// Threads: CwDecoder_Step and the plain fields belong to the keyer thread (or
// a test); it runs in constant time, allocates nothing and never blocks.
// CwDecoder_SetSpeed and CwDecoder_EstimatedWpm may be called from any thread.
// CwDecoder_Reset only while nobody steps the record.
#pragma once
#include <atomic>
#include <cstdint>

#include "keyer/morse.h"

#define CWDEC_MAX_MARKS 48     // marks held for one reading; a longer run is read as it stands
#define CWDEC_RECENT 12        // last marks kept to notice a sudden change of speed
#define CWDEC_OUT_SIZE 128     // decoded events waiting to be returned, one per step (a held run gives <= 2 per mark)
#define CWDEC_TIME_LIMIT_US DECODER_TIME_LIMIT_US // mark, gap and stable times saturate here
#define CWDEC_DEBOUNCE_US DECODER_DEBOUNCE_US     // a key state counts once stable this long, as in the fixed rule

// Classes of the estimates; CWDEC_DOT is the unit the others are relative to.
enum { CWDEC_DOT, CWDEC_DASH, CWDEC_ELEMENT_GAP, CWDEC_CHAR_GAP, CWDEC_WORD_GAP, CWDEC_CLASSES };

struct CwDecoder {
    std::atomic<int> ConfiguredDot_us{48000}; // the speed setting; a change restarts the estimates from it
    std::atomic<int> EstimatedWpm{0};         // published after each reading; 0 before the first
    int SeenConfigured_us = 0;                // ConfiguredDot_us as last applied by the stepping thread

    // Debounced key.
    int LastKey = 0;       // raw key at the previous step
    int StableTime_us = 0; // since the raw key last changed, saturating
    int Key = 0;           // the accepted (debounced) key state
    int EdgeTime_us = 0;   // since the last accepted edge, saturating

    // Estimates: class means are Unit_us x Ratio[class]; spreads are relative.
    float Unit_us = 48000.0f;
    float Ratio[CWDEC_CLASSES] = {1.0f, 3.0f, 1.0f, 3.0f, 7.0f};
    float MarkVar = 0.0144f; // squared relative spread of the marks
    float GapVar = 0.0144f;  // of the element and character gaps
    int Locked = 0;        // 1 once the estimates rest on the sender's own marks

    // Marks and gaps held for the next reading: Gap_us[i] lies between marks i and i+1.
    int Count = 0;
    int Mark_us[CWDEC_MAX_MARKS] = {};
    int Gap_us[CWDEC_MAX_MARKS] = {};
    int Recent_us[CWDEC_RECENT] = {}; // the last marks, a ring
    int RecentCount = 0, RecentNext = 0;
    int ClosedGap = 0;     // 1 while the silence after a reading goes on (its kind still open)
    int WordReported = 0;  // the word space of this silence has been queued
    int CharsSinceWord = 0;

    // Events waiting to be returned.
    uint16_t Out[CWDEC_OUT_SIZE] = {};
    int OutRead = 0, OutWrite = 0;

    // Scratch of a reading (kept here: no stack arrays in the keyer thread).
    float Best[CWDEC_MAX_MARKS + 1] = {};
    uint16_t BestPattern[CWDEC_MAX_MARKS + 1] = {};
    uint8_t BestLength[CWDEC_MAX_MARKS + 1] = {};
    uint8_t BestWord[CWDEC_MAX_MARKS + 1] = {}; // 1: the gap before this character is a word gap
    float DotCost[CWDEC_MAX_MARKS] = {}, DashCost[CWDEC_MAX_MARKS] = {};
    float InnerCost[CWDEC_MAX_MARKS] = {}, BoundCost[CWDEC_MAX_MARKS] = {};
    uint8_t BoundWord[CWDEC_MAX_MARKS] = {};
    uint8_t Order[CWDEC_MAX_MARKS + 1] = {};
};

extern CwDecoder g_CwDecoder; // the keyer thread's decoder

// Clears the record and starts the estimates from the dot length dot_ms.
void CwDecoder_Reset(CwDecoder *d, int dot_ms);
// Any thread: the configured speed; the stepping thread restarts the
// estimates from it at its next step (the operator changed the speed).
void CwDecoder_SetSpeed(CwDecoder *d, int dot_ms);
// One tick: key 0/1 and the measured tick time. Returns a MorseEvent: 0x4000
// at the first key-down after a reading, a character pattern (1..255, or 256
// and more for a run that is no table character), 0x8000 for a word space,
// at most one per step (a reading of several characters comes out over the
// following steps), 0 otherwise.
int CwDecoder_Step(CwDecoder *d, int key, int tick_us);
// 1 when pattern is one of the characters a reading may produce (the display
// table's letters, digits, punctuation and prosigns).
int CwDecoder_TableCharacter(int pattern);
// The sender's speed in words per minute as last estimated, 0 before any reading. Any thread.
int CwDecoder_EstimatedWpm(const CwDecoder *d);
