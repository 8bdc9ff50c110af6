// The logger port's datagrams: every request, bad and oversize ones, a
// flood, the echo reply, and a real UDP round trip through the port's thread.
#include "net/cwdaemon.h"

#include "audio/audio_settings.h"
#include "keyer/keyer_config.h"
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"
#include "keyer/text_sender.h"
#include "platform/net_socket.h"

#include "../keyer/sender_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

class CwdaemonTest : public ::testing::Test {
protected:
    CwdaemonState st;
    void SetUp() override
    {
        SenderFixture_Reset();
        g_AudioSettings.AudioSidetone_Hz = 650;
        g_KeyerConfig.TxDelayTime_ms = 25;
        Cwdaemon_InitState(&st);
    }
    void TearDown() override
    {
        MemorySender_Stop();
        g_PaddleKeyer.Paused = 0;
        g_KeyerConfig.Weight = 50;
    }
    int Send(const std::string &d) { return Cwdaemon_Handle(&st, (const uint8_t *)d.data(), (int)d.size(), 0); }
    // Everything queued, as the keyer would take it.
    static std::string Drain()
    {
        std::string s;
        for (int c; (c = TextSender_Take()) >= 0;)
            s += (char)c;
        return s;
    }
};

const std::string ESC = "\x1b";

struct RequestCase {
    const char *name;
    std::string datagram;
    int result;
    int wpm, tone, weight, delay; // afterwards (from 25 wpm, 650 Hz, 50 %, 25 ms)
};

const RequestCase kRequests[] = {
    {"speed", ESC + "230", CWD_SPEED, 30, 650, 50, 25},
    {"speed with line end", ESC + "240\r\n", CWD_SPEED, 40, 650, 50, 25},
    {"speed too low", ESC + "23", CWD_BAD, 25, 650, 50, 25},
    {"speed too high", ESC + "261", CWD_BAD, 25, 650, 50, 25},
    {"speed not a number", ESC + "2x5", CWD_BAD, 25, 650, 50, 25},
    {"speed missing", ESC + "2", CWD_BAD, 25, 650, 50, 25},
    {"tone", ESC + "3800", CWD_TONE, 25, 800, 50, 25},
    {"tone off", ESC + "30", CWD_TONE, 25, 0, 50, 25},
    {"tone above the generator", ESC + "34000", CWD_TONE, 25, 3000, 50, 25},
    {"tone out of range", ESC + "34001", CWD_BAD, 25, 650, 50, 25},
    {"abort", ESC + "4", CWD_ABORT, 25, 650, 50, 25},
    {"exit refused", ESC + "5", CWD_REFUSED, 25, 650, 50, 25},
    {"word mode", ESC + "6", CWD_WORD_MODE, 25, 650, 50, 25},
    {"weight heavy", ESC + "750", CWD_WEIGHT, 25, 650, 75, 25},
    {"weight light", ESC + "7-50", CWD_WEIGHT, 25, 650, 25, 25},
    {"weight out of range", ESC + "751", CWD_BAD, 25, 650, 50, 25},
    {"device refused", ESC + "8/dev/ttyS0", CWD_REFUSED, 25, 650, 50, 25},
    {"port refused", ESC + "9888", CWD_REFUSED, 25, 650, 50, 25},
    {"PTT refused", ESC + "a1", CWD_REFUSED, 25, 650, 50, 25},
    {"SSB way refused", ESC + "b1", CWD_REFUSED, 25, 650, 50, 25},
    {"tune", ESC + "c3", CWD_TUNE, 25, 650, 50, 25},
    {"tune bad", ESC + "c-1", CWD_BAD, 25, 650, 50, 25},
    {"PTT delay longer", ESC + "d40", CWD_PTT_DELAY, 25, 650, 50, 40},
    {"PTT delay never below the operator's", ESC + "d0", CWD_PTT_DELAY, 25, 650, 50, 25},
    {"PTT delay cut to 50", ESC + "d500", CWD_PTT_DELAY, 25, 650, 50, 50},
    {"PTT delay negative", ESC + "d-5", CWD_BAD, 25, 650, 50, 25},
    {"band output", ESC + "e5", CWD_IGNORED, 25, 650, 50, 25},
    {"sound system refused", ESC + "fa", CWD_REFUSED, 25, 650, 50, 25},
    {"volume", ESC + "g50", CWD_IGNORED, 25, 650, 50, 25},
    {"volume bad", ESC + "g200", CWD_BAD, 25, 650, 50, 25},
    {"echo", ESC + "hmsg1", CWD_ECHO, 25, 650, 50, 25},
    {"unknown request", ESC + "z", CWD_BAD, 25, 650, 50, 25},
    {"escape alone", ESC, CWD_BAD, 25, 650, 50, 25},
    {"empty", "", CWD_BAD, 25, 650, 50, 25},
    {"only control bytes", "\x01\x02\x85", CWD_BAD, 25, 650, 50, 25},
    {"text", "cq test", CWD_TEXT, 25, 650, 50, 25},
};

TEST_F(CwdaemonTest, EveryRequestDoesWhatItSaysAndNoMore)
{
    for (const RequestCase &c : kRequests) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(Send(c.datagram), c.result);
        EXPECT_EQ(PaddleKeyer_Wpm(), c.wpm);
        EXPECT_EQ(g_AudioSettings.AudioSidetone_Hz.load(), c.tone);
        EXPECT_EQ(g_KeyerConfig.Weight.load(), c.weight);
        EXPECT_EQ(g_KeyerConfig.TxDelayTime_ms.load(), c.delay);
        if (c.result != CWD_TEXT) {
            EXPECT_EQ(TextSender_Queued(), 0) << "a request queues no text";
        }
    }
}

TEST_F(CwdaemonTest, ResetRestoresWhatThePortStartedWith)
{
    Send(ESC + "240");
    Send(ESC + "3900");
    Send(ESC + "720");
    Send(ESC + "d45");
    EXPECT_EQ(Send(ESC + "0"), CWD_RESET);
    EXPECT_EQ(PaddleKeyer_Wpm(), 25);
    EXPECT_EQ(g_AudioSettings.AudioSidetone_Hz.load(), 650);
    EXPECT_EQ(g_KeyerConfig.Weight.load(), 50);
    EXPECT_EQ(g_KeyerConfig.TxDelayTime_ms.load(), 25);
}

TEST_F(CwdaemonTest, TextKeepsPrintableCharactersAndTurnsPlusMinusIntoSpeedSteps)
{
    EXPECT_EQ(Send(std::string("a+b-c\x01\x90\r\n", 10)), CWD_TEXT);
    const std::string want = std::string("a") + (char)TEXTQ_FASTER + "b" + (char)TEXTQ_SLOWER + "c" +
                             (char)TEXTQ_WPM_RESET;
    EXPECT_EQ(Drain(), want);
}

TEST_F(CwdaemonTest, TuneRequestStartsABoundedCarrier)
{
    Send(ESC + "c30");
    EXPECT_EQ(TextSender_TakeTune(), CWDAEMON_TUNE_MAX_S * 1000);
    Send(ESC + "c0");
    EXPECT_EQ(TextSender_TakeTune(), -1) << "0 seconds ends a tune";
}

TEST_F(CwdaemonTest, OversizeDatagramIsDroppedWhole)
{
    std::string big(CWDAEMON_DATAGRAM_MAX + 1, 'E');
    EXPECT_EQ(Send(big), CWD_OVERSIZE);
    EXPECT_EQ(Cwdaemon_Handle(&st, (const uint8_t *)"EEE", 3, 1), CWD_OVERSIZE) << "cut by the socket";
    EXPECT_EQ(TextSender_Queued(), 0);
    std::string max(CWDAEMON_DATAGRAM_MAX, 'E');
    EXPECT_EQ(Send(max), CWD_TEXT);
    EXPECT_EQ(TextSender_Queued(), CWDAEMON_DATAGRAM_MAX);
}

TEST_F(CwdaemonTest, TextWhilePausedIsNotQueued)
{
    g_PaddleKeyer.Paused = 1;
    EXPECT_EQ(Send("cq"), CWD_PAUSED);
    EXPECT_EQ(TextSender_Queued(), 0);
}

TEST_F(CwdaemonTest, FloodKeepsTheOldestTextAndAnAbortLeavesNothingToKey)
{
    for (int i = 0; i < 100; ++i)
        Send(std::string(100, (char)('A' + i % 26)));
    EXPECT_EQ(TextSender_Queued(), TEXTQ_SIZE);
    EXPECT_EQ(TextSender_Take(), 'A') << "the first datagram is still at the head";
    for (int i = 0; i < 50; ++i)
        MemorySender_Step(2000);
    ASSERT_EQ(g_MemorySender.KeyDown, 1);
    Send(ESC + "4");
    int keyed = 0;
    for (int i = 0; i < 5000 && MemorySender_Busy(); ++i) {
        MemorySender_Step(2000);
        keyed += i > 0 && g_MemorySender.KeyDown;
    }
    EXPECT_EQ(keyed, 0);
    EXPECT_FALSE(MemorySender_Busy());
}

TEST_F(CwdaemonTest, EchoReplyComesOnceTheNextTextIsSent)
{
    char reply[CWDAEMON_REPLY_MAX];
    Send(ESC + "hdone");
    EXPECT_EQ(Cwdaemon_TakeReply(&st, reply, sizeof reply), 0) << "no text yet";
    Send("E");
    EXPECT_EQ(Cwdaemon_TakeReply(&st, reply, sizeof reply), 0) << "queued, not sent";
    for (int i = 0; i < 200 && MemorySender_Busy(); ++i)
        MemorySender_Step(2000);
    ASSERT_EQ(Cwdaemon_TakeReply(&st, reply, sizeof reply), 7);
    EXPECT_EQ(std::string(reply), "hdone\r\n");
    EXPECT_EQ(Cwdaemon_TakeReply(&st, reply, sizeof reply), 0) << "once";
}

// The port's thread with a real socket on 127.0.0.1.
TEST_F(CwdaemonTest, PortQueuesADatagramAndAnswersTheEcho)
{
    int port = 0;
    {
        const uint8_t lo[4] = {127, 0, 0, 1};
        int probe = NetSock_OpenUdp();
        ASSERT_GE(probe, 0);
        ASSERT_EQ(NetSock_Bind(probe, lo, 0), 0);
        port = NetSock_LocalPort(probe);
        NetSock_Close(probe);
    }
    g_CwdaemonSettings.CwdaemonPort = port;
    snprintf(g_CwdaemonSettings.CwdaemonAddress, sizeof g_CwdaemonSettings.CwdaemonAddress, "127.0.0.1");
    Cwdaemon_Service();
    for (int i = 0; i < 200 && Cwdaemon_ListeningPort() != port; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Cwdaemon_ListeningPort(), port);

    const uint8_t lo[4] = {127, 0, 0, 1};
    int s = NetSock_OpenUdp();
    ASSERT_GE(s, 0);
    ASSERT_EQ(NetSock_Bind(s, lo, 0), 0);
    const std::string echo = ESC + "hok";
    NetSock_SendTo(s, echo.data(), (int)echo.size(), lo, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NetSock_SendTo(s, "T", 1, lo, port);
    for (int i = 0; i < 200 && TextSender_Queued() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(TextSender_Queued(), 1);
    for (int i = 0; i < 200 && MemorySender_Busy(); ++i)
        MemorySender_Step(2000);
    char buf[64];
    int n = -1;
    for (int i = 0; i < 200 && n < 0; ++i) {
        NetPollEntry e = {s, NET_POLL_READ, 0};
        NetSock_Poll(&e, 1, 10);
        uint8_t ip[4];
        int from = 0, cut = 0;
        n = NetSock_RecvFrom(s, buf, sizeof buf - 1, ip, &from, &cut);
    }
    ASSERT_EQ(n, 5);
    buf[n] = '\0';
    EXPECT_STREQ(buf, "hok\r\n");
    NetSock_Close(s);
    g_CwdaemonSettings.CwdaemonPort = 0;
    Cwdaemon_Service();
    EXPECT_EQ(Cwdaemon_ListeningPort(), 0);
}

} // namespace
