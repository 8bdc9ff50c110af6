// Keyword tables: the program's way of mapping words to numbers and back.
//
// A table is a caller-owned (usually static const) array of KeywordTable
// entries ended by an entry whose text is nullptr (an empty text also ends
// it). The same value may appear under several texts; the first match wins
// in every lookup. Lookups return the entry's value, or KW_NOT_FOUND (-1)
// when nothing matches, so -1 should not be used as a value. A failed lookup
// leaves the cursor unchanged. Re-entrant: any thread may call these.
//
//   static const KeywordTable kMethods[] = {{"GET ", 1}, {"POST ", 2}, {nullptr, 0}};
#pragma once
#include <cstdint>

#define KW_NOT_FOUND (-1)
#define KW_EXACT_COMPARE_MAX 255 // Kw_LookupExact compares at most this many characters

struct KeywordTable {
    const char *text;
    int32_t value;
};

// Skips blanks and tabs; the entry's whole text must match the input ignoring
// ASCII letter case, and the next input character must not be a letter, digit
// or "_". Advances past the blanks and the word.
int32_t Kw_Lookup(const char **cursor, const KeywordTable *table);
// Skips blanks and tabs; the entry's text must match the input exactly as a
// prefix (no boundary rule). Advances past the blanks and the prefix.
int32_t Kw_LookupPrefix(const char **cursor, const KeywordTable *table);
// No blank skipping; the entry's text must match as a prefix ignoring ASCII
// letter case. Advances past it.
int32_t Kw_LookupNoCasePrefix(const char **cursor, const KeywordTable *table);
// The whole text must equal the entry's text exactly (compared over at most
// KW_EXACT_COMPARE_MAX characters).
int32_t Kw_LookupExact(const KeywordTable *table, const char *text);
// The text of the first entry with that value, or nullptr.
const char *Kw_NameOf(const KeywordTable *table, int32_t value);
