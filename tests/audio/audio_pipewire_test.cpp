// The native PipeWire devices without a PipeWire server: when they are
// listed (only where the server's socket is), that listing never loads
// PipeWire's library, and a server that does not answer fails the open
// cleanly, any number of times, without using up the device slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/audio_device.h"

namespace {

// The xrun count of a PipeWire stream: cycles the graph skipped show as a
// gap in its clock; a move to another driver, a change of quantum or a
// freewheeling graph are no xrun.
TEST(PipeWireDevices, AnXrunIsAGapInTheGraphsClock)
{
    struct Cycle {
        uint32_t id;
        uint64_t position, duration;
        int freewheel;
    };
    struct Case {
        const char *what;
        std::vector<Cycle> cycles;
        int xruns;
    };
    const Case cases[] = {
        {"steady cycles", {{1, 1000, 128, 0}, {1, 1128, 128, 0}, {1, 1256, 128, 0}}, 0},
        {"one cycle skipped", {{1, 1000, 128, 0}, {1, 1128, 128, 0}, {1, 1384, 128, 0}}, 1},
        {"two gaps", {{1, 64, 64, 0}, {1, 192, 64, 0}, {1, 256, 64, 0}, {1, 384, 64, 0}}, 2},
        {"the quantum changes", {{1, 1000, 128, 0}, {1, 1128, 256, 0}, {1, 1384, 64, 0}, {1, 1448, 64, 0}}, 0},
        {"moved to another driver", {{1, 1000, 128, 0}, {7, 900000, 128, 0}, {7, 900128, 128, 0}}, 0},
        {"moved, then a gap on the new driver", {{1, 1000, 128, 0}, {7, 5000, 128, 0}, {7, 5256, 128, 0}}, 1},
        {"freewheeling", {{1, 1000, 128, 0}, {1, 9000, 128, 1}, {1, 9128, 128, 0}}, 0},
        {"the first cycle", {{1, 123456, 128, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AudioPwClock clock{0, 0};
        int xruns = 0;
        for (const Cycle &y : c.cycles)
            xruns += AudioPw_ClockGap(&clock, y.id, y.position, y.duration, y.freewheel);
        EXPECT_EQ(xruns, c.xruns);
    }
}

#if DALVENOR_PIPEWIRE

// A runtime folder with a socket of the given name that nobody listens on.
struct RuntimeDir {
    std::string dir;
    explicit RuntimeDir(const char *socket_name)
    {
        char tmpl[] = "/tmp/dv-pw-XXXXXX";
        dir = mkdtemp(tmpl);
        if (socket_name)
            MakeSocket((dir + "/" + socket_name).c_str());
    }
    ~RuntimeDir()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    static void MakeSocket(const char *path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
        ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0) << path;
        close(fd); // bound, never listening: a connect is refused
    }
};

// The environment of one case; the old values come back at the end.
struct Env {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset;
    void Set(const char *name, const char *value)
    {
        const char *old = getenv(name);
        if (old)
            saved.emplace_back(name, old);
        else
            unset.push_back(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env()
    {
        for (auto &p : saved)
            setenv(p.first.c_str(), p.second.c_str(), 1);
        for (auto &n : unset)
            unsetenv(n.c_str());
    }
};

int Collect(void *user, const char *name, const uint8_t id[AUDIODEV_ID_SIZE])
{
    uint32_t first;
    memcpy(&first, id, 4);
    EXPECT_EQ(first, AUDIODEV_PIPEWIRE_ID);
    ((std::vector<std::string> *)user)->push_back(name);
    return 1;
}

int LibraryLoaded()
{
    void *h = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

TEST(PipeWireDevices, ListedWhereTheServersSocketIsWithoutLoadingTheLibrary)
{
    struct Case {
        const char *what;
        const char *socket;       // made in the runtime folder (null = none)
        const char *remote;       // PIPEWIRE_REMOTE (null = unset; "@" = the socket's full path)
        int use_pipewire_dir;     // the folder is PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR
        int listed;
    };
    const Case cases[] = {
        {"default socket in XDG_RUNTIME_DIR", "pipewire-0", nullptr, 0, 1},
        {"default socket in PIPEWIRE_RUNTIME_DIR", "pipewire-0", nullptr, 1, 1},
        {"no server", nullptr, nullptr, 0, 0},
        {"a socket of another name", "pipewire-1", nullptr, 0, 0},
        {"PIPEWIRE_REMOTE names it", "pipewire-1", "pipewire-1", 0, 1},
        {"PIPEWIRE_REMOTE is its path", "other", "@", 0, 1},
        {"PIPEWIRE_REMOTE names a missing one", "pipewire-0", "pipewire-7", 0, 0},
    };
    const int loaded_before = LibraryLoaded();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeDir rt(c.socket);
        Env env;
        env.Set("PIPEWIRE_RUNTIME_DIR", c.use_pipewire_dir ? rt.dir.c_str() : nullptr);
        env.Set("XDG_RUNTIME_DIR", c.use_pipewire_dir ? "/nonexistent" : rt.dir.c_str());
        std::string full = rt.dir + "/" + (c.socket ? c.socket : "");
        env.Set("PIPEWIRE_REMOTE", !c.remote ? nullptr : strcmp(c.remote, "@") == 0 ? full.c_str() : c.remote);
        for (int direction : {AUDIODEV_OUTPUT, AUDIODEV_INPUT}) {
            std::vector<std::string> names;
            EXPECT_EQ(AudioPw_Enumerate(direction, Collect, &names), c.listed);
            EXPECT_EQ(names, c.listed ? std::vector<std::string>{AUDIODEV_PIPEWIRE_DEFAULT}
                                      : std::vector<std::string>{});
        }
    }
    if (!loaded_before) {
        EXPECT_FALSE(LibraryLoaded()) << "listing loaded PipeWire's library";
    }
}

TEST(PipeWireDevices, AServerThatDoesNotAnswerFailsTheOpenAndFreesItsSlot)
{
    RuntimeDir rt("pipewire-0");
    Env env;
    env.Set("PIPEWIRE_RUNTIME_DIR", rt.dir.c_str());
    env.Set("PIPEWIRE_REMOTE", nullptr);
    const AudioBackend *b = AudioDev_Platform();
    uint8_t id[AUDIODEV_ID_SIZE] = {0};
    const uint32_t magic = AUDIODEV_PIPEWIRE_ID;
    memcpy(id, &magic, 4);
    // More rounds than there are slots: a failed open that kept its slot or
    // its stream record would run out.
    for (int round = 0; round < 2 * AUDIODEV_MAX_SLOTS + 1; round++) {
        SCOPED_TRACE(round);
        const int direction = round % 2 ? AUDIODEV_INPUT : AUDIODEV_OUTPUT;
        void *dev = nullptr;
        char detail[AUDIODEV_DETAIL_SIZE] = "";
        int32_t rc = b->create(direction, id, nullptr, &dev, detail, sizeof detail);
        if (rc == AUDIODEV_ERR_UNINITIALIZED)
            GTEST_SKIP() << detail; // the library itself is not installed
        ASSERT_EQ(rc, AUDIODEV_OK) << detail;
        void *ring = nullptr;
        EXPECT_EQ(b->create_ring(dev, 48000, 1, 4096, &ring), AUDIODEV_ERR_NODRIVER);
        EXPECT_EQ(ring, nullptr);
        b->release_device(dev);
    }
}

#else

TEST(PipeWireDevices, NotListedWhenBuiltWithoutPipeWire)
{
    std::vector<std::string> names;
    EXPECT_EQ(AudioPw_Enumerate(AUDIODEV_OUTPUT, [](void *, const char *, const uint8_t *) { return 1; }, &names), 0);
}

#endif

} // namespace
