// Waiting on a descriptor until a deadline, never past it.
#pragma once

#include "clock.h"

#include <cerrno>
#include <chrono>
#include <poll.h>

namespace vesk32 {

// What is left until the deadline, in whole milliseconds rounded up, as
// poll() takes it; 0 once it has passed.
inline int remainingMilliseconds(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on one descriptor; false when the deadline passed first.
inline bool waitForEvents(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace vesk32
