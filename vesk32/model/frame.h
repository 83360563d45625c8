// A frame on the bus, and how module messages map onto frames: the model
// under every transport, whatever it speaks on the wire, and under the
// command line's frame texts.
#pragma once

#include "bus_limits.h"
#include "vesk32.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk32 {

struct Frame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    uint8_t length = 0;                          // 0..8; a remote request asks for this many bytes
    std::array<uint8_t, kMaxFrameLength> data{}; // bytes past length stay zero

    bool operator==(const Frame &) const = default;
};

// Module identifiers up to 0x7FF travel in standard frames, larger ones in
// extended frames. A Count above 8 counts as 8; a remote request carries
// a length but no data.
inline Frame frameFromMessage(const TModuleMessage &message)
{
    Frame frame;
    frame.id = message.ModuleID;
    frame.extended = message.ModuleID > kMaxStandardId;
    frame.remote = message.RTR != 0;
    frame.length = std::min<uint8_t>(message.Count, kMaxFrameLength);
    if (!frame.remote)
        std::copy_n(message.Data, frame.length, frame.data.begin());
    return frame;
}

// The record for a received frame, or nothing where the frame must not pass
// for a module: an identifier above 16 bits, or an extended frame with an
// identifier up to 0x7FF, which would look like the standard frame of that
// module (the library itself sends those identifiers only as standard frames).
inline std::optional<TModuleMessage> messageFromFrame(const Frame &frame)
{
    if (frame.id > kMaxModuleId || (frame.extended && frame.id <= kMaxStandardId))
        return std::nullopt;
    TModuleMessage message{};
    message.ModuleID = static_cast<uint16_t>(frame.id);
    message.RTR = frame.remote ? 1 : 0;
    message.Count = frame.length;
    if (!frame.remote)
        std::copy_n(frame.data.begin(), frame.length, message.Data);
    return message;
}

// A record as it comes off the bus after it was written: RTR 0 or 1, the
// bytes of a remote request and those past Count zero.
inline TModuleMessage messageAsSent(const TModuleMessage &message)
{
    // Every record's frame maps back: its id has 16 bits and is extended
    // exactly when it is above 0x7FF.
    return messageFromFrame(frameFromMessage(message)).value();
}

} // namespace vesk32
