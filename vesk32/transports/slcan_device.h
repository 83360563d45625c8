// An slcan adapter or gateway behind a byte stream: a serial adapter opened
// by FindOmbrixCard or a network gateway opened by FindSocket.
#pragma once

#include "device.h"
#include "fd_stream.h"
#include "lingering_close.h"

#include <chrono>
#include <optional>

namespace vesk32 {

// How long a device may take to answer one command while a slot is opened.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

// Before the first command on a serial line: what an earlier session left
// (a late answer to its "C", frames of an open channel) is read and dropped
// until the line has been quiet this long, or for the limit at most.
inline constexpr std::chrono::milliseconds kQuietTime{100};
inline constexpr std::chrono::milliseconds kLeftoverLimit{500};

// Takes the opener's stream (or passes its error on), closes the channel
// (it may still be open from an earlier session), sets the bit rate when
// one is given (an slcan "S" digit) and opens the channel, all before the
// deadline. NOT_FOUND where nothing answers as slcan does within
// kAnswerTimeout a command; DEVICE where the bit rate or the opening is
// refused. A network connection is handed to lingeringSockets when the
// device closes, to end without loss.
OpenedDevice openSlcanDevice(OpenedStream opened, std::optional<int> bitRateCode, Clock::time_point deadline,
                             LingeringSockets &lingeringSockets);

} // namespace vesk32
