// Simulated bus cards. The machine has no ISA bus, so FindISACard opens a
// card on one in-process bus shared by every open simulated card: a frame
// written on any card is received by all open cards, the writer included,
// as a controller with self-reception does.
#pragma once

#include "device.h"

#include <memory>

namespace vesk32 {

// Cards answer at the usual jumper addresses: 0x200 to 0x3E0 on 0x20 steps.
bool isCardBaseAddress(uint16_t base);

// Returns nullptr where no card answers at base.
std::unique_ptr<Device> openSimulatedCard(uint16_t base);

} // namespace vesk32
