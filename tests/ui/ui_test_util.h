// Shared pieces of the window tests: one QApplication for the whole program
// (offscreen platform), a fixture that runs the frame's start-up in a fresh
// settings folder and creates the main window, and a controller for a
// simulated serial port.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/frame.h"
#include "app/settings.h"
#include "keyer/keyer_thread.h"
#include "ui/main_window.h"
#include "util/debuglog.h"

namespace uitest {

inline QApplication *App()
{
    static int argc = 1;
    static char name[] = "test_ui";
    static char *argv[] = {name, nullptr};
    static QApplication *app = nullptr;
    if (!app) {
        // No window ever shows up on a desktop the tests run on.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = new QApplication(argc, argv);
        setlocale(LC_NUMERIC, "C");
    }
    return app;
}

inline std::string MakeTempDir(const char *tag)
{
    // Under /tmp: simulated ports are Unix sockets, whose paths must stay short.
    std::string t = std::string("/tmp/dalvenor-ui-") + tag + "-XXXXXX";
    std::string buf = t;
    char *d = mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

// Collects the history's fragments: text with background and text colour.
struct Fragment {
    QString text;
    QColor background, foreground;
};
inline std::vector<Fragment> HistoryFragments(QTextEdit *e)
{
    std::vector<Fragment> out;
    for (QTextBlock b = e->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QTextFragment f = it.fragment();
            out.push_back({f.text(), f.charFormat().background().color(), f.charFormat().foreground().color()});
        }
    return out;
}
inline const Fragment *FindFragment(const std::vector<Fragment> &all, const char *needle)
{
    for (const Fragment &f : all)
        if (f.text.contains(QString::fromLatin1(needle)))
            return &f;
    return nullptr;
}

// A controller connected to a running keyer's simulated port.
class SimController {
public:
    bool Connect(const std::string &path, int timeout_ms = 3000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (connect(fd_, (sockaddr *)&a, sizeof a) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Send(const char *line)
    {
        std::string l = std::string(line) + "\n";
        ASSERT_EQ(write(fd_, l.data(), l.size()), (ssize_t)l.size());
    }
    // Everything the program sent since the last call.
    std::string Drain()
    {
        std::string all;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            all.append(buf, (size_t)n);
        }
        return all;
    }
    ~SimController()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};

// Runs the frame's start-up with a settings file of the given text (keys
// under [Keyer1] and friends) and creates the window.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    void TearDown() override { CloseWindow(); }

    void Open(const std::string &ini = "", bool show = true)
    {
        dir_ = MakeTempDir("win");
        ASSERT_FALSE(dir_.empty());
        std::string text = ini;
        if (text.find("AudioOutputDevice") == std::string::npos)
            text = "[Keyer1]\nAudioOutputDevice=None\nAudioInputDevice=None\n" + text;
        std::ofstream(dir_ + "/Dalvenor.ini") << text;
        Start(show);
    }
    // The frame's start-up and the window on the settings folder as it is.
    void Start(bool show = true)
    {
        FrameOptions opt;
        opt.headless = 0;
        opt.configDir = dir_.c_str();
        ASSERT_EQ(Frame_Create(opt), 1);
        form_ = new TKeyerMainForm;
        form_->FormCreate();
        if (show) {
            form_->show();
            form_->activateWindow();
            QApplication::setActiveWindow(form_);
        }
        QApplication::processEvents();
    }
    void CloseWindow()
    {
        if (!form_)
            return;
        form_->FormClose();
        delete form_;
        form_ = nullptr;
        QApplication::processEvents();
    }
    // n periodic updates, with the event loop run in between.
    void Tick(int n = 1, int sleep_ms = 0)
    {
        for (int i = 0; i < n; ++i) {
            QApplication::processEvents();
            form_->Timer1Timer();
            if (sleep_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        }
    }
    // Ticks until pred holds (at most timeout_ms); returns whether it did.
    bool TickUntil(const std::function<bool()> &pred, int timeout_ms = 3000)
    {
        for (int t = 0; t < timeout_ms; t += 20) {
            Tick(1, 20);
            if (pred())
                return true;
        }
        return false;
    }
    QString History() const { return form_->History()->toPlainText(); }
    std::string Ini() const
    {
        std::ifstream f(dir_ + "/Dalvenor.ini");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::string dir_;
    TKeyerMainForm *form_ = nullptr;
};

} // namespace uitest
