// The messages a device has received and the tool has not read yet. Bounded,
// so that a tool that stops reading cannot make the library grow without
// end. A device that can hold its peer back takes only what fits; where
// frames arrive regardless (the simulated bus), what comes to a full queue
// is dropped and the loss is reported once, where it happened in the order.
//
// The queue is also the one read path of every queued device: what was
// received comes out first, then the overrun or the lost connection that
// came after it. A loss, once noted, is always handed out before anything
// queued after it.
//
// And it is the one readiness of its slot: an event counter (made for the
// first waiter, so that a queue no one waits on costs no descriptor) that is
// raised while a read would give something (a message, an overrun, the
// loss) and lowered the moment it would not; within one read, once at its
// end (Settling). Whatever thread moves frames into the queue, a waiter
// sees them.
#pragma once

#include "descriptor.h"
#include "vesk32.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace vesk32 {

// Messages a device holds before it reports an overrun.
inline constexpr std::size_t kReceiveQueueCapacity = 256;

// When a frame was received: nanoseconds since the epoch (CLOCK_REALTIME),
// as ReadMsgWait hands it out.
using ReceivedAt = uint64_t;

// The wall clock now, as a receive time; a vDSO call, no system call.
inline ReceivedAt receivedNow()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<ReceivedAt>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}

class ReceiveQueue {
public:
    // The descriptor that is readable exactly while the queue has something
    // for a read; -1 (with errno) when no descriptor is free. The same one
    // for the queue's life.
    int readinessFd()
    {
        if (!ready_) {
            ready_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            signalled_ = false;
            settle();
        }
        return ready_.get();
    }

    // Something for a read: a message, an overrun, or the loss.
    bool holdsSomething() const { return !empty() || state_ != Input::Open; }

    void push(const TModuleMessage &message, ReceivedAt at) { add({message, at, false, false, 0}); }

    // A frame whose identifier does not fit a record still takes its place
    // in the order of arrival, so the tool learns of it when it gets there.
    void pushIdOutOfRange(ReceivedAt at) { add({TModuleMessage{}, at, true, false, 0}); }

    // VESK32_OK, ID_OUT_OF_RANGE, OVERRUN, CONNECTION_LOST or NO_MESSAGE;
    // only OK writes into message and at. A waiting message always comes
    // out; OVERRUN comes once for each run of dropped frames, after the
    // messages kept from before it; CONNECTION_LOST once everything before
    // it is out, and from then on.
    int32_t pop(TModuleMessage &message, ReceivedAt &at)
    {
        if (overrunDue_) {
            overrunDue_ = false;
            lostReported_ += std::exchange(lostDue_, 0);
            settle();
            return VESK32_ERR_OVERRUN;
        }
        if (entries_.empty()) {
            settle();
            return state_ == Input::Ended ? VESK32_ERR_CONNECTION_LOST : VESK32_ERR_NO_MESSAGE;
        }
        const Entry entry = entries_.front();
        entries_.pop_front();
        overrunDue_ = entry.lossFollows;
        lostDue_ = entry.lostAfter;
        settle();
        if (entry.idOutOfRange)
            return VESK32_ERR_ID_OUT_OF_RANGE;
        message = entry.message;
        at = entry.at;
        return VESK32_OK;
    }

    // Frames the device itself had to drop before the next one pushed: the
    // loss is reported there, after the messages already queued. counted:
    // how many, where the device knows (0 where it does not).
    void noteLoss(uint64_t counted = 0)
    {
        if (entries_.empty()) {
            overrunDue_ = true;
            lostDue_ += counted;
        } else {
            entries_.back().lossFollows = true;
            entries_.back().lostAfter += counted;
        }
        settle();
    }

    // The messages lost in the overruns handed out so far, as far as they
    // were counted.
    uint64_t lostReported() const { return lostReported_; }

    // The connection is known to be lost, while its descriptor may still
    // hold what came before the loss: that is still taken, nothing is sent.
    void noteEnding()
    {
        if (state_ == Input::Open)
            state_ = Input::Ending;
        settle();
    }

    // Nothing more will be taken: CONNECTION_LOST comes after the queue.
    void noteEnded()
    {
        state_ = Input::Ended;
        settle();
    }

    // The connection is lost, whether or not all before it has been taken.
    bool ending() const { return state_ != Input::Open; }
    bool ended() const { return state_ == Input::Ended; }

    // Keeps the readiness where it stands while a read fills the queue and
    // takes from it, and settles it once at the end: only a net change costs
    // a system call, so a frame taken in and handed out by the same read
    // costs none. Settled before the read returns, and so before the slot's
    // turn is left: a waiter woken for something still finds it, and one
    // asleep is woken for whatever the read left. Only for a queue that one
    // thread at a time uses.
    class Settling {
    public:
        explicit Settling(ReceiveQueue &queue) : queue_(queue) { ++queue_.holds_; }
        ~Settling()
        {
            if (--queue_.holds_ == 0)
                queue_.settle();
        }
        Settling(const Settling &) = delete;
        Settling &operator=(const Settling &) = delete;

    private:
        ReceiveQueue &queue_;
    };

    bool empty() const { return entries_.empty() && !overrunDue_; }
    bool full() const { return entries_.size() >= kReceiveQueueCapacity; }
    std::size_t room() const { return full() ? 0 : kReceiveQueueCapacity - entries_.size(); }

private:
    enum class Input { Open, Ending, Ended };

    struct Entry {
        TModuleMessage message;
        ReceivedAt at;
        bool idOutOfRange;
        bool lossFollows; // frames were dropped right after this one
        uint64_t lostAfter = 0; // how many of them were counted
    };

    void add(const Entry &entry)
    {
        if (full()) {
            entries_.back().lossFollows = true;
            ++entries_.back().lostAfter;
            return;
        }
        entries_.push_back(entry);
        settle();
    }

    // Raises or lowers the counter to what the queue holds: one system call
    // for each change, none while it stays or a Settling holds it.
    void settle()
    {
        if (holds_ > 0 || !ready_ || signalled_ == holdsSomething())
            return;
        if (signalled_) {
            uint64_t count = 0;
            signalled_ = ::read(ready_.get(), &count, sizeof count) != sizeof count;
        } else {
            const uint64_t one = 1;
            signalled_ = ::write(ready_.get(), &one, sizeof one) == sizeof one;
        }
    }

    std::deque<Entry> entries_;
    bool overrunDue_ = false;
    uint64_t lostDue_ = 0;      // counted in the overrun due
    uint64_t lostReported_ = 0; // counted in the overruns handed out
    Input state_ = Input::Open;
    UniqueFd ready_;         // readable while signalled_
    bool signalled_ = false;
    int holds_ = 0; // Settlings under way
};

} // namespace vesk32
