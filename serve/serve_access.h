// Who may reach a served bus: the listen address, the networks hosts may
// come from, and the rule that judges one host. Plain functions, no sockets.
#pragma once

#include "frame_text.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk32cli {

// An IPv4 or IPv6 address; IPv4 hosts that reach an IPv6 listener as
// ::ffff:a.b.c.d are kept as the IPv4 address they are.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{}; // IPv4 in the first four

    bool operator==(const IpAddress &) const = default;
};

struct ListenAddress {
    IpAddress address;
    uint16_t port = 0; // 0: any free port, told on standard error

    bool operator==(const ListenAddress &) const = default;
};

struct Network {
    IpAddress base;
    int prefix = 0; // leading bits that count

    bool operator==(const Network &) const = default;
};

// "127.0.0.1:3000", "0.0.0.0:3000", "[::1]:3000", "[::]:3000": a numeric
// address and a port.
Parsed<ListenAddress> parseListenAddress(std::string_view text);

// "10.2.0.0/16", "fd00::/8"; an address alone is that one host.
Parsed<Network> parseNetwork(std::string_view text);

// The address from 4 or 16 bytes as the socket API gives them.
IpAddress ipv4Address(const uint8_t (&bytes)[4]);
IpAddress ipv6Address(const uint8_t (&bytes)[16]);

std::string addressText(const IpAddress &address);

bool isLoopback(const IpAddress &address);
bool contains(const Network &network, const IpAddress &address);

enum class Admission { Full, ReadOnly, Refused };

struct AccessRules {
    std::vector<Network> allowed;
    std::vector<Network> readOnly;
};

// Loopback hosts and hosts in an allowed network take full part, unless a
// read-only network holds them too: the narrower grant wins. A read-only
// network admits its hosts by itself. Everyone else is refused.
Admission admit(const AccessRules &rules, const IpAddress &host);

// Why serve may not listen there with these rules; nothing when it may.
// Anything beyond loopback needs at least one network to admit.
Refusal checkListen(const ListenAddress &listen, const AccessRules &rules);

} // namespace vesk32cli
