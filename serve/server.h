// The served bus: one device slot that the library has open, shared by the
// hosts that connect to a listener as one slcan bus. One thread does it all,
// sleeping in poll() on the listener, the hosts, the slot's read handle and
// the stop signals' descriptor; nothing in it waits for a device or a host.
#pragma once

#include "descriptor.h"
#include "serve_access.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk32cli {

// What a host may have kept for it by serve before it counts as gone: about
// 35,000 frames, over a second of a full 1 Mbit/s bus. Beside it, the
// kernel's send buffer of each host holds up to kHostSocketBuffer.
constexpr std::size_t kMaxBacklogBytes = 1 << 20;
constexpr std::size_t kHostSocketBuffer = 256 << 10;
// Descriptors serve needs beside one for each host: the standard streams,
// the listener, the signals, the device's, a host being refused.
constexpr std::size_t kDescriptorsBesideHosts = 32;

struct ServerSettings {
    int32_t slot = 0;
    std::string deviceText;       // the device as the command line named it
    // Everything the device hears is serve's own frames coming back (the
    // simulated bus lives in this process and serve holds its only card).
    bool deviceHearsOnlyItself = false;
    int bitRateCode = -1;         // the device's rate as "S<code>" names it
    AccessRules access;
    std::size_t maxHosts = 16;
    bool quiet = false;
};

// "vesk32 serve: ..." on standard error, one line.
[[gnu::format(printf, 1, 2)]] void tellServe(const char *format, ...);

// "127.0.0.1:3000", "[::1]:3000".
std::string endpointText(const IpAddress &address, uint16_t port);

// Binds and listens, with the longest queue of connections the system
// allows; fills in the port bound. The error's text otherwise.
std::optional<std::string> openListener(ListenAddress &listen, vesk32::UniqueFd &listener);

// Raises this process's soft limit of open descriptors as far as maxHosts
// hosts need; why it cannot, when the hard limit is lower.
Refusal fitDescriptorLimit(std::size_t maxHosts);

// Serves the slot until a stop signal comes in on signals (a signalfd):
// 0; or until the device fails or goes away: 1. Either way the hosts and
// the slot are closed first.
int serve(const ServerSettings &settings, vesk32::UniqueFd listener, vesk32::UniqueFd signals);

} // namespace vesk32cli
