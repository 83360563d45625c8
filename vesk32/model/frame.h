// A frame on the bus, and how module messages map onto frames: the model
// under every transport, whatever it speaks on the wire.
#pragma once

#include "vesk32.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk32 {

// Identifiers a frame can carry on a CAN bus.
inline constexpr uint32_t kMaxStandardId = 0x7FF;
inline constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
// Data bytes a frame carries, and a remote request may ask for.
inline constexpr std::size_t kMaxFrameLength = 8;
static_assert(kMaxFrameLength == VESK32_MAX_DATA);
// The largest identifier a record's 16-bit ModuleID holds.
inline constexpr uint32_t kMaxModuleId = 0xFFFF;

struct Frame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    uint8_t length = 0;                          // 0..8; a remote request asks for this many bytes
    std::array<uint8_t, kMaxFrameLength> data{}; // bytes past length stay zero

    bool operator==(const Frame &) const = default;
};

// Module identifiers up to 0x7FF travel in standard frames, larger ones in
// extended frames. Count must already be known to be 0..8.
Frame frameFromMessage(const TModuleMessage &message);

// The record for a received frame, or nothing where the frame must not pass
// for a module: an identifier above 16 bits, or an extended frame with an
// identifier up to 0x7FF, which would look like the standard frame of that
// module (the library itself sends those identifiers only as standard frames).
std::optional<TModuleMessage> messageFromFrame(const Frame &frame);

} // namespace vesk32
