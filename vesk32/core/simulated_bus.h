// The in-process bus of the simulated cards, shared by every open card: a
// frame written on any card is received by all open cards, the writer
// included, as a controller with self-reception does. Process-wide:
// Library owns the one bus.
#pragma once

#include <mutex>
#include <vector>

namespace vesk32 {

class SimulatedCard;

// The bus the cards sit on. Cards in different slots use it from different
// threads at once, so it guards itself; it must outlive every card on it.
class SimulatedBus {
public:
    SimulatedBus() = default;
    SimulatedBus(const SimulatedBus &) = delete;
    SimulatedBus &operator=(const SimulatedBus &) = delete;

private:
    friend class SimulatedCard;
    std::mutex mutex_; // the card list and every card's receive queue
    std::vector<SimulatedCard *> cards_;
};

} // namespace vesk32
