// The CwNet byte protocol between client and server over one TCP connection:
// framing (a header byte with the command code and the length form, 0, 1 or
// 2 little-endian length bytes, the payload), the incremental parser that
// keeps its state per connection between blocks, the execution of completed
// messages and the per-pass service step (login, keying out, pings, on-key
// announcements, audio, spectra).
//
// Everything here runs on the network thread that owns the connection and
// works on g_CwNet: its connection records, its one transmit area (filled for
// one connection at a time, then sent by the thread) and the rings it shares
// with the keyer thread (keying bytes) and the DSP thread (audio). Nothing
// allocates; every length is checked against its buffer and each kind of
// rejected input is logged once per connection.
#pragma once
#include <cstdint>

enum {
    CMD_RAW = 0,        // not a message: raw bytes (HTTP responses)
    CMD_LOGIN = 1,
    CMD_PING = 3,
    CMD_TEXT = 4,
    CMD_ONKEY = 5,
    CMD_EXTENSIONS = 6,  // client to server, 1 byte: the offered extensions it uses
    CMD_AUTH_CHALLENGE = 7, // server to client: a random nonce; the user must prove its secret
    CMD_AUTH_RESPONSE = 8,  // client to server: the proof (cwnet_auth.h)
    CMD_KEYING = 16,
    CMD_AUDIO = 17,
    CMD_KEYHOLD = 18,    // client to server, no payload: "key still down" (CWNET_EXT_KEYHOLD)
    CMD_RESERVED20 = 20, // accepted with any payload and ignored
    CMD_SPECTRUM = 21,
    CMD_RIG_STATE = 22,  // server to client, 17 bytes (16 without S-meter): the radio's state (CWNET_EXT_RIG, remote_rig.h)
    CMD_RIG_SET = 23,    // client to server, 10 bytes: a tune request (CWNET_EXT_RIG)
};

#define CWNET_HEADER_MASK 0xC0
#define CWNET_HEADER_SHORT 0x40     // one length byte: payload 1..255
#define CWNET_HEADER_LONG 0x80      // two length bytes: payload 256..65535
#define CWNET_COMMAND_MASK 0x3F
#define CWNET_MAX_MESSAGE_PAYLOAD 65535
#define CWNET_PING_SIZE 16
#define CWNET_PING_INTERVAL_MS 2000
#define CWNET_PING_MAX_RTT_US 2000000 // longer (or negative) round trips are not measured
#define CWNET_RTX_SPIKE_MS 150       // a ping this far above the smallest round trip was retransmitted
                                     // (TCP's retransmission time-out is 200 ms at least)
#define CWNET_AUDIO_MIN_SAMPLES 64    // a smaller audio block waits for the next pass
#define CWNET_AUDIO_MIN_ROOM 256      // transmit room needed before audio is considered
#define CWNET_SPECTRUM_HEADER 12
#define CWNET_SPECTRUM_MAX_BINS 1024
#define CWNET_LOGIN_ANSWER_SIZE 3
// Protocol extensions. The server offers them in byte 1 of its log-in answer
// (0 from a server that knows none); a client that got a non-zero offer
// answers once with CMD_EXTENSIONS and the offered bits it will use. Either
// side sends an extension's traffic only when it was offered and announced,
// so a peer that knows none of them sees nothing new.
#define CWNET_EXT_KEYHOLD 0x01           // the client says "key still down" while it holds a mark
#define CWNET_EXT_RIG 0x04               // the radio's state to the client, tune requests from it
#define CWNET_EXT_SERVER_OFFERS (CWNET_EXT_KEYHOLD | CWNET_EXT_RIG)
#define CWNET_EXT_CLIENT_USES (CWNET_EXT_KEYHOLD | CWNET_EXT_RIG)
#define CWNET_WELCOME_SIZE 160       // "Welcome <79 characters>. You may <46 characters>"
#define CWNET_LOGIN_TIMEOUT_MS 5000  // a binary peer that has not logged in by then is closed

// Parser states.
enum { CWNET_PARSE_HEADER = 0, CWNET_PARSE_LEN8 = 1, CWNET_PARSE_LEN_LO = 2, CWNET_PARSE_LEN_HI = 3,
       CWNET_PARSE_PAYLOAD = 4 };

// Free bytes in the transmit area.
int CwNet_TxRoom();
// Empties the transmit area.
void CwNet_TxClear();
// Appends a message header (and length bytes) and a zeroed payload of length
// bytes; returns the payload to fill, or null when it does not fit (nothing
// appended) or length is 0 (then only the header byte went in) or outside
// 0..65535. Command 0 appends the payload alone. Writes at most length + 3 bytes.
uint8_t *CwNet_AllocMessage(int command, int length);
// CMD_TEXT with the text and its terminator: 1, or 0 when it did not fit.
int CwNet_SendText(const char *text);
// CMD_ONKEY: connection 0's announced index, the name and its terminator.
int CwNet_SendOnKey(const char *name);

// Every received block of connection index (0..3): traffic stopwatch, HTTP
// detection, counters and logs, then byte by byte through the parser.
void CwNet_OnReceive(int index, const uint8_t *data, int length);
// Executes the completed message stored in the connection's parser.
void CwNet_Execute(int index);
// Once per pass for each open connection, before the transmit area is sent.
void CwNet_Service(int index);

// Resets a connection record to its state after accept: everything zero,
// parser at a header, no HTTP context. Owning network thread.
void CwNet_ClearConnection(int index);
// The login text of the client ("user,callsign" or "user"); returns its length.
int CwNet_BuildLoginText(const char *user, const char *callsign, char *out, int size);
// The welcome text of a login with these permissions.
void CwNet_BuildWelcomeText(const char *user, int permissions, char *out, int size);
// Extension bits of connection index: offered (server: what it offered;
// client: what the server offered) and in use (announced by the client).
int CwNet_ExtOffered(int index);
int CwNet_ExtUsed(int index);
// The latency rule of both ends: a larger measurement is taken at once, a
// smaller one pulls the value down by a tenth of the difference.
int CwNet_SmoothLatency(int latency_ms, int measured_ms);
