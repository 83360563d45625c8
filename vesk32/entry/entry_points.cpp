// The library's C entry points. Every entry point checks its arguments,
// hands the work to the slot's Device and turns anything that goes wrong
// into a return code: no exception leaves the library.
#include "vesk32.h"

#include "bit_rates.h"
#include "bus_limits.h"
#include "library.h"
#include "registry.h"
#include "serial_port.h"

namespace vesk32 {
namespace {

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
    guarded([] {
        Library::instance().closeForGood();
        return VESK32_OK;
    });
    guarded([] {
        Library::instance().lingeringSockets().await();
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
        return library.find(slot, [&](Clock::time_point) { return openCard(library.bus(), base_address); });
    });
}

int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit)
{
    return guarded([&] {
        if (!isSlot(slot) || !driver_name || !isDeviceName(driver_name) || !isStandardBitRate(bit_rate_kbit))
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().find(slot, [&](Clock::time_point deadline) {
            return openDriver(driver_name, *standardBitRateIndex(bit_rate_kbit), deadline);
        });
    });
}

int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port)
{
    return guarded([&] {
        if (!isSlot(slot) || !host_name || !isHostName(host_name) || port == 0)
            return VESK32_ERR_INVALID_ARGUMENT;
        return Library::instance().find(slot, [&](Clock::time_point deadline) {
            return openGateway(host_name, port, deadline);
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
