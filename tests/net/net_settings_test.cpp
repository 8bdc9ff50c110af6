// The network texts that the window changes while the network thread runs:
// every copy is one whole text, never a mixture (run it under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "net/net_settings.h"

// These tests check that storing and copying a text each cut it to the buffer with room for the
// terminator, and that a copy made during a store is wholly the old or the new text. An 8-byte
// field keeps seven characters.
TEST(NetSettingsText, CopyCutsToTheSmallerBufferAndSetCutsToTheField)
{
    char field[8];
    NetSettings_SetText(field, (int)sizeof field, "dl1abc.example:7355");
    EXPECT_STREQ(field, "dl1abc.");
    char out[4];
    NetSettings_CopyText(out, (int)sizeof out, field, (int)sizeof field);
    EXPECT_STREQ(out, "dl1");
    NetSettings_SetText(field, (int)sizeof field, "");
    NetSettings_CopyText(out, (int)sizeof out, field, (int)sizeof field);
    EXPECT_STREQ(out, "");
}

TEST(NetSettingsText, AReaderNeverSeesAHalfChangedText)
{
    static char field[NET_TEXT_SIZE];
    const std::string a = "192.168.1.20:7355", b = "radio-site.example.org:7356";
    // Stored before the writer starts, so the first copy cannot find the zeroed array and count it
    // as mixed.
    NetSettings_SetText(field, (int)sizeof field, a.c_str());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            NetSettings_SetText(field, (int)sizeof field, (i & 1 ? a : b).c_str());
        done = true;
    });
    int copies = 0, mixed = 0;
    // The second condition forces at least one copy even if the writer finishes first; otherwise
    // zero mixed copies would prove nothing.
    while (!done.load() || copies == 0) {
        char out[NET_TEXT_SIZE];
        NetSettings_CopyText(out, (int)sizeof out, field, (int)sizeof field);
        if (out != a && out != b)
            ++mixed;
        ++copies;
    }
    writer.join();
    EXPECT_EQ(mixed, 0) << "of " << copies << " copies";
}
