// The web server through the protocol layer's hand-over, as the server
// thread drives it: a block goes to CwNet_OnReceive, then one service step
// pumps the response into the transmit area. Covers the request rules and
// their failure/blacklisting table, collection of split headers, keep-alive,
// the slot rule, password masking, the pump's pieces and the pages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/vorbis_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "util/debuglog.h"
#include "util/utl.h"
#include "web/http_server.h"
#include "keyer/audio_cw_decoder.h"
#include "../../bench/cw_audio_gen.h"

namespace {

// Reading empties the log, so a second call returns just the lines added since the first. Tests
// rely on this to tie lines to one request.
std::vector<std::string> TakeLog()
{
    std::vector<std::string> lines;
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    while (DebugLog_Take(text, &flags))
        lines.push_back(text);
    return lines;
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

// The server works on process-wide state (g_CwNet, g_NetSettings, the session table, the encoder
// stream), so every test starts by putting all of it back to a known condition. The tests call the
// receive and service functions themselves, without a socket or thread.
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        UTL_CRC32_Init();
        // The HTTP state attached to the slots is given back first, then the network state is set
        // up anew.
        for (int i = 0; i < CWNET_CONNECTIONS; ++i)
            HttpSrv_ReleaseConnection(&g_CwNet.conn[i]);
        CwNet_Init();
        // Sessions outlive their connections and are found by address, so one left by an earlier
        // test would supply a user name to requests that should be refused.
        HttpSrv_ClearSessions();
        HttpSrv_InstallHooks();
        HttpSrv_SetRadioReader(nullptr);
        HttpSrv_SetSiteIcon(nullptr, -1);
        // Each entry is a name and its permission number: Max has 0, Redozo has 7. The two get
        // different treatment for unknown paths.
        snprintf(g_NetSettings.AcceptUsers, sizeof g_NetSettings.AcceptUsers, "%s", "Max:0,Redozo:7");
        // With 3 a user missing from the list is refused; tests set 1 to let strangers in.
        g_NetSettings.HttpOptions = 3;
        g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_VERBOSE;
        // The count of busy slots is set by hand, as Connect does not change it. The server reads
        // it to decide whether a page connection may stay open.
        g_CwNet.clients = 1;
        Connect(1, 10);
        // Lines logged during the set-up are dropped so that tests see only their own.
        TakeLog();
    }
    void TearDown() override
    {
        for (int i = 0; i < CWNET_CONNECTIONS; ++i)
            HttpSrv_ReleaseConnection(&g_CwNet.conn[i]);
        // One test sets up the encoder; freeing it here keeps later tests at "no encoder", which
        // the request table expects.
        VorbisStream_Free(&g_VorbisStream);
    }
    // A fresh connection in slot index from 192.168.1.<host>.
    void Connect(int index, int host)
    {
        // The order matters: release the HTTP state, clear the slot, then write the peer, so that
        // the new address is not wiped again.
        HttpSrv_ReleaseConnection(&g_CwNet.conn[index]);
        CwNet_ClearConnection(index);
        const uint8_t ip[4] = {192, 168, 1, (uint8_t)host};
        g_CwNet.conn[index].peer_ip = CwNet_PackIp(ip);
        g_CwNet.conn[index].peer_port = 40000 + host;
    }
    // One received block and the service step that follows it; returns what
    // went into the transmit area.
    std::string Send(int index, const std::string &block)
    {
        // Clearing first means that the returned text holds only what this block caused.
        CwNet_TxClear();
        CwNet_OnReceive(index, (const uint8_t *)block.data(), (int)block.size());
        CwNet_Service(index);
        // The length is passed along because WebSocket frames and icons may contain zero bytes.
        return std::string((const char *)g_CwNet.tx_area, (size_t)g_CwNet.tx_fill);
    }
    // A service step with nothing received. It drains a response that did not fit in one step and
    // shows what the server does with an idle connection.
    std::string Pass(int index)
    {
        CwNet_TxClear();
        CwNet_Service(index);
        return std::string((const char *)g_CwNet.tx_area, (size_t)g_CwNet.tx_fill);
    }
    // The blacklist goes by address, so a new connection from the same host is still on it.
    static int Blacklisted(int host)
    {
        const uint8_t ip[4] = {192, 168, 1, (uint8_t)host};
        return CwNet_IsBlacklisted(ip);
    }
    // An address that is not listed gives an empty text.
    static std::string Reason(int host)
    {
        const uint8_t ip[4] = {192, 168, 1, (uint8_t)host};
        for (const BlacklistEntry &e : g_CwNet.blacklist)
            if (e.ip.load() == CwNet_PackIp(ip))
                return e.reason;
        return "";
    }
};

// Extra header lines must bring their own line ends; the last "\r\n" here is the blank line that
// completes the request.
std::string Get(const std::string &target, const std::string &more = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: station\r\n" + more + "\r\n";
}

TEST_F(HttpServer, RequestRulesTable)
{
    struct Row {
        const char *name;
        int options;
        std::string request;
        const char *status; // start of the answer, "" for none
        int close, blacklisted;
    };
    const Row rows[] = {
        {"main page", 3, Get("/?user=Redozo&call=DL1ABC"), "HTTP/1.1 200 OK", 0, 0},
        {"no user anywhere", 3, Get("/"), "HTTP/1.1 401 Unauthorized", 1, 0},
        {"empty user", 3, Get("/?user="), "HTTP/1.1 401 Unauthorized", 1, 0},
        {"stranger, restricted", 3, Get("/?user=stranger"), "HTTP/1.1 401 Unauthorized", 1, 0},
        {"stranger, open", 1, Get("/?user=stranger"), "HTTP/1.1 200 OK", 0, 0},
        {"php", 3, Get("/index.php?user=Redozo"), "", 1, 1},
        {"PHP upper case", 3, Get("/x.PHP"), "", 1, 1},
        {"php after a first dot", 3, Get("/a.b.php?user=Redozo"), "HTTP/1.1 404 Not Found", 1, 0},
        {"unlisted, permission 7", 3, Get("/nope?user=Redozo"), "HTTP/1.1 404 Not Found", 1, 0},
        {"unlisted, permission 0", 3, Get("/nope?user=Max"), "", 0, 1},
        {"unlisted, not listed, open", 1, Get("/nope?user=stranger"), "", 0, 1},
        {"empty template, permission 0", 3, Get("/statistics/?user=Max"), "HTTP/1.1 404 Not Found", 1, 0},
        {"links page, permission 0", 3, Get("/links.htm?user=Max"), "HTTP/1.1 200 OK", 0, 0},
        {"absolute form", 3, Get("http://station:7355/LiveData.htm?user=Max"), "HTTP/1.1 200 OK", 0, 0},
        {"absolute form, no path", 3, Get("http://station:7355?user=Max"), "HTTP/1.1 200 OK", 0, 0},
        {"absolute form, upper case", 3, Get("HTTP://station/links.htm?user=Max"), "HTTP/1.1 200 OK", 0, 0},
        {"absolute form, unlisted, permission 0", 3, Get("http://station/nope?user=Max"), "", 0, 1},
        {"absolute form, php", 3, Get("http://station/x.php"), "", 1, 1},
        {"empty template, permission 7", 3, Get("/statistics/?user=Redozo"), "HTTP/1.1 404 Not Found", 1, 0},
        {"path prefix with a dot", 3, Get("/LiveData.js.bak?user=Max"), "HTTP/1.1 200 OK", 0, 0},
        {"path in other case", 3, Get("/livedata.JS?user=Max"), "HTTP/1.1 200 OK", 0, 0},
        {"path continued by a letter", 3, Get("/LiveData.jsx?user=Max"), "", 0, 1},
        {"POST", 3, "POST /?user=Redozo HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", 1, 0},
        {"HEAD", 3, "HEAD /?user=Redozo HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", 0, 0},
        {"OPTIONS", 3, "OPTIONS /?user=Redozo HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", 1, 0},
        {"audio without encoder", 3, Get("/LiveAudio.ogg?user=Redozo"), "HTTP/1.1 506 ?status?", 1, 0},
        {"site icon", 3, Get("/favicon.ico?user=Max"), "HTTP/1.1 200 OK\r\nContent-Type: image/x-icon", 0, 0},
        {"websocket upgrade", 3, Get("/?user=Redozo", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
         "HTTP/1.1 200 OK", 0, 0},
        {"referer carries the user", 3, Get("/LiveData.htm", "Referer: http://station/?user=Redozo&call=X\r\n"),
         "HTTP/1.1 200 OK", 0, 0},
    };
    int host = 20;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_NetSettings.HttpOptions = r.options;
        Connect(1, ++host);
        const std::string out = Send(1, r.request);
        EXPECT_EQ(out.compare(0, strlen(r.status), r.status), 0) << out;
        if (!r.status[0]) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(g_CwNet.conn[1].close_request, r.close);
        EXPECT_EQ(Blacklisted(host), r.blacklisted);
    }
}

TEST_F(HttpServer, SessionIsRememberedPerAddress)
{
    // The user abc is not on the list, so strangers have to be allowed for this test.
    g_NetSettings.HttpOptions = 1;
    std::string out = Send(1, Get("/?user=abc&call=xyz"));
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
    // Taking the log here leaves only the second connection's lines for the later check.
    std::vector<std::string> log = TakeLog();
    EXPECT_NE(Joined(log).find("New session for abc on 192.168.1.10:40010: GET /?user=abc&call=xyz"),
              std::string::npos) << Joined(log);
    // Same address, new connection, no query: the remembered name, logged as a connection.
    Connect(2, 10);
    out = Send(2, Get("/LiveData.htm"));
    EXPECT_NE(out.find("User Name       : abc"), std::string::npos) << out;
    EXPECT_NE(out.find("User Callsign   : xyz"), std::string::npos);
    // A user who is not on the list is shown with permission -1.
    EXPECT_NE(out.find("Permissions     : -1"), std::string::npos);
    EXPECT_NE(Joined(TakeLog()).find("New connection for abc"), std::string::npos);
    // "+" ends a value.
    Connect(2, 10);
    out = Send(2, Get("/LiveData.htm?user=ab+cd"));
    // Including the line end in the search proves that nothing of "cd" follows.
    EXPECT_NE(out.find("User Name       : ab\r\n"), std::string::npos) << out;
}

TEST_F(HttpServer, KeepAliveCarriesFurtherRequests)
{
    std::string out = Send(1, Get("/?user=Redozo&call=DL1ABC"));
    ASSERT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_NE(out.find("Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_NE(out.find("</body></html>\r\n\r\n"), std::string::npos);
    EXPECT_EQ(g_CwNet.conn[1].state.load(), CWNET_CONN_HTTP);
    for (int i = 0; i < 3; ++i) {
        // These requests name no user; the session found by the first one still applies.
        out = Send(1, Get("/LiveData.htm"));
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << i;
        EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    }
    // Content-Length matches the body.
    const size_t head = out.find("\r\n\r\n") + 4;
    const size_t cl = out.find("Content-Length:");
    // The header name with its colon is 15 characters long, and atoi skips the blank after it. The
    // text checked is the last response of the loop.
    EXPECT_EQ((size_t)atoi(out.c_str() + cl + 15), out.size() - head);
}

TEST_F(HttpServer, SplitHeaderIsCollectedUpToItsBlankLine)
{
    const std::string req = Get("/?user=Redozo&call=DL1ABC", "User-Agent: a browser with a long header line\r\n");
    // The cuts fall after "GET /", just before "HTTP/1.1", before the blank line, and between the
    // CR and LF of that blank line. In the last case a single byte is missing, and the server must
    // still wait.
    for (size_t cut : {size_t(5), size_t(30), req.size() - 2, req.size() - 1}) {
        SCOPED_TRACE(cut);
        Connect(1, 10);
        // An unfinished header brings neither an answer nor a close; the connection just waits.
        EXPECT_EQ(Send(1, req.substr(0, cut)), "");
        EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
        const std::string out = Send(1, req.substr(cut));
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out;
        EXPECT_FALSE(Blacklisted(10));
    }
    // Three segments, on a kept-alive connection.
    Send(1, req.substr(0, 10));
    // The pieces are bytes 0 to 9, 10 to 29 and the rest from 30, so collecting must also work
    // across more than one wait.
    Send(1, req.substr(10, 20));
    EXPECT_EQ(Send(1, req.substr(30)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(HttpServer, OverlongHeaderGets431AndNonHttpIsMalformed)
{
    // A header that never ends within the request copy, in two segments, in
    // one, or ending just past it: 431, closed, nobody blacklisted.
    const std::string start = "GET /?user=Redozo HTTP/1.1\r\nX-Long: ";
    const std::vector<std::vector<std::string>> cases = {
        {start + std::string(1000, 'a'), std::string(1100, 'b')},
        {start + std::string(2100, 'a')},
        {start + std::string(HTTP_REQUEST_MAX - start.size() - 2, 'a') + "\r\n\r\n"},
    };
    int host = 30;
    for (const std::vector<std::string> &blocks : cases) {
        SCOPED_TRACE(blocks[0].size());
        Connect(1, ++host);
        std::string out;
        for (const std::string &b : blocks)
            out += Send(1, b);
        EXPECT_EQ(out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << out;
        EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
        EXPECT_FALSE(Blacklisted(host));
    }
    // One that just fits is served.
    Connect(1, 10);
    const std::string fits = start + std::string(HTTP_REQUEST_MAX - start.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(Send(1, fits).rfind("HTTP/1.1 200 OK", 0), 0u);
    // Bytes that are no request at all.
    Connect(1, 10);
    ASSERT_EQ(Send(1, Get("/?user=Redozo")).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(Send(1, "\x01\x02 GET /?user=Redozo HTTP/1.1\r\n"), "");
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    EXPECT_TRUE(Blacklisted(10));
    EXPECT_EQ(Reason(10).rfind("Malformed request ([", 0), 0u) << Reason(10);
    // Garbage on a kept-alive connection.
    Connect(2, 11);
    ASSERT_EQ(Send(2, Get("/?user=Redozo")).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(Send(2, "\x01\x02 not a request"), "");
    EXPECT_EQ(g_CwNet.conn[2].close_request, 1);
    EXPECT_TRUE(Blacklisted(11));
}

TEST_F(HttpServer, BlacklistedPeerGetsNoMoreAnswersOnItsConnection)
{
    EXPECT_EQ(Send(1, Get("/nope?user=Max")), "");
    EXPECT_TRUE(Blacklisted(10));
    EXPECT_EQ(Reason(10).rfind("(tried to '[", 0), 0u) << Reason(10);
    // The request that causes the blacklisting does not close the connection itself.
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    // This request would be served for Max from a clean address. Now it gets no answer, and the
    // connection is closed.
    EXPECT_EQ(Send(1, Get("/?user=Max")), "");
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
}

TEST_F(HttpServer, SessionsGiveWayAndExpire)
{
    // Twenty addresses came and went: the 21st is served, the oldest idle
    // session gives way, the others still know their names.
    for (int host = 100; host < 100 + HTTP_SESSIONS; ++host) {
        Connect(1, host);
        ASSERT_EQ(Send(1, Get("/?user=Redozo&call=C" + std::to_string(host))).rfind("HTTP/1.1 200", 0), 0u) << host;
    }
    Connect(1, 200);
    EXPECT_EQ(Send(1, Get("/?user=Redozo")).rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(HttpSrv_SessionsInUse(), HTTP_SESSIONS);
    Connect(1, 100);
    EXPECT_EQ(Send(1, Get("/LiveData.htm")).rfind("HTTP/1.1 401", 0), 0u); // forgotten
    Connect(1, 119);
    EXPECT_NE(Send(1, Get("/LiveData.htm")).find("User Callsign   : C119"), std::string::npos);
    // A session a connection uses now never gives way.
    Connect(2, 101);
    ASSERT_EQ(Send(2, Get("/?user=Redozo")).rfind("HTTP/1.1 200", 0), 0u);
    for (int host = 150; host < 150 + HTTP_SESSIONS; ++host) {
        Connect(1, host);
        Send(1, Get("/?user=Redozo"));
    }
    EXPECT_NE(Send(2, Get("/LiveData.htm")).find("User Name       : Redozo"), std::string::npos);
    // A visitor without a name holds no entry.
    HttpSrv_ClearSessions();
    for (int host = 60; host < 60 + 2 * HTTP_SESSIONS; ++host) {
        Connect(1, host);
        EXPECT_EQ(Send(1, Get("/")).rfind("HTTP/1.1 401", 0), 0u);
    }
    EXPECT_EQ(HttpSrv_SessionsInUse(), 0);
    // An unused session is forgotten after its lifetime.
    Connect(1, 70);
    Send(1, Get("/?user=Redozo"));
    Connect(1, 71);
    HttpSrv_SetSessionLifetime(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    Send(1, Get("/?user=Redozo"));
    HttpSrv_SetSessionLifetime(HTTP_SESSION_LIFETIME_MS);
    EXPECT_EQ(HttpSrv_SessionsInUse(), 1);
}

TEST_F(HttpServer, ErrorPageShowsTheTargetCutAndEscaped)
{
    const std::string target = "/<x>\"&" + std::string(300, 'y');
    const std::string out = Send(1, Get(target));
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nConnection: Closed\r\n\r\n", 0), 0u);
    EXPECT_NE(out.find("Your current IPv4 address is 192.168.1.10 .<br>"), std::string::npos);
    EXPECT_NE(out.find("Your ephemeral TCP port number is 40010 .<br>"), std::string::npos);
    // The target is cut to 255 characters before escaping. The special start counts as 6, leaving
    // 249 of the 300 y characters, and the longer entities do not use up the limit.
    EXPECT_NE(out.find("You tried to access \"/&lt;x&gt;&quot;&amp;" + std::string(255 - 6, 'y') + "\".<br>"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Connection closed with status 401 = 'Unauthorized' .<br>"), std::string::npos);
    EXPECT_NE(Joined(TakeLog()).find("HTTP: Close 192.168.1.10:40010 (Unauthorized"), std::string::npos);
}

TEST_F(HttpServer, PasswordValueReachesNoLogReasonOrDump)
{
    g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_VERBOSE | CWNET_DIAG_TRAFFIC;
    const std::string secret = "Sesame42";
    // A served request (log line and traffic dumps), a blacklisted one (reason
    // and dump), an encoded key, an error page (echoes the target), a malformed one.
    Send(1, Get("/?user=Redozo&pwd=" + secret + "&call=X"));
    Connect(1, 11);
    Send(1, Get("/nope?user=Max&p%77d=" + secret));
    Connect(1, 12);
    std::string out = Send(1, Get("/?pwd=" + secret));
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    Connect(1, 13);
    out = Send(1, "GET /?pwd=" + secret + std::string(2100, 'z'));
    EXPECT_EQ(out.rfind("HTTP/1.1 431", 0), 0u) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    Connect(1, 15);
    Send(1, Get("/?user=Redozo"));
    Send(1, "\x01 /?pwd=" + secret + " HTTP/1.1\r\n");
    // A value with plus signs is left out whole.
    Connect(1, 16);
    out = Send(1, Get("/?user=Redozo&pwd=my+" + secret + "+words"));
    const std::string log = Joined(TakeLog());
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("words"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /?user=Redozo&pwd=&call=X"), std::string::npos) << log;
    for (int host : {11, 15}) {
        EXPECT_TRUE(Blacklisted(host));
        EXPECT_EQ(Reason(host).find("Sesa"), std::string::npos) << Reason(host);
    }
    // The password still enters the session id.
    Connect(1, 14);
    Send(1, Get("/?user=Redozo&pwd=a"));
    const std::string id_a = g_CwNet.conn[1].http_conn->session->session_id;
    Send(1, Get("/?user=Redozo&pwd=b"));
    EXPECT_NE(id_a, g_CwNet.conn[1].http_conn->session->session_id);
}

TEST_F(HttpServer, MaskingTable)
{
    // The key must be exactly pwd, plain or percent-encoded, and must stand in the query part. Its
    // value runs to the next "&" or blank, so "pwd=a b" keeps " b". A path such as "/pwd=s" is
    // left alone.
    const struct {
        const char *in, *out;
    } rows[] = {
        {"/?pwd=x", "/?pwd="},
        {"/?user=a&pwd=secret&call=b", "/?user=a&pwd=&call=b"},
        {"/?p%77d=s", "/?p%77d="},
        {"/?pwdx=s", "/?pwdx=s"},
        {"/?xpwd=s", "/?xpwd=s"},
        {"/pwd=s", "/pwd=s"},
        {"/?pwd", "/?pwd"},
        {"Referer: h/?pwd=a b\r\n", "Referer: h/?pwd= b\r\n"},
    };
    for (const auto &r : rows) {
        uint8_t out[128];
        const int n = HttpSrv_MaskPassword((const uint8_t *)r.in, (int)strlen(r.in), out, (int)sizeof out);
        // The returned length is used to build the string, so the check does not depend on a
        // terminator in the output.
        EXPECT_EQ(std::string((const char *)out, (size_t)n), r.out) << r.in;
    }
}

TEST_F(HttpServer, PumpMovesWhatFitsPassByPass)
{
    CwNet_TxClear();
    std::string req = Get("/?user=Redozo");
    // Leave only 100 bytes of room in the first pass.
    CwNet_AllocMessage(CMD_RAW, CWNET_TX_AREA_SIZE - 100);
    // Send would clear the transmit area and with it the filler that takes up the room, so the two
    // steps are called directly.
    CwNet_OnReceive(1, (const uint8_t *)req.data(), (int)req.size());
    CwNet_Service(1);
    // The first piece of the response lies behind the filler, in the last 100 bytes.
    std::string all((const char *)g_CwNet.tx_area + CWNET_TX_AREA_SIZE - 100, 100);
    // The response is not complete after these 100 bytes, so the state must not be idle yet.
    EXPECT_EQ(g_CwNet.conn[1].http_conn->state, HTTP_STATE_HEADER_READY);
    for (int i = 0; i < 3; ++i)
        all += Pass(1);
    EXPECT_EQ(g_CwNet.conn[1].http_conn->state, HTTP_STATE_IDLE);
    CwNet_TxClear();
    // The same request served with an empty transmit area is the reference: the pieces joined
    // together must equal it byte for byte, with nothing lost or repeated at the seams.
    EXPECT_EQ(all, Send(1, req));
}

TEST_F(HttpServer, FinishedPageClosesWhileNoSlotIsFree)
{
    // Two slots busy (a keying client and this page): kept alive.
    g_CwNet.clients = 2;
    std::string out = Send(1, Get("/?user=Redozo"));
    EXPECT_NE(out.find("Connection: Keep-Alive"), std::string::npos);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    // The browser's audio takes the third slot: the idle page connection goes.
    g_CwNet.clients = 3;
    // No request is needed for this; the service step alone notices that the slots have run out.
    Pass(1);
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    // With all slots busy a response says so and closes once it is out.
    Connect(2, 11);
    // The response is still delivered in full before the close, and its header announces the close
    // to the browser.
    out = Send(2, Get("/LiveData.htm?user=Redozo"));
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Keep-Alive"), std::string::npos);
    EXPECT_EQ(g_CwNet.conn[2].close_request, 1);
}

TEST_F(HttpServer, LiveDataFragmentAndPlaceholders)
{
    // 7030500 Hz is shown as 7.03050 MHz, that is with five decimals, so the last digit stands for
    // 10 Hz.
    HttpSrv_SetRadioReader([](double *hz, char *mode, int size) {
        *hz = 7030500.0;
        snprintf(mode, (size_t)size, "%s", "CW");
        return 1;
    });
    const std::string out = Send(1, Get("/LiveData.htm?user=Redozo&call=DL1ABC"));
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.rfind("<pre><code>User Name       : Redozo\r\nUser Callsign   : DL1ABC\r\n"
                         "Permissions     : 7\r\nRadio tuned to  : 7.03050 MHz in CW\r\nDate and time   : ", 0),
              0u) << body;
    char date[32];
    FormatTime("YYYY-MM-DD", UtcNow(), date, sizeof date);
    EXPECT_NE(body.find(date), std::string::npos);
    // The closing tags take 13 characters and the two line ends 4, which makes 17.
    EXPECT_EQ(body.substr(body.size() - 17), "</code></pre>\r\n\r\n");
    // Without a radio: "unknown".
    HttpSrv_SetRadioReader(nullptr);
    // This request has no query; the connection's session still supplies the user.
    EXPECT_NE(Send(1, Get("/LiveData.htm")).find("Radio tuned to  : unknown in unknown"), std::string::npos);
}

TEST_F(HttpServer, LiveDataShowsTheDecodedSignals)
{
    EXPECT_NE(Send(1, Get("/LiveData.htm?user=Redozo")).find("Decoded CW      : none\r\n</code></pre>"),
              std::string::npos);
    auto dec = std::make_unique<AudioCwDecoder>();
    AudioCwDecoder_Init(dec.get(), 0, ACWD_SENS_NORMAL);
    std::vector<cwgen::Signal> s(2);
    s[0].pitch_hz = 600, s[0].wpm = 25, s[0].snr_db = 12, s[0].text = "CQ DE DL1ABC CQ DE DL1ABC CQ DE DL1ABC";
    s[1].pitch_hz = 1400, s[1].wpm = 40,
    s[1].text = "TEST DE OK1XYZ OK1XYZ TEST DE OK1XYZ OK1XYZ TEST DE OK1XYZ K"; // longer than a line
    s[1].snr_db = 12;
    std::vector<float> x = cwgen::Render(&s, 24, true, 2);
    AudioCwDecoder_Process(dec.get(), x.data(), (int)x.size());
    AudioCwDecoder_Finish(dec.get());
    HttpSrv_SetAudioDecoder(dec.get());
    const std::string out = Send(1, Get("/LiveData.htm?user=Redozo"));
    HttpSrv_SetAudioDecoder(nullptr);
    const size_t at = out.find("Decoded CW      : ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string shown = out.substr(at, out.find("</code>") - at);
    const std::string read = s[1].text + " "; // as read: the word space after the last character
    const std::string last = cwgen::Normalise(read.substr(read.size() - HTTP_LIVE_CW_CHARS));
    // Each signal on its own line, in the decoder's order; the long text by its newest characters.
    const bool first_low = shown.find("600 Hz") < shown.find("1400 Hz");
    const std::string low = "600 Hz: " + s[0].text, high = "1400 Hz: " + last;
    EXPECT_EQ(shown, "Decoded CW      : " + (first_low ? low : high) + "\r\n                  " +
                         (first_low ? high : low) + "\r\n")
        << shown;
}

TEST_F(HttpServer, ExpanderTable)
{
    // A real request comes first because it creates the HTTP state and the session from which the
    // placeholders get their values.
    Send(1, Get("/?user=Redozo&call=DL1ABC"));
    HttpConnection *hc = g_CwNet.conn[1].http_conn;
    ASSERT_NE(hc, nullptr);
    // A placeholder is four capital letters between dollar signs. An unknown one such as $ABCD$
    // vanishes, while other shapes are copied unchanged. Included text is inserted as it stands,
    // so $USER$ inside it is still unexpanded after this call. A directive that is unknown,
    // unclosed or names no page is copied too.
    const struct {
        const char *tpl, *out;
    } rows[] = {
        {"a$ABCD$b\n", "ab\n"},
        {"$USERX$\n", "$USERX$\n"},
        {"$user$\n", "$user$\n"},
        {"$USER$/$CALL$/$PERM$/$CLIP$\n", "Redozo/DL1ABC/7/192.168.1.10\n"},
        {"no line end", "no line end\r\n\r\n"},
        {"100%\n", "100%\n"},
        {"<!--#include file=/HeadStyles.css -->\n",
         "pre { font-family: monospace, monospace; }\r\ncode { font-family: monospace, monospace; font-size: 22px; "
         "}\r\n\r\n\n"},
        {"<!--#include virtual=\"/LiveData.htm\"-->\n", "<pre><code>User Name       : $USER$\r\n"},
        {"<!--#echo var=x -->\n", "<!--#echo var=x -->\n"},
        {"<!--#include file=/nothing -->\n", "<!--#include file=/nothing -->\n"},
        {"<!--#include file=/HeadStyles.css\n", "<!--#include file=/HeadStyles.css\n"},
    };
    for (const auto &r : rows) {
        char buf[1024];
        const char *t = r.tpl;
        char *o = buf;
        // Both positions are passed by address together with the end of the buffer, so the
        // expander can move them and check the room left.
        const int n = HttpSrv_ExpandTemplate(hc, &t, &o, buf + sizeof buf);
        const std::string got(buf, (size_t)n);
        // Only the start is compared, because an included page is longer than the excerpt in the
        // table.
        EXPECT_EQ(got.rfind(r.out, 0), 0u) << r.tpl << " -> " << got;
    }
    char small[200];
    const char *t = "text\n";
    char *o = small;
    // The text has five characters, yet 200 bytes are not enough room: the expander keeps a
    // reserve and writes nothing rather than part of a line.
    EXPECT_EQ(HttpSrv_ExpandTemplate(hc, &t, &o, small + sizeof small), 0);
}

TEST_F(HttpServer, TemplatesEndWithALineEndAndTablesAreConsistent)
{
    for (const char *p : {"/", "/HeadStyles.css", "/LiveData.js", "/WebAudio.js", "/WebAudio.htm", "/links.htm"}) {
        const char *t = HttpSrv_FindTemplate(p);
        ASSERT_NE(t, nullptr) << p;
        const size_t n = strlen(t);
        ASSERT_GT(n, 2u);
        EXPECT_EQ(std::string(t + n - 2), "\r\n") << p;
    }
    EXPECT_EQ(HttpSrv_FindTemplate("/LiveAudio.ogg"), nullptr);
    EXPECT_EQ(HttpSrv_FindTemplate("/favicon.ico"), nullptr);
    EXPECT_NE(HttpSrv_FindTemplate("/links.htm"), nullptr);
    EXPECT_STREQ(HttpSrv_StatusPhrase(403), "Forbidden");
    EXPECT_STREQ(HttpSrv_StatusPhrase(506), "?status?");
    EXPECT_STREQ(HttpSrv_MethodWord(6), "HEAD ");
    EXPECT_STREQ(HttpSrv_MethodWord(9), "?method?");
    const uint8_t *icon = nullptr;
    const int n = HttpSrv_SiteIcon(&icon);
    ASSERT_GT(n, 22);
    EXPECT_EQ(memcmp(icon, "\0\0\1\0\1\0", 6), 0); // an .ico with one image
}

TEST_F(HttpServer, StaticResponseLimits)
{
    Send(1, Get("/?user=Redozo"));
    HttpConnection *hc = g_CwNet.conn[1].http_conn;
    static uint8_t bytes[9000];
    // No data gives 404, whether the length is zero or the pointer is null, while data that is too
    // large gives 506.
    EXPECT_EQ(HttpSrv_StaticResponse(hc, "x/y", bytes, 0), 404);
    EXPECT_EQ(HttpSrv_StaticResponse(hc, "x/y", nullptr, 10), 404);
    EXPECT_EQ(HttpSrv_StaticResponse(hc, "x/y", bytes, 8177), 506);
    EXPECT_EQ(HttpSrv_StaticResponse(hc, "x/y", bytes, 8175), 506);
    // 8174 is the largest size accepted for this content type; one byte more is refused above.
    EXPECT_EQ(HttpSrv_StaticResponse(hc, "x/y", bytes, 8174), 200);
    // An icon the window supplies replaces the built-in one.
    const uint8_t mine[] = {1, 2, 3};
    // The array lives as long as this test does, and SetUp returns to the built-in icon before the
    // next one.
    HttpSrv_SetSiteIcon(mine, 3);
    const std::string out = Send(1, Get("/favicon.ico"));
    EXPECT_NE(out.find("Content-Length: 3\r\n\r\n\x01\x02\x03"), std::string::npos);
}

} // namespace

namespace {

TEST_F(HttpServer, WebSocketUpgradeFollowsTheRequestRules)
{
    // RFC 6455's example key and accept value.
    const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n";
    std::string out = Send(1, Get("/LiveAudio.ws?user=Redozo", up));
    EXPECT_EQ(out, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: Dalvenor\r\n\r\n");
    // From now on the connection speaks frames: a masked ping is answered.
    const std::string ping = std::string("\x89\x82", 2) + std::string("\x01\x02\x03\x04", 4) + "\x69\x6b";
    // 0x89 is a final ping frame, and 0x82 means masked with 2 bytes of payload. The mask 01 02 03
    // 04 turns 69 6B into 68 69, which is "hi". The pong must return it unmasked behind 8A 02.
    out = Send(1, ping);
    EXPECT_EQ(out.substr(0, 4), std::string("\x8A\x02hi", 4));
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    // Slots full: a WebSocket listener is not closed like a finished page.
    g_CwNet.clients = 3;
    Pass(1);
    // The slot rule that closes an idle page does not apply here, since a listener between frames
    // only looks idle.
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
    // An unmasked frame: close 1002.
    out = Send(1, std::string("\x89\x00", 2));
    EXPECT_EQ(out, std::string("\x88\x02\x03\xEA", 4));
    EXPECT_EQ(g_CwNet.conn[1].close_request, 1);
    // Without the upgrade headers: 400; without a user: 401 as everywhere.
    Connect(2, 11);
    EXPECT_EQ(Send(2, Get("/LiveAudio.ws?user=Redozo")).rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    Connect(2, 12);
    // The upgrade headers are complete here, so it is the missing user that decides.
    EXPECT_EQ(Send(2, Get("/LiveAudio.ws", up)).rfind("HTTP/1.1 401", 0), 0u);
    Connect(2, 14);
    std::string v8 = up;
    // "Version: 13" is 11 characters long. The rest of the headers stay valid, which leaves the
    // version as the sole reason for the 400.
    v8.replace(v8.find("Version: 13"), 11, "Version: 8");
    EXPECT_EQ(Send(2, Get("/LiveAudio.ws?user=Redozo", v8)).rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    Connect(2, 13);
    EXPECT_EQ(Send(2, Get("/Listen.htm?user=Redozo")).rfind("HTTP/1.1 200 OK", 0), 0u);
}

} // namespace

namespace {

// Chunks of a live-audio response: "<hex size>\r\n<data>\r\n" each.
std::vector<std::string> Chunks(const std::string &body)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos)
            break;
        // For "5\r\nhello\r\n" the line end is at 1 and the size is 5, so the data starts at 3 and
        // the next chunk at 1 + 2 + 5 + 2 = 10.
        const size_t n = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
        out.push_back(body.substr(eol + 2, n));
        // The size must lead exactly to the closing line end; a wrong one would also put every
        // later chunk out of step.
        EXPECT_EQ(body.substr(eol + 2 + n, 2), "\r\n");
        at = eol + 2 + n + 2;
    }
    return out;
}

TEST_F(HttpServer, LiveAudioSendsHeaderPagesThenTheNewestPages)
{
    VorbisStream_Init(&g_VorbisStream);
    ASSERT_EQ(VorbisStream_SetupEncoder(&g_VorbisStream, 8000.0f, 1, 0.8f), 1);
    std::vector<float> x(8000);
    // A repeatable, noise-like signal between -0.15 and +0.15, so each run encodes the same
    // samples.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.3f * (float)((i * 7919) % 200) / 200.0f - 0.15f;
    VorbisStream_Encode(&g_VorbisStream, x.data(), 1, 8000); // pages before anybody listens
    // The header pages are needed to decode anything, so each listener must get them first,
    // however late it joins. The first chunk has to be exactly this long.
    const int header = VorbisStream_HeaderSize(&g_VorbisStream);
    std::string out = Send(1, Get("/LiveAudio.ogg?user=Redozo"));
    ASSERT_EQ(out.rfind("HTTP/1.1 200 OK\r\nContent-Type: audio/ogg\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    std::string body = out.substr(out.find("\r\n\r\n") + 4);
    char line[16];
    snprintf(line, sizeof line, "%X\r\n", header);
    EXPECT_EQ(body.rfind(line, 0), 0u);
    // A second listener joins later; both go on with whole pages.
    Connect(2, 11);
    // The stream has moved on by another block before the second listener joins, so the two start
    // at different pages.
    VorbisStream_Encode(&g_VorbisStream, x.data(), 1, 8000);
    std::string out2 = Send(2, Get("/LiveAudio.ogg?user=Redozo"));
    std::string body2 = out2.substr(out2.find("\r\n\r\n") + 4);
    for (int round = 0; round < 4; ++round) {
        VorbisStream_Encode(&g_VorbisStream, x.data(), 1, 8000);
        CwNet_FeedEncoder(); // listeners keep their page numbers
        // Each connection is serviced in its own pass, and Pass clears the shared transmit area,
        // so the output has to be collected at once.
        body += Pass(1);
        body2 += Pass(2);
    }
    // The backlog leaves in chunks of at most 8183 bytes of pages, pass by pass.
    for (int i = 0; i < 20; ++i) {
        // The loop ends as soon as neither listener gets anything; the limit of 20 keeps a fault
        // from running forever.
        const std::string a = Pass(1), b = Pass(2);
        body += a;
        body2 += b;
        if (a.empty() && b.empty())
            break;
    }
    for (const std::string *b : {&body, &body2}) {
        const std::vector<std::string> chunks = Chunks(*b);
        // The header and at least two chunks of audio.
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ((int)chunks[0].size(), header);
        for (const std::string &c : chunks)
            EXPECT_EQ(c.rfind("OggS", 0), 0u); // whole pages only
    }
    // The response never reaches the idle state while the listener is connected, so the
    // finished-page rule does not end it.
    EXPECT_EQ(g_CwNet.conn[1].http_conn->state, HTTP_STATE_CHUNK_SENT);
    // Nothing new: nothing sent, the stream stays open.
    EXPECT_EQ(Pass(1), "");
    EXPECT_EQ(g_CwNet.conn[1].close_request, 0);
}

} // namespace

namespace {

TEST_F(HttpServer, HeadAnswersWithTheHeadOfGetAlone)
{
    VorbisStream_Init(&g_VorbisStream);
    ASSERT_EQ(VorbisStream_SetupEncoder(&g_VorbisStream, 8000.0f, 1, 0.8f), 1);
    const struct {
        const char *target, *status, *type;
    } rows[] = {
        {"/?user=Redozo", "HTTP/1.1 200 OK", "text/html"},
        {"/links.htm?user=Max", "HTTP/1.1 200 OK", "text/html"},
        {"/favicon.ico?user=Max", "HTTP/1.1 200 OK", "image/x-icon"},
        {"/LiveAudio.ogg?user=Redozo", "HTTP/1.1 200 OK", "audio/ogg"},
        {"/nope?user=Redozo", "HTTP/1.1 404 Not Found", "text/html"},
        {"/LiveAudio.ws?user=Redozo", "HTTP/1.1 400 Bad Request", "text/html"},
    };
    int host = 40;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.target);
        Connect(1, ++host);
        const std::string get = Send(1, Get(r.target));
        Connect(2, host);
        const std::string head = Send(2, "HEAD " + std::string(r.target) + " HTTP/1.1\r\nHost: station\r\n\r\n");
        EXPECT_EQ(head.rfind(r.status, 0), 0u) << head;
        EXPECT_NE(head.find(r.type), std::string::npos) << head;
        // The head of the GET answer, nothing after its blank line.
        const size_t end = head.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(head.size(), end + 4) << head;
        EXPECT_EQ(get.substr(0, end + 4), head);
        EXPECT_EQ(g_CwNet.conn[2].http_live_audio, 0);
        if (head.rfind("HTTP/1.1 200", 0) == 0) {
            EXPECT_EQ(Pass(2), "");               // no body and no stream follow
            EXPECT_EQ(g_CwNet.conn[2].close_request, 0);
            EXPECT_EQ(Send(2, Get("/LiveData.htm")).rfind("HTTP/1.1 200 OK", 0), 0u); // kept alive
        }
    }
}

TEST_F(HttpServer, PipelinedRequestsAreServedInOrder)
{
    // Three requests in one segment, the last one split off into the next.
    const std::string all = Get("/?user=Redozo") + Get("/HeadStyles.css") + Get("/LiveData.htm?call=P3");
    std::string out = Send(1, all.substr(0, all.size() - 5));
    out += Send(1, all.substr(all.size() - 5));
    std::vector<size_t> at;
    for (size_t p = out.find("HTTP/1.1 200 OK"); p != std::string::npos; p = out.find("HTTP/1.1 200 OK", p + 1))
        at.push_back(p);
    ASSERT_EQ(at.size(), 3u) << out;
    EXPECT_NE(out.find("<title>Dalvenor Web Server - Main Page", at[0]), std::string::npos);
    EXPECT_LT(out.find("pre { font-family"), at[2]);
    EXPECT_GT(out.find("pre { font-family"), at[1]);
    EXPECT_NE(out.find("User Callsign   : P3", at[2]), std::string::npos);
    // A request behind a response that does not fit one pass waits for it.
    CwNet_TxClear();
    CwNet_AllocMessage(CMD_RAW, CWNET_TX_AREA_SIZE - 300);
    const std::string two = Get("/") + Get("/LiveData.htm");
    CwNet_OnReceive(1, (const uint8_t *)two.data(), (int)two.size());
    CwNet_Service(1);
    std::string got((const char *)g_CwNet.tx_area + CWNET_TX_AREA_SIZE - 300, 300);
    for (int i = 0; i < 4; ++i)
        got += Pass(1);
    const size_t first = got.find("HTTP/1.1 200"), second = got.find("HTTP/1.1 200", first + 1);
    ASSERT_NE(second, std::string::npos) << got;
    EXPECT_NE(got.rfind("</body></html>\r\n\r\n", second), std::string::npos); // the page came whole before it
    EXPECT_EQ(got.find("BEING SENT"), std::string::npos);
    EXPECT_EQ(Joined(TakeLog()).find("BEING SENT"), std::string::npos);
}

TEST_F(HttpServer, ListenersNeverTakeTheLastSlot)
{
    VorbisStream_Init(&g_VorbisStream);
    ASSERT_EQ(VorbisStream_SetupEncoder(&g_VorbisStream, 8000.0f, 1, 0.8f), 1);
    const std::string ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n";
    // One address, every kind of listener: two get in, the third is refused.
    const struct {
        std::string first, second, third;
    } rows[] = {
        {Get("/LiveAudio.ws?user=Redozo", ws), Get("/LiveAudio.ws", ws), Get("/LiveAudio.ws", ws)},
        {Get("/LiveAudio.ogg?user=Redozo"), Get("/LiveAudio.ogg"), Get("/LiveAudio.ogg")},
        {Get("/LiveAudio.ogg?user=Redozo"), Get("/LiveAudio.ws", ws), Get("/LiveAudio.ogg")},
    };
    for (const auto &r : rows) {
        for (int i = 1; i <= 3; ++i)
            Connect(i, 10);
        for (int i : {1, 2}) {
            const std::string out = Send(i, i == 1 ? r.first : r.second);
            EXPECT_TRUE(out.rfind("HTTP/1.1 101", 0) == 0 || g_CwNet.conn[i].http_live_audio) << out;
        }
        EXPECT_EQ(Send(3, r.third).rfind("HTTP/1.1 503 Service Unavailable", 0), 0u);
        EXPECT_EQ(g_CwNet.conn[3].close_request, 1);
        // A listener asking for a new stream on its own connection may.
        if (g_CwNet.conn[1].http_live_audio) {
            EXPECT_EQ(Send(1, Get("/LiveAudio.ogg")).rfind("HTTP/1.1 200 OK", 0), 0u);
        }
    }
}

} // namespace
