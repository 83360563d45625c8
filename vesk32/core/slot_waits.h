// The waits on one slot's device that hold no turn of the slot (a read
// waiting for a message, a write waiting for room), and how a Close or
// Find of the slot ends them before it does anything slow, and before the
// device goes.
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
    // begin()'s answer when the slot's device is about to go: no wait.
    static constexpr int kEnding = -2;

    // Under the slot's turn: one more wait on the slot's device. The
    // descriptor that turns readable when the waits must end; kEnding when
    // a Close or Find of the slot has been called (the wait would only be
    // ended), -1 when no descriptor is free. Only a descriptor means that a
    // wait has begun. `device` tells the device it began on.
    int begin(uint64_t &device)
    {
        std::lock_guard lock(mutex_);
        if (ending_ > 0)
            return kEnding;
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

    // With or without the turn: whether the device a wait began on has
    // gone since, or is about to go.
    bool endedSince(uint64_t device)
    {
        std::lock_guard lock(mutex_);
        return device != device_;
    }

    // Before a Close or Find of the slot waits for its turn: every wait on
    // the device ends now, and none begins until endAll() has run.
    void announceEnd()
    {
        std::lock_guard lock(mutex_);
        ++device_;
        if (ending_++ == 0 && endSignal_) {
            // Cannot fail: the counter is 0 whenever no end is announced.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t signalled = ::write(endSignal_.get(), &one, sizeof one);
        }
    }

    // Under the slot's turn, after announceEnd() and before the device
    // goes: returns once no wait polls the device's descriptors any more.
    void endAll()
    {
        std::unique_lock lock(mutex_);
        allGone_.wait(lock, [&] { return waiting_ == 0; });
        if (--ending_ == 0 && endSignal_) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(endSignal_.get(), &count, sizeof count);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable allGone_;
    unsigned waiting_ = 0;
    unsigned ending_ = 0; // Closes and Finds announced and not yet past endAll()
    uint64_t device_ = 0; // counts the ends announced
    UniqueFd endSignal_;  // made for the first wait, kept while the library is; readable while ending_
};

} // namespace vesk32
