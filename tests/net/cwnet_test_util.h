// Helpers shared by the network tests: message framing as a peer writes it,
// the message log as a list of lines, a clean network record per test.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "util/debuglog.h"
#include "util/utl.h"

namespace cwnet_test {

using Bytes = std::vector<uint8_t>;

// One message in the shortest form, as the protocol's sender writes it.
inline Bytes Frame(int cmd, const Bytes &payload)
{
    Bytes b;
    const size_t n = payload.size();
    if (n == 0) {
        b.push_back((uint8_t)cmd);
    } else if (n <= 255) {
        b.push_back((uint8_t)(0x40 | cmd));
        b.push_back((uint8_t)n);
    } else {
        b.push_back((uint8_t)(0x80 | cmd));
        b.push_back((uint8_t)(n & 0xFF));
        b.push_back((uint8_t)(n >> 8));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes Text0(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline void Put32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = (uint8_t)(v >> (8 * i));
}

inline uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline Bytes Ping(int type, int slot, uint32_t t0, uint32_t t1, uint32_t t2)
{
    Bytes p(16, 0);
    p[0] = (uint8_t)type;
    p[1] = (uint8_t)slot;
    Put32(&p, 4, t0);
    Put32(&p, 8, t1);
    Put32(&p, 12, t2);
    return p;
}

// A parsed message of a received stream.
struct Message {
    int cmd;
    Bytes payload;
};

// Splits a byte stream into complete messages; returns the bytes used.
inline size_t Parse(const Bytes &in, std::vector<Message> *out)
{
    size_t i = 0;
    while (i < in.size()) {
        const int h = in[i];
        size_t n = 0, head = 1;
        if ((h & 0xC0) == 0x40) {
            if (i + 2 > in.size())
                break;
            n = in[i + 1];
            head = 2;
        } else if ((h & 0xC0) == 0x80) {
            if (i + 3 > in.size())
                break;
            n = in[i + 1] | (in[i + 2] << 8);
            head = 3;
        }
        if (i + head + n > in.size())
            break;
        out->push_back({h & 0x3F, Bytes(in.begin() + (long)(i + head), in.begin() + (long)(i + head + n))});
        i += head + n;
    }
    return i;
}

inline std::vector<Message> TxMessages()
{
    std::vector<Message> m;
    Parse(Bytes(g_CwNet.tx_area, g_CwNet.tx_area + g_CwNet.tx_fill), &m);
    return m;
}

// Every message-log line written since the last call.
inline std::vector<std::string> TakeLog()
{
    std::vector<std::string> lines;
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags = 0;
    while (DebugLog_Take(text, &flags))
        lines.push_back(text);
    return lines;
}

inline int CountContaining(const std::vector<std::string> &lines, const std::string &what)
{
    int n = 0;
    for (const std::string &l : lines)
        if (l.find(what) != std::string::npos)
            ++n;
    return n;
}

// A stopwatch reading that shows ms milliseconds already.
inline Stopwatch StartedMsAgo(int ms)
{
    Stopwatch sw;
    Stopwatch_Start(&sw);
    return sw - (Stopwatch)ms * (UTL_COUNTER_FREQUENCY / 1000);
}

inline void SetText(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src);
}

// Network stopped, record and keying rings cleared, default settings.
inline void ResetNetwork()
{
    CwNet_Stop();
    CwNet_Init();
    KeyingStream_Clear();
    NetSettings &n = g_NetSettings;
    n.Functionality = NET_OFF;
    n.DiagnosticFlags = 0;
    SetText(n.RemoteServerIP, sizeof n.RemoteServerIP, "127.0.0.1:7355");
    SetText(n.UserName, sizeof n.UserName, "Redozo");
    SetText(n.Callsign, sizeof n.Callsign, "DL1ABC");
    n.ListeningPort = 0;
    SetText(n.AcceptUsers, sizeof n.AcceptUsers, "Max:0,Redozo:7");
    n.HttpOptions = 3;
    n.Latency_ms = 250;
    n.ListenAddress[0] = n.LoginSecret[0] = n.UserSecrets[0] = '\0';
    TakeLog();
}

} // namespace cwnet_test
