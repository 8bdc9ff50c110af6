// Internet helpers: the one-line hexadecimal dump of traffic and blacklist
// texts, URL decoding and the query-pair reader of the web server, URL
// encoding for the browser link, Base64, SHA-1, the WebSocket accept key, two
// bounded byte appenders and INET_Init, the codecs' start-up self-test.
//
// The module owns no state: every function works only on the caller's
// buffers and Sha1Context, writes into a caller-supplied window and never
// past it, never allocates and never locks. The server, client and
// user-interface threads call any of them at the same time. Text is 8-bit
// and zero-terminated; "window" below means [start, end) of one array.
#pragma once
#include <cstddef>
#include <cstdint>

#include "text/inet_text.h"

#define INET_SHA1_DIGEST_SIZE 20 // SHA-1 digest bytes (FIPS 180)
#define INET_SHA1_BLOCK_SIZE 64  // SHA-1 compresses 512-bit blocks
// The accept key hashes at most this many characters of the client's key,
// then the GUID, at most INET_WS_TEXT_MAX characters in all: a real key has
// 24 characters, so the limits only guard against a hostile header.
#define INET_WS_KEY_MAX 215
#define INET_WS_TEXT_MAX 254
#define INET_WS_ACCEPT_LENGTH 28 // Base64 of a 20-byte digest
#define INET_WS_ACCEPT_MIN 26    // shortest encoded digest accepted as success
// Output size INET_Base64Encode insists on for n input bytes (its needs are
// 4 * ceil(n / 3) + 1; the margin keeps the test simple and safe).
#define INET_BASE64_ENCODE_SIZE(n) ((int64_t)(n) * 4 / 3 + 5)

// SHA-1 state between Init and Final. Final clears it.
struct Sha1Context {
    uint32_t state[5];
    uint32_t count[2];                    // bits absorbed, low half first
    uint8_t buffer[INET_SHA1_BLOCK_SIZE]; // bytes of the block being filled
};


// Decodes the zero-terminated text at *src into *out, stopping before the
// first character of stops (null: none) or at the terminator: "+" gives a
// blank, "%" with up to two hex digits (either case) gives that byte, except
// that a value 0 or a "%" without digits writes nothing; everything else is
// copied. With N = end - *out bytes of room it writes at most N - 1
// characters and a terminator (N <= 0: nothing, 0 returned). Returns the
// source characters consumed (an escape counts with its digits); *src moves
// past them and *out to the terminator.
int INET_UrlDecode(const char **src, char **out, char *end, const char *stops);

// At "?" or "&": skips it, decodes the key up to the next INET_QUERY_STOPS
// character into key (at most key_size - 2 characters and the terminator),
// then, after "=", the value the same way into value (at most value_size - 2
// characters); no "=" gives an empty value. Characters of an over-long key or
// value are dropped up to their stop character, so *cursor always ends on the
// stop character (or terminator) that ended the pair. Returns 1 when a pair
// was read, 0 (nothing written, cursor unchanged) when *cursor is not on "?"
// or "&". key and value are terminated whenever their size is at least 1.
int INET_ReadQueryPair(const char **cursor, char *key, int key_size, char *value, int value_size);

// Copies the zero-terminated src to *out, writing blank, "\"#$%&+,/:;<=>?@[]^{|}",
// control bytes (below 20h and 7Fh) and every byte from 80h as "%" and two
// upper-case hex digits. Stops at the end of src, before a character of stops
// (null: none), or when fewer than four bytes of room remain, so it writes at
// most end - *out - 1 characters and the terminator (when room remains).
// Returns the source characters consumed; *out moves to the terminator.
int INET_UrlEncode(const char *src, char **out, char *end, const char *stops);

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of length bytes
// into out. Writes 4 * ceil(length / 3) characters and a terminator and
// returns the character count; writes nothing and returns 0 when size is
// below INET_BASE64_ENCODE_SIZE(length). An empty input gives "" (result 0).
int INET_Base64Encode(const void *data, int length, char *out, int size);

// Decodes length characters of text. Characters outside the alphabet and "="
// (line breaks, blanks) are skipped anywhere. Returns the bytes written, at
// most 3 per 4 counted characters minus the padding, then a terminator when
// room remains; writes at most size bytes. Returns 0 and writes nothing when
// the count of alphabet and "=" characters is 0 or not a multiple of 4, when
// "=" stands anywhere but as the last one or two characters of the final
// group, or when the result does not fit size.
int INET_Base64Decode(const char *text, int length, uint8_t *out, int size);

// SHA-1 of FIPS 180 over any number of Update calls of any length. Final
// writes the 20-byte digest (most significant byte of each word first) and
// clears the context; Update after Final needs a new Init.
void INET_Sha1Init(Sha1Context *ctx);
void INET_Sha1Update(Sha1Context *ctx, const void *data, size_t length);
void INET_Sha1Final(Sha1Context *ctx, uint8_t digest[INET_SHA1_DIGEST_SIZE]);

// Sec-WebSocket-Accept of a client key (RFC 6455): Base64 of the SHA-1 of the
// key (at most INET_WS_KEY_MAX characters) followed by the GUID. Writes the
// 28 characters and a terminator (29 bytes) into [out, end) and returns 1;
// returns 0 with out[0] = 0 (when out < end) if the window is too small.
int INET_WebSocketAccept(const char *key, char *out, char *end);

// Stores b at *cursor and advances, only when *cursor < end.
void INET_PutByte(uint8_t **cursor, uint8_t *end, uint8_t b);
// INET_PutByte for each of n bytes of data: at most end - *cursor bytes.
void INET_PutBytes(uint8_t **cursor, uint8_t *end, const void *data, int n);

// Self-test of Base64, SHA-1 and the accept key against stored results.
// Returns 1 when all pass, else the negative code of the first failure
// (-1..-16 Base64 encode/decode of a sentence and of 1-, 2- and 3-byte texts,
// -17 SHA-1, -18/-19 accept key). Any thread; run once at start-up.
int INET_Init();

