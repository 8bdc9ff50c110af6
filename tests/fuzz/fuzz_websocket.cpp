// Fuzz target for the WebSocket frame parser: the input is fed in pieces
// whose sizes come from its first byte. Invariants: nothing is read or
// written outside the buffers (ASan); control payloads reported are at most
// 125 bytes; exactly one close or error ends the stream and nothing is
// reported after it; a close or error code is one RFC 6455 allows.
#include <cstdint>
#include <cstring>

#include "web/websocket.h"

#include "fuzz_require.h"

struct State {
    int ended = 0;
};

static void On(void *ctx, int event, const uint8_t *payload, int length, int code)
{
    State *s = (State *)ctx;
    Require(!s->ended, "nothing is reported after the close");
    if (event == WS_EVENT_PING || event == WS_EVENT_PONG)
        Require(length >= 0 && length <= WS_CONTROL_MAX && (length == 0 || payload), "control payload within 125");
    if (event == WS_EVENT_DATA)
        Require(length >= 0 && length <= WS_MESSAGE_MAX, "data message within its limit");
    if (event == WS_EVENT_CLOSE) {
        s->ended = 1;
        Require(code == 1005 || (code >= 1000 && code <= 4999), "close code valid");
    }
    if (event == WS_EVENT_ERROR) {
        s->ended = 1;
        Require(code == WS_CLOSE_PROTOCOL || code == WS_CLOSE_TOO_BIG, "error code 1002 or 1009");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = (size_t)(data[0] % 17) + 1;
    WsParser p;
    WebSocket_Reset(&p);
    State s;
    for (size_t i = 1; i < size; i += piece) {
        const size_t n = piece < size - i ? piece : size - i;
        const int used = WebSocket_Feed(&p, data + i, (int)n, On, &s);
        Require(used >= 0 && (size_t)used <= n, "consumed within the block");
        Require(p.ended == s.ended, "the parser ends exactly when it reported the end");
    }
    return 0;
}
