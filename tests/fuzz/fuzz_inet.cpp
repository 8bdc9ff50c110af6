// Fuzz target for the internet helpers. Input layout: byte 0 picks window
// sizes, byte 1 picks stop characters and query window sizes, the rest is the
// payload (raw bytes for the dump, Base64 and SHA-1; its text up to the first
// zero byte for the URL codecs and the accept key). Invariants:
//   - no function writes past the size it is given (a canary follows every
//     window) and every text result is terminated inside its window;
//   - the dump is the header, whole byte items in order, a closing ">" and
//     ".." exactly when bytes were left out, and stops only at the reserve;
//   - URL decoding matches a plain model of its rules; encode -> decode gives
//     the source back, also when the encoding was cut by a small window;
//   - query pairs always make progress and end on a stop character;
//   - Base64 encode -> decode round-trips; the decoder accepts exactly the
//     well-formed texts (padding only at the end) and re-encodes them;
//   - SHA-1 does not depend on how the input is split;
//   - the accept key succeeds exactly when 29 bytes of room are given.
// A broken invariant aborts with its name on stderr, which libFuzzer reports
// as a crash (and the corpus replayer under ctest as a failing test).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/inet.h"

#include "fuzz_require.h"

static const size_t kCanaryBytes = 16;
static const char kCanary = (char)0xA5;
// Byte-by-byte SHA-1 is checked only up to this payload size to keep runs fast.
static const size_t kMaxBytewiseSha1 = 4096;
// Window sizes tried below; small ones hit every cut path, 500 is the traffic log.
static const int kMaxSmallWindow = 64;

// A heap buffer of `size` bytes with a canary behind it (ASan also sees it).
struct Guarded {
    std::vector<char> mem;
    size_t size;
    explicit Guarded(size_t n) : mem(n + kCanaryBytes, kCanary), size(n) {}
    char *data() { return mem.data(); }
    bool CanaryIntact() const
    {
        for (size_t i = size; i < mem.size(); i++) {
            if (mem[i] != kCanary) {
                return false;
            }
        }
        return true;
    }
    bool TerminatedInside() const { return size > 0 && memchr(mem.data(), 0, size) != nullptr; }
};

static char HexDigit(unsigned v)
{
    return "0123456789ABCDEF"[v & 15];
}

// ---------------------------------------------------------------- hex dump

static void CheckHexDump(const uint8_t *p, size_t n, int size)
{
    Guarded g((size_t)size);
    INET_HexDump(g.data(), size, p, (int)n);
    Require(g.CanaryIntact(), "hex dump stays inside its window");
    if (size <= 0) {
        return;
    }
    Require(g.TerminatedInside(), "hex dump is terminated");
    std::string out(g.data());

    // The dump rules, written plainly: the header, then whole items while more
    // than the reserve is left before the last usable byte, a closing ">",
    // ".." when bytes were left out; every write cut at size - 1 characters.
    char hdr[16];
    snprintf(hdr, sizeof hdr, "[%04X] ", (unsigned)n);
    const size_t usable = (size_t)size - 1;
    std::string want = std::string(hdr).substr(0, usable);
    bool in_hex = false;
    size_t k = 0;
    for (; k < n && usable - want.size() > INET_HEXDUMP_RESERVE; k++) {
        uint8_t b = p[k];
        if (b >= 0x20 && b <= 0x7F) {
            want += in_hex ? ">" : "";
            want += (char)b;
            in_hex = false;
        } else if (b == '\r' || b == '\n') {
            want += in_hex ? ">" : "";
            want += b == '\r' ? "\\r" : "\\n";
            in_hex = false;
        } else {
            want += in_hex ? "" : "<";
            want += HexDigit(b >> 4);
            want += HexDigit(b);
            in_hex = true;
        }
    }
    Require(want.size() <= usable, "no item is ever cut");
    // Once a byte could be taken, the reserve also holds the closing marks.
    bool room_for_bytes = strlen(hdr) + INET_HEXDUMP_RESERVE < usable;
    want += in_hex ? ">" : "";
    want += k < n ? ".." : "";
    Require(!room_for_bytes || want.size() <= usable, "the reserve always holds the closing marks");
    Require(room_for_bytes || k == 0, "a window without room past the header shows no bytes");
    Require(out == want.substr(0, usable), "the dump follows its rules");
}

// ---------------------------------------------------------------- URL coding

static bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned HexValue(char c)
{
    return c <= '9' ? (unsigned)(c - '0') : (unsigned)((c | 0x20) - 'a' + 10);
}

// The decoding rules, written plainly: returns the text and the consumed count.
static std::string ModelDecode(const std::string &src, size_t room, const std::string &stops, size_t *consumed)
{
    std::string out;
    size_t i = 0;
    while (i < src.size() && out.size() + 1 < room && stops.find(src[i]) == std::string::npos) {
        char c = src[i++];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            unsigned v = 0, digits = 0;
            while (digits < 2 && i < src.size() && IsHex(src[i])) {
                v = v * 16 + HexValue(src[i++]);
                digits++;
            }
            if (digits > 0 && v != 0) {
                out += (char)v;
            }
        } else {
            out += c;
        }
    }
    *consumed = i;
    return out;
}

static void CheckUrlDecode(const std::string &src, int window, const std::string &stops)
{
    Guarded g((size_t)window);
    const char *s = src.c_str();
    char *o = g.data();
    int n = INET_UrlDecode(&s, &o, g.data() + window, stops.c_str());
    Require(g.CanaryIntact(), "URL decode stays inside its window");
    Require(n >= 0 && s == src.c_str() + n, "URL decode advances the source by its result");
    if (window == 0) {
        Require(n == 0 && o == g.data(), "URL decode without room does nothing");
        return;
    }
    Require(g.TerminatedInside() && *o == 0, "URL decode leaves the output cursor on the terminator");
    size_t model_n = 0;
    std::string want = ModelDecode(src, (size_t)window, stops, &model_n);
    Require((size_t)n == model_n && std::string(g.data()) == want && (size_t)(o - g.data()) == want.size(),
            "URL decode follows its rules");
}

static void CheckQueryPairs(const std::string &src, int key_size, int value_size)
{
    const char *c = src.c_str();
    const char *end = c + src.size();
    int pairs = 0;
    for (;;) {
        Guarded k((size_t)key_size), v((size_t)value_size);
        const char *before = c;
        int r = INET_ReadQueryPair(&c, k.data(), key_size, v.data(), value_size);
        Require(k.CanaryIntact() && v.CanaryIntact(), "query pair stays inside its windows");
        if (r == 0) {
            Require(c == before, "no pair leaves the cursor");
            Require(*c != '?' && *c != '&', "a pair is read at every '?' and '&'");
            break;
        }
        Require(r == 1 && c > before && c <= end, "a pair moves the cursor forward");
        Require(*c == 0 || strchr(INET_QUERY_STOPS, *c) != nullptr, "a pair ends on a stop character");
        Require(k.TerminatedInside() && strlen(k.data()) + 2 <= (size_t)key_size + (key_size == 1),
                "key is terminated and at most size - 2 characters");
        Require(v.TerminatedInside() && strlen(v.data()) + 2 <= (size_t)value_size + (value_size == 1),
                "value is terminated and at most size - 2 characters");
        Require(++pairs <= (int)src.size(), "query pairs terminate");
    }
}

static std::string Decoded(const char *text)
{
    std::vector<char> buf(strlen(text) + 1);
    const char *s = text;
    char *o = buf.data();
    INET_UrlDecode(&s, &o, buf.data() + buf.size(), nullptr);
    Require(*s == 0, "a whole encoded text decodes");
    return std::string(buf.data());
}

static void CheckUrlEncode(const std::string &src, int window, const std::string &stops)
{
    // Whole: three bytes per character at most, and decoding gives it back.
    Guarded big(src.size() * 3 + 4);
    char *o = big.data();
    int n = INET_UrlEncode(src.c_str(), &o, big.data() + big.size, nullptr);
    Require(big.CanaryIntact() && (size_t)n == src.size(), "URL encode takes all with room");
    Require(*o == 0 && strlen(big.data()) == (size_t)(o - big.data()), "URL encode ends on the terminator");
    Require(strpbrk(big.data(), INET_QUERY_STOPS) == nullptr, "encoded text holds no query stop character");
    Require(Decoded(big.data()) == src, "URL encode -> decode gives the source");

    // Cut: a prefix of whole items, still decoding to the consumed characters.
    Guarded g((size_t)window);
    o = g.data();
    n = INET_UrlEncode(src.c_str(), &o, g.data() + window, stops.c_str());
    Require(g.CanaryIntact(), "URL encode stays inside its window");
    if (window == 0) {
        Require(n == 0, "URL encode without room does nothing");
        return;
    }
    Require(g.TerminatedInside() && *o == 0, "cut URL encode is terminated");
    Require(n >= 0 && (size_t)n <= src.size(), "URL encode consumes part of the source");
    Require(Decoded(g.data()) == src.substr(0, (size_t)n), "cut URL encode decodes to what it consumed");
    bool at_stop = (size_t)n < src.size() && stops.find(src[(size_t)n]) != std::string::npos;
    Require((size_t)n == src.size() || at_stop || window - (o - g.data()) < 4,
            "URL encode stops only at the end, a stop character or low room");
}

// ---------------------------------------------------------------- Base64

static int B64Value(uint8_t c)
{
    const char *alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (c == 0) {
        return -1;
    }
    if (c == '=') {
        return 64;
    }
    const char *p = strchr(alpha, c);
    return p ? (int)(p - alpha) : -1;
}

static void CheckBase64RoundTrip(const uint8_t *p, size_t n)
{
    int64_t need = INET_BASE64_ENCODE_SIZE(n);
    Guarded text((size_t)need);
    int len = INET_Base64Encode(p, (int)n, text.data(), (int)need);
    Require(text.CanaryIntact() && (size_t)len == (n + 2) / 3 * 4 && text.data()[len] == 0,
            "Base64 encode writes 4 per 3 bytes and a terminator");

    Guarded small((size_t)need - 1);
    Require(INET_Base64Encode(p, (int)n, small.data(), (int)need - 1) == 0, "Base64 encode refuses a short output");
    for (char c : small.mem) {
        Require(c == kCanary, "a refused Base64 encode writes nothing");
    }
    if (n == 0) {
        return;
    }
    Guarded back(n);
    int m = INET_Base64Decode(text.data(), len, (uint8_t *)back.data(), (int)n);
    Require(back.CanaryIntact() && (size_t)m == n && memcmp(back.data(), p, n) == 0,
            "Base64 encode -> decode gives the bytes back");
}

static void CheckBase64Decode(const uint8_t *p, size_t n, int small_size)
{
    // What the decoder must accept: alphabet characters and "=", a multiple of
    // four, at most two "=" and only at the end.
    std::string filtered;
    size_t pad = 0;
    bool bad = false;
    for (size_t i = 0; i < n; i++) {
        int v = B64Value(p[i]);
        if (v < 0) {
            continue;
        }
        if (v == 64) {
            pad++;
        } else if (pad > 0) {
            bad = true;
        }
        filtered += (char)p[i];
    }
    bad = bad || filtered.empty() || filtered.size() % 4 != 0 || pad > 2;
    size_t want = bad ? 0 : filtered.size() / 4 * 3 - pad;

    Guarded out(want + 1);
    int m = INET_Base64Decode((const char *)p, (int)n, (uint8_t *)out.data(), (int)want + 1);
    Require(out.CanaryIntact(), "Base64 decode stays inside its size");
    Require((size_t)m == want, "Base64 decode accepts exactly the well-formed texts");
    if (bad) {
        for (char c : out.mem) {
            Require(c == kCanary, "a rejected Base64 text writes nothing");
        }
    }

    Guarded tight((size_t)small_size);
    int t = INET_Base64Decode((const char *)p, (int)n, (uint8_t *)tight.data(), small_size);
    Require(tight.CanaryIntact(), "Base64 decode never writes past a small size");
    Require((size_t)t == ((size_t)small_size >= want ? want : 0), "Base64 decode refuses a result that does not fit");
    if (bad) {
        return;
    }

    // Re-encoding gives the text back; only the unused low bits of the last
    // data character may differ.
    Guarded again((size_t)INET_BASE64_ENCODE_SIZE(want));
    int len = INET_Base64Encode(out.data(), (int)want, again.data(), (int)again.size);
    Require((size_t)len == filtered.size(), "re-encoding has the same length");
    size_t last = filtered.size() - pad - 1;
    for (size_t i = 0; i < filtered.size(); i++) {
        int a = B64Value((uint8_t)again.data()[i]), b = B64Value((uint8_t)filtered[i]);
        if (i == last && pad > 0) {
            int shift = pad == 1 ? 2 : 4;
            Require((a >> shift) == (b >> shift) && (a & ((1 << shift) - 1)) == 0,
                    "re-encoding keeps the data bits of the last character");
        } else {
            Require(a == b, "re-encoding gives the text back");
        }
    }
}

// ---------------------------------------------------------------- SHA-1

static void CheckSha1(const uint8_t *p, size_t n, size_t split)
{
    uint8_t one[INET_SHA1_DIGEST_SIZE], two[INET_SHA1_DIGEST_SIZE], bytes[INET_SHA1_DIGEST_SIZE];
    Sha1Context ctx;
    INET_Sha1Init(&ctx);
    INET_Sha1Update(&ctx, p, n);
    INET_Sha1Final(&ctx, one);

    INET_Sha1Init(&ctx);
    INET_Sha1Update(&ctx, p, split);
    INET_Sha1Update(&ctx, p + split, n - split);
    INET_Sha1Final(&ctx, two);
    Require(memcmp(one, two, sizeof one) == 0, "SHA-1 does not depend on a split");

    if (n <= kMaxBytewiseSha1) {
        INET_Sha1Init(&ctx);
        for (size_t i = 0; i < n; i++) {
            INET_Sha1Update(&ctx, p + i, 1);
        }
        INET_Sha1Final(&ctx, bytes);
        Require(memcmp(one, bytes, sizeof one) == 0, "SHA-1 byte by byte equals one call");
    }
}

static void CheckWebSocketAccept(const std::string &key, int window)
{
    char ref[64];
    Require(INET_WebSocketAccept(key.c_str(), ref, ref + sizeof ref) == 1 && strlen(ref) == INET_WS_ACCEPT_LENGTH,
            "the accept key fits 64 bytes");
    Guarded g((size_t)window);
    int r = INET_WebSocketAccept(key.c_str(), g.data(), g.data() + window);
    Require(g.CanaryIntact(), "the accept key stays inside its window");
    Require(r == (window >= INET_WS_ACCEPT_LENGTH + 1 ? 1 : 0), "the accept key needs exactly 29 bytes");
    if (r == 1) {
        Require(strcmp(g.data(), ref) == 0, "the accept key does not depend on the window");
    } else if (window > 0) {
        Require(g.data()[0] == 0, "a failed accept key leaves an empty text");
    }
}

static void CheckPutBytes(const uint8_t *p, size_t n, int window)
{
    Guarded g((size_t)window);
    uint8_t *cur = (uint8_t *)g.data(), *end = cur + window;
    INET_PutBytes(&cur, end, p, (int)n);
    INET_PutByte(&cur, end, 0x5A);
    size_t stored = n + 1 < (size_t)window ? n + 1 : (size_t)window;
    Require(g.CanaryIntact() && cur == (uint8_t *)g.data() + stored, "byte appenders stop at the end");
    Require(memcmp(g.data(), p, stored < n ? stored : n) == 0, "byte appenders store the bytes in order");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool self_test_ok = INET_Init() == 1;
    Require(self_test_ok, "INET_Init passes");
    if (size < 2) {
        return 0;
    }
    const uint8_t sel = data[0], opt = data[1];
    const uint8_t *p = data + 2;
    const size_t n = size - 2;
    const std::string text((const char *)p, strnlen((const char *)p, n));

    // Stop characters: a subset of the ones callers use, picked by opt's bits.
    static const char kStopPool[] = "?&=+ #%";
    std::string stops;
    for (int i = 0; i < 7; i++) {
        if (opt & (1 << i)) {
            stops += kStopPool[i];
        }
    }
    const int window = sel % kMaxSmallWindow;

    CheckHexDump(p, n, window);
    CheckHexDump(p, n, INET_HEXDUMP_TRAFFIC_SIZE);
    CheckUrlDecode(text, window, stops);
    CheckUrlDecode(text, (int)text.size() + 1, stops);
    CheckQueryPairs(text, 1 + opt % 8, 1 + (opt >> 3) % 32);
    CheckQueryPairs(text, 40, 40);
    CheckUrlEncode(text, window, stops);
    CheckBase64RoundTrip(p, n);
    CheckBase64Decode(p, n, window);
    CheckSha1(p, n, n ? sel % (n + 1) : 0);
    CheckWebSocketAccept(text, sel % 40);
    CheckPutBytes(p, n, window);
    return 0;
}
