#include "simulated_card.h"

#include "frame.h"
#include "receive_queue.h"

#include <cstdint>
#include <mutex>

namespace vesk32 {
namespace {

// A frame is received the moment it is put on the bus, and that is its
// time. The bus fills the queue from any card's thread, and the queue's
// readiness tells a waiting read.
class SimulatedCard final : public Device, private SimulatedBus::Listener {
public:
    explicit SimulatedCard(SimulatedBus &bus) : bus_(bus) { bus_.attach(*this); }

    ~SimulatedCard() override { bus_.detach(*this); }

    int32_t tryWrite(const TModuleMessage &message, WriteWait &) override
    {
        bus_.broadcast(messageAsSent(message));
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message, ReceivedAt &at) override
    {
        const std::lock_guard lock(mutex_);
        return queue_.pop(message, at);
    }

    ReadSources readSources() override
    {
        const std::lock_guard lock(mutex_);
        return {.queue = queue_.readinessFd(), .device = -1};
    }

    uint64_t lostReported() override
    {
        const std::lock_guard lock(mutex_);
        return queue_.lostReported();
    }

private:
    void receive(const TModuleMessage &frame, ReceivedAt at) override
    {
        const std::lock_guard lock(mutex_);
        queue_.push(frame, at);
    }

    SimulatedBus &bus_;
    std::mutex mutex_; // guards the queue: the bus fills it from any card's thread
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
