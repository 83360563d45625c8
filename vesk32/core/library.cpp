#include "library.h"

#include "cancellation.h"
#include "deadline.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <pthread.h>

namespace vesk32 {
namespace {

enum class Woken { Ready, TimedOut, Interrupted };

// One poll of up to three descriptors (-1 ones are skipped), cancellation
// let in as the caller has it. With `signals`, that mask is the thread's
// while it sleeps and no other time (ppoll): a signal held off since the
// wait's first look ends it too. No loop, so that a handled signal ends it.
Woken waitForAny(std::initializer_list<pollfd> wanted, Clock::duration left, const sigset_t *signals,
                 int cancelState)
{
    pollfd entries[3];
    nfds_t count = 0;
    for (const pollfd &entry : wanted)
        entries[count++] = entry;
    const auto nanoseconds = std::chrono::ceil<std::chrono::nanoseconds>(std::max(left, Clock::duration::zero()));
    const timespec timeout{static_cast<time_t>(nanoseconds.count() / 1'000'000'000),
                           static_cast<long>(nanoseconds.count() % 1'000'000'000)};
    int ready = 0;
    {
        const CancellationWindow window(cancelState);
        ready = ::ppoll(entries, count, &timeout, signals);
    }
    if (ready > 0)
        return Woken::Ready;
    return ready < 0 && errno == EINTR ? Woken::Interrupted : Woken::TimedOut;
}

// Every signal held off from the wait's first look on, so that one that
// comes before the wait sleeps still ends it; the wait lets them in as
// the caller had them.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &caller_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &caller_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

    const sigset_t *caller() const { return &caller_; }

private:
    sigset_t caller_;
};

// A wait that began (SlotWaits::begin) ends however the code leaves it, a
// cancellation's unwinding included.
class WaitGuard {
public:
    explicit WaitGuard(SlotWaits &waits) : waits_(waits) {}
    ~WaitGuard() { waits_.end(); }
    WaitGuard(const WaitGuard &) = delete;
    WaitGuard &operator=(const WaitGuard &) = delete;

private:
    SlotWaits &waits_;
};

// Under the slot's turn: one more wait on its device. OK with the end's
// descriptor and the device noted; NOT_OPEN when a Close or Find of the
// slot is on its way, DEVICE when no descriptor is free.
int32_t beginWait(SlotWaits &waits, std::optional<uint64_t> &waitedOn, int &endFd)
{
    uint64_t device = 0;
    endFd = waits.begin(device);
    if (endFd == SlotWaits::kEnding)
        return VESK32_ERR_NOT_OPEN;
    if (endFd < 0)
        return VESK32_ERR_DEVICE;
    waitedOn = device;
    return VESK32_OK;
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

int32_t Library::readWaiting(int32_t slot, TModuleMessage &message, ReceivedAt &at, std::chrono::milliseconds timeout,
                             int cancelState)
{
    Slot &entry = slots_[slot];
    if (timeout.count() <= 0)
        return use(slot, [&](Device &device) { return device.read(message, at); });
    const SignalsHeld signals;
    std::optional<uint64_t> waitedOn; // the device the last wait began on
    // Taken once a wait begins, outside the slot's turn: a message that is
    // there needs no clock (a system call where there is no vDSO), and each
    // wait needs one.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        ReadSources sources;
        int endFd = -1;
        {
            std::lock_guard lock(entry.turns);
            if (!entry.device || (waitedOn && entry.waits.endedSince(*waitedOn)))
                return VESK32_ERR_NOT_OPEN;
            const int32_t result = entry.device->read(message, at);
            if (result != VESK32_ERR_NO_MESSAGE)
                return result;
            sources = entry.device->readSources();
            if (sources.queue < 0)
                return VESK32_ERR_DEVICE;
            if (const int32_t begun = beginWait(entry.waits, waitedOn, endFd); begun != VESK32_OK)
                return begun;
        }
        Woken woken = Woken::TimedOut;
        {
            const WaitGuard guard(entry.waits);
            const auto now = Clock::now();
            if (!deadline)
                deadline = now + timeout;
            else if (now >= *deadline)
                return VESK32_ERR_NO_MESSAGE;
            woken = waitForAny({{sources.queue, POLLIN, 0}, {endFd, POLLIN, 0}, {sources.device, POLLIN, 0}},
                               *deadline - now, signals.caller(), cancelState);
        }
        // Ended by a Close or Find: at once, without the turn that call holds.
        if (entry.waits.endedSince(*waitedOn))
            return VESK32_ERR_NOT_OPEN;
        if (woken == Woken::Interrupted)
            return VESK32_ERR_NO_MESSAGE;
    }
}

int32_t Library::writeWaiting(int32_t slot, const TModuleMessage &message, std::chrono::milliseconds timeout,
                              int cancelState)
{
    Slot &entry = slots_[slot];
    std::optional<uint64_t> waitedOn;
    std::optional<Clock::time_point> deadline; // from the first try that found no room
    for (;;) {
        WriteWait wait;
        int endFd = -1;
        Clock::time_point now;
        {
            std::lock_guard lock(entry.turns);
            if (!entry.device || (waitedOn && entry.waits.endedSince(*waitedOn)))
                return VESK32_ERR_NOT_OPEN;
            const int32_t result = entry.device->tryWrite(message, wait);
            if (result != kWriteMustWait)
                return result;
            if (timeout.count() <= 0)
                return VESK32_ERR_TIMEOUT;
            now = Clock::now();
            if (!deadline)
                deadline = now + timeout;
            else if (now >= *deadline)
                return VESK32_ERR_TIMEOUT;
            if (const int32_t begun = beginWait(entry.waits, waitedOn, endFd); begun != VESK32_OK)
                return begun;
        }
        {
            const WaitGuard guard(entry.waits);
            Clock::duration left = *deadline - now;
            if (wait.pause)
                left = std::min<Clock::duration>(left, *wait.pause);
            waitForAny({{endFd, POLLIN, 0}, {wait.fd, wait.events, 0}}, left, nullptr, cancelState);
        }
        if (entry.waits.endedSince(*waitedOn))
            return VESK32_ERR_NOT_OPEN;
    }
}

int32_t Library::readHandle(int32_t slot)
{
    return use(slot, [](Device &device) {
        const int fd = device.readHandle();
        return fd >= 0 ? static_cast<int32_t>(fd) : VESK32_ERR_DEVICE;
    });
}

int32_t Library::lostCount(int32_t slot, uint64_t &lost)
{
    return use(slot, [&](Device &device) {
        lost = device.lostReported();
        return VESK32_OK;
    });
}

} // namespace vesk32
