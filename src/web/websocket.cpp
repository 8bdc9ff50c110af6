// WebSocket frame parser and frame headers; see websocket.h.
#include "web/websocket.h"

#include <cstring>

// Turns the byte stream of a browser into frame events and builds the headers of outgoing frames.
// WebSocket_Feed collects a header byte by byte, HeaderDone checks it, the payload is consumed,
// and FrameDone reports the frame. All progress lives in WsParser, so a later call resumes at the
// exact byte where the last one stopped. HeaderDone and FrameDone return 0 once the stream has
// ended, and the feeding loop then stops. WebSocket_Reset has to run before the first block and
// before a record is used again.
#define WS_NO_STATUS 1005 // a close frame without a code

void WebSocket_Reset(WsParser *p) { memset(p, 0, sizeof *p); }

// ended is set before the callback runs, so a callback that looks at the parser already finds it
// closed. The 0 goes straight up through the callers as "stop".
static int End(WsParser *p, WsEventFn fn, void *ctx, int event, int code)
{
    p->ended = 1;
    if (fn)
        fn(ctx, event, nullptr, 0, code);
    return 0;
}

static int ValidCloseCode(int c)
{
    // 1005 is refused here, so a peer cannot send the value that stands for "no code given".
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

// The header is complete: check it. 1 to go on, 0 when the stream ended.
static int HeaderDone(WsParser *p, WsEventFn fn, void *ctx)
{
    const uint8_t b0 = p->head[0], b1 = p->head[1];
    p->fin = (b0 & 0x80) != 0;
    p->opcode = b0 & 0x0F;
    if (b0 & 0x70)
        return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL); // reserved bits without an extension
    if (!(b1 & 0x80))
        return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL); // a client must mask
    // Control frames may come between the fragments of a data message, so they must leave
    // in_message and message_len alone.
    const int control = p->opcode >= 0x8;
    switch (p->opcode) {
    case WS_OP_CONTINUATION:
        if (!p->in_message)
            return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL);
        break;
    case WS_OP_TEXT: case WS_OP_BINARY:
        if (p->in_message)
            return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL);
        p->message_len = 0;
        break;
    case WS_OP_CLOSE: case WS_OP_PING: case WS_OP_PONG: break;
    default: return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL);
    }
    // The length limit also keeps the payload inside control[], which WebSocket_Feed fills without
    // a check of its own.
    if (control && (!p->fin || p->payload_len > WS_CONTROL_MAX))
        return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL);
    if (!control) {
        // payload_len is tested alone first because the 64-bit sum could wrap: 10 + (2^64 - 5)
        // gives 5. With 4000 bytes already collected, a fragment of 96 passes and one of 97 does
        // not.
        if (p->payload_len > WS_MESSAGE_MAX || p->message_len + p->payload_len > WS_MESSAGE_MAX)
            return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_TOO_BIG);
        p->in_message = !p->fin;
    }
    p->payload_done = 0;
    return 1;
}

// The frame's payload is complete.
static int FrameDone(WsParser *p, WsEventFn fn, void *ctx)
{
    const int n = (int)p->payload_len;
    p->head_len = 0;
    switch (p->opcode) {
    case WS_OP_PING:
        if (fn)
            fn(ctx, WS_EVENT_PING, p->control, n, 0);
        return 1;
    case WS_OP_PONG:
        if (fn)
            fn(ctx, WS_EVENT_PONG, p->control, n, 0);
        return 1;
    case WS_OP_CLOSE: {
        if (n == 1)
            return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL);
        int code = WS_NO_STATUS;
        if (n >= 2) {
            // High byte first: 0x03 0xE8 gives 1000. The event's payload still starts with these
            // two bytes.
            code = (p->control[0] << 8) | p->control[1];
            if (!ValidCloseCode(code))
                return End(p, fn, ctx, WS_EVENT_ERROR, WS_CLOSE_PROTOCOL);
        }
        p->ended = 1;
        if (fn)
            fn(ctx, WS_EVENT_CLOSE, p->control, n, code);
        return 0;
    }
    default:
        p->message_len += p->payload_len;
        if (p->fin && fn)
            fn(ctx, WS_EVENT_DATA, nullptr, (int)p->message_len, 0);
        if (p->fin)
            p->message_len = 0;
        return 1;
    }
}

int WebSocket_Feed(WsParser *p, const uint8_t *data, int length, WsEventFn fn, void *ctx)
{
    int i = 0;
    while (i < length && !p->ended) {
        if (!p->in_payload) {
            // The header: 2 bytes, the extended length (0, 2 or 8 bytes), the mask.
            p->head[p->head_len++] = data[i++];
            if (p->head_len < 2)
                continue;
            if (!(p->head[1] & 0x80)) {
                HeaderDone(p, fn, ctx); // unmasked: ends the stream at once
                return i;
            }
            const int l7 = p->head[1] & 0x7F;
            // Without extension this is 6 bytes, with l7 = 126 it is 8, and with 127 it is 14, the
            // size of head[].
            const int full = 2 + (l7 == 126 ? 2 : (l7 == 127 ? 8 : 0)) + 4;
            if (p->head_len < full)
                continue;
            uint64_t len = (uint64_t)l7;
            if (l7 == 126) {
                len = ((uint64_t)p->head[2] << 8) | p->head[3];
            } else if (l7 == 127) {
                len = 0;
                for (int k = 0; k < 8; ++k)
                    len = (len << 8) | p->head[2 + k];
            }
            memcpy(p->mask, p->head + full - 4, 4);
            p->payload_len = len;
            if (!HeaderDone(p, fn, ctx))
                return i;
            p->in_payload = 1;
            // An empty frame has to finish here. The payload branch runs only when another byte
            // arrives, so an empty ping at the end of a block would wait unanswered.
            if (p->payload_len == 0) {
                p->in_payload = 0;
                if (!FrameDone(p, fn, ctx))
                    return i;
            }
            continue;
        }
        // Payload: control payloads are kept (unmasked), data is skipped.
        const uint64_t left = p->payload_len - p->payload_done;
        const int take = left < (uint64_t)(length - i) ? (int)left : length - i;
        if (p->opcode >= 0x8)
            for (int k = 0; k < take; ++k) {
                // The mask index follows the position in the payload, not in the block: if one
                // block ended after 5 payload bytes, the next one goes on with mask[1].
                const uint64_t at = p->payload_done + (uint64_t)k;
                p->control[at] = data[i + k] ^ p->mask[at & 3];
            }
        p->payload_done += (uint64_t)take;
        i += take;
        if (p->payload_done == p->payload_len) {
            p->in_payload = 0;
            if (!FrameDone(p, fn, ctx))
                return i;
        }
    }
    return i;
}

int WebSocket_FrameHeader(uint8_t *out, int opcode, uint64_t length)
{
    out[0] = (uint8_t)(0x80 | (opcode & 0x0F));
    if (length <= 125) {
        out[1] = (uint8_t)length;
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = (uint8_t)(length >> 8);
        out[3] = (uint8_t)length;
        return 4;
    }
    out[1] = 127;
    // Highest byte first: 65536 is written as 0 0 0 0 0 1 0 0.
    for (int k = 0; k < 8; ++k)
        out[2 + k] = (uint8_t)(length >> (56 - 8 * k));
    return 10;
}
