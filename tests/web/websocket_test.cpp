// The WebSocket frame parser against RFC 6455: masked client frames in any
// split, control frames, and each protocol error with its close code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/websocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A client frame: masked unless told otherwise.
Bytes Frame(int first_byte, const Bytes &payload, bool masked = true, int force_len7 = -1)
{
    Bytes b{(uint8_t)first_byte};
    const size_t n = payload.size();
    const uint8_t m = masked ? 0x80 : 0;
    // A forced value picks the length form whatever the payload size, so a test can send a form
    // longer than needed: ten bytes with 127 get an eight-byte length.
    if (force_len7 >= 0) {
        b.push_back((uint8_t)(m | force_len7));
        if (force_len7 == 126) { b.push_back((uint8_t)(n >> 8)); b.push_back((uint8_t)n); }
        if (force_len7 == 127) for (int k = 7; k >= 0; --k) b.push_back((uint8_t)((uint64_t)n >> (8 * k)));
    } else if (n <= 125) {
        // The mask flag and the seven-bit length share this byte. Longer payloads put 126 or 127
        // here and the length after it, high byte first: 300 masked is FE 01 2C.
        b.push_back((uint8_t)(m | n));
    } else if (n <= 0xFFFF) {
        b.push_back((uint8_t)(m | 126));
        b.push_back((uint8_t)(n >> 8));
        b.push_back((uint8_t)n);
    } else {
        b.push_back((uint8_t)(m | 127));
        for (int k = 7; k >= 0; --k)
            b.push_back((uint8_t)((uint64_t)n >> (8 * k)));
    }
    // A fixed key keeps the frames the same on each run. It stands between the length and the
    // payload, and its index starts at 0 again for each frame.
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (masked)
        b.insert(b.end(), key, key + 4);
    for (size_t i = 0; i < n; ++i)
        b.push_back(masked ? (uint8_t)(payload[i] ^ key[i & 3]) : payload[i]);
    return b;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Events {
    std::string log; // "ping:hi pong: data:5 close:1000 error:1002"
    // Static so that it can be passed as a plain function; the context pointer brings the object
    // back. Events are joined in order of arrival, so one string comparison checks both their kind
    // and their sequence.
    static void On(void *ctx, int event, const uint8_t *payload, int length, int code)
    {
        std::string &l = ((Events *)ctx)->log;
        if (!l.empty())
            l += " ";
        switch (event) {
        case WS_EVENT_PING: l += "ping:" + std::string((const char *)payload, (size_t)length); break;
        case WS_EVENT_PONG: l += "pong:" + std::string((const char *)payload, (size_t)length); break;
        // Data is logged by length alone, since the table expects messages to be counted, not
        // delivered.
        case WS_EVENT_DATA: l += "data:" + std::to_string(length); break;
        case WS_EVENT_CLOSE: l += "close:" + std::to_string(code); break;
        case WS_EVENT_ERROR: l += "error:" + std::to_string(code); break;
        }
    }
};

// One parser lives through all pieces, so a frame header cut in two must be resumed. Feeding goes
// on after a close or an error, which makes any later event visible in the log. The piece size
// must be above 0, or the loop would not advance.
std::string Parse(const Bytes &in, size_t piece)
{
    WsParser p;
    WebSocket_Reset(&p);
    Events e;
    for (size_t i = 0; i < in.size(); i += piece)
        WebSocket_Feed(&p, in.data() + i, (int)std::min(piece, in.size() - i), Events::On, &e);
    return e.log;
}

TEST(WebSocket, FrameTable)
{
    // 0x88 is the final flag with opcode 8, and the payload is the code, high byte first: 0x03E8
    // is 1000.
    const Bytes close1000 = Frame(0x88, {0x03, 0xE8});
    const struct {
        const char *name;
        // In the first byte 0x80 marks the last fragment and the low four bits are the opcode, so
        // 0xC9 is a ping with a reserved bit set. Code 1005 is reported for an empty close but
        // refused when sent, as 0x03ED. The huge length arrives without payload, so it must be
        // refused from the header alone.
        Bytes in;
        const char *events;
    } rows[] = {
        {"ping answered with its payload", Frame(0x89, Text("hi")), "ping:hi"},
        {"pong", Frame(0x8A, {}), "pong:"},
        {"data message skipped", Frame(0x82, Bytes(300, 7)), "data:300"},
        {"fragments make one message", Cat({Frame(0x01, Text("ab")), Frame(0x89, Text("x")), Frame(0x80, Text("c"))}),
         "ping:x data:3"},
        {"close with a code", close1000, "close:1000"},
        {"close without a code", Frame(0x88, {}), "close:1005"},
        {"nothing after the close", Cat({close1000, Frame(0x89, Text("late"))}), "close:1000"},
        {"close in the middle of a message", Cat({Frame(0x02, Text("ab")), close1000}), "close:1000"},
        {"unmasked frame", Frame(0x89, Text("hi"), false), "error:1002"},
        {"reserved bits", Frame(0xC9, Text("hi")), "error:1002"},
        {"reserved opcode", Frame(0x83, Text("hi")), "error:1002"},
        {"reserved control opcode", Frame(0x8B, {}), "error:1002"},
        {"fragmented control frame", Frame(0x09, Text("hi")), "error:1002"},
        {"long control frame", Frame(0x89, Bytes(126, 1)), "error:1002"},
        {"continuation without a message", Frame(0x80, Text("a")), "error:1002"},
        {"new message inside one", Cat({Frame(0x01, Text("a")), Frame(0x81, Text("b"))}), "error:1002"},
        {"close of one byte", Frame(0x88, {0x03}), "error:1002"},
        {"close with an invalid code", Frame(0x88, {0x03, 0xED}), "error:1002"},
        {"oversize message", Frame(0x82, Bytes(WS_MESSAGE_MAX + 1, 0)), "error:1009"},
        {"oversize by fragments", Cat({Frame(0x02, Bytes(4000, 0)), Frame(0x80, Bytes(200, 0))}), "error:1009"},
        {"64-bit length", Frame(0x82, Bytes(10, 0), true, 127), "data:10"},
        {"huge announced length", Cat({Bytes{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}}), "error:1009"},
    };
    // Single bytes split each header field, three cut at uneven places, and 1000 delivers the
    // short rows in one call. The events must be the same for each split.
    for (const auto &r : rows)
        for (size_t piece : {size_t(1), size_t(3), size_t(1000)})
            EXPECT_EQ(Parse(r.in, piece), r.events) << r.name << ", pieces of " << piece;
}

TEST(WebSocket, ServerFrameHeaders)
{
    uint8_t h[WS_FRAME_HEADER_MAX];
    // 125 is the last length that fits the second byte. Server frames are not masked, so that byte
    // is the length itself without the 0x80 flag.
    EXPECT_EQ(WebSocket_FrameHeader(h, WS_OP_BINARY, 125), 2);
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], 125);
    EXPECT_EQ(WebSocket_FrameHeader(h, WS_OP_BINARY, 160), 4);
    EXPECT_EQ(h[1], 126);
    EXPECT_EQ((h[2] << 8) | h[3], 160);
    // 70000 does not fit 16 bits, so eight length bytes follow the first two. The value is
    // 0x011170, found in the last three bytes as 01, 11 and 70.
    EXPECT_EQ(WebSocket_FrameHeader(h, WS_OP_CLOSE, 70000), 10);
    EXPECT_EQ(h[0], 0x88);
    EXPECT_EQ(h[1], 127);
    EXPECT_EQ((h[7] << 16) | (h[8] << 8) | h[9], 70000);
}

} // namespace
