// What every command of vesk32 shares: how it opens a device, tells a
// usage or library error, and which signals stop it.
#pragma once

#include "command_line.h"

#include <csignal>
#include <cstdint>
#include <string>

namespace vesk32cli {

constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;
constexpr int kExitUsage = 2;

// SIGINT, SIGTERM and SIGHUP: Ctrl-C, a service manager's stop, a closed
// terminal. Each command ends on any of them as it ends when asked to.
sigset_t stopSignals();

// "vesk32: MESSAGE" and a hint on standard error; kExitUsage.
int usageError(const std::string &message);

// "vesk32: WHAT: ENTRY answered CODE (...)" on standard error; kExitDevice.
int libraryError(const std::string &what, const char *entryPoint, int32_t code);

// Opens the device named by text in the slot; tells why and returns false
// when it cannot.
bool openDevice(const DeviceAddress &device, const std::string &text, int32_t slot);

} // namespace vesk32cli
