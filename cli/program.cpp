/*
 * Turns a parsed device address into the matching library call, and failures into lines on
 * standard error with an exit code. openDevice makes the call through find, then reports any
 * answer but VESK32_OK under the name findName gives. No state is kept between calls.
 */
#include "program.h"

#include "vesk32.h"

#include <cstdio>

namespace vesk32cli {
namespace {

// Has to name the function that find calls for the same kind, or the error line would blame the
// wrong one.
const char *findName(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::Isa:
        return "FindISACard";
    case DeviceKind::Serial:
    case DeviceKind::Can:
        return "FindOmbrixCard";
    case DeviceKind::Socket:
        return "FindSocket";
    }
    return "Find";
}

int32_t find(const DeviceAddress &device, int32_t slot)
{
    switch (device.kind) {
    case DeviceKind::Isa:
        return FindISACard(slot, device.base, device.bitRate);
    case DeviceKind::Serial:
    case DeviceKind::Can:
        return FindOmbrixCard(slot, device.name.c_str(), device.bitRate);
    case DeviceKind::Socket:
        return FindSocket(slot, device.name.c_str(), device.port);
    }
    // Reached only when kind holds none of the listed values; openDevice reports it like a library
    // answer.
    return VESK32_ERR_INVALID_ARGUMENT;
}

} // namespace

sigset_t stopSignals()
{
    sigset_t signals;
    // A sigset_t has no defined content until emptied, so this precedes the first sigaddset.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

int usageError(const std::string &message)
{
    std::fprintf(stderr, "vesk32: %s\nTry 'vesk32 --help'.\n", message.c_str());
    return kExitUsage;
}

int libraryError(const std::string &what, const char *entryPoint, int32_t code)
{
    std::fprintf(stderr, "vesk32: %s: %s answered %s\n", what.c_str(), entryPoint, describeCode(code).c_str());
    return kExitDevice;
}

bool openDevice(const DeviceAddress &device, const std::string &text, int32_t slot)
{
    const int32_t code = find(device, slot);
    if (code == VESK32_OK)
        return true;
    libraryError("cannot open " + text + " in slot " + std::to_string(slot), findName(device.kind), code);
    if (const std::string fix = canInterfaceFix(device, code); !fix.empty())
        std::fprintf(stderr, "vesk32: %s\n", fix.c_str());
    return false;
}

} // namespace vesk32cli
