// Every help item of the window's Help menu, every clickable help label of the
// 'Network' tab and the double click on the accepted-users field start the
// browser ($BROWSER, a stand-in script that records its argument) with the
// local manual's file URL at the right anchor, and the manual has that anchor.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <sys/stat.h>

#include "ui/help.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

class HelpLinksTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        tmp_ = MakeTempDir("links");
        log_ = tmp_ + "/launched";
        std::string script = tmp_ + "/browser.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log_ << ".part && mv " << log_ << ".part "
                              << log_ << "\n";
        chmod(script.c_str(), 0755);
        setenv("BROWSER", script.c_str(), 1);
        Browser_Reset();
        // The manual of the source tree (the window's own choice depends on
        // where the test program lies, so the tests set it after FormCreate).
        manual_ = DALVENOR_SOURCE_DIR "/docs/manual";
    }
    void TearDown() override
    {
        unsetenv("BROWSER");
        WindowTest::TearDown();
    }
    // Runs act and returns the browser's argument ("" when none was started).
    std::string Opened(const std::function<void()> &act)
    {
        unlink(log_.c_str());
        act();
        for (int waited = 0; waited < 5000; waited += 20) {
            QApplication::processEvents();
            std::ifstream f(log_);
            std::string s;
            if (f && std::getline(f, s))
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    std::string Expected(const char *anchor) const
    {
        char buf[BROWSER_URL_SIZE];
        Browser_FileUrl((manual_ + "/Dalvenor.htm").c_str(), buf, sizeof buf);
        std::string url = buf;
        EXPECT_EQ(url.rfind("file:///", 0), 0u);
        return *anchor ? url + "#" + anchor : url;
    }
    bool ManualHasId(const char *anchor) const
    {
        std::ifstream f(manual_ + "/Dalvenor.htm");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return text.find(std::string("id=\"") + anchor + "\"") != std::string::npos;
    }
    std::string tmp_, log_, manual_;
};

TEST_F(HelpLinksTest, EveryHelpMenuItemOpensTheManualAtItsAnchor)
{
    Open();
    Help_Init(0, manual_.c_str(), "https://example.org/manual/", HelpTopicTable);
    struct Case {
        const char *item, *anchor;
    } cases[] = {
        {"MI_HelpIndex", ""},
        {"MI_Help_IOConfig", "keyer_IO_config_tab"},
        {"MI_Help_KeyerSettings", "keyer_settings_tab"},
        {"MI_Help_AudioSettings", "audio_settings_tab"},
        {"MI_Help_NetworkSettings", "network_settings_tab"},
        {"MI_Help_TimingScope", "Timing_Scope"},
        {"MI_Help_Hardware", "Circuits"},
        {"MI_Help_DebugTab", "keyer_debug_tab"},
        {"Hotkeysummary1", "hotkeys"},
    };
    for (const Case &c : cases) {
        QAction *a = form_->findChild<QAction *>(QString::fromLatin1(c.item));
        ASSERT_NE(a, nullptr) << c.item;
        EXPECT_EQ(Opened([a] { a->trigger(); }), Expected(c.anchor)) << c.item;
        if (*c.anchor) {
            EXPECT_TRUE(ManualHasId(c.anchor)) << c.anchor;
        }
    }
    // The About box shows the command line that was tried last.
    EXPECT_NE(std::string(Browser_LastCommand()).find(Expected("hotkeys")), std::string::npos);
}

// The labels of the client's and the server's fields are enabled in their role only.
TEST_F(HelpLinksTest, EveryHelpLabelOfTheNetworkTabOpensItsTopic)
{
    struct Case {
        int role;
        const char *label, *anchor;
    } cases[] = {
        {1, "Lab_NetworkFunctionality", "network_functionality"},
        {1, "Lab_NetStatus", "network_status"},
        {1, "Lab_LocalIPHelp", "local_IP_address"},
        {1, "Lab_RemoteURL", "remote_URL_and_port"},
        {1, "Lab_MyUserName", "user_name"},
        {1, "Lab_UserCallsign", "user_callsign"},
        {2, "Lab_ServerListeningPort", "listening_port"},
        {2, "Lab_AcceptedUsers", "network_users"},
    };
    for (int role : {1, 2}) {
        CloseWindow();
        Open("[Network1]\nFunctionality=" + std::to_string(role) + "\n");
        Help_Init(0, manual_.c_str(), "https://example.org/manual/", HelpTopicTable);
        form_->ShowTab(form_->TS_Network);
        QApplication::processEvents();
        for (const Case &c : cases) {
            if (c.role != role)
                continue;
            QWidget *w = form_->findChild<QWidget *>(QString::fromLatin1(c.label));
            ASSERT_NE(w, nullptr) << c.label;
            EXPECT_EQ(Opened([w] { QTest::mouseClick(w, Qt::LeftButton); }), Expected(c.anchor)) << c.label;
            EXPECT_TRUE(ManualHasId(c.anchor)) << c.anchor;
        }
    }
    QLineEdit *users = form_->findChild<QLineEdit *>(QStringLiteral("Ed_ServerAcceptUsers"));
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(Opened([users] { QTest::mouseDClick(users, Qt::LeftButton); }), Expected("network_users"));
    // Let the field lose its focus while the window is whole: its editingFinished
    // handler must not run from the window's destructor.
    users->clearFocus();
    QApplication::processEvents();
}

} // namespace
