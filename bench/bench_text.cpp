// Sending text, figures run by hand: (1) PARIS length with weight and
// Farnsworth at 5..60 wpm through the memory sender at the 2 ms tick, error
// against 50 dots of the speed; (2) a text datagram on the logger port to the
// moment the keyer's queue holds it (p50/p99/max over many datagrams; the
// first key-down follows at the keyer's next tick); (3) abort to key-up in
// keyer ticks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "net/cwdaemon.h"
#include "platform/net_socket.h"

static long long ParisUs()
{
    TextSender_Append("PARIS ", 6, TEXTQ_SRC_KEYBOARD);
    long long t = 0, first = -1;
    while (MemorySender_Busy() && t < 120000000) {
        MemorySender_Step(2000);
        if (g_MemorySender.KeyDown && first < 0)
            first = t;
        t += 2000;
    }
    return t - 2000 - first; // the step that ended the text was at t - 2000
}

int main()
{
    PaddleKeyer_Init(48);
    printf("PARIS length, error against 50 dots of the speed (2 ms tick):\n");
    double worst = 0;
    const int weights[] = {25, 50, 75};
    for (int wpm : {5, 10, 15, 20, 25, 30, 40, 50, 60})
        for (int weight : weights)
            for (int farns : {0, wpm + 5, wpm * 2}) {
                PaddleKeyer_SetWpm(wpm);
                g_KeyerConfig.Weight = weight;
                g_KeyerConfig.FarnsworthWpm = farns > 60 ? 0 : farns;
                const double want = 50.0 * 1200000.0 / wpm;
                const double err = 100.0 * (ParisUs() - want) / want;
                worst = std::max(worst, std::fabs(err));
                if (weight == 50 || farns == 0)
                    printf("  %2d wpm weight %2d farnsworth %2d: %+.3f %%\n", wpm, weight, farns > 60 ? 0 : farns, err);
            }
    printf("  worst of all %d cases: %.3f %%\n", 9 * 3 * 3, worst);
    g_KeyerConfig.Weight = 50;
    g_KeyerConfig.FarnsworthWpm = 0;

    // (2) datagram -> queued, through the port's own thread on 127.0.0.1.
    g_CwdaemonSettings.CwdaemonPort = 26789;
    Cwdaemon_Service();
    for (int i = 0; i < 200 && Cwdaemon_ListeningPort() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint8_t lo[4] = {127, 0, 0, 1};
    int s = NetSock_OpenUdp();
    NetSock_Bind(s, lo, 0);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
        MemorySender_Stop();
        const auto t0 = std::chrono::steady_clock::now();
        NetSock_SendTo(s, "e", 1, lo, 26789);
        while (TextSender_Queued() == 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100)) {
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    printf("datagram to queued: p50 %.0f us, p99 %.0f us, max %.0f us (%zu datagrams); first key-down at the next "
           "2 ms tick\n", us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size());
    NetSock_Close(s);
    Cwdaemon_Stop();

    // (3) abort -> key-up, in ticks.
    int worst_ticks = 0;
    for (int k = 1; k < 200; ++k) {
        MemorySender_Stop();
        TextSender_Append("TTTTTT", 6, TEXTQ_SRC_LOGGER);
        for (int i = 0; i < k; ++i)
            MemorySender_Step(2000);
        TextSender_Abort();
        int ticks = 0;
        do {
            MemorySender_Step(2000);
            ++ticks;
        } while (g_MemorySender.KeyDown && ticks < 1000);
        worst_ticks = std::max(worst_ticks, ticks);
    }
    printf("abort to key-up: at most %d keyer tick(s) over 199 abort moments\n", worst_ticks);
    return 0;
}
