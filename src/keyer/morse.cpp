// Morse tables, straight-key decoder, decoder FIFO and memory sender; see morse.h.
#include "keyer/morse.h"

#include "keyer/paddle_keyer.h"
#include "keyer/keyer_phase.h"
#include "keyer/cw_decoder.h"
#include "keyer/keyer_config.h"
#include "keyer/text_sender.h"

StraightKeyDecoder g_StraightKeyDecoder;
MemorySender g_MemorySender;

// ---- tables ----

#define P MorsePatternOf

struct MorseChar {
    char c;
    uint16_t pattern;
    const char *text; // display text of the pattern, nullptr when the pattern shows otherwise
};

// Letters and digits of the International Morse code (ITU-R M.1677-1), then the
// punctuation the memories may contain. ")" shares its pattern with the prosign
// KN, which is how that pattern is displayed.
static const MorseChar kChars[] = {
    {'A', P(".-"), "A"},     {'B', P("-..."), "B"},   {'C', P("-.-."), "C"},   {'D', P("-.."), "D"},
    {'E', P("."), "E"},      {'F', P("..-."), "F"},   {'G', P("--."), "G"},    {'H', P("...."), "H"},
    {'I', P(".."), "I"},     {'J', P(".---"), "J"},   {'K', P("-.-"), "K"},    {'L', P(".-.."), "L"},
    {'M', P("--"), "M"},     {'N', P("-."), "N"},     {'O', P("---"), "O"},    {'P', P(".--."), "P"},
    {'Q', P("--.-"), "Q"},   {'R', P(".-."), "R"},    {'S', P("..."), "S"},    {'T', P("-"), "T"},
    {'U', P("..-"), "U"},    {'V', P("...-"), "V"},   {'W', P(".--"), "W"},    {'X', P("-..-"), "X"},
    {'Y', P("-.--"), "Y"},   {'Z', P("--.."), "Z"},
    {'0', P("-----"), "0"},  {'1', P(".----"), "1"},  {'2', P("..---"), "2"},  {'3', P("...--"), "3"},
    {'4', P("....-"), "4"},  {'5', P("....."), "5"},  {'6', P("-...."), "6"},  {'7', P("--..."), "7"},
    {'8', P("---.."), "8"},  {'9', P("----."), "9"},
    {'=', P("-...-"), "="},  {'-', P("-....-"), "-"}, {'.', P(".-.-.-"), "."}, {'/', P("-..-."), "/"},
    {'?', P("..--.."), "?"}, {',', P("--..--"), ","}, {':', P("---..."), ":"}, {'(', P("-.--.-"), "("},
    {')', P("-.--."), nullptr},
    {' ', MORSE_EVENT_WORD_SPACE, nullptr},
};

struct Prosign {
    uint16_t pattern;
    const char *text;
};

static const Prosign kProsigns[] = {
    {P(".-.-."), "^AR "},  {P("...-.-"), "^SK "}, {P("-.-.-"), "^KA "},  {P("-.--."), "^KN "},
    {P(".-----"), "^EOM "}, {P("-.-.-."), "^NNN "}, {P(".--.-."), "^ANN "},
};

int TextToPattern(char c)
{
    if (c >= 'a' && c <= 'z')
        c = (char)(c - 'a' + 'A');
    for (const MorseChar &m : kChars)
        if (m.c == c)
            return m.pattern;
    return 0;
}

const char *PatternToText(int value)
{
    if (value & 0x8000)
        return " ";
    if (value <= 1 || value > 0xFF)
        return "";
    for (const MorseChar &m : kChars)
        if (m.pattern == value && m.text)
            return m.text;
    for (const Prosign &p : kProsigns)
        if (p.pattern == value)
            return p.text;
    return "";
}

static int ClampDot(int dot_ms)
{
    if (dot_ms < KEYER_DOT_MIN_MS)
        return KEYER_DOT_MIN_MS;
    if (dot_ms > KEYER_DOT_MAX_MS)
        return KEYER_DOT_MAX_MS;
    return dot_ms;
}

// ---- straight-key decoder ----

static int AddSaturated(int time_us, int tick_us)
{
    return time_us >= DECODER_TIME_LIMIT_US - tick_us ? DECODER_TIME_LIMIT_US : time_us + tick_us;
}

static void ClearFixed(StraightKeyDecoder &d)
{
    d.State = 0;
    d.LastKey = 0;
    d.StateTime_us = 0;
    d.StableTime_us = 0;
    d.Pattern = 1;
    d.PendingStart = 0;
}

static int AdaptiveSetting() { return g_KeyerConfig.AdaptiveDecoder.load(std::memory_order_relaxed) != 0; }

void StraightKeyDecoder_Reset(int dot_ms)
{
    StraightKeyDecoder &d = g_StraightKeyDecoder;
    ClearFixed(d);
    d.Adaptive = (uint8_t)AdaptiveSetting();
    StraightKeyDecoder_SetSpeed(dot_ms);
    CwDecoder_Reset(&g_CwDecoder, d.DotTime_ms.load(std::memory_order_relaxed));
}

void StraightKeyDecoder_SetSpeed(int dot_ms)
{
    g_StraightKeyDecoder.DotTime_ms.store(ClampDot(dot_ms), std::memory_order_relaxed);
    CwDecoder_SetSpeed(&g_CwDecoder, ClampDot(dot_ms));
}

// The fixed-speed rule.
static int FixedStep(StraightKeyDecoder &d, int key, int tick_us)
{
    key = key ? 1 : 0;
    if (tick_us < 0)
        tick_us = 0;
    d.StateTime_us = AddSaturated(d.StateTime_us, tick_us);
    if (key != d.LastKey) {
        d.LastKey = key;
        d.StableTime_us = 0;
    } else {
        d.StableTime_us = AddSaturated(d.StableTime_us, tick_us);
    }
    // A key state counts once it has been stable for DECODER_DEBOUNCE_US, so
    // every edge is taken the same time late and marks and gaps are both
    // timed between these debounced edges. Until a new state counts, the
    // accepted one (key down only in state 1) still holds and its time-outs
    // keep running: the silence before a key-down that is still bouncing
    // belongs to the gap as a whole.
    if (d.StableTime_us < DECODER_DEBOUNCE_US)
        key = d.State == 1 ? 1 : 0;
    if (d.PendingStart) { // the start of a character whose key-down also ended the previous one
        d.PendingStart = 0;
        if (d.State == 1)
            return MORSE_EVENT_CHAR_START;
    }

    int dot_us = d.DotTime_ms.load(std::memory_order_relaxed) * 1000;
    switch (d.State) {
    case 0:
        if (!key)
            return MORSE_EVENT_NONE;
        d.StateTime_us = 0;
        d.Pattern = 1;
        d.State = 1;
        return MORSE_EVENT_CHAR_START;
    case 1:
        if (key)
            return MORSE_EVENT_NONE;
        if (d.Pattern < MORSE_PATTERN_LIMIT) // see MORSE_PATTERN_LIMIT
            d.Pattern = (uint16_t)(d.Pattern * 2 + (d.StateTime_us >= dot_us * 2 ? 1 : 0));
        d.State = 2;
        d.StateTime_us = 0;
        return MORSE_EVENT_NONE;
    case 2: {
        // A gap of two dot lengths ends the character, also when the next
        // key-down is taken at that very tick.
        int ended = d.StateTime_us >= dot_us * 2;
        int pattern = d.Pattern;
        if (key) {
            d.State = 1;
            d.StateTime_us = 0;
            if (!ended)
                return MORSE_EVENT_NONE;
            d.Pattern = 1;
            d.PendingStart = 1; // reported at the next step
            return pattern;
        }
        if (!ended)
            return MORSE_EVENT_NONE;
        d.Pattern = 1;
        d.State = 3; // the state time keeps running towards the word space
        return pattern;
    }
    case 3: {
        int word = d.StateTime_us >= dot_us * 5;
        if (key) {
            d.Pattern = 1;
            d.StateTime_us = 0;
            d.State = 1;
            if (!word)
                return MORSE_EVENT_CHAR_START;
            d.PendingStart = 1;
            return MORSE_EVENT_WORD_SPACE;
        }
        if (word) {
            d.State = 0;
            d.StateTime_us = 0;
            return MORSE_EVENT_WORD_SPACE;
        }
        return MORSE_EVENT_NONE;
    }
    default:
        d.State = 0;
        return MORSE_EVENT_NONE;
    }
}

int StraightKeyDecoder_Step(int key, int tick_us)
{
    StraightKeyDecoder &d = g_StraightKeyDecoder;
    const int adaptive = AdaptiveSetting();
    if (adaptive != d.Adaptive) { // switched over: the decoder taking over starts afresh
        d.Adaptive = (uint8_t)adaptive;
        if (adaptive)
            CwDecoder_Reset(&g_CwDecoder, d.DotTime_ms.load(std::memory_order_relaxed));
        else
            ClearFixed(d);
    }
    return adaptive ? CwDecoder_Step(&g_CwDecoder, key, tick_us) : FixedStep(d, key, tick_us);
}

// ---- decoder output FIFO ----
// Entries are atomics so that a reader lapped by the writer reads an old or a
// new value, never a torn one; the write index publishes with release.

static std::atomic<int16_t> s_fifo[DECODER_FIFO_SIZE];
static std::atomic<int> s_fifoWrite{0};

int DecoderFifo_Put(int event)
{
    if (!((event >= 1 && event <= 0xFF) || (event & 0x8000)))
        return 0;
    int w = s_fifoWrite.load(std::memory_order_relaxed);
    s_fifo[w].store((int16_t)(uint16_t)event, std::memory_order_relaxed);
    s_fifoWrite.store((w + 1) % DECODER_FIFO_SIZE, std::memory_order_release);
    return 1;
}

int DecoderFifo_Get(int *read_index)
{
    if (!read_index)
        return 0;
    int w = s_fifoWrite.load(std::memory_order_acquire);
    int r = *read_index;
    if (r < 0 || r >= DECODER_FIFO_SIZE)
        r = w;
    // Cleared entries hold 0 and are skipped, so after a clear every reader
    // runs straight up to the write index.
    while (r != w) {
        int e = (uint16_t)s_fifo[r].load(std::memory_order_relaxed);
        r = (r + 1) % DECODER_FIFO_SIZE;
        if (e != 0) {
            *read_index = r;
            return e;
        }
    }
    *read_index = r;
    return 0;
}

void DecoderFifo_Clear()
{
    for (std::atomic<int16_t> &e : s_fifo)
        e.store(0, std::memory_order_relaxed);
    s_fifoWrite.store(0, std::memory_order_release);
}

// ---- memory sender ----
// Hand-over: while State is 0 the starter owns Text and Position; it writes
// them and releases State = 1. While State is not 0 the keyer thread owns them
// and gives them back by releasing State = 0. A text started meanwhile goes
// into PendingText, released by PendingFull = 1; the keyer thread copies it and
// releases PendingFull = 0.

static void CopyText(char *dst, const char *src)
{
    int i = 0;
    if (src)
        for (; i < MEMSEND_TEXT_MAX && src[i]; ++i)
            dst[i] = src[i];
    dst[i] = '\0';
}

int MemorySender_Start(const char *text)
{
    MemorySender &m = g_MemorySender;
    if (m.PendingFull.load(std::memory_order_acquire))
        return 0;
    m.StartAborts.store(TextSender_AbortCount(), std::memory_order_relaxed);
    if (m.State.load(std::memory_order_acquire) == 0) {
        CopyText(m.Text, text);
        m.Position = 0;
        m.State.store(1, std::memory_order_release);
    } else {
        CopyText(m.PendingText, text);
        m.PendingFull.store(1, std::memory_order_release);
    }
    return 1;
}

static int KeyerDot_us(const MemorySender &m)
{
    int dot_us = m.DotTime_us.load(std::memory_order_relaxed);
    return dot_us > 0 ? dot_us : m.DotTime_ms.load(std::memory_order_relaxed) * 1000;
}

// The dot of the text's own speed, when it set one.
static int Dot_us(const MemorySender &m) { return m.TextWpm > 0 ? DotTimeUsFromWpm(m.TextWpm) : KeyerDot_us(m); }

static MorseShape Shape(const MemorySender &m)
{
    MorseShape shape;
    MorseShape_Get(Dot_us(m), &shape);
    return shape;
}

static void SetIdle(MemorySender &m)
{
    m.KeyDown = 0;
    m.TextWpm = 0;
    m.FromQueue = 0;
    m.State.store(0, std::memory_order_release);
}

// A speed control byte inside the text.
static void ApplySpeedByte(MemorySender &m, int c)
{
    const int keyer_dot_us = KeyerDot_us(m);
    const int base = m.TextWpm > 0 ? m.TextWpm : (1200000 + keyer_dot_us / 2) / keyer_dot_us;
    int wpm = m.TextWpm;
    if (c == TEXTQ_FASTER)
        wpm = base + TEXTQ_WPM_STEP;
    else if (c == TEXTQ_SLOWER)
        wpm = base - TEXTQ_WPM_STEP;
    else if (c == TEXTQ_WPM_RESET)
        wpm = 0;
    else if (c > TEXTQ_WPM_BASE && c <= TEXTQ_WPM_BASE + TEXTQ_WPM_MAX)
        wpm = c - TEXTQ_WPM_BASE;
    if (wpm != 0 && wpm < 1)
        wpm = 1;
    if (wpm > TEXTQ_WPM_MAX)
        wpm = TEXTQ_WPM_MAX;
    m.TextWpm = wpm;
}

static int IsControlByte(int c) { return c >= TEXTQ_WPM_BASE; }

static void StartElement(MemorySender &m, int carry)
{
    const MorseShape shape = Shape(m);
    int length = (m.Elements & 0x8000) ? shape.dash_us : shape.dot_us;
    m.KeyDown = 1;
    m.EdgeLate_us = KeyerPhase_StartAtEdge(&m.Remaining_us, length, carry);
    m.Elements = (uint16_t)(m.Elements << 1);
    m.ElementsLeft -= 1;
    m.State.store(2, std::memory_order_relaxed);
}

// Fetches the character at Position. Returns 0x4000 when its first element
// started. carry: the previous phase ran out at this tick.
// The next character to send: from the memory text while it lasts (control
// bytes applied on the way), then from the queue. 0 at the end, -1 for a
// memory character without a pattern (which ends the memory text).
static int NextCharacter(MemorySender &m)
{
    while (m.Position >= 0 && m.Position < MEMSEND_TEXT_MAX && m.Text[m.Position] != '\0') {
        const int c = (unsigned char)m.Text[m.Position];
        if (!IsControlByte(c)) {
            if (TextToPattern((char)c) == 0)
                break;
            m.Position += 1;
            m.FromQueue = 0;
            return c;
        }
        ApplySpeedByte(m, c);
        m.Position += 1;
    }
    m.Position = MEMSEND_TEXT_MAX; // the memory text is over
    for (;;) {
        uint32_t pos = 0;
        const int c = TextSender_Take(&pos);
        if (c < 0)
            return 0;
        if (IsControlByte(c)) {
            ApplySpeedByte(m, c);
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t')
            return ' ';
        if (TextToPattern((char)c) == 0)
            continue; // typed or received text: a character without a pattern is left out
        m.FromQueue = 1;
        m.QueuePos = pos;
        return c;
    }
}

static int FetchNext(MemorySender &m, int carry)
{
    const int c = NextCharacter(m);
    if (c > 0) {
        int pattern = TextToPattern((char)c);
        if (pattern != 0) {
            TextSender_Echo((char)c);
            m.Code = (int16_t)(uint16_t)pattern;
            if (pattern == MORSE_EVENT_WORD_SPACE) {
                // With the character gap after the previous character: the word gap.
                int length = Shape(m).word_extra_us;
                m.Remaining_us = carry ? KeyerPhase_Next(m.Remaining_us, length) : length;
                m.ElementsLeft = 0;
                m.State.store(3, std::memory_order_relaxed);
                return MORSE_EVENT_NONE;
            }
            int n = 0;
            while ((pattern >> (n + 1)) != 0)
                ++n;
            m.Elements = (uint16_t)(pattern << (16 - n));
            m.ElementsLeft = n;
            StartElement(m, carry);
            return MORSE_EVENT_CHAR_START;
        }
    }
    SetIdle(m); // end of text, or a character without a pattern
    return MORSE_EVENT_NONE;
}

// Takes over a text started while another was being sent. The key goes up and
// the new text starts after a character gap.
static void TakePending(MemorySender &m)
{
    CopyText(m.Text, m.PendingText);
    m.Position = 0;
    int state = m.State.load(std::memory_order_relaxed);
    m.TextWpm = 0;
    if (state == 2 || state == 3 || state == 4) {
        m.KeyDown = 0;
        m.Elements = 0;
        m.ElementsLeft = 0;
        m.Remaining_us = Shape(m).char_gap_us;
        m.State.store(3, std::memory_order_relaxed);
    } else {
        m.State.store(1, std::memory_order_relaxed);
    }
    m.PendingFull.store(0, std::memory_order_release);
}

int MemorySender_Step(int tick_us)
{
    MemorySender &m = g_MemorySender;
    if (tick_us < 0)
        tick_us = 0;
    if (m.Remaining_us > 0)
        m.Remaining_us -= tick_us;
    m.EdgeLate_us = 0;
    const uint32_t aborts = TextSender_AbortCount();
    if (aborts != m.AbortsSeen) {
        m.AbortsSeen = aborts;
        // Stops what was sent when the abort came; text started after it goes on.
        const int state = m.State.load(std::memory_order_relaxed);
        const int before = m.FromQueue ? TextSender_PositionDiff(m.QueuePos, TextSender_AbortPosition()) < 0
                                       : m.StartAborts.load(std::memory_order_relaxed) != aborts;
        if (state != 0 && before) {
            // Key up now; text queued after the abort follows a character gap later.
            m.PendingFull.store(0, std::memory_order_release);
            SetIdle(m);
            m.Position = MEMSEND_TEXT_MAX;
            m.Elements = 0;
            m.ElementsLeft = 0;
            m.Remaining_us = Shape(m).char_gap_us;
            m.State.store(3, std::memory_order_relaxed);
            return MORSE_EVENT_NONE;
        }
    }
    if (m.PendingFull.load(std::memory_order_acquire))
        TakePending(m);
    const int tune = TextSender_TakeTune();
    if (tune > 0) { // a carrier now, whatever was being sent
        int limit_ms = g_KeyerConfig.TuneLimit_s.load(std::memory_order_relaxed) * 1000;
        if (limit_ms <= 0 || limit_ms > TEXTQ_TUNE_MAX_MS)
            limit_ms = TEXTQ_TUNE_MAX_MS;
        m.Position = MEMSEND_TEXT_MAX;
        m.KeyDown = 1;
        m.Remaining_us = (tune < limit_ms ? tune : limit_ms) * 1000;
        m.State.store(4, std::memory_order_relaxed);
        return MORSE_EVENT_NONE;
    }
    if (tune < 0 && m.State.load(std::memory_order_relaxed) == 4)
        SetIdle(m);

    switch (m.State.load(std::memory_order_acquire)) {
    case 0:
        m.KeyDown = 0;
        if (TextSender_Queued() > 0) { // text from the queue: start it as a memory would
            m.Position = MEMSEND_TEXT_MAX;
            return FetchNext(m, 0);
        }
        return MORSE_EVENT_NONE;
    case 1:
        m.KeyDown = 0;
        return FetchNext(m, 0);
    case 2: {
        if (KeyerPhase_Running(m.Remaining_us, tick_us))
            return MORSE_EVENT_NONE;
        m.KeyDown = 0;
        m.State.store(3, std::memory_order_relaxed);
        const int last = m.ElementsLeft <= 0; // the gap after a character is 3 dots
        const MorseShape shape = Shape(m);
        m.EdgeLate_us = KeyerPhase_StartAtEdge(&m.Remaining_us, last ? shape.char_gap_us : shape.gap_us, 1);
        return last ? (int)(uint16_t)m.Code : (int)MORSE_EVENT_NONE; // the character just sent, for the timing scope
    }
    case 3:
        if (KeyerPhase_Running(m.Remaining_us, tick_us))
            return MORSE_EVENT_NONE;
        if (m.ElementsLeft <= 0)
            return FetchNext(m, 1);
        StartElement(m, 1);
        return MORSE_EVENT_NONE;
    case 4: // tune
        if (KeyerPhase_Running(m.Remaining_us, tick_us)) {
            m.KeyDown = 1;
            return MORSE_EVENT_NONE;
        }
        SetIdle(m);
        return MORSE_EVENT_NONE;
    default:
        SetIdle(m);
        return MORSE_EVENT_NONE;
    }
}

int MemorySender_Busy()
{
    const MemorySender &m = g_MemorySender;
    return m.State.load(std::memory_order_relaxed) != 0 || m.PendingFull.load(std::memory_order_relaxed) != 0 ||
           TextSender_Pending();
}

void MemorySender_Stop()
{
    MemorySender &m = g_MemorySender;
    m.PendingFull.store(0, std::memory_order_release);
    TextSender_ClearFromKeyer();
    m.AbortsSeen = TextSender_AbortCount();
    SetIdle(m);
}

void MemorySender_SetSpeed(int dot_ms)
{
    dot_ms = ClampDot(dot_ms);
    g_MemorySender.DotTime_ms.store(dot_ms, std::memory_order_relaxed);
    g_MemorySender.DotTime_us.store(dot_ms * 1000, std::memory_order_relaxed);
}

void MemorySender_SetDotTime_us(int dot_us)
{
    if (dot_us < KEYER_DOT_MIN_MS * 1000)
        dot_us = KEYER_DOT_MIN_MS * 1000;
    if (dot_us > KEYER_DOT_MAX_MS * 1000)
        dot_us = KEYER_DOT_MAX_MS * 1000;
    g_MemorySender.DotTime_us.store(dot_us, std::memory_order_relaxed);
}
