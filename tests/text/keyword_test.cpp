// Keyword-table lookups: whole-word, prefix (both cases), exact, reverse.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "text/keyword.h"

namespace {

// Shaped like the web server's path table: "/" comes first, so the boundary
// rule is what keeps it from swallowing every other path.
const KeywordTable kPaths[] = {
    {"/", 1},
    {"/index.html", 2},
    {"/LiveData.js", 4},
    {"/LiveAudio.ogg", 5},
    {nullptr, 0},
};

// Shaped like the HTTP method table: the blank is part of each word.
const KeywordTable kMethods[] = {
    {"GET ", 1}, {"POST ", 2}, {"PUT ", 3}, {"DELETE ", 4}, {"OPTIONS ", 5}, {"HEAD ", 6},
    {nullptr, 0},
};

// One lookup with its expected outcome. The cursor is checked through the text that remains, so a
// failed lookup must leave it where it started.
struct LookupCase {
    const char *text;
    int32_t value;
    const char *rest; // where the cursor is left (the whole text on failure)
};

using LookupFn = int32_t (*)(const char **, const KeywordTable *);

// The three cursor lookups share one signature, so the same loop serves them all and only the
// table and the matching rule change. Each case starts with a fresh cursor, and the trace puts the
// text in quotes to make leading blanks visible in a failure.
static void RunCases(LookupFn fn, const KeywordTable *table, const LookupCase *cases, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const LookupCase &c = cases[i];
        SCOPED_TRACE(std::string("'") + c.text + "'");
        const char *p = c.text;
        EXPECT_EQ(fn(&p, table), c.value);
        EXPECT_STREQ(p, c.rest);
    }
}

// A word matches only when the character after it cannot continue a word. For "/favicon.ico" the
// entry "/" fits the first character, but the "f" behind it rejects the match. In " \t/ HTTP/1.1"
// the two blanks are skipped, "/" is followed by a blank, and the cursor stops on that blank. The
// underscore counts as part of a word, the dot does not.
TEST(KwLookup, WholeWordIgnoringCaseWithBoundaryRule)
{
    const LookupCase cases[] = {
        {"/LIVEDATA.JS", 4, ""},
        {"/livedata.JS", 4, ""},
        {"/LiveData.js.bak", 4, ".bak"},  // "." is a boundary
        {"/LiveData.jsx", KW_NOT_FOUND, "/LiveData.jsx"},
        {"/LiveData.js_", KW_NOT_FOUND, "/LiveData.js_"},
        {"/LiveData.js HTTP/1.1", 4, " HTTP/1.1"},
        {" \t/ HTTP/1.1", 1, " HTTP/1.1"}, // blanks and tabs are skipped
        {"/", 1, ""},
        {"/favicon.ico", KW_NOT_FOUND, "/favicon.ico"},
        {"/LiveData", KW_NOT_FOUND, "/LiveData"}, // input shorter than the entry
        {"", KW_NOT_FOUND, ""},
    };
    RunCases(Kw_Lookup, kPaths, cases, std::size(cases));
}

// There is no boundary check here, which is why the table words carry their own blank. "GET /x"
// uses up four characters and leaves "/x", while "GETX /" already fails at the fourth.
TEST(KwLookup, PrefixIsCaseSensitive)
{
    const LookupCase cases[] = {
        {"GET /x", 1, "/x"},
        {"get /x", KW_NOT_FOUND, "get /x"},
        {"  POST /form", 2, "/form"},
        {"GETX /", KW_NOT_FOUND, "GETX /"},
        {"HEAD", KW_NOT_FOUND, "HEAD"}, // the blank belongs to the word
        {"OPTIONS *", 5, "*"},
    };
    RunCases(Kw_LookupPrefix, kMethods, cases, std::size(cases));
}

// The leading blank in " GET /x" is compared like any other character, so a caller that may have
// blanks in front must skip them first.
TEST(KwLookup, NoCasePrefixDoesNotSkipBlanks)
{
    const LookupCase cases[] = {
        {"get /x", 1, "/x"},
        {"Delete /a", 4, "/a"},
        {" GET /x", KW_NOT_FOUND, " GET /x"},
    };
    RunCases(Kw_LookupNoCasePrefix, kMethods, cases, std::size(cases));
}

// Table order decides, not the longest word. As a prefix "A" takes "ABC" and leaves "BC", although
// "AB" would fit as well. In the whole-word lookup "A" is refused because "b" follows, and "AB"
// then matches regardless of case before the exact "ab" is reached.
TEST(KwLookup, FirstMatchWins)
{
    const KeywordTable table[] = {{"A", 1}, {"AB", 2}, {"ab", 3}, {nullptr, 0}};
    const LookupCase prefix[] = {{"ABC", 1, "BC"}};
    RunCases(Kw_LookupPrefix, table, prefix, std::size(prefix));
    const LookupCase word[] = {{"ab", 2, ""}};
    RunCases(Kw_Lookup, table, word, std::size(word));
}

// An empty word ends a table just as a null one does. The entry {"x", 1} after it is out of reach
// for the lookup by text as well as for the one by value.
TEST(KwLookup, EmptyTableAndEmptyTextEnd)
{
    const KeywordTable empty[] = {{nullptr, 0}};
    const KeywordTable early_end[] = {{"", 9}, {"x", 1}, {nullptr, 0}};
    const char *p = "x";
    EXPECT_EQ(Kw_Lookup(&p, empty), KW_NOT_FOUND);
    EXPECT_EQ(Kw_LookupPrefix(&p, early_end), KW_NOT_FOUND);
    EXPECT_EQ(Kw_NameOf(early_end, 1), nullptr);
    // Both lookups used the same cursor, so this shows that neither of them moved it.
    EXPECT_STREQ(p, "x");
}

// The whole text has to equal the entry, so "CW" does not hide "CW-R" behind it, and "CWX" and "C"
// both fail. A null text is an accepted input and simply counts as not found.
TEST(KwLookupExact, WholeTextExactCase)
{
    const KeywordTable modes[] = {{"CW", 1}, {"LSB", 2}, {"CW-R", 0x11}, {nullptr, 0}};
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"CW", 1}, {"CW-R", 0x11}, {"cw", KW_NOT_FOUND}, {"CWX", KW_NOT_FOUND},
        {"C", KW_NOT_FOUND}, {"", KW_NOT_FOUND}, {nullptr, KW_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(Kw_LookupExact(modes, c.text), c.value);
    }
}

// Several names may share a value, and the one listed first is the one reported: value 1 gives
// "CW" and not "CW-N". Reordering such entries changes the name that is returned.
TEST(KwNameOf, FirstEntryWithTheValue)
{
    const KeywordTable modes[] = {{"CW", 1}, {"CW-N", 1}, {"USB", 3}, {nullptr, 0}};
    EXPECT_STREQ(Kw_NameOf(modes, 1), "CW");
    EXPECT_STREQ(Kw_NameOf(modes, 3), "USB");
    EXPECT_EQ(Kw_NameOf(modes, 7), nullptr);
}

} // namespace
