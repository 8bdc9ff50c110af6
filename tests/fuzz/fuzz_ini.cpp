// Fuzz target for the INI reader. Any bytes must parse without fault, and what
// the parser keeps must survive the settings save unchanged:
//   - parse -> format -> parse gives the same sections, keys, values and kept
//     comment and unreadable lines, and formatting that again gives the same text;
//   - every lookup finds the value of the last matching key ("last wins"),
//     GetString never writes past the size it is given, GetInt follows the
//     documented number rules;
//   - Set (an existing key and a new one named by the input) is read back,
//     cut only as far as "key=value" needs to stay a line the reader reads
//     (and never inside a UTF-8 character), leaves every other key alone, and
//     survives format -> parse when the names are ones a file can hold.
// A broken invariant aborts with its name on stderr, which libFuzzer reports
// as a crash (and the corpus replayer under ctest as a failing test).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini_file.h"

#include "fuzz_require.h"

// Lookups checked per input: keeps a large input from turning the quadratic
// reference lookup into a slow case the fuzzer would chase.
static const size_t kMaxLookups = 32;
// GetString sizes tried with a canary behind the buffer (0 writes nothing,
// 1 only the terminator, the rest cut most values).
static const size_t kSmallSizes = 8;
static const size_t kCanaryBytes = 8;
static const char kCanary = (char)0xA5;
// A Set argument taken from the input's last line is at most this long, so a
// new section's header line stays within INI_LINE_MAX and a re-parse can read
// it (a value too long for its line is cut by Set itself).
static const size_t kMaxArgument = 1000;

static bool SameNoCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'a' && x <= 'z')
            x = (unsigned char)(x - 32);
        if (y >= 'a' && y <= 'z')
            y = (unsigned char)(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

static bool SameDocument(const IniDocument &a, const IniDocument &b)
{
    if (a.sections.size() != b.sections.size())
        return false;
    for (size_t s = 0; s < a.sections.size(); ++s) {
        const IniSection &x = a.sections[s], &y = b.sections[s];
        if (x.name != y.name || x.entries.size() != y.entries.size())
            return false;
        for (size_t e = 0; e < x.entries.size(); ++e) {
            const IniEntry &p = x.entries[e], &q = y.entries[e];
            if (p.key != q.key || p.value != q.value || (p.key.empty() && p.raw != q.raw))
                return false;
        }
    }
    return true;
}

// The value a lookup must give: the last key of that name in any section of
// that name (unnamed lines before the first header belong to no section).
static const std::string *ExpectedValue(const IniDocument &doc, const std::string &section, const std::string &key)
{
    const std::string *found = nullptr;
    for (const IniSection &s : doc.sections) {
        if (s.name.empty() || !SameNoCase(s.name, section))
            continue;
        for (const IniEntry &e : s.entries)
            if (!e.key.empty() && SameNoCase(e.key, key))
                found = &e.value;
    }
    return found;
}

// Blanks and tabs, an optional sign, decimal digits; anything else ends the
// number; the result is clamped to the int range.
static int ExpectedInt(const std::string &v)
{
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
        neg = v[i++] == '-';
    const long long cap = 1LL << 33; // beyond the int range either way
    long long mag = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
        if (mag < cap)
            mag = mag * 10 + (v[i] - '0');
    long long r = neg ? -mag : mag;
    if (r > INT32_MAX)
        r = INT32_MAX;
    if (r < INT32_MIN)
        r = INT32_MIN;
    return (int)r;
}

static void CheckGetString(const IniDocument &doc, const char *section, const char *key, const std::string &want)
{
    // Exact fit on the heap: one byte too many written is an ASan report.
    std::unique_ptr<char[]> exact(new char[want.size() + 1]);
    IniDoc_GetString(doc, section, key, "", exact.get(), want.size() + 1);
    Require(want.compare(0, std::string::npos, exact.get()) == 0 && strlen(exact.get()) == want.size(),
            "GetString gives the whole value when it fits");

    for (size_t size = 0; size < kSmallSizes; ++size) {
        char buf[kSmallSizes + kCanaryBytes];
        memset(buf, kCanary, sizeof buf);
        IniDoc_GetString(doc, section, key, "", buf, size);
        for (size_t i = size; i < sizeof buf; ++i)
            Require(buf[i] == kCanary, "GetString writes nothing past its size");
        if (size == 0)
            continue;
        size_t n = want.size() < size - 1 ? want.size() : size - 1;
        Require(buf[n] == '\0' && memcmp(buf, want.data(), n) == 0, "GetString cuts to size - 1 and terminates");
    }
}

// Every key of doc (up to kMaxLookups) reads back as the reference says.
static void CheckLookups(const IniDocument &doc)
{
    size_t done = 0;
    for (const IniSection &s : doc.sections) {
        if (s.name.empty())
            continue;
        for (const IniEntry &e : s.entries) {
            if (e.key.empty())
                continue;
            if (++done > kMaxLookups)
                return;
            const std::string *want = ExpectedValue(doc, s.name, e.key);
            Require(want != nullptr, "reference finds a parsed key");
            Require(IniDoc_HasKey(doc, s.name.c_str(), e.key.c_str()) == 1, "HasKey finds a parsed key");
            Require(IniDoc_GetInt(doc, s.name.c_str(), e.key.c_str(), 12345) == ExpectedInt(*want),
                    "GetInt follows the number rules");
            CheckGetString(doc, s.name.c_str(), e.key.c_str(), *want);
        }
    }
}

// What IniDoc_Set stores for a value: line breaks become blanks.
static std::string OneLine(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (c == '\n' || c == '\r')
            c = ' ';
    return r;
}

// A section name a header line can hold: "[name]" reads back as name.
static bool FileCanHoldSection(const std::string &name)
{
    return !name.empty() && name.find(']') == std::string::npos;
}

// A key a "key=value" line can hold: not empty, no "=", not read as a header,
// comment or blank, no blanks around it that the parser trims.
static bool FileCanHoldKey(const std::string &key)
{
    if (key.empty() || key.find('=') != std::string::npos)
        return false;
    char first = key[0], last = key[key.size() - 1];
    return first != '[' && first != ';' && first != '#' && first != ' ' && first != '\t' && last != ' ' &&
           last != '\t';
}

// Every byte after "=" is the value, so any one-line value survives a save.
static bool FileCanHoldValue(const std::string &value)
{
    return value.empty() || value.back() != '\r';
}

// The value read back after a Set of full under key: all of it when the line
// fits INI_LINE_MAX, else a prefix that fits, at most 3 bytes shorter than the
// room so that a UTF-8 character is not split.
static void CheckStoredValue(const std::string &key, const std::string &full, const std::string &stored)
{
    Require(full.compare(0, stored.size(), stored) == 0 && stored.size() <= full.size(), "Set stores a prefix");
    if (key.size() + 1 + full.size() <= INI_LINE_MAX) {
        Require(stored.size() == full.size(), "a value that fits its line is stored whole");
        return;
    }
    const size_t room = key.size() < INI_LINE_MAX ? INI_LINE_MAX - key.size() - 1 : 0;
    Require(stored.size() <= room && stored.size() + 3 >= room, "a long value is cut to its line");
    Require(stored.size() + 3 == room || stored.empty() || ((unsigned char)full[stored.size()] & 0xC0) != 0x80,
            "the cut does not split a UTF-8 character");
}

// Set (section, key, value) on doc, then check the read-back, that no other
// key changed, and the survival through format -> parse.
static void CheckSet(IniDocument *doc, const std::string &section, const std::string &key, const std::string &value)
{
    // Names the program never passes: an empty section or key has no line of
    // its own to live in, and a name with a line break is looked up as given
    // but stored with a blank, so the read-back rules do not apply to them.
    if (section.empty() || key.empty() || section.find_first_of("\r\n") != std::string::npos ||
        key.find_first_of("\r\n") != std::string::npos)
        return;
    const std::string &sec = section, &k = key, full = OneLine(value);

    struct Before {
        std::string section, key, value;
    };
    std::vector<Before> others;
    for (const IniSection &s : doc->sections) {
        if (s.name.empty())
            continue;
        for (const IniEntry &e : s.entries) {
            if (e.key.empty() || (SameNoCase(s.name, sec) && SameNoCase(e.key, k)))
                continue;
            if (others.size() >= kMaxLookups)
                break;
            others.push_back({s.name, e.key, *ExpectedValue(*doc, s.name, e.key)});
        }
    }

    IniDoc_Set(doc, section.c_str(), key.c_str(), value.c_str());
    Require(IniDoc_HasKey(*doc, sec.c_str(), k.c_str()) == 1, "Set then HasKey");
    std::string v(full.size() + 1, '\0');
    IniDoc_GetString(*doc, sec.c_str(), k.c_str(), "", v.data(), v.size());
    v.resize(strlen(v.c_str()));
    CheckStoredValue(k, full, v);
    CheckGetString(*doc, sec.c_str(), k.c_str(), v);
    for (const Before &b : others) {
        const std::string *now = ExpectedValue(*doc, b.section, b.key);
        Require(now && *now == b.value, "Set leaves other keys alone");
        char buf[64];
        IniDoc_GetString(*doc, b.section.c_str(), b.key.c_str(), "", buf, sizeof buf);
        Require(b.value.compare(0, sizeof buf - 1, buf) == 0, "Set leaves other lookups alone");
    }

    if (!FileCanHoldSection(sec) || !FileCanHoldKey(k) || !FileCanHoldValue(v) || k.size() >= INI_LINE_MAX)
        return;
    std::string text = Ini_Format(*doc);
    IniDocument again;
    Ini_Parse(text.data(), text.size(), &again);
    Require(SameDocument(*doc, again), "a document after Set survives format -> parse");
    CheckGetString(again, sec.c_str(), k.c_str(), v);
}

// The input's text after its last line break, split at "|": up to three fields
// that name the section, key and value of the second Set.
static std::vector<std::string> TrailingFields(const uint8_t *data, size_t size)
{
    size_t start = size;
    while (start > 0 && data[start - 1] != '\n')
        --start;
    std::string tail((const char *)data + start, size - start);
    tail = tail.substr(0, strnlen(tail.c_str(), tail.size())); // a C string ends at NUL
    std::vector<std::string> fields;
    size_t pos = 0;
    while (fields.size() < 3) {
        size_t bar = tail.find('|', pos);
        if (bar == std::string::npos || fields.size() == 2) {
            fields.push_back(tail.substr(pos, kMaxArgument));
            break;
        }
        fields.push_back(tail.substr(pos, bar - pos > kMaxArgument ? kMaxArgument : bar - pos));
        pos = bar + 1;
    }
    return fields;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = (const char *)data;
    IniDocument doc;
    Ini_Parse(text, size, &doc);
    Require(!doc.sections.empty() && doc.sections[0].name.empty(), "an unnamed first section always exists");
    Require(doc.longLines >= 0 && doc.longLines <= doc.badLines, "long lines are counted as bad lines too");

    // One save normalises the text; from then on it is a fixed point.
    std::string saved = Ini_Format(doc);
    IniDocument reread;
    Ini_Parse(saved.data(), saved.size(), &reread);
    Require(reread.longLines == doc.longLines && reread.badLines == doc.badLines,
            "every unreadable line is kept and stays unreadable");
    Require(SameDocument(doc, reread), "parse -> format -> parse keeps sections, keys, values, comments");
    Require(Ini_Format(reread) == saved, "formatting a re-read document gives the same text");

    CheckLookups(doc);
    Require(IniDoc_GetInt(doc, "\x01no such section", "k", -77) == -77, "a missing key gives the default");
    char def[8];
    IniDoc_GetString(doc, "\x01no such section", "k", "dflt", def, sizeof def);
    Require(strcmp(def, "dflt") == 0, "a missing text gives the default");

    std::vector<std::string> f = TrailingFields(data, size);
    // First Set: overwrite an existing key (chosen by the input size) with the
    // trailing text, which takes the "found" path.
    for (const IniSection &s : doc.sections) {
        if (s.name.empty() || s.entries.empty())
            continue;
        const IniEntry &e = s.entries[size % s.entries.size()];
        if (!e.key.empty()) {
            CheckSet(&doc, s.name, e.key, f.back());
            break;
        }
    }
    // Second Set: section, key and value named by the input (a new key unless
    // the input names an existing one).
    if (f.size() == 3)
        CheckSet(&doc, f[0], f[1], f[2]);
    else
        CheckSet(&doc, "Fuzz", "Key", f.back());

    // Integers are written with "%ld" and must read back unchanged (negative
    // settings occur), clamped to the int range when they do not fit.
    long n = 0;
    if (size > 0)
        memcpy(&n, data, size < sizeof n ? size : sizeof n);
    IniDoc_SetInt(&doc, "Fuzz", "Int", n);
    long want = n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : n);
    Require(IniDoc_GetInt(doc, "fuzz", "INT", 0) == (int)want, "SetInt then GetInt");
    return 0;
}
