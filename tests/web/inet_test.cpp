// Internet helpers: URL decoding and query pairs, URL
// encoding, Base64 (RFC 4648 vectors), SHA-1 (FIPS 180 vectors), the
// WebSocket accept key, the byte appenders and the start-up self-test.
// Every windowed call runs over an arena of guard bytes, so a write past the
// stated bound fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "web/inet.h"
#include "text/guard_arena.h"

namespace {

using testarena::Arena;
using testarena::kArena;
using testarena::kGuard;


// Lower case digits, high half first, to match the way the expected digests are written: 0xA9
// becomes "a9".
std::string Hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}


// ---------------------------------------------------------------- URL decode

struct DecodeResult {
    std::string text;
    int consumed;
    // How far the call moved the two cursors it was given by address.
    int src_advance;
    int out_advance;
};

DecodeResult Decode(const char *src, int window, const char *stops)
{
    Arena a;
    const char *s = src;
    char *o = a.buf;
    // The end pointer stands one past the last writable byte, so a window of 64 takes 63
    // characters and the terminator.
    int n = INET_UrlDecode(&s, &o, a.buf + window, stops);
    a.ExpectUntouchedFrom((size_t)window);
    // A window of 0 leaves the arena without a terminator, so Text() must not be called then and
    // an empty string stands in.
    return {window > 0 ? a.Text() : "", n, (int)(s - src), (int)(o - a.buf)};
}

TEST(UrlDecode, DecodesEscapesAndPlus)
{
    struct Case {
        const char *src, *stops, *want;
        // Counted in source characters, not output: "/a%41%2fb+c" uses up 11 and yields 7. An
        // escape takes at most two digits and ends early at a character that is no digit, so in
        // "%4G" the G is read as plain text.
        int consumed;
    } cases[] = {
        {"/a%41%2fb+c", "?&", "/aA/b c", 11},
        {"%zz", "?&", "zz", 3},           // "%" without digits writes nothing
        {"%00x", "?&", "x", 4},           // a zero byte is never produced
        {"%4", "", "\x04", 2},            // one digit is enough
        {"%4G", "", "\x04G", 3},
        {"%e4%C4", "", "\xE4\xC4", 6},    // either letter case
        {"/path?user=x", "?&", "/path", 5}, // the stop character stays unread
        {"a&b", nullptr, "a&b", 3},       // no stop characters at all
        {"%26&", "&", "&", 3},            // an escaped stop character is data
    };
    for (const auto &c : cases) {
        DecodeResult r = Decode(c.src, 64, c.stops);
        EXPECT_EQ(r.text, c.want) << c.src;
        EXPECT_EQ(r.consumed, c.consumed) << c.src;
        // The return value and the movement of the source cursor have to agree, so a caller may
        // rely on either.
        EXPECT_EQ(r.src_advance, c.consumed) << c.src;
        // The output cursor stops on the terminator, not behind it, so a further append overwrites
        // the zero and continues the text.
        EXPECT_EQ(r.out_advance, (int)r.text.size()) << c.src;
    }
}

TEST(UrlDecode, CutsAtTheWindow)
{
    DecodeResult r = Decode("abcdef", 4, "");
    EXPECT_EQ(r.text, "abc");
    // Three characters and the terminator fill the window of 4. The source cursor stays on the d,
    // where a caller could go on.
    EXPECT_EQ(r.consumed, 3);

    r = Decode("%41%42%43", 3, ""); // an escape counts once in the output, fully in the source
    EXPECT_EQ(r.text, "AB");
    EXPECT_EQ(r.consumed, 6);

    r = Decode("abc", 1, "");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.consumed, 0);

    r = Decode("abc", 0, ""); // no room: nothing written, not even a terminator
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(r.out_advance, 0);
}

// ---------------------------------------------------------------- query pairs

struct Pair {
    std::string key, value;
};

// Reads pairs like the web server does, until the cursor leaves "?" / "&".
std::vector<Pair> ReadAll(const char *query, int key_size, int value_size, const char **rest = nullptr)
{
    std::vector<Pair> pairs;
    const char *c = query;
    for (;;) {
        // New arenas for each pair, so the guard check sees the writes of this call alone.
        Arena k, v;
        // The call moves the cursor past the pair it read. A cursor that is not on "?" or "&"
        // gives a result other than 1, which ends the loop.
        if (INET_ReadQueryPair(&c, k.buf, key_size, v.buf, value_size) != 1) {
            break;
        }
        k.ExpectUntouchedFrom((size_t)key_size);
        v.ExpectUntouchedFrom((size_t)value_size);
        pairs.push_back({k.Text(), v.Text()});
        // A call that reported a pair without moving the cursor would loop forever; the limit
        // turns that into a failure.
        if (pairs.size() > 100) {
            ADD_FAILURE() << "no progress in " << query;
            break;
        }
    }
    if (rest) {
        *rest = c;
    }
    return pairs;
}

TEST(QueryPair, ReadsKeysAndDecodedValues)
{
    const char *rest = nullptr;
    auto p = ReadAll("?user=a%26b&call=c", 40, 40, &rest);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].key, "user");
    // The pairs are split before the escapes are decoded, so %26 becomes an ampersand inside the
    // value and does not start a new pair.
    EXPECT_EQ(p[0].value, "a&b");
    EXPECT_EQ(p[1].key, "call");
    EXPECT_EQ(p[1].value, "c");
    EXPECT_EQ(*rest, 0);

    p = ReadAll("?flag&=v&k=v2 HTTP/1.1", 40, 40, &rest);
    // The blank before HTTP/1.1 ends the last value. A pair counts even when its name or its value
    // is missing, so "flag" and "=v" both appear in the result.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].key, "flag");
    EXPECT_EQ(p[0].value, "") << "no '=' gives an empty value";
    EXPECT_EQ(p[1].key, "");
    EXPECT_EQ(p[1].value, "v");
    EXPECT_EQ(p[2].value, "v2");
    EXPECT_STREQ(rest, " HTTP/1.1") << "the cursor stands on the stop character";
}

// INET_UrlDecode turns a plus into a blank when it is not among the stop characters, but in a
// query value it is a stop. The cursor then stands on neither "?" nor "&", so the next call reads
// nothing and call=x is not reached.
TEST(QueryPair, PlusEndsTheValueAndTheQuery)
{
    const char *rest = nullptr;
    auto p = ReadAll("?user=ab+cd&call=x", 40, 40, &rest);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].value, "ab");
    EXPECT_STREQ(rest, "+cd&call=x");
}

TEST(QueryPair, NotOnAPairStartReadsNothing)
{
    // The preset text shows whether a refused call wrote into the key. The cursor must not move
    // either, so the caller can still read the text in another way.
    char k[8] = "keep", v[8] = "keep";
    const char *q = "user=x";
    EXPECT_EQ(INET_ReadQueryPair(&q, k, sizeof k, v, sizeof v), 0);
    EXPECT_STREQ(q, "user=x");
    EXPECT_STREQ(k, "keep");
}

TEST(QueryPair, OverlongItemsAreCutAndSkipped)
{
    // Windows of 6 bytes hold 4 characters; the excess must not end the query.
    auto p = ReadAll("?username=abcdefgh&call=dl1xyz", 6, 6);
    // After "user" the remaining "name" is skipped up to the equals sign, and after "abcd" the
    // remaining "efgh" up to the ampersand. If the cursor stayed inside a cut item, the second
    // pair would be lost.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].key, "user");
    EXPECT_EQ(p[0].value, "abcd");
    EXPECT_EQ(p[1].key, "call");
    EXPECT_EQ(p[1].value, "dl1x");

    p = ReadAll("?k=v", 1, 1); // one byte: always an empty text
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].key, "");
    EXPECT_EQ(p[0].value, "");
}

// ---------------------------------------------------------------- URL encode

TEST(UrlEncode, EscapesReservedAndNonAsciiBytes)
{
    // A blank is written as %20 and a plus as %2B, which suits the query reader above, where a
    // bare plus ends the value. Bytes from 0x80 up are escaped one by one, with no character set
    // conversion.
    struct Case {
        const char *src, *want;
    } cases[] = {
        {"Hans M\xC4ller & Co", "Hans%20M%C4ller%20%26%20Co"},
        {"#$%&+,/:;<=>?@[]^{|}", "%23%24%25%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5D%5E%7B%7C%7D"},
        {"\xD6\xDC\xE4\xF6\xFC\xDF", "%D6%DC%E4%F6%FC%DF"},
        {"say \"hi\"\r\n", "say%20%22hi%22%0D%0A"}, // the URL goes into a quoted command line
        {"DL1ABC-9_x.y~*'()!", "DL1ABC-9_x.y~*'()!"},
    };
    for (const auto &c : cases) {
        Arena a;
        char *o = a.buf;
        int n = INET_UrlEncode(c.src, &o, a.buf + 256, "");
        EXPECT_EQ(a.Text(), c.want) << c.src;
        // The return value counts source bytes while the cursor moves by the encoded length: the
        // first row uses up 16 bytes and writes 26.
        EXPECT_EQ(n, (int)strlen(c.src));
        EXPECT_EQ(o, a.buf + strlen(c.want));
    }
}

TEST(UrlEncode, StopsAtStopCharacterAndWhenRoomRunsLow)
{
    Arena a;
    char *o = a.buf;
    // The stop character is tested before escaping: "#" would otherwise become %23, but here it
    // ends the text and is not counted.
    EXPECT_EQ(INET_UrlEncode("ab#cd", &o, a.buf + 64, "#"), 2);
    EXPECT_EQ(a.Text(), "ab");

    // An escape is taken only with four bytes of room: three for it, one for the terminator.
    for (int size = 0; size <= 8; size++) {
        Arena b;
        char *p = b.buf;
        int n = INET_UrlEncode("a b", &p, b.buf + size, nullptr);
        b.ExpectUntouchedFrom((size_t)size);
        // Both tables are indexed by the window size. Plain characters wait for four bytes of room
        // too: size 3 does not take the a, and at size 7 three bytes are left after "a%20", so the
        // b appears first at size 8.
        const char *want[] = {"", "", "", "", "a", "a%20", "a%20", "a%20", "a%20b"};
        const int consumed[] = {0, 0, 0, 0, 1, 2, 2, 2, 3};
        EXPECT_EQ(n, consumed[size]) << size;
        if (size > 0) {
            EXPECT_EQ(b.Text(), want[size]) << size;
        }
    }
}

TEST(UrlEncode, DecodingGivesTheSourceBack)
{
    std::string all;
    // Zero is left out because it would end the C string.
    for (int c = 1; c < 256; c++) {
        all += (char)c;
    }
    Arena enc, dec;
    char *o = enc.buf;
    // Even with three characters for each of the 255 bytes, 765 and the terminator fit the arena,
    // so a smaller result would not be a matter of room.
    ASSERT_EQ(INET_UrlEncode(all.c_str(), &o, enc.buf + sizeof enc.buf, nullptr), 255);
    const char *s = enc.buf;
    char *d = dec.buf;
    // Decoding with the query stops halts at the first one left unescaped, so the cursor reaches
    // the end just when the encoder escaped them all.
    INET_UrlDecode(&s, &d, dec.buf + sizeof dec.buf, INET_QUERY_STOPS);
    EXPECT_EQ(*s, 0) << "an encoded text holds no query stop character";
    EXPECT_EQ(dec.Text(), all);
}

// ---------------------------------------------------------------- Base64

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        const char *plain, *encoded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        int n = (int)strlen(c.plain);
        Arena a;
        EXPECT_EQ(INET_Base64Encode(c.plain, n, a.buf, 64), (int)strlen(c.encoded)) << c.plain;
        EXPECT_EQ(a.Text(), c.encoded);

        // The decoder returns 0 for an empty text just as for a malformed one, so there is no
        // success to check here.
        if (n == 0) {
            continue;
        }
        uint8_t out[64];
        // The fill is not zero, so a zero at out[n] must have come from the decoder.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(INET_Base64Decode(c.encoded, (int)strlen(c.encoded), out, sizeof out), n) << c.encoded;
        EXPECT_EQ(std::string((char *)out, (size_t)n), c.plain);
        EXPECT_EQ(out[n], 0) << "terminated when room remains";
    }
}

TEST(Base64, EncodeRefusesAShortOutput)
{
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten bytes make four groups, the last one padded: 16 characters, and 17 bytes with the
    // terminator. With one byte less the encoder writes nothing at all instead of a shortened
    // text.
    const int need = (int)INET_BASE64_ENCODE_SIZE(sizeof data);
    Arena a;
    EXPECT_EQ(INET_Base64Encode(data, sizeof data, a.buf, need - 1), 0);
    a.ExpectUntouchedFrom(0);
    EXPECT_EQ(INET_Base64Encode(data, sizeof data, a.buf, need), 16);
    a.ExpectUntouchedFrom(17);
}

TEST(Base64, DecodeSkipsCharactersOutsideTheAlphabet)
{
    const char text[] = "Zm9v\r\nYmFy \t!Zg\n==";
    uint8_t out[32];
    // The rule of four applies to the characters left after skipping, not to the raw length.
    // Padding may even be parted from its group by a line end, as after "Zg".
    int n = INET_Base64Decode(text, (int)strlen(text), out, sizeof out);
    EXPECT_EQ(std::string((char *)out, (size_t)n), "foobarf");
}

TEST(Base64, DecodeRejectsMalformedText)
{
    const char *bad[] = {
        "",          // nothing
        "Zm9",       // not a multiple of four
        "Zm9vY",     // ditto, after a complete group
        "!!!!",      // no alphabet characters at all
        "Zg==Zm9v",  // data after padding would corrupt the result
        "Z=9v",      // padding inside a group
        "Z===",      // more than two padding characters
        "====",
    };
    for (const char *t : bad) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(INET_Base64Decode(t, (int)strlen(t), out, sizeof out), 0) << t;
        // The whole text must be checked before the first write: "Zg==Zm9v" starts with a valid
        // group, and still the output has to stay untouched.
        EXPECT_EQ(out[0], 0xEE) << "nothing written for " << t;
    }
}

TEST(Base64, DecodeNeverWritesPastItsSize)
{
    const char text[] = "Zm9vYmFy"; // six bytes
    for (int size = 1; size <= 8; size++) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        int n = INET_Base64Decode(text, 8, out, size);
        // Size 6 is enough although it leaves no room for a terminator, so a caller with an exact
        // buffer must use the returned length. A smaller size is refused, not filled in part.
        EXPECT_EQ(n, size >= 6 ? 6 : 0) << size;
        // The check starts at size, not at n, because a terminator may stand at out[n] when there
        // is room.
        for (int i = size; i < (int)sizeof out; i++) {
            ASSERT_EQ(out[i], 0xEE) << "size " << size << " byte " << i;
        }
    }
}

TEST(Base64, AllByteValuesRoundTrip)
{
    // Running through the lengths covers all three remainders of a division by three, and so no
    // padding, one and two padding characters.
    for (int len = 0; len <= 70; len++) {
        uint8_t data[70], back[70];
        for (int i = 0; i < len; i++) {
            // The content depends on both position and length, so a lost or swapped byte shows in
            // the comparison.
            data[i] = (uint8_t)(i * 37 + len);
        }
        char text[128];
        int n = INET_Base64Encode(data, len, text, sizeof text);
        // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, 8 characters. At 70
        // bytes it is 96, which fits the text buffer.
        ASSERT_EQ(n, (len + 2) / 3 * 4);
        if (len > 0) {
            ASSERT_EQ(INET_Base64Decode(text, n, back, sizeof back), len);
            ASSERT_EQ(memcmp(back, data, (size_t)len), 0) << len;
        }
    }
}

// ---------------------------------------------------------------- SHA-1

std::string Sha1Hex(const std::string &data, size_t chunk = 0)
{
    Sha1Context ctx;
    uint8_t digest[INET_SHA1_DIGEST_SIZE];
    INET_Sha1Init(&ctx);
    // Zero stands for one single update. It needs its own branch, since a loop with step 0 would
    // not advance.
    if (chunk == 0) {
        INET_Sha1Update(&ctx, data.data(), data.size());
    } else {
        for (size_t i = 0; i < data.size(); i += chunk) {
            // The last piece is trimmed to what is left: 120 bytes in chunks of 63 are passed as
            // 63 and 57.
            INET_Sha1Update(&ctx, data.data() + i, std::min(chunk, data.size() - i));
        }
    }
    INET_Sha1Final(&ctx, digest);
    return Hex(digest, sizeof digest);
}

TEST(Sha1, Fips180Vectors)
{
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 997 is 15 blocks of 64 and 37 bytes more, so the updates begin at shifting places within a
    // block.
    EXPECT_EQ(Sha1Hex(std::string(1000000, 'a'), 997), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, PaddingAroundBlockBoundaries)
{
    struct Case {
        // SHA-1 appends one marker byte and eight length bytes: 55 + 9 fills one block of 64
        // exactly, 56 + 9 spills into a second. 119 and 120 repeat this one block later.
        size_t n;
        const char *digest;
    } cases[] = {
        {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"}, // length fits the first block
        {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"}, // length needs a second block
        {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {120, "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    for (const auto &c : cases) {
        std::string data(c.n, 'a');
        EXPECT_EQ(Sha1Hex(data), c.digest) << c.n;
        // 1 and 3 build a block from small pieces, 63 leaves it one byte short, and 64 passes
        // whole blocks. The split must not change the digest.
        for (size_t chunk : {1, 3, 63, 64}) {
            EXPECT_EQ(Sha1Hex(data, chunk), c.digest) << c.n << " in chunks of " << chunk;
        }
    }
}

// Finishing wipes the state and any buffered input, so a context has to be initialised again
// before it takes new data. The comparison covers the raw bytes of the whole struct.
TEST(Sha1, FinalClearsTheContext)
{
    Sha1Context ctx;
    uint8_t digest[INET_SHA1_DIGEST_SIZE];
    INET_Sha1Init(&ctx);
    INET_Sha1Update(&ctx, "secret", 6);
    INET_Sha1Final(&ctx, digest);
    const Sha1Context zero{};
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

// ---------------------------------------------------------------- WebSocket

TEST(WebSocketAccept, Rfc6455Example)
{
    Arena a;
    // A digest of 20 bytes becomes 28 Base64 characters, so with the terminator 29 is the smallest
    // window that works.
    ASSERT_EQ(INET_WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ==", a.buf, a.buf + 29), 1);
    EXPECT_EQ(a.Text(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    a.ExpectUntouchedFrom(29);
}

TEST(WebSocketAccept, TooSmallWindowGivesEmptyText)
{
    Arena a;
    // 28 bytes would hold the characters but not the terminator. The call fails and leaves an
    // empty text, so a caller that ignores the result still finds a terminated string.
    EXPECT_EQ(INET_WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ==", a.buf, a.buf + 28), 0);
    EXPECT_EQ(a.buf[0], 0);
    a.ExpectUntouchedFrom(1);
    // With start and end equal there is no room even for the empty text, and the call just reports
    // failure.
    EXPECT_EQ(INET_WebSocketAccept("x", a.buf, a.buf), 0);
}

TEST(WebSocketAccept, HostileKeyIsCut)
{
    std::string key(300, 'k');
    char out[64];
    // An overlong key is no error: the call succeeds and computes the accept from the part it
    // kept.
    ASSERT_EQ(INET_WebSocketAccept(key.c_str(), out, out + sizeof out), 1);
    EXPECT_STREQ(out, "Rp1v3A1JBmPnXDb9txuPsdHJtYg="); // the accept of the first 215 characters
}

// ---------------------------------------------------------------- byte appenders

TEST(PutBytes, StopAtTheEnd)
{
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    uint8_t *p = buf;
    // The end given is the middle of the buffer, so the four bytes behind it reveal a write too
    // far.
    INET_PutByte(&p, buf + 4, 0x11);
    // Three places are left for five bytes: the first three are stored and the rest dropped,
    // without an error. A caller that must know compares the cursor with the end.
    INET_PutBytes(&p, buf + 4, "\x22\x33\x44\x55\x66", 5);
    INET_PutByte(&p, buf + 4, 0x77);
    EXPECT_EQ(p, buf + 4);
    const uint8_t want[8] = {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(buf, want, sizeof buf), 0);
}

// ---------------------------------------------------------------- self-test

TEST(InetInit, SelfTestPasses)
{
    EXPECT_EQ(INET_Init(), 1);
}

} // namespace
