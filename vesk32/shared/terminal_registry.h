// The serial terminals this process holds, so that two slots never open
// the same one (opening a terminal raises its modem lines). Process-wide:
// each process has one, in its SharedState.
#pragma once

#include <algorithm>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace vesk32 {

class TerminalRegistry {
public:
    // False when the terminal is held already.
    bool claim(dev_t device)
    {
        const std::lock_guard lock(mutex_);
        if (std::find(held_.begin(), held_.end(), device) != held_.end())
            return false;
        held_.push_back(device);
        return true;
    }

    void release(dev_t device)
    {
        const std::lock_guard lock(mutex_);
        std::erase(held_, device);
    }

private:
    std::mutex mutex_;
    std::vector<dev_t> held_;
};

} // namespace vesk32
