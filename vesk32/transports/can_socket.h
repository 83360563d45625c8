// Kernel CAN network interfaces (can0, vcan0, an slcan adapter attached
// with the kernel's own driver) behind a slot: a raw CAN socket bound to
// the interface, used the way can-utils' candump and cansend use one.
#pragma once

#include "can_link.h" // isInterfaceName, the transport's name check
#include "device.h"
#include "opener.h"

#include <chrono>
#include <cstdint>

namespace vesk32 {

// Opens the CAN interface request.name at the requested rate (see
// prepareCanLink for the rate rules and their codes). The socket is not
// exclusive: other slots and programs share the interface and see this
// slot's frames, while the slot does not receive its own. NOT_FOUND where
// the name is no CAN interface.
OpenedDevice openCanInterface(const FindRequest &request, SharedState &shared);

} // namespace vesk32
