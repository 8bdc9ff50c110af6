// Ogg/Vorbis encoder and page store; see vorbis_stream.h.
#include "audio/vorbis_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include "text/text.h"

// Lives on the heap at a fixed address: vd keeps a pointer to vi and vb one to vd, so the struct
// must not be copied or moved once the encoder is set up.
struct VorbisLib {
    ogg_stream_state os;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    // Their bytes belong to libvorbis and last only as long as vd; ogg_stream_packetin copies them
    // into os.
    ogg_packet header_id, header_comment, header_code;
    // Counts samples handed to the analysis, not samples already packed into a page. Encode
    // compares it with VORBIS_FLUSH_SAMPLES.
    int samples_since_page;
    // Which structures hold library memory, so Free and a repeated set-up
    // release exactly those.
    int have_info, have_comment, have_dsp, have_block, have_stream;
};

// Accepts null, so the public functions can test the pointer and the marker in one step.
static int Valid(const VorbisStream *vs)
{
    return vs && vs->valid.load(std::memory_order_relaxed) == VORBIS_VALID_MARKER;
}

// The attribute lets the compiler check the arguments against the format string: the format is
// parameter 2, its values start at 3.
static void SetError(VorbisStream *vs, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 255 characters is cut; the result is terminated either way.
static void SetError(VorbisStream *vs, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(vs->error, sizeof vs->error, format, args);
    va_end(args);
}

// Page numbering restarts, so the next page stored is number 1. The buffer bytes can stay as they
// are, because an entry of length 0 is never matched by GetPages.
static void ClearStore(OggPageStore *s)
{
    s->fill = 0;
    for (int i = 0; i < VORBIS_PAGE_TABLE_SIZE; ++i) {
        s->table[i] = {-1, 0, 0};
        s->lengths[i].store(0, std::memory_order_relaxed);
    }
    s->next_index.store(0, std::memory_order_relaxed);
    s->valid_entries = 0;
    s->page_count.store(0, std::memory_order_relaxed);
    s->total_bytes.store(0, std::memory_order_relaxed);
}

// Clears in dependency order: the block before the DSP state it was made from, and vi last because
// vd still refers to it. The flags end at 0, so a second call does nothing, and a set-up that
// failed halfway releases just what it had reached.
static void ReleaseLib(VorbisLib *L)
{
    if (L->have_stream)
        ogg_stream_clear(&L->os);
    if (L->have_block)
        vorbis_block_clear(&L->vb);
    if (L->have_dsp)
        vorbis_dsp_clear(&L->vd);
    if (L->have_comment)
        vorbis_comment_clear(&L->vc);
    if (L->have_info)
        vorbis_info_clear(&L->vi);
    L->have_stream = L->have_block = L->have_dsp = L->have_comment = L->have_info = 0;
}

void VorbisStream_Init(VorbisStream *vs)
{
    // A record with library state is left alone, since setting lib to null below would lose the
    // allocation.
    if (!vs || (Valid(vs) && vs->lib))
        return;
    vs->channels = 1;
    vs->sample_rate = 48000.0f;
    vs->error[0] = '\0';
    ClearStore(&vs->store);
    vs->header_length.store(0, std::memory_order_relaxed);
    vs->collecting_headers = 0;
    vs->total_samples.store(0, std::memory_order_relaxed);
    vs->lib = nullptr;
    // Stored last, with release order, so the marker follows the fields it vouches for.
    vs->valid.store(VORBIS_VALID_MARKER, std::memory_order_release);
}

// A second call finds the marker gone and returns. The page and sample counters are not reset, so
// their getters go on returning the last values.
void VorbisStream_Free(VorbisStream *vs)
{
    if (!Valid(vs))
        return;
    if (vs->lib) {
        ReleaseLib(vs->lib);
        delete vs->lib;
        vs->lib = nullptr;
    }
    vs->header_length.store(0, std::memory_order_relaxed);
    vs->valid.store(0, std::memory_order_release);
}

// Known codes give constant strings. Other codes share one buffer per thread, so such a text lasts
// only until the next unknown code on the same thread; SetError copies it at once.
const char *VorbisStream_ErrorText(int code)
{
    static thread_local char other[48];
    switch (code) {
    case 0: return "ok (no error)";
    case -1: return "FALSE / info not available";
    case -2: return "End of file";
    case -3: return "lost packet(s)";
    case -128: return "media read error";
    case -129: return "internal fault";
    case -130: return "feature not implemented";
    case -131: return "invalid argument value";
    case -132: return "not a Vorbis file/stream/packet";
    case -133: return "invalid Vorbis bitstream header";
    case -134: return "Vorbis version mismatch";
    case -135: return "packet is no audio data";
    case -136: return "invalid packet submitted";
    case -137: return "invalid stream section / bad link";
    case -138: return "bitstream is not seekable";
    case -140: return "timeout";
    default: break;
    }
    if (code > 0)
        snprintf(other, sizeof other, "Code %d is not an error !", code);
    else
        snprintf(other, sizeof other, "unknown error code (%d)", code);
    return other;
}

const char *VorbisStream_LastError(const VorbisStream *vs) { return vs ? vs->error : ""; }

// ------------------------------------------------------------ page store

// Appends one page (header part and body part). Header pages go to the
// header buffer while they are being collected; audio pages to the ring.
static void StorePage(VorbisStream *vs, const uint8_t *head, int head_len, const uint8_t *body, int body_len)
{
    OggPageStore *s = &vs->store;
    const int L = head_len + body_len;
    // The number is used up before any size check, so a dropped page leaves a gap in the
    // numbering. Header pages take numbers too, which means the first audio page is not page 1.
    const uint32_t number = s->page_count.load(std::memory_order_relaxed) + 1;
    s->page_count.store(number, std::memory_order_relaxed);
    if (vs->collecting_headers) {
        const int have = vs->header_length.load(std::memory_order_relaxed);
        if (have + L >= VORBIS_HEADER_BUFFER_SIZE)
            return; // dropped: the header buffer would overflow
        memcpy(vs->header + have, head, (size_t)head_len);
        memcpy(vs->header + have + head_len, body, (size_t)body_len);
        vs->header_length.store(have + L, std::memory_order_relaxed);
        return;
    }
    int next = s->next_index.load(std::memory_order_relaxed);
    // Pages are never split across the buffer end. With fill 65000 and a page of 600 bytes, the
    // sum 65600 exceeds 65535, so the page goes to offset 0 and entry 0. If next was 40, only
    // entries 0..39 remain searchable; the older ones behind them are given up.
    if (s->fill + L > VORBIS_PAGE_BUFFER_SIZE - 1) {
        s->valid_entries = next; // the buffer starts again at offset 0
        next = 0;
        s->fill = 0;
    }
    // The table can fill up before the buffer does. Then only the index wraps: fill keeps growing,
    // and entry 0 is replaced while all 64 entries stay searchable.
    if (next >= VORBIS_PAGE_TABLE_SIZE) {
        s->valid_entries = VORBIS_PAGE_TABLE_SIZE;
        next = 0;
    }
    // After the restart above fill is 0, so this is true only for a page that exceeds the buffer
    // by itself.
    if (s->fill + L >= VORBIS_PAGE_BUFFER_SIZE) {
        s->next_index.store(next, std::memory_order_relaxed);
        return; // a page this large never fits
    }
    // Entries whose bytes the new page overwrites are dropped, so no listener
    // is ever handed a page that is partly a newer one.
    const int lo = s->fill, hi = s->fill + L;
    // Tests whether two half-open ranges overlap. A new page at 0..4000 drops an entry at offset
    // 3900 with length 4100, but keeps one that starts at 4000. Entry next is skipped because it
    // is rewritten below anyway.
    for (int i = 0; i < VORBIS_PAGE_TABLE_SIZE; ++i) {
        OggPageEntry &e = s->table[i];
        if (i != next && e.length > 0 && e.offset < hi && e.offset + e.length > lo) {
            e.length = 0;
            s->lengths[i].store(0, std::memory_order_relaxed);
        }
    }
    memcpy(s->buffer + s->fill, head, (size_t)head_len);
    memcpy(s->buffer + s->fill + head_len, body, (size_t)body_len);
    s->total_bytes.fetch_add(L, std::memory_order_relaxed);
    s->table[next] = {s->fill, L, number};
    s->lengths[next].store(L, std::memory_order_relaxed);
    ++next;
    // Grows while the table first fills. After a buffer restart it stays at the old count until
    // the new pages pass that entry.
    if (s->valid_entries < next)
        s->valid_entries = next;
    s->fill += L;
    s->next_index.store(next, std::memory_order_relaxed);
}

// The page points into libogg's own memory, which later calls on the stream may reuse, so it is
// copied right away.
static void StoreOggPage(VorbisStream *vs, const ogg_page *og)
{
    StorePage(vs, og->header, (int)og->header_len, og->body, (int)og->body_len);
}

// ------------------------------------------------------------ encoder

int VorbisStream_SetupEncoder(VorbisStream *vs, float sample_rate, int channels, float quality)
{
    if (!vs)
        return 0;
    if (!Valid(vs))
        VorbisStream_Init(vs);
    if (!vs->lib) {
        // The parentheses zero the struct, so every have_ flag starts at 0 and the ReleaseLib
        // below is harmless on a new one.
        vs->lib = new (std::nothrow) VorbisLib();
        if (!vs->lib) {
            SetError(vs, "Failed to allocate the Ogg/Vorbis structs");
            return 0;
        }
    }
    VorbisLib *L = vs->lib;
    ReleaseLib(L); // a repeated set-up starts a new stream
    L->samples_since_page = 0;
    vs->error[0] = '\0';
    vs->channels = channels;
    vs->sample_rate = sample_rate;
    vs->total_samples.store(0, std::memory_order_relaxed);
    ClearStore(&vs->store);
    // Doubles as the ready flag. From here until header pages are stored, Encode returns -1, also
    // after a failed set-up that leaves lib allocated.
    vs->header_length.store(0, std::memory_order_relaxed);

    vorbis_info_init(&L->vi);
    L->have_info = 1;
    int rc = vorbis_encode_setup_vbr(&L->vi, channels, (long)sample_rate, quality);
    if (rc != 0) {
        SetError(vs, "vorbis_encode_setup_vbr(): %s", VorbisStream_ErrorText(rc));
        ReleaseLib(L);
        return 0;
    }
    // Switches channel coupling off, so the channels are encoded independently. This has to happen
    // between the VBR set-up and vorbis_encode_setup_init, which fixes the settings.
    if (channels > 1) {
        int coupling = 0;
        if (vorbis_encode_ctl(&L->vi, OV_ECTL_COUPLING_GET, &coupling) != 0) {
            SetError(vs, "vorbis_encode_ctr(OV_ECTL_COUPLING_GET) failed");
            ReleaseLib(L);
            return 0;
        }
        if (coupling) {
            coupling = 0;
            if (vorbis_encode_ctl(&L->vi, OV_ECTL_COUPLING_SET, &coupling) != 0) {
                SetError(vs, "OV_ECTL_COUPLING_SET failed");
                ReleaseLib(L);
                return 0;
            }
        }
    }
    rc = vorbis_encode_setup_init(&L->vi);
    if (rc != 0) {
        SetError(vs, "VorbisEncodeSetup failed: %s", VorbisStream_ErrorText(rc));
        ReleaseLib(L);
        return 0;
    }
    // Steers StorePage to the header buffer; it must be back at 0 before the first audio page.
    vs->collecting_headers = 1;
    rc = ogg_stream_init(&L->os, 0);
    if (rc != 0) {
        SetError(vs, "Can't init ogg-stream #1 (audio): %s", VorbisStream_ErrorText(rc));
        vs->collecting_headers = 0;
        ReleaseLib(L);
        return 0;
    }
    L->have_stream = 1;
    vorbis_comment_init(&L->vc);
    L->have_comment = 1;
    vorbis_comment_add_tag(&L->vc, "ENCODER", "VorbisStream");
    vorbis_analysis_init(&L->vd, &L->vi);
    L->have_dsp = 1;
    vorbis_block_init(&L->vd, &L->vb);
    L->have_block = 1;
    vorbis_analysis_headerout(&L->vd, &L->vc, &L->header_id, &L->header_comment, &L->header_code);
    ogg_stream_packetin(&L->os, &L->header_id);
    ogg_stream_packetin(&L->os, &L->header_comment);
    ogg_stream_packetin(&L->os, &L->header_code);
    ogg_page og;
    // Flush, not pageout: the small header packets would not fill a page by themselves, and the
    // audio has to begin on a fresh page.
    while (ogg_stream_flush(&L->os, &og) != 0)
        StoreOggPage(vs, &og);
    vs->collecting_headers = 0;
    return vs->header_length.load(std::memory_order_relaxed) > 0;
}

int VorbisStream_Encode(VorbisStream *vs, const float *samples, int stride, int count)
{
    if (!Valid(vs) || !vs->lib || vs->header_length.load(std::memory_order_relaxed) <= 0)
        return -1;
    VorbisLib *L = vs->lib;
    // An empty call must stop here, because vorbis_analysis_wrote with 0 samples marks the end of
    // the stream.
    if (!samples || count <= 0)
        return 0;
    if (stride < 1)
        stride = 1;
    // Channels the input lacks are encoded as silence. With 2 channels and stride 1, used is 1 and
    // the second channel is zeroed instead of reading the neighbouring frame.
    const int used = vs->channels < stride ? vs->channels : stride;
    int accepted = 0;
    while (count > 0) {
        // 2500 frames go in as 1024, 1024 and 452.
        const int k = count < VORBIS_PIECE_SAMPLES ? count : VORBIS_PIECE_SAMPLES;
        float **buf = vorbis_analysis_buffer(&L->vd, k);
        for (int ch = 0; ch < vs->channels; ++ch) {
            if (ch < used)
                for (int i = 0; i < k; ++i)
                    buf[ch][i] = samples[ch + i * stride];
            else
                memset(buf[ch], 0, sizeof(float) * (size_t)k);
        }
        const int rc = vorbis_analysis_wrote(&L->vd, k);
        if (rc != 0) {
            SetError(vs, "Cannot send: %s", VorbisStream_ErrorText(rc));
            accepted = 0;
            // Leaves only the feeding loop, so blocks completed by earlier pieces are still
            // drained below.
            break;
        }
        accepted += k;
        vs->total_samples.fetch_add(k, std::memory_order_relaxed);
        L->samples_since_page += k;
        samples += (size_t)stride * (size_t)k;
        count -= k;
    }
    ogg_page og;
    ogg_packet op;
    // The encoder works on overlapping blocks and looks ahead, so one call may yield no block or
    // several.
    while (vorbis_analysis_blockout(&L->vd, &L->vb) == 1) {
        // With a null packet the result goes to the bitrate management, from which
        // vorbis_bitrate_flushpacket fetches it.
        vorbis_analysis(&L->vb, nullptr);
        vorbis_bitrate_addblock(&L->vb);
        while (vorbis_bitrate_flushpacket(&L->vd, &op) == 1) {
            ogg_stream_packetin(&L->os, &op);
            while (ogg_stream_pageout(&L->os, &og) != 0) {
                StoreOggPage(vs, &og);
                L->samples_since_page = 0;
            }
        }
    }
    // Low bitrates fill a page slowly, so a partial page is forced out. Calls of 1024 samples
    // reach 4096 on the fourth. If nothing is pending, the counter stays up and the next call
    // tries again.
    if (L->samples_since_page >= VORBIS_FLUSH_SAMPLES && ogg_stream_flush(&L->os, &og) != 0) {
        StoreOggPage(vs, &og);
        L->samples_since_page = 0;
    }
    return accepted;
}

int VorbisStream_HeaderSize(const VorbisStream *vs)
{
    return Valid(vs) ? vs->header_length.load(std::memory_order_relaxed) : 0;
}

int VorbisStream_GetHeaders(VorbisStream *vs, uint8_t *dest, int capacity, uint32_t *next_page)
{
    const int n = VorbisStream_HeaderSize(vs);
    if (n <= 0 || !dest || n > capacity)
        return 0;
    memcpy(dest, vs->header, (size_t)n);
    // Points at the newest page, not the one to come. With page 10 the latest in the store, a new
    // listener can fetch page 10 immediately.
    if (next_page)
        *next_page = vs->store.page_count.load(std::memory_order_relaxed);
    return n;
}

// Finds the entry holding page p, then walks the table from there while the numbers stay
// consecutive. If the first page is larger than capacity, nothing is copied and the number stays.
int VorbisStream_GetPages(VorbisStream *vs, uint8_t *dest, int capacity, uint32_t *next_page)
{
    if (!Valid(vs) || !dest || !next_page)
        return 0;
    OggPageStore *s = &vs->store;
    uint32_t p = *next_page;
    const uint32_t count = s->page_count.load(std::memory_order_relaxed);
    const int valid = s->valid_entries;
    int i = 0;
    while (i < valid && !(s->table[i].page_number == p && s->table[i].length > 0))
        ++i;
    if (i >= valid) {
        // Page count + 1 is simply not produced yet, so the listener waits for it.
        if (p != count + 1)
            *next_page = count; // fell out of the store: on with the newest page
        return 0;
    }
    int copied = 0;
    for (int steps = 0; steps < valid; ++steps) {
        const OggPageEntry &e = s->table[i];
        // The number check ends the run at the newest page, where the following entry holds an
        // older one.
        if (e.length <= 0 || e.length > capacity || e.offset < 0 || e.page_number != p)
            break;
        memcpy(dest + copied, s->buffer + e.offset, (size_t)e.length);
        copied += e.length;
        capacity -= e.length;
        ++p;
        // Wraps at valid, not at the table size: after a buffer restart the page following entry
        // valid - 1 is in entry 0.
        if (++i >= valid)
            i = 0;
    }
    *next_page = p;
    return copied;
}

// ------------------------------------------------------------ report

int VorbisStream_IsValid(const VorbisStream *vs) { return Valid(vs); }

uint32_t VorbisStream_PageCount(const VorbisStream *vs)
{
    return vs ? vs->store.page_count.load(std::memory_order_relaxed) : 0;
}

int64_t VorbisStream_TotalSamples(const VorbisStream *vs)
{
    return vs ? vs->total_samples.load(std::memory_order_relaxed) : 0;
}

// Reads the atomic copy of the lengths, not the table, so it can run beside the network thread.
// With next 2 it visits entries 1, 0, 63, 62 and so on; unused or overwritten entries give 0.
int VorbisStream_RecentPageLengths(const VorbisStream *vs, int *lengths, int n)
{
    if (!vs || !lengths)
        return 0;
    const int next = vs->store.next_index.load(std::memory_order_relaxed);
    for (int k = 0; k < n; ++k) {
        int i = next - 1 - k;
        while (i < 0)
            i += VORBIS_PAGE_TABLE_SIZE;
        lengths[k] = vs->store.lengths[i % VORBIS_PAGE_TABLE_SIZE].load(std::memory_order_relaxed);
    }
    return n;
}

int VorbisStream_ReportLines(const VorbisStream *vs, char *line1, int size1, char *line2, int size2)
{
    if (!Valid(vs) || !line1 || !line2)
        return 0;
    TextWindow w1 = Text_Window(line1, (size_t)size1);
    Text_Format(&w1, "Ogg/Vorbis encoder: %lu kSamples encoded, %d kS/s, %lu Ogg pages,",
                (unsigned long)(VorbisStream_TotalSamples(vs) / 1000), (int)(vs->sample_rate * 0.001f),
                (unsigned long)VorbisStream_PageCount(vs));
    int lengths[VORBIS_REPORT_PAGES];
    VorbisStream_RecentPageLengths(vs, lengths, VORBIS_REPORT_PAGES);
    TextWindow w2 = Text_Window(line2, (size_t)size2);
    Text_Append(&w2, "Ogg pages: ");
    for (int k = 0; k < VORBIS_REPORT_PAGES; ++k)
        Text_Format(&w2, k ? ",%d" : "%d", lengths[k]);
    Text_Append(&w2, " bytes");
    return 1;
}
