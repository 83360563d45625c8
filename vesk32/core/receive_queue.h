// The messages a device has received and the tool has not read yet. Bounded,
// so that a tool that stops reading cannot make the library grow without
// end. A device that can hold its peer back takes only what fits; where
// frames arrive regardless (the simulated bus), what comes to a full queue
// is dropped and the loss is reported once, where it happened in the order.
#pragma once

#include "vesk32.h"

#include <cstddef>
#include <deque>

namespace vesk32 {

// Messages a device holds before it reports an overrun.
inline constexpr std::size_t kReceiveQueueCapacity = 256;

class ReceiveQueue {
public:
    void push(const TModuleMessage &message) { add({message, false, false}); }

    // A frame whose identifier does not fit a record still takes its place
    // in the order of arrival, so the tool learns of it when it gets there.
    void pushIdOutOfRange() { add({TModuleMessage{}, true, false}); }

    // VESK32_OK, ID_OUT_OF_RANGE, OVERRUN or NO_MESSAGE; only OK writes into
    // message. A waiting message always comes out; OVERRUN comes once for
    // each run of dropped frames, after the messages kept from before it.
    int32_t pop(TModuleMessage &message)
    {
        if (overrunDue_) {
            overrunDue_ = false;
            return VESK32_ERR_OVERRUN;
        }
        if (entries_.empty())
            return VESK32_ERR_NO_MESSAGE;
        const Entry entry = entries_.front();
        entries_.pop_front();
        overrunDue_ = entry.lossFollows;
        if (entry.idOutOfRange)
            return VESK32_ERR_ID_OUT_OF_RANGE;
        message = entry.message;
        return VESK32_OK;
    }

    // Frames the device itself had to drop before the next one pushed: the
    // loss is reported there, after the messages already queued.
    void noteLoss()
    {
        if (entries_.empty())
            overrunDue_ = true;
        else
            entries_.back().lossFollows = true;
    }

    bool empty() const { return entries_.empty() && !overrunDue_; }
    bool full() const { return entries_.size() >= kReceiveQueueCapacity; }
    std::size_t room() const { return full() ? 0 : kReceiveQueueCapacity - entries_.size(); }

private:
    struct Entry {
        TModuleMessage message;
        bool idOutOfRange;
        bool lossFollows; // frames were dropped right after this one
    };

    void add(const Entry &entry)
    {
        if (full()) {
            entries_.back().lossFollows = true;
            return;
        }
        entries_.push_back(entry);
    }

    std::deque<Entry> entries_;
    bool overrunDue_ = false;
};

} // namespace vesk32
