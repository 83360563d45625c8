// The one shape of a transport's opener, so that a Find can ask any of its
// transports in the same way.
#pragma once

#include "clock.h"
#include "device.h"
#include "shared_state.h"

#include <cstdint>
#include <optional>

namespace vesk32 {

// A Find's arguments, checked as its entry point checks them, and the time
// it has. Each Find fills in what it has.
struct FindRequest {
    const char *name = "";              // FindOmbrixCard's driver name, FindSocket's host
    uint16_t baseAddress = 0;           // FindISACard's
    uint16_t port = 0;                  // FindSocket's
    std::optional<int32_t> bitRateKbit; // a standard rate; none for a gateway, which keeps its own
    Clock::time_point deadline{};
};

// NOT_FOUND where the transport finds no device of its kind there: a Find
// then asks its next transport.
using Opener = OpenedDevice (*)(const FindRequest &request, SharedState &shared);

} // namespace vesk32
