// A gateway that answers the set-up ("C", "O") of every connection, then
// reads nothing more and keeps sending bus frames, a few hundred a second,
// until the host has closed the connection (a send fails) or the gateway
// goes, also after the host has shut down its sending side: the frames are
// the bus's, not answers to anything the host sent. On 127.0.0.1, on a
// thread of its own.
#pragma once

#include "loopback.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class TalkingGateway {
public:
    TalkingGateway()
    {
        listener_ = boundLoopbackSocket(SOCK_STREAM);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (listener_ < 0 || stop_ < 0 || listen(listener_, 16) != 0)
            return;
        port_ = localPort(listener_);
        thread_ = std::thread([this] { run(); });
    }
    ~TalkingGateway()
    {
        const uint64_t one = 1;
        if (stop_ >= 0)
            [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
        if (thread_.joinable())
            thread_.join();
        for (const Connection &connection : connections_)
            close(connection.fd);
        if (listener_ >= 0)
            close(listener_);
        if (stop_ >= 0)
            close(stop_);
    }
    TalkingGateway(const TalkingGateway &) = delete;
    TalkingGateway &operator=(const TalkingGateway &) = delete;

    uint16_t port() const { return port_; }
    // Connections the host has closed.
    int connectionsEnded() const { return ended_; }

private:
    struct Connection {
        int fd;
        int answered = 0; // "C" and "O" get CR; then nothing is read
        bool ended = false;
    };

    void run()
    {
        for (;;) {
            std::vector<pollfd> watched{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Connection &connection : connections_)
                watched.push_back({connection.fd, static_cast<short>(connection.answered < 2 ? POLLIN : 0), 0});
            poll(watched.data(), watched.size(), 4);
            if (watched[0].revents != 0)
                return;
            if (watched[1].revents != 0) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    connections_.push_back({fd});
            }
            for (std::size_t i = 0; i < connections_.size(); ++i)
                serve(connections_[i], watched.size() > i + 2 ? watched[i + 2].revents : 0);
        }
    }

    void serve(Connection &connection, short events)
    {
        if (connection.ended)
            return;
        if (connection.answered < 2 && (events & POLLIN) != 0) {
            char byte = 0;
            // One byte at a time, so that nothing after the "O" is read.
            while (connection.answered < 2 && read(connection.fd, &byte, 1) == 1)
                if (byte == '\r' && send(connection.fd, "\r", 1, MSG_NOSIGNAL) == 1)
                    ++connection.answered;
            return;
        }
        if (connection.answered >= 2 && send(connection.fd, "t1232AABB\r", 10, MSG_NOSIGNAL | MSG_DONTWAIT) < 0
            && errno != EAGAIN && errno != EWOULDBLOCK) {
            connection.ended = true;
            ++ended_;
        }
    }

    int listener_ = -1;
    int stop_ = -1;
    uint16_t port_ = 0;
    std::vector<Connection> connections_;
    std::atomic<int> ended_{0};
    std::thread thread_;
};
