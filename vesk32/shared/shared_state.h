// What the transports of one process share, handed to each transport when
// a Find opens it. Library owns the process's one set; a test of a
// transport makes a set of its own.
#pragma once

#include "lingering_close.h"
#include "simulated_bus.h"
#include "terminal_registry.h"

namespace vesk32 {

// Must outlive every device opened with it.
struct SharedState {
    SimulatedBus bus;                  // the simulated cards'
    TerminalRegistry terminals;        // the serial terminals held
    LingeringSockets lingeringSockets; // network connections still ending after Close
};

} // namespace vesk32
