// Bounded text building, number formatting and parsing, scanning, comparison
// and bounded copy/search. See text.h for the contract.
#include "text/text.h"

#include <climits>
#include <cstdio>
#include <cstring>

// Builds text inside buffers of fixed size, and parses, scans and compares it. The builders share
// a TextWindow: its cursor moves forward with what is appended, one byte is kept for the
// terminator, and what does not fit is dropped. Parsers and scanners take the address of the
// caller's pointer and move it past what they recognised. Decimal parsing runs through ReadDigits,
// comparison through CompareWith and bounded copying through Text_StrLenMax, so a change in one of
// these reaches many callers.
#define TEXT_U64_DIGITS_MAX 20 // decimal digits of the largest 64-bit value

// Bytes from the cursor to the end of the window (0 for an unset window).
static ptrdiff_t WindowRoom(const TextWindow *w)
{
    // The result counts the terminator's byte too, so a caller needs at least 2 to add one
    // character.
    if (!w || !w->cursor || w->cursor >= w->end) {
        return 0;
    }
    return w->end - w->cursor;
}

// Keeps the text at the cursor terminated, even after an append that did not fit.
static void WindowTerminate(TextWindow *w)
{
    if (WindowRoom(w) > 0) {
        *w->cursor = 0;
    }
}

// Folds ASCII letters only; other byte values pass unchanged, whatever the locale.
static int FoldUpper(int c)
{
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

static int HexValue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads decimal digits at p into an int with the given sign, clamping instead of
// overflowing (numbers come from settings, network peers and web browsers).
static const char *ReadDigits(const char *p, bool negative, int *value)
{
    // One past INT_MAX is enough to tell "too large" for either sign.
    const int64_t limit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t acc = 0;
    while (Text_IsDigit(static_cast<unsigned char>(*p))) {
        acc = acc * 10 + (*p - '0');
        // Clamping after each digit keeps acc at or below 2147483648, so the next step cannot
        // overflow 64 bits. The remaining digits are still consumed: "99999999999" ends as
        // INT_MAX, or as INT_MIN with a minus sign.
        if (acc > limit) {
            acc = limit;
        }
        p++;
    }
    int64_t v = negative ? -acc : acc;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *value = static_cast<int>(v);
    return p;
}

TextWindow Text_Window(char *buf, size_t size)
{
    TextWindow w;
    w.cursor = buf;
    // A null buffer gives a window of two null pointers, to which appends add nothing.
    w.end = buf ? buf + size : buf;
    WindowTerminate(&w);
    return w;
}

// ---- Bounded text building ------------------------------------------------

int Text_AppendChar(TextWindow *w, char c)
{
    // A zero character would end the text early, so it is refused like one that does not fit.
    if (c == 0 || WindowRoom(w) < 2) {
        WindowTerminate(w);
        return 0;
    }
    *w->cursor++ = c;
    *w->cursor = 0;
    return 1;
}

// Copies what fits and returns that count: "hello" into an empty window of 4 bytes leaves "hel"
// and returns 3. A null text adds nothing.
int Text_Append(TextWindow *w, const char *text)
{
    int count = 0;
    if (text) {
        while (text[count] && WindowRoom(w) >= 2) {
            *w->cursor++ = text[count++];
        }
    }
    WindowTerminate(w);
    return count;
}

int Text_AppendN(TextWindow *w, const char *text, int n)
{
    int count = 0;
    if (text) {
        while (count < n && text[count] && WindowRoom(w) >= 2) {
            *w->cursor++ = text[count++];
        }
    }
    WindowTerminate(w);
    // Success means that n characters were copied. A text that ends sooner is still appended but
    // gives 0, and n of 0 or less gives 1.
    return count >= n ? 1 : 0;
}

int Text_Format(TextWindow *w, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int added = Text_FormatV(w, format, args);
    va_end(args);
    return added;
}

int Text_FormatV(TextWindow *w, const char *format, va_list args)
{
    ptrdiff_t room = WindowRoom(w);
    // With one byte left only the terminator fits, so nothing is formatted.
    if (room < 2 || !format) {
        WindowTerminate(w);
        return 0;
    }
    // vsnprintf returns the length it would have needed, not what it stored. The result is
    // therefore tested for failure only, and the real length is measured in the window.
    if (vsnprintf(w->cursor, static_cast<size_t>(room), format, args) < 0) {
        *w->cursor = 0;
        return 0;
    }
    // A "%c" of zero may end the text early: stop at the first terminator.
    const char *term = static_cast<const char *>(memchr(w->cursor, 0, static_cast<size_t>(room)));
    ptrdiff_t added = term ? term - w->cursor : room - 1;
    w->cursor += added;
    *w->cursor = 0;
    return static_cast<int>(added);
}

int Text_SeekEnd(char **cursor)
{
    if (!cursor || !*cursor) {
        return 0;
    }
    size_t n = strlen(*cursor);
    *cursor += n;
    return static_cast<int>(n);
}

int Text_SeekEnd(const char **cursor)
{
    if (!cursor || !*cursor) {
        return 0;
    }
    size_t n = strlen(*cursor);
    *cursor += n;
    return static_cast<int>(n);
}

// Makes the text that starts at the cursor exactly n characters long and moves the cursor behind
// it: "abc" becomes "ab" for n = 2 and gets two blanks for n = 5. The text must have been written
// without advancing the cursor. n is cut to the room left.
int Text_PadTo(TextWindow *w, int n)
{
    ptrdiff_t room = WindowRoom(w);
    if (room == 0) {
        return 0;
    }
    // The text at the cursor, bounded by the window; an unterminated one is cut.
    const char *term = static_cast<const char *>(memchr(w->cursor, 0, static_cast<size_t>(room)));
    ptrdiff_t len = term ? term - w->cursor : room - 1;
    ptrdiff_t target = n < 0 ? 0 : n;
    if (target > room - 1) {
        target = room - 1;
    }
    if (len < target) {
        memset(w->cursor + len, ' ', static_cast<size_t>(target - len));
    }
    w->cursor += target;
    *w->cursor = 0;
    return static_cast<int>(target);
}

int Text_AppendInt(TextWindow *w, int64_t value)
{
    // Filled from the end, since division yields the last digit first.
    char digits[TEXT_U64_DIGITS_MAX + 2]; // sign, digits, terminator
    char *p = digits + sizeof digits;
    *--p = 0;
    // Negate in unsigned arithmetic so that INT64_MIN works.
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Testing at the end gives the value 0 its one digit.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0) {
        *--p = '-';
    }
    return Text_Append(w, p);
}

// Appends the lowest n hex digits with leading zeros: 0x1A5 gives "A5" for n = 2 and "01A5" for n
// = 4. The result is below n when the window fills up.
int Text_AppendHex(TextWindow *w, uint64_t value, int n)
{
    int count = 0;
    for (int i = n - 1; i >= 0; i--) {
        int shift = 4 * i;
        // Shifting a 64-bit value by 64 or more is undefined, so positions above the sixteenth
        // digit are set to 0.
        unsigned digit = shift < 64 ? static_cast<unsigned>(value >> shift) & 15u : 0u;
        if (!Text_AppendChar(w, Text_HexDigit(digit))) {
            break;
        }
        count++;
    }
    WindowTerminate(w);
    return count;
}

// ---- Number formatting and parsing ----------------------------------------

int Text_UIntToDec(uint64_t value, char *buf, int size, int width)
{
    char digits[TEXT_U64_DIGITS_MAX];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    // This test and the one below return 0 before buf is touched.
    if (count > TEXT_DEC_DIGITS_MAX) {
        return 0;
    }
    // A width of 0 or less means as wide as the number. A larger one pads on the left: 42 in width
    // 6 gives four blanks and "42" and needs 7 bytes. A width too small for the digits fails
    // instead of cutting them.
    int total = width <= 0 ? count : width;
    if (total < count || !buf || size < total + 1) {
        return 0;
    }
    int blanks = total - count;
    memset(buf, ' ', static_cast<size_t>(blanks));
    for (int i = 0; i < count; i++) {
        buf[blanks + i] = digits[count - 1 - i];
    }
    buf[total] = 0;
    return total;
}

char Text_HexDigit(unsigned value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Only the low four bits count. Text_ByteToHex relies on that when it passes its whole value
    // for the second digit.
    return kDigits[value & 15u];
}

// out must hold 3 bytes: 0x2F gives "2F" and a terminator.
char *Text_ByteToHex(unsigned value, char *out)
{
    out[0] = Text_HexDigit(value >> 4);
    out[1] = Text_HexDigit(value);
    out[2] = 0;
    return out;
}

// Returns the number of characters used, blanks and sign included, or 0 when there is no number: "
// -12x" gives -12 and returns 4. value may be null when only the length matters.
int Text_ParseInt(const char *text, int *value)
{
    int dummy;
    if (!value) {
        value = &dummy;
    }
    *value = 0;
    if (!text) {
        return 0;
    }
    const char *p = text;
    Text_SkipBlanks(&p);
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        p++;
    }
    if (!Text_IsDigit(static_cast<unsigned char>(*p))) {
        return 0; // blanks and a sign alone are not a number: nothing consumed
    }
    p = ReadDigits(p, negative, value);
    return static_cast<int>(p - text);
}

int Text_ToInt(const char *text)
{
    int value;
    // Stores 0 for a null text or one without a number, so value is set in those cases too.
    Text_ParseInt(text, &value);
    return value;
}

int Text_ReadInt(const char **cursor)
{
    if (!cursor || !*cursor) {
        return 0;
    }
    const char *p = *cursor;
    // Unlike Text_ParseInt, this skips neither blanks nor "+". A result of 0 can mean the number 0
    // or no number; the cursor tells them apart, as it moves only for a number.
    bool negative = *p == '-';
    if (negative) {
        p++;
    }
    if (!Text_IsDigit(static_cast<unsigned char>(*p))) {
        return 0; // a lone "-" is left where it is
    }
    int value;
    *cursor = ReadDigits(p, negative, &value);
    return value;
}

uint32_t Text_ParseHex(const char **cursor, int n)
{
    if (!cursor || !*cursor) {
        return 0;
    }
    const char *p = *cursor;
    uint32_t value = 0;
    // Stops at the first character that is not a hex digit, so fewer than n digits are accepted.
    // Beyond 8 digits the earliest ones are shifted out of the 32 bits.
    for (int i = 0; i < n; i++) {
        int d = HexValue(static_cast<unsigned char>(*p));
        if (d < 0) {
            break;
        }
        value = (value << 4) | static_cast<uint32_t>(d);
        p++;
    }
    *cursor = p;
    return value;
}

// Returns how many numbers were stored, 0 to 4. Elements of out beyond that count keep their old
// values.
int Text_ParseIPv4(const char **cursor, uint8_t out[4])
{
    if (!cursor || !*cursor || !out) {
        return 0;
    }
    const char *p = *cursor;
    if (Text_MatchToken(&p, "localhost")) {
        out[0] = 127;
        out[1] = 0;
        out[2] = 0;
        out[3] = 1;
        *cursor = p;
        return 4;
    }
    int filled = 0;
    // Stays behind p so that a dot with no number after it is not consumed: "10.0." returns 2 and
    // leaves the cursor on the last dot.
    const char *after_last = *cursor;
    while (filled < 4) {
        int value;
        int used = Text_ParseInt(p, &value);
        if (used == 0) {
            break;
        }
        out[filled++] = static_cast<uint8_t>(value & 0xFF);
        p += used;
        after_last = p;
        if (filled == 4 || *p != '.') {
            break;
        }
        p++;
    }
    *cursor = after_last;
    return filled;
}

// ---- Scanning and matching ------------------------------------------------

int Text_SkipBlanks(const char **cursor)
{
    if (!cursor || !*cursor) {
        return 0;
    }
    const char *p = *cursor;
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    int n = static_cast<int>(p - *cursor);
    *cursor = p;
    return n;
}

int Text_MatchChar(const char **cursor, char c)
{
    // Refusing a zero c keeps the cursor from stepping over the terminator.
    if (!cursor || !*cursor || c == 0 || **cursor != c) {
        return 0;
    }
    (*cursor)++;
    return 1;
}

// Returns the length with both quotes and moves behind the closing one. Without a closing quote it
// returns 0 and the cursor stays.
int Text_SkipQuoted(const char **cursor)
{
    if (!cursor || !*cursor || **cursor != '"') {
        return 0;
    }
    const char *p = *cursor;
    for (const char *q = p + 1; *q; q++) {
        // Testing q[1] keeps a backslash at the very end of the text from carrying q past the
        // terminator.
        if (*q == '\\' && q[1] != 0) {
            // The escaped character stays inside; "\\" before a quote is an
            // escaped backslash, so that quote closes.
            q++;
            continue;
        }
        if (*q == '"') {
            *cursor = q + 1;
            return static_cast<int>(q + 1 - p);
        }
    }
    return 0;
}

// The delimiter is consumed and counted: "ab,cd" with "," returns 3 and leaves "cd". Without a hit
// the cursor ends on the terminator.
int Text_SkipPast(const char **cursor, const char *delimiters)
{
    if (!cursor || !*cursor) {
        return 0;
    }
    size_t nd = static_cast<size_t>(Text_StrLenMax(delimiters, TEXT_DELIMITERS_MAX));
    const char *p = *cursor;
    while (*p) {
        bool hit = nd > 0 && memchr(delimiters, *p, nd) != nullptr;
        p++;
        if (hit) {
            break;
        }
    }
    int n = static_cast<int>(p - *cursor);
    *cursor = p;
    return n;
}

// Matches a prefix with no word boundary, unlike Text_MatchToken, and returns the skipped blanks
// plus the length of text.
int Text_MatchText(const char **cursor, const char *text)
{
    if (!cursor || !*cursor || !text || !*text) {
        return 0;
    }
    const char *p = *cursor;
    Text_SkipBlanks(&p);
    size_t len = strlen(text);
    if (strncmp(p, text, len) != 0) {
        return 0;
    }
    p += len;
    int n = static_cast<int>(p - *cursor);
    *cursor = p;
    return n;
}

int Text_MatchToken(const char **cursor, const char *token)
{
    if (!cursor || !*cursor || !token || !*token) {
        return 0;
    }
    const char *p = *cursor;
    // Only spaces are skipped here; a tab before the token prevents a match.
    while (*p == ' ') {
        p++;
    }
    size_t len = strlen(token);
    if (strncmp(p, token, len) != 0) {
        return 0;
    }
    // A token that ends in a letter, digit or underscore must not run on into another such
    // character, so "localhost2" does not match "localhost". A token ending in a sign such as "="
    // has no such limit.
    if (Text_IsIdentChar(static_cast<unsigned char>(token[len - 1])) &&
        Text_IsIdentChar(static_cast<unsigned char>(p[len]))) {
        return 0;
    }
    *cursor = p + len;
    return 1;
}

// ---- Comparison and character classes -------------------------------------

static int CompareWith(const char *a, const char *b, int n, bool fold)
{
    if (!a) a = "";
    if (!b) b = "";
    // n of 0 or less compares up to the terminator; a positive n looks at no more than n
    // characters.
    for (int i = 0; n <= 0 || i < n; i++) {
        // Read as unsigned so that bytes above 127 sort after ASCII even where char is signed.
        int ca = static_cast<unsigned char>(a[i]);
        int cb = static_cast<unsigned char>(b[i]);
        if (fold) {
            ca = FoldUpper(ca);
            cb = FoldUpper(cb);
        }
        if (ca != cb) {
            return ca - cb;
        }
        // Both texts end here, so reading on would leave them.
        if (ca == 0) {
            break;
        }
    }
    return 0;
}

int Text_CompareNoCase(const char *a, const char *b, int n)
{
    return CompareWith(a, b, n, true);
}

int Text_Compare(const char *a, const char *b, int n)
{
    return CompareWith(a, b, n, false);
}

int Text_IsLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int Text_IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

int Text_IsIdentChar(int c)
{
    return Text_IsLetter(c) || Text_IsDigit(c) || c == '_';
}

char Text_ToLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// ---- Bounded copy and search ----------------------------------------------

int Text_StrLenMax(const char *text, int n)
{
    if (!text || n <= 0) {
        return 0;
    }
    // Reads at most n bytes, so text need not be terminated within them.
    return static_cast<int>(strnlen(text, static_cast<size_t>(n)));
}

char Text_LastChar(const char *text, int n)
{
    int len = Text_StrLenMax(text, n);
    return len > 0 ? text[len - 1] : 0;
}

// Stores at most size - 1 characters, or src_limit if that is smaller and not negative, and then a
// terminator: "hello" with size 4 becomes "hel" and returns 3. A null src empties dest.
int Text_CopyMax(char *dest, int size, const char *src, int src_limit)
{
    if (!dest || size <= 0) {
        return 0;
    }
    int max = size - 1;
    if (src_limit >= 0 && src_limit < max) {
        max = src_limit;
    }
    if (!src) {
        dest[0] = 0;
        return 0;
    }
    // Measure before writing: the areas may overlap.
    int len = Text_StrLenMax(src, max);
    // Copying a text onto itself only cuts it to the limit and counts as 0 characters copied.
    if (dest == src) {
        dest[len] = 0;
        return 0;
    }
    memmove(dest, src, static_cast<size_t>(len));
    dest[len] = 0;
    return len;
}

int Text_AppendMax(char *dest, const char *src, int size)
{
    if (!dest || size <= 0) {
        return 0;
    }
    int have = Text_StrLenMax(dest, size);
    // No terminator within size: the text is cut to size - 1 characters and nothing is appended.
    if (have >= size) {
        dest[size - 1] = 0;
        return 0;
    }
    return Text_CopyMax(dest + have, size - have, src, -1);
}

const char *Text_Find(const char *text, const char *pattern, int n, int flags)
{
    if (!text || !pattern || !*pattern) {
        return nullptr;
    }
    if (n <= 0) {
        n = TEXT_FIND_DEFAULT_SPAN;
    }
    if (flags & TEXT_FIND_LIMIT_TO_LENGTH) {
        n = Text_StrLenMax(text, n);
    }
    bool fold = (flags & TEXT_FIND_NOCASE) != 0;
    // n limits where a match may begin, not where it ends: with n = 3, "cde" is found in "abcde"
    // at index 2.
    for (int i = 0; i < n && text[i]; i++) {
        int j = 0;
        for (; pattern[j]; j++) {
            int ct = static_cast<unsigned char>(text[i + j]);
            int cp = static_cast<unsigned char>(pattern[j]);
            if (ct == 0) {
                return nullptr; // the rest of the text is shorter than the pattern
            }
            if (fold) {
                ct = FoldUpper(ct);
                cp = FoldUpper(cp);
            }
            if (ct != cp) {
                break;
            }
        }
        if (!pattern[j]) {
            return text + i;
        }
    }
    return nullptr;
}

const char *Text_FindAfter(const char *text, const char *pattern, int n, int flags)
{
    // Only the letter-case flag is passed on. strlen runs only after a hit, which a null pattern
    // cannot produce.
    const char *hit = Text_Find(text, pattern, n, flags & TEXT_FIND_NOCASE);
    return hit ? hit + strlen(pattern) : nullptr;
}
