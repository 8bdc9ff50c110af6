// The audio keeper on a fake sound system it reaches through the wrapper's
// backend seam, stepped with a clock of the test's own: a device that ends,
// is stopped by the sound system, stops moving samples or is missing is
// closed, reported once and opened again every 2 s; underruns and overruns
// are counted per device and logged once per minute in which any came.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_keeper.h"
#include "audio/dsw.h"
#include "platform/audio_device.h"
#include "util/debuglog.h"

namespace {

struct FakeSide {
    int present = 1;          // listed and can be opened
    uint64_t bytes = 0;       // moved so far
    int finished = 0, active = 1;
    uint32_t underruns = 0, overruns = 0;
    int creates = 0;
};

FakeSide g_fake[2];
const char *const kNames[2] = {"Speakers", "Microphone"};

int Enumerate(int direction, AudioDevEnumFn fn, void *user)
{
    static const uint8_t id[AUDIODEV_ID_SIZE] = {1};
    if (!g_fake[direction].present)
        return 0;
    fn(user, kNames[direction], id);
    return 1;
}

int32_t Create(int direction, const uint8_t *, const char *, void **device, char *, size_t)
{
    if (!g_fake[direction].present)
        return AUDIODEV_ERR_NODRIVER;
    g_fake[direction].creates++;
    *device = &g_fake[direction];
    return AUDIODEV_OK;
}

int32_t CreateRing(void *device, int, int, int, void **ring)
{
    FakeSide *f = (FakeSide *)device;
    f->bytes = 0;
    f->finished = 0;
    f->active = 1;
    f->underruns = f->overruns = 0;
    *ring = device;
    return AUDIODEV_OK;
}

int32_t GetPosition(void *ring, int *first, int *second)
{
    *first = *second = (int)(((FakeSide *)ring)->bytes % 4096);
    return AUDIODEV_OK;
}

int32_t Ok1(void *, int) { return AUDIODEV_OK; }
int32_t Ok0(void *) { return AUDIODEV_OK; }
int32_t Status(void *, uint32_t *s)
{
    *s = AUDIODEV_STATUS_PLAYING | AUDIODEV_STATUS_LOOPING;
    return AUDIODEV_OK;
}
int32_t Write(void *, int, const void *, int) { return AUDIODEV_OK; }
int32_t Read(void *, int, void *dst, int n)
{
    memset(dst, 0, (size_t)n);
    return AUDIODEV_OK;
}
void Release(void *) {}
int64_t Ticks() { return 0; }
int64_t Frequency() { return 0; }

int32_t Health(void *ring, AudioDevHealth *h)
{
    FakeSide *f = (FakeSide *)ring;
    h->device_bytes = f->bytes;
    h->underruns = f->underruns;
    h->overruns = f->overruns;
    h->finished = f->finished;
    h->active = f->active;
    return AUDIODEV_OK;
}

const AudioBackend kFake = {Enumerate, Create, CreateRing, GetPosition, Ok1,     Ok0,   Ok0,       Status,
                            Write,     Read,   Release,    Release,     Ticks,   Frequency, Health};

DswContext dsw;
AudioKeeper keeper;

std::vector<std::string> TakeLog()
{
    std::vector<std::string> lines;
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    while (DebugLog_Take(text, &flags))
        lines.push_back(text);
    return lines;
}

int Count(const std::vector<std::string> &lines, const char *part)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

class Keeper : public ::testing::Test {
protected:
    int64_t now = 1000;

    void SetUp() override
    {
        g_fake[0] = FakeSide();
        g_fake[1] = FakeSide();
        DSW_Init(&dsw);
        DSW_SetBackend(&dsw, &kFake);
        AudioKeeper_Init(&keeper, &dsw);
        TakeLog();
    }
    void TearDown() override { AudioKeeper_CloseAll(&keeper); }

    // Wants the devices (the test steps the keeper: no thread is started
    // for it, as the thread starts only at a Want that finds none running).
    void Want(const char *out, const char *in)
    {
        keeper.thread_started.store(1); // the test is the keeper's thread
        AudioKeeper_Want(&keeper, out, in, "OutKey in [Keyer1]", "InKey in [Keyer1]", 0);
        keeper.thread_started.store(0);
    }
    // Steps for ms of time, the open devices moving samples unless told not to.
    void Run(int ms, int moving = 1)
    {
        for (int t = 0; t < ms; t += KEEPER_PASS_MS) {
            now += KEEPER_PASS_MS;
            for (int s = 0; s < 2; s++)
                if (moving)
                    g_fake[s].bytes += 4800;
            AudioKeeper_Step(&keeper, now);
        }
    }
};

struct FaultCase {
    const char *name;
    int side;
    void (*fault)(FakeSide &);
    const char *reason;
    int moving;
};

TEST_F(Keeper, AFailingDeviceIsClosedSaidOnceAndOpenedAgainEvery2s)
{
    const FaultCase cases[] = {
        {"output stream ended", DSW_SIDE_OUTPUT, [](FakeSide &f) { f.finished = 1; }, "its stream ended", 1},
        {"input stream ended", DSW_SIDE_INPUT, [](FakeSide &f) { f.finished = 1; }, "its stream ended", 1},
        {"output stopped by the system", DSW_SIDE_OUTPUT, [](FakeSide &f) { f.active = 0; },
         "the sound system stopped its stream", 1},
        {"output moves nothing", DSW_SIDE_OUTPUT, [](FakeSide &) {}, "it moved no samples", 0},
        {"input moves nothing", DSW_SIDE_INPUT, [](FakeSide &) {}, "it moved no samples", 0},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Want(kNames[0], kNames[1]);
        Run(KEEPER_START_GRACE_MS + 500);
        ASSERT_EQ(AudioKeeper_State(&keeper, c.side), KEEPER_OPEN);
        std::vector<std::string> log = TakeLog();
        EXPECT_EQ(Count(log, "is open."), 2);
        const int creates = g_fake[c.side].creates;

        c.fault(g_fake[c.side]);
        // Gone for good: the device stays missing while the keeper retries.
        if (c.moving) {
            Run(KEEPER_PASS_MS);
        } else {
            // Only the faulty side stops moving.
            for (int t = 0; t < KEEPER_STALL_MS + 200; t += KEEPER_PASS_MS) {
                now += KEEPER_PASS_MS;
                g_fake[1 - c.side].bytes += 4800;
                AudioKeeper_Step(&keeper, now);
            }
        }
        EXPECT_EQ(AudioKeeper_State(&keeper, c.side), KEEPER_RETRYING);
        EXPECT_EQ(AudioKeeper_State(&keeper, 1 - c.side), KEEPER_OPEN); // the other side is left alone
        g_fake[c.side].present = 0;
        Run(3 * KEEPER_RETRY_MS + 100);
        log = TakeLog();
        EXPECT_EQ(Count(log, "stopped: "), 1);
        EXPECT_EQ(Count(log, c.reason), 1);
        EXPECT_EQ(Count(log, "Device not found"), 1); // tried every 2 s, said once
        EXPECT_LE(log.size(), 6u);

        g_fake[c.side].present = 1;
        Run(KEEPER_RETRY_MS + 100);
        EXPECT_EQ(AudioKeeper_State(&keeper, c.side), KEEPER_OPEN);
        EXPECT_EQ(g_fake[c.side].creates, creates + 1);
        log = TakeLog();
        EXPECT_EQ(Count(log, "is back."), 1);
        TearDown();
    }
}

TEST_F(Keeper, RetriesComeEvery2sNotOnEveryPass)
{
    g_fake[DSW_SIDE_OUTPUT].present = 0;
    Want(kNames[0], DSW_NO_DEVICE);
    const int passes = 5 * KEEPER_RETRY_MS / KEEPER_PASS_MS;
    Run(5 * KEEPER_RETRY_MS);
    // Each try lists the devices anew; a spinning keeper would try on every pass.
    EXPECT_EQ(g_fake[DSW_SIDE_OUTPUT].creates, 0);
    EXPECT_EQ(AudioKeeper_State(&keeper, DSW_SIDE_OUTPUT), KEEPER_RETRYING);
    EXPECT_EQ(AudioKeeper_State(&keeper, DSW_SIDE_INPUT), KEEPER_OFF);
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(Count(log, "No audio output device is named 'Speakers' (OutKey in [Keyer1])."), 1);
    EXPECT_EQ(Count(log, "lists no output device at all"), 1);
    EXPECT_LT((int)log.size(), passes / 10);
}

TEST_F(Keeper, AMissingNameAmongOtherDevicesListsThem)
{
    Want("Headphones", DSW_NO_DEVICE);
    Run(500);
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(Count(log, "No audio output device is named 'Headphones' (OutKey in [Keyer1])."), 1);
    EXPECT_EQ(Count(log, "lists no output device at all"), 0);
    EXPECT_EQ(Count(log, "Audio output devices: 'Speakers', 'file:<path>.wav'"), 1);
}

TEST_F(Keeper, AnEmptyOutputNameTakesTheFirstDeviceAndNoneIsNeverOpened)
{
    Want("", DSW_NO_DEVICE);
    Run(200);
    EXPECT_EQ(AudioKeeper_State(&keeper, DSW_SIDE_OUTPUT), KEEPER_OPEN);
    EXPECT_EQ(g_fake[DSW_SIDE_INPUT].creates, 0);
    Want(DSW_NO_DEVICE, DSW_NO_DEVICE);
    Run(200);
    EXPECT_EQ(AudioKeeper_State(&keeper, DSW_SIDE_OUTPUT), KEEPER_OFF);
    EXPECT_FALSE(DSW_IsOutputOpen(&dsw));
}

TEST_F(Keeper, UnderrunsAndOverrunsAreCountedPerDeviceAndLoggedPerMinute)
{
    Want(kNames[0], kNames[1]);
    Run(1000);
    TakeLog();
    g_fake[DSW_SIDE_OUTPUT].underruns = 3;
    g_fake[DSW_SIDE_INPUT].overruns = 2;
    Run(1000);
    EXPECT_EQ(keeper.side[DSW_SIDE_OUTPUT].underruns.load(), 3u);
    EXPECT_EQ(keeper.side[DSW_SIDE_INPUT].overruns.load(), 2u);
    Run(KEEPER_XRUN_PERIOD_MS);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(Count(log, "in the last minute"), 1);
    EXPECT_EQ(Count(log, "3 underruns of output 'Speakers', 2 overruns of input 'Microphone'"), 1);
    // A quiet minute says nothing.
    Run(KEEPER_XRUN_PERIOD_MS + 100);
    EXPECT_EQ(Count(TakeLog(), "in the last minute"), 0);
    // A reopened stream starts its own totals at 0: the count goes on.
    g_fake[DSW_SIDE_OUTPUT].finished = 1;
    Run(KEEPER_RETRY_MS + 200);
    g_fake[DSW_SIDE_OUTPUT].underruns = 1;
    Run(200);
    EXPECT_EQ(keeper.side[DSW_SIDE_OUTPUT].underruns.load(), 4u);
}

TEST(KeeperTick, ASlowSoundSystemIsNamedOnce)
{
    static AudioKeeper k;
    AudioKeeper_Init(&k, &dsw);
    TakeLog();
    k.busy_since_ms.store(1000);
    k.busy_what.store("starting the audio library");
    AudioKeeper_Tick(&k, 2000);
    EXPECT_EQ(TakeLog().size(), 0u);
    for (int64_t t = 1000 + KEEPER_SLOW_MS; t < 10000; t += 100)
        AudioKeeper_Tick(&k, t);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("waiting 3 s for the sound system (starting the audio library)"), std::string::npos);
}

} // namespace
