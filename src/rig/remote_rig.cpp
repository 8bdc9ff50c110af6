// The radio between site and desk; see remote_rig.h.
#include "rig/remote_rig.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "rig/rig_control.h"
#include "rig/rig_decode.h"
#include "text/text.h"
#include "util/debuglog.h"

// ---- a record of words with one writer, read whole without a lock ----

template <int N> struct SeqRecord {
    std::atomic<uint32_t> version{0};
    std::atomic<int64_t> word[N];
    SeqRecord()
    {
        for (auto &w : word)
            w.store(0, std::memory_order_relaxed);
    }
    void Write(const int64_t (&v)[N])
    {
        const uint32_t s = version.load(std::memory_order_relaxed);
        version.store(s + 1, std::memory_order_relaxed); // odd: being written
        std::atomic_thread_fence(std::memory_order_release);
        for (int i = 0; i < N; ++i)
            word[i].store(v[i], std::memory_order_relaxed);
        version.store(s + 2, std::memory_order_release);
    }
    // Returns the (even) version of what was read.
    uint32_t Read(int64_t (&v)[N]) const
    {
        for (;;) {
            const uint32_t s = version.load(std::memory_order_acquire);
            if (s & 1)
                continue;
            for (int i = 0; i < N; ++i)
                v[i] = word[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (version.load(std::memory_order_relaxed) == s)
                return s;
        }
    }
};

// ---- wire forms ----

static void PutLe(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t GetLe(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

static uint64_t WireHz(double hz)
{
    return hz >= 1 && hz <= RIG_WIRE_FREQ_MAX ? (uint64_t)std::llround(hz) : 0;
}

int RigWire_ValidMode(int mode)
{
    const int base = mode & 0x0F;
    return base >= MODE_CW && base <= MODE_PSK && (mode & ~(0x0F | MODE_REVERSE | MODE_NARROW | MODE_VERY_NARROW)) == 0;
}

void RigWire_EncodeState(const RigState *s, uint8_t out[RIG_STATE_SIZE])
{
    PutLe(out, WireHz(s->hz), 8);
    out[8] = (uint8_t)(RigWire_ValidMode(s->mode) ? s->mode : 0);
    out[9] = (uint8_t)s->flags;
    PutLe(out + 10, s->filter_hz > 0 ? (uint32_t)s->filter_hz : 0, 4);
    out[14] = (uint8_t)s->ack_seq;
    out[15] = (uint8_t)s->result;
    const int db = s->smeter < RIG_SMETER_UNKNOWN ? s->smeter : RIG_SMETER_UNKNOWN - 1;
    out[16] = (uint8_t)(db < 0 ? RIG_SMETER_UNKNOWN : db);
}

int RigWire_DecodeState(const uint8_t *p, int n, RigState *s)
{
    if (!p || n < RIG_STATE_MIN_SIZE)
        return 0;
    const uint64_t hz = GetLe(p, 8);
    const uint32_t filter = (uint32_t)GetLe(p + 10, 4);
    if ((double)hz > RIG_WIRE_FREQ_MAX || (p[8] != 0 && !RigWire_ValidMode(p[8])) || filter > 10000000u)
        return 0;
    s->hz = (double)hz;
    s->mode = p[8];
    s->flags = p[9] & (RIG_STATE_RADIO | RIG_STATE_HELD);
    s->filter_hz = (int)filter;
    s->ack_seq = p[14];
    s->result = p[15];
    s->smeter = n > 16 && p[16] != RIG_SMETER_UNKNOWN ? p[16] : -1;
    return 1;
}

void RigWire_EncodeSet(const RigSet *s, uint8_t out[RIG_SET_SIZE])
{
    PutLe(out, WireHz(s->hz), 8);
    out[8] = (uint8_t)(RigWire_ValidMode(s->mode) ? s->mode : 0);
    out[9] = (uint8_t)s->seq;
}

int RigWire_DecodeSet(const uint8_t *p, int n, RigSet *s)
{
    if (!p || n != RIG_SET_SIZE)
        return 0;
    const uint64_t hz = GetLe(p, 8);
    const int mode = p[8], seq = p[9];
    if ((double)hz > RIG_WIRE_FREQ_MAX || (mode != 0 && !RigWire_ValidMode(mode)) || seq == 0 ||
        (hz == 0 && mode == 0))
        return 0;
    s->hz = (double)hz;
    s->mode = mode;
    s->seq = seq;
    return 1;
}

const char *RigResult_Text(int result)
{
    switch (result) {
    case RIG_RESULT_DONE: return "done";
    case RIG_RESULT_NO_RIGHT: return "you may not control the rig";
    case RIG_RESULT_KEY_BUSY: return "another operator is on the key";
    case RIG_RESULT_INVALID: return "frequency or mode out of range";
    case RIG_RESULT_RADIO_NG: return "the radio refused it";
    case RIG_RESULT_TIMEOUT: return "the radio did not answer";
    case RIG_RESULT_NO_RADIO: return "no radio under rig control at the site";
    case RIG_RESULT_SUPERSEDED: return "a newer request took its place";
    default: return "no answer";
    }
}

// ---- site ----

enum { ST_HZ, ST_MODE, ST_FILTER, ST_FLAGS, ST_SMETER, ST_WORDS }; // ST_SMETER: dB + 1, 0 none
static SeqRecord<ST_WORDS> s_site;

void RemoteRig_PublishSite(double hz, int mode, int filter_hz, int flags, int smeter)
{
    int64_t now[ST_WORDS] = {(int64_t)WireHz(hz), RigWire_ValidMode(mode) ? mode : 0, filter_hz > 0 ? filter_hz : 0,
                             flags, smeter >= 0 ? smeter + 1 : 0};
    int64_t was[ST_WORDS];
    s_site.Read(was);
    for (int i = 0; i < ST_WORDS; ++i)
        if (now[i] != was[i]) {
            s_site.Write(now);
            return;
        }
}

uint32_t RemoteRig_SiteState(RigState *out)
{
    int64_t v[ST_WORDS];
    const uint32_t version = s_site.Read(v);
    out->hz = (double)v[ST_HZ];
    out->mode = (int)v[ST_MODE];
    out->filter_hz = (int)v[ST_FILTER];
    out->flags = (int)v[ST_FLAGS];
    out->smeter = (int)v[ST_SMETER] - 1;
    out->ack_seq = out->result = 0;
    return version;
}

// Requests: per slot the newest, with a count the writer advances per post
// and the reader remembers per slot.
enum { RQ_HZ, RQ_MODE, RQ_SEQ, RQ_COUNT, RQ_WORDS };
static SeqRecord<RQ_WORDS> s_request[RIG_SLOTS];
static int64_t s_requestTaken[RIG_SLOTS]; // rig-control thread only
static int64_t s_requestPosted[RIG_SLOTS]; // network thread only

void RemoteRig_Post(int slot, const RigSet *req)
{
    if (slot < 1 || slot >= RIG_SLOTS)
        return;
    int64_t v[RQ_WORDS] = {(int64_t)WireHz(req->hz), req->mode, req->seq, ++s_requestPosted[slot]};
    s_request[slot].Write(v);
}

int RemoteRig_Take(int *slot, RigSet *req)
{
    for (int k = 1; k < RIG_SLOTS; ++k) {
        int64_t v[RQ_WORDS];
        s_request[k].Read(v);
        if (v[RQ_COUNT] == s_requestTaken[k])
            continue;
        s_requestTaken[k] = v[RQ_COUNT];
        *slot = k;
        req->hz = (double)v[RQ_HZ];
        req->mode = (int)v[RQ_MODE];
        req->seq = (int)v[RQ_SEQ];
        return 1;
    }
    return 0;
}

enum { AN_SEQ, AN_RESULT, AN_WORDS };
static SeqRecord<AN_WORDS> s_answer[RIG_SLOTS];

void RemoteRig_Answer(int slot, int seq, int result)
{
    if (slot < 1 || slot >= RIG_SLOTS)
        return;
    int64_t v[AN_WORDS] = {seq, result};
    s_answer[slot].Write(v);
}

uint32_t RemoteRig_SlotAnswer(int slot, int *seq, int *result)
{
    if (slot < 1 || slot >= RIG_SLOTS) {
        *seq = *result = 0;
        return 0;
    }
    int64_t v[AN_WORDS];
    const uint32_t version = s_answer[slot].Read(v);
    *seq = (int)v[AN_SEQ];
    *result = (int)v[AN_RESULT];
    return version;
}

// ---- desk ----

static std::atomic<int> s_deskLink{RIG_DESK_NONE};
static std::atomic<int> s_deskPermissions{0};
static std::atomic<int> s_deskKnown{0};
enum { DS_HZ, DS_MODE, DS_FILTER, DS_FLAGS, DS_ACK, DS_RESULT, DS_SMETER, DS_WORDS };
static SeqRecord<DS_WORDS> s_desk;
static SeqRecord<RQ_WORDS> s_deskRequest;      // written by the user-interface thread
static int64_t s_deskRequestPosted = 0;        // user-interface thread
static int64_t s_deskRequestTaken = 0;         // client network thread
static int s_deskSeq = 0;                      // user-interface thread
static std::atomic<void (*)()> s_deskWake{nullptr};

void RemoteRig_SetDeskLink(int link, int permissions)
{
    s_deskPermissions.store(permissions, std::memory_order_relaxed);
    if (link != RIG_DESK_LINKED)
        s_deskKnown.store(0, std::memory_order_release); // nothing stale is shown
    s_deskLink.store(link, std::memory_order_release);
}

int RemoteRig_DeskLink() { return s_deskLink.load(std::memory_order_acquire); }
int RemoteRig_DeskMayTune() { return (s_deskPermissions.load(std::memory_order_relaxed) & 4) != 0; }

int RemoteRig_StoreDesk(const RigState *s)
{
    int64_t was[DS_WORDS];
    s_desk.Read(was);
    const int64_t v[DS_WORDS] = {(int64_t)WireHz(s->hz), s->mode, s->filter_hz, s->flags, s->ack_seq, s->result,
                                 s->smeter};
    s_desk.Write(v);
    const int had = s_deskKnown.exchange(1, std::memory_order_acq_rel);
    return s->ack_seq != 0 && (!had || was[DS_ACK] != s->ack_seq || was[DS_RESULT] != s->result);
}

int RemoteRig_DeskState(RigState *out)
{
    if (RemoteRig_DeskLink() != RIG_DESK_LINKED || !s_deskKnown.load(std::memory_order_acquire))
        return 0;
    int64_t v[DS_WORDS];
    s_desk.Read(v);
    out->hz = (double)v[DS_HZ];
    out->mode = (int)v[DS_MODE];
    out->filter_hz = (int)v[DS_FILTER];
    out->flags = (int)v[DS_FLAGS];
    out->ack_seq = (int)v[DS_ACK];
    out->result = (int)v[DS_RESULT];
    out->smeter = (int)v[DS_SMETER];
    return 1;
}

int RemoteRig_TakeDeskRequest(RigSet *out)
{
    int64_t v[RQ_WORDS];
    s_deskRequest.Read(v);
    if (v[RQ_COUNT] == s_deskRequestTaken)
        return 0;
    s_deskRequestTaken = v[RQ_COUNT];
    out->hz = (double)v[RQ_HZ];
    out->mode = (int)v[RQ_MODE];
    out->seq = (int)v[RQ_SEQ];
    return 1;
}

void RemoteRig_SetDeskWake(void (*wake)()) { s_deskWake.store(wake, std::memory_order_release); }

// ---- routing ----

// Notices: the user-interface thread writes its own text (refusals found
// here), the client thread only a result code (refusals of the site); each
// gets a number from one counter, and the newer one is shown.
static std::atomic<uint32_t> s_noticeCounter{0};
static char s_localNotice[96];                  // user-interface thread only
static uint32_t s_localNoticeNumber = 0;        // user-interface thread only
static std::atomic<uint32_t> s_siteNoticeNumber{0};
static std::atomic<int> s_siteRefusal{0};

static void Notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void Notice(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(s_localNotice, sizeof s_localNotice, format, ap);
    va_end(ap);
    s_localNoticeNumber = s_noticeCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    DebugPrint(DBG_WARNING | DBG_TIME, "%s", s_localNotice);
}

uint32_t RemoteRig_DeskNotice(char *text, int size)
{
    const uint32_t site = s_siteNoticeNumber.load(std::memory_order_acquire);
    if (site > s_localNoticeNumber) {
        char line[96];
        snprintf(line, sizeof line, "Rig: tuning refused by the site: %s",
                 RigResult_Text(s_siteRefusal.load(std::memory_order_relaxed)));
        Text_CopyMax(text, size, line, -1);
        return site;
    }
    Text_CopyMax(text, size, s_localNoticeNumber ? s_localNotice : "", -1);
    return s_localNoticeNumber;
}

void RemoteRig_DeskRefused(int result)
{
    if (result == RIG_RESULT_DONE || result == RIG_RESULT_NONE)
        return;
    DebugPrint(DBG_WARNING | DBG_TIME, "Rig: tuning refused by the site: %s", RigResult_Text(result));
    s_siteRefusal.store(result, std::memory_order_relaxed);
    s_siteNoticeNumber.store(s_noticeCounter.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A desk request, checked here first so that a refusal needs no round trip.
static int DeskRequest(double hz, int mode)
{
    const int link = RemoteRig_DeskLink();
    int refusal = 0;
    if (link == RIG_DESK_OFFLINE)
        refusal = RIG_RESULT_NO_RADIO;
    else if (link == RIG_DESK_OLD_SITE)
        refusal = RIG_RESULT_NO_RADIO;
    else if (!RemoteRig_DeskMayTune())
        refusal = RIG_RESULT_NO_RIGHT;
    else if ((hz != 0 && WireHz(hz) == 0) || (mode != 0 && !RigWire_ValidMode(mode)))
        refusal = RIG_RESULT_INVALID;
    if (refusal) {
        if (link == RIG_DESK_OFFLINE)
            Notice("Rig: not tuned: not logged in at the radio site");
        else if (link == RIG_DESK_OLD_SITE)
            Notice("Rig: not tuned: the server does not offer rig control over the network");
        else
            Notice("Rig: not tuned: %s", RigResult_Text(refusal));
        return -refusal;
    }
    s_deskSeq = s_deskSeq % 255 + 1;
    const int64_t v[RQ_WORDS] = {(int64_t)WireHz(hz), mode, s_deskSeq, ++s_deskRequestPosted};
    s_deskRequest.Write(v);
    if (void (*wake)() = s_deskWake.load(std::memory_order_acquire))
        wake();
    return s_deskSeq;
}

int RemoteRig_TuneFrequency(RigControl *rc, double hz)
{
    if (RemoteRig_DeskLink() != RIG_DESK_NONE)
        return DeskRequest(hz, 0);
    RigCtrl_SetFrequency(rc, hz);
    return 0;
}

int RemoteRig_TuneMode(RigControl *rc, int mode)
{
    if (RemoteRig_DeskLink() != RIG_DESK_NONE)
        return DeskRequest(0, mode);
    RigCtrl_SetMode(rc, mode);
    return 0;
}
