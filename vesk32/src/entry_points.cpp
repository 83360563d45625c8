// The library's C entry points and the one object that owns its state.
// Every entry point checks its arguments, hands the work to the slot's
// Device and turns anything that goes wrong into a return code: no
// exception leaves the library.
#include "vesk32.h"

#include "bit_rates.h"
#include "device.h"
#include "fd_stream.h"
#include "lingering_close.h"
#include "names.h"
#include "serial_port.h"
#include "simulated_card.h"
#include "slcan_device.h"
#include "tcp_connect.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace vesk32 {
namespace {

// Bound on a whole Find: name lookup, connection and set-up dialogue.
constexpr std::chrono::seconds kFindTimeout{3};

// A lock that serves its callers in the order they come: a plain mutex lets
// a thread that calls again at once go before one that has long waited, so
// a Close could wait for any number of Finds another thread keeps starting.
class TicketLock {
public:
    void lock()
    {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = nextTicket_++;
        if (ticket == serving_)
            return;
        ++waiting_;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        --waiting_;
    }

    void unlock()
    {
        std::lock_guard guard(mutex_);
        ++serving_;
        if (waiting_ > 0)
            turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
    unsigned waiting_ = 0;
};

// Calls on one slot take turns, in the order they come; calls on different
// slots run side by side, so a Find that waits on a slow peer holds up only
// its own slot.
struct Slot {
    TicketLock turns;
    std::unique_ptr<Device> device;
};

// The library's whole state: the slots, and the bus that their simulated
// cards share. It is made on first use and never destroyed, so that no call
// ever finds it gone: not one from a static destructor of the program, nor
// one on another thread while the program ends. When the library is
// unloaded or the program ends, closeAllSlots() releases the devices, and
// the bus is still there for the cards that leave it.
//
// The slots belong to the process that opened them. A child it forks gets
// a state of its own, with no slot open, the moment it is born: the
// parent's devices, and their locks (perhaps held by a thread the child
// does not have), are left as they are, so that the child neither uses nor
// closes them, at its exit least of all.
class Library {
public:
    static Library &instance() { return *current(); }

    // Closes what the slot held, then keeps what open() gives, if anything.
    template <typename Open>
    int32_t find(int32_t slot, Open open)
    {
        Slot &entry = slots_[slot];
        std::lock_guard lock(entry.turns);
        entry.device.reset(); // the old device goes first, so that nothing is ever held twice
        OpenedDevice opened = open(Clock::now() + kFindTimeout);
        if (!opened.value)
            return opened.error;
        entry.device = std::move(*opened.value);
        return VESK32_OK;
    }

    template <typename Use>
    int32_t use(int32_t slot, Use use)
    {
        Slot &entry = slots_[slot];
        std::lock_guard lock(entry.turns);
        return entry.device ? use(*entry.device) : VESK32_ERR_NOT_OPEN;
    }

    void close(int32_t slot)
    {
        Slot &entry = slots_[slot];
        std::lock_guard lock(entry.turns);
        entry.device.reset();
    }

    SimulatedBus &bus() { return bus_; }

private:
    Library() = default;
    explicit Library(Library *inherited) : inherited_(inherited) {}

    static Library *&current()
    {
        static Library *library = [] {
            pthread_atfork(nullptr, nullptr, startAfreshInChild);
            return new Library;
        }();
        return library;
    }

    // Runs in a forked child, on its one thread, before fork() returns there.
    static void startAfreshInChild()
    {
        Library *&library = current();
        library = new Library(library);
        forgetLingeringSocketsAfterFork();
    }

    SimulatedBus bus_; // declared first: it must outlive every card in the slots
    std::array<Slot, VESK32_SLOT_COUNT> slots_;
    [[maybe_unused]] Library *inherited_ = nullptr; // the parent's, kept in reach and never touched
};

bool isSlot(int32_t slot)
{
    return slot >= 0 && slot < VESK32_SLOT_COUNT;
}

template <typename Body>
int32_t guarded(Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        return VESK32_ERR_DEVICE;
    }
}

bool isHostName(const char *host)
{
    return fitsNameLimit(host);
}

// Runs when the library is unloaded or the program ends, slots open or not.
// The network connections closed last are given their time to end, all at
// once, before the library's code may go.
__attribute__((destructor)) void closeAllSlots()
{
    for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot)
        guarded([slot] {
            Library::instance().close(slot);
            return VESK32_OK;
        });
    guarded([] {
        awaitLingeringSockets();
        return VESK32_OK;
    });
}

} // namespace

} // namespace vesk32

using namespace vesk32;

extern "C" {

int32_t FindISACard(int32_t slot, uint16_t base_address, int32_t bit_rate_kbit)
{
    return guarded([&] {
        if (!isSlot(slot) || !isStandardBitRate(bit_rate_kbit))
            return VESK32_ERR_INVALID_ARGUMENT;
        Library &library = Library::instance();
        return library.find(slot, [&](Clock::time_point) { return openSimulatedCard(library.bus(), base_address); });
    });
}

int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit)
{
    return guarded([&] {
        if (!isSlot(slot) || !driver_name || !isDeviceName(driver_name) || !isStandardBitRate(bit_rate_kbit))
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().find(slot, [&](Clock::time_point deadline) {
            return openSlcanDevice(openSerialPort(driver_name), standardBitRateIndex(bit_rate_kbit), deadline);
        });
    });
}

int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port)
{
    return guarded([&] {
        if (!isSlot(slot) || !host_name || !isHostName(host_name) || port == 0)
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().find(slot, [&](Clock::time_point deadline) {
            return openSlcanDevice(connectTcp(host_name, port, deadline), std::nullopt, deadline);
        });
    });
}

int32_t ReadMsg(int32_t slot, TModuleMessage *message)
{
    return guarded([&] {
        if (!isSlot(slot) || !message)
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().use(slot, [&](Device &device) { return device.read(*message); });
    });
}

int32_t WriteMsg(int32_t slot, const TModuleMessage *message)
{
    return guarded([&] {
        if (!isSlot(slot) || !message || message->Count > VESK32_MAX_DATA)
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().use(slot, [&](Device &device) { return device.write(*message); });
    });
}

int32_t Close(int32_t slot)
{
    return guarded([&] {
        if (!isSlot(slot))
            return VESK32_ERR_INVALID_ARGUMENT;
        Library::instance().close(slot);
        return VESK32_OK;
    });
}

uint16_t GetVersion(void)
{
    return VESK32_VERSION;
}

} // extern "C"
