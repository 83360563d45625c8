#include "simulated_card.h"

#include "descriptor.h"
#include "frame.h"
#include "receive_queue.h"

#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vesk32 {
namespace {

// A frame is received the moment it is put on the bus, and that is its
// time. A card tells a waiting read of new frames through an event counter
// of its own, as the other devices' descriptors tell theirs; it is made for
// the first wait, so that a card no one waits on costs no descriptor.
class SimulatedCard final : public Device, private SimulatedBus::Listener {
public:
    explicit SimulatedCard(SimulatedBus &bus) : bus_(bus) { bus_.attach(*this); }

    ~SimulatedCard() override { bus_.detach(*this); }

    int32_t write(const TModuleMessage &message) override
    {
        bus_.broadcast(messageAsSent(message));
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message, ReceivedAt &at) override
    {
        const std::lock_guard lock(mutex_);
        const int32_t result = queue_.pop(message, at);
        if (result == VESK32_ERR_NO_MESSAGE)
            settleReadiness();
        return result;
    }

    int readinessFd() override
    {
        const std::lock_guard lock(mutex_);
        if (!ready_) {
            ready_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            signalled_ = false;
            raiseReadiness(); // the queue may hold frames from before
        }
        return ready_.get();
    }

private:
    void receive(const TModuleMessage &frame, ReceivedAt at) override
    {
        const std::lock_guard lock(mutex_);
        queue_.push(frame, at);
        raiseReadiness();
    }

    // Under mutex_. The counter is raised once for a run of frames and
    // lowered when the queue is found empty, so that a card no one waits on
    // costs one write for each run, and a read that finds nothing none.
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
    std::mutex mutex_; // what follows: the bus fills the queue from any card's thread
    ReceiveQueue queue_;
    UniqueFd ready_;         // readable while signalled_
    bool signalled_ = false;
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
