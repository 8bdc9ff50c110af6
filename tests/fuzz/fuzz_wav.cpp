// WAV reader on arbitrary bytes: never reads outside the buffer, and every
// frame it announces lies inside it.
#include <cstddef>
#include <cstdint>

#include "audio/wav_read.h"
#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    WavReadInfo info;
    char err[128];
    if (WavRead_Parse(data, size, &info, err, sizeof err)) {
        Require(info.data_offset + info.frames * 2u * (size_t)info.channels <= size, "frames lie inside the buffer");
        for (size_t i = 0; i < info.frames; i += 1 + info.frames / 64)
            WavRead_Frame(data, &info, i);
    }
    return 0;
}
