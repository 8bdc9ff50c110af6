// A test's end of a TCP connection on 127.0.0.1: a plain blocking socket with
// deadlines, collecting what the program sends and parsing it into messages.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "cwnet_test_util.h"

namespace cwnet_test {

inline bool WaitUntil(const std::function<bool()> &ok, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline sockaddr_in Loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A listening socket on a free loopback port.
struct TestListener {
    int fd = -1;
    int port = 0;
    TestListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = Loopback(0);
        if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && listen(fd, 4) == 0) {
            socklen_t len = sizeof sa;
            getsockname(fd, (sockaddr *)&sa, &len);
            port = ntohs(sa.sin_port);
        }
    }
    ~TestListener() { Close(); }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // The next connection within timeout_ms, or -1.
    int Accept(int timeout_ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

class TestPeer {
public:
    TestPeer() = default;
    explicit TestPeer(int fd) : fd_(fd) {}
    ~TestPeer() { Close(); }
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;

    // From 127.0.0.1, or from 127.0.0.<from> (the whole 127/8 is loopback).
    bool Connect(int port, int from = 1)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (from != 1) {
            sockaddr_in src = Loopback(0);
            src.sin_addr.s_addr = htonl((127u << 24) | (uint32_t)from);
            if (bind(fd_, (sockaddr *)&src, sizeof src) != 0)
                return false;
        }
        sockaddr_in sa = Loopback(port);
        return connect(fd_, (sockaddr *)&sa, sizeof sa) == 0;
    }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool Send(const Bytes &b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); }

    // Reads for at most timeout_ms; returns false when the program closed the
    // connection (all bytes up to then are kept).
    bool ReadFor(int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return true;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return true;
            uint8_t buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            in_.insert(in_.end(), buf, buf + n);
            used_ += Parse(Bytes(in_.begin() + (long)used_, in_.end()), &messages_);
        }
    }
    // Reads until a message satisfies ok (or the time runs out / the peer closes).
    const Message *WaitFor(const std::function<bool(const Message &)> &ok, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t seen = 0;
        for (;;) {
            for (; seen < messages_.size(); ++seen)
                if (ok(messages_[seen]))
                    return &messages_[seen];
            if (closed_ || std::chrono::steady_clock::now() > end)
                return nullptr;
            ReadFor(20);
        }
    }
    // True when the program closes the connection within timeout_ms.
    bool ClosedWithin(int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!closed_ && std::chrono::steady_clock::now() < end)
            ReadFor(20);
        return closed_;
    }
    size_t BytesReceived() const { return in_.size(); }
    const std::vector<Message> &Messages() const { return messages_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    Bytes in_;
    size_t used_ = 0;
    std::vector<Message> messages_;
};

inline std::function<bool(const Message &)> IsCmd(int cmd)
{
    return [cmd](const Message &m) { return m.cmd == cmd; };
}

// A keying message that carries transitions (the client also sends empty
// ones: "key still down", and once after its log-in).
inline std::function<bool(const Message &)> IsKeyingBytes()
{
    return [](const Message &m) { return m.cmd == CMD_KEYING && !m.payload.empty(); };
}

inline std::function<bool(const Message &)> IsPing(int type)
{
    return [type](const Message &m) { return m.cmd == CMD_PING && m.payload.size() == 16 && m.payload[0] == type; };
}

} // namespace cwnet_test
