// The adapter's side of slcan: how a simulated adapter answers each line a
// host sends it, and how the simulated modules on the bus answer frames.
#pragma once

#include "slcan.h"

#include <optional>
#include <string>

namespace vesk32sim {

using vesk32::slcan::Frame;
using vesk32::slcan::Line;

// What one host's adapter knows: whether its channel is open. The bus
// carries frames whatever rate a host sets, so the rate is only checked.
struct Channel {
    bool open = false;
};

struct Response {
    std::string reply;          // sent back to the host
    std::optional<Frame> frame; // put on the bus
};

// "O", "C" and "S0".."S8" answer CR when they make sense in the channel's
// state and BEL when not ("O" on an open channel, "C" on a closed one, a
// rate change while open), as adapters do. "V" gives the version. A frame
// on an open channel is acknowledged "z" (standard) or "Z" (extended) and
// goes on the bus; on a closed channel, and for anything unknown, BEL.
Response answerLine(Channel &channel, const Line &line);

// The two simulated modules. The echo module returns every data frame as
// it came; the answering module serves every remote request for module X
// with a data frame from X of the requested length, its bytes 00 11 22 ...
// (byte i is i * 0x11). Nothing answers a frame a module sent itself.
std::optional<Frame> moduleAnswer(const Frame &frame);

} // namespace vesk32sim
