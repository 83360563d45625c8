// Where hosts reach the simulated adapter: a TCP listener, as a network
// gateway offers, and a pseudo-terminal, as a USB serial adapter offers.
#pragma once

#include "descriptor.h"
#include "outcome.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk32sim {

using vesk32::UniqueFd;

struct Listener {
    UniqueFd fd;
    uint16_t port = 0; // the one bound, when 0 was asked for
};

// Listens on a numeric IPv4 or IPv6 address; an error text on failure.
vesk32::Outcome<Listener, std::string> listenTcp(const std::string &address, uint16_t port);

struct PseudoTerminal {
    UniqueFd master;
    // Held open by the simulator itself, so that the master does not see a
    // hangup each time a host closes its side.
    UniqueFd terminal;
    std::string name; // below /dev, as "pts/3": what a host opens
};

// The simulator's pseudo-terminal, raw from the start; an error text on failure.
vesk32::Outcome<PseudoTerminal, std::string> openPseudoTerminal();

} // namespace vesk32sim
