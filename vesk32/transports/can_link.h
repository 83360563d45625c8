// Kernel CAN network interfaces as links: whether a name is one, and having
// it up at the bit rate a slot asks for. The rate is read and set through
// libnl's route library (its CAN link support), never by hand-made netlink.
#pragma once

#include "bus_limits.h"

#include <cstdint>

namespace vesk32 {

// What the kernel accepts as an interface name: 1 to 15 characters, no '/',
// ':' or white space, neither "." nor "..".
bool isInterfaceName(const char *name);

// Makes sure the CAN interface `name` runs at bitRate (bit/s), or says why
// not; the rules are the ones FindOmbrixCard documents. An interface
// without bit timing (vcan, vxcan) takes any rate. One that is up is used
// as it is when it runs at that rate, and never changed under its other
// users otherwise. One that is down is set to the rate and brought up.
// Returns OK; NOT_FOUND (no such interface, or not a CAN one); BUSY (up at
// another rate, or at one it does not tell; or brought up by someone else
// meanwhile); ACCESS_DENIED (down, and this process may not configure it:
// no CAP_NET_ADMIN); DEVICE (the driver refused the rate or the start).
int32_t prepareCanLink(const char *name, uint32_t bitRate);

// True when the interface is a CAN controller's (kind "can": it has a bus
// state); false for a virtual bus (vcan, vxcan), which can never be
// bus-off, and when the kernel does not say.
bool isCanController(const char *name);

// True when the interface's controller says it is bus-off.
bool isCanLinkBusOff(const char *name);

} // namespace vesk32
