// The reads that wait on one slot's device without holding the slot's turn,
// and how a Close or Find of the slot ends them before the device goes.
#pragma once

#include "descriptor.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vesk32 {

class SlotWaits {
public:
    // Under the slot's turn: one more read waits on the slot's device. The
    // descriptor that turns readable when the waits must end, or -1 when
    // none can be had (no descriptor free); then no wait has begun.
    int begin(uint64_t &device)
    {
        std::lock_guard lock(mutex_);
        if (!endSignal_)
            endSignal_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!endSignal_)
            return -1;
        ++waiting_;
        device = device_;
        return endSignal_.get();
    }

    // Without the turn: a wait that began is over.
    void end()
    {
        std::lock_guard lock(mutex_);
        if (--waiting_ == 0)
            allGone_.notify_all();
    }

    // Under the slot's turn: whether the device a wait began on has gone
    // since, closed or replaced.
    bool endedSince(uint64_t device)
    {
        std::lock_guard lock(mutex_);
        return device != device_;
    }

    // Under the slot's turn, before its device goes: ends every wait on it
    // and returns once none of them polls the device's descriptor any more.
    // No wait can begin meanwhile, as that needs the turn.
    void endAll()
    {
        std::unique_lock lock(mutex_);
        ++device_;
        if (waiting_ == 0)
            return;
        // Cannot fail: the counter is 0 whenever no Close is here.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t signalled = ::write(endSignal_.get(), &one, sizeof one);
        allGone_.wait(lock, [&] { return waiting_ == 0; });
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(endSignal_.get(), &count, sizeof count);
    }

private:
    std::mutex mutex_;
    std::condition_variable allGone_;
    unsigned waiting_ = 0;
    uint64_t device_ = 0; // counts the devices the slot has let go
    UniqueFd endSignal_;  // made for the first wait, kept while the library is
};

} // namespace vesk32
