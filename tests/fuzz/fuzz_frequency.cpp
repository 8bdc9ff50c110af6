// Fuzz target for the frequency entry reader. Input: byte 0 is the caret,
// the rest the text up to the first zero byte. Invariants:
//   - the result is one of the three codes, and a frequency only with OK;
//   - a frequency read is finite, not negative and in whole hertz; its step
//     is a power of ten of at least 1 Hz;
//   - the frequency written as "<n> Hz" reads back as the same frequency;
//   - the message text of any frequency stays terminated inside its buffer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "rig/rig_frequency.h"

#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int caret = data[0];
    std::string text((const char *)data + 1, strnlen((const char *)data + 1, size - 1));
    double hz = -1, step = -1;
    const int rc = RigFreq_Parse(text.c_str(), caret, &hz, &step);
    Require(rc == RIGFREQ_OK || rc == RIGFREQ_EMPTY || rc == RIGFREQ_BAD, "one of three results");
    if (rc != RIGFREQ_OK) {
        Require(hz == 0, "no frequency without OK");
        return 0;
    }
    Require(std::isfinite(hz) && hz >= 0 && hz == std::round(hz), "a frequency in whole hertz");
    Require(std::isfinite(step) && step >= 1, "a step of at least 1 Hz");
    const double exponent = std::log10(step);
    Require(std::fabs(exponent - std::round(exponent)) < 1e-9, "the step is a power of ten");
    if (hz < 1e15) {
        char again[48];
        snprintf(again, sizeof again, "%.0f Hz", hz);
        double back = -1;
        Require(RigFreq_Parse(again, 0, &back, nullptr) == RIGFREQ_OK && back == hz, "hertz read back");
    }
    char small[12];
    memset(small, 'x', sizeof small);
    RigFreq_Format(hz, small, 8);
    Require(memchr(small, '\0', 8) != nullptr && small[8] == 'x', "the message text stays in its buffer");
    return 0;
}
