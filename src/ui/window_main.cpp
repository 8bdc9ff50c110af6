// The window's entry; see window_main.h.
#include "ui/window_main.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/settings.h"
#include "ui/app_icon.h"
#include "ui/main_window.h"

int Window_DisplayAvailable()
{
    const char *x = getenv("DISPLAY");
    const char *w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT close the window the orderly way (keying
// and PTT off, settings saved): the handler only writes a byte that the event
// loop reads.
static int s_signalPipe[2] = {-1, -1};

static void OnStopSignal(int)
{
    char b = 1;
    ssize_t r = write(s_signalPipe[1], &b, 1);
    (void)r;
}

static void InstallStopSignals()
{
    if (pipe(s_signalPipe) != 0)
        return;
    for (int fd : s_signalPipe)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(s_signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Window_Run(int argc, char **argv, const FrameOptions &opt)
{
    QApplication app(argc, argv);
    // The toolkit took the user's locale; numbers are always written with ".".
    setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Dalvenor"));
    QApplication::setWindowIcon(AppIcon_Icon());
    FrameOptions o = opt;
    o.headless = 0;
    MainForm_SetCommandLine(o.commandLine);
    const int rc = Frame_Create(o);
    if (rc == 0) {
        QMessageBox::warning(nullptr, QStringLiteral("Dalvenor"), QStringLiteral(FRAME_REFUSAL_TEXT), QMessageBox::Ok);
        return 3;
    }
    if (rc < 0)
        return 1;
    int status;
    {
        TKeyerMainForm form;
        form.FormCreate();
        InstallStopSignals();
        QSocketNotifier stop(s_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &form, [&form] {
            char b[16];
            ssize_t r = read(s_signalPipe[0], b, sizeof b);
            (void)r;
            form.close();
        });
        form.show();
        status = app.exec();
        form.FormClose(); // already done by the close event unless the loop ended otherwise
    }
    return status == 0 ? 0 : status;
}
