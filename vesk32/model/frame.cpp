/*
 * Converts between caller records and bus frames, keeping one rule both ways for which identifiers
 * are extended.
 */
#include "frame.h"

#include <algorithm>

namespace vesk32 {

Frame frameFromMessage(const TModuleMessage &message)
{
    Frame frame;
    frame.id = message.ModuleID;
    frame.extended = message.ModuleID > kMaxStandardId;
    frame.remote = message.RTR != 0;
    // Bounds the copy below to both 8-byte arrays: a Count of 12 gives 8.
    frame.length = std::min<uint8_t>(message.Count, kMaxFrameLength);
    if (!frame.remote)
        std::copy_n(message.Data, frame.length, frame.data.begin());
    return frame;
}

std::optional<TModuleMessage> messageFromFrame(const Frame &frame)
{
    // Extended 0x7FF gives nothing, extended 0x800 passes.
    if (frame.id > kMaxModuleId || (frame.extended && frame.id <= kMaxStandardId))
        return std::nullopt;
    // Zeroed first, so Reserved and bytes not copied never hold stack leftovers.
    TModuleMessage message{};
    message.ModuleID = static_cast<uint16_t>(frame.id);
    message.RTR = frame.remote ? 1 : 0;
    message.Count = frame.length;
    if (!frame.remote)
        std::copy_n(frame.data.begin(), frame.length, message.Data);
    return message;
}

} // namespace vesk32
