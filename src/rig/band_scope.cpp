// Spectrum ring and waveform-fragment parser; see band_scope.h.
#include "rig/band_scope.h"

#include <cmath>
#include <cstring>

#include "text/text.h"
#include "util/utl.h"

// Keeps spectra in a ring that one writer fills and several readers copy from without locks. Radio
// fragments are assembled over several calls in the slot at the write index, while a network
// message is checked, unpacked and stored in one call; both paths claim the ring, open the slot,
// fill it and publish it. The fill position, pending edges and open mark carry a sweep from one
// fragment to the next and belong to the writer. Readers walk towards the write index and use the
// slot's sequence word to reject a copy that changed while they took it.
SpectrumRing g_SpectrumRing;

// Enough for the plain fields, because the order between threads comes from the fences and the
// release stores on the sequence word and write index.
static const std::memory_order kRelaxed = std::memory_order_relaxed;

void SpectrumRing_Init(SpectrumRing *r)
{
    for (SpectrumSlot &s : r->slot) {
        s.seq.store(0, kRelaxed);
        s.bin_count.store(0, kRelaxed);
        s.bin_spacing.store(0, kRelaxed);
        s.first_bin.store(0, kRelaxed);
        s.centre.store(0, kRelaxed);
        s.time.store(0, kRelaxed);
        s.mode.store(0, kRelaxed);
        for (auto &b : s.bins)
            b.store(0.0f, kRelaxed);
    }
    r->latest_bin_count.store(0, kRelaxed);
    r->write_index.store(0, std::memory_order_release);
    r->filled.store(0, kRelaxed);
    r->spectra_count.store(0, kRelaxed);
    r->first_spectrum_time.store(0, kRelaxed);
    // Either writer may claim the ring again after this; SpectrumRing_ClearCounters leaves the
    // owner as it is.
    r->writer.store(SPECTRUM_WRITER_NONE, kRelaxed);
    r->fill_position = 0;
    r->pending_first = r->pending_last = 0;
    r->slot_open = 0;
}

void SpectrumRing_ClearCounters(SpectrumRing *r)
{
    r->spectra_count.store(0, kRelaxed);
    r->first_spectrum_time.store(0, kRelaxed);
}

// The writer marks the slot it is about to change (odd sequence) ...
static void OpenSlot(SpectrumRing *r, SpectrumSlot *s)
{
    // A sweep spans several calls: a second increment would make the sequence even again and let
    // readers accept a half-filled slot.
    if (r->slot_open)
        return;
    s->seq.store(s->seq.load(kRelaxed) + 1, kRelaxed);
    // Keeps the field stores that follow behind the odd sequence. A reader that picks up one of
    // the new values then finds the sequence changed at its second look.
    std::atomic_thread_fence(std::memory_order_release);
    r->slot_open = 1;
}

// ... and publishes it complete (even again), then moves the write index on.
static void PublishSlot(SpectrumRing *r, SpectrumSlot *s, int w)
{
    s->seq.store(s->seq.load(kRelaxed) + 1, std::memory_order_release);
    r->slot_open = 0;
    const int next = (w + 1) % SPECTRUM_SLOTS;
    // Once the index wraps from 3 to 0 every slot has held a spectrum, which StartPosition must
    // know to find the oldest one.
    if (next == 0)
        r->filled.store(1, kRelaxed);
    r->write_index.store(next, std::memory_order_release);
    r->spectra_count.store(r->spectra_count.load(kRelaxed) + 1, kRelaxed);
}

// 1 when this writer owns the ring (claiming it when nobody does yet).
static int Claim(SpectrumRing *r, int me)
{
    int owner = r->writer.load(std::memory_order_acquire);
    // A failed exchange loads the actual owner into owner, so the comparison below does not work
    // with the outdated NONE.
    if (owner == SPECTRUM_WRITER_NONE && r->writer.compare_exchange_strong(owner, me, std::memory_order_acq_rel))
        return 1;
    return owner == me;
}

static int BcdByte(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Ten BCD digits, least significant byte first (nibbles above 9 count with their value).
static long BcdLe10(const uint8_t *p)
{
    long v = 0;
    // Runs from the most significant byte down: 00 00 10 14 00 gives 14, 1410, 141000 and finally
    // 14100000.
    for (int i = 4; i >= 0; --i)
        v = v * 100 + (p[i] >> 4) * 10 + (p[i] & 0x0F);
    return v;
}

static int WriterIndex(const SpectrumRing *r)
{
    int w = r->write_index.load(kRelaxed) % SPECTRUM_SLOTS;
    // The remainder keeps the sign of a negative index, so this holds the result inside the slot
    // array.
    return w < 0 ? 0 : w;
}

// Returns 1 only for the fragment whose number equals the total, so a sweep sent as a single
// fragment (1 of 1) completes in one call. Until then the amplitudes collect in the open slot and
// the result is 0.
int SpectrumRing_ParseFragment(SpectrumRing *r, const uint8_t *frag, int m, char *text, double *centre_out)
{
    char dummy[SPECTRUM_TEXT_SIZE];
    TextWindow tw = text ? Text_Window(text, SPECTRUM_TEXT_SIZE) : Text_Window(dummy);
    if (m < 3 || frag[0] != 0x00) // too short for the numbers, or the sub scope
        return 0;
    if (!Claim(r, SPECTRUM_WRITER_RADIO))
        return 0;
    const int f = BcdByte(frag[1]);
    const int t = BcdByte(frag[2]);
    const int w = WriterIndex(r);
    SpectrumSlot *s = &r->slot[w];
    int start;
    if (f == 1) {
        if (m < SPECTRUM_FRAGMENT_HEADER) {
            Text_Append(&tw, "wform ?");
            return 0;
        }
        // If the previous sweep never finished, its slot is still open and the write index has not
        // moved; the new sweep then overwrites it from bin 0.
        OpenSlot(r, s);
        r->fill_position = 0;
        s->time.store(UtcNow(), kRelaxed);
        const long a = BcdLe10(frag + 4), b = BcdLe10(frag + 9);
        double centre;
        if (frag[3] == 0x00) {
            s->mode.store(0, kRelaxed);
            centre = (double)a;
            // Centre mode sends the centre and half the width: 14100000 and 50000 give the edges
            // 14050000 and 14150000. In the other mode a and b are the edges themselves.
            r->pending_first = (double)(a - b);
            r->pending_last = (double)(a + b);
            Text_Format(&tw, "%ld+-%ld kHz", a / 1000, b / 1000);
        } else {
            s->mode.store(1, kRelaxed);
            centre = ((double)a + (double)b) * 0.5;
            r->pending_first = (double)a;
            r->pending_last = (double)b;
            Text_Format(&tw, "%ld..%ldkHz", a / 1000, b / 1000);
        }
        s->centre.store(centre, kRelaxed);
        if (centre_out)
            *centre_out = centre;
        start = SPECTRUM_FRAGMENT_HEADER;
    } else if (f > 1 && f <= t) {
        start = 3;
        Text_Format(&tw, "fragment %d/%d", f, t);
    } else {
        return 0; // number 0 or beyond the total: no usable amplitudes
    }
    // Does nothing when the first fragment has opened the slot. A later fragment that arrives
    // without one still needs the odd sequence before its bins are stored.
    OpenSlot(r, s);
    for (int i = start; i < m && r->fill_position < SPECTRUM_MAX_BINS; ++i)
        s->bins[r->fill_position++].store((float)frag[i], kRelaxed);
    // The spacing below divides by n - 1, so a single bin cannot be published; the slot stays open
    // for the next sweep.
    if (f != t || r->fill_position < 2)
        return 0;
    const int n = r->fill_position;
    r->latest_bin_count.store(n, kRelaxed);
    s->bin_count.store(n, kRelaxed);
    s->first_bin.store(r->pending_first, kRelaxed);
    // The first and last bins lie on the edges: 100000 Hz over 101 bins gives 1000 Hz.
    s->bin_spacing.store((r->pending_last - r->pending_first) / (n - 1), kRelaxed);
    const double stamp = s->time.load(kRelaxed);
    PublishSlot(r, s, w);
    r->fill_position = 0;
    // Set by the first spectrum after the counters were cleared, with the arrival time of that
    // sweep's first fragment.
    if (r->first_spectrum_time.load(kRelaxed) <= 0)
        r->first_spectrum_time.store(stamp, kRelaxed);
    return 1;
}

int SpectrumRing_StoreReceived(SpectrumRing *r, double spacing, double first_bin, int count, const float *bins)
{
    // The count is tested before the claim, so a refused spectrum does not take the ring from the
    // radio.
    if (count < 1 || count > SPECTRUM_MAX_BINS || !Claim(r, SPECTRUM_WRITER_NETWORK))
        return 0;
    const int w = WriterIndex(r);
    SpectrumSlot *s = &r->slot[w];
    OpenSlot(r, s);
    for (int i = 0; i < count; ++i)
        s->bins[i].store(bins[i], kRelaxed);
    s->bin_count.store(count, kRelaxed);
    s->bin_spacing.store(spacing, kRelaxed);
    s->first_bin.store(first_bin, kRelaxed);
    // The middle between the first and the last bin, as for a sweep from the
    // radio: a desk then maps the same bins to the same pixels as the radio site.
    s->centre.store(0.5 * spacing * (count - 1) + first_bin, kRelaxed);
    s->mode.store(0, kRelaxed);
    s->time.store(UtcNow(), kRelaxed);
    PublishSlot(r, s, w);
    r->fill_position = 0;
    return 1;
}

// The top byte is widened to unsigned first, since shifting it as an int could run into the sign
// bit.
static uint32_t Get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

static float GetFloat(const uint8_t *p)
{
    uint32_t u = Get32(p);
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

static void PutFloat(uint8_t *p, float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

int SpectrumRing_StoreMessage(SpectrumRing *r, const uint8_t *payload, int length)
{
    if (length <= SPECTRUM_MSG_HEADER)
        return 0;
    const int n = payload[0] | (payload[1] << 8);
    // The length must match exactly: 475 bins need 487 bytes, so neither a cut nor a padded
    // message is stored.
    if (n < 1 || n > SPECTRUM_MAX_BINS || length != n + SPECTRUM_MSG_HEADER)
        return 0;
    const float spacing = GetFloat(payload + 4), first = GetFloat(payload + 8);
    // A peer's NaN or infinity would reach every frequency-scale calculation.
    if (!std::isfinite(spacing) || !std::isfinite(first))
        return 0;
    float bins[SPECTRUM_MAX_BINS];
    // The bytes are signed: 0xF6 becomes -10.
    for (int i = 0; i < n; ++i)
        bins[i] = (float)(int8_t)payload[SPECTRUM_MSG_HEADER + i];
    return SpectrumRing_StoreReceived(r, spacing, first, n, bins);
}

int Spectrum_EncodeMessage(const ScopeSpectrum *s, int n, uint8_t *out)
{
    // n is held against the array size only, not against s->bin_count; the caller chooses how many
    // bins are meaningful.
    n = ClampInt(n, 1, SPECTRUM_MAX_BINS);
    out[0] = (uint8_t)n;
    out[1] = (uint8_t)(n >> 8);
    out[2] = out[3] = 0;
    PutFloat(out + 4, (float)s->bin_spacing);
    PutFloat(out + 8, (float)s->first_bin);
    for (int i = 0; i < n; ++i) {
        float v = s->bins[i];
        // Limits come before the integer conversion, which is undefined for NaN and for values out
        // of range. NaN fails this comparison and the next, and becomes 0; -200 becomes -127.
        if (!(v > -127.0f)) // also NaN
            v = v < 0 ? -127.0f : 0.0f;
        if (v > 127.0f)
            v = 127.0f;
        out[SPECTRUM_MSG_HEADER + i] = (uint8_t)(int8_t)(int)v;
    }
    return n + SPECTRUM_MSG_HEADER;
}

static int StartPosition(const SpectrumRing *r, int position, int w)
{
    const int filled = r->filled.load(kRelaxed);
    // Slot w is the one being written, so in a full ring the oldest complete spectrum lies just
    // after it: with w = 1 the oldest is 2 and the newest 0.
    if (position == SPECTRUM_READER_OLDEST)
        return filled ? (w + 1) % SPECTRUM_SLOTS : 0;
    if (position < 0) { // -2, or anything odd: the newest
        int p = w - 1;
        if (p < 0)
            p = filled ? SPECTRUM_SLOTS - 1 : 0;
        return p;
    }
    return position % SPECTRUM_SLOTS;
}

int SpectrumRing_Next(const SpectrumRing *r, int *position, ScopeSpectrum *out)
{
    const int w = r->write_index.load(std::memory_order_acquire) % SPECTRUM_SLOTS;
    int p = StartPosition(r, *position, w);
    // The resolved slot is stored even without data, so a reader that began with a negative mark
    // now waits at the slot written next.
    if (p == w) {
        *position = p;
        return 0;
    }
    const SpectrumSlot *s = &r->slot[p];
    *position = (p + 1) % SPECTRUM_SLOTS;
    // Read before the copy and compared after it. The position has already moved on, so a busy
    // slot is skipped and not tried again.
    const uint32_t before = s->seq.load(std::memory_order_acquire);
    if (before & 1)
        return 0;
    int n = s->bin_count.load(kRelaxed);
    n = ClampInt(n, 0, SPECTRUM_MAX_BINS);
    out->bin_count = n;
    out->reserved1 = out->reserved2 = 0;
    out->bin_spacing = s->bin_spacing.load(kRelaxed);
    out->first_bin = s->first_bin.load(kRelaxed);
    out->centre = s->centre.load(kRelaxed);
    out->mode = s->mode.load(kRelaxed);
    out->time = s->time.load(kRelaxed);
    for (int i = 0; i < SPECTRUM_MAX_BINS; ++i)
        out->bins[i] = s->bins[i].load(kRelaxed);
    out->bits_per_value = SPECTRUM_BITS_PER_VALUE;
    out->db_offset = SPECTRUM_DB_OFFSET;
    // Keeps the field loads above ahead of the second look at the sequence; otherwise a mix of two
    // spectra could pass the check.
    std::atomic_thread_fence(std::memory_order_acquire);
    return s->seq.load(kRelaxed) == before ? 1 : 0; // overwritten meanwhile: skipped
}

int SpectrumRing_CountNew(const SpectrumRing *r, int position)
{
    const int w = r->write_index.load(std::memory_order_acquire) % SPECTRUM_SLOTS;
    // A reader that has not started yet gets 1 at most, however many spectra the ring holds.
    if (position < 0)
        return (r->filled.load(kRelaxed) || w > 0) ? 1 : 0;
    // The distance wraps: position 3 with w = 1 gives -2, corrected to 2 for slots 3 and 0.
    int d = w - position % SPECTRUM_SLOTS;
    return d < 0 ? d + SPECTRUM_SLOTS : d;
}
