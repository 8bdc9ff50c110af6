// Help links: the topic table, file URLs, the local-or-online manual, the
// browser launch with the command kept, the server-pages link.
#include <QElapsedTimer>
#include <QFile>
#include <set>
#include <sys/stat.h>

#include "net/net_settings.h"
#include "ui/help.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

// The table has no length: it ends at the first entry whose topic is not positive, so a topic
// number of 0 or below in the middle would hide all entries after it from this walk.
TEST(Help, TopicTableHasUniqueNumbersAndEveryTopicOfTheMenus)
{
    std::set<int> seen;
    // insert() returns false in .second for a number already in the set, which is how a duplicate
    // topic shows. The strict length limits leave room for the terminating zero.
    for (const HelpTopic *t = HelpTopicTable; t->topic > 0; ++t) {
        EXPECT_TRUE(seen.insert(t->topic).second) << t->topic;
        EXPECT_LT(strlen(t->file), (size_t)HELP_FILE_SIZE);
        EXPECT_LT(strlen(t->anchor), (size_t)HELP_ANCHOR_SIZE);
    }
    // The check goes one way: a number listed here must be in the table, while additional topics
    // in the table pass.
    for (int topic : {100, 110, 120, 130, 140, 150, 152, 154, 156, 157, 158, 160, 161, 162, 170, 175, 180, 190, 200, 210})
        EXPECT_TRUE(seen.count(topic)) << topic;
}

TEST(Help, FileUrls)
{
    // Backslashes become slashes and a drive letter gets a third slash in front. Reserved and
    // non-ASCII characters are escaped byte by byte, so the two UTF-8 bytes C3 A4 give %C3%A4.
    // Text that is already a URL comes back unchanged, and so does "a:", which has a colon but no
    // path after it.
    struct Case {
        const char *path, *url;
    } cases[] = {
        {"/usr/share/dalvenor/manual/Dalvenor.htm", "file:///usr/share/dalvenor/manual/Dalvenor.htm"},
        {"C:\\Program Files\\Dalvenor\\manual\\Dalvenor.htm", "file:///C:/Program%20Files/Dalvenor/manual/Dalvenor.htm"},
        {"/home/a b/#x?y=1&z%.htm", "file:///home/a%20b/%23x%3Fy%3D1%26z%25.htm"},
        {"/tmp/m\xc3\xa4nual/x.htm", "file:///tmp/m%C3%A4nual/x.htm"},
        {"http://example.org/manual/", "http://example.org/manual/"},
        {"file:///already", "file:///already"},
        {"a:", "a:"},
    };
    for (const Case &c : cases) {
        char out[BROWSER_URL_SIZE];
        Browser_FileUrl(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.url) << c.path;
    }
    // The full URL would take 24 characters. A buffer of 12 must hold the first 11 and the
    // terminating zero.
    char small[12];
    Browser_FileUrl("/a/very/long/path", small, sizeof small);
    EXPECT_EQ(strlen(small), 11u);
}

// Stands a shell script in for the browser: it writes its arguments to a log, one per line, so a
// test can see exactly how the command line was split.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        dir_ = MakeTempDir("help");
        log_ = dir_ + "/launched";
        script_ = dir_ + "/browser.sh";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it is made executable and run.
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log_ << "\n";
        chmod(script_.c_str(), 0755);
        Browser_Reset();
    }
    void TearDown() override { unsetenv("BROWSER"); }
    // Polls because the browser runs as a separate process. A log without a final newline counts
    // as unfinished, and after 5 seconds the result is empty. The log is not cleared here, so a
    // second launch in one test could read the text of the first.
    std::string Launched()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            std::ifstream f(log_);
            std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (!s.empty() && s.back() == '\n')
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    std::string dir_, log_, script_;
};

TEST_F(BrowserTest, TopicOpensTheLocalManualAtItsAnchorAndKeepsTheCommand)
{
    std::string manual = dir_ + "/my manual";
    mkdir(manual.c_str(), 0755);
    // BROWSER is a list separated by colons. Its first program does not exist, so the launch has
    // to move on to the script.
    setenv("BROWSER", ("/nonexistent/browser:" + script_).c_str(), 1);
    Help_Init(0, manual.c_str(), "https://example.org/manual/", HelpTopicTable);
    EXPECT_EQ(std::string(Help_Base()), manual + "/"); // a local folder is preferred
    EXPECT_EQ(Help_ShowTopic(156), 1);
    // The blank in the folder name arrives as %20, and the anchor comes from the table entry of
    // topic 156.
    std::string url = "file://" + dir_ + "/my%20manual/Dalvenor.htm#network_users";
    EXPECT_EQ(Launched(), url + "\n");
    EXPECT_EQ(std::string(Browser_LastCommand()), script_ + " \"" + url + "\"");
    EXPECT_EQ(Help_ShowTopic(999), 0); // unknown topic: nothing
}

TEST_F(BrowserTest, WithoutTheFolderTheOnlineManualIsOpenedAsItIs)
{
    // The script must receive the option and the URL as two arguments, with the URL in the place
    // of %s.
    setenv("BROWSER", (script_ + " --new-tab %s").c_str(), 1);
    Help_Init(0, (dir_ + "/missing").c_str(), "https://example.org/manual", HelpTopicTable);
    // The base gets the slash that the given address lacks, so a file name can be appended
    // directly.
    EXPECT_STREQ(Help_Base(), "https://example.org/manual/");
    EXPECT_EQ(Help_ShowTopic(100), 1);
    EXPECT_EQ(Launched(), "--new-tab\nhttps://example.org/manual/Dalvenor.htm\n");
}

TEST_F(BrowserTest, ServerPagesLinkPerRole)
{
    NetSettings &n = g_NetSettings;
    snprintf(n.UserName, sizeof n.UserName, "Max M");
    snprintf(n.Callsign, sizeof n.Callsign, "DL0XY/P");
    char url[HELP_SERVER_URL_SIZE];
    n.Functionality = NET_OFF;
    EXPECT_EQ(Help_ServerPagesUrl(url, sizeof url), 0);
    n.Functionality = NET_CLIENT;
    snprintf(n.RemoteServerIP, sizeof n.RemoteServerIP, "radio.example:7355");
    ASSERT_EQ(Help_ServerPagesUrl(url, sizeof url), 1);
    EXPECT_STREQ(url, "http://radio.example:7355/?user=Max%20M&call=DL0XY%2FP");
    n.Functionality = NET_SERVER;
    n.ListeningPort = 7400;
    ASSERT_EQ(Help_ServerPagesUrl(url, sizeof url), 1);
    EXPECT_STREQ(url, "http://127.0.0.1:7400/?user=Max%20M&call=DL0XY%2FP");
    setenv("BROWSER", script_.c_str(), 1);
    Help_OpenServerPages();
    EXPECT_EQ(Launched(), std::string(url) + "\n");
    // The listening page: the same address and query, its path before the query.
    ASSERT_EQ(Help_ListenPageUrl(url, sizeof url), 1);
    EXPECT_STREQ(url, "http://127.0.0.1:7400/Listen.htm?user=Max%20M&call=DL0XY%2FP");
    n.Functionality = NET_OFF;
    EXPECT_EQ(Help_ListenPageUrl(url, sizeof url), 0);
    n.UserName[0] = n.Callsign[0] = '\0';
    // No user name of its own: never "?user=&call=", which the pages refuse.
    struct Case {
        int role;
        const char *accept, *url;
    } cases[] = {
        {NET_SERVER, " Redozo:7,Max:0", "http://127.0.0.1:7400/?user=Redozo"},
        {NET_SERVER, "Anna Lee", "http://127.0.0.1:7400/?user=Anna%20Lee"},
        {NET_SERVER, "", nullptr},
        {NET_CLIENT, "Redozo:7", nullptr},
    };
    for (const Case &c : cases) {
        n.Functionality = c.role;
        snprintf(n.AcceptUsers, sizeof n.AcceptUsers, "%s", c.accept);
        const int got = Help_ServerPagesUrl(url, sizeof url);
        EXPECT_EQ(got, c.url ? 1 : 0) << c.accept;
        if (c.url && got) {
            EXPECT_STREQ(url, c.url) << c.accept;
        }
    }
    n.Functionality = NET_OFF;
    snprintf(n.AcceptUsers, sizeof n.AcceptUsers, "Max:0,Redozo:7");
}

} // namespace
