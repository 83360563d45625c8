// The library's C entry points. Every entry point checks its arguments,
// hands the work to the slot's Device and turns anything that goes wrong
// into a return code: no exception leaves the library.
#include "vesk32.h"

#include "bit_rates.h"
#include "bus_limits.h"
#include "cancellation.h"
#include "library.h"
#include "registry.h"

#include <cxxabi.h>
#include <type_traits>

namespace vesk32 {
namespace {

bool isSlot(int32_t slot)
{
    return slot >= 0 && slot < VESK32_SLOT_COUNT;
}

// Cancellation is held off for the whole call but in its waits
// (cancellation.h); a cancel acted on in a wait unwinds through here to
// the caller, as the thread's end must. That unwind carries no object, so
// the handler that lets it through binds its reference to none, which the
// undefined-behaviour sanitizer's null check would take for a fault.
template <typename Body>
__attribute__((no_sanitize("null"))) int32_t guarded(Body body)
{
    const CancellationHeld held;
    try {
        if constexpr (std::is_invocable_v<Body, const CancellationHeld &>)
            return body(held);
        else
            return body();
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return VESK32_ERR_DEVICE;
    }
}

bool isWaitTime(int32_t timeoutMs)
{
    return timeoutMs >= 0 && timeoutMs <= VESK32_MAX_WAIT_MS;
}

// What every name must be, whatever transport takes it; each transport
// judges the rest.
bool isName(const char *name)
{
    return name && fitsNameLimit(name);
}

// ReadMsg is ReadMsgWait that does not wait and leaves out the time.
int32_t readMessage(int32_t slot, TModuleMessage *message, int32_t timeoutMs, uint64_t *receivedNs)
{
    return guarded([&](const CancellationHeld &held) {
        if (!isSlot(slot) || !message || !isWaitTime(timeoutMs))
            return VESK32_ERR_INVALID_ARGUMENT;
        ReceivedAt at = 0;
        const int32_t result = Library::instance().readWaiting(slot, *message, at, std::chrono::milliseconds(timeoutMs),
                                                               held.callerState());
        if (result == VESK32_OK && receivedNs)
            *receivedNs = at;
        return result;
    });
}

// WriteMsg is WriteMsgWait with its own bound, and gives DEVICE where that
// gives TIMEOUT, as it always has.
int32_t writeMessage(int32_t slot, const TModuleMessage *message, int32_t timeoutMs)
{
    return guarded([&](const CancellationHeld &held) {
        if (!isSlot(slot) || !message || message->Count > VESK32_MAX_DATA || !isWaitTime(timeoutMs))
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().writeWaiting(slot, *message, std::chrono::milliseconds(timeoutMs),
                                                held.callerState());
    });
}

// Runs when the library is unloaded or the program ends, slots open or not.
// The network connections closed last are given their time to end, all at
// once, before the library's code may go.
__attribute__((destructor)) void closeAllSlots()
{
    guarded([] {
        Library::instance().closeForGood();
        return VESK32_OK;
    });
    guarded([] {
        Library::instance().shared().lingeringSockets.await();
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
        return library.find(slot, [&](Clock::time_point deadline) {
            return openCard({.baseAddress = base_address, .bitRateKbit = bit_rate_kbit, .deadline = deadline},
                            library.shared());
        });
    });
}

int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit)
{
    return guarded([&] {
        if (!isSlot(slot) || !isName(driver_name) || !isDriverName(driver_name) || !isStandardBitRate(bit_rate_kbit))
            return VESK32_ERR_INVALID_ARGUMENT;
        Library &library = Library::instance();
        return library.find(slot, [&](Clock::time_point deadline) {
            return openDriver({.name = driver_name, .bitRateKbit = bit_rate_kbit, .deadline = deadline},
                              library.shared());
        });
    });
}

int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port)
{
    return guarded([&] {
        if (!isSlot(slot) || !isName(host_name) || !isGatewayName(host_name) || port == 0)
            return VESK32_ERR_INVALID_ARGUMENT;
        Library &library = Library::instance();
        return library.find(slot, [&](Clock::time_point deadline) {
            return openGateway({.name = host_name, .port = port, .bitRateKbit = std::nullopt, .deadline = deadline},
                               library.shared());
        });
    });
}

int32_t ReadMsg(int32_t slot, TModuleMessage *message)
{
    return readMessage(slot, message, 0, nullptr);
}

int32_t ReadMsgWait(int32_t slot, TModuleMessage *message, int32_t timeout_ms, uint64_t *received_ns)
{
    return readMessage(slot, message, timeout_ms, received_ns);
}

int32_t WriteMsg(int32_t slot, const TModuleMessage *message)
{
    const int32_t result = writeMessage(slot, message, static_cast<int32_t>(kWriteTimeout.count()));
    return result == VESK32_ERR_TIMEOUT ? VESK32_ERR_DEVICE : result;
}

int32_t WriteMsgWait(int32_t slot, const TModuleMessage *message, int32_t timeout_ms)
{
    return writeMessage(slot, message, timeout_ms);
}

int32_t GetReadHandle(int32_t slot)
{
    return guarded([&] {
        if (!isSlot(slot))
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().readHandle(slot);
    });
}

int32_t GetLostCount(int32_t slot, uint64_t *lost)
{
    return guarded([&] {
        if (!isSlot(slot) || lost == nullptr)
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().lostCount(slot, *lost);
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

int32_t CloseAndConfirm(int32_t slot)
{
    return guarded([&] {
        if (!isSlot(slot))
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().closeAndConfirm(slot);
    });
}

uint16_t GetVersion(void)
{
    return VESK32_VERSION;
}

} // extern "C"
