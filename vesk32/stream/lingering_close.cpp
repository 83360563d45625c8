#include "lingering_close.h"

#include "background_thread.h"
#include "deadline.h"

#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vesk32 {
namespace {

// How often the sockets are looked at while nothing happens: their
// unacknowledged output is progress that wakes no poll(). Against the quiet
// limit of a second, a tenth is plenty.
constexpr std::chrono::milliseconds kLookInterval{100};
// Reads of one socket in one round: a peer that never stops sending must
// not keep the thread from the others and from the limits.
constexpr int kReadsPerRound = 16;

// Bytes the peer has not acknowledged yet; -1 when the kernel does not say.
int unacknowledgedBytes(int socket)
{
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

} // namespace

void LingeringSockets::closeWhenDone(UniqueFd socket, std::string unsent, AnswerJudge judge,
                                     std::shared_ptr<LingerEnd> end)
{
    if (!socket) {
        if (end)
            end->finish(false);
        return;
    }
    if (unsent.empty())
        ::shutdown(socket.get(), SHUT_WR);
    std::unique_lock lock(mutex_);
    // Beyond the bound, the thread is running and ends one by the rule.
    changed_.wait(lock, [this] { return entries_.size() < kMostLingering || !running_; });
    const auto now = Clock::now();
    entries_.push_back({std::move(socket), std::move(unsent), std::move(judge), std::move(end), now, now + kLingerCap});
    if (running_)
        return;
    if (thread_.joinable())
        thread_.join(); // it has ended its last round already
    running_ = true;
    try {
        thread_ = startWithSignalsBlocked([this] { run(); });
    } catch (...) {
        // No thread to be had: this caller waits instead.
        lock.unlock();
        run();
    }
}

void LingeringSockets::await()
{
    std::unique_lock lock(mutex_);
    // The rule ends every wait within the cap; this bound only keeps a
    // thread that died with the process's other threads from hanging it.
    changed_.wait_for(lock, kLingerCap + kLingerQuietLimit, [this] { return !running_; });
    if (running_ || !thread_.joinable())
        return;
    std::thread ended = std::move(thread_);
    lock.unlock();
    ended.join();
}

// One look at a connection: sends what is left, reads what came, and
// judges it by the rule.
LingeringSockets::Verdict LingeringSockets::follow(Entry &entry, short events, Clock::time_point now)
{
    const int socket = entry.socket.get();
    bool progress = false;
    if (!entry.unsent.empty() && (events & POLLOUT) != 0) {
        const ssize_t sent = ::send(socket, entry.unsent.data(), entry.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Verdict::Unproven;
        if (sent > 0) {
            progress = true;
            entry.unsent.erase(0, static_cast<std::size_t>(sent));
            if (entry.unsent.empty())
                ::shutdown(socket, SHUT_WR);
        }
    }
    char chunk[4096];
    for (int read = 0; read < kReadsPerRound && events != 0; ++read) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            const Heard heard =
                entry.judge ? entry.judge(std::string_view(chunk, static_cast<std::size_t>(got))) : Heard::Nothing;
            if (heard == Heard::Everything)
                return Verdict::Proven;
            progress = progress || heard == Heard::Answers;
            continue;
        }
        if (got == 0) // the peer's end: it read everything only if nothing is left for it
            return entry.unsent.empty() && unacknowledgedBytes(socket) == 0 ? Verdict::Proven : Verdict::Unproven;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        return Verdict::Unproven;
    }
    const int unacknowledged = unacknowledgedBytes(socket);
    if (unacknowledged >= 0 && unacknowledged < entry.unacknowledged)
        progress = true;
    entry.unacknowledged = unacknowledged;
    if (progress)
        entry.lastProgress = now;
    if (now - entry.lastProgress >= kLingerQuietLimit || now >= entry.cap)
        return Verdict::Unproven;
    return Verdict::Waiting;
}

void LingeringSockets::run()
{
    std::unique_lock lock(mutex_);
    while (!entries_.empty()) {
        std::vector<pollfd> waiting;
        for (const Entry &entry : entries_)
            waiting.push_back({entry.socket.get(), static_cast<short>(entry.unsent.empty() ? POLLIN : POLLIN | POLLOUT), 0});
        const auto wake = Clock::now() + kLookInterval;
        lock.unlock();
        ::poll(waiting.data(), waiting.size(), remainingMilliseconds(wake));
        lock.lock();
        // Sockets added meanwhile stand after these and wait for the next round.
        const auto now = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const Verdict verdict = follow(entries_[i], waiting[i].revents, now);
            if (verdict == Verdict::Waiting)
                continue;
            entries_[i].socket.reset();
            if (entries_[i].end)
                entries_[i].end->finish(verdict == Verdict::Proven);
        }
        if (std::erase_if(entries_, [](const Entry &entry) { return !entry.socket; }) > 0)
            changed_.notify_all();
    }
    running_ = false;
    changed_.notify_all();
}

} // namespace vesk32
