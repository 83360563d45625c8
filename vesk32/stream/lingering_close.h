// The end of a network connection that loses nothing the peer has not read
// yet. Closing a socket while the peer's answers are still arriving makes
// the kernel reset the connection, and the peer's kernel then drops what its
// program had not read: frames reported as sent would never reach the bus.
// So the sending side is shut down first, and the socket is read and its
// bytes dropped until the peer ends the connection too, or kLingerLimit
// passes; only then is it closed. That wait runs on a thread of the
// library's own, so that Close does not wait for it, and closing several
// slots takes no longer than closing one. The library's one owner of
// process-wide state holds the set, and a forked child gets a set of its
// own: the parent's sockets and the thread that minds them are not its
// business.
#pragma once

#include "clock.h"
#include "descriptor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk32 {

inline constexpr std::chrono::milliseconds kLingerLimit{1000};

// Never destroyed while its thread runs: its owner lives as long as the
// process (or, in a forked child, is left untouched).
class LingeringSockets {
public:
    LingeringSockets() = default;
    LingeringSockets(const LingeringSockets &) = delete;
    LingeringSockets &operator=(const LingeringSockets &) = delete;

    // Takes the socket, shuts down its sending side and closes it once the
    // peer has ended the connection or kLingerLimit has passed.
    void closeWhenPeerEnds(UniqueFd socket);

    // Waits until every socket handed over has been closed: at most about
    // kLingerLimit after the last one. For the end of the program or of the
    // library, whose code must not be unloaded under that thread.
    void await();

private:
    struct Entry {
        UniqueFd socket;
        Clock::time_point deadline;
    };

    std::thread startWithSignalsBlocked();
    void run();

    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Entry> entries_;
    bool running_ = false;
    std::thread thread_;
};

} // namespace vesk32
