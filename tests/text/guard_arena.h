// A text arena filled with guard bytes for the bounded text writers' tests:
// the window under test is its start, and nothing beyond the window may be
// written.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace testarena {

constexpr size_t kArena = 2600; // larger than any window used in the tests
constexpr char kGuard = '#';

struct Arena {
    char buf[kArena];
    Arena() { memset(buf, kGuard, sizeof buf); }
    std::string Text() const { return std::string(buf); }
    // Nothing at or beyond `from` may have been written.
    void ExpectUntouchedFrom(size_t from) const
    {
        for (size_t i = from; i < kArena; i++) {
            ASSERT_EQ(buf[i], kGuard) << "byte " << i << " past the window was written";
        }
    }
};

} // namespace testarena
