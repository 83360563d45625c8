// Where each Find chooses its transport. The entry points check the
// caller's arguments and ask here; a new transport is its own files and one
// line in a list in registry.cpp.
#pragma once

#include "clock.h"
#include "device.h"
#include "simulated_bus.h"

#include <cstdint>

namespace vesk32 {

// FindISACard: a simulated card on the library's bus.
OpenedDevice openCard(SimulatedBus &bus, uint16_t base);

// FindOmbrixCard: its transports are asked in turn until one finds a device
// of that name: the serial slcan adapter /dev/<name>, then the kernel CAN
// interface <name>.
// bitRateCode is the rate's index among the standard bit rates.
OpenedDevice openDriver(const char *name, int bitRateCode, Clock::time_point deadline);

// FindSocket: an slcan gateway over TCP.
OpenedDevice openGateway(const char *host, uint16_t port, Clock::time_point deadline);

} // namespace vesk32
