// The wrapper on the real platform without relying on a sound card: the
// device lists, a missing device, and a quiet terminal while PortAudio probes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/dsw.h"
#include "platform/audio_device.h"

namespace {

// Under ThreadSanitizer a library that a called_from_lib suppression names
// (tests/tsan.supp: libpng16, libfontconfig, ... for Qt) must never be
// unloaded. Without Qt this program gets them only through ALSA's plugins
// (libasound2-plugins: its rate and a52 plugins bring libavcodec, cairo and
// libpng), which PortAudio's probe loads and unloads again: under the
// sanitizer every plugin is kept loaded from the start, its libraries with it.
static int KeepAlsaPluginsLoaded()
{
    int n = 0;
#if defined(__SANITIZE_THREAD__)
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu/alsa-lib", "/usr/lib/aarch64-linux-gnu/alsa-lib"}) {
        DIR *d = opendir(dir);
        if (!d)
            continue;
        while (struct dirent *e = readdir(d)) {
            if (strncmp(e->d_name, "libasound_module_", 17) != 0)
                continue;
            std::string path = std::string(dir) + "/" + e->d_name;
            n += dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr;
        }
        closedir(d);
    }
#endif
    return n;
}
static const int kKeptLoaded = KeepAlsaPluginsLoaded();

static DswContext dsw;

std::string ErrorOf(int side)
{
    char t[DSW_ERROR_TEXT_SIZE];
    DSW_GetErrorText(&dsw, side, t, sizeof t);
    return t;
}

TEST(DswDevices, ListsEndWithTheFileKindAndNamesAreUnique)
{
    DSW_Init(&dsw);
    int found = EnumerateDevices(&dsw);
    ASSERT_GE(dsw.out_count, 1);
    ASSERT_GE(dsw.in_count, 1);
    EXPECT_STREQ(dsw.out_devices[dsw.out_count - 1].description, DSW_FILE_ENTRY);
    EXPECT_STREQ(dsw.in_devices[dsw.in_count - 1].description, DSW_FILE_ENTRY);
    EXPECT_EQ(found, dsw.out_count + dsw.in_count > 2);
    // A name is how a device is found again: each must be unique in its list.
    std::set<std::string> out, in;
    for (int i = 0; i < dsw.out_count; i++)
        EXPECT_TRUE(out.insert(dsw.out_devices[i].description).second) << dsw.out_devices[i].description;
    for (int i = 0; i < dsw.in_count; i++)
        EXPECT_TRUE(in.insert(dsw.in_devices[i].description).second) << dsw.in_devices[i].description;
}

TEST(DswDevices, MissingDeviceLeavesThatDirectionClosed)
{
    DSW_Init(&dsw);
    EnumerateDevices(&dsw);
    EXPECT_EQ(OpenOutput(&dsw, "No Such Sound Card"), 0);
    EXPECT_EQ(ErrorOf(DSW_SIDE_OUTPUT), "OpenOutput: Device not found");
    EXPECT_EQ(InitBuffer(&dsw, 48000, 1, 4096), 0);
    EXPECT_EQ(StartOutput(&dsw), 0);
    EXPECT_EQ(OpenInput(&dsw, "No Such Sound Card"), 0);
    EXPECT_EQ(ErrorOf(DSW_SIDE_INPUT), "OpenInput: Device not found");
    EXPECT_EQ(CreateCaptureBuffer(&dsw, 48000, 1, 4096), 0);
    EXPECT_EQ(StartInput(&dsw), 0);

    // The block operations of the DSP thread fail quietly and keep the first text.
    int n = 0;
    char buf[4];
    EXPECT_EQ(QueryOutputSpace(&dsw, &n), 0);
    EXPECT_EQ(WriteSilence(&dsw), 0);
    EXPECT_EQ(DSW_QueryInputFilled(&dsw, &n), 0);
    EXPECT_EQ(DSW_ReadBlock(&dsw, buf, 2), 0);
    EXPECT_EQ(ErrorOf(DSW_SIDE_OUTPUT), "OpenOutput: Device not found");
    EXPECT_EQ(ErrorOf(DSW_SIDE_INPUT), "OpenInput: Device not found");
    EXPECT_EQ(DSW_IsOutputOpen(&dsw), 0);
    EXPECT_EQ(DSW_IsInputOpen(&dsw), 0);
    EXPECT_EQ(CloseOutput(&dsw), 1);
    EXPECT_EQ(CloseInput(&dsw), 1);
}

// Runs in a fresh process so that PortAudio starts from nothing.
TEST(DswQuietChild, StartAndStopAudio)
{
    if (!getenv("DSW_CHILD_QUIET"))
        GTEST_SKIP() << "runs only as the child of DswDevices.NothingPrintedWhileProbing";
    DSW_Init(&dsw);
    EnumerateDevices(&dsw);
    OpenOutput(&dsw, dsw.out_count > 1 ? dsw.out_devices[0].description : "No Such Sound Card");
    CloseOutput(&dsw);
    DSW_Exit();
    EnumerateDevices(&dsw); // and a second start after the first stop
    DSW_Exit();
}

TEST(DswDevices, NothingPrintedWhileProbing)
{
    char tmpl[] = "/tmp/dsw-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fd, 2);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1); // the child's own test report
        setenv("DSW_CHILD_QUIET", "1", 1);
        execl("/proc/self/exe", "child", "--gtest_filter=DswQuietChild.StartAndStopAudio", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "");
}

// The child of the test below: the audio library started (its output is
// caught from here on), then a flood of the library's own lines and one line
// of the program's, as when a sound server goes away under PortAudio's ALSA
// thread. The library's lines are counted for the log, the other passes on.
TEST(DswQuietChild, FloodOfLibraryLines)
{
    if (!getenv("DSW_CHILD_FLOOD"))
        GTEST_SKIP() << "runs only as the child of DswDevices.LibraryLinesAreCaughtNotPrinted";
    DSW_Init(&dsw);
    EnumerateDevices(&dsw);
    ASSERT_TRUE(AudioDev_LibraryTouched());
    AudioDev_TakeLibraryText(nullptr, 0); // what the probe printed
    const int kLines = 20000;
    for (int i = 0; i < kLines; i++)
        fprintf(stderr, "Expression 'alsa_snd_pcm_poll_descriptors_revents( self->pcm, pfds, self->nfds, &revents )' "
                        "failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 3665\n");
    fprintf(stderr, "a line of the program's own\n");
    fflush(stderr);
    uint32_t lines = 0;
    char first[240] = "";
    for (int i = 0; i < 200 && lines < (uint32_t)kLines; i++) {
        usleep(10000);
        char text[240];
        uint32_t n = AudioDev_TakeLibraryText(text, sizeof text);
        if (n && !first[0])
            snprintf(first, sizeof first, "%s", text);
        lines += n;
    }
    // The pipe may drop lines of a flood faster than its reader; none reach stderr.
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, (uint32_t)kLines);
    EXPECT_NE(std::string(first).find("pa_linux_alsa.c"), std::string::npos) << first;
    DSW_Exit(); // the real standard error again
}

TEST(DswDevices, LibraryLinesAreCaughtNotPrinted)
{
    char tmpl[] = "/tmp/dsw-flood-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fd, 2);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        setenv("DSW_CHILD_FLOOD", "1", 1);
        execl("/proc/self/exe", "child", "--gtest_filter=DswQuietChild.FloodOfLibraryLines", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "a line of the program's own\n");
}

} // namespace
