// Device wrapper logic on a fake platform: cursors, clock and failures are set
// by the test, so underflow, lap and overflow rules are checked exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/dsw.h"
#include "platform/audio_device.h"

namespace {

constexpr int kRing = 4096;
constexpr int64_t kFreq = 48000; // one tick per frame: a 4096-byte mono ring lasts 2048 ticks

// One object stands in for both the device and its ring: FakeCreateRing hands back the device
// pointer it was given, so each ring callback can cast its handle straight to FakeDev.
struct FakeDev {
    int direction;
    uint8_t ring[AUDIODEV_RING_MAX];
    int ring_size;
    // For output, first is the play cursor and second the write cursor. The capture tests set both
    // to the same offset. Nothing here moves them with the clock, so a test must advance ticks and
    // cursors itself to simulate playing.
    int first, second; // cursors the fake reports
    int started;
};

// FakeTicks and FakeEnumerate receive no fake object, so the state they read is global. SetUp
// resets it before each test, except create_had_id and create_path, which mean something only
// after a FakeCreate call.
struct Fake {
    std::vector<std::string> out_names, in_names;
    FakeDev dev[2];
    int64_t ticks;
    int create_calls;
    int create_had_id;
    std::string create_path;
    // Zero lets the call succeed. Any other value is returned unchanged as the platform error code
    // until the test clears it.
    int32_t fail_get_position, fail_start, fail_create_ring;
} g;

int FakeEnumerate(int direction, AudioDevEnumFn fn, void *user)
{
    const std::vector<std::string> &names = direction == AUDIODEV_OUTPUT ? g.out_names : g.in_names;
    int n = 0;
    for (size_t i = 0; i < names.size(); i++) {
        uint8_t id[AUDIODEV_ID_SIZE] = {0};
        // rfind with position 0 is a starts-with test. The i + 1 keeps the first list entry from
        // getting an all-zero identifier by accident.
        if (names[i].rfind("Default", 0) != 0)
            id[0] = (uint8_t)(i + 1); // "Default..." entries get the all-zero identifier
        // Counted before the callback runs, so an entry at which the callback stops the
        // enumeration is still part of the returned number.
        n++;
        if (!fn(user, names[i].c_str(), id))
            break;
    }
    return n;
}

// Cannot fail, and points the caller at storage inside g, so there is nothing to free later.
int32_t FakeCreate(int direction, const uint8_t *id, const char *path, void **device, char *, size_t)
{
    g.create_calls++;
    g.create_had_id = id != nullptr;
    g.create_path = path ? path : "";
    g.dev[direction].direction = direction;
    *device = &g.dev[direction];
    return AUDIODEV_OK;
}

int32_t FakeCreateRing(void *device, int, int, int ring_bytes, void **ring)
{
    // Fails before the device or the ring handle is touched, as the handle must not be relied on
    // after an error.
    if (g.fail_create_ring)
        return g.fail_create_ring;
    FakeDev *d = (FakeDev *)device;
    d->ring_size = ring_bytes;
    // The cursors are left alone here, so a test can set them between opening and InitBuffer and
    // have the wrapper see them.
    memset(d->ring, 0xAA, sizeof d->ring); // the wrapper must clear it
    *ring = d;
    return AUDIODEV_OK;
}

int32_t FakeGetPosition(void *ring, int *first, int *second)
{
    // On failure the two outputs stay unwritten.
    if (g.fail_get_position)
        return g.fail_get_position;
    *first = ((FakeDev *)ring)->first;
    *second = ((FakeDev *)ring)->second;
    return AUDIODEV_OK;
}

int32_t FakeSetPosition(void *ring, int pos)
{
    ((FakeDev *)ring)->first = ((FakeDev *)ring)->second = pos;
    return AUDIODEV_OK;
}

int32_t FakeStart(void *ring)
{
    if (g.fail_start)
        return g.fail_start;
    ((FakeDev *)ring)->started = 1;
    return AUDIODEV_OK;
}

int32_t FakeStop(void *ring)
{
    ((FakeDev *)ring)->started = 0;
    return AUDIODEV_OK;
}

int32_t FakeStatus(void *ring, uint32_t *status)
{
    *status = ((FakeDev *)ring)->started ? 5u : 0u;
    return AUDIODEV_OK;
}

// Writes byte by byte modulo the ring size, so a block may run past the end in one call. A null
// source writes zeros. The ring must have been created first: ring_size is 0 until then and the
// modulo would divide by zero.
int32_t FakeWrite(void *ring, int offset, const void *src, int n)
{
    FakeDev *d = (FakeDev *)ring;
    for (int i = 0; i < n; i++)
        d->ring[(offset + i) % d->ring_size] = src ? ((const uint8_t *)src)[i] : 0;
    return AUDIODEV_OK;
}

int32_t FakeRead(void *ring, int offset, void *dst, int n)
{
    FakeDev *d = (FakeDev *)ring;
    for (int i = 0; i < n; i++)
        ((uint8_t *)dst)[i] = d->ring[(offset + i) % d->ring_size];
    return AUDIODEV_OK;
}

void FakeReleaseRing(void *) {}
void FakeReleaseDevice(void *) {}
int64_t FakeTicks() { return g.ticks; }
int64_t FakeFrequency() { return kFreq; }

const AudioBackend kFake = {
    FakeEnumerate,   FakeCreate,    FakeCreateRing,  FakeGetPosition, FakeSetPosition,
    FakeStart,       FakeStop,      FakeStatus,      FakeWrite,       FakeRead,
    FakeReleaseRing, FakeReleaseDevice, FakeTicks,   FakeFrequency, nullptr,
};

// Each test gets a freshly initialised context on the fake backend with two outputs and one input
// listed and nothing opened. The context is static and shared between tests, so SetUp has to
// restore it completely.
class DswFake : public ::testing::Test {
protected:
    static DswContext dsw; // ~12 KiB: static like the program's

    // The order matters: the name lists are filled first because EnumerateDevices reads them, and
    // the backend is set before enumerating so that the lists come from the fake. The table tests
    // also call this by hand to start each row afresh.
    void SetUp() override
    {
        g.out_names = {"Default Out", "Card Out"};
        g.in_names = {"Card In"};
        memset(g.dev, 0, sizeof g.dev);
        g.ticks = 1000;
        g.create_calls = 0;
        g.fail_get_position = g.fail_start = g.fail_create_ring = 0;
        DSW_Init(&dsw);
        DSW_SetBackend(&dsw, &kFake);
        EnumerateDevices(&dsw);
    }
    // Closes both directions whether or not they were opened. After a table test it runs once more
    // on a context already closed, so closing twice has to be harmless.
    void TearDown() override
    {
        CloseOutput(&dsw);
        CloseInput(&dsw);
    }

    std::string OutError()
    {
        char t[DSW_ERROR_TEXT_SIZE];
        DSW_GetErrorText(&dsw, DSW_SIDE_OUTPUT, t, sizeof t);
        return t;
    }
    std::string InError()
    {
        char t[DSW_ERROR_TEXT_SIZE];
        DSW_GetErrorText(&dsw, DSW_SIDE_INPUT, t, sizeof t);
        return t;
    }
    FakeDev &Out() { return g.dev[AUDIODEV_OUTPUT]; }
    FakeDev &In() { return g.dev[AUDIODEV_INPUT]; }

    // Output open and playing, write position at 0.
    void StartOut()
    {
        // A failing ASSERT here leaves only this helper, not the calling test, which would go on
        // with an output that is not running.
        ASSERT_EQ(OpenOutput(&dsw, "Card Out"), 1);
        ASSERT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 1);
        ASSERT_EQ(StartOutput(&dsw), 1);
    }
    void StartIn()
    {
        ASSERT_EQ(OpenInput(&dsw, "Card In"), 1);
        ASSERT_EQ(CreateCaptureBuffer(&dsw, 48000, 1, kRing), 1);
        ASSERT_EQ(StartInput(&dsw), 1);
    }
    int Space()
    {
        // Starts at -1 so that a query that fails without writing its result cannot be mistaken
        // for a full ring with 0 bytes free.
        int free_bytes = -1;
        EXPECT_EQ(QueryOutputSpace(&dsw, &free_bytes), 1);
        return free_bytes;
    }
    uint32_t Underflows()
    {
        DswCounters c;
        DSW_GetCounters(&dsw, &c);
        return c.underflows;
    }
};
DswContext DswFake::dsw;

// ---- enumeration and opening ----

TEST_F(DswFake, ListsRealDevicesThenTheFileKind)
{
    ASSERT_EQ(dsw.out_count, 3);
    EXPECT_STREQ(dsw.out_devices[0].description, "Default Out");
    EXPECT_STREQ(dsw.out_devices[1].description, "Card Out");
    EXPECT_STREQ(dsw.out_devices[2].description, DSW_FILE_ENTRY);
    ASSERT_EQ(dsw.in_count, 2);
    EXPECT_STREQ(dsw.in_devices[1].description, DSW_FILE_ENTRY);
}

// With no real device the return value is 0 although the lists are not empty, so callers cannot
// judge by the list length alone.
TEST_F(DswFake, EnumerationReturnValueAndLimit)
{
    g.out_names.clear();
    g.in_names.clear();
    EXPECT_EQ(EnumerateDevices(&dsw), 0); // no real device...
    ASSERT_EQ(dsw.out_count, 1);          // ...but the file kinds are still offered
    EXPECT_STREQ(dsw.out_devices[0].description, DSW_FILE_ENTRY);
    ASSERT_EQ(dsw.in_count, 1);

    // More names than fit: the last slot is kept for the file kind, so the real devices stop at
    // "Card 18", index 18, and the file entry follows at index 19.
    for (int i = 0; i < 30; i++)
        g.out_names.push_back("Card " + std::to_string(i));
    EXPECT_EQ(EnumerateDevices(&dsw), 1);
    ASSERT_EQ(dsw.out_count, DSW_MAX_DEVICES);
    EXPECT_STREQ(dsw.out_devices[DSW_MAX_DEVICES - 2].description, "Card 18");
    EXPECT_STREQ(dsw.out_devices[DSW_MAX_DEVICES - 1].description, DSW_FILE_ENTRY);
}

TEST_F(DswFake, OpenFindsNamesExactlyAndZeroIdMeansDefault)
{
    EXPECT_EQ(OpenOutput(&dsw, "Default Out"), 1);
    EXPECT_EQ(g.create_had_id, 0);
    // The output is opened again without closing it first; the second open must succeed and use
    // the new device.
    EXPECT_EQ(OpenOutput(&dsw, "Card Out"), 1);
    EXPECT_EQ(g.create_had_id, 1);
    EXPECT_EQ(g.create_path, "");
}

// Names match only exactly: other case and a trailing space fail. The file entry's own label and
// "file:" without a path are refused too.
TEST_F(DswFake, MissingDeviceTextsOverwriteAndCreateNothing)
{
    struct Case {
        const char *name;
    } cases[] = {{"card out"}, {"Card Out "}, {"Nowhere"}, {DSW_FILE_ENTRY}, {"file:"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dsw.out_error[0] = 'x'; // an older text is replaced
        dsw.out_error[1] = 0;
        dsw.in_error[0] = 0;
        EXPECT_EQ(OpenOutput(&dsw, c.name), 0);
        EXPECT_EQ(OpenInput(&dsw, c.name), 0);
        EXPECT_EQ(OutError(), "OpenOutput: Device not found");
        EXPECT_EQ(InError(), "OpenInput: Device not found");
        // The requested name is remembered even though opening failed.
        EXPECT_STREQ(dsw.out_name, c.name);
        EXPECT_EQ(dsw.out_device, nullptr);
        EXPECT_EQ(g.create_calls, 0);
    }
}

// Declining a direction returns 0 like a failure, and only the empty error text tells the two
// apart.
TEST_F(DswFake, NoneLeavesTheDirectionUnusedWithoutText)
{
    EXPECT_EQ(OpenOutput(&dsw, "None"), 0);
    EXPECT_EQ(OpenInput(&dsw, "none"), 0);
    EXPECT_EQ(OutError(), "");
    EXPECT_EQ(InError(), "");
    EXPECT_EQ(g.create_calls, 0);
}

TEST_F(DswFake, FileNamesGoToTheFileDeviceWithTheirPath)
{
    EXPECT_EQ(OpenOutput(&dsw, "file:/tmp/x y.wav"), 1);
    EXPECT_EQ(g.create_path, "/tmp/x y.wav");
    EXPECT_EQ(g.create_had_id, 0);
}

// ---- output ring ----

TEST_F(DswFake, InitBufferClearsTheRingAndTakesTheWriteCursor)
{
    ASSERT_EQ(OpenOutput(&dsw, "Card Out"), 1);
    // Set before InitBuffer because that is when the wrapper reads the write cursor.
    Out().first = 0;
    Out().second = 4000; // a device that reports its write cursor away from 0
    ASSERT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 1);
    for (int i = 0; i < kRing; i++)
        ASSERT_EQ(Out().ring[i], 0) << i;
    EXPECT_EQ(dsw.write_pos, 4000);
    DswCounters c;
    DSW_GetCounters(&dsw, &c);
    // The count starts from the write cursor rather than 0: 4000 bytes are 2000 samples of 16
    // bits, which keeps the sample count in step with the ring offset.
    EXPECT_EQ(c.samples_written, 2000);
    EXPECT_EQ(dsw.ticks_per_cycle, 2048);
}

TEST_F(DswFake, WriteThatWrapsEndsAtStartPlusCountModSize)
{
    ASSERT_EQ(OpenOutput(&dsw, "Card Out"), 1);
    Out().second = 4000;
    ASSERT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 1);
    ASSERT_EQ(StartOutput(&dsw), 1);
    uint8_t block[200];
    for (int i = 0; i < 200; i++)
        block[i] = (uint8_t)(i + 1);
    // 4000 + 200 = 4200, and 4200 - 4096 = 104. The first 96 bytes fill offsets 4000 to 4095 and
    // the other 104 land at 0 to 103, so offset 104 keeps its cleared value.
    ASSERT_EQ(WriteBlock(&dsw, block, 200), 1);
    EXPECT_EQ(dsw.write_pos, 104);
    EXPECT_EQ(Out().ring[4000], 1);
    EXPECT_EQ(Out().ring[4095], 96);
    EXPECT_EQ(Out().ring[0], 97);
    EXPECT_EQ(Out().ring[103], 200);
    EXPECT_EQ(Out().ring[104], 0);
}

// Each row: where the writer stands, the cursors at the query and the ticks
// since the previous query; what the query must answer.
struct SpaceCase {
    const char *what;
    int written;        // bytes written from position 0 before the query
    int play, write;    // cursors at the query
    int64_t dt;         // ticks since StartOutput (one tick = 2 bytes played)
    int free_bytes;
    int underflows;
    int write_pos_after;
};

// Free space is the play cursor minus the write position, modulo 4096: in the first row 200 - 1000
// = -800, which gives 3296. After an underflow the write position jumps to the device's write
// cursor, so the third row gives 900 - 1100 = -200, or 3896.
TEST_F(DswFake, SpaceQueryTable)
{
    // The cursors alone cannot show a whole lap: the first and fourth rows have the same positions
    // and differ only in elapsed ticks. From 2048 ticks on the writer has been lapped, wherever it
    // appears to stand; 2000 ticks is still short of that.
    const SpaceCase cases[] = {
        {"writer ahead of play", 1000, 200, 400, 100, 3296, 0, 1000},
        {"full ring is not an underflow", 0, 0, 0, 0, 0, 0, 0},
        {"writer inside the unsafe gap", 1000, 900, 1100, 450, 3896, 1, 1100},
        {"pause of a full cycle, play behind the writer", 1000, 200, 400, 2048 + 100, 3896, 1, 400},
        {"pause of a full cycle, play ahead of the writer", 100, 200, 400, 2048 + 100, 3896, 1, 400},
        {"nearly a cycle is no lap", 100, 4000, 4090, 2000, 3900, 0, 100},
    };
    for (const SpaceCase &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        StartOut();
        std::vector<uint8_t> data((size_t)c.written, 7);
        if (c.written) {
            ASSERT_EQ(WriteBlock(&dsw, data.data(), c.written), 1);
        }
        Out().first = c.play;
        Out().second = c.write;
        g.ticks += c.dt;
        // The query comes first because it is what detects the underflow, counts it and moves the
        // write position checked below.
        EXPECT_EQ(Space(), c.free_bytes);
        EXPECT_EQ(Underflows(), (uint32_t)c.underflows);
        EXPECT_EQ(dsw.write_pos, c.write_pos_after);
        TearDown();
    }
}

// The writer starts with a full ring and refills the 480 bytes played in each pass, so it always
// stands exactly at the play cursor. That equality has to read as full, not as an underflow.
TEST_F(DswFake, UnderflowCountedOncePerLapThenWritingResumes)
{
    StartOut();
    uint8_t block[512] = {0};
    // A writer that keeps up: play moves 480 bytes per 240 ticks, the writer refills.
    int play = 0;
    for (int pass = 0; pass < 20; pass++) {
        play = (play + 480) % kRing;
        Out().first = play;
        Out().second = (play + 480) % kRing;
        g.ticks += 240;
        int f = Space();
        ASSERT_GE(f, 0);
        ASSERT_EQ(WriteBlock(&dsw, block, f > 512 ? 512 : f), 1);
    }
    EXPECT_EQ(Underflows(), 0u);
    // The writer sleeps for 2.5 ring cycles: one underflow, not one per lap.
    g.ticks += 5 * 2048 / 2;
    // 5120 ticks play 10240 bytes, two whole laps and a half, so the cursor itself appears to move
    // only 2048 bytes.
    play = (play + 5 * kRing / 2) % kRing;
    Out().first = play;
    Out().second = (play + 480) % kRing;
    EXPECT_EQ(Space(), kRing - 480);
    EXPECT_EQ(Underflows(), 1u);
    EXPECT_EQ(dsw.write_pos, (play + 480) % kRing);
    // Filling all free space brings the write position round to the play cursor again, as in the
    // steady loop above.
    std::vector<uint8_t> refill(kRing - 480, 0);
    ASSERT_EQ(WriteBlock(&dsw, refill.data(), kRing - 480), 1);
    // Back in step: no further count.
    g.ticks += 240;
    Out().first = (play + 480) % kRing;
    Out().second = (play + 960) % kRing;
    EXPECT_EQ(Space(), 480);
    EXPECT_EQ(Underflows(), 1u);
    DswCounters c;
    DSW_GetCounters(&dsw, &c);
    // The two laps hidden from the cursors must be included: 9600 + 10240 + 480 = 20320 bytes, or
    // 10160 samples.
    EXPECT_EQ(c.samples_played, (20 * 480 + 5 * kRing / 2 + 480) / 2);
}

TEST_F(DswFake, WriteSilenceFillsAllFreeSpace)
{
    StartOut();
    uint8_t block[1000];
    memset(block, 9, sizeof block);
    ASSERT_EQ(WriteBlock(&dsw, block, 1000), 1);
    // Marks the rest of the ring with a non-zero value, since it was cleared at set-up and silence
    // written there would not be visible otherwise.
    memset(Out().ring + 1000, 0x55, kRing - 1000);
    Out().first = 600;
    Out().second = 700;
    g.ticks += 300;
    ASSERT_EQ(WriteSilence(&dsw), 1);
    // Free space is 600 - 1000 modulo 4096 = 3696 bytes: 3096 up to the ring's end and 600 from
    // its start. Offsets 600 to 999 hold data not yet played and must survive.
    EXPECT_EQ(dsw.write_pos, 600);
    EXPECT_EQ(Out().ring[999], 9);
    EXPECT_EQ(Out().ring[1000], 0);
    EXPECT_EQ(Out().ring[4095], 0);
    EXPECT_EQ(Out().ring[599], 0);
    EXPECT_EQ(Out().ring[600], 9); // up to the play cursor, not further
    DswCounters c;
    DSW_GetCounters(&dsw, &c);
    EXPECT_EQ(c.samples_written, (1000 + 3696) / 2);
}

// While the busy flag is set, both calls return 0 without waiting and leave no text. Once it is
// cleared the same query works again, so the refusal has no lasting effect.
TEST_F(DswFake, BusySideFailsAtOnceWithoutText)
{
    StartOut();
    dsw.out_busy.store(1);
    int f = 0;
    EXPECT_EQ(QueryOutputSpace(&dsw, &f), 0);
    EXPECT_EQ(WriteBlock(&dsw, "ab", 2), 0);
    dsw.out_busy.store(0);
    EXPECT_EQ(OutError(), "");
    EXPECT_EQ(QueryOutputSpace(&dsw, &f), 1);
}

// ---- error texts ----

TEST_F(DswFake, FirstUsageTextStaysPlatformFailuresOverwrite)
{
    int f;
    EXPECT_EQ(QueryOutputSpace(&dsw, &f), 0); // no device: silent
    EXPECT_EQ(OutError(), "");
    EXPECT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 0);
    EXPECT_EQ(OutError(), "InitBuffer called but Output not open");
    ASSERT_EQ(OpenOutput(&dsw, "Card Out"), 1);
    ASSERT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 1);
    EXPECT_EQ(QueryOutputSpace(&dsw, &f), 0); // not running
    EXPECT_EQ(WriteBlock(&dsw, "ab", 2), 0);
    EXPECT_EQ(OutError(), "InitBuffer called but Output not open");

    // An empty first byte counts as no text, so the next usage error is recorded; the WriteBlock
    // failure after it must not replace it.
    dsw.out_error[0] = 0;
    EXPECT_EQ(QueryOutputSpace(&dsw, &f), 0);
    EXPECT_EQ(WriteBlock(&dsw, "ab", 2), 0);
    EXPECT_EQ(OutError(), "QueryOutputSpace called but Output not open");

    g.fail_start = AUDIODEV_ERR_BUFFERLOST;
    EXPECT_EQ(StartOutput(&dsw), 0);
    // The code is printed as a signed decimal: 0x88780096 is -2005401450 in 32 bits.
    EXPECT_EQ(OutError(), "Play:-2005401450");
    g.fail_start = 0;
    ASSERT_EQ(StartOutput(&dsw), 1);
    g.fail_get_position = AUDIODEV_ERR_INVALIDCALL;
    EXPECT_EQ(QueryOutputSpace(&dsw, &f), 0);
    EXPECT_EQ(OutError(), "GetCurrentPosition:-2005401550");
}

TEST_F(DswFake, RingCreationFailureIsLabelled)
{
    ASSERT_EQ(OpenOutput(&dsw, "Card Out"), 1);
    g.fail_create_ring = AUDIODEV_ERR_BADFORMAT;
    EXPECT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 0);
    EXPECT_EQ(OutError(), "CreateSoundBuffer:-2005401500");
    EXPECT_EQ(StartOutput(&dsw), 0); // no ring after a failed set-up
    // The failure setting is shared by both directions and is still in force, so the capture ring
    // fails with the same code under its own label.
    ASSERT_EQ(OpenInput(&dsw, "Card In"), 1);
    EXPECT_EQ(CreateCaptureBuffer(&dsw, 48000, 1, kRing), 0);
    EXPECT_EQ(InError(), "CreateCaptureBuffer:-2005401500");
}

TEST(DswErrorText, Table)
{
    // Codes are unsigned here because the values from 0x80000000 up do not fit int32_t; the call
    // below casts them. The last row is one above "buffer lost" and shows that codes match
    // exactly, not by range.
    struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {0x00000000u, ""},
        {0x0878000Au, "no virtualization"},
        {0x80070057u, "invalid parameter"},
        {0x88780096u, "buffer lost"},
        {0x887800AAu, "uninitialized"},
        {0x80070005u, "access denied"},
        {0x12345678u, "???"},
        {0x88780097u, "???"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ErrorText((int32_t)c.code), c.text) << std::hex << c.code;
}

TEST_F(DswFake, OutputStatus)
{
    // Without a ring there is nothing to ask, so an error code comes back instead of status bits.
    EXPECT_EQ(GetOutputStatus(&dsw), AUDIODEV_ERR_INVALIDPARAM);
    StartOut();
    EXPECT_EQ(GetOutputStatus(&dsw), DSW_STATUS_PLAYING | DSW_STATUS_LOOPING);
    EXPECT_EQ(DSW_IsOutputOpen(&dsw), 1);
    ASSERT_EQ(StopOutput(&dsw), 1);
    EXPECT_EQ(GetOutputStatus(&dsw), 0);
    // Open here means running: a stopped output reports 0 although its device has not been closed.
    EXPECT_EQ(DSW_IsOutputOpen(&dsw), 0);
}

// ---- capture ring ----

TEST_F(DswFake, ReadablePositionAndWrappingRead)
{
    StartIn();
    // Must come after StartIn, because creating the ring overwrites its contents. Each byte then
    // holds its own offset modulo 256, so the data shows where it was read from.
    for (int i = 0; i < kRing; i++)
        In().ring[i] = (uint8_t)i;
    In().first = In().second = 4000;
    int filled = 0;
    ASSERT_EQ(DSW_QueryInputFilled(&dsw, &filled), 1);
    EXPECT_EQ(filled, 4000);
    uint8_t buf[4000];
    ASSERT_EQ(DSW_ReadBlock(&dsw, buf, 3900), 1);
    // The device moves on past the ring's end: readable wraps.
    In().first = In().second = 100;
    ASSERT_EQ(DSW_QueryInputFilled(&dsw, &filled), 1);
    // 100 - 3900 modulo 4096 = 296: 196 bytes up to the ring's end, then 100 from its start, which
    // is why buf[196] is the byte at offset 0.
    EXPECT_EQ(filled, 296);
    ASSERT_EQ(DSW_ReadBlock(&dsw, buf, 296), 1);
    EXPECT_EQ(buf[0], (uint8_t)3900);
    EXPECT_EQ(buf[195], (uint8_t)4095);
    EXPECT_EQ(buf[196], 0);
    EXPECT_EQ(buf[295], 99);
    EXPECT_EQ(dsw.read_pos, 100);
    ASSERT_EQ(DSW_QueryInputFilled(&dsw, &filled), 1);
    EXPECT_EQ(filled, 0);
    DswCounters c;
    DSW_GetCounters(&dsw, &c);
    EXPECT_EQ(c.samples_read, (3900 + 296) / 2);
    // Captured samples grow by cursor movement between queries: 4000 bytes, then 196 from offset
    // 4000 round to 100. The last query sees no movement and adds nothing.
    EXPECT_EQ(c.samples_captured, (4000 + 196) / 2);
}

// Each row gets one stage further than the one before and so meets the next check. An odd byte
// count is refused because it would split a 16-bit sample.
TEST_F(DswFake, ReadBlockFailureTexts)
{
    struct Case {
        const char *what;
        int open, ring, start, n;
        const char *text;
    } cases[] = {
        {"no device", 0, 0, 0, 2, "Called DSW_ReadBlock() but there's no DSOUND instance."},
        {"no ring", 1, 0, 0, 2, "Called DSW_ReadBlock() but there's no INPUT BUFFER."},
        {"not started", 1, 1, 0, 2, "Called DSW_ReadBlock() but input isn't open."},
        {"odd count", 1, 1, 1, 3, "Called DSW_ReadBlock() with a broken blocksize."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.open) {
            ASSERT_EQ(OpenInput(&dsw, "Card In"), 1);
        }
        if (c.ring) {
            ASSERT_EQ(CreateCaptureBuffer(&dsw, 48000, 1, kRing), 1);
        }
        if (c.start) {
            ASSERT_EQ(StartInput(&dsw), 1);
        }
        // More bytes are waiting than any row asks for, so a shortage of data cannot be the cause
        // of the failure.
        In().first = In().second = 100;
        uint8_t buf[4] = {0};
        EXPECT_EQ(DSW_ReadBlock(&dsw, buf, c.n), 0);
        EXPECT_EQ(InError(), c.text);
        EXPECT_EQ(dsw.read_pos, 0);
        TearDown();
    }
    int filled;
    // The fresh start clears the text of the last row, which would otherwise be kept as the first
    // usage error.
    SetUp();
    ASSERT_EQ(OpenInput(&dsw, "Card In"), 1);
    EXPECT_EQ(DSW_QueryInputFilled(&dsw, &filled), 0);
    EXPECT_EQ(InError(), "DSW_QueryInputFilled called but Input not open");
}

// The cursors never move here, so overflow is judged by the clock alone. Each wait counts from the
// previous query, and the expected numbers are running totals: 2038 ticks adds none, 2058 adds
// one, and three whole laps add just one more.
TEST_F(DswFake, OverflowWhenTheReaderStaysAwayLongerThanTheRing)
{
    StartIn();
    int filled;
    const int64_t ring_ticks = 2048; // 42.7 ms
    struct {
        int64_t wait;
        uint32_t overflows;
    } steps[] = {{240, 0}, {ring_ticks - 10, 0}, {ring_ticks + 10, 1}, {240, 1}, {3 * ring_ticks, 2}};
    for (const auto &s : steps) {
        g.ticks += s.wait;
        ASSERT_EQ(DSW_QueryInputFilled(&dsw, &filled), 1);
        DswCounters c;
        DSW_GetCounters(&dsw, &c);
        EXPECT_EQ(c.overflows, s.overflows) << s.wait;
    }
}

} // namespace
