// The window's 100 ms tick (Timer1Timer), run by hand:
//  - BM_WindowTick: the tick's own work while the keyer keys (dot paddle held
//    on a simulated keyer port, the radio port simulated too, decoder output
//    on) and the 'Debug' tab receives 100 lines per second (10 per tick), with
//    the history at its 500-line limit, so every tick also trims it;
//  - BM_WindowTickAndPaint: the same plus the event loop's pass after it, in
//    which the offscreen window repaints what the tick changed;
//  - BM_WindowTickPaced, BM_WindowTickAndPaintPaced: the same two on the real
//    100 ms grid for 20 s each, so each tick takes what 100 ms of keying,
//    decoding and scope recording bring (the back-to-back runs above see
//    only a few milliseconds of it).
// Each reports its slowest tick as max_us.
// Run under the offscreen platform:
//    QT_QPA_PLATFORM=offscreen build/bench/bench_window_tick
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QTextEdit>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/frame.h"
#include "keyer/keyer_thread.h"
#include "net/net_settings.h"
#include "ui/main_window.h"
#include "util/debuglog.h"

#define LINES_PER_TICK 10 // 100 lines per second at 10 ticks per second
#define TICK_MS 100
// The keyer ignores a contact closed for more than 5 s: a paced run lets the
// paddle go for one tick every 4 s.
#define REPRESS_TICKS 40

static TKeyerMainForm *s_form = nullptr;
static int s_keyerFd = -1;

static int ConnectSim(const std::string &path)
{
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

static void Send(int fd, const char *line)
{
    ssize_t r = write(fd, line, strlen(line));
    (void)r;
}

static void SetUpWindow()
{
    if (s_form)
        return;
    static int argc = 1;
    static char name[] = "bench_window_tick";
    static char *argv[] = {name, nullptr};
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);
    setlocale(LC_NUMERIC, "C");
    char tmpl[] = "/tmp/dalvenor-bench-XXXXXX";
    static std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/Dalvenor.ini") << "[Keyer1]\nKeyerPortDevice=sim:" << dir << "/k\nRadioPortDevice=sim:" << dir
                                         << "/r\nComPort_IN=1\nRadioControlAndKeyingPort=2\nLaunchOnStart=1\n"
                                            "AudioOutputDevice=None\nAudioInputDevice=None\nWordsPerMinute=25\n"
                                            "[Network1]\nDiagnosticFlags=1\n";
    FrameOptions opt;
    opt.headless = 0;
    opt.configDir = dir.c_str();
    if (Frame_Create(opt) != 1) {
        fprintf(stderr, "start-up failed\n");
        exit(1);
    }
    s_form = new TKeyerMainForm;
    s_form->FormCreate();
    s_form->show();
    // The benchmark calls the tick itself: the window's own 100 ms timer
    // would run it a second time inside processEvents.
    s_form->Timer1->stop();
    s_form->Timer1Timer(); // starts the keyer
    s_keyerFd = ConnectSim(dir + "/k");
    // The radio port's controller only has to exist; its reports are read
    // by nobody (the socket buffer holds the run's few thousand lines).
    static int radio = ConnectSim(dir + "/r");
    (void)radio;
    Send(s_keyerFd, "CTS 1\nDSR 1\n");
    usleep(200000);
    Send(s_keyerFd, "CTS 0\n"); // dot paddle held: dots for the whole run
    s_form->ShowTab(s_form->TS_Debug);
    for (int i = 0; i < 60; ++i) { // the history at its limit
        for (int l = 0; l < LINES_PER_TICK; ++l)
            DebugPrint(DBG_INFO | DBG_TIME, "Filling line %d of the history, %d", i, l);
        s_form->Timer1Timer();
        QApplication::processEvents();
    }
}

static void Run(benchmark::State &state, bool paint, bool paced)
{
    using Clock = std::chrono::steady_clock;
    SetUpWindow();
    long n = 0;
    double max_us = 0;
    Clock::time_point next = Clock::now();
    for (auto _ : state) {
        state.PauseTiming();
        if (paced) {
            if (n % REPRESS_TICKS == 0)
                Send(s_keyerFd, "CTS 1\n");
            else if (n % REPRESS_TICKS == 1)
                Send(s_keyerFd, "CTS 0\n");
            next += std::chrono::milliseconds(TICK_MS);
            std::this_thread::sleep_until(next);
        }
        for (int l = 0; l < LINES_PER_TICK; ++l)
            DebugPrint(DBG_INFO | DBG_TIME, "Network status line %ld: connected, latency 42 ms, %d bytes", n, l);
        ++n;
        if (!paint)
            QApplication::processEvents();
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        s_form->Timer1Timer();
        if (paint)
            QApplication::processEvents();
        max_us = std::max(max_us, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Send(s_keyerFd, "CTS 0\n");
    state.counters["max_us"] = max_us;
    state.counters["history_lines"] = s_form->History()->document()->blockCount();
    state.counters["keyer_running"] = KeyerThread_IsRunning();
    state.counters["lost_lines"] = DebugLog_LostCount();
}

static void BM_WindowTick(benchmark::State &state) { Run(state, false, false); }
static void BM_WindowTickAndPaint(benchmark::State &state) { Run(state, true, false); }
static void BM_WindowTickPaced(benchmark::State &state) { Run(state, false, true); }
static void BM_WindowTickAndPaintPaced(benchmark::State &state) { Run(state, true, true); }
BENCHMARK(BM_WindowTick)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_WindowTickAndPaint)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_WindowTickPaced)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_WindowTickAndPaintPaced)->Unit(benchmark::kMicrosecond)->Iterations(200);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (s_form) {
        Send(s_keyerFd, "CTS 1\n");
        s_form->FormClose();
    }
    benchmark::Shutdown();
    return 0;
}
