// Shared by the tests of text sending: the keyer's senders idle, the queue
// empty, 25 wpm, plain shape, not paused.
#pragma once
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"

static inline void SenderFixture_Reset()
{
    MemorySender_Stop();
    TextSender_Reset();
    PaddleKeyer_Init(48);
    PaddleKeyer_SetWpm(25);
    g_PaddleKeyer.Paused = 0;
    g_KeyerConfig.Weight = 50;
    g_KeyerConfig.FarnsworthWpm = 0;
    g_KeyerConfig.TuneLimit_s = 10;
}
