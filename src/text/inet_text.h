// The byte and text codecs that the network and the web server share, kept
// below both: the one-line hexadecimal dump of traffic lines and blacklist
// texts, and the masking of a query value (a password) in text that goes to
// a log or a dump. Part of the INET helpers (web/inet.h holds the rest).
//
// No state: every function works only on the caller's buffers, writes into a
// caller-supplied window and never past it, never allocates and never locks;
// any thread calls them at any time.
#pragma once
#include <cstdint>

// The dump takes another byte only while more than this room is left before
// its last usable byte, so the widest item (three characters: "<" and two
// digits, or ">" and "\r"), the closing ">" and ".." always fit behind it.
#define INET_HEXDUMP_RESERVE 8
// Traffic log lines dump into windows of this size ("RX%d %s", "TX%d %s").
#define INET_HEXDUMP_TRAFFIC_SIZE 500
// Stop characters of a query key or value: the next pair, the value, the end
// of the target and the blank before "HTTP/1.1", line ends, and the "+" that
// ends a user name (a blank in a name is sent as %20).
#define INET_QUERY_STOPS "?&= :;#+\r\n"
// A masked query value ends here: the next pair, the blank before
// "HTTP/1.1", a line end or a fragment. The parser ends a value earlier (at
// "+" or ":", say), but the characters behind such a stop still belong to
// what the user typed as the value, so they are left out of a log as well.
#define INET_MASK_VALUE_STOPS "& \r\n#"

// One-line dump of length bytes of data into out[0..size-1]: "[%04X] " with
// the length in upper-case hexadecimal, then bytes 20h..7Fh as they are, CR
// and LF as the two characters "\r" / "\n", every other byte inside one
// "<...>" run as two upper-case hex digits per byte. Bytes are taken while
// more than INET_HEXDUMP_RESERVE bytes of room remain before out + size - 1;
// a dump that leaves bytes out ends with "..". Writes at most size - 1
// characters and the terminator (nothing when size <= 0). A null data or a
// negative length counts as no data.
void INET_HexDump(char *out, int size, const void *data, int length);

// Longest query key compared by INET_MaskQueryValue (the web server's limit).
#define INET_QUERY_KEY_MAX 38
// Copies length bytes of text into out (at most size bytes) with the value
// of every query key called name left out: after each "?" or "&" the key is
// decoded as the query parser decodes it, and for that key the "=" stays and
// the characters up to the next INET_MASK_VALUE_STOPS character are dropped. Used
// so that passwords never reach a log line or a dump. Returns the length.
int INET_MaskQueryValue(const uint8_t *text, int length, uint8_t *out, int size, const char *name);
