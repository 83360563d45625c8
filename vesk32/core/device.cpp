/*
 * Gives every transport two things built on its own overrides: a single descriptor to poll for
 * reading, and a write that blocks. The descriptor is an epoll set made on first request and then
 * kept. The write repeats tryWrite, sleeping in between on whatever that call put into its
 * WriteWait.
 */
#include "device.h"

#include "deadline.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <thread>

namespace vesk32 {

int Device::readHandle()
{
    if (readHandle_)
        return readHandle_.get();
    const ReadSources sources = readSources();
    if (sources.queue < 0)
        return -1;
    UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set)
        return -1;
    // Level-triggered: readable as long as either source is.
    for (const int source : {sources.queue, sources.device}) {
        if (source < 0)
            continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = source;
        if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, source, &event) != 0)
            return -1;
    }
    // Stored only once every source is in, so a failure above closes the partial set and a later
    // call starts again.
    readHandle_ = std::move(set);
    return readHandle_.get();
}

int32_t Device::write(const TModuleMessage &message, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        WriteWait wait;
        const int32_t result = tryWrite(message, wait);
        if (result != kWriteMustWait)
            return result;
        // Checked after the attempt, so even a zero timeout tries once.
        if (Clock::now() >= deadline)
            return VESK32_ERR_DEVICE;
        auto until = deadline;
        // With 1000 ms left and a pause of 10 ms, the next try comes after 10 ms at most.
        if (wait.pause)
            until = std::min(until, Clock::now() + *wait.pause);
        if (wait.fd >= 0)
            waitForEvents(wait.fd, wait.events, until);
        else
            std::this_thread::sleep_until(until);
    }
}

} // namespace vesk32
