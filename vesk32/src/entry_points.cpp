// The library's C entry points and its slot table. Every entry point checks
// its arguments, hands the work to the slot's Device and turns anything that
// goes wrong into a return code: no exception leaves the library.
#include "vesk32.h"

#include "bit_rates.h"
#include "device.h"
#include "fd_stream.h"
#include "names.h"
#include "serial_port.h"
#include "simulated_card.h"
#include "slcan.h"
#include "slcan_device.h"

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

namespace vesk32 {
namespace {

std::array<std::unique_ptr<Device>, VESK32_SLOT_COUNT> slots;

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

// Bound on name lookup and connection together: an address that does not
// answer must not hang the tool.
constexpr std::chrono::seconds kConnectTimeout{3};

bool isHostName(const char *host)
{
    return fitsNameLimit(host);
}

int32_t openSlcan(std::unique_ptr<Device> &slot, OpenedStream opened, std::optional<int> bitRateCode)
{
    if (!opened.stream)
        return opened.error;
    return openSlcanDevice(std::move(*opened.stream), bitRateCode, slot);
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
        // The old device goes first, so that nothing is ever held twice.
        slots[slot].reset();
        slots[slot] = openSimulatedCard(base_address);
        return slots[slot] ? VESK32_OK : VESK32_ERR_NOT_FOUND;
    });
}

int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit)
{
    return guarded([&] {
        if (!isSlot(slot) || !driver_name || !isDeviceName(driver_name)
            || !isStandardBitRate(bit_rate_kbit))
            return VESK32_ERR_INVALID_ARGUMENT;
        slots[slot].reset();
        return openSlcan(slots[slot], openSerialPort(driver_name), slcan::bitRateCode(bit_rate_kbit));
    });
}

int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port)
{
    return guarded([&] {
        if (!isSlot(slot) || !host_name || !isHostName(host_name) || port == 0)
            return VESK32_ERR_INVALID_ARGUMENT;
        slots[slot].reset();
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        return openSlcan(slots[slot], connectTcp(host_name, port, deadline), std::nullopt);
    });
}

int32_t ReadMsg(int32_t slot, TModuleMessage *message)
{
    return guarded([&] {
        if (!isSlot(slot) || !message)
            return VESK32_ERR_INVALID_ARGUMENT;
        if (!slots[slot])
            return VESK32_ERR_NOT_OPEN;
        return slots[slot]->read(*message);
    });
}

int32_t WriteMsg(int32_t slot, const TModuleMessage *message)
{
    return guarded([&] {
        if (!isSlot(slot) || !message || message->Count > VESK32_MAX_DATA)
            return VESK32_ERR_INVALID_ARGUMENT;
        if (!slots[slot])
            return VESK32_ERR_NOT_OPEN;
        return slots[slot]->write(*message);
    });
}

int32_t Close(int32_t slot)
{
    return guarded([&] {
        if (!isSlot(slot))
            return VESK32_ERR_INVALID_ARGUMENT;
        slots[slot].reset();
        return VESK32_OK;
    });
}

uint16_t GetVersion(void)
{
    return VESK32_VERSION;
}

} // extern "C"
