// WAV-file devices through the wrapper on the real platform: recording at the
// real pace with a header that is valid at every moment (also after SIGTERM),
// looping an input file, and clear refusals of files it cannot play.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "audio/dsw.h"

namespace {

constexpr int kRing = 4096;

std::string TempDir()
{
    const char *base = getenv("DALVENOR_TEST_TMP");
    std::string dir = base && base[0] ? base : "/tmp";
    mkdir(dir.c_str(), 0755);
    std::string tmpl = dir + "/dsw-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data());
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

uint32_t Le32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] | ((uint32_t)(uint8_t)s[at + 1] << 8) |
           ((uint32_t)(uint8_t)s[at + 2] << 16) | ((uint32_t)(uint8_t)s[at + 3] << 24);
}
uint16_t Le16(const std::string &s, size_t at)
{
    return (uint16_t)((uint8_t)s[at] | ((uint8_t)s[at + 1] << 8));
}

std::string U32(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }
std::string U16(uint32_t v) { return std::string{(char)v, (char)(v >> 8)}; }

std::string FmtChunk(int tag, int channels, int rate, int bits)
{
    int align = channels * bits / 8;
    return "fmt " + U32(16) + U16(tag) + U16(channels) + U32(rate) + U32(rate * align) + U16(align) +
           U16(bits);
}

std::string Wav(const std::string &chunks)
{
    return "RIFF" + U32((uint32_t)(4 + chunks.size())) + "WAVE" + chunks;
}

std::string DataChunk(const std::vector<int16_t> &samples)
{
    std::string d = "data" + U32((uint32_t)(samples.size() * 2));
    for (int16_t v : samples)
        d += U16((uint16_t)v);
    return d;
}

double MonotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void SleepMs(int ms)
{
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Checks the header we write and returns the number of samples it declares.
// The samples may run ahead of the header by up to slack bytes (the blocks
// written while the file was being read), never the other way round. A file
// read while it is being recorded (live) may show a header update half
// done: each size then still trails the samples, and the two differ by at
// most the slack; a closed one has them agreeing.
long CheckRecording(const std::string &path, size_t slack = 480, bool live = false)
{
    std::string f = ReadFile(path);
    EXPECT_GE(f.size(), 44u);
    if (f.size() < 44)
        return -1;
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le16(f, 20), 1);      // PCM
    EXPECT_EQ(Le16(f, 22), 1);      // mono
    EXPECT_EQ(Le32(f, 24), 48000u);
    EXPECT_EQ(Le16(f, 34), 16);
    EXPECT_EQ(f.substr(36, 4), "data");
    uint32_t data = Le32(f, 40);
    // The header may trail the samples by the block being written, never lead.
    EXPECT_LE(44 + (size_t)data, f.size());
    EXPECT_GE(44 + (size_t)data + slack, f.size());
    if (live) {
        const uint32_t riff_data = Le32(f, 4) - 36;
        EXPECT_LE(44 + (size_t)riff_data, f.size());
        EXPECT_LE(riff_data > data ? riff_data - data : data - riff_data, slack);
    } else {
        EXPECT_EQ(Le32(f, 4), data + 36);
    }
    return (long)(data / 2);
}

class DswWav : public ::testing::Test {
protected:
    static DswContext dsw;
    std::string dir;

    void SetUp() override
    {
        dir = TempDir();
        DSW_Init(&dsw);
    }
    void TearDown() override
    {
        CloseOutput(&dsw);
        CloseInput(&dsw);
    }
    std::string Error(int side)
    {
        char t[DSW_ERROR_TEXT_SIZE];
        DSW_GetErrorText(&dsw, side, t, sizeof t);
        return t;
    }
};
DswContext DswWav::dsw;

// Plays a constant value for the given time the way the DSP thread does
// (look every 5 ms, fill what is free).
void PlayConstant(DswContext *dsw, int16_t value, double seconds)
{
    std::vector<int16_t> block(kRing / 2, value);
    double end = MonotonicSeconds() + seconds;
    while (MonotonicSeconds() < end) {
        int free_bytes = 0;
        if (QueryOutputSpace(dsw, &free_bytes) && free_bytes > 0) {
            ASSERT_EQ(WriteBlock(dsw, block.data(), free_bytes & ~1), 1);
        }
        SleepMs(5);
    }
}

TEST_F(DswWav, RecordsAtRealPaceWithAValidHeaderThroughout)
{
    std::string path = dir + "/out.wav";
    ASSERT_EQ(OpenOutput(&dsw, ("file:" + path).c_str()), 1) << Error(DSW_SIDE_OUTPUT);
    ASSERT_EQ(InitBuffer(&dsw, 48000, 1, kRing), 1) << Error(DSW_SIDE_OUTPUT);
    EXPECT_EQ(CheckRecording(path), 0);
    double t0 = MonotonicSeconds();
    ASSERT_EQ(StartOutput(&dsw), 1) << Error(DSW_SIDE_OUTPUT);
    PlayConstant(&dsw, 1234, 0.5);
    double elapsed = MonotonicSeconds() - t0;

    long live = CheckRecording(path, 9600, true); // while the device still runs
    EXPECT_GT(live, (long)(0.5 * elapsed * 48000));
    EXPECT_LT(live, (long)(1.5 * elapsed * 48000) + 480);
    ASSERT_EQ(CloseOutput(&dsw), 1);
    long total = CheckRecording(path);
    EXPECT_GE(total, live);

    // What was played arrives intact: zeros from the initial ring, then ours.
    std::string f = ReadFile(path);
    long ours = 0;
    for (size_t at = 44; at + 1 < f.size(); at += 2) {
        int16_t v = (int16_t)Le16(f, at);
        ASSERT_TRUE(v == 0 || v == 1234) << "sample " << (at - 44) / 2 << " = " << v;
        ours += v == 1234;
    }
    EXPECT_GT(ours, total / 2);
    EXPECT_EQ(Error(DSW_SIDE_OUTPUT), "");
}

TEST_F(DswWav, LoopsAShortInputFileInOrder)
{
    // A LIST chunk of odd length before the data: it must be skipped with its pad byte.
    std::vector<int16_t> ramp;
    for (int i = 1; i <= 1000; i++)
        ramp.push_back((int16_t)i);
    std::string path = dir + "/in.wav";
    WriteFile(path, Wav(FmtChunk(1, 1, 48000, 16) + "LIST" + U32(3) + "abc" + std::string(1, 0) +
                        DataChunk(ramp)));
    ASSERT_EQ(OpenInput(&dsw, ("file:" + path).c_str()), 1) << Error(DSW_SIDE_INPUT);
    ASSERT_EQ(CreateCaptureBuffer(&dsw, 48000, 1, kRing), 1) << Error(DSW_SIDE_INPUT);
    ASSERT_EQ(StartInput(&dsw), 1);

    // Read like the DSP thread until the file has come round twice in one
    // unbroken run (1..1000, then 1 again). A busy machine may break a run
    // where the reader fell a ring behind; then it reads on.
    std::vector<int16_t> got;
    size_t run = 0;
    int wraps_in_run = 0;
    int first_overflows = -1;
    const double give_up = MonotonicSeconds() + 10;
    while (wraps_in_run < 2 || run < 2000) {
        ASSERT_LT(MonotonicSeconds(), give_up) << "no unbroken loop of the file; got " << got.size();
        int filled = 0;
        ASSERT_EQ(DSW_QueryInputFilled(&dsw, &filled), 1);
        if (filled > 0) {
            std::vector<int16_t> buf((size_t)filled / 2);
            ASSERT_EQ(DSW_ReadBlock(&dsw, buf.data(), filled & ~1), 1);
            for (int16_t v : buf) {
                int expect = got.empty() ? -1 : (got.back() == 1000 ? 1 : got.back() + 1);
                if (v == expect) {
                    run++;
                    wraps_in_run += v == 1;
                } else {
                    run = 1;
                    wraps_in_run = 0;
                }
                got.push_back(v);
            }
            if (first_overflows < 0) {
                DswCounters c;
                DSW_GetCounters(&dsw, &c);
                first_overflows = (int)c.overflows;
            }
        }
        SleepMs(5);
    }
    if (first_overflows == 0) {
        EXPECT_EQ(got[0], 1); // the file from its start, unless the first read came too late
    }
    DswCounters c;
    DSW_GetCounters(&dsw, &c);
    EXPECT_EQ(c.samples_read, (double)got.size());
}

TEST_F(DswWav, RefusesFilesItCannotPlay)
{
    std::vector<int16_t> some(100, 5);
    struct Case {
        const char *what;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"44.1 kHz", Wav(FmtChunk(1, 1, 44100, 16) + DataChunk(some)), "44100 Hz"},
        {"stereo", Wav(FmtChunk(1, 2, 48000, 16) + DataChunk(some)), "2 channel"},
        {"8-bit", Wav(FmtChunk(1, 1, 48000, 8) + DataChunk(some)), "8-bit"},
        {"float", Wav(FmtChunk(3, 1, 48000, 32) + DataChunk(some)), "not PCM"},
        {"truncated header", Wav(FmtChunk(1, 1, 48000, 16)).substr(0, 30), "truncated WAV header"},
        {"no data chunk", Wav(FmtChunk(1, 1, 48000, 16)), "no data chunk"},
        {"not RIFF", std::string(64, 'x'), "not a WAV file"},
        {"empty file", "", "truncated WAV header"},
        {"empty data", Wav(FmtChunk(1, 1, 48000, 16) + DataChunk({})), "no samples"},
        {"data before fmt", Wav(DataChunk(some) + FmtChunk(1, 1, 48000, 16)), "before the format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/bad.wav";
        WriteFile(path, c.bytes);
        dsw.in_error[0] = 0;
        EXPECT_EQ(OpenInput(&dsw, ("file:" + path).c_str()), 0);
        std::string text = Error(DSW_SIDE_INPUT);
        EXPECT_EQ(text.rfind("OpenInput: " + path + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(CreateCaptureBuffer(&dsw, 48000, 1, kRing), 0);
        EXPECT_EQ(StartInput(&dsw), 0);
        EXPECT_EQ(DSW_IsInputOpen(&dsw), 0);
    }
    EXPECT_EQ(OpenInput(&dsw, ("file:" + dir + "/missing.wav").c_str()), 0);
    EXPECT_NE(Error(DSW_SIDE_INPUT).find("cannot open"), std::string::npos) << Error(DSW_SIDE_INPUT);
    EXPECT_EQ(OpenOutput(&dsw, ("file:" + dir + "/no/such/dir.wav").c_str()), 0);
    EXPECT_NE(Error(DSW_SIDE_OUTPUT).find("cannot create"), std::string::npos) << Error(DSW_SIDE_OUTPUT);
}

TEST_F(DswWav, InputRingMustMatchTheFile)
{
    std::string path = dir + "/in.wav";
    WriteFile(path, Wav(FmtChunk(1, 1, 48000, 16) + DataChunk(std::vector<int16_t>(480, 1))));
    ASSERT_EQ(OpenInput(&dsw, ("file:" + path).c_str()), 1);
    EXPECT_EQ(CreateCaptureBuffer(&dsw, 8000, 1, kRing), 0);
    EXPECT_EQ(Error(DSW_SIDE_INPUT), "CreateCaptureBuffer:-2005401500");
}

// The recorder in a process of its own that the test kills with SIGTERM.
TEST(DswWavChild, RecordUntilKilled)
{
    const char *path = getenv("DSW_CHILD_RECORD");
    if (!path)
        GTEST_SKIP() << "runs only as the child of DswWavKill.FileStaysValid";
    static DswContext dsw;
    DSW_Init(&dsw);
    if (!OpenOutput(&dsw, (std::string("file:") + path).c_str()) || !InitBuffer(&dsw, 48000, 1, kRing) ||
        !StartOutput(&dsw))
        _exit(2);
    PlayConstant(&dsw, 777, 60); // killed long before
    _exit(3);
}

TEST(DswWavKill, FileStaysValidAfterSigterm)
{
    std::string path = TempDir() + "/killed.wav";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1); // the child's own test report
        setenv("DSW_CHILD_RECORD", path.c_str(), 1);
        execl("/proc/self/exe", "child", "--gtest_filter=DswWavChild.RecordUntilKilled", (char *)nullptr);
        _exit(127);
    }
    // Wait until samples arrive, then kill without warning.
    double end = MonotonicSeconds() + 20;
    long n = 0;
    while (MonotonicSeconds() < end) {
        std::string f = ReadFile(path);
        if (f.size() > 44 + 48000) // half a second recorded
            break;
        SleepMs(20);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    n = CheckRecording(path);
    EXPECT_GT(n, 20000);
}

} // namespace
