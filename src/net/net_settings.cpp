// Texts of the network settings while the network thread runs; see net_settings.h.
#include "net/net_settings.h"

#include <thread>

// Odd while the user-interface thread changes a text. Each byte is an atomic
// access of its own (the fields stay plain arrays for the settings table), and
// release stores / acquire loads order the bytes against this word, so a
// reader that saw the same even value before and after its copy has a text
// that no change overlapped.
static std::atomic<unsigned> s_textSeq{0};

void NetSettings_SetText(char *field, int size, const char *text)
{
    if (size <= 0)
        return;
    const unsigned s = s_textSeq.load(std::memory_order_relaxed);
    s_textSeq.store(s + 1, std::memory_order_relaxed);
    int n = 0;
    for (; n < size - 1 && text && text[n]; ++n)
        std::atomic_ref<char>(field[n]).store(text[n], std::memory_order_release);
    std::atomic_ref<char>(field[n]).store('\0', std::memory_order_release);
    s_textSeq.store(s + 2, std::memory_order_release);
}

void NetSettings_CopyText(char *out, int out_size, const char *field, int field_size)
{
    const int size = out_size < field_size ? out_size : field_size;
    if (size <= 0)
        return;
    char *src = const_cast<char *>(field); // atomic_ref<const char> arrives only with C++26
    for (;;) {
        const unsigned s = s_textSeq.load(std::memory_order_acquire);
        if (!(s & 1)) {
            int n = 0;
            for (; n < size - 1; ++n) {
                out[n] = std::atomic_ref<char>(src[n]).load(std::memory_order_acquire);
                if (!out[n])
                    break;
            }
            out[n] = '\0';
            if (s_textSeq.load(std::memory_order_relaxed) == s)
                return;
        }
        std::this_thread::yield(); // a change of a few bytes is under way
    }
}
