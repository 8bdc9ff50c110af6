// The CwNet protocol on the connection records, without sockets: framing,
// the parser on split, truncated, oversized and unknown frames, login, ping,
// keying permissions, HTTP detection, service steps and audio.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audio/alaw.h"
#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "cwnet_test_util.h"
#include "keyer/keying_stream.h"

using namespace cwnet_test;

namespace {

// Shared bench of the suite: each test feeds byte blocks in through CwNet_OnReceive and reads the
// outcome from the global g_CwNet, mainly from its transmit area. Slot 0 plays the client side of
// the protocol, slots 1 and 2 are server slots. Because all state is global, it is reset both
// before and after a test.
class CwNetProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        for (int i = 0; i < CWNET_CONNECTIONS; ++i) {
            const uint8_t ip[4] = {192, 168, 0, (uint8_t)(10 + i)};
            g_CwNet.conn[i].peer_ip.store(CwNet_PackIp(ip));
            g_CwNet.conn[i].peer_port.store(40000 + i);
        }
        g_CwNet.dsp = nullptr; // audio only where a test sets it up
        CwNet_TxClear();
    }
    void TearDown() override { ResetNetwork(); }

    // One call stands for one block read from a socket. Where the bytes are divided matters, since
    // HTTP detection and the check of a peer's first bytes work on blocks, not on whole messages.
    static void Feed(int index, const Bytes &b) { CwNet_OnReceive(index, b.data(), (int)b.size()); }

    // A server slot logged in as user,callsign; the answers are dropped.
    static void Login(int index, const std::string &text)
    {
        // Success is not checked here, so a test with a refused name would go on without a log-in.
        // Log lines stay queued; tests that count them call TakeLog afterwards.
        Feed(index, Frame(CMD_LOGIN, Text0(text)));
        CwNet_TxClear();
    }

    static int RxKeying() { return KeyingRxRing_Count(&g_KeyingRxRing); }
};

// ------------------------------------------------------------------ framing

TEST_F(CwNetProtocol, MessagesUseTheShortestLengthForm)
{
    // The two top bits of the header byte give the length form: 0x04 has no length, 0x44 one
    // length byte, 0x84 two, low byte first. For example 300 is 0x012C and goes out as 2C 01. The
    // other six bits are the command.
    const struct {
        int length;
        Bytes head;
    } cases[] = {
        {0, {0x04}}, {3, {0x44, 0x03}}, {255, {0x44, 0xFF}}, {256, {0x84, 0x00, 0x01}}, {300, {0x84, 0x2C, 0x01}},
        {CWNET_TX_AREA_SIZE - 3, {0x84, 0xFD, 0x3F}}, // the largest that fits
    };
    for (const auto &c : cases) {
        CwNet_TxClear();
        uint8_t *p = CwNet_AllocMessage(CMD_TEXT, c.length);
        ASSERT_EQ(g_CwNet.tx_fill, (int)c.head.size() + c.length) << c.length;
        EXPECT_EQ(Bytes(g_CwNet.tx_area, g_CwNet.tx_area + c.head.size()), c.head) << c.length;
        if (c.length == 0) {
            // An empty message also returns null although its header byte was stored, so null
            // alone does not mean failure. The fill level tells the two apart: here it is 1, after
            // a failure it is unchanged.
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_EQ(p, g_CwNet.tx_area + c.head.size());
        for (int i = 0; i < c.length; ++i)
            ASSERT_EQ(p[i], 0) << "payload is zeroed";
    }
}

TEST_F(CwNetProtocol, AllocationFailsWhenTheMessageDoesNotFit)
{
    // Three header bytes and a payload of size - 13 leave 10 bytes. A payload of 8 needs a
    // two-byte header and fills these exactly, which tests the limit from both sides.
    ASSERT_NE(CwNet_AllocMessage(CMD_AUDIO, CWNET_TX_AREA_SIZE - 3 - 10), nullptr);
    const int fill = g_CwNet.tx_fill;
    EXPECT_EQ(CwNet_TxRoom(), 10);
    EXPECT_EQ(CwNet_AllocMessage(CMD_AUDIO, 9), nullptr); // 2 + 9 > 10
    EXPECT_EQ(g_CwNet.tx_fill, fill);
    EXPECT_NE(CwNet_AllocMessage(CMD_AUDIO, 8), nullptr);
    EXPECT_EQ(CwNet_TxRoom(), 0);
    CwNet_TxClear();
    // 65536 does not fit the two length bytes, and 64 does not fit the six command bits. Both must
    // fail without leaving part of a header behind.
    EXPECT_EQ(CwNet_AllocMessage(CMD_TEXT, 65536), nullptr);
    EXPECT_EQ(CwNet_AllocMessage(64, 1), nullptr);
    EXPECT_EQ(g_CwNet.tx_fill, 0);
    uint8_t *raw = CwNet_AllocMessage(CMD_RAW, 5); // no header
    EXPECT_EQ(raw, g_CwNet.tx_area);
    EXPECT_EQ(g_CwNet.tx_fill, 5);
}

TEST_F(CwNetProtocol, OnKeyAnnouncementFitsTheReceiversLimit)
{
    // The announcement takes its index byte from this field, so 2 must come back as the first
    // payload byte.
    g_CwNet.conn[0].announced_onkey.store(2);
    // Index byte, 79 letters and terminator would make 81 bytes, a size the receiver ignores. The
    // sender therefore cuts the name to 78 letters: 1 + 78 + 1 = 80.
    std::string name(79, 'K');
    ASSERT_EQ(CwNet_SendOnKey(name.c_str()), 1);
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].cmd, CMD_ONKEY);
    EXPECT_LE(m[0].payload.size(), (size_t)CWNET_NAME_SIZE);
    EXPECT_EQ(m[0].payload[0], 2);
    EXPECT_EQ(m[0].payload.back(), 0);
    // ... so the client takes it.
    Feed(0, Frame(CMD_ONKEY, m[0].payload));
    EXPECT_EQ(std::string(g_CwNet.conn[0].onkey_name), std::string(78, 'K'));
    EXPECT_EQ(g_CwNet.conn[0].announced_onkey.load(), 2);
}

// ------------------------------------------------------------------ parser

// A logged-in server slot with the transmit right and the key: each case is
// a list of blocks; a ping answer (type 1) in the stream shows as one result
// (type 2) in the transmit area, keying bytes as ring entries.
struct ParserCase {
    const char *name;
    std::vector<Bytes> blocks;
    int results;   // ping results expected in the transmit area
    int keying;    // keying bytes expected in the ring
};

// The index in the ping is 1 because ParserTable feeds slot 1. The arguments of Ping are type,
// slot index and the three times T0, T1 and T2, 16 bytes in all.
static Bytes PingAnswer() { return Frame(CMD_PING, Ping(1, 1, 100, 200, 0)); }

TEST_F(CwNetProtocol, ParserTable)
{
    const Bytes ping = PingAnswer();
    // The first part holds the header and the length byte, the second the whole payload, so the
    // parser must remember the announced length between two calls.
    const Bytes split_a(ping.begin(), ping.begin() + 2), split_b(ping.begin() + 2, ping.end());
    // Most faulty messages are followed by a good ping: its result proves that the parser found
    // the next header again. The 3000 filler bytes are 0x43, which reads as a header with one
    // length byte, so a parser that lost count would start false messages inside the payload.
    // Keying is different: its bytes reach the ring as they arrive, so 2 of an announced 65535
    // already count.
    const ParserCase cases[] = {
        {"one ping answer", {ping}, 1, 0},
        {"two messages in one block", {Cat({ping, ping})}, 2, 0},
        {"split after the length byte", {split_a, split_b}, 1, 0},
        {"split into single bytes",
         [&] {
             std::vector<Bytes> v;
             for (uint8_t b : ping)
                 v.push_back({b});
             return v;
         }(),
         1, 0},
        {"truncated: never completes", {Bytes(ping.begin(), ping.end() - 1)}, 0, 0},
        {"header 0xC5 is skipped", {Cat({{0xC5}, ping})}, 1, 0},
        {"zero length is dropped", {Cat({{0x43, 0x00}, ping})}, 1, 0},
        {"zero long length is dropped", {Cat({{0x83, 0x00, 0x00}, ping})}, 1, 0},
        {"unknown command is skipped", {Cat({Frame(0x3E, {1, 2, 3}), Frame(0x22, {}), ping})}, 1, 0},
        {"reserved 20 is accepted", {Cat({Frame(CMD_RESERVED20, Bytes(40, 7)), ping})}, 1, 0},
        {"oversized payload is counted to its end", {Cat({Frame(CMD_RESERVED20, Bytes(3000, 0x43)), ping})}, 1, 0},
        {"ping with a wrong size is ignored", {Cat({Frame(CMD_PING, Bytes(15, 1)), ping})}, 1, 0},
        {"keying bytes", {Frame(CMD_KEYING, {0x80, 0x24, 0x80, 0x24})}, 0, 4},
        {"keying split", {{0x50, 0x03, 0x80}, {0x24, 0xA0}}, 0, 3},
        {"keying inside an announced 65535-byte payload", {{0x90, 0xFF, 0xFF, 0x80, 0x24}}, 0, 2},
        {"a 65535-byte length swallows what follows", {Cat({{0x83, 0xFF, 0xFF}, ping, ping})}, 0, 0},
    };
    for (const ParserCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows end in the middle of a message. Without a fresh record for each row, the next
        // log-in would be taken as the rest of that payload.
        ResetNetwork();
        Feed(1, Frame(CMD_LOGIN, Text0("Redozo,DL1ABC")));
        ASSERT_EQ(g_CwNet.conn[1].state.load(), CWNET_CONN_ACTIVE);
        CwNet_TxClear();
        for (const Bytes &b : c.blocks)
            Feed(1, b);
        int results = 0;
        for (const Message &m : TxMessages())
            if (m.cmd == CMD_PING && m.payload.size() == 16 && m.payload[0] == 2)
                ++results;
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(RxKeying(), c.keying);
        // Faulty data from a logged-in peer is skipped; in none of these rows does it end the
        // connection.
        EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    }
}

TEST_F(CwNetProtocol, EachRejectIsLoggedOncePerConnection)
{
    Login(1, "Redozo,DL1ABC");
    TakeLog();
    // Ten blocks carry the same three faults: a bad header, command 0x3E (62) and a payload above
    // 2048 bytes. The final count of three "Server1:" lines also shows that nothing else was
    // logged, which is why the log is emptied after the log-in.
    for (int i = 0; i < 10; ++i)
        Feed(1, Cat({{0xC5}, Frame(0x3E, {1}), Frame(CMD_RESERVED20, Bytes(2100, 1))}));
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(CountContaining(log, "header byte 0xC5"), 1);
    EXPECT_EQ(CountContaining(log, "unknown command 62"), 1);
    EXPECT_EQ(CountContaining(log, "cut to 2048"), 1);
    EXPECT_EQ(CountContaining(log, "Server1:"), 3);
}

TEST_F(CwNetProtocol, LoginWithCallsign)
{
    Feed(1, Frame(CMD_LOGIN, Text0("Redozo,DL1ABC")));
    const CwNetConnection &k = g_CwNet.conn[1];
    EXPECT_EQ(k.state.load(), CWNET_CONN_ACTIVE);
    EXPECT_EQ(k.permissions.load(), 7);
    EXPECT_STREQ(k.user_name, "Redozo");
    EXPECT_STREQ(k.callsign, "DL1ABC");
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].cmd, CMD_LOGIN);
    EXPECT_EQ(m[0].payload, Bytes({7, CWNET_EXT_SERVER_OFFERS, 0}));
    EXPECT_EQ(m[1].cmd, CMD_TEXT);
    EXPECT_EQ(m[1].payload, Text0("Welcome Redozo. You may talk,transmit,control the rig."));
    EXPECT_STREQ(CwNet_OnKeyName(1), "DL1ABC");
}

TEST_F(CwNetProtocol, LoginWithoutCallsignCannotTransmit)
{
    for (const char *text : {"Redozo", "Redozo,", "Redozo, DL1ABC"}) {
        SCOPED_TRACE(text);
        ResetNetwork();
        Feed(1, Frame(CMD_LOGIN, Text0(text)));
        EXPECT_EQ(g_CwNet.conn[1].permissions.load(), 5);
        std::vector<Message> m = TxMessages();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].payload, Bytes({5, CWNET_EXT_SERVER_OFFERS, 0}));
        EXPECT_EQ(m[1].payload, Text0("Welcome Redozo. You may talk,control the rig."));
        CwNet_TxClear();
        Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
        EXPECT_EQ(RxKeying(), 0);
        EXPECT_EQ(g_CwNet.onkey_index.load(), -1);
    }
}

TEST_F(CwNetProtocol, UnknownUserIsClosedWithoutAnswer)
{
    // The cases are a name that is not in the user list, a known name in the wrong case and an
    // empty text. An unknown name is refused even with a proper callsign.
    for (const char *text : {"Mallory,DL1ABC", "redozo,DL1ABC", ""}) {
        SCOPED_TRACE(text);
        ResetNetwork();
        Feed(1, Frame(CMD_LOGIN, Text0(text)));
        EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
        EXPECT_NE(g_CwNet.conn[1].state.load(), CWNET_CONN_ACTIVE);
        EXPECT_EQ(g_CwNet.tx_fill, 0);
    }
    // Without its terminator the last character is lost ("Redoz").
    ResetNetwork();
    const std::string bare = "Redozo";
    Feed(1, Frame(CMD_LOGIN, Bytes(bare.begin(), bare.end())));
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
}

TEST_F(CwNetProtocol, UserWithoutPermissionsGetsAPlainWelcome)
{
    Feed(1, Frame(CMD_LOGIN, Text0("Max,DL2XYZ")));
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].payload, Bytes({0, CWNET_EXT_SERVER_OFFERS, 0}));
    EXPECT_EQ(m[1].payload, Text0("Welcome Max."));
    CwNet_TxClear();
    Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
    EXPECT_EQ(RxKeying(), 0);
}

TEST_F(CwNetProtocol, OverlongLoginIsCut)
{
    // The message is 7 + 3000 + 1 bytes long, more than the 2048 the parser keeps. The part that
    // was kept must still give a valid log-in, and the callsign is cut again so that its
    // terminator fits.
    std::string text = "Redozo," + std::string(3000, 'C');
    Feed(1, Frame(CMD_LOGIN, Text0(text)));
    EXPECT_EQ(g_CwNet.conn[1].state.load(), CWNET_CONN_ACTIVE);
    EXPECT_EQ(strlen(g_CwNet.conn[1].callsign), (size_t)CWNET_NAME_SIZE - 1);
}

TEST_F(CwNetProtocol, KeyingBeforeLoginIsDropped)
{
    Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
    EXPECT_EQ(RxKeying(), 0);
    EXPECT_EQ(g_CwNet.onkey_index.load(), -1);
}

TEST_F(CwNetProtocol, KeyingTakesAFreeKeyAndFillsTheRing)
{
    Login(1, "Redozo,DL1ABC");
    // A keying byte holds the new key state in its top bit and the wait before it in the rest:
    // 0x80 is key down at once, 0x24 is key up after 48 ms. KeyingStream_Append produces the same
    // two bytes in ClientLogsInThenSendsItsKeyingBytes.
    Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
    EXPECT_EQ(g_CwNet.onkey_index.load(), 1);
    ASSERT_EQ(RxKeying(), 2);
    uint8_t b = 0;
    int t = 0;
    ASSERT_EQ(KeyingRxRing_Get(&g_KeyingRxRing, &b, &t), 1);
    EXPECT_EQ(b, 0x80);
    ASSERT_EQ(KeyingRxRing_Get(&g_KeyingRxRing, &b, &t), 1);
    EXPECT_EQ(b, 0x24);
}

TEST_F(CwNetProtocol, KeyingOfAnotherSlotIsIgnoredWhileTheKeyIsHeld)
{
    Login(1, "Redozo,DL1ABC");
    Login(2, "Redozo,DL2XYZ");
    Feed(2, Frame(CMD_KEYING, {0x80}));
    ASSERT_EQ(g_CwNet.onkey_index.load(), 2);
    // Puts the holder's stopwatch back instead of sleeping. After 300 ms of silence the key still
    // belongs to slot 2, so the ring keeps its single byte and the bytes of slot 1 are lost, not
    // queued.
    g_CwNet.onkey_sw.store(StartedMsAgo(300));
    Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
    EXPECT_EQ(RxKeying(), 1);
    EXPECT_EQ(g_CwNet.onkey_index.load(), 2);
    // The local operator takes it at once; the client's bytes are dropped.
    EXPECT_EQ(CwNet_SetOnKey(0), 1);
    Feed(2, Frame(CMD_KEYING, {0x24}));
    EXPECT_EQ(RxKeying(), 1);
}

TEST_F(CwNetProtocol, HttpRequestWithHttpDisabledGetsTheCloseRequest)
{
    const std::string req = "GET /xy HTTP/1.1\r\n\r\n"; // 20 bytes
    ASSERT_EQ(req.size(), 20u);
    Feed(1, Bytes(req.begin(), req.end()));
    // The request is recognised even with HTTP switched off. It then leads to a close request
    // without any answer bytes.
    EXPECT_EQ(g_CwNet.conn[1].http, 1);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    EXPECT_EQ(g_CwNet.tx_fill, 0);
}

TEST_F(CwNetProtocol, HttpIsDetectedByTheMethodWordOfTheFirstBlock)
{
    const struct {
        const char *text;
        int http;
    } cases[] = {
        {"  POST /a HTTP/1.1\r\n\r\n", 1},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
        {"get /xy HTTP/1.1\r\n\r\n", 0},   // methods are upper case
        {"GET /xy HTTP/1.1\r\n", 1},       // the rest of the header follows in later segments
        {"GET / HTTP\r\n\r\n", 1},         // short, still a request
        {"\x41\x0eRedozo,DL1ABC", 0},     // a CwNet log-in
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ResetNetwork();
        const std::string s = c.text;
        Feed(2, Bytes(s.begin(), s.end()));
        EXPECT_EQ(g_CwNet.conn[2].http, c.http);
    }
    // Only on a connection's first block.
    ResetNetwork();
    Login(2, "Redozo,DL1ABC");
    const std::string s = "GET /xy HTTP/1.1\r\n\r\n";
    Feed(2, Bytes(s.begin(), s.end()));
    EXPECT_EQ(g_CwNet.conn[2].http, 0);
}

TEST_F(CwNetProtocol, AFirstBlockWithAnUnexpectedCommandIsNoCwNetPeer)
{
    // This command belongs to the server's side, so a peer that opens with it is closed. The
    // second half shows that the rule holds for the opening block and not for later ones.
    Feed(1, Frame(CMD_TEXT, Text0("hello")));
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    ResetNetwork();
    Login(1, "Redozo,DL1ABC");
    Feed(1, Frame(CMD_TEXT, Text0("hello"))); // later blocks: ignored, not closed
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
}

TEST_F(CwNetProtocol, CommandsForTheOtherSideAreIgnored)
{
    Login(1, "Redozo,DL1ABC");
    TakeLog();
    // These are messages a server sends to its clients, the last one a ping request (type 0). The
    // empty transmit area afterwards shows that a server slot does not answer a request, so two
    // servers could not ping each other in circles.
    Feed(1, Cat({Frame(CMD_TEXT, Text0("spam")), Frame(CMD_ONKEY, {1, 'X', 0}), Frame(CMD_AUDIO, Bytes(100, 0xD5)),
                 Frame(CMD_PING, Ping(0, 1, 5, 0, 0))}));
    EXPECT_EQ(g_CwNet.tx_fill, 0);
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(CountContaining(log, "> spam"), 0);
    EXPECT_STREQ(g_CwNet.conn[1].onkey_name, "");
}

// ------------------------------------------------------------------ ping

TEST_F(CwNetProtocol, LatencyRule)
{
    // A higher value is taken at once, a lower one only by a tenth of the difference: 200 - (200 -
    // 80) / 10 = 188. The integer division means that differences below 10 no longer lower the
    // value.
    EXPECT_EQ(CwNet_SmoothLatency(200, 80), 188);
    EXPECT_EQ(CwNet_SmoothLatency(80, 200), 200);
    EXPECT_EQ(CwNet_SmoothLatency(0, 3), 3);
    EXPECT_EQ(CwNet_SmoothLatency(5, 0), 5); // (5 - 0) / 10 = 0
}

TEST_F(CwNetProtocol, ServerMeasuresThePingAnswer)
{
    Login(1, "Redozo,DL1ABC");
    CwNetConnection &k = g_CwNet.conn[1];
    k.latency_ms.store(200);
    // The stopwatch stands for the moment the request went out, so the measured round trip is
    // about 80 ms. The tolerance of 1 covers time that passes in the test: at 81 ms the result is
    // 200 - 11 = 189.
    k.ping_sw = StartedMsAgo(80);
    Feed(1, Frame(CMD_PING, Ping(1, 1, 1000, 2000, 0)));
    EXPECT_NEAR(k.latency_ms.load(), 188, 1);
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].payload.size(), 16u);
    EXPECT_EQ(m[0].payload[0], 2);
    EXPECT_EQ(m[0].payload[1], 1);
    // T0 and T1 must come back unchanged in the result, because the client works out its own
    // latency from T0.
    EXPECT_EQ(Get32(&m[0].payload[4]), 1000u);
    EXPECT_EQ(Get32(&m[0].payload[8]), 2000u);
    EXPECT_EQ(CwNet_GetLatency(1), k.latency_ms.load());
    EXPECT_EQ(CwNet_GetLatency(9), 0);
}

TEST_F(CwNetProtocol, PingAnswersThatCannotBeMeasuredAreStillAnswered)
{
    Login(1, "Redozo,DL1ABC");
    CwNetConnection &k = g_CwNet.conn[1];
    k.latency_ms.store(50);
    // A round trip of 10 ms would lower the latency to 46 and one of 2500 ms would raise it to
    // 2500. The value staying at 50 proves that neither was used: one for the foreign index, one
    // for its age.
    k.ping_sw = StartedMsAgo(10);
    Feed(1, Frame(CMD_PING, Ping(1, 2, 0, 0, 0))); // another slot's index
    k.ping_sw = StartedMsAgo(2500);                  // too late
    Feed(1, Frame(CMD_PING, Ping(1, 1, 0, 0, 0)));
    EXPECT_EQ(k.latency_ms.load(), 50);
    EXPECT_EQ(TxMessages().size(), 2u);
}

TEST_F(CwNetProtocol, ClientAnswersARequestAndSetsItsClock)
{
    CwNetConnection &k = g_CwNet.conn[0];
    k.state.store(CWNET_CONN_ACTIVE);
    Feed(0, Frame(CMD_PING, Ping(0, 2, 123456, 0, 0)));
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].payload[0], 1);
    EXPECT_EQ(m[0].payload[1], 2);
    EXPECT_EQ(Get32(&m[0].payload[4]), 123456u);
    // T1 is the client's clock after it was set to T0, so it cannot lie before 123456. The upper
    // limit of one second only leaves room for a slow test machine.
    const uint32_t t1 = Get32(&m[0].payload[8]);
    EXPECT_GE(t1, 123456u);
    EXPECT_LT(t1, 123456u + 1000u);
    EXPECT_GE(ProgramClock_Millis(), 123456);
    // The result: its round trip T2 - T0 is the client's latency.
    CwNet_TxClear();
    // The result is the last of three messages. It must not be answered, or the exchange would
    // never end.
    Feed(0, Frame(CMD_PING, Ping(2, 2, 123456, t1, 123456 + 37)));
    EXPECT_EQ(k.latency_ms.load(), 37);
    EXPECT_EQ(g_CwNet.tx_fill, 0);
}

// ------------------------------------------------------------------ client side

TEST_F(CwNetProtocol, ClientMessagesAreExecuted)
{
    CwNetConnection &k = g_CwNet.conn[0];
    // The client has to be waiting for its answer: the log-in reply sets the permissions, and the
    // welcome text makes the connection active. All three messages come in one block, so they are
    // also handled in order within a single call.
    k.state.store(CWNET_CONN_LOGIN_SENT);
    TakeLog();
    Feed(0, Cat({Frame(CMD_LOGIN, {7, 0, 0}), Frame(CMD_TEXT, Text0("Welcome Redozo. You may talk.")),
                 Frame(CMD_ONKEY, {1, 'D', 'L', '1', 0})}));
    EXPECT_EQ(k.permissions.load(), 7);
    EXPECT_EQ(k.state.load(), CWNET_CONN_ACTIVE);
    EXPECT_STREQ(k.onkey_name, "DL1");
    EXPECT_EQ(k.announced_onkey.load(), 1);
    EXPECT_EQ(CountContaining(TakeLog(), "> Welcome Redozo. You may talk."), 1);
    EXPECT_EQ(k.close_request, 0);
    // The index byte is signed, and 0xFF says that nobody is on the key. Index and terminator are
    // the shortest valid announcement, so the single byte fed next changes nothing.
    Feed(0, Frame(CMD_ONKEY, {0xFF, 0})); // -1, empty name
    EXPECT_EQ(k.announced_onkey.load(), -1);
    Feed(0, Frame(CMD_ONKEY, {2}));       // too short: ignored
    EXPECT_EQ(k.announced_onkey.load(), -1);
    Feed(0, Frame(CMD_ONKEY, Bytes(81, 'x'))); // too long: ignored
    EXPECT_STREQ(k.onkey_name, "");
}

TEST_F(CwNetProtocol, ClientLogsInThenSendsItsKeyingBytes)
{
    CwNetConnection &k = g_CwNet.conn[0];
    SetText(k.user_name, CWNET_NAME_SIZE, "Redozo");
    SetText(k.callsign, CWNET_NAME_SIZE, "DL1ABC");
    k.state.store(CWNET_CONN_LOGIN_TO_SEND);
    // This byte must survive both service steps before the welcome. It then leaves together with
    // the next one in a single message, 0x80 0x24, so the key-down is not lost.
    KeyingStream_Append(&g_KeyingTxRing, 1, 0); // waiting from before the login
    CwNet_Service(0);
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].cmd, CMD_LOGIN);
    EXPECT_EQ(m[0].payload, Text0("Redozo,DL1ABC"));
    EXPECT_EQ(k.state.load(), CWNET_CONN_LOGIN_SENT);
    CwNet_TxClear();
    CwNet_Service(0);
    EXPECT_EQ(g_CwNet.tx_fill, 0); // nothing until the welcome text
    k.state.store(CWNET_CONN_ACTIVE);
    KeyingStream_Append(&g_KeyingTxRing, 0, 48);
    CwNet_Service(0);
    m = TxMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].cmd, CMD_KEYING);
    EXPECT_EQ(m[0].payload, Bytes({0x80, 0x24}));
    EXPECT_EQ(KeyingTxRing_Count(&g_KeyingTxRing), 0);
    // A full transmit area leaves the bytes in the ring.
    KeyingStream_Append(&g_KeyingTxRing, 1, 48);
    CwNet_TxClear();
    // Header and payload fill the area to the last byte, so the service step has no room even for
    // one keying byte. The byte must wait in the ring, because a lost key-up would leave the far
    // key down.
    CwNet_AllocMessage(CMD_AUDIO, CWNET_TX_AREA_SIZE - 3);
    CwNet_Service(0);
    EXPECT_EQ(KeyingTxRing_Count(&g_KeyingTxRing), 1);
}

struct OfferCase {
    const char *name;
    int offer;          // byte 1 of the server's log-in answer
    bool announces;     // the client answers with CMD_EXTENSIONS
    bool says_key_down; // ... and says "key still down" while its key is down
};

TEST_F(CwNetProtocol, ClientSaysKeyStillDownOnlyWhenOfferedAndSendsTwoTailsAfterKeying)
{
    const OfferCase cases[] = {
        {"a server of today's protocol offers nothing", 0, false, false},
        {"a server that offers the key hold", CWNET_EXT_KEYHOLD, true, true},
        {"an offer of only what this client does not know", 0x80, true, false},
    };
    for (const OfferCase &c : cases) {
        SCOPED_TRACE(c.name);
        CwNet_ClearConnection(0);
        CwNetConnection &k = g_CwNet.conn[0];
        auto sent = [] {
            std::vector<Message> m = TxMessages();
            CwNet_TxClear();
            return m;
        };
        k.state.store(CWNET_CONN_LOGIN_TO_SEND);
        CwNet_Service(0);
        CwNet_TxClear();
        Feed(0, Cat({Frame(CMD_LOGIN, Bytes({7, (uint8_t)c.offer, 0})), Frame(CMD_TEXT, Text0("Welcome"))}));
        ASSERT_EQ(k.state.load(), CWNET_CONN_ACTIVE);
        std::vector<Message> m = sent();
        if (c.announces) {
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m[0].cmd, CMD_EXTENSIONS);
            EXPECT_EQ(m[0].payload, Bytes({(uint8_t)(c.offer & CWNET_EXT_CLIENT_USES)}));
        } else {
            EXPECT_TRUE(m.empty()) << "nothing new for a server that offers nothing";
        }
        Feed(0, Frame(CMD_LOGIN, Bytes({7, (uint8_t)c.offer, 0})));
        EXPECT_TRUE(sent().empty()) << "the announcement goes once";
        // Once after the log-in a tail.
        k.heartbeat_sw = StartedMsAgo(CWNET_HEARTBEAT_MS);
        CwNet_Service(0);
        m = sent();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].cmd, CMD_KEYING);
        EXPECT_TRUE(m[0].payload.empty());
        k.heartbeat_sw = StartedMsAgo(CWNET_HEARTBEAT_MS);
        CwNet_Service(0);
        EXPECT_TRUE(sent().empty()) << "key up: nothing to say";

        KeyingStream_Append(&g_KeyingTxRing, 1, 0);
        CwNet_Service(0);
        m = sent();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].payload, Bytes({0x80}));
        // The two tails, then "key still down" every 50 ms where offered.
        for (int i = 0; i < 5; ++i) {
            k.heartbeat_sw = StartedMsAgo(CWNET_HEARTBEAT_MS);
            CwNet_Service(0);
            m = sent();
            if (i < 2) {
                ASSERT_EQ(m.size(), 1u) << i;
                EXPECT_EQ(g_CwNet.tx_area[0], 0x10) << "a tail: one header byte, no payload";
                continue;
            }
            if (c.says_key_down) {
                ASSERT_EQ(m.size(), 1u) << i;
                EXPECT_EQ(m[0].cmd, CMD_KEYHOLD);
                EXPECT_TRUE(m[0].payload.empty());
                k.heartbeat_sw = StartedMsAgo(CWNET_HEARTBEAT_MS - 10);
                CwNet_Service(0);
                EXPECT_TRUE(sent().empty()) << "not before 50 ms";
            } else {
                EXPECT_TRUE(m.empty()) << i;
            }
        }
        KeyingStream_Append(&g_KeyingTxRing, 0, 144);
        CwNet_Service(0);
        EXPECT_EQ(sent()[0].payload, Bytes({0x3C}));
        // Two tails, 10 ms after a keying message and 30 ms after that, then
        // nothing while the key is up.
        EXPECT_EQ(CwNet_ClientServiceDueMs(), CWNET_TAIL_MS);
        k.heartbeat_sw = StartedMsAgo(CWNET_TAIL_MS - 5);
        CwNet_Service(0);
        EXPECT_TRUE(sent().empty()) << "the tail waits its 10 ms";
        k.heartbeat_sw = StartedMsAgo(CWNET_TAIL_MS);
        CwNet_Service(0);
        m = sent();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_TRUE(m[0].payload.empty()) << "the first tail";
        EXPECT_EQ(CwNet_ClientServiceDueMs(), CWNET_PASS_MS) << "the pass waits 20 ms at most";
        k.heartbeat_sw = StartedMsAgo(CWNET_TAIL2_MS - 5);
        EXPECT_EQ(CwNet_ClientServiceDueMs(), 5);
        k.heartbeat_sw = StartedMsAgo(CWNET_TAIL2_MS);
        CwNet_Service(0);
        m = sent();
        ASSERT_EQ(m.size(), 1u) << "the second tail";
        k.heartbeat_sw = StartedMsAgo(CWNET_HEARTBEAT_MS);
        CwNet_Service(0);
        EXPECT_TRUE(sent().empty()) << "key up again";
        EXPECT_EQ(CwNet_ClientServiceDueMs(), CWNET_PASS_MS);
    }
}

TEST_F(CwNetProtocol, APingFarAboveTheUsualRoundTripRaisesTheKeyingLatency)
{
    Login(1, "Redozo,DL1ABC");
    CwNetConnection &k = g_CwNet.conn[1];
    // Plays one complete measurement: sets the send time back, feeds the answer, then lets the
    // playback pick up the value. Without the last step Learned_ms would still show the state
    // before this ping.
    auto answer = [&](int rtt_ms) {
        CwNet_TxClear();
        k.ping_sw = StartedMsAgo(rtt_ms);
        Feed(1, Frame(CMD_PING, Ping(1, 1, 1000, 2000, 0)));
        KeyingPlayback_Step(); // the keyer takes it over
    };
    answer(80);
    answer(200); // jitter, not a retransmission
    EXPECT_EQ(g_KeyingPlayback.Learned_ms, 0);
    answer(400);
    // The stopwatch runs on until the answer is handled, so the value may be slightly above 400
    // but not below.
    EXPECT_GE(g_KeyingPlayback.Learned_ms, 400);
    EXPECT_LE(g_KeyingPlayback.Learned_ms, 402);
}

struct HoldAnnounceCase {
    const char *name;
    Bytes announce;      // what the client sends after its log-in
    int holds;           // the replay may then treat it as one that says "key still down"
};

TEST_F(CwNetProtocol, ServerHearsKeyStillDownOnlyFromTheHolderThatAnnouncedIt)
{
    const HoldAnnounceCase cases[] = {
        {"a client of today's protocol", {}, 0},
        {"a client that announced the key hold", Frame(CMD_EXTENSIONS, {CWNET_EXT_KEYHOLD}), 1},
        {"a client that announced nothing it was offered", Frame(CMD_EXTENSIONS, {0}), 0},
        {"a client that announces what was not offered", Frame(CMD_EXTENSIONS, {0x80}), 0},
    };
    for (const HoldAnnounceCase &c : cases) {
        SCOPED_TRACE(c.name);
        CwNet_ClearConnection(1);
        CwNet_ClearConnection(2);
        g_CwNet.onkey_index.store(-1);
        Login(1, "Redozo,DL1ABC");
        Login(2, "Redozo,DL2XYZ");
        Feed(2, Frame(CMD_EXTENSIONS, {CWNET_EXT_KEYHOLD}));
        if (!c.announce.empty())
            Feed(1, c.announce);
        EXPECT_EQ(CwNet_ExtUsed(1), c.holds ? CWNET_EXT_KEYHOLD : 0);
        const int before = RxKeying();
        Feed(1, Frame(CMD_KEYING, {0x80}));
        ASSERT_EQ(g_CwNet.onkey_index.load(), 1);
        EXPECT_EQ(g_KeyingRxRing.heartbeats.load(), c.holds);
        // -1 marks "not stored": the program clock may still read 0 in a fresh process.
        g_KeyingRxRing.heard_ms.store(-1);
        Feed(1, Frame(CMD_KEYHOLD, {})); // key still down
        if (c.holds) {
            EXPECT_NE(g_KeyingRxRing.heard_ms.load(), -1);
        } else {
            EXPECT_EQ(g_KeyingRxRing.heard_ms.load(), -1) << "without announcing it, it means nothing";
        }
        EXPECT_EQ(RxKeying(), before + 1) << "a key hold is no keying byte";
        g_KeyingRxRing.heard_ms.store(-1);
        Feed(2, Frame(CMD_KEYHOLD, {})); // not on the key: heard of nobody
        EXPECT_EQ(g_KeyingRxRing.heard_ms.load(), -1);
        EXPECT_EQ(g_CwNet.onkey_index.load(), 1);
    }
}

struct FirstBytesCase {
    const char *name;
    Bytes first;
    bool blocked; // closed, and its address refused for a while
};

TEST_F(CwNetProtocol, FirstBytesThatAreNeitherCwNetNorHttpCloseAndBlockTheAddress)
{
    auto text = [](const std::string &t) { return Bytes(t.begin(), t.end()); };
    // The decision needs more than the first letter: "HELLO" starts like "HEAD" and is refused
    // only at the third one, while "GE" may still become a request and is left alone. Leading
    // blanks point to HTTP, so a valid log-in behind a blank is refused as well.
    const FirstBytesCase cases[] = {
        {"log-in", Frame(CMD_LOGIN, Text0("Redozo,DL1ABC")), false},
        {"keying before a log-in", Frame(CMD_KEYING, {0x80}), false},
        {"ping: a client never opens with one", Frame(CMD_PING, Bytes(16, 0)), true},
        {"reserved command", Frame(CMD_RESERVED20, {1, 2}), false},
        {"whole request", text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), false},
        {"request begun", text("GE"), false},
        {"request after an empty line", text("\r\nPOST /x HTTP/1.1\r\n"), false},
        {"blanks only decide nothing", text("   "), false},
        {"unknown command", {0x47, 0x01, 0x00}, true},
        {"unused length form", {0xC1, 0x00}, true},
        {"text", text("HELLO\r\n"), true},
        {"lower-case method", text("get / HTTP/1.1\r\n\r\n"), true},
        {"a message after blanks", Cat({text(" "), Frame(CMD_LOGIN, Text0("Redozo,DL1ABC"))}), true},
    };
    int n = 0;
    for (const FirstBytesCase &c : cases) {
        SCOPED_TRACE(c.name);
        // This clears the slot but not the table of blocked addresses. Every case therefore gets
        // its own address, or a block from an earlier row would show up in a later one.
        CwNet_ClearConnection(1);
        const uint8_t ip[4] = {10, 9, 0, (uint8_t)++n};
        g_CwNet.conn[1].peer_ip.store(CwNet_PackIp(ip));
        Feed(1, c.first);
        // The close request is checked for blocked cases only, because others may close too: the
        // whole request does so while HTTP is disabled, yet its address stays free.
        if (c.blocked) {
            EXPECT_NE(g_CwNet.conn[1].close_request, 0);
        }
        EXPECT_EQ(CwNet_IsTempBlocked(ip), c.blocked ? 1 : 0);
        EXPECT_EQ(CwNet_IsBlacklisted(ip), 0) << "not for ever";
    }
    // After blanks, the next block decides.
    CwNet_ClearConnection(1);
    const uint8_t ip[4] = {10, 9, 1, 1};
    g_CwNet.conn[1].peer_ip.store(CwNet_PackIp(ip));
    Feed(1, {' '});
    Feed(1, {0x00, 0x01});
    EXPECT_EQ(CwNet_IsTempBlocked(ip), 1);
    TakeLog();
}

TEST(CwNetTempBlock, BlocksForAWhileAndAFullTableGivesUpTheEntryThatEndsFirst)
{
    ResetNetwork();
    const uint8_t a[4] = {10, 3, 0, 1};
    CwNet_TempBlock(a);
    EXPECT_EQ(CwNet_IsTempBlocked(a), 1);
    for (TempBlockEntry &e : g_CwNet.temp_block)
        if (e.ip.load() == CwNet_PackIp(a))
            e.until.store(StartedMsAgo(1)); // its time is over
    EXPECT_EQ(CwNet_IsTempBlocked(a), 0);
    // Ten more blocks than the table holds, each for a different address, as the counter is spread
    // over the last two bytes. All last equally long, so the earliest one ends first and has to
    // go.
    for (int i = 0; i < CWNET_TEMPBLOCK_SIZE + 10; ++i) {
        const uint8_t ip[4] = {10, 4, (uint8_t)(i >> 8), (uint8_t)i};
        CwNet_TempBlock(ip);
    }
    const uint8_t first[4] = {10, 4, 0, 0}, last[4] = {10, 4, (CWNET_TEMPBLOCK_SIZE + 9) >> 8,
                                                        (uint8_t)(CWNET_TEMPBLOCK_SIZE + 9)};
    EXPECT_EQ(CwNet_IsTempBlocked(first), 0) << "the oldest block made room";
    EXPECT_EQ(CwNet_IsTempBlocked(last), 1);
    ResetNetwork();
    EXPECT_EQ(CwNet_IsTempBlocked(last), 0) << "cleared with the record";
}

TEST_F(CwNetProtocol, LoginWithoutCallsignHasNoComma)
{
    char text[2 * CWNET_NAME_SIZE + 1];
    // The return value is the length without the terminator.
    EXPECT_EQ(CwNet_BuildLoginText("Redozo", "", text, sizeof text), 6);
    EXPECT_STREQ(text, "Redozo");
    CwNet_BuildLoginText("Redozo", "DL1ABC", text, sizeof text);
    EXPECT_STREQ(text, "Redozo,DL1ABC");
}

TEST_F(CwNetProtocol, SpectrumFramesAreCheckedAndDropped)
{
    TakeLog();
    // A frame has 12 bytes of header and then its values, and the first byte holds their number: 4
    // values make 16 bytes.
    Bytes good(12 + 4, 0);
    good[0] = 4;
    Feed(0, Frame(CMD_SPECTRUM, good));
    EXPECT_EQ(CountContaining(TakeLog(), "spectrum"), 0);
    Bytes bad = good;
    bad[0] = 5; // count does not match the length
    // Sent twice on purpose: the log may show the fault once only.
    Feed(0, Frame(CMD_SPECTRUM, bad));
    Feed(0, Frame(CMD_SPECTRUM, bad));
    EXPECT_EQ(CountContaining(TakeLog(), "spectrum frame of 16 bytes ignored"), 1);
}

// ------------------------------------------------------------------ server service

TEST_F(CwNetProtocol, FirstPingRightAfterLoginThenEvery101Steps)
{
    Login(1, "Redozo,DL1ABC");
    std::vector<int> ping_steps;
    // 210 steps are enough for three pings, at 1, 1 + 101 and 1 + 202. A counter that started with
    // a full pause would give no ping at step 1.
    for (int step = 1; step <= 210; ++step) {
        CwNet_TxClear();
        CwNet_Service(1);
        Stopwatch_Start(&g_CwNet.conn[1].traffic_sw); // keep it from timing out
        for (const Message &m : TxMessages())
            if (m.cmd == CMD_PING) {
                ASSERT_EQ(m.payload[0], 0);
                ASSERT_EQ(m.payload[1], 1);
                ping_steps.push_back(step);
            }
    }
    EXPECT_EQ(ping_steps, std::vector<int>({1, 102, 203}));
}

TEST_F(CwNetProtocol, OnKeyChangesAreAnnounced)
{
    Login(1, "Redozo,DL1ABC");
    Login(2, "Redozo,DL2XYZ");
    // The first step after a log-in sends a ping and possibly a first announcement. It is run and
    // cleared here so that what follows comes from the change alone.
    CwNet_Service(1);
    CwNet_TxClear();
    CwNet_SetOnKey(2);
    CwNet_Service(1);
    std::vector<Message> m = TxMessages();
    int found = 0;
    for (const Message &x : m)
        if (x.cmd == CMD_ONKEY) {
            EXPECT_EQ(x.payload, Cat({{2}, Text0("DL2XYZ")}));
            ++found;
        }
    EXPECT_EQ(found, 1);
    CwNet_TxClear();
    CwNet_Service(1); // no change: no announcement
    for (const Message &x : TxMessages())
        EXPECT_NE(x.cmd, CMD_ONKEY);
}

TEST_F(CwNetProtocol, SilentSlotIsClosedAfterTheInactivityTime)
{
    Login(1, "Redozo,DL1ABC");
    TakeLog();
    g_CwNet.conn[1].traffic_sw = StartedMsAgo(CWNET_INACTIVITY_MS - 100);
    CwNet_Service(1);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    g_CwNet.conn[1].traffic_sw = StartedMsAgo(CWNET_INACTIVITY_MS + 10);
    CwNet_TxClear();
    CwNet_Service(1);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    EXPECT_EQ(g_CwNet.tx_fill, 0); // nothing more for a closing slot
    // One more step on a slot that is already closing. The disconnect line must still appear only
    // once in the log.
    CwNet_Service(1);
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(CountContaining(log, "Server1: Disconnected 192.168.0.11:40001 (timeout after "), 1);
}

TEST_F(CwNetProtocol, TalkativePeerThatNeverLogsInIsClosed)
{
    Feed(1, Frame(CMD_RESERVED20, {1, 2, 3}));
    // Traffic keeps the inactivity timer quiet, so a second limit runs from the moment of
    // connecting. The reserved command is used because it is accepted as a first message and does
    // not close the slot by itself.
    g_CwNet.conn[1].connect_sw = StartedMsAgo(CWNET_LOGIN_TIMEOUT_MS - 100);
    CwNet_Service(1);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    g_CwNet.conn[1].connect_sw = StartedMsAgo(CWNET_LOGIN_TIMEOUT_MS + 10);
    CwNet_Service(1);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
}

// ------------------------------------------------------------------ audio

class CwNetAudio : public CwNetProtocol {
protected:
    void SetUp() override
    {
        // The rings first: the connections take their read index from the
        // input ring's write index when they are cleared.
        DSP_Init(&g_Dsp, &g_AudioSettings, nullptr);
        AudioFifo_Init(&g_Dsp.InputFifo);
        AudioFifo_Init(&g_Dsp.NetworkFifo);
        CwNetProtocol::SetUp();
        // Must follow the base SetUp, which sets this pointer to null to keep audio out of the
        // other tests.
        g_CwNet.dsp = &g_Dsp;
        for (CwNetConnection &k : g_CwNet.conn)
            ASSERT_EQ(k.input_read_index, 0);
        g_AudioSettings.AudioFlags = AUDIO_FLAG_ALLOW_NETWORK;
    }
    void TearDown() override
    {
        // The settings are global and some tests change the flags, so they are set back here for
        // whatever test runs next.
        g_AudioSettings.AudioFlags = AUDIO_FLAG_ALLOW_NETWORK;
        CwNetProtocol::TearDown();
    }
    // Returns the payload of the first audio message in the transmit area, or an empty one if
    // there is none. Tests clear the area between steps, or they would get the old block again.
    static Bytes AudioSent()
    {
        for (const Message &m : TxMessages())
            if (m.cmd == CMD_AUDIO)
                return m.payload;
        return {};
    }
};

TEST_F(CwNetAudio, InputSamplesGoOutAsALaw)
{
    Login(1, "Redozo,DL1ABC");
    CwNet_Service(1); // first ping out of the way
    CwNet_TxClear();
    float s[200];
    for (int i = 0; i < 200; ++i)
        s[i] = 0.5f * std::sin(i * 0.3f);
    // Unlimited, 1.5 * 32767 is about 49150 and does not fit 16 bits. The expected value below
    // limits upwards only, since the sine does not go under -0.5.
    s[7] = 1.5f; // beyond full scale: limited
    AudioFifo_Write(&g_Dsp.InputFifo, s, 200);
    CwNet_Service(1);
    Bytes a = AudioSent();
    ASSERT_EQ(a.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        float v = s[i] * 32767.0f;
        v = v > 32767.0f ? 32767.0f : v;
        ASSERT_EQ(a[i], ALaw_Encode((int16_t)v)) << i;
    }
    CwNet_TxClear();
    // These 63 samples are not sent but stay in the ring. One more sample reaches the minimum, and
    // all 64 go out together.
    AudioFifo_Write(&g_Dsp.InputFifo, s, 63); // fewer than 64: wait
    CwNet_Service(1);
    EXPECT_TRUE(AudioSent().empty());
    AudioFifo_Write(&g_Dsp.InputFifo, s, 1);
    CwNet_Service(1);
    EXPECT_EQ(AudioSent().size(), 64u);
}

TEST_F(CwNetAudio, NoAudioWhenNotAllowedOrNotLoggedIn)
{
    float s[100] = {};
    // 100 samples are more than the minimum of 64, so a lack of data cannot be the reason that
    // nothing is sent.
    AudioFifo_Write(&g_Dsp.InputFifo, s, 100);
    CwNet_Service(1);
    EXPECT_TRUE(AudioSent().empty());
    Login(1, "Redozo,DL1ABC");
    g_AudioSettings.AudioFlags = 0;
    CwNet_Service(1);
    EXPECT_TRUE(AudioSent().empty());
}

TEST_F(CwNetAudio, TestToneOnSilence)
{
    Login(1, "Redozo,DL1ABC");
    g_AudioSettings.AudioFlags = AUDIO_FLAG_ALLOW_NETWORK | AUDIO_FLAG_TEST_TONE;
    float s[80] = {};
    AudioFifo_Write(&g_Dsp.InputFifo, s, 80);
    CwNet_TxClear();
    CwNet_Service(1);
    Bytes a = AudioSent();
    ASSERT_EQ(a.size(), 80u);
    for (int i = 0; i < 80; ++i) {
        // At 8000 samples a second, 1000 Hz moves 45 degrees per sample, and i + 1 means that the
        // first sample is already one step on: 3276.7 * cos 45° is about 2317.
        const double want = 0.1 * std::cos(2 * M_PI * 1000.0 * (i + 1) / 8000.0) * 32767.0;
        EXPECT_NEAR(ALaw_Decode(a[i]), want, 120.0) << i; // within an A-law step near 3277
    }
}

TEST_F(CwNetAudio, ClientDecodesReceivedAudio)
{
    Feed(0, Frame(CMD_AUDIO, Bytes(100, 0xD5)));
    ASSERT_EQ(AudioFifo_Filled(&g_Dsp.NetworkFifo), 100);
    float out[100];
    AudioFifo_Read(&g_Dsp.NetworkFifo, out, 100);
    // Decoding divides by the same 32767 the sender multiplies by, so the level stays the same
    // from end to end.
    EXPECT_FLOAT_EQ(out[0], (float)ALaw_Decode(0xD5) / 32767.0f);
    // A server slot never plays what a client sends.
    Login(1, "Redozo,DL1ABC");
    // The ring was read empty just before, so a fill level of 0 shows that nothing was added.
    Feed(1, Frame(CMD_AUDIO, Bytes(100, 0xD5)));
    EXPECT_EQ(AudioFifo_Filled(&g_Dsp.NetworkFifo), 0);
}

} // namespace
