// Where each Find chooses its transport. The entry points check what is
// common to every Find's arguments and ask here; a new transport is its own
// files, its entry in vesk32/CMakeLists.txt, and its include and line in a
// list in registry.cpp.
#pragma once

#include "opener.h"

namespace vesk32 {

// FindISACard: a simulated card on the shared bus.
OpenedDevice openCard(const FindRequest &request, SharedState &shared);

// FindOmbrixCard: the transports that take the name are asked in turn until
// one finds a device of that name: the serial slcan adapter /dev/<name>,
// then the kernel CAN interface <name>.
OpenedDevice openDriver(const FindRequest &request, SharedState &shared);

// FindSocket: an slcan gateway over TCP.
OpenedDevice openGateway(const FindRequest &request, SharedState &shared);

// Whether any of the Find's transports takes the name. A name none takes is
// a bad argument, refused before the slot's device is closed.
bool isDriverName(const char *name);
bool isGatewayName(const char *name);

} // namespace vesk32
