#include "simulated_card.h"

#include "frame.h"
#include "receive_queue.h"

#include <mutex>

namespace vesk32 {
namespace {

class SimulatedCard final : public Device, private SimulatedBus::Listener {
public:
    explicit SimulatedCard(SimulatedBus &bus) : bus_(bus) { bus_.attach(*this); }

    ~SimulatedCard() override { bus_.detach(*this); }

    int32_t write(const TModuleMessage &message) override
    {
        bus_.broadcast(messageAsSent(message));
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message) override
    {
        const std::lock_guard lock(mutex_);
        return queue_.pop(message);
    }

private:
    void receive(const TModuleMessage &frame) override
    {
        const std::lock_guard lock(mutex_);
        queue_.push(frame);
    }

    SimulatedBus &bus_;
    std::mutex mutex_; // the queue: the bus fills it from any card's thread
    ReceiveQueue queue_;
};

} // namespace

bool isCardBaseAddress(uint16_t base)
{
    return base >= 0x200 && base <= 0x3E0 && base % 0x20 == 0;
}

OpenedDevice openSimulatedCard(const FindRequest &request, SharedState &shared)
{
    if (!isCardBaseAddress(request.baseAddress))
        return OpenedDevice::failure(VESK32_ERR_NOT_FOUND);
    return {std::make_unique<SimulatedCard>(shared.bus)};
}

} // namespace vesk32
