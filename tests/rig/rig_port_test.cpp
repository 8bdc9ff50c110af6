// Rig control on the keyer thread's radio port (a sim: port): what the
// periodic tick sends while the port is unplugged and once it is back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "rig/rig_control.h"
#include "rig/rig_settings.h"

namespace {

const char kGetRadioId[] = "FEFE94E01900FD";

// The radio at the other end of the sim: port: collects the bytes the
// program writes ("TX <hex> <t>" lines) and answers "get radio ID".
struct Radio {
    int fd = -1;
    std::string pending, tx; // tx: every written byte as hex text, in order

    bool Connect(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return connect(fd, (sockaddr *)&a, sizeof a) == 0;
    }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void Read()
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            pending.append(buf, (size_t)n);
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.compare(0, 3, "TX ") == 0)
                tx += line.substr(3, line.find(' ', 3) - 3);
        }
        if (tx.find(kGetRadioId) != std::string::npos && !answered) {
            answered = true;
            const char reply[] = "RX FEFEE094190094FD\n";
            send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
    }
    bool answered = false;
};

struct RigOnSimPort : ::testing::Test {
    std::string dir, path;
    int savedRigctldPort = 0;

    void SetUp() override
    {
        const char *base = getenv("DALVENOR_TEST_TMP");
        const std::string root = base && base[0] ? base : "/tmp";
        mkdir(root.c_str(), 0700);
        dir = root + "/rig-port-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        path = dir + "/B";
        g_KeyerConfig.ComPort_IN = -1;
        g_KeyerConfig.KeyerPortDevice[0] = '\0';
        g_KeyerConfig.RadioControlAndKeyingPort = -1;
        snprintf(g_KeyerConfig.RadioPortDevice, sizeof g_KeyerConfig.RadioPortDevice, "sim:%s", path.c_str());
        savedRigctldPort = g_RigLogSettings.RigctldPort.exchange(0); // no listening socket here
        g_RigControl.init_state = 0;                                  // the first tick sets it up afresh
        ASSERT_EQ(KeyerThread_Start(), 1);
    }
    void TearDown() override
    {
        KeyerThread_Stop();
        g_KeyerConfig.RadioPortDevice[0] = '\0';
        g_RigLogSettings.RigctldPort = savedRigctldPort;
        g_RigControl.init_state = 0;
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Periodic ticks (counted down in nominal time, so they may follow each
    // other quickly) while the keyer thread moves the bytes.
    static void Ticks(int n, Radio *radio = nullptr)
    {
        for (int i = 0; i < n; ++i) {
            RigCtrl_FrameTick(0);
            usleep(3000);
            if (radio)
                radio->Read();
        }
    }
    static bool TickUntil(const std::function<bool()> &done, Radio *radio)
    {
        for (int i = 0; i < 1000 && !done(); ++i)
            Ticks(1, radio);
        return done();
    }
};

// A radio port without its radio is not polled into the void (no timeouts
// piling up); a radio that turns up, or comes back after it went, is asked
// who it is first.
TEST_F(RigOnSimPort, AnUnpluggedPortIsNotPolledAndItsRadioIsIdentifiedWhenItComes)
{
    const RigControl *rc = &g_RigControl;
    Ticks(40); // longer than a response timeout (30 ticks)
    EXPECT_EQ(rc->frames_sent, 0u);
    EXPECT_EQ(rc->timeouts, 0u);

    for (int plug = 0; plug < 2; ++plug) {
        SCOPED_TRACE(plug == 0 ? "first connection" : "connected again");
        const uint32_t sent = rc->frames_sent;
        const uint32_t timeouts = rc->timeouts;
        const uint32_t received = rc->frames_received;
        Radio radio;
        ASSERT_TRUE(radio.Connect(path));
        ASSERT_TRUE(TickUntil([&] { return radio.tx.size() >= strlen(kGetRadioId); }, &radio));
        EXPECT_EQ(radio.tx.compare(0, strlen(kGetRadioId), kGetRadioId), 0) << radio.tx;
        ASSERT_TRUE(TickUntil([&] { return rc->frames_received > received; }, &radio)); // the ID reply
        EXPECT_EQ(RigCtrl_GetModelId(), 0x94);
        EXPECT_EQ(rc->timeouts, timeouts);
        EXPECT_GT(rc->frames_sent, sent);

        radio.Close();
        ASSERT_TRUE(TickUntil([] { return KeyerThread_RadioPortPresent() == 0; }, nullptr));
        const uint32_t unplugged = rc->frames_sent;
        Ticks(40);
        EXPECT_EQ(rc->frames_sent, unplugged);
        EXPECT_EQ(rc->timeouts, timeouts);
        EXPECT_EQ(RigCtrl_GetPollState(), RIG_POLL_PASSIVE);
    }
}

} // namespace
