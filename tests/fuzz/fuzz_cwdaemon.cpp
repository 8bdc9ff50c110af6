// Fuzz target for the logger port's datagram handler. The input is cut into
// datagrams at 0xFF bytes; each is handled as the port's thread would.
// Invariants:
//   - the speed stays within 4..60 wpm, the weight within 25..75 %, the PTT
//     delay within 0..50 ms (from 25), the tone 0 or within 50..3000 Hz;
//   - nothing queued holds a byte below 0x20 or 0x7F, and speed bytes come
//     only as the +/- steps and their reset;
//   - a reply is terminated inside its buffer;
//   - the keying and PTT lines are never touched.
#include <cstdint>
#include <cstring>

#include "audio/audio_settings.h"
#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "net/cwdaemon.h"

#include "fuzz_require.h"
#include "../keyer/sender_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SenderFixture_Reset();
    g_KeyerConfig.TxDelayTime_ms = 25;
    g_AudioSettings.AudioSidetone_Hz = 650;
    CwdaemonState st;
    Cwdaemon_InitState(&st);
    const uint32_t lines_before = PortSignals.load();
    size_t i = 0;
    while (i <= size) {
        size_t start = i;
        while (i < size && data[i] != 0xFF)
            ++i;
        Cwdaemon_Handle(&st, data + start, (int)(i - start), 0);
        ++i;
        char reply[CWDAEMON_REPLY_MAX];
        const int n = Cwdaemon_TakeReply(&st, reply, sizeof reply);
        Require(n >= 0 && n < (int)sizeof reply, "n >= 0 && n < (int)sizeof reply");
        Require(n == 0 || reply[n] == '\0', "n == 0 || reply[n] == '\0'");
        const int wpm = PaddleKeyer_Wpm();
        Require(wpm >= 4 && wpm <= 60, "wpm >= 4 && wpm <= 60");
        const int w = g_KeyerConfig.Weight.load();
        Require(w >= 25 && w <= 75, "w >= 25 && w <= 75");
        const int d = g_KeyerConfig.TxDelayTime_ms.load();
        Require(d >= 0 && d <= 50, "d >= 0 && d <= 50");
        const int tone = g_AudioSettings.AudioSidetone_Hz.load();
        Require(tone == 0 || (tone >= 50 && tone <= 3000), "tone == 0 || (tone >= 50 && tone <= 3000)");
        for (int c; (c = TextSender_Take()) >= 0;)
            Require((c >= 0x20 && c < 0x7F) || c == TEXTQ_FASTER || c == TEXTQ_SLOWER || c == TEXTQ_WPM_RESET, "(c >= 0x20 && c < 0x7F) || c == TEXTQ_FASTER || c == TEXTQ_SLOWER || c == TEXTQ_WPM_RESET");
    }
    Require(PortSignals.load() == lines_before, "PortSignals.load() == lines_before");
    return 0;
}
