#include "simulated_card.h"

#include "descriptor.h"
#include "frame.h"
#include "receive_queue.h"

#include <algorithm>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vesk32 {

// A frame is received the moment it is put on the bus, and that is its
// time. A card tells a waiting read of new frames through an event counter
// of its own, as the other devices' descriptors tell theirs; it is made for
// the first wait, so that a card no one waits on costs no descriptor.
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
        const ReceivedAt at = receivedNow();
        for (SimulatedCard *card : bus_.cards_)
            card->receive(frame, at);
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message, ReceivedAt &at) override
    {
        std::lock_guard lock(bus_.mutex_);
        const int32_t result = queue_.pop(message, at);
        if (result == VESK32_ERR_NO_MESSAGE)
            settleReadiness();
        return result;
    }

    int readinessFd() override
    {
        std::lock_guard lock(bus_.mutex_);
        if (!ready_) {
            ready_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            signalled_ = false;
            raiseReadiness(); // the queue may hold frames from before
        }
        return ready_.get();
    }

private:
    // Under the bus's lock. The counter is raised once for a run of frames
    // and lowered when the queue is found empty, so that a card no one waits
    // on costs one write for each run, and a read that finds nothing none.
    void receive(const TModuleMessage &frame, ReceivedAt at)
    {
        queue_.push(frame, at);
        raiseReadiness();
    }

    void raiseReadiness()
    {
        if (signalled_ || !ready_ || queue_.empty())
            return;
        const uint64_t one = 1;
        signalled_ = ::write(ready_.get(), &one, sizeof one) == sizeof one;
    }

    void settleReadiness()
    {
        if (!signalled_)
            return;
        uint64_t count = 0;
        signalled_ = ::read(ready_.get(), &count, sizeof count) != sizeof count;
    }

    SimulatedBus &bus_;
    UniqueFd ready_;         // readable while signalled_; guarded by the bus
    ReceiveQueue queue_;     // guarded by the bus
    bool signalled_ = false; // guarded by the bus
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
