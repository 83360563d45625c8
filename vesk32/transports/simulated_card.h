// Simulated bus cards. The machine has no ISA bus, so FindISACard opens a
// card on one in-process bus shared by every open simulated card: a frame
// written on any card is received by all open cards, the writer included,
// as a controller with self-reception does.
#pragma once

#include "device.h"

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

// Cards answer at the usual jumper addresses: 0x200 to 0x3E0 on 0x20 steps.
bool isCardBaseAddress(uint16_t base);

// NOT_FOUND where no card answers at base.
OpenedDevice openSimulatedCard(SimulatedBus &bus, uint16_t base);

} // namespace vesk32
