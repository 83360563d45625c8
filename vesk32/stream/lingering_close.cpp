#include "lingering_close.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace vesk32 {
namespace {

// How soon a socket handed over is noticed while the thread waits on others.
constexpr std::chrono::milliseconds kPollStep{10};
// Reads of one socket in one round: a peer that never stops sending must
// not keep the thread from the others and from the time limit.
constexpr int kReadsPerRound = 16;

// Reads and drops what is there; true once the peer has ended the
// connection (end of stream, or an error: nothing more will come).
bool dropUntilEnd(int socket)
{
    char chunk[4096];
    for (int read = 0; read < kReadsPerRound; ++read) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
}

int millisecondsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

void LingeringSockets::closeWhenPeerEnds(UniqueFd socket)
{
    if (!socket)
        return;
    ::shutdown(socket.get(), SHUT_WR);
    std::unique_lock lock(mutex_);
    entries_.push_back({std::move(socket), Clock::now() + kLingerLimit});
    if (running_)
        return;
    if (thread_.joinable())
        thread_.join(); // it has ended its last round already
    running_ = true;
    try {
        thread_ = startWithSignalsBlocked();
    } catch (...) {
        // No thread to be had: this caller waits instead.
        lock.unlock();
        run();
    }
}

void LingeringSockets::await()
{
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, kLingerLimit + 50 * kPollStep, [this] { return !running_; });
    if (running_ || !thread_.joinable())
        return;
    std::thread ended = std::move(thread_);
    lock.unlock();
    ended.join();
}

// The program's signals are for its own threads, not this one.
std::thread LingeringSockets::startWithSignalsBlocked()
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    struct Restore {
        sigset_t *mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    return std::thread([this] { run(); });
}

void LingeringSockets::run()
{
    std::unique_lock lock(mutex_);
    while (!entries_.empty()) {
        std::vector<pollfd> waiting;
        auto wake = Clock::now() + kPollStep;
        for (const Entry &entry : entries_) {
            waiting.push_back({entry.socket.get(), POLLIN, 0});
            wake = std::min(wake, entry.deadline);
        }
        lock.unlock();
        ::poll(waiting.data(), waiting.size(), millisecondsUntil(wake));
        lock.lock();
        // Sockets added meanwhile stand after these and wait for the next round.
        const auto now = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if ((waiting[i].revents != 0 && dropUntilEnd(waiting[i].fd)) || now >= entries_[i].deadline)
                entries_[i].socket.reset();
        }
        std::erase_if(entries_, [](const Entry &entry) { return !entry.socket; });
    }
    running_ = false;
    finished_.notify_all();
}

} // namespace vesk32
