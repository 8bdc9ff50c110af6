// INI reader and writer: parsing rules, lookups and the locked rewrite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ini_file.h"

namespace {

IniDocument Parse(const std::string &text)
{
    IniDocument doc;
    Ini_Parse(text.data(), text.size(), &doc);
    return doc;
}

std::string TempDir()
{
    char tmpl[] = "/tmp/dalvenor-ini-XXXXXX";
    return mkdtemp(tmpl);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(IniParse, LookupRules)
{
    IniDocument doc = Parse("[Keyer1]\r\nWordsPerMinute = 30\r\n dot=-5\n[keyer1]\nLate=1\n[Other]\nWordsPerMinute=9\n");
    EXPECT_EQ(IniDoc_GetInt(doc, "Keyer1", "WordsPerMinute", 0), 30); // CRLF and blanks around '='
    EXPECT_EQ(IniDoc_GetInt(doc, "KEYER1", "wordsperminute", 0), 30); // names ignore case
    EXPECT_EQ(IniDoc_GetInt(doc, "Keyer1", "dot", 0), -5);
    EXPECT_EQ(IniDoc_GetInt(doc, "Keyer1", "Late", 0), 1);            // a repeated section still counts
    EXPECT_EQ(IniDoc_GetInt(doc, "Keyer1", "missing", 42), 42);
    EXPECT_EQ(IniDoc_GetInt(doc, "Other", "WordsPerMinute", 0), 9);
}

TEST(IniParse, IntegerValues)
{
    struct Case {
        const char *value;
        int expected;
    } cases[] = {
        {"12", 12},   {"-12", -12},  {"+7", 7},          {"abc", 0},
        {"12abc", 12}, {"", 0},      {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
    };
    for (const Case &c : cases) {
        IniDocument doc = Parse(std::string("[s]\nk=") + c.value + "\n");
        EXPECT_EQ(IniDoc_GetInt(doc, "s", "k", 5), c.expected) << c.value;
    }
}

TEST(IniParse, TextValuesKeepTrailingBlanksAndAreCut)
{
    IniDocument doc = Parse("[s]\nm=PARIS \nlong=abcdefghij\n");
    char buf[16];
    IniDoc_GetString(doc, "s", "m", "", buf, sizeof buf);
    EXPECT_STREQ(buf, "PARIS "); // a memory's trailing word gap matters
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    IniDoc_GetString(doc, "s", "long", "", small, 4);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], 'x');
    IniDoc_GetString(doc, "s", "none", "dflt", buf, sizeof buf);
    EXPECT_STREQ(buf, "dflt");
}

TEST(IniParse, UnreadableLinesAreCountedAndKeptVerbatim)
{
    std::string longLine = "Memory1=" + std::string(INI_LINE_MAX, 'x');
    std::string binary("bin\0ary=1", 10);
    std::string text = "no section key=1\n[ok]\nk=1\ngarbage line\n[]\n=novalue\n[broken\n" + longLine + "\nk2=2\n" +
                       binary + "\n";
    IniDocument doc = Parse(text);
    EXPECT_EQ(doc.badLines, 7); // the key before any section counts too
    EXPECT_EQ(doc.longLines, 1);
    EXPECT_EQ(IniDoc_GetInt(doc, "ok", "k2", 0), 2);
    EXPECT_FALSE(IniDoc_HasKey(doc, "ok", "Memory1")); // an over-long line is never read
    IniDoc_Set(&doc, "ok", "k", "5");
    IniDoc_Set(&doc, "ok", "new", "6");
    // A save changes only what it sets; every line it cannot read stays where it was.
    EXPECT_EQ(Ini_Format(doc), "no section key=1\n[ok]\nk=5\ngarbage line\n[]\n=novalue\n[broken\n" + longLine +
                                   "\nk2=2\nnew=6\n" + binary + "\n");
}

TEST(IniParse, ValuesAreByteExact)
{
    struct Case {
        const char *line, *value;
    } cases[] = {
        {"m=  CQ CQ de DL0XYZ", "  CQ CQ de DL0XYZ"}, // a memory's leading word gap
        {"m = x", "x"},                               // "key = value" by hand: one blank each side separates
        {"m =  x", " x"},
        {"m=  x", "  x"},
        {"m=\tTab", "\tTab"},
        {"m=a=b;c #d", "a=b;c #d"},
        {"m=trailing  ", "trailing  "},
        {"m=\xC4\xD6 \xE2\x82\xAC", "\xC4\xD6 \xE2\x82\xAC"}, // Latin-1 and UTF-8 bytes
        {"m=", ""},
    };
    for (const Case &c : cases) {
        IniDocument doc = Parse(std::string("[s]\n") + c.line + "\n");
        char buf[64];
        IniDoc_GetString(doc, "s", "m", "dflt", buf, sizeof buf);
        EXPECT_STREQ(buf, c.value) << c.line;
        std::string again = Ini_Format(doc);
        EXPECT_EQ(again, std::string("[s]\n") + c.line + "\n") << c.line;
    }
    EXPECT_EQ(IniDoc_GetInt(Parse("[s]\nk=  -12\n"), "s", "k", 0), -12); // numbers skip the blanks
}

TEST(IniParse, SetCutsAValueToALineTheNextLoadReads)
{
    // "Memory1=" leaves this much room on a line the reader still reads.
    const size_t room = INI_LINE_MAX - 8;
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char *file; // Set replaces a key already there, or adds one
        std::string value, stored;
    } cases[] = {
        {"[s]\n", std::string(room, 'x'), std::string(room, 'x')},
        {"[s]\n", std::string(room + 1, 'x'), std::string(room, 'x')},
        {"[s]\n", std::string(5000, 'x'), std::string(room, 'x')},
        {"[s]\nMemory1=CQ\n", std::string(5000, 'x'), std::string(room, 'x')},
        // A UTF-8 character across the limit goes whole.
        {"[s]\n", std::string(room - 1, 'x') + euro + "yy", std::string(room - 1, 'x')},
        {"[s]\n", std::string(room - 3, 'x') + euro + "yy", std::string(room - 3, 'x') + euro},
    };
    // Compared by length first: a failure does not print 4 KB of text.
    auto value = [](const IniDocument &doc) {
        std::string buf(INI_LINE_MAX + 1, '\0');
        IniDoc_GetString(doc, "s", "Memory1", "lost", buf.data(), buf.size());
        return std::string(buf.c_str());
    };
    for (const Case &c : cases) {
        IniDocument doc = Parse(c.file);
        IniDoc_Set(&doc, "s", "Memory1", c.value.c_str());
        const std::string now = value(doc);
        EXPECT_EQ(now.size(), c.stored.size()) << c.file << " " << c.value.size();
        EXPECT_TRUE(now == c.stored) << c.file << " " << c.value.size();
        // The saved line is read back at the next load, not kept as unreadable.
        IniDocument again = Parse(Ini_Format(doc));
        EXPECT_EQ(again.badLines, 0) << c.file << " " << c.value.size();
        EXPECT_TRUE(value(again) == c.stored) << c.file << " " << c.value.size();
    }
}

TEST(IniParse, FormatKeepsCommentsAndForeignKeys)
{
    IniDocument doc = Parse("; top\n[A]\nx=1\n; note\n\n[B]\ny=2\n");
    IniDoc_Set(&doc, "A", "z", "3");
    IniDoc_Set(&doc, "a", "X", "9");   // replaces x in place
    IniDoc_Set(&doc, "C", "w", "line1\nline2");
    EXPECT_EQ(Ini_Format(doc), "; top\n[A]\nx=9\nz=3\n; note\n\n[B]\ny=2\n[C]\nw=line1 line2\n");
}

TEST(IniFile, UpdateRewritesAtomicallyAndKeepsOtherSections)
{
    std::string dir = TempDir();
    std::string path = dir + "/t.ini";
    { std::ofstream(path) << "[Keyer2]\nMorseKeyType=1\n"; }
    chmod(path.c_str(), 0600);
    EXPECT_EQ(IniWriteInt(path.c_str(), "Keyer1", "TxHangTime_ms", -300), 1);
    EXPECT_EQ(IniReadInt(path.c_str(), "Keyer1", "TxHangTime_ms", 0), -300);
    EXPECT_EQ(IniReadInt(path.c_str(), "Keyer2", "MorseKeyType", 0), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the user's permissions are kept
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(path), "[Keyer2]\nMorseKeyType=1\n[Keyer1]\nTxHangTime_ms=-300\n");
}

TEST(IniFile, UnreadableFileIsNeverReplaced)
{
    std::string dir = TempDir();
    std::string path = dir + "/t.ini";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0); // exists but cannot be read as a file
    IniDocument doc;
    char err[INI_ERROR_SIZE];
    EXPECT_EQ(Ini_Load(path.c_str(), &doc, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("t.ini"), std::string::npos);
    EXPECT_EQ(IniWriteString(path.c_str(), "s", "k", "v"), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(IniFile, MissingFileIsEmptyNotAnError)
{
    IniDocument doc;
    char err[INI_ERROR_SIZE] = "";
    EXPECT_EQ(Ini_Load("/nonexistent-dalvenor/x.ini", &doc, err, sizeof err), 0);
    EXPECT_EQ(IniDoc_GetInt(doc, "s", "k", 7), 7);
}

} // namespace

namespace {

TEST(IniParse, LineEndsAndByteOrderMark)
{
    std::string dir = TempDir();
    std::string path = dir + "/bom.ini";
    { std::ofstream(path) << "\xEF\xBB\xBF[Keyer1]\r\nk=v\r\r\n"; }
    IniDocument doc;
    char err[INI_ERROR_SIZE];
    ASSERT_EQ(Ini_Load(path.c_str(), &doc, err, sizeof err), 1);
    char buf[8];
    IniDoc_GetString(doc, "Keyer1", "k", "", buf, sizeof buf);
    EXPECT_STREQ(buf, "v"); // stable: a save does not change it again
    EXPECT_EQ(doc.badLines, 0);
    EXPECT_EQ(Ini_Format(doc), "[Keyer1]\nk=v\n");
}

} // namespace
