// An slcan adapter or gateway behind a byte stream: a serial adapter opened
// by FindOmbrixCard or a network gateway opened by FindSocket.
#pragma once

#include "device.h"
#include "fd_stream.h"

#include <chrono>
#include <memory>
#include <optional>

namespace vesk32 {

// How long a device may take to answer one command while a slot is opened.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

// Closes the channel (it may still be open from an earlier session), sets
// the bit rate when one is given (an slcan "S" digit) and opens the channel.
// VESK32_OK with device set; NOT_FOUND where nothing answers as slcan does
// within kAnswerTimeout a command; DEVICE where the bit rate or the opening
// is refused.
int32_t openSlcanDevice(FdStream stream, std::optional<int> bitRateCode, std::unique_ptr<Device> &device);

} // namespace vesk32
