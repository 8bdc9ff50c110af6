// Bounded text building, number formatting and parsing, scanning, comparison
// and bounded copy/search on zero-terminated 8-bit character arrays.
//
// Every text of the program lives in a fixed array owned by the caller; these
// routines never allocate and never write outside the bounds they are given.
// A TextWindow appends into such an array and cuts silently when it is full:
// an append writes only while at least two bytes remain (so the terminator
// always fits) and leaves the text at the cursor terminated after every call.
// Letter-case rules apply to ASCII letters only; other bytes are left alone.
// All routines are re-entrant and touch only the caller's buffers, so any
// thread, the 2 ms keyer tick included, may call them.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define TEXT_DEC_DIGITS_MAX 15   // Text_UIntToDec: enough for any counter or a frequency in Hz (999 THz)
#define TEXT_DELIMITERS_MAX 10   // Text_SkipPast: characters of a delimiter set that are looked at
#define TEXT_FIND_DEFAULT_SPAN 255 // Text_Find: search span when n is 0 or less (one text line)

// A write cursor and the end (one past the last byte) of one character array.
// Code may read the text before the cursor freely; it writes only through
// Text_ calls or by writing a terminated text at the cursor and then calling
// Text_SeekEnd(&w.cursor) (the window's text is always terminated before end).
struct TextWindow {
    char *cursor;
    char *end;
};

// A window over buf[0..size-1]; terminates buf when size > 0.
TextWindow Text_Window(char *buf, size_t size);
template <size_t N>
inline TextWindow Text_Window(char (&buf)[N]) { return Text_Window(buf, N); }

// ---- Bounded text building ------------------------------------------------

// Appends c when at least two bytes remain: 1, else 0. A zero c appends
// nothing and gives 0.
int Text_AppendChar(TextWindow *w, char c);
// Appends text (nullptr = empty) while at least two bytes remain; returns the
// number of characters appended.
int Text_Append(TextWindow *w, const char *text);
// Appends at most n characters of text: 1 when all n were appended, 0 when the
// text or the window ended first (n 0 or less: nothing appended, result 1).
int Text_AppendN(TextWindow *w, const char *text, int n);
// printf-style into the window (nothing when fewer than two bytes remain);
// the cursor moves to the first terminator, never past end - 1. Returns the
// number of characters added.
int Text_Format(TextWindow *w, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Text_FormatV(TextWindow *w, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// Moves *cursor to the terminator of the text it points into; returns the
// distance moved. The text must be terminated.
int Text_SeekEnd(char **cursor);
int Text_SeekEnd(const char **cursor);
// Makes the text from the cursor exactly n characters long: pads it with
// blanks or cuts it (fewer when the window ends first); the cursor ends after
// it. Returns the length reached.
int Text_PadTo(TextWindow *w, int n);
// "-" for a negative value, then the decimal digits; returns characters appended.
int Text_AppendInt(TextWindow *w, int64_t value);
// The low 4n bits of value as n upper-case hexadecimal digits, most
// significant first (digits above bit 63 are "0"); returns characters appended.
int Text_AppendHex(TextWindow *w, uint64_t value, int n);

// ---- Number formatting and parsing ----------------------------------------

// Decimal digits of value (at most TEXT_DEC_DIGITS_MAX) right-aligned with
// blanks to width (0 or less: natural width) in buf, terminated; returns the
// length. Writes nothing and returns 0 when the digits do not fit the width,
// when buf cannot hold the width plus the terminator, or beyond 15 digits.
int Text_UIntToDec(uint64_t value, char *buf, int size, int width);
// "0".."9", "A".."F" of the low four bits.
char Text_HexDigit(unsigned value);
// Two upper-case digits of the low byte and a terminator into out (3 bytes);
// returns out.
char *Text_ByteToHex(unsigned value, char *out);
// Skips blanks and tabs, takes an optional "-" or "+" and the decimal digits.
// Returns the characters consumed (blanks and sign included), 0 when there
// are no digits (then *value = 0). A value beyond the int range is clamped.
int Text_ParseInt(const char *text, int *value);
// The value of Text_ParseInt.
int Text_ToInt(const char *text);
// An optional "-" and decimal digits exactly at the cursor (no blank
// skipping); advances past them and returns the value (clamped as above).
int Text_ReadInt(const char **cursor);
// Up to n hexadecimal digits of either case; advances past them; returns the
// value (0 without digits; digits beyond the eighth shift the high ones out).
uint32_t Text_ParseHex(const char **cursor, int n);
// "localhost" (as a whole token) gives 127.0.0.1 and 4. Otherwise up to four
// Text_ParseInt numbers separated by "." (each stored as its low byte), stopping
// at the first number that consumes nothing or is not followed by ".". The
// cursor ends after the last number stored. Returns the number of bytes filled;
// bytes not filled are left unchanged.
int Text_ParseIPv4(const char **cursor, uint8_t out[4]);

// ---- Scanning and matching ------------------------------------------------

// Skips blanks and tabs; returns how many.
int Text_SkipBlanks(const char **cursor);
// Consumes c if it is the next character: 1, else 0 (a zero c never matches).
int Text_MatchChar(const char **cursor, char c);
// At a double quote: moves past the closing double quote (a backslash before a
// double quote keeps that quote inside) and returns the length including both
// quotes. No opening or no closing quote: 0, cursor unchanged.
int Text_SkipQuoted(const char **cursor);
// Moves past the first character that belongs to delimiters (only its first
// TEXT_DELIMITERS_MAX characters count) and returns the distance including it;
// without such a character the cursor moves to the terminator.
int Text_SkipPast(const char **cursor, const char *delimiters);
// Skips blanks and tabs, then requires text exactly: on success advances and
// returns the distance (blanks included), else 0 and the cursor stays.
int Text_MatchText(const char **cursor, const char *text);
// Skips blanks (not tabs), requires token exactly; no match when the token's
// last character and the next input character are both letters, digits or
// "_". On success advances and returns 1, else 0 and the cursor stays.
int Text_MatchToken(const char **cursor, const char *token);

// ---- Comparison and character classes -------------------------------------

// At most n characters (n 0 or less: up to the terminator), ASCII letters
// folded to upper case; the difference of the first differing (folded,
// unsigned) characters, 0 when equal.
int Text_CompareNoCase(const char *a, const char *b, int n);
// The same without folding.
int Text_Compare(const char *a, const char *b, int n);
int Text_IsLetter(int c);    // "A".."Z", "a".."z"
int Text_IsDigit(int c);     // "0".."9"
int Text_IsIdentChar(int c); // letter, digit or "_"
char Text_ToLower(char c);   // "A".."Z" to "a".."z", other bytes unchanged

// ---- Bounded copy and search ----------------------------------------------

// The length of text, at most n (n 0 or less, or no text: 0).
int Text_StrLenMax(const char *text, int n);
// The last character among the first n; 0 for an empty text, no text or n <= 0.
char Text_LastChar(const char *text, int n);
// Copies src (at most src_limit characters, negative = no limit, and at most
// size - 1) to dest and terminates it; the areas may overlap. Returns the
// characters copied (0 when dest and src are the same; dest is still cut to
// the limits). size 0 or less: nothing written, 0.
int Text_CopyMax(char *dest, int size, const char *src, int src_limit);
// Appends src to the text in dest so that the whole stays within size bytes,
// terminator included; returns the characters appended. A dest without a
// terminator inside size is cut to size - 1 first.
int Text_AppendMax(char *dest, const char *src, int size);
// The first occurrence of pattern that starts within the first n characters
// of text (n 0 or less: TEXT_FIND_DEFAULT_SPAN). Flags: TEXT_FIND_NOCASE
// ignores ASCII letter case; TEXT_FIND_LIMIT_TO_LENGTH first limits n to the
// text's length. The search never reads past the text's terminator, with or
// without that flag. Returns the start of the match, or nullptr (also for an
// empty pattern or no text).
enum {
    TEXT_FIND_NOCASE = 1,
    TEXT_FIND_LIMIT_TO_LENGTH = 2,
};
const char *Text_Find(const char *text, const char *pattern, int n, int flags);
inline char *Text_Find(char *text, const char *pattern, int n, int flags)
{
    return const_cast<char *>(Text_Find(static_cast<const char *>(text), pattern, n, flags));
}
// As Text_Find with TEXT_FIND_NOCASE only; returns the position just after
// the match, or nullptr.
const char *Text_FindAfter(const char *text, const char *pattern, int n, int flags);
inline char *Text_FindAfter(char *text, const char *pattern, int n, int flags)
{
    return const_cast<char *>(Text_FindAfter(static_cast<const char *>(text), pattern, n, flags));
}
