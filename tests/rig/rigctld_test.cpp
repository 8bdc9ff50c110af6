// The rigctld command parser against a RigControl, and the server on a real
// loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "rig/remote_rig.h"
#include "rig/rigctld.h"
#include "util/debuglog.h"
#include "rig_fixture.h"

// Each test drives Rigctld_Execute or Rigctld_Service with the fixture's rc and compares the reply
// text with what a rigctld client would read. The parser tests go through Run, which hands one
// command line to Rigctld_Execute and returns the reply, while Sent() gives the radio frames that
// the command caused. State stays in rc from one command to the next within a test, so later
// expectations depend on earlier commands. The server test calls Rigctld_Service by hand as the
// polling step, because listening, accepting, reading and answering advance only in those calls.
struct RigctldFixture : RigFixture {
    std::string Run(const std::string &line, int *close = nullptr)
    {
        char reply[RIGCTLD_REPLY_MAX];
        int c = 0;
        int n = Rigctld_Execute(rc, line.c_str(), reply, (int)sizeof reply, &c);
        if (close)
            *close = c;
        // The returned length excludes the terminator and must equal the text length, so a reply
        // cannot hold a zero byte in the middle.
        EXPECT_EQ(n, (int)strlen(reply));
        return reply;
    }
};

TEST_F(RigctldFixture, CommandsAnswerFromTheRigAndSetThroughIt)
{
    rc->VFOfreq = 7074000;
    rc->OpMode = MODE_CW;
    rc->model_id = 0x94;
    const struct {
        const char *line;
        const char *reply;
        const char *sent;
    } cases[] = {
        {"f", "7074000\n", ""},
        {"\\get_freq", "7074000\n", ""},
        {"F 7030000", "RPRT 0\n", "FE FE 94 E0 05 00 00 03 07 00 FD"},
        {"F 7030000.000000", "RPRT 0\n", "FE FE 94 E0 05 00 00 03 07 00 FD"},
        {"\\set_freq 1.4025e7", "RPRT 0\n", "FE FE 94 E0 05 00 50 02 14 00 FD"},
        {"F VFOA 7030000", "RPRT 0\n", "FE FE 94 E0 05 00 00 03 07 00 FD"},
        {"f", "7030000\n", ""},
        {"F", "RPRT -1\n", ""},
        {"F -5", "RPRT -1\n", ""},
        {"F 1e11", "RPRT -1\n", ""},
        {"F 70x", "RPRT -1\n", ""},
        {"F nan", "RPRT -1\n", ""},
        {"m", "CW\n1200\n", ""},
        {"M CW 500", "RPRT 0\n", "FE FE 94 E0 06 03 02 FD"},
        {"m", "CW\n500\n", ""},
        {"M CW 250", "RPRT 0\n", "FE FE 94 E0 06 03 03 FD"},
        {"M USB 0", "RPRT 0\n", "FE FE 94 E0 06 01 01 FD"},
        {"M CWR -1", "RPRT 0\n", "FE FE 94 E0 06 07 01 FD"},
        {"M PKTUSB 3000", "RPRT 0\n", "FE FE 94 E0 06 01 01 FD"},
        {"M XYZ 500", "RPRT -1\n", ""},
        {"M", "RPRT -1\n", ""},
        {"v", "VFOA\n", ""},
        {"V VFOA", "RPRT 0\n", ""},
        {"V VFOB", "RPRT -1\n", ""},
        {"t", "0\n", ""},
        {"T 1", "RPRT -11\n", ""},
        {"\\set_ptt 1", "RPRT -11\n", ""},
        {"s", "0\nVFOA\n", ""},
        {"\\chk_vfo", "0\n", ""},
        {"\\get_powerstat", "1\n", ""},
        {"\\get_lock_mode", "0\n", ""},
        {"l RFPOWER", "RPRT -4\n", ""},
        {"\\no_such_command", "RPRT -4\n", ""},
        {"   ", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.reply);
        EXPECT_EQ(Sent(), c.sent);
        if (c.sent[0])
            Radio("FE FE E0 94 FB FD"); // the radio's OK frees the link for the next set
    }
    int close = 0;
    EXPECT_EQ(Run("q", &close), "");
    EXPECT_EQ(close, 1);
}

TEST_F(RigctldFixture, UnknownFrequencyAndModeAreErrorsNotZeros)
{
    // Nothing has been stored in rc here, so there is no value to report. Hamlib's -5 is a
    // timeout, which a client can tell apart from a real reading of 0.
    EXPECT_EQ(Run("f"), "RPRT -5\n");
    EXPECT_EQ(Run("m"), "RPRT -5\n");
}

TEST_F(RigctldFixture, DumpStateHasTheLinesHamlibReads)
{
    const std::string d = Run("\\dump_state");
    int lines = 0;
    for (char ch : d)
        lines += ch == '\n';
    // version, model, region, RX range + end, TX range + end, step + end,
    // 4 filters + end, rit, xit, ifshift, announces, preamp, attenuator, 6 masks
    EXPECT_EQ(lines, 3 + 2 + 2 + 2 + 5 + 4 + 2 + 6);
    EXPECT_EQ(d.substr(0, 2), "0\n");
}

// The server on loopback: two clients, one command each, and a line without end.
TEST_F(RigctldFixture, ServerAnswersClientsAndDropsOneWithoutLineEnds)
{
    rc->VFOfreq = 14074000;
    // Binding with port 0 lets the kernel pick a free port and getsockname reads it back. The
    // probe is closed before the server is given the number, since both could not hold the port at
    // once.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, (sockaddr *)&any, sizeof any), 0);
    socklen_t len = sizeof any;
    getsockname(probe, (sockaddr *)&any, &len);
    const int port = ntohs(any.sin_port);
    close(probe);
    // This first call opens the listening socket, so it has to come before the clients connect.
    Rigctld_Service(rc, 1, port, "");
    ASSERT_EQ(Rigctld_ListeningPort(), port);
    auto connect_to = [&] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, (sockaddr *)&sa, sizeof sa), 0);
        return s;
    };
    // The kernel completes these connections from the listen queue, so the blocking connect
    // returns although the server has not accepted anything yet.
    int a = connect_to(), b = connect_to(), bad = connect_to();
    ASSERT_EQ(write(a, "f\n", 2), 2);
    // Two commands arrive in one write, and the server must split them at the line ends and answer
    // both in order.
    ASSERT_EQ(write(b, "\\get_powerstat\nt\n", 17), 17);
    // Ten bytes more than RIGCTLD_LINE_MAX and no newline, so the server cannot wait for the line
    // to be completed.
    std::string junk(RIGCTLD_LINE_MAX + 10, 'x');
    ASSERT_EQ(write(bad, junk.data(), junk.size()), (ssize_t)junk.size());
    // Twenty rounds with 5 ms pauses give the server about 100 ms to accept, read and answer, as
    // none of this happens between the calls.
    for (int i = 0; i < 20; ++i) {
        Rigctld_Service(rc, 1, port, "");
        usleep(5000);
    }
    char buf[64] = {0};
    // MSG_DONTWAIT turns a missing reply into a failed check instead of a test that hangs. The 9
    // bytes are eight digits and the newline.
    EXPECT_EQ(recv(a, buf, sizeof buf - 1, MSG_DONTWAIT), 9);
    EXPECT_STREQ(buf, "14074000\n");
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(recv(b, buf, sizeof buf - 1, MSG_DONTWAIT), 4);
    EXPECT_STREQ(buf, "1\n0\n");
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(recv(bad, buf, sizeof buf - 1, 0), 8);
    EXPECT_STREQ(buf, "RPRT -1\n");
    EXPECT_EQ(recv(bad, buf, sizeof buf - 1, 0), 0); // closed
    // Counted while the test still holds a and b open, so the one client missing from the count is
    // the one the server dropped.
    EXPECT_EQ(Rigctld_ClientCount(), 2);
    close(a);
    close(b);
    close(bad);
    Rigctld_Service(rc, 0, port, ""); // rig control off: the port closes
    EXPECT_EQ(Rigctld_ListeningPort(), 0);
    EXPECT_EQ(Rigctld_ClientCount(), 0);
}

// A port another program holds (a second copy, a running rigctld) is named
// with the reason and what to do, in the log and for the status line; a new
// port is tried at once, not after the retry wait.
TEST_F(RigctldFixture, APortThatCannotBeBoundIsNamedWithWhatToDo)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(holder, (sockaddr *)&sa, &len);
    const int busy = ntohs(sa.sin_port);
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    while (DebugLog_Take(text, &flags))
        ;
    Rigctld_Service(rc, 1, busy, "127.0.0.1");
    EXPECT_EQ(Rigctld_ListeningPort(), 0);
    const std::string problem = Rigctld_Problem();
    EXPECT_NE(problem.find("rigctld port " + std::to_string(busy) + ": address already in use"), std::string::npos)
        << problem;
    EXPECT_NE(problem.find("another copy of this program or a running rigctld"), std::string::npos) << problem;
    std::string logged;
    while (DebugLog_Take(text, &flags))
        logged += std::string(text) + "\n";
    EXPECT_NE(logged.find("cannot listen on port " + std::to_string(busy)), std::string::npos) << logged;
    EXPECT_NE(logged.find("I/O Config tab"), std::string::npos) << logged;
    // Retries of the same port say nothing new.
    for (int i = 0; i < RIGCTLD_RETRY_TICKS + 2; ++i)
        Rigctld_Service(rc, 1, busy, "127.0.0.1");
    EXPECT_FALSE(DebugLog_Take(text, &flags)) << text;

    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, (sockaddr *)&any, sizeof any), 0);
    len = sizeof any;
    getsockname(probe, (sockaddr *)&any, &len);
    const int free_port = ntohs(any.sin_port);
    close(probe);
    Rigctld_Service(rc, 1, busy, "127.0.0.1"); // a failed try: the retry wait starts
    Rigctld_Service(rc, 1, free_port, "127.0.0.1");
    EXPECT_EQ(Rigctld_ListeningPort(), free_port);
    EXPECT_STREQ(Rigctld_Problem(), "");
    Rigctld_Service(rc, 0, free_port, "");
    close(holder);
}

// On a desk the answers come from the state the site sent, and sets go to
// the site (the reply waits for its answer) or are refused at once.
TEST_F(RigctldFixture, ADeskAnswersForTheRadioAtTheSite)
{
    rc->VFOfreq = 3550000; // the desk's own rig control is not what it reports
    rc->OpMode = MODE_LSB;
    const struct {
        const char *name;
        int perms;
        const char *line;
        const char *reply;
        bool awaits;
    } cases[] = {
        {"frequency", 7, "f", "7074000\n", false},
        {"mode", 7, "m", "CW\n500\n", false},
        {"vfo", 7, "v", "VFOA\n", false},
        {"set frequency", 7, "F 7030000", "", true},
        {"set mode", 7, "M USB 2400", "", true},
        {"set frequency without the right", 3, "F 7030000", "RPRT -9\n", false},
        {"PTT", 7, "T 1", "RPRT -11\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoteRig_SetDeskLink(RIG_DESK_LINKED, c.perms);
        RigState st;
        st.hz = 7074000;
        st.mode = MODE_CW;
        st.filter_hz = 500;
        st.flags = RIG_STATE_RADIO;
        RemoteRig_StoreDesk(&st);
        char reply[RIGCTLD_REPLY_MAX];
        int close = 0, await_seq = 0;
        const int n = Rigctld_ExecuteFor(rc, 1, c.line, reply, (int)sizeof reply, &close, &await_seq);
        EXPECT_EQ(std::string(reply, (size_t)n), c.reply);
        EXPECT_EQ(await_seq > 0, c.awaits);
        EXPECT_EQ(Sent(), "") << "nothing to the desk's own port";
    }
    RemoteRig_SetDeskLink(RIG_DESK_NONE, 0);
    EXPECT_EQ(rc->VFOfreq, 3550000);
}
