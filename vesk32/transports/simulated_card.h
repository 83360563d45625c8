// Simulated bus cards. The machine has no ISA bus, so FindISACard opens a
// card on the library's one in-process bus (simulated_bus.h).
#pragma once

#include "device.h"
#include "simulated_bus.h"

namespace vesk32 {

// Cards answer at the usual jumper addresses: 0x200 to 0x3E0 on 0x20 steps.
bool isCardBaseAddress(uint16_t base);

// NOT_FOUND where no card answers at base.
OpenedDevice openSimulatedCard(SimulatedBus &bus, uint16_t base);

} // namespace vesk32
