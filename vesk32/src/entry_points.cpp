// The library's C entry points and its slot table. Every entry point checks
// its arguments, hands the work to the slot's Device and turns anything that
// goes wrong into a return code: no exception leaves the library.
#include "vesk32.h"

#include "device.h"
#include "simulated_card.h"

#include <array>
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

} // namespace

bool isStandardBitRate(int32_t kbit)
{
    switch (kbit) {
    case 10: case 20: case 50: case 100: case 125:
    case 250: case 500: case 800: case 1000:
        return true;
    default:
        return false;
    }
}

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
        if (!isSlot(slot) || !driver_name || !isStandardBitRate(bit_rate_kbit))
            return VESK32_ERR_INVALID_ARGUMENT;
        slots[slot].reset();
        return VESK32_ERR_NOT_FOUND;
    });
}

int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port)
{
    return guarded([&] {
        if (!isSlot(slot) || !host_name)
            return VESK32_ERR_INVALID_ARGUMENT;
        (void)port;
        slots[slot].reset();
        return VESK32_ERR_NOT_FOUND;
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
