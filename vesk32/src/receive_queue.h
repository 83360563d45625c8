// The messages a device has received and the tool has not read yet. Bounded,
// so that a tool that stops reading cannot make the library grow without
// end: what arrives on a full queue is dropped and the loss is reported once.
#pragma once

#include "vesk32.h"

#include <cstddef>
#include <deque>

namespace vesk32 {

// Messages a device holds before it reports an overrun.
inline constexpr std::size_t kReceiveQueueCapacity = 256;

class ReceiveQueue {
public:
    void push(const TModuleMessage &message) { add({message, false}); }

    // A frame whose identifier does not fit a record still takes its place
    // in the order of arrival, so the tool learns of it when it gets there.
    void pushIdOutOfRange() { add({TModuleMessage{}, true}); }

    // VESK32_OK, OVERRUN (once per loss, before the older messages kept),
    // ID_OUT_OF_RANGE or NO_MESSAGE; only OK writes into message.
    int32_t pop(TModuleMessage &message)
    {
        if (overrun_) {
            overrun_ = false;
            return VESK32_ERR_OVERRUN;
        }
        if (entries_.empty())
            return VESK32_ERR_NO_MESSAGE;
        const Entry entry = entries_.front();
        entries_.pop_front();
        if (entry.idOutOfRange)
            return VESK32_ERR_ID_OUT_OF_RANGE;
        message = entry.message;
        return VESK32_OK;
    }

    bool empty() const { return entries_.empty() && !overrun_; }

private:
    struct Entry {
        TModuleMessage message;
        bool idOutOfRange;
    };

    void add(const Entry &entry)
    {
        if (entries_.size() >= kReceiveQueueCapacity) {
            overrun_ = true;
            return;
        }
        entries_.push_back(entry);
    }

    std::deque<Entry> entries_;
    bool overrun_ = false;
};

} // namespace vesk32
