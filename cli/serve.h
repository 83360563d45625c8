// vesk32 serve: one device of the library made into an slcan network
// gateway that several hosts share as one bus.
#pragma once

#include "command_line.h"

#include <functional>
#include <string>

namespace vesk32cli {

// What serve borrows from the rest of the program, so that opening a
// device and telling a usage error each have one home.
struct ServeHooks {
    // Opens the device named by text in the slot; reports and returns
    // false on failure.
    std::function<bool(const DeviceAddress &device, const std::string &text, int32_t slot)> openDevice;
    // Tells the usage error; the exit code.
    std::function<int(const std::string &message)> usageError;
};

extern const char kServeHelp[];

// Runs serve until a stop signal (exit 0) or the device's loss (exit 1).
int runServe(const Options &options, const ServeHooks &hooks);

} // namespace vesk32cli
