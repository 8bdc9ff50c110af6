// WAV reader; see wav_read.h.
#include "audio/wav_read.h"

#include <cstdio>
#include <cstring>

#define WAV_FORMAT_PCM 1
#define WAV_FORMAT_EXTENSIBLE 0xFFFE

static uint32_t Le16(const uint8_t *p) { return (uint32_t)(p[0] | (p[1] << 8)); }
static uint32_t Le32(const uint8_t *p) { return Le16(p) | (Le16(p + 2) << 16); }

int WavRead_Parse(const uint8_t *data, size_t size, WavReadInfo *info, char *error, size_t error_size)
{
    error[0] = '\0';
    if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        snprintf(error, error_size, "not a WAV file");
        return 0;
    }
    int have_fmt = 0;
    size_t at = 12;
    for (int chunk = 0; chunk < WAVREAD_MAX_CHUNKS; ++chunk) {
        if (size - at < 8) { // at <= size holds: checked before every move
            snprintf(error, error_size, "no data chunk");
            return 0;
        }
        const uint8_t *head = data + at;
        const size_t len = Le32(head + 4);
        const size_t body = at + 8;
        const size_t avail = size - body;
        if (memcmp(head, "fmt ", 4) == 0) {
            if (len < 16 || avail < 16) {
                snprintf(error, error_size, "truncated format chunk");
                return 0;
            }
            const uint8_t *f = data + body;
            uint32_t tag = Le16(f);
            if (tag == WAV_FORMAT_EXTENSIBLE && len >= 40 && avail >= 40)
                tag = Le16(f + 24); // the sub-format's first two bytes
            const uint32_t channels = Le16(f + 2), rate = Le32(f + 4), bits = Le16(f + 14);
            if (tag != WAV_FORMAT_PCM || bits != 16) {
                snprintf(error, error_size, "not 16-bit PCM (format %u, %u bits)", (unsigned)tag, (unsigned)bits);
                return 0;
            }
            if (channels < 1 || channels > 2) {
                snprintf(error, error_size, "%u channels; needs mono (or stereo)", (unsigned)channels);
                return 0;
            }
            if (rate < WAVREAD_MIN_RATE || rate > WAVREAD_MAX_RATE) {
                snprintf(error, error_size, "%u Hz; needs %d to %d Hz", (unsigned)rate, WAVREAD_MIN_RATE,
                         WAVREAD_MAX_RATE);
                return 0;
            }
            info->rate = rate;
            info->channels = (int)channels;
            have_fmt = 1;
        } else if (memcmp(head, "data", 4) == 0) {
            if (!have_fmt) {
                snprintf(error, error_size, "data before the format chunk");
                return 0;
            }
            size_t bytes = len < avail ? len : avail; // a cut-off recording: what is there
            info->data_offset = body;
            info->frames = bytes / (2u * (size_t)info->channels);
            if (info->frames == 0) {
                snprintf(error, error_size, "no samples");
                return 0;
            }
            return 1;
        }
        size_t skip = len + (len & 1); // chunks are padded to even lengths
        if (skip > avail) {
            snprintf(error, error_size, "a chunk runs past the end of the file (no data chunk)");
            return 0;
        }
        at = body + skip;
    }
    snprintf(error, error_size, "no data chunk");
    return 0;
}

float WavRead_Frame(const uint8_t *data, const WavReadInfo *info, size_t i)
{
    const uint8_t *p = data + info->data_offset + i * 2u * (size_t)info->channels;
    float sum = 0;
    for (int c = 0; c < info->channels; ++c)
        sum += (float)(int16_t)Le16(p + 2 * c);
    return sum / (32768.0f * (float)info->channels);
}
