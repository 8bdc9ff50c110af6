// WebSocket framing (RFC 6455), server side: the incremental parser of the
// frames a browser sends (always masked) and the header of the frames the
// server sends (never masked). The parser keeps its state between blocks,
// so a frame may arrive in any number of pieces; it reports control frames
// (ping, pong, close) through a callback, drops data messages (a listener
// has nothing to say), and ends the connection with the close code RFC 6455
// asks for on a protocol error: an unmasked frame, reserved bits or opcodes,
// a fragmented or over-long control frame, a continuation without a
// message, a new message inside one, a close frame of one byte or with an
// invalid code (1002), a message beyond WS_MESSAGE_MAX bytes (1009).
//
// Plain functions on the caller's record; no allocation, no shared state.
#pragma once
#include <cstdint>

#define WS_CONTROL_MAX 125      // control frame payloads (RFC 6455 5.5)
#define WS_MESSAGE_MAX 4096     // longest data message a client may send us
#define WS_FRAME_HEADER_MAX 10  // server frame header: 2, 4 or 10 bytes (unmasked)

enum { WS_OP_CONTINUATION = 0x0, WS_OP_TEXT = 0x1, WS_OP_BINARY = 0x2, WS_OP_CLOSE = 0x8, WS_OP_PING = 0x9,
       WS_OP_PONG = 0xA };
enum { WS_CLOSE_NORMAL = 1000, WS_CLOSE_PROTOCOL = 1002, WS_CLOSE_TOO_BIG = 1009 };
enum { WS_EVENT_PING = 1, WS_EVENT_PONG = 2, WS_EVENT_CLOSE = 3, WS_EVENT_ERROR = 4, WS_EVENT_DATA = 5 };

struct WsParser {
    uint8_t head[14];           // header bytes of the frame being read
    int head_len;
    int in_payload;             // the header is complete, payload bytes follow
    int opcode, fin;
    uint8_t mask[4];
    uint64_t payload_len, payload_done;
    int in_message;             // a fragmented data message is open
    uint64_t message_len;
    uint8_t control[WS_CONTROL_MAX];
    int ended;                  // a close or an error was reported: nothing more is parsed
};

// Called per complete control frame (payload unmasked), per complete data
// message (payload null, its length), and once for the close or error that
// ends the stream (code: the peer's close code, 1005 when it gave none, or
// the code to close with after an error).
typedef void (*WsEventFn)(void *context, int event, const uint8_t *payload, int length, int code);

void WebSocket_Reset(WsParser *p);
// Parses length bytes; returns the bytes taken (all, unless the stream ended
// in them).
int WebSocket_Feed(WsParser *p, const uint8_t *data, int length, WsEventFn fn, void *context);
// Writes the header of an unmasked final frame with this opcode and payload
// length into out (WS_FRAME_HEADER_MAX bytes); returns its length.
int WebSocket_FrameHeader(uint8_t *out, int opcode, uint64_t length);
