// The bounds of what travels on the bus and what a caller may name: one
// definition each, for the library, the command line and the simulator.
#pragma once

#include "vesk32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk32 {

// Identifiers a frame can carry on a CAN bus.
inline constexpr uint32_t kMaxStandardId = 0x7FF;
inline constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
// Data bytes a frame carries, and a remote request may ask for.
inline constexpr std::size_t kMaxFrameLength = 8;
static_assert(kMaxFrameLength == VESK32_MAX_DATA);
// The largest identifier a record's 16-bit ModuleID holds.
inline constexpr uint32_t kMaxModuleId = 0xFFFF;

// The longest name a caller hands to a Find (a host, a device below /dev).
inline constexpr std::size_t kMaxNameLength = VESK32_MAX_NAME;

// The longest name of a kernel network interface (IFNAMSIZ less its zero
// byte), such as a CAN interface's.
inline constexpr std::size_t kMaxInterfaceName = 15;

// Not empty and at most kMaxNameLength characters; never reads past the
// byte after the limit, so an unterminated buffer is safe.
inline bool fitsNameLimit(const char *name)
{
    const std::size_t length = strnlen(name, kMaxNameLength + 1);
    return length > 0 && length <= kMaxNameLength;
}

} // namespace vesk32
