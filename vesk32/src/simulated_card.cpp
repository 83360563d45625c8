/*
 * Cards put themselves on a process-wide list when constructed and take themselves off when
 * destroyed; write() walks that list and queues a copy of the frame on each card, and read() pops
 * from the card's own queue.
 */
#include "simulated_card.h"

#include "receive_queue.h"

#include <algorithm>
#include <vector>

namespace vesk32 {
namespace {

class SimulatedCard;

// The one bus all simulated cards of this process sit on.
std::vector<SimulatedCard *> &busCards()
{
    static std::vector<SimulatedCard *> cards;
    return cards;
}

class SimulatedCard final : public Device {
public:
    SimulatedCard() { busCards().push_back(this); }
    ~SimulatedCard() override { std::erase(busCards(), this); }

    int32_t write(const TModuleMessage &message) override
    {
        // Starts zeroed, so data bytes past Count read as zero.
        TModuleMessage frame{};
        frame.ModuleID = message.ModuleID;
        frame.RTR = message.RTR ? 1 : 0;
        // Not checked here: WriteMsg has already refused a Count above VESK32_MAX_DATA.
        frame.Count = message.Count;
        // A remote request carries a length but no data.
        if (!frame.RTR)
            std::copy_n(message.Data, message.Count, frame.Data);
        for (SimulatedCard *card : busCards())
            card->receive(frame);
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message) override { return queue_.pop(message); }

private:
    void receive(const TModuleMessage &frame) { queue_.push(frame); }

    ReceiveQueue queue_;
};

} // namespace

bool isCardBaseAddress(uint16_t base)
{
    // 0x220 passes; 0x210 fails, as it leaves 0x10 over.
    return base >= 0x200 && base <= 0x3E0 && base % 0x20 == 0;
}

std::unique_ptr<Device> openSimulatedCard(uint16_t base)
{
    if (!isCardBaseAddress(base))
        return nullptr;
    return std::make_unique<SimulatedCard>();
}

} // namespace vesk32
