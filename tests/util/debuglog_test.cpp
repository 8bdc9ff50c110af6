// Message ring (many writers, one reader) and run log: nothing lost while the
// ring has room, the newest lines kept when it overflows, never a torn line,
// the line formats, the run log's line cap and its command-line switch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/debuglog.h"

namespace {

// Drives the process-wide message ring and run log through their C-style calls and checks what
// comes out. Ring tests post lines with DebugPrint, from one thread or several, and read them back
// with DebugLog_Take, mostly through Drain, comparing text, flags and DebugLog_LostCount. Run log
// tests open a file in a temporary folder, write with RunLogPrint or with DebugPrint plus
// DBG_RUNLOG, and reread the file from disk. Both logs keep state between tests, so one fixture
// empties the ring first and the other sets the utility state before a test and closes the log
// after it.
const char kTimePrefix[] = "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9] ";
// Eight characters of clock, a dot, one digit and the closing space: 8 + 1 + 1 + 1 = 11. It must
// change together with kTimePrefix, because the tests cut the prefix off by length.
const size_t kTimePrefixLength = 11; // "hh:mm:ss.s "

// Takes whatever the ring holds, so every test starts from an empty ring.
std::vector<std::string> Drain(std::vector<int> *flags = nullptr)
{
    std::vector<std::string> lines;
    char text[DEBUGLOG_ENTRY_SIZE];
    int f = 0;
    // A zero return means there is nothing to take and ends the loop. Flags are pushed in step
    // with the texts, so flags[k] belongs to lines[k].
    while (DebugLog_Take(text, &f)) {
        lines.emplace_back(text);
        if (flags)
            flags->push_back(f);
    }
    return lines;
}

// Seconds since midnight of an "hh:mm:ss" text.
int SecondsOfDay(const std::string &hhmmss)
{
    // Reads fixed positions 0, 3 and 6, so a longer text that starts with the time works too;
    // callers pass whole log lines. "01:02:03" gives 3600 + 120 + 3 = 3723.
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 +
           std::stoi(hhmmss.substr(6, 2));
}

// The time in a prefix is UTC "now", give or take a busy machine's delay.
bool IsUtcNow(const std::string &hhmmss)
{
    int now = (int)(time(nullptr) % 86400);
    // Taking the difference modulo one day keeps the check valid across midnight. With a text of
    // 23:59:58 (86398) and now at 5, the result is 86393, which the second half of the test below
    // accepts as seven seconds early.
    int diff = (SecondsOfDay(hhmmss) - now + 86400) % 86400;
    return diff <= 10 || diff >= 86400 - 10;
}

// A local time zone five hours off UTC, so a prefix taken from local time shows.
class FarTimeZone {
  public:
    FarTimeZone()
    {
        // The old value is copied into old_ before setenv runs, since changing the environment may
        // invalidate the pointer from getenv. had_ keeps an unset TZ apart from one set to an
        // empty text.
        const char *tz = getenv("TZ");
        had_ = tz != nullptr;
        if (had_)
            old_ = tz;
        // POSIX zone strings count hours west of Greenwich as positive, so "XYZ-5" lies five hours
        // east of UTC. That is far outside the ten seconds IsUtcNow tolerates.
        setenv("TZ", "XYZ-5", 1);
        tzset();
    }
    // Runs when the test's scope ends, also after a failed ASSERT returns early. The environment
    // belongs to the whole process, so later tests would otherwise inherit this zone.
    ~FarTimeZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

class DebugLogRing : public ::testing::Test {
  protected:
    void SetUp() override { Drain(); }
};

TEST_F(DebugLogRing, FourWritersLoseNothingWhileTheRingHasRoom)
{
    const int kThreads = 4, kLines = 15; // 60 lines, fewer than the ring's 64 entries
    static_assert(kThreads * kLines < DEBUGLOG_RING_SIZE, "must fit the ring");
    for (int round = 0; round < 50; ++round) { // many rounds: different interleavings
        // The loss counter is a running total that is not reset here, so the test compares it with
        // its value at the start of the round.
        uint32_t lostBefore = DebugLog_LostCount();
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t, &go] {
                // Holds the writers at a common start line until all threads exist; otherwise the
                // first could finish its 15 lines before the last is created, and little would
                // overlap.
                while (!go.load(std::memory_order_acquire)) {
                }
                for (int i = 0; i < kLines; ++i)
                    DebugPrint(DBG_INFO, "T%d L%02d", t, i);
            });
        go.store(true, std::memory_order_release);
        for (std::thread &w : writers)
            w.join();

        std::vector<std::string> lines = Drain();
        ASSERT_EQ(lines.size(), (size_t)(kThreads * kLines)) << "round " << round;
        // Next line number expected from each thread. Lines of different threads may interleave
        // freely, but within one thread they must run 0, 1, 2 and so on, so a gap, a repeat or a
        // swap shows up as a mismatch.
        int next[kThreads] = {};
        for (const std::string &s : lines) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(s.c_str(), "T%d L%d", &t, &i), 2) << s;
            // Checked before t is used as an index into next.
            ASSERT_TRUE(t >= 0 && t < kThreads) << s;
            EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or repeated, round " << round;
            next[t] = i + 1;
        }
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(next[t], kLines) << "thread " << t;
        EXPECT_EQ(DebugLog_LostCount(), lostBefore) << "round " << round;
    }
}

TEST_F(DebugLogRing, OverflowKeepsTheNewestInOrderAndCountsTheLoss)
{
    const int kPosted = DEBUGLOG_RING_SIZE + 1; // 65 lines within one drain period
    uint32_t lostBefore = DebugLog_LostCount();
    for (int i = 0; i < kPosted; ++i)
        DebugPrint(DBG_INFO, "n=%d", i);
    std::vector<std::string> lines = Drain();
    // The ring may hand back all of its entries or one fewer, so either 64 or 63 of the 65 lines
    // is accepted. The checks below are computed from the number that actually arrived.
    ASSERT_GE(lines.size(), (size_t)(DEBUGLOG_RING_SIZE - 1));
    ASSERT_LE(lines.size(), (size_t)DEBUGLOG_RING_SIZE);
    // With 64 lines received the first must be "n=1", with 63 it must be "n=2"; the last is "n=64"
    // in both cases.
    int first = kPosted - (int)lines.size(); // the newest ones, contiguous
    for (size_t k = 0; k < lines.size(); ++k)
        EXPECT_EQ(lines[k], "n=" + std::to_string(first + (int)k));
    // The counter tells the reader exactly how many lines it missed.
    EXPECT_EQ(DebugLog_LostCount() - lostBefore, (uint32_t)(kPosted - (int)lines.size()));
}

TEST_F(DebugLogRing, TimePrefixIsUtcTimeOfDay)
{
    // Must exist before the line is posted, so that a prefix built from local time would be five
    // hours out and fail IsUtcNow.
    FarTimeZone zone;
    DebugPrint(DBG_TIME | DBG_WARNING, "link %s", "up");
    std::vector<int> flags;
    std::vector<std::string> lines = Drain(&flags);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kTimePrefix + "link up$"))) << lines[0];
    EXPECT_TRUE(IsUtcNow(lines[0])) << lines[0];
    // DBG_TIME stays in the returned flags, so a reader can tell from them whether the text starts
    // with a time. The torn-line test relies on this.
    EXPECT_EQ(flags[0], DBG_TIME | DBG_WARNING);

    DebugPrint(DBG_ERROR, "no time");
    lines = Drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "no time");
}

TEST_F(DebugLogRing, TextIsCutAt509CharactersWithTheTimeIncluded)
{
    // The limit covers prefix and message together. The cases sit just below, at and above it:
    // with a time, 509 - 11 = 498 message characters still fit exactly, and a message of 600 also
    // ends up with 498.
    struct Case {
        int flags;
        size_t message;
        size_t expected; // whole text, prefix included
    } cases[] = {
        {DBG_INFO, 508, 508},
        {DBG_INFO, DEBUGLOG_TEXT_MAX, DEBUGLOG_TEXT_MAX},
        {DBG_INFO, DEBUGLOG_TEXT_MAX + 1, DEBUGLOG_TEXT_MAX},
        {DBG_INFO, 2000, DEBUGLOG_TEXT_MAX},
        {DBG_TIME | DBG_INFO, DEBUGLOG_TEXT_MAX - kTimePrefixLength, DEBUGLOG_TEXT_MAX},
        {DBG_TIME | DBG_INFO, 600, DEBUGLOG_TEXT_MAX},
    };
    for (const Case &c : cases) {
        std::string message(c.message, 'x');
        DebugPrint(c.flags, "%s", message.c_str());
        std::vector<std::string> lines = Drain();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].size(), c.expected) << "flags " << c.flags << ", message " << c.message;
        size_t prefix = (c.flags & DBG_TIME) ? kTimePrefixLength : 0;
        // Compares content as well as length, so the cut must take characters from the end of the
        // message and leave the prefix whole.
        EXPECT_EQ(lines[0].substr(prefix), message.substr(0, c.expected - prefix));
    }
}

TEST_F(DebugLogRing, FlagsComeBackWithoutTheRunLogBit)
{
    // Pairs of flags posted and flags expected back. DBG_RUNLOG directs a copy to the run log and
    // is removed; the time bit and the category are kept.
    const int cases[][2] = {
        {DBG_INFO | DBG_RUNLOG, DBG_INFO},
        {DBG_TIME | DBG_ERROR, DBG_TIME | DBG_ERROR},
        {DBG_TIME | DBG_RUNLOG | DBG_KEYER, DBG_TIME | DBG_KEYER},
        {DBG_RX, DBG_RX},
        {0x77, 0x77}, // unknown categories pass through
    };
    for (const auto &c : cases) {
        DebugPrint(c[0], "f");
        std::vector<int> flags;
        ASSERT_EQ(Drain(&flags).size(), 1u);
        EXPECT_EQ(flags[0], c[1]) << std::hex << c[0];
    }
}

TEST(DebugLogCategory, Words)
{
    // Modifier bits such as DBG_TIME do not affect the word. Zero, an unknown bit and two
    // categories combined all fall back to "info", so a caller still gets a usable word.
    const struct {
        int flags;
        const char *word;
    } cases[] = {
        {DBG_INFO, "info"},       {DBG_TX, "tx"},       {DBG_RX, "rx"},
        {DBG_WARNING | DBG_TIME, "warning"}, {DBG_ERROR, "error"}, {DBG_KEYER, "keyer"},
        {0, "info"},              {64, "info"},         {DBG_TX | DBG_RX, "info"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(DebugLog_CategoryWord(c.flags), c.word) << c.flags;
}

// FNV-1a over the text a writer formats, so a reader can tell a whole line
// from one mixed with another writer's.
uint32_t Checksum(const char *p, size_t n)
{
    uint32_t h = 2166136261u;
    // FNV-1a mixes the byte in before multiplying, and the unsigned product wraps modulo 2^32. The
    // cast to unsigned char keeps bytes above 127 from being sign-extended.
    for (size_t i = 0; i < n; ++i)
        h = (h ^ (unsigned char)p[i]) * 16777619u;
    return h;
}

TEST_F(DebugLogRing, ConcurrentWritersAndReaderNeverSeeATornLine)
{
    const int kWriters = 4;
    // Each writer has its own flags, so a text paired with the flags of another writer's entry is
    // caught too. Writer 0 alone asks for a time, which mixes prefixed and plain lines.
    const int kFlags[kWriters] = {DBG_TIME | DBG_INFO, DBG_TX, DBG_RX, DBG_WARNING};
    const size_t kChecksumText = 10; // " c%08x"
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w, &kFlags, &stop] {
            char body[DEBUGLOG_TEXT_MAX + 1];
            // Fixed, distinct seeds give each writer its own repeatable series of payload lengths;
            // varied lengths make leftovers of a longer line visible behind a shorter one.
            uint32_t rnd = 12345u + (uint32_t)w;
            for (unsigned seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
                rnd = rnd * 1103515245u + 12345u;
                // The shift leaves at most 65535, so the cast cannot turn negative and the
                // precision lies between 0 and 399. The literal below has 432 characters, so the
                // requested length is always available.
                int payload = (int)(rnd >> 16) % 400; // stays well within the 509-character cut
                int n = snprintf(body, sizeof body, "w%d s%u %.*s", w, seq, payload,
                                 "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789"
                                 "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789"
                                 "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789"
                                 "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789"
                                 "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789"
                                 "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789");
                // The checksum covers the body alone. DebugPrint adds the time prefix afterwards,
                // so the reader has to skip it before recomputing.
                DebugPrint(kFlags[w], "%s c%08x", body, Checksum(body, (size_t)n));
            }
        });

    const std::regex timeOnly(kTimePrefix);
    long received = 0, bad = 0;
    std::string firstBad;
    // Starting at -1 lets sequence number 0 pass the strictly-greater test in check.
    long lastSeq[kWriters];
    for (long &s : lastSeq)
        s = -1;
    // Judges one line by itself: flags and text must name the same writer, the checksum must match
    // the body, and the sequence number must rise. Gaps are allowed, since the ring may overflow
    // here; repeats and steps back are not.
    auto check = [&](const char *text, int flags) {
        ++received;
        std::string s(text);
        int w = -1;
        unsigned seq = 0;
        size_t prefix = (flags & DBG_TIME) ? kTimePrefixLength : 0;
        // The length test comes first because the later steps depend on it: sscanf starts behind
        // the prefix, and the subtraction for body is unsigned. The range test on w likewise
        // precedes its use as an index.
        bool ok = s.size() > prefix + kChecksumText && sscanf(s.c_str() + prefix, "w%d s%u", &w, &seq) == 2 &&
                  w >= 0 && w < kWriters && kFlags[w] == flags;
        if (ok) {
            // What remains between prefix and checksum. A timed line of 60 characters has 60 - 10
            // - 11 = 39 characters of body.
            size_t body = s.size() - kChecksumText - prefix;
            char want[16];
            snprintf(want, sizeof want, " c%08x", Checksum(s.c_str() + prefix, body));
            ok = s.compare(prefix + body, std::string::npos, want) == 0 && (long)seq > lastSeq[w];
            if (prefix)
                ok = ok && std::regex_match(s.substr(0, prefix), timeOnly);
            // A rejected line leaves lastSeq alone, so one damaged number cannot make the good
            // lines after it fail as well.
            if (ok)
                lastSeq[w] = seq;
        }
        // bad++ is evaluated for failed lines alone; the old value 0 marks the first, whose text
        // is kept for the failure message.
        if (!ok && bad++ == 0)
            firstBad = s + " (flags " + std::to_string(flags) + ")";
    };

    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        if (DebugLog_Take(text, &flags))
            check(text, flags);
        else
            std::this_thread::yield();
    }
    // The writers are stopped and joined before the final reads, so the ring receives nothing new
    // while it is being emptied.
    stop.store(true);
    for (std::thread &w : writers)
        w.join();
    while (DebugLog_Take(text, &flags))
        check(text, flags);
    // A writer that found its slot busy dropped its line after claiming it;
    // the reader gives such an entry up only after its stall time, and the
    // lines behind it must not spill into the next test.
    for (int quiet = 0; quiet < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bool any = false;
        while (DebugLog_Take(text, &flags)) {
            check(text, flags);
            any = true;
        }
        quiet = any ? 0 : quiet + 1;
    }

    EXPECT_EQ(bad, 0) << "first bad line: " << firstBad;
    // Without this, a reader that never got a line would pass with no bad ones.
    EXPECT_GT(received, 0);
}

// ---- run log ----

std::filesystem::path MakeTempDir(const char *tag)
{
    const char *base = getenv("DALVENOR_TEST_TMP");
    std::filesystem::path root = base && base[0] ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = (root / (std::string(tag) + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, null-terminated copy
    // of the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char *made = mkdtemp(buf.data());
    return made ? std::filesystem::path(made) : root;
}

std::string ReadFile(const std::filesystem::path &p)
{
    // Binary mode keeps "\r\n" as written, which Lines and the size checks rely on.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file split after each "\r\n"; a last piece without one is kept as it is.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    // Text that ends in "\r\n" yields no empty last entry: "a\r\nb\r\n" gives two lines, and so
    // does "a\r\nb". The line counts in the tests build on this.
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

class RunLog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("runlog");
        path_ = (dir_ / "debug_run_log.txt").string();
        // RunLogPrint writes nothing while the utility is not ready, so the fixture sets this for
        // the ordinary tests.
        RunLog_SetUtilityReady(1);
    }
    void TearDown() override
    {
        // The log and its ready state are global to the process; resetting both keeps a later test
        // from writing into this test's file.
        RunLog_Close();
        RunLog_SetUtilityReady(0);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(RunLog, OpenStartsAFreshFileWithTheHeader)
{
    FarTimeZone zone;
    { std::ofstream(path_) << "old run\r\n"; }
    ASSERT_EQ(RunLog_Open(path_.c_str()), 1);
    EXPECT_EQ(RunLog_IsEnabled(), 1);
    EXPECT_STREQ(RunLog_Path(), path_.c_str());
    std::string text = ReadFile(path_);
    std::smatch m;
    // regex_match must cover the whole file, so any remainder of "old run" would fail here, as
    // would a second line.
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex("^Logfile created on (\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}:\\d{2}:\\d{2}) UTC\r\n$")))
        << text;
    EXPECT_TRUE(IsUtcNow(m[4].str())) << text;
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    // One year of tolerance covers a new year starting between writing the header and reading the
    // clock.
    EXPECT_NEAR(std::stoi(m[1].str()), tm.tm_year + 1900, 1);
}

TEST_F(RunLog, LinesAreTimedAndEndInCrLf)
{
    FarTimeZone zone;
    ASSERT_EQ(RunLog_Open(path_.c_str()), 1);
    EXPECT_EQ(RunLogPrint("keyer %s, %d ms", "started", 2), 1);
    EXPECT_EQ(RunLogPrint("%s", std::string(3000, 'y').c_str()), 1);
    DebugPrint(DBG_INFO | DBG_RUNLOG, "to both %d", 7); // the message line is copied
    // A DBG_RUNLOG message also goes to the ring; taking it here leaves nothing behind for other
    // tests.
    Drain();

    std::string text = ReadFile(path_);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines = Lines(text);
    // The header, two direct lines and the copied message. The copy gets a time in the file
    // although it was posted without DBG_TIME.
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("^") + kTimePrefix + "keyer started, 2 ms$")))
        << lines[1];
    EXPECT_TRUE(IsUtcNow(lines[1])) << lines[1];
    EXPECT_EQ(lines[2].size(), (size_t)RUNLOG_LINE_MAX); // cut, prefix included
    EXPECT_EQ(lines[2].substr(kTimePrefixLength), std::string(RUNLOG_LINE_MAX - kTimePrefixLength, 'y'));
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(std::string("^") + kTimePrefix + "to both 7$"))) << lines[3];
}

TEST_F(RunLog, StopsGrowingAfter2001Lines)
{
    ASSERT_EQ(RunLog_Open(path_.c_str()), 1);
    for (int i = 1; i < RUNLOG_MAX_LINES; ++i) // the header is line 1
        ASSERT_EQ(RunLogPrint("line %d", i + 1), 1) << i;
    auto size = std::filesystem::file_size(path_);
    // The refusal must show both in the return value and on disk, hence the file size taken just
    // before.
    EXPECT_EQ(RunLogPrint("one too many"), 0);
    EXPECT_EQ(std::filesystem::file_size(path_), size);
    std::vector<std::string> lines = Lines(ReadFile(path_));
    ASSERT_EQ(lines.size(), (size_t)RUNLOG_MAX_LINES);
    EXPECT_NE(lines.back().find("line 2001"), std::string::npos);

    ASSERT_EQ(RunLog_Open(path_.c_str()), 1); // a new run starts counting again
    EXPECT_EQ(RunLogPrint("again"), 1);
    // The header plus "again": reopening also emptied the full file.
    EXPECT_EQ(Lines(ReadFile(path_)).size(), 2u);
}

TEST_F(RunLog, WritesNothingUntilTheUtilityIsReadyOrAfterClose)
{
    RunLog_SetUtilityReady(0);
    // Opening does not depend on the ready state and still writes the header; its size is the
    // baseline for the two attempts below.
    ASSERT_EQ(RunLog_Open(path_.c_str()), 1);
    auto header = std::filesystem::file_size(path_);
    EXPECT_EQ(RunLogPrint("too early"), 0);
    DebugPrint(DBG_INFO | DBG_RUNLOG, "too early");
    Drain();
    EXPECT_EQ(std::filesystem::file_size(path_), header);

    RunLog_SetUtilityReady(1);
    EXPECT_EQ(RunLogPrint("now"), 1);
    // Taken while the log is still open. The match at the end therefore also shows that closing
    // adds nothing and that the line had already reached the file.
    auto written = std::filesystem::file_size(path_);
    RunLog_Close();
    EXPECT_EQ(RunLog_IsEnabled(), 0);
    EXPECT_EQ(RunLogPrint("after close"), 0);
    EXPECT_EQ(std::filesystem::file_size(path_), written);
}

TEST_F(RunLog, OpenFailsCleanly)
{
    // The parent folder does not exist, and opening the log is expected to fail rather than create
    // it.
    std::string missing = (dir_ / "no such folder" / "debug_run_log.txt").string();
    EXPECT_EQ(RunLog_Open(missing.c_str()), 0); // the header cannot be written
    EXPECT_EQ(RunLog_IsEnabled(), 0);
    EXPECT_EQ(RunLogPrint("x"), 0);

    // The last name alone has RUNLOG_PATH_MAX characters, so the full path exceeds the limit
    // whatever the folder is called.
    std::string tooLong = dir_.string() + "/" + std::string(RUNLOG_PATH_MAX, 'p');
    EXPECT_EQ(RunLog_Open(tooLong.c_str()), 0);
    EXPECT_EQ(RunLog_IsEnabled(), 0);
}

TEST_F(RunLog, ConcurrentWritersGetWholeLines)
{
    ASSERT_EQ(RunLog_Open(path_.c_str()), 1);
    const int kThreads = 4, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                RunLogPrint("writer %d line %03d %s", t, i, "0123456789012345678901234567890123456789");
        });
    for (std::thread &t : threads)
        t.join();
    std::vector<std::string> lines = Lines(ReadFile(path_));
    // 1 header + 4 * 100 lines = 401. The count catches lost or split lines and the pattern below
    // catches mixed ones; the order of the writers is left open.
    ASSERT_EQ(lines.size(), (size_t)(1 + kThreads * kLines));
    std::regex whole(std::string("^") + kTimePrefix + "writer [0-3] line [0-9]{3} 0123456789012345678901234567890123456789$");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(RunLogSwitch, CommandLines)
{
    // Command lines and whether the switch counts as present. The word must end where the switch
    // ends: a letter, digit or underscore behind it spoils the match, a dot does not. --config
    // consumes the next argument, even one that looks like the switch.
    const struct {
        const char *line;
        int present;
    } cases[] = {
        {"prog /debug", 1},
        {"prog \\debug", 1},
        {"prog /Debug", 0},                        // exact case
        {"\"C:\\Program Files\\x.exe\" /debug", 1}, // quoted program path
        {"\"C:\\Program Files\\x.exe\"", 0},
        {"prog foo /debug", 0},                    // a plain argument ends the evaluation
        {"prog \"quoted arg\" /debug", 1},         // a quoted one does not
        {"prog /other /debug", 1},
        {"prog /debugx", 0},
        {"prog /debug1", 0},
        {"prog /debug_", 0},
        {"prog /debug.", 1},
        {"prog --debug", 1},
        {"prog --debugx", 0},
        {"prog --headless --config /tmp/d --debug", 1},
        {"prog --config /debug", 0},               // that is the config folder
        {"prog --config \"/my dir\" /debug", 1},
        {"prog --headless", 0},
        {"prog", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RunLog_SwitchPresent(c.line), c.present) << c.line;
}

} // namespace
