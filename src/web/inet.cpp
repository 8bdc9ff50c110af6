// Internet helpers: hex dump, URL coding, Base64, SHA-1, WebSocket accept key,
// byte appenders and the self-test. See inet.h for the contract.
#include "web/inet.h"

#include <cstring>

#include "text/text.h"

// The GUID every WebSocket server appends to the client's key (RFC 6455).
static const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A character's position is its 6-bit value, so Base64Value must return the same numbers: 'A' 0,
// 'a' 26, '0' 52, '+' 62, '/' 63.
static const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay outside 0..64, since Base64Value uses 0..63 for data and 64 for padding.
#define INET_BASE64_NOT_ALPHABET 0xFF // marks bytes outside the alphabet and "="
// The self-test encodes into areas of this size, larger than any of its texts.
#define INET_SELFTEST_AREA 256

// ---------------------------------------------------------------- URL coding

static bool IsStop(char c, const char *stops)
{
    // strchr also finds the terminator of stops, so without the c != 0 test a zero would count as
    // a stop character.
    return stops && c != 0 && strchr(stops, c) != nullptr;
}

static bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int INET_UrlDecode(const char **src, char **out, char *end, const char *stops)
{
    if (!src || !*src || !out || !*out || !end || *out >= end) {
        return 0;
    }
    const char *s = *src;
    char *o = *out;
    char *last = end - 1; // room for the terminator
    // Stops are compared with the raw source, before decoding: "%26" yields "&" without ending a
    // value, and a "+" listed in stops ends the text instead of becoming a blank.
    while (*s != 0 && o < last && !IsStop(*s, stops)) {
        char c = *s++;
        if (c == '+') {
            *o++ = ' ';
        } else if (c == '%') {
            const char *digits = s;
            // s moves only if a digit follows, so "%zz" drops the "%" and then copies "zz" as
            // plain text.
            uint32_t value = IsHexDigit(*s) ? Text_ParseHex(&s, 2) : 0;
            // A decoded zero is dropped because it would end the output text early.
            if (s != digits && value != 0) {
                *o++ = (char)value;
            }
        } else {
            *o++ = c;
        }
    }
    *o = 0;
    // Taken before *src is overwritten; "a%41+" without stops writes "aA " and gives 5.
    int consumed = (int)(s - *src);
    *src = s;
    *out = o;
    return consumed;
}

// Decodes one key or value into dest[0..size-2] and drops what did not fit,
// so the cursor ends on the stop character or terminator.
static void ReadQueryItem(const char **cursor, char *dest, int size)
{
    // The early terminator covers size 1, where the end passed below equals dest and
    // INET_UrlDecode returns without writing.
    if (dest && size >= 1) {
        *dest = 0;
        char *o = dest;
        INET_UrlDecode(cursor, &o, dest + size - 1, INET_QUERY_STOPS);
    }
    // This also skips the whole item when dest is null or has no size, so a caller can ignore a
    // key or value and still advance.
    while (**cursor != 0 && !IsStop(**cursor, INET_QUERY_STOPS)) {
        ++*cursor;
    }
}

// "?user=Al%20B&x=1" gives "user" and "Al B" and leaves the cursor on "&", so repeated calls walk
// the pairs until one returns 0.
int INET_ReadQueryPair(const char **cursor, char *key, int key_size, char *value, int value_size)
{
    if (!cursor || !*cursor || (**cursor != '?' && **cursor != '&')) {
        return 0;
    }
    const char *s = *cursor + 1;
    ReadQueryItem(&s, key, key_size);
    if (*s == '=') {
        ++s;
        ReadQueryItem(&s, value, value_size);
    } else if (value && value_size >= 1) {
        *value = 0;
    }
    *cursor = s;
    return 1;
}

// Bytes that have a meaning in a URL or a command line, control bytes and
// everything beyond ASCII (a raw 8-bit byte is no valid URL character).
static bool NeedsEscape(uint8_t b)
{
    static const char kReserved[] = " \"#$%&+,/:;<=>?@[]^{|}";
    // The range tests come first, so a zero byte never reaches strchr, which would match it with
    // the terminator. "%" is in the list so that decoding gives back the original text.
    return b < 0x20 || b >= 0x7F || strchr(kReserved, (char)b) != nullptr;
}

// "a b" becomes "a%20b" and returns 3. A result shorter than src means that a stop character or
// lack of room ended the copy.
int INET_UrlEncode(const char *src, char **out, char *end, const char *stops)
{
    if (!src || !out || !*out || !end || *out >= end) {
        return 0;
    }
    const char *s = src;
    char *o = *out;
    // Four bytes of room: the widest item ("%" and two digits) and a terminator.
    while (*s != 0 && end - o >= 4 && !IsStop(*s, stops)) {
        // The cast keeps bytes from 80h positive where char is signed; the shift and the range
        // test depend on that.
        uint8_t b = (uint8_t)*s++;
        if (NeedsEscape(b)) {
            *o++ = '%';
            *o++ = Text_HexDigit(b >> 4);
            *o++ = Text_HexDigit(b);
        } else {
            *o++ = (char)b;
        }
    }
    *o = 0;
    *out = o;
    return (int)(s - src);
}

// ---------------------------------------------------------------- Base64

int INET_Base64Encode(const void *data, int length, char *out, int size)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // The size is compared in 64 bits because the macro multiplies by 4, which could overflow an
    // int. Once this test passes, no later write needs a bounds check.
    if (!out || length < 0 || (length > 0 && !in) || (int64_t)size < INET_BASE64_ENCODE_SIZE(length)) {
        return 0;
    }
    char *o = out;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 4D616Eh, giving 19, 22, 5, 46 and so "TWFu".
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *o++ = kBase64Alphabet[(v >> 18) & 63];
        *o++ = kBase64Alphabet[(v >> 12) & 63];
        *o++ = kBase64Alphabet[(v >> 6) & 63];
        *o++ = kBase64Alphabet[v & 63];
    }
    int rest = length - i;
    if (rest > 0) {
        // Absent bytes count as zero bits and must not be read. "M" gives indexes 19 and 16, then
        // two padding characters: "TQ==".
        uint32_t v = (uint32_t)in[i] << 16 | (rest == 2 ? (uint32_t)in[i + 1] << 8 : 0);
        *o++ = kBase64Alphabet[(v >> 18) & 63];
        *o++ = kBase64Alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    return (int)(o - out);
}

// The 6-bit value of an alphabet character, 64 for "=", or
// INET_BASE64_NOT_ALPHABET for a character that is skipped.
static uint8_t Base64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z') {
        return (uint8_t)(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return (uint8_t)(c - 'a' + 26);
    }
    if (c >= '0' && c <= '9') {
        return (uint8_t)(c - '0' + 52);
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    if (c == '=') {
        return 64;
    }
    return INET_BASE64_NOT_ALPHABET;
}

int INET_Base64Decode(const char *text, int length, uint8_t *out, int size)
{
    if (!text || length <= 0 || !out || size <= 0) {
        return 0;
    }
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);

    // First pass: count, and accept "=" only as the last one or two
    // characters of the whole text (anything else would drop or invent bytes).
    int64_t count = 0, padding = 0;
    // Nothing is written in this pass, so refused text leaves out untouched.
    for (int i = 0; i < length; i++) {
        uint8_t v = Base64Value(t[i]);
        if (v == INET_BASE64_NOT_ALPHABET) {
            continue;
        }
        if (v == 64) {
            padding++;
        } else if (padding > 0) {
            return 0; // data after padding
        }
        count++;
    }
    // "=" is included in count, so "TQ==" has count 4 and padding 2, while "TQ" alone is refused.
    if (count == 0 || count % 4 != 0 || padding > 2) {
        return 0;
    }
    // "TWFu" followed by "TQ==" has count 8 and padding 2: 8 / 4 * 3 - 2 = 4 bytes.
    int64_t result = count / 4 * 3 - padding;
    if (result > size) {
        return 0;
    }

    uint8_t *o = out;
    uint32_t group = 0;
    int in_group = 0;
    for (int i = 0; i < length; i++) {
        uint8_t v = Base64Value(t[i]);
        if (v == INET_BASE64_NOT_ALPHABET) {
            continue;
        }
        // Padding enters as zero bits so that the last group also reaches four characters and is
        // written.
        group = group << 6 | (v == 64 ? 0 : v);
        if (++in_group == 4) {
            uint8_t bytes[3] = {(uint8_t)(group >> 16), (uint8_t)(group >> 8), (uint8_t)group};
            // Only the last group can be cut short: for "TQ==" the group is 4D0000h and one byte
            // remains, so the two filler bytes are not copied.
            int n = (int)(result - (o - out)) < 3 ? (int)(result - (o - out)) : 3;
            memcpy(o, bytes, (size_t)n);
            o += n;
            group = 0;
            in_group = 0;
        }
    }
    if (o - out < size) {
        *o = 0;
    }
    return (int)(o - out);
}

// ---------------------------------------------------------------- SHA-1

static uint32_t Rol(uint32_t x, int n)
{
    // n must be 1..31, because a shift by 32 bits is undefined; the callers use 1, 5 and 30.
    return x << n | x >> (32 - n);
}

// Mixes one 64-byte block into state. The result depends on the earlier blocks, so blocks must be
// passed in message order.
static void Sha1Block(uint32_t state[5], const uint8_t block[INET_SHA1_BLOCK_SIZE])
{
    uint32_t w[80];
    // Words are assembled byte by byte, most significant first, which gives the same result on any
    // processor byte order.
    for (int i = 0; i < 16; i++) {
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               block[4 * i + 3];
    }
    // Each further word depends on words up to 16 places back, so the table must be filled in
    // ascending order.
    for (int i = 16; i < 80; i++) {
        w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // tmp needs the old values of all five variables, so it is computed before they shift
        // along.
        uint32_t tmp = Rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = tmp;
    }
    // The round result is added to the old state, not stored over it; this chains the blocks.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void INET_Sha1Init(Sha1Context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Bytes absorbed so far, from the bit count.
static uint64_t Sha1Bits(const Sha1Context *ctx)
{
    return (uint64_t)ctx->count[1] << 32 | ctx->count[0];
}

void INET_Sha1Update(Sha1Context *ctx, const void *data, size_t length)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    if (!in) {
        return;
    }
    uint64_t bits = Sha1Bits(ctx);
    // The fill level of buffer is not stored but derived from the bit count: after 70 bytes the
    // count is 560 and 6 bytes are waiting.
    size_t used = (size_t)(bits / 8 % INET_SHA1_BLOCK_SIZE);
    bits += (uint64_t)length * 8;
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);

    if (used > 0) {
        size_t take = INET_SHA1_BLOCK_SIZE - used < length ? INET_SHA1_BLOCK_SIZE - used : length;
        memcpy(ctx->buffer + used, in, take);
        in += take;
        length -= take;
        // Returning here keeps the partly filled block; the memcpy at the end writes to the start
        // of buffer and would overwrite it.
        if (used + take < INET_SHA1_BLOCK_SIZE) {
            return;
        }
        Sha1Block(ctx->state, ctx->buffer);
    }
    // Full blocks are hashed straight from the input, and fewer than 64 bytes remain for buffer.
    for (; length >= INET_SHA1_BLOCK_SIZE; in += INET_SHA1_BLOCK_SIZE, length -= INET_SHA1_BLOCK_SIZE) {
        Sha1Block(ctx->state, in);
    }
    memcpy(ctx->buffer, in, length);
}

void INET_Sha1Final(Sha1Context *ctx, uint8_t digest[INET_SHA1_DIGEST_SIZE])
{
    // Read before padding, because the stored length covers the message only.
    uint64_t bits = Sha1Bits(ctx);
    size_t used = (size_t)(bits / 8 % INET_SHA1_BLOCK_SIZE);
    // "1" bit, zeros up to 56 bytes into a block, then the bit count big-endian.
    ctx->buffer[used++] = 0x80;
    // The length field needs the last 8 bytes. A 55-byte tail still fits in one block (used
    // becomes 56), while a 56-byte tail gives 57 and needs a second block.
    if (used > INET_SHA1_BLOCK_SIZE - 8) {
        memset(ctx->buffer + used, 0, INET_SHA1_BLOCK_SIZE - used);
        Sha1Block(ctx->state, ctx->buffer);
        used = 0;
    }
    memset(ctx->buffer + used, 0, INET_SHA1_BLOCK_SIZE - 8 - used);
    for (int i = 0; i < 8; i++) {
        ctx->buffer[INET_SHA1_BLOCK_SIZE - 1 - i] = (uint8_t)(bits >> (8 * i));
    }
    Sha1Block(ctx->state, ctx->buffer);
    for (int i = 0; i < INET_SHA1_DIGEST_SIZE; i++) {
        // i / 4 picks the word and the shift the byte, high byte first: i = 5 takes bits 16..23 of
        // state[1].
        digest[i] = (uint8_t)(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
    }
    memset(ctx, 0, sizeof *ctx);
}

// ---------------------------------------------------------------- WebSocket

int INET_WebSocketAccept(const char *key, char *out, char *end)
{
    if (!out || !end || out >= end) {
        return 0;
    }
    // The longest key plus the 36-character GUID makes 251 characters, so both fit with the
    // terminator.
    char text[INET_WS_TEXT_MAX + 1];
    // A null key is hashed as an empty one, and n is where the GUID must start.
    int n = Text_CopyMax(text, (int)sizeof text, key ? key : "", INET_WS_KEY_MAX);
    Text_CopyMax(text + n, (int)sizeof text - n, kWebSocketGuid, -1);

    Sha1Context ctx;
    uint8_t digest[INET_SHA1_DIGEST_SIZE];
    INET_Sha1Init(&ctx);
    INET_Sha1Update(&ctx, text, strlen(text));
    INET_Sha1Final(&ctx, digest);

    char encoded[INET_BASE64_ENCODE_SIZE(INET_SHA1_DIGEST_SIZE)];
    int len = INET_Base64Encode(digest, INET_SHA1_DIGEST_SIZE, encoded, (int)sizeof encoded);
    // A 20-byte digest encodes to 28 characters, so the window needs 29 bytes. Encoding into a
    // local array first means out never holds a partial key.
    if (len < INET_WS_ACCEPT_MIN || len + 1 > end - out) {
        *out = 0;
        return 0;
    }
    memcpy(out, encoded, (size_t)len + 1);
    return 1;
}

// ---------------------------------------------------------------- byte appenders

void INET_PutByte(uint8_t **cursor, uint8_t *end, uint8_t b)
{
    // A byte that does not fit is dropped without a report, so the caller must compare cursor with
    // end if it needs to know that the area is full.
    if (cursor && *cursor && *cursor < end) {
        *(*cursor)++ = b;
    }
}

void INET_PutBytes(uint8_t **cursor, uint8_t *end, const void *data, int n)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // A null data or an n of zero or less appends nothing.
    for (int i = 0; in && i < n; i++) {
        INET_PutByte(cursor, end, in[i]);
    }
}

// ---------------------------------------------------------------- self-test

static const char kTestSentence[] = "Seventy-three from the remote site: keying arrives in time.";
static const char kTestSentenceBase64[] =
    "U2V2ZW50eS10aHJlZSBmcm9tIHRoZSByZW1vdGUgc2l0ZToga2V5aW5nIGFycml2ZXMgaW4gdGltZS4=";
static const uint8_t kTestSentenceSha1[INET_SHA1_DIGEST_SIZE] = {
    0xA4, 0x56, 0x42, 0x0F, 0x00, 0x6E, 0xAA, 0xF0, 0x18, 0xEE,
    0x5E, 0x62, 0xD8, 0xEE, 0x45, 0xF9, 0x47, 0xAF, 0x9D, 0x0D,
};
static const char kTestClientKey[] = "x3JJHMbDL1EzLkh9GBhXDw==";
static const char kTestAcceptKey[] = "HSmrc0sMlYUkAGmm5OPpG2HaGWk=";

// One short text through encode and decode; codes first_code .. first_code - 3.
static int SelfTestShort(const char *plain, const char *expected, int first_code)
{
    char encoded[INET_SELFTEST_AREA];
    uint8_t decoded[INET_SELFTEST_AREA];
    int n = (int)strlen(plain);
    if (INET_Base64Encode(plain, n, encoded, (int)sizeof encoded) != 4) {
        return first_code;
    }
    // Five bytes are compared so that the terminator is tested along with the four characters.
    if (memcmp(encoded, expected, 5) != 0) {
        return first_code - 1;
    }
    if (INET_Base64Decode(encoded, 4, decoded, (int)sizeof decoded) != n) {
        return first_code - 2;
    }
    if (memcmp(decoded, plain, (size_t)n) != 0) {
        return first_code - 3;
    }
    return 1;
}

int INET_Init()
{
    char encoded[INET_SELFTEST_AREA];
    uint8_t decoded[INET_SELFTEST_AREA];
    const int plain_len = (int)strlen(kTestSentence);
    const int expected_len = (int)strlen(kTestSentenceBase64);

    if (INET_Base64Encode(kTestSentence, plain_len, encoded, (int)sizeof encoded) != expected_len) {
        return -1;
    }
    if (memcmp(encoded, kTestSentenceBase64, (size_t)expected_len + 1) != 0) {
        return -2;
    }
    if (INET_Base64Decode(kTestSentenceBase64, expected_len, decoded, (int)sizeof decoded) != plain_len) {
        return -3;
    }
    if (memcmp(decoded, kTestSentence, (size_t)plain_len) != 0) {
        return -4;
    }
    static const struct {
        const char *plain, *expected;
    } kShort[] = {{"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}};
    for (int i = 0; i < 3; i++) {
        // Each text owns four codes: "M" -5..-8, "Ma" -9..-12, "Man" -13..-16. Together they cover
        // two, one and no padding characters.
        int rc = SelfTestShort(kShort[i].plain, kShort[i].expected, -5 - 4 * i);
        if (rc != 1) {
            return rc;
        }
    }

    Sha1Context ctx;
    uint8_t digest[INET_SHA1_DIGEST_SIZE];
    INET_Sha1Init(&ctx);
    INET_Sha1Update(&ctx, kTestSentence, (size_t)plain_len);
    INET_Sha1Final(&ctx, digest);
    if (memcmp(digest, kTestSentenceSha1, sizeof digest) != 0) {
        return -17;
    }

    if (INET_WebSocketAccept(kTestClientKey, encoded, encoded + sizeof encoded) != 1) {
        return -18;
    }
    if (strcmp(encoded, kTestAcceptKey) != 0) {
        return -19;
    }
    return 1;
}
