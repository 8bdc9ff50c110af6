// The radio over the network, on the connection records without sockets:
// the rig state a server sends, the tune requests it takes or refuses, the
// desk's side of both, and peers that speak only today's protocol.
#include <gtest/gtest.h>

#include <string>

#include "cwnet_test_util.h"
#include "rig/remote_rig.h"
#include "rig/rig_control.h"
#include "rig/rig_decode.h"

using namespace cwnet_test;

namespace {

class CwNetRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        SetText(g_NetSettings.AcceptUsers, sizeof g_NetSettings.AcceptUsers, "Max:3,Redozo:7,Ann:7");
        CwNet_TxClear();
        Drain();
        RemoteRig_PublishSite(7074000, MODE_CW, 500, RIG_STATE_RADIO);
    }
    void TearDown() override
    {
        Drain();
        RemoteRig_SetDeskLink(RIG_DESK_NONE, 0);
        ResetNetwork();
    }
    static void Drain()
    {
        int slot;
        RigSet r;
        while (RemoteRig_Take(&slot, &r))
            ;
    }
    static void Feed(int index, const Bytes &b) { CwNet_OnReceive(index, b.data(), (int)b.size()); }
    static std::vector<Message> Sent()
    {
        std::vector<Message> m = TxMessages();
        CwNet_TxClear();
        return m;
    }
    static std::vector<Message> Only(const std::vector<Message> &all, int cmd)
    {
        std::vector<Message> m;
        for (const Message &x : all)
            if (x.cmd == cmd)
                m.push_back(x);
        return m;
    }
    // A server slot logged in; announces the extensions uses (-1: nothing, as today's clients).
    static void LogIn(int index, const char *text, int uses)
    {
        Feed(index, Frame(CMD_LOGIN, Text0(text)));
        if (uses >= 0)
            Feed(index, Frame(CMD_EXTENSIONS, Bytes({(uint8_t)uses})));
        CwNet_TxClear();
    }
    static Bytes SetPayload(double hz, int mode, int seq)
    {
        RigSet s;
        s.hz = hz;
        s.mode = mode;
        s.seq = seq;
        Bytes b(RIG_SET_SIZE);
        RigWire_EncodeSet(&s, b.data());
        return b;
    }
    static RigState StateOf(const Message &m)
    {
        RigState st;
        EXPECT_EQ(RigWire_DecodeState(m.payload.data(), (int)m.payload.size(), &st), 1);
        return st;
    }
};

TEST_F(CwNetRig, WireFormsRoundTripAndBadOnesAreRefused)
{
    RigState s;
    s.hz = 1234567890;
    s.mode = MODE_CW | MODE_NARROW;
    s.filter_hz = 500;
    s.flags = RIG_STATE_RADIO | RIG_STATE_HELD;
    s.ack_seq = 200;
    s.result = RIG_RESULT_KEY_BUSY;
    s.smeter = 74;
    uint8_t p[RIG_STATE_SIZE];
    RigWire_EncodeState(&s, p);
    EXPECT_EQ(Bytes(p, p + RIG_STATE_SIZE),
              Bytes({0xD2, 0x02, 0x96, 0x49, 0, 0, 0, 0, 0x21, 3, 0xF4, 0x01, 0, 0, 200, 3, 74}));
    RigState back;
    ASSERT_EQ(RigWire_DecodeState(p, RIG_STATE_SIZE, &back), 1);
    EXPECT_EQ(back.hz, s.hz);
    EXPECT_EQ(back.mode, s.mode);
    EXPECT_EQ(back.filter_hz, 500);
    EXPECT_EQ(back.flags, s.flags);
    EXPECT_EQ(back.ack_seq, 200);
    EXPECT_EQ(back.result, RIG_RESULT_KEY_BUSY);
    EXPECT_EQ(back.smeter, 74);

    // The S-meter byte: a site of the first rig extension sends 16 bytes
    // without it, a later one may send more than is read here.
    const Bytes base(p, p + RIG_STATE_MIN_SIZE);
    auto with = [&](std::initializer_list<uint8_t> tail) {
        Bytes b = base;
        b.insert(b.end(), tail);
        return b;
    };
    const struct {
        const char *name;
        Bytes payload;
        int ok;
        int smeter;
    } states[] = {
        {"empty", Bytes(), 0, 0},
        {"fifteen bytes", Bytes(p, p + RIG_STATE_MIN_SIZE - 1), 0, 0},
        {"sixteen bytes: no reading", base, 1, -1},
        {"S0", with({0}), 1, 0},
        {"S9+60 dB", with({114}), 1, 114},
        {"the highest reading", with({254}), 1, 254},
        {"no reading", with({RIG_SMETER_UNKNOWN}), 1, -1},
        {"longer: the rest ignored", with({60, 1, 2, 3}), 1, 60},
    };
    for (const auto &c : states) {
        RigState r;
        r.smeter = 99;
        EXPECT_EQ(RigWire_DecodeState(c.payload.data(), (int)c.payload.size(), &r), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.smeter, c.smeter) << c.name;
            EXPECT_EQ(r.hz, s.hz) << c.name;
            EXPECT_EQ(r.result, RIG_RESULT_KEY_BUSY) << c.name;
        }
    }
    const struct {
        int smeter;
        uint8_t byte;
    } meters[] = {{-1, RIG_SMETER_UNKNOWN}, {0, 0}, {54, 54}, {254, 254}, {255, 254}, {400, 254}};
    for (const auto &c : meters) {
        s.smeter = c.smeter;
        RigWire_EncodeState(&s, p);
        EXPECT_EQ(p[16], c.byte) << c.smeter;
    }

    const struct {
        const char *name;
        Bytes payload;
        int ok;
    } sets[] = {
        {"frequency only", SetPayload(7030000, 0, 1), 1},
        {"mode only", SetPayload(0, MODE_USB, 255), 1},
        {"both", SetPayload(14025000, MODE_CW, 9), 1},
        {"neither", SetPayload(0, 0, 3), 0},
        {"sequence 0", SetPayload(7030000, 0, 0), 0},
        {"eleven digits", Bytes({0x00, 0xE8, 0x76, 0x48, 0x17, 0, 0, 0, 0, 1}), 0},
        {"unknown mode", Bytes({0x30, 0x45, 0x6B, 0, 0, 0, 0, 0, 0x0C, 1}), 0},
        {"mode with stray bits", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x81, 1}), 0},
        {"short", Bytes({0x30, 0x45, 0x6B, 0, 0, 0, 0, 0, 1}), 0},
        {"long", Bytes({0x30, 0x45, 0x6B, 0, 0, 0, 0, 0, 1, 1, 0}), 0},
    };
    for (const auto &c : sets) {
        RigSet r;
        EXPECT_EQ(RigWire_DecodeSet(c.payload.data(), (int)c.payload.size(), &r), c.ok) << c.name;
    }
}

// What a server sends to a client that takes the extension and to one that
// speaks only today's protocol.
TEST_F(CwNetRig, TheStateGoesOnlyToClientsThatAnnouncedItAtLogInAndOnEveryChange)
{
    const struct {
        const char *name;
        int uses;
        bool gets_state;
    } cases[] = {
        {"a client of today's protocol (no announcement)", -1, false},
        {"a client that announces only the key hold", CWNET_EXT_KEYHOLD, false},
        {"a client that announces the rig extension", CWNET_EXT_RIG, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CwNet_ClearConnection(1);
        LogIn(1, "Redozo,DL1ABC", c.uses);
        CwNet_Service(1);
        std::vector<Message> st = Only(Sent(), CMD_RIG_STATE);
        if (!c.gets_state) {
            EXPECT_TRUE(st.empty());
            RemoteRig_PublishSite(7030000, MODE_CW, 500, RIG_STATE_RADIO);
            CwNet_Service(1);
            EXPECT_TRUE(Only(Sent(), CMD_RIG_STATE).empty());
            RemoteRig_PublishSite(7074000, MODE_CW, 500, RIG_STATE_RADIO);
            continue;
        }
        ASSERT_EQ(st.size(), 1u) << "once after the log-in";
        EXPECT_EQ(StateOf(st[0]).hz, 7074000);
        EXPECT_EQ(StateOf(st[0]).mode, MODE_CW);
        EXPECT_EQ(StateOf(st[0]).filter_hz, 500);
        CwNet_Service(1);
        EXPECT_TRUE(Only(Sent(), CMD_RIG_STATE).empty()) << "nothing new, nothing sent";
        RemoteRig_PublishSite(7030000, MODE_CW, 500, RIG_STATE_RADIO);
        CwNet_Service(1);
        st = Only(Sent(), CMD_RIG_STATE);
        ASSERT_EQ(st.size(), 1u) << "the dial turned";
        EXPECT_EQ(StateOf(st[0]).hz, 7030000);
        RemoteRig_PublishSite(7074000, MODE_CW, 500, RIG_STATE_RADIO);
    }
}

// The S-meter changes every 500 ms at most; a desk gets a change of it alone
// no more often than RIG_SMETER_SEND_MS, any other change at once with it.
TEST_F(CwNetRig, TheSMeterReachesTheDeskRateLimited)
{
    // The clock only moves forward from here; each step is set just before the
    // pass, so a busy machine can only make a step longer.
    const int base = ProgramClock_Millis() + 1000;
    auto pass = [&](int at_ms) {
        ProgramClock_Set(base + at_ms);
        CwNet_Service(1);
        return Only(Sent(), CMD_RIG_STATE);
    };
    RemoteRig_PublishSite(7074000, MODE_CW, 500, RIG_STATE_RADIO, 42);
    LogIn(1, "Redozo,DL1ABC", CWNET_EXT_RIG);
    std::vector<Message> st = pass(0);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].payload.size(), (size_t)RIG_STATE_SIZE);
    EXPECT_EQ(StateOf(st[0]).smeter, 42) << "the reading goes out with the first state";

    const struct {
        const char *name;
        int at_ms;
        double hz;
        int smeter;
        int sent_smeter; // -2: nothing sent
    } steps[] = {
        {"a new reading soon after the last state waits", 100, 7074000, 48, -2},
        {"still waiting", 200, 7074000, 48, -2},
        {"then it goes", 300, 7074000, 48, 48},
        {"the next waits again", 350, 7074000, 60, -2},
        {"the dial turned: at once, with the reading", 360, 7030000, 60, 60},
        {"the reading gone: waits like any reading", 400, 7030000, -1, -2},
        {"and goes", 700, 7030000, -1, -1},
        {"nothing new, nothing sent", 2000, 7030000, -1, -2},
    };
    for (const auto &c : steps) {
        RemoteRig_PublishSite(c.hz, MODE_CW, 500, RIG_STATE_RADIO, c.smeter);
        st = pass(c.at_ms);
        if (c.sent_smeter == -2) {
            EXPECT_TRUE(st.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(st.size(), 1u) << c.name;
        EXPECT_EQ(StateOf(st[0]).smeter, c.sent_smeter) << c.name;
        EXPECT_EQ(StateOf(st[0]).hz, c.hz) << c.name;
    }
    RemoteRig_PublishSite(7074000, MODE_CW, 500, RIG_STATE_RADIO);
}

TEST_F(CwNetRig, TuneRequestsAreCheckedForTheRightAndTheKey)
{
    const struct {
        const char *name;
        const char *login;
        int onkey;       // the on-key index when the request comes
        Bytes payload;
        int refusal;     // the answer sent at once, 0: passed to rig control
    } cases[] = {
        {"a user without the right", "Max,DL2MAX", -1, SetPayload(7030000, 0, 5), RIG_RESULT_NO_RIGHT},
        {"nobody on the key", "Redozo,DL1ABC", -1, SetPayload(7030000, 0, 6), 0},
        {"the user on the key", "Redozo,DL1ABC", 1, SetPayload(7030000, 0, 7), 0},
        {"another client on the key", "Redozo,DL1ABC", 2, SetPayload(7030000, 0, 8), RIG_RESULT_KEY_BUSY},
        {"the site's operator on the key", "Redozo,DL1ABC", 0, SetPayload(7030000, 0, 9), RIG_RESULT_KEY_BUSY},
        {"a mode out of range", "Redozo,DL1ABC", -1, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 10}),
         RIG_RESULT_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CwNet_ClearConnection(1);
        LogIn(1, c.login, CWNET_EXT_RIG);
        CwNet_Service(1);
        Sent();
        g_CwNet.onkey_index.store(c.onkey);
        g_CwNet.conn[1].announced_onkey.store(c.onkey); // no on-key announcement in the way
        Feed(1, Frame(CMD_RIG_SET, c.payload));
        std::vector<Message> st = Only(Sent(), CMD_RIG_STATE);
        int slot = 0;
        RigSet r;
        const int posted = RemoteRig_Take(&slot, &r);
        if (c.refusal) {
            EXPECT_EQ(posted, 0) << "nothing reaches the radio";
            ASSERT_EQ(st.size(), 1u) << "refused at once";
            EXPECT_EQ(StateOf(st[0]).ack_seq, c.payload[9]);
            EXPECT_EQ(StateOf(st[0]).result, c.refusal);
        } else {
            EXPECT_TRUE(st.empty());
            ASSERT_EQ(posted, 1);
            EXPECT_EQ(slot, 1);
            EXPECT_EQ(r.hz, 7030000);
            EXPECT_EQ(r.seq, c.payload[9]);
            // Rig control's answer goes back with the state.
            RemoteRig_Answer(1, r.seq, RIG_RESULT_DONE);
            CwNet_Service(1);
            st = Only(Sent(), CMD_RIG_STATE);
            ASSERT_EQ(st.size(), 1u);
            EXPECT_EQ(StateOf(st[0]).ack_seq, r.seq);
            EXPECT_EQ(StateOf(st[0]).result, RIG_RESULT_DONE);
        }
        g_CwNet.onkey_index.store(-1);
    }
}

TEST_F(CwNetRig, ARequestFromAClientThatDidNotAnnounceTheExtensionIsIgnored)
{
    LogIn(1, "Redozo,DL1ABC", CWNET_EXT_KEYHOLD);
    Feed(1, Frame(CMD_RIG_SET, SetPayload(7030000, 0, 1)));
    int slot;
    RigSet r;
    EXPECT_EQ(RemoteRig_Take(&slot, &r), 0);
    EXPECT_TRUE(Only(Sent(), CMD_RIG_STATE).empty());
    EXPECT_FALSE(g_CwNet.conn[1].close_request) << "the connection stays";
}

// The desk: a server that offers the extension, and one of today's protocol.
TEST_F(CwNetRig, TheDeskTunesOnlyThroughAServerThatOffersIt)
{
    const struct {
        const char *name;
        int offer;
        int perms;
        int link;
        int tune_result; // RemoteRig_TuneFrequency: > 0 sent, else -refusal
    } cases[] = {
        {"a server of today's protocol", 0, 7, RIG_DESK_OLD_SITE, -RIG_RESULT_NO_RADIO},
        {"a server that offers only the key hold", CWNET_EXT_KEYHOLD, 7, RIG_DESK_OLD_SITE, -RIG_RESULT_NO_RADIO},
        {"an offering server, no right", CWNET_EXT_SERVER_OFFERS, 3, RIG_DESK_LINKED, -RIG_RESULT_NO_RIGHT},
        {"an offering server with the right", CWNET_EXT_SERVER_OFFERS, 7, RIG_DESK_LINKED, 1},
    };
    RigControl *local = nullptr; // a desk never touches its own rig control
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CwNet_ClearConnection(0);
        CwNetConnection &k = g_CwNet.conn[0];
        RemoteRig_SetDeskLink(RIG_DESK_OFFLINE, 0);
        k.state.store(CWNET_CONN_LOGIN_TO_SEND);
        CwNet_Service(0);
        Sent();
        Feed(0, Cat({Frame(CMD_LOGIN, Bytes({(uint8_t)c.perms, (uint8_t)c.offer, 0})), Frame(CMD_TEXT, Text0("Hi"))}));
        std::vector<Message> ext = Only(Sent(), CMD_EXTENSIONS);
        if (c.offer)
            ASSERT_EQ(ext.size(), 1u);
        else
            EXPECT_TRUE(ext.empty()) << "nothing new for a server of today's protocol";
        EXPECT_EQ(RemoteRig_DeskLink(), c.link);
        RigState st;
        EXPECT_EQ(RemoteRig_DeskState(&st), 0) << "nothing known before the site said it";
        const int r = RemoteRig_TuneFrequency(local, 7030000);
        if (c.tune_result > 0)
            EXPECT_GT(r, 0);
        else
            EXPECT_EQ(r, c.tune_result);
        k.heartbeat_sw = StartedMsAgo(0);
        CwNet_Service(0);
        std::vector<Message> set = Only(Sent(), CMD_RIG_SET);
        if (c.tune_result < 0) {
            EXPECT_TRUE(set.empty());
            char notice[128];
            RemoteRig_DeskNotice(notice, sizeof notice);
            EXPECT_NE(std::string(notice).find("Rig: not tuned"), std::string::npos) << notice;
            continue;
        }
        ASSERT_EQ(set.size(), 1u);
        RigSet req;
        ASSERT_EQ(RigWire_DecodeSet(set[0].payload.data(), (int)set[0].payload.size(), &req), 1);
        EXPECT_EQ(req.hz, 7030000);
        EXPECT_EQ(req.seq, r);
        // A storm of requests goes out as one: the newest.
        for (int i = 1; i <= 10; ++i)
            RemoteRig_TuneFrequency(local, 7030000 + 100 * i);
        CwNet_Service(0);
        set = Only(Sent(), CMD_RIG_SET);
        ASSERT_EQ(set.size(), 1u);
        ASSERT_EQ(RigWire_DecodeSet(set[0].payload.data(), (int)set[0].payload.size(), &req), 1);
        EXPECT_EQ(req.hz, 7031000);
        // The site's state and its answer; a refusal reaches the desk's log.
        TakeLog();
        RigState s;
        s.hz = 7031000;
        s.mode = MODE_CW;
        s.flags = RIG_STATE_RADIO;
        s.ack_seq = req.seq;
        s.result = RIG_RESULT_KEY_BUSY;
        Bytes p(RIG_STATE_SIZE);
        RigWire_EncodeState(&s, p.data());
        Feed(0, Frame(CMD_RIG_STATE, p));
        ASSERT_EQ(RemoteRig_DeskState(&st), 1);
        EXPECT_EQ(st.hz, 7031000);
        EXPECT_EQ(st.ack_seq, req.seq);
        EXPECT_EQ(CountContaining(TakeLog(), "tuning refused by the site: another operator is on the key"), 1);
        // The link goes down: nothing stale is shown.
        k.state.store(CWNET_CONN_LOGIN_TO_SEND);
        CwNet_Service(0);
        EXPECT_EQ(RemoteRig_DeskState(&st), 0);
    }
}

// The desk reads the S-meter from a state of today's site and of an earlier
// one (16 bytes, no reading) alike; a state too short changes nothing.
TEST_F(CwNetRig, TheDeskShowsTheSitesSMeterFromEveryFormOfTheState)
{
    CwNetConnection &k = g_CwNet.conn[0];
    RemoteRig_SetDeskLink(RIG_DESK_OFFLINE, 0);
    k.state.store(CWNET_CONN_LOGIN_TO_SEND);
    CwNet_Service(0);
    Sent();
    Feed(0, Cat({Frame(CMD_LOGIN, Bytes({7, CWNET_EXT_RIG, 0})), Frame(CMD_TEXT, Text0("Hi"))}));
    ASSERT_EQ(RemoteRig_DeskLink(), RIG_DESK_LINKED);
    EXPECT_EQ(RigCtrl_GetSMeter(), -1) << "nothing known yet";
    RigState s;
    s.hz = 7074000;
    s.mode = MODE_CW;
    s.flags = RIG_STATE_RADIO;
    s.smeter = 66;
    Bytes full(RIG_STATE_SIZE);
    RigWire_EncodeState(&s, full.data());
    const struct {
        const char *name;
        Bytes payload;
        int smeter; // RigCtrl_GetSMeter() after it
    } cases[] = {
        {"today's state", full, 66},
        {"a state of an earlier site", Bytes(full.begin(), full.begin() + RIG_STATE_MIN_SIZE), -1},
        {"a longer state of a later site", Cat({full, Bytes({1, 2, 3})}), 66},
        {"too short: ignored", Bytes(full.begin(), full.begin() + RIG_STATE_MIN_SIZE - 1), 66},
    };
    for (const auto &c : cases) {
        Feed(0, Frame(CMD_RIG_STATE, c.payload));
        EXPECT_EQ(RigCtrl_GetSMeter(), c.smeter) << c.name;
        EXPECT_EQ(RigCtrl_GetFrequency(), 7074000) << c.name;
        EXPECT_EQ(k.state.load(), CWNET_CONN_ACTIVE) << c.name;
    }
}

TEST_F(CwNetRig, ARigStateFromAServerThatDidNotOfferItIsIgnored)
{
    CwNetConnection &k = g_CwNet.conn[0];
    k.state.store(CWNET_CONN_LOGIN_TO_SEND);
    CwNet_Service(0);
    Sent();
    Feed(0, Cat({Frame(CMD_LOGIN, Bytes({7, 0, 0})), Frame(CMD_TEXT, Text0("Hi"))}));
    RigState s;
    s.hz = 7030000;
    Bytes p(RIG_STATE_SIZE);
    RigWire_EncodeState(&s, p.data());
    Feed(0, Frame(CMD_RIG_STATE, p));
    RigState st;
    EXPECT_EQ(RemoteRig_DeskState(&st), 0);
    EXPECT_EQ(k.state.load(), CWNET_CONN_ACTIVE);
}

} // namespace
