#include "simulated_card.h"

#include <algorithm>
#include <deque>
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
        TModuleMessage frame{};
        frame.ModuleID = message.ModuleID;
        frame.RTR = message.RTR ? 1 : 0;
        frame.Count = message.Count;
        // A remote request carries a length but no data.
        if (!frame.RTR)
            std::copy_n(message.Data, message.Count, frame.Data);
        for (SimulatedCard *card : busCards())
            card->receive(frame);
        return VESK32_OK;
    }

    int32_t read(TModuleMessage &message) override
    {
        if (overrun_) {
            overrun_ = false;
            return VESK32_ERR_OVERRUN;
        }
        if (queue_.empty())
            return VESK32_ERR_NO_MESSAGE;
        message = queue_.front();
        queue_.pop_front();
        return VESK32_OK;
    }

private:
    void receive(const TModuleMessage &frame)
    {
        if (queue_.size() >= kCardQueueCapacity) {
            overrun_ = true;
            return;
        }
        queue_.push_back(frame);
    }

    std::deque<TModuleMessage> queue_;
    bool overrun_ = false;
};

} // namespace

bool isCardBaseAddress(uint16_t base)
{
    return base >= 0x200 && base <= 0x3E0 && base % 0x20 == 0;
}

std::unique_ptr<Device> openSimulatedCard(uint16_t base)
{
    if (!isCardBaseAddress(base))
        return nullptr;
    return std::make_unique<SimulatedCard>();
}

} // namespace vesk32
