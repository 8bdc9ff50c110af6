// Paddle keyer state machine; see paddle_keyer.h for the contract.
#include "keyer/paddle_keyer.h"
#include "keyer/keyer_phase.h"

#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "util/debuglog.h"

PaddleKeyer g_PaddleKeyer;

static std::atomic<void (*)()> s_pauseHook{nullptr};
// How the user ends a pause: the window's indicator, or headless "RESUME".
static std::atomic<const char *> s_pauseText{"TX paused - click on 'paused' indicator to resume normal operation."};

int DotTimeFromWpm(int wpm)
{
    if (wpm <= 0)
        return KEYER_DOT_MAX_MS;
    int dot = (1200 + wpm / 2) / wpm;
    return dot < KEYER_DOT_MIN_MS ? KEYER_DOT_MIN_MS : dot;
}

int WpmFromDotTime(int dot_ms)
{
    if (dot_ms <= 0)
        return 1;
    return (1200 + dot_ms / 2) / dot_ms;
}

#define US_PER_WPM_DOT 1200000 // a dot at 1 wpm: PARIS (50 dots) in one minute

int DotTimeUsFromWpm(int wpm)
{
    if (wpm < 1)
        wpm = 1;
    int dot_us = (US_PER_WPM_DOT + wpm / 2) / wpm;
    return dot_us < KEYER_DOT_MIN_MS * 1000 ? KEYER_DOT_MIN_MS * 1000 : dot_us;
}

void MorseShape_Get(int dot_us, MorseShape *shape)
{
    if (dot_us < KEYER_DOT_MIN_MS * 1000)
        dot_us = KEYER_DOT_MIN_MS * 1000;
    int weight = g_KeyerConfig.Weight.load(std::memory_order_relaxed);
    if (weight < MORSE_WEIGHT_MIN || weight > MORSE_WEIGHT_MAX)
        weight = 50;
    // Character speed: elements at its dot; the 19 units of character and
    // word gaps in PARIS take what the 31 units of elements left of 50 dots.
    int elem_us = dot_us, unit_us = dot_us;
    const int farnsworth = g_KeyerConfig.FarnsworthWpm.load(std::memory_order_relaxed);
    if (farnsworth > 0) {
        const int char_dot_us = DotTimeUsFromWpm(farnsworth);
        if (char_dot_us < dot_us) {
            elem_us = char_dot_us;
            unit_us = (int)(((int64_t)dot_us * 50 - (int64_t)char_dot_us * 31 + 9) / 19);
        }
    }
    const int shift = (int)((int64_t)elem_us * (weight - 50) / 50);
    shape->dot_us = elem_us + shift;
    shape->dash_us = elem_us * 3 + shift;
    shape->gap_us = elem_us - shift;
    shape->char_gap_us = unit_us * 3 - shift;
    shape->word_extra_us = unit_us * 4;
}

static int ClampDot(int dot_ms)
{
    if (dot_ms < KEYER_DOT_MIN_MS)
        return KEYER_DOT_MIN_MS;
    if (dot_ms > KEYER_DOT_MAX_MS)
        return KEYER_DOT_MAX_MS;
    return dot_ms;
}

void PaddleKeyer_Init(int dot_ms)
{
    PaddleKeyer &k = g_PaddleKeyer;
    k.State = 0;
    k.KeyDown = 0;
    k.Paused.store(0, std::memory_order_relaxed);
    k.Remaining_us = 0;
    k.Pattern = 1;
    k.Flags = 0;
    k.PrevDash = 0;
    k.PrevDot = 0;
    k.Event = 0;
    PaddleKeyer_SetSpeed(dot_ms);
}

void PaddleKeyer_SetSpeed(int dot_ms)
{
    dot_ms = ClampDot(dot_ms);
    g_PaddleKeyer.DotTime_ms.store(dot_ms, std::memory_order_relaxed);
    g_PaddleKeyer.DotTime_us.store(dot_ms * 1000, std::memory_order_relaxed);
    g_PaddleKeyer.Wpm.store(WpmFromDotTime(dot_ms), std::memory_order_relaxed);
    MemorySender_SetSpeed(dot_ms);
    StraightKeyDecoder_SetSpeed(dot_ms);
}

void PaddleKeyer_SetWpm(int wpm)
{
    if (wpm < 1)
        wpm = 1;
    if (wpm > KEYER_DOT_MAX_MS)
        wpm = KEYER_DOT_MAX_MS; // 1 ms dots, the shortest
    const int dot_ms = ClampDot(DotTimeFromWpm(wpm));
    const int dot_us = DotTimeUsFromWpm(wpm);
    g_PaddleKeyer.DotTime_ms.store(dot_ms, std::memory_order_relaxed);
    g_PaddleKeyer.DotTime_us.store(dot_us, std::memory_order_relaxed);
    g_PaddleKeyer.Wpm.store(wpm, std::memory_order_relaxed);
    MemorySender_SetSpeed(dot_ms);
    MemorySender_SetDotTime_us(dot_us);
    StraightKeyDecoder_SetSpeed(dot_ms);
}

int PaddleKeyer_Wpm()
{
    int wpm = g_PaddleKeyer.Wpm.load(std::memory_order_relaxed);
    return wpm > 0 ? wpm : WpmFromDotTime(g_PaddleKeyer.DotTime_ms.load(std::memory_order_relaxed));
}

static int Dot_us(const PaddleKeyer &k)
{
    int dot_us = k.DotTime_us.load(std::memory_order_relaxed);
    return dot_us > 0 ? dot_us : k.DotTime_ms.load(std::memory_order_relaxed) * 1000;
}

// Starts an element of length_us. carry: the previous phase ran out at this tick
// (hand its overshoot on); otherwise the element starts fresh (a paddle press).
static void StartElement(PaddleKeyer &k, int dash, int length_us, int carry)
{
    k.KeyDown = 1;
    k.EdgeLate_us = KeyerPhase_StartAtEdge(&k.Remaining_us, length_us, carry);
    // A paddle that closed at this very tick is part of the squeeze that started
    // the element, not a new press during it: only later edges count (mode A).
    k.Flags &= (uint8_t)~(PADDLE_FLAG_DASH_MEMORY | PADDLE_FLAG_DOT_MEMORY | PADDLE_FLAG_DASH_PRESSED |
                          PADDLE_FLAG_DOT_PRESSED);
    if (k.Pattern == 1)
        k.Event = MORSE_EVENT_CHAR_START;
    // Long runs stop growing the pattern before it could reach the event bits
    // 0x4000/0x8000 and pass for a character start or a word space.
    if (k.Pattern < MORSE_PATTERN_LIMIT)
        k.Pattern = (uint16_t)(k.Pattern * 2 + (dash ? 1 : 0));
    k.State = dash ? 2 : 1;
}

// The iambic alternation: with both memories set the element opposite to the
// last one wins. Returns 1 when an element started.
static int TryStartElement(PaddleKeyer &k, int carry)
{
    MorseShape shape;
    MorseShape_Get(Dot_us(k), &shape);
    const int dot_us = shape.dot_us, dash_us = shape.dash_us;
    int dashMem = k.Flags & PADDLE_FLAG_DASH_MEMORY;
    int dotMem = k.Flags & PADDLE_FLAG_DOT_MEMORY;
    if (k.Flags & PADDLE_FLAG_LAST_DASH) {
        if (dotMem) {
            StartElement(k, 0, dot_us, carry);
            return 1;
        }
        if (dashMem) {
            StartElement(k, 1, dash_us, carry);
            return 1;
        }
    } else {
        if (dashMem) {
            StartElement(k, 1, dash_us, carry);
            return 1;
        }
        if (dotMem) {
            StartElement(k, 0, dot_us, carry);
            return 1;
        }
    }
    return 0;
}

static void MemoriesFromContacts(PaddleKeyer &k, int dot, int dash)
{
    if (dash)
        k.Flags |= PADDLE_FLAG_DASH_MEMORY;
    if (dot)
        k.Flags |= PADDLE_FLAG_DOT_MEMORY;
}

// End of an element: enter the gap. In mode A an opposite memory that only came
// from the paddle being held (squeeze) is dropped when that paddle is open now
// and was not newly pressed during the element, so releasing a squeeze stops
// after the current element; a short tap during the element is still sent.
static void EndElement(PaddleKeyer &k, int dot, int dash, int mode)
{
    if (mode == PADDLE_MODE_A) {
        if (k.State == 1 && !dash && !(k.Flags & PADDLE_FLAG_DASH_PRESSED))
            k.Flags &= (uint8_t)~PADDLE_FLAG_DASH_MEMORY;
        if (k.State == 2 && !dot && !(k.Flags & PADDLE_FLAG_DOT_PRESSED))
            k.Flags &= (uint8_t)~PADDLE_FLAG_DOT_MEMORY;
    }
    if (k.State == 1)
        k.Flags &= (uint8_t)~(PADDLE_FLAG_DOT_MEMORY | PADDLE_FLAG_LAST_DASH);
    else
        k.Flags = (uint8_t)((k.Flags & ~PADDLE_FLAG_DASH_MEMORY) | PADDLE_FLAG_LAST_DASH);
    k.KeyDown = 0;
    MorseShape shape;
    MorseShape_Get(Dot_us(k), &shape);
    k.EdgeLate_us = KeyerPhase_StartAtEdge(&k.Remaining_us, shape.gap_us, 1);
    k.State = 3;
}

int PaddleKeyer_Step(int dot, int dash, int tick_us, int mode)
{
    PaddleKeyer &k = g_PaddleKeyer;
    dot = dot ? 1 : 0;
    dash = dash ? 1 : 0;
    if (tick_us < 0)
        tick_us = 0;
    k.Event = MORSE_EVENT_NONE;
    k.EdgeLate_us = 0;

    // Edges: a press shorter than an element is never lost.
    if (dash && !k.PrevDash)
        k.Flags |= PADDLE_FLAG_DASH_MEMORY | PADDLE_FLAG_DASH_PRESSED;
    if (dot && !k.PrevDot)
        k.Flags |= PADDLE_FLAG_DOT_MEMORY | PADDLE_FLAG_DOT_PRESSED;

    if (k.Remaining_us > 0)
        k.Remaining_us -= tick_us;

    switch (k.State) {
    case 0: // idle
        MemoriesFromContacts(k, dot, dash);
        k.Pattern = 1;
        if (!TryStartElement(k, 0))
            k.KeyDown = 0;
        break;
    case 1: // dot: a dash pressed at any moment during it follows it
        if (dash)
            k.Flags |= PADDLE_FLAG_DASH_MEMORY;
        if (KeyerPhase_Running(k.Remaining_us, tick_us))
            break;
        EndElement(k, dot, dash, mode);
        break;
    case 2: // dash: a dot pressed at any moment during it follows it
        if (dot)
            k.Flags |= PADDLE_FLAG_DOT_MEMORY;
        if (KeyerPhase_Running(k.Remaining_us, tick_us))
            break;
        EndElement(k, dot, dash, mode);
        break;
    case 3: // gap after an element
        if (KeyerPhase_Running(k.Remaining_us, tick_us))
            break;
        MemoriesFromContacts(k, dot, dash);
        if (!TryStartElement(k, 1)) {
            k.KeyDown = 0;
            k.Remaining_us = KeyerPhase_Next(k.Remaining_us, Dot_us(k));
            k.State = 4;
        }
        break;
    case 4: // one more dot of silence ends the character
        MemoriesFromContacts(k, dot, dash);
        if (!TryStartElement(k, 0) && !KeyerPhase_Running(k.Remaining_us, tick_us)) {
            k.Event = k.Pattern;
            k.Flags &= (uint8_t)~PADDLE_FLAG_WORD_REPORTED;
            k.KeyDown = 0;
            k.Remaining_us = KeyerPhase_Next(k.Remaining_us, Dot_us(k) * 3);
            k.Pattern = 1;
            k.State = 5;
        }
        break;
    case 5: // three more dots of silence make a word space
        MemoriesFromContacts(k, dot, dash);
        if (!TryStartElement(k, 0) && !KeyerPhase_Running(k.Remaining_us, tick_us)) {
            k.KeyDown = 0;
            k.State = 0;
            if (!(k.Flags & PADDLE_FLAG_WORD_REPORTED)) {
                k.Flags |= PADDLE_FLAG_WORD_REPORTED;
                k.Event = MORSE_EVENT_WORD_SPACE;
            }
        }
        break;
    default:
        k.State = 0;
        k.KeyDown = 0;
        break;
    }

    k.PrevDash = dash;
    k.PrevDot = dot;
    return k.Event;
}

void Pause()
{
    if (g_PaddleKeyer.Paused.exchange(1, std::memory_order_relaxed) != 0)
        return;
    DebugPrint(DBG_INFO, "%s", s_pauseText.load(std::memory_order_relaxed));
    void (*hook)() = s_pauseHook.load(std::memory_order_acquire);
    if (hook)
        hook();
}

void Resume()
{
    DebugPrint(DBG_INFO, "Resuming normal operation after being 'paused'.");
    g_PaddleKeyer.Paused.store(0, std::memory_order_relaxed);
}

void PaddleKeyer_SetPauseText(const char *text) { s_pauseText.store(text, std::memory_order_relaxed); }

void PaddleKeyer_SetPauseHook(void (*fn)())
{
    s_pauseHook.store(fn, std::memory_order_release);
}
