#include "simulated_card.h"

#include "frame.h"
#include "receive_queue.h"

#include <algorithm>

namespace vesk32 {

class SimulatedCard final : public Device {
public:
    explicit SimulatedCard(SimulatedBus &bus) : bus_(bus)
    {
        std::lock_guard lock(bus_.mutex_);
        bus_.cards_.push_back(this);
    }

    ~SimulatedCard() override
    {
        std::lock_guard lock(bus_.mutex_);
        std::erase(bus_.cards_, this);
    }

    int32_t write(const TModuleMessage &message) override
    {
        const TModuleMessage frame = messageAsSent(message);
        std::lock_guard lock(bus_.mutex_);
        for (SimulatedCard *card : bus_.cards_)
            card->queue_.push(frame);
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message) override
    {
        std::lock_guard lock(bus_.mutex_);
        return queue_.pop(message);
    }

private:
    SimulatedBus &bus_;
    ReceiveQueue queue_; // guarded by the bus
};

bool isCardBaseAddress(uint16_t base)
{
    return base >= 0x200 && base <= 0x3E0 && base % 0x20 == 0;
}

OpenedDevice openSimulatedCard(SimulatedBus &bus, uint16_t base)
{
    if (!isCardBaseAddress(base))
        return OpenedDevice::failure(VESK32_ERR_NOT_FOUND);
    return {std::make_unique<SimulatedCard>(bus)};
}

} // namespace vesk32
