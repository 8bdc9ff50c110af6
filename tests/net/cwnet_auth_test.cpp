// Secret log-in: the secrets list, the proof, and both ends of the
// challenge on the connection records (no sockets).
#include <gtest/gtest.h>

#include <string>

#include "cwnet_test_util.h"
#include "net/cwnet_auth.h"

using namespace cwnet_test;

namespace {

const char *kSecrets = "Redozo:two small words, Tx:x9";

class CwNetAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetwork();
        NetSettings &n = g_NetSettings;
        SetText(n.AcceptUsers, sizeof n.AcceptUsers, "Max:0,Redozo:7,Tx:2");
        SetText(n.UserSecrets, sizeof n.UserSecrets, kSecrets);
        for (int i = 0; i < CWNET_CONNECTIONS; ++i) {
            const uint8_t ip[4] = {10, 0, 0, (uint8_t)(1 + i)};
            g_CwNet.conn[i].peer_ip.store(CwNet_PackIp(ip));
            g_CwNet.conn[i].peer_port.store(50000 + i);
        }
        g_CwNet.dsp = nullptr;
        CwNet_TxClear();
    }
    void TearDown() override { ResetNetwork(); }

    static void Feed(int index, const Bytes &b) { CwNet_OnReceive(index, b.data(), (int)b.size()); }

    // Logs slot 1 in as text; returns the nonce of the challenge (empty when none came).
    static Bytes Challenge(const std::string &text)
    {
        CwNet_TxClear();
        Feed(1, Frame(CMD_LOGIN, Text0(text)));
        for (const Message &m : TxMessages())
            if (m.cmd == CMD_AUTH_CHALLENGE)
                return m.payload;
        return {};
    }

    static Bytes Proof(const char *secret, const Bytes &nonce, const char *user, const char *call)
    {
        Bytes mac(CWNET_AUTH_MAC_SIZE);
        CwNetAuth_Proof(secret, nonce.data(), user, call, mac.data());
        return mac;
    }

    static int Active(int index) { return g_CwNet.conn[index].state.load() == CWNET_CONN_ACTIVE; }
};

TEST(CwNetAuthSecrets, SecretOfAUserInTheList)
{
    const struct {
        const char *list, *user, *want;
    } cases[] = {
        {"Redozo:two small words, Tx:x9", "Redozo", "two small words"},
        {"Redozo:two small words, Tx:x9", "Tx", "x9"},
        {"Redozo:two small words, Tx:x9", "Max", ""},      // no entry: no secret
        {"Redozo:two small words, Tx:x9", "redozo", ""},   // names match case-sensitively
        {"Redozo:two small words, Tx:x9", "Redoz", ""},    // and whole
        {"Redozo:, Tx:x9", "Redozo", ""},                  // an empty secret is none
        {"Redozo, Tx:x9", "Tx", "x9"},                      // an entry without a secret is skipped
        {" Tx : x9 ,", "Tx", "x9"},                         // blanks around the parts
        {"Tx:a:b", "Tx", "a:b"},                            // the secret runs to the next comma
        {"", "Tx", ""},
    };
    for (const auto &c : cases) {
        char secret[CWNET_AUTH_SECRET_MAX];
        EXPECT_EQ(CwNetAuth_SecretOf(c.list, c.user, secret, sizeof secret), c.want[0] != 0) << c.list << " " << c.user;
        EXPECT_STREQ(secret, c.want) << c.list << " " << c.user;
    }
}

TEST(CwNetAuthSecrets, AProofBindsSecretNonceUserAndCallsign)
{
    Bytes nonce(CWNET_AUTH_NONCE_SIZE, 7), other = nonce;
    other[31] ^= 1;
    uint8_t mac[CWNET_AUTH_MAC_SIZE];
    CwNetAuth_Proof("s3cret", nonce.data(), "Redozo", "DL1ABC", mac);
    EXPECT_TRUE(CwNetAuth_Check("s3cret", nonce.data(), "Redozo", "DL1ABC", mac));
    const struct {
        const char *secret;
        const Bytes *nonce;
        const char *user, *call;
    } wrong[] = {
        {"s3creT", &nonce, "Redozo", "DL1ABC"}, {"s3cret", &other, "Redozo", "DL1ABC"},
        {"s3cret", &nonce, "Redoz", "oDL1ABC"}, {"s3cret", &nonce, "Redozo", "DL1ABD"},
        {"s3cret", &nonce, "Redozo", ""},
    };
    for (const auto &w : wrong)
        EXPECT_FALSE(CwNetAuth_Check(w.secret, w.nonce->data(), w.user, w.call, mac)) << w.secret << " " << w.user;
}

TEST_F(CwNetAuth, AUserWithASecretGetsAChallengeAndNothingElse)
{
    const Bytes nonce = Challenge("Redozo,DL1ABC");
    ASSERT_EQ(nonce.size(), (size_t)CWNET_AUTH_NONCE_SIZE);
    EXPECT_EQ(TxMessages().size(), 1u); // no log-in answer, no welcome
    EXPECT_FALSE(Active(1));
    EXPECT_EQ(g_CwNet.conn[1].permissions.load(), 0);
    // Keying before the proof is dropped.
    Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
    EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 0);
    // Each attempt has its own nonce.
    ResetNetwork();
    SetUp();
    EXPECT_NE(Challenge("Redozo,DL1ABC"), nonce);
}

TEST_F(CwNetAuth, TheAnswerDecidesTheLogIn)
{
    const struct {
        const char *name;
        const char *secret; // of the proof
        const char *user, *call; // the proof is for
        size_t length;
        int granted;
    } cases[] = {
        {"right secret", "two small words", "Redozo", "DL1ABC", 32, 1},
        {"wrong secret", "two small word", "Redozo", "DL1ABC", 32, 0},
        {"proof for another callsign", "two small words", "Redozo", "DL9ZZZ", 32, 0},
        {"another user's secret", "x9", "Redozo", "DL1ABC", 32, 0},
        {"short proof", "two small words", "Redozo", "DL1ABC", 31, 0},
        {"long proof", "two small words", "Redozo", "DL1ABC", 33, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes nonce = Challenge("Redozo,DL1ABC");
        ASSERT_EQ(nonce.size(), 32u);
        Bytes proof = Proof(c.secret, nonce, c.user, c.call);
        proof.resize(c.length, 0);
        CwNet_TxClear();
        TakeLog();
        Feed(1, Frame(CMD_AUTH_RESPONSE, proof));
        const std::vector<std::string> log = TakeLog();
        const CwNetConnection &k = g_CwNet.conn[1];
        EXPECT_EQ(Active(1), c.granted);
        EXPECT_EQ(k.close_request, !c.granted);
        if (c.granted) {
            EXPECT_EQ(k.permissions.load(), 7);
            std::vector<Message> m = TxMessages();
            ASSERT_EQ(m.size(), 2u);
            EXPECT_EQ(m[0].cmd, CMD_LOGIN);
            EXPECT_EQ(m[0].payload[0], 7);
            EXPECT_EQ(m[1].payload, Text0("Welcome Redozo. You may talk,transmit,control the rig."));
            Feed(1, Frame(CMD_KEYING, {0x80, 0x24}));
            EXPECT_EQ(KeyingRxRing_Count(&g_KeyingRxRing), 2);
        } else {
            EXPECT_EQ(k.permissions.load(), 0);
            EXPECT_EQ(g_CwNet.tx_fill, 0);
            EXPECT_EQ(CountContaining(log, "Server1: wrong secret for user 'Redozo' from 10.0.0.2:50001: log-in "
                                           "refused"), 1);
        }
        for (const std::string &l : log)
            EXPECT_EQ(l.find("two small words"), std::string::npos) << l;
        ResetNetwork();
    }
}

TEST_F(CwNetAuth, ARecordedLogInProvesNothingLater)
{
    const Bytes first = Challenge("Redozo,DL1ABC");
    const Bytes recorded = Proof("two small words", first, "Redozo", "DL1ABC");
    Feed(1, Frame(CMD_AUTH_RESPONSE, recorded));
    ASSERT_TRUE(Active(1));
    // The same answer again on the same connection, after a new log-in ...
    EXPECT_EQ(Challenge("Redozo,DL1ABC").size(), 32u);
    EXPECT_FALSE(Active(1)); // the new log-in voids the old one until proven
    Feed(1, Frame(CMD_AUTH_RESPONSE, recorded));
    EXPECT_FALSE(Active(1));
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    // ... and on a new connection.
    ResetNetwork();
    SetUp();
    EXPECT_EQ(Challenge("Redozo,DL1ABC").size(), 32u);
    Feed(1, Frame(CMD_AUTH_RESPONSE, recorded));
    EXPECT_FALSE(Active(1));
    // A second answer to one challenge is not looked at.
    ResetNetwork();
    SetUp();
    const Bytes nonce = Challenge("Redozo,DL1ABC");
    Feed(1, Frame(CMD_AUTH_RESPONSE, Bytes(32, 0)));
    Feed(1, Frame(CMD_AUTH_RESPONSE, Proof("two small words", nonce, "Redozo", "DL1ABC")));
    EXPECT_FALSE(Active(1));
}

TEST_F(CwNetAuth, UsersWithoutASecretLogInAsBefore)
{
    // What a peer that knows nothing of secrets sends, and gets.
    EXPECT_TRUE(Challenge("Max,DL2XYZ").empty());
    const std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].cmd, CMD_LOGIN);
    EXPECT_EQ(m[1].cmd, CMD_TEXT);
    EXPECT_TRUE(Active(1));
    // A proof nobody asked for changes nothing.
    const Bytes unasked(CWNET_AUTH_MAC_SIZE, 0x11);
    Feed(1, Frame(CMD_AUTH_RESPONSE, unasked));
    EXPECT_TRUE(Active(1));
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
}

TEST_F(CwNetAuth, AnUnansweredChallengeIsRefusedAtTheLogInTimeOut)
{
    ASSERT_EQ(Challenge("Redozo,DL1ABC").size(), 32u);
    g_CwNet.conn[1].connect_sw = StartedMsAgo(CWNET_LOGIN_TIMEOUT_MS + 100);
    TakeLog();
    CwNet_Service(1);
    const std::vector<std::string> log = TakeLog();
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    EXPECT_EQ(CountContaining(log, "Server1: user 'Redozo' has a secret and its peer did not prove it: log-in "
                                   "refused"), 1);
    CwNet_Service(1);
    EXPECT_EQ(CountContaining(TakeLog(), "did not prove it"), 0); // once
}

// The client (connection 0) in the middle of its log-in.
class CwNetAuthClient : public CwNetAuth {
protected:
    void SetUp() override
    {
        CwNetAuth::SetUp();
        CwNetConnection &k = g_CwNet.conn[0];
        SetText(k.user_name, sizeof k.user_name, "Redozo");
        SetText(k.callsign, sizeof k.callsign, "DL1ABC");
        k.state.store(CWNET_CONN_LOGIN_SENT);
    }
};

TEST_F(CwNetAuthClient, AnswersAChallengeWithTheProofOfItsSecret)
{
    SetText(g_NetSettings.LoginSecret, sizeof g_NetSettings.LoginSecret, "two small words");
    Bytes nonce(32);
    for (int i = 0; i < 32; ++i)
        nonce[i] = (uint8_t)(i * 7 + 3);
    Feed(0, Frame(CMD_AUTH_CHALLENGE, nonce));
    std::vector<Message> m = TxMessages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].cmd, CMD_AUTH_RESPONSE);
    EXPECT_EQ(m[0].payload, Proof("two small words", nonce, "Redozo", "DL1ABC"));
    const std::string wire(g_CwNet.tx_area, g_CwNet.tx_area + g_CwNet.tx_fill);
    EXPECT_EQ(wire.find("two small"), std::string::npos);
    // A challenge outside the log-in is not answered.
    CwNet_TxClear();
    g_CwNet.conn[0].state.store(CWNET_CONN_ACTIVE);
    Feed(0, Frame(CMD_AUTH_CHALLENGE, nonce));
    EXPECT_EQ(g_CwNet.tx_fill, 0);
}

TEST_F(CwNetAuthClient, WithoutASecretItSaysWhatIsMissingOnce)
{
    const Bytes nonce(32, 5);
    TakeLog();
    for (int i = 0; i < 3; ++i) {
        g_CwNet.conn[0].state.store(CWNET_CONN_LOGIN_SENT); // a new attempt of the same run
        Feed(0, Frame(CMD_AUTH_CHALLENGE, nonce));
    }
    EXPECT_EQ(g_CwNet.tx_fill, 0);
    EXPECT_EQ(CountContaining(TakeLog(), "Client: the server asks user 'Redozo' to prove a secret, and none is set "
                                         "here; set LoginSecret"), 1);
}

TEST_F(CwNetAuth, BothEndsTogether)
{
    // The server's challenge fed to the client, the client's answer to the server.
    SetText(g_NetSettings.LoginSecret, sizeof g_NetSettings.LoginSecret, "x9");
    CwNetConnection &c = g_CwNet.conn[0];
    SetText(c.user_name, sizeof c.user_name, "Tx");
    SetText(c.callsign, sizeof c.callsign, "DL3QQ");
    c.state.store(CWNET_CONN_LOGIN_SENT);
    const Bytes nonce = Challenge("Tx,DL3QQ");
    ASSERT_EQ(nonce.size(), 32u);
    CwNet_TxClear();
    Feed(0, Frame(CMD_AUTH_CHALLENGE, nonce));
    const Bytes answer(g_CwNet.tx_area, g_CwNet.tx_area + g_CwNet.tx_fill);
    CwNet_TxClear();
    Feed(1, answer);
    EXPECT_TRUE(Active(1));
    EXPECT_EQ(g_CwNet.conn[1].permissions.load(), 2);
}

} // namespace
