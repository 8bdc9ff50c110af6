// Keyword tables. See keyword.h for the contract.
#include "text/keyword.h"

#include <cstring>

#include "text/text.h"

// Maps words to numbers and back by walking a table from its first entry until one fits or the end
// is reached. The cursor lookups work on a copy of the caller's pointer and store it only on a
// match, so another table can be tried after a failure. Because an empty text ends the table, the
// entry lengths passed to the compare functions are at least 1; a length of 0 would mean no limit
// there.
static bool IsTableEnd(const KeywordTable *e)
{
    return !e->text || !e->text[0];
}

int32_t Kw_Lookup(const char **cursor, const KeywordTable *table)
{
    if (!cursor || !*cursor || !table) {
        return KW_NOT_FOUND;
    }
    const char *p = *cursor;
    Text_SkipBlanks(&p);
    for (const KeywordTable *e = table; !IsTableEnd(e); e++) {
        // The boundary test below lets a longer word match further down: with CW listed before
        // CWR, "cwr" fits CW but a letter follows, so the search goes on to CWR.
        int len = static_cast<int>(strlen(e->text));
        // A shorter input mismatches at its terminator, so p[len] is inside it.
        if (Text_CompareNoCase(p, e->text, len) == 0 &&
            !Text_IsIdentChar(static_cast<unsigned char>(p[len]))) {
            *cursor = p + len;
            return e->value;
        }
    }
    return KW_NOT_FOUND;
}

int32_t Kw_LookupPrefix(const char **cursor, const KeywordTable *table)
{
    if (!cursor || !*cursor || !table) {
        return KW_NOT_FOUND;
    }
    const char *p = *cursor;
    Text_SkipBlanks(&p);
    for (const KeywordTable *e = table; !IsTableEnd(e); e++) {
        // With no boundary test, a short text hides a longer one that starts with it if the short
        // one is listed first.
        int len = static_cast<int>(strlen(e->text));
        if (Text_Compare(p, e->text, len) == 0) {
            *cursor = p + len;
            return e->value;
        }
    }
    return KW_NOT_FOUND;
}

int32_t Kw_LookupNoCasePrefix(const char **cursor, const KeywordTable *table)
{
    if (!cursor || !*cursor || !table) {
        return KW_NOT_FOUND;
    }
    const char *p = *cursor;
    for (const KeywordTable *e = table; !IsTableEnd(e); e++) {
        int len = static_cast<int>(strlen(e->text));
        if (Text_CompareNoCase(p, e->text, len) == 0) {
            *cursor = p + len;
            return e->value;
        }
    }
    return KW_NOT_FOUND;
}

int32_t Kw_LookupExact(const KeywordTable *table, const char *text)
{
    if (!table || !text) {
        return KW_NOT_FOUND;
    }
    for (const KeywordTable *e = table; !IsTableEnd(e); e++) {
        if (Text_Compare(text, e->text, KW_EXACT_COMPARE_MAX) == 0) {
            return e->value;
        }
    }
    return KW_NOT_FOUND;
}

const char *Kw_NameOf(const KeywordTable *table, int32_t value)
{
    if (!table) {
        return nullptr;
    }
    for (const KeywordTable *e = table; !IsTableEnd(e); e++) {
        if (e->value == value) {
            return e->text;
        }
    }
    return nullptr;
}
