// A lock that serves its callers in the order they come.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vesk32 {

// A plain mutex lets a thread that calls again at once go before one that
// has long waited, so a Close could wait for any number of Finds another
// thread keeps starting; a ticket makes each caller wait only for those
// who came before it.
class TicketLock {
public:
    void lock()
    {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = nextTicket_++;
        if (ticket == serving_)
            return;
        ++waiting_;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        --waiting_;
    }

    void unlock()
    {
        std::lock_guard guard(mutex_);
        ++serving_;
        if (waiting_ > 0)
            turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
    unsigned waiting_ = 0;
};

} // namespace vesk32
