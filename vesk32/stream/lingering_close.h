// The end of a network connection that loses nothing the peer keeps
// reading. Closing a socket while the peer's answers are still arriving
// makes the kernel reset the connection, and the peer's kernel then drops
// what its program had not read: frames reported as sent would never reach
// the bus. So a connection handed over here is closed by the linger rule,
// which vesk32.h gives at Close and the code here follows: kLingerQuietLimit
// without progress, kLingerCap in all, progress and proof as the caller's
// AnswerJudge tells them.
// The wait runs on a thread of the library's own, so that Close does not
// wait for it. At most kMostLingering connections wait at once: a
// hand-over beyond that waits until one of them has ended, by the same
// rule, so that the caller's own descriptors are never used up by the
// library's leftovers. The library's one owner of process-wide state holds
// the set, and a forked child gets a set of its own: the parent's sockets
// and the thread that minds them are not its business.
#pragma once

#include "clock.h"
#include "descriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk32 {

inline constexpr std::chrono::milliseconds kLingerQuietLimit{1000};
inline constexpr std::chrono::seconds kLingerCap{60};
inline constexpr std::size_t kMostLingering = 64;

// What the peer's answers show: given each piece it sends after the
// hand-over, in order.
enum class Heard {
    Nothing,   // no answer in it: bus traffic, or nothing whole yet
    Answers,   // answers, so progress, but not yet the last one
    Everything // the peer has read everything sent to it
};
using AnswerJudge = std::function<Heard(std::string_view received)>;

// How one connection handed over ended, for a caller that waits for it.
class LingerEnd {
public:
    void finish(bool proven)
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        proven_ = proven;
        changed_.notify_all();
    }

    // True when the peer ended the connection or gave its proof.
    bool wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        return proven_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool proven_ = false;
};

// Never destroyed while its thread runs: its owner lives as long as the
// process (or, in a forked child, is left untouched).
class LingeringSockets {
public:
    LingeringSockets() = default;
    LingeringSockets(const LingeringSockets &) = delete;
    LingeringSockets &operator=(const LingeringSockets &) = delete;

    // Takes the socket and what is still to be sent on it (the rest of a
    // last command the socket had no room for). That is sent as the peer
    // takes it, the sending side is then shut down, and the socket is
    // closed by the rule above. Without a judge, nothing the peer sends is
    // an answer. `end`, when given, is told how it ended.
    void closeWhenDone(UniqueFd socket, std::string unsent = {}, AnswerJudge judge = nullptr,
                       std::shared_ptr<LingerEnd> end = nullptr);

    // Waits until every socket handed over has been closed, by the same
    // rule. For the end of the program or of the library, whose code must
    // not be unloaded under that thread.
    void await();

private:
    struct Entry {
        UniqueFd socket;
        std::string unsent;
        AnswerJudge judge;
        std::shared_ptr<LingerEnd> end;
        Clock::time_point lastProgress;
        Clock::time_point cap;
        int unacknowledged = -1; // SIOCOUTQ when last looked
    };
    enum class Verdict { Waiting, Proven, Unproven };

    static Verdict follow(Entry &entry, short events, Clock::time_point now);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable changed_; // an entry ended, or the thread did
    std::vector<Entry> entries_;
    bool running_ = false;
    std::thread thread_;
};

} // namespace vesk32
