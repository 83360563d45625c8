#include "library.h"

#include "deadline.h"

#include <cerrno>
#include <optional>
#include <poll.h>
#include <pthread.h>

namespace vesk32 {
namespace {

enum class Woken { Ready, TimedOut, Interrupted };

// One poll: no loop, so that a handled signal ends the wait.
Woken waitForEither(int first, int second, Clock::duration left)
{
    pollfd entries[] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left);
    const int ready = ::poll(entries, 2, static_cast<int>(milliseconds.count()));
    if (ready > 0)
        return Woken::Ready;
    return ready < 0 && errno == EINTR ? Woken::Interrupted : Woken::TimedOut;
}

} // namespace

Library &Library::instance()
{
    return *current();
}

Library *&Library::current()
{
    static Library *library = [] {
        pthread_atfork(nullptr, nullptr, startAfreshInChild);
        return new Library;
    }();
    return library;
}

// Runs in a forked child, on its one thread, before fork() returns there.
// It allocates: POSIX promises only async-signal-safe calls in the child of
// a threaded process, but glibc's fork leaves malloc usable there.
void Library::startAfreshInChild()
{
    Library *&library = current();
    library = new Library(library);
}

int32_t Library::readWaiting(int32_t slot, TModuleMessage &message, ReceivedAt &at, std::chrono::milliseconds timeout)
{
    Slot &entry = slots_[slot];
    std::optional<uint64_t> waitedOn; // the device the last wait began on
    // Taken once a wait begins, outside the slot's turn: a message that is
    // there, or a read that does not wait, needs no clock (a system call
    // where there is no vDSO), and each wait needs one.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        int deviceFd = -1;
        int endFd = -1;
        {
            std::lock_guard lock(entry.turns);
            if (!entry.device || (waitedOn && entry.waits.endedSince(*waitedOn)))
                return VESK32_ERR_NOT_OPEN;
            const int32_t result = entry.device->read(message, at);
            if (result != VESK32_ERR_NO_MESSAGE || timeout.count() <= 0)
                return result;
            deviceFd = entry.device->readinessFd();
            uint64_t device = 0;
            if (deviceFd < 0 || (endFd = entry.waits.begin(device)) < 0)
                return VESK32_ERR_DEVICE;
            waitedOn = device;
        }
        const auto now = Clock::now();
        if (!deadline) {
            deadline = now + timeout;
        } else if (now >= *deadline) {
            entry.waits.end();
            return VESK32_ERR_NO_MESSAGE;
        }
        const Woken woken = waitForEither(deviceFd, endFd, *deadline - now);
        entry.waits.end();
        if (woken == Woken::Interrupted)
            return VESK32_ERR_NO_MESSAGE;
    }
}

} // namespace vesk32
