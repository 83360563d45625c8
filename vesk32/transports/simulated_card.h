// Simulated bus cards. The machine has no ISA bus, so FindISACard opens a
// card on the bus it is handed (simulated_bus.h).
#pragma once

#include "opener.h"

namespace vesk32 {

// Cards answer at the usual jumper addresses: 0x200 to 0x3E0 on 0x20 steps.
bool isCardBaseAddress(uint16_t base);

// A card at request.baseAddress on shared.bus; NOT_FOUND where no card
// answers there.
OpenedDevice openSimulatedCard(const FindRequest &request, SharedState &shared);

} // namespace vesk32
