/*
 * Parses listen addresses and networks from text, and decides which hosts may connect and how.
 * Addresses from text and from sockets pass through the same two constructors, which fold
 * IPv4-mapped IPv6 into plain IPv4, so a rule and a host compare in one form. admit and
 * checkListen then work on those values alone, using isLoopback and contains.
 */
#include "serve_access.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace vesk32cli {
namespace {

std::optional<IpAddress> parseAddress(std::string_view text)
{
    // inet_pton wants a terminated string; an address is never long.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string copy(text);
    uint8_t v4[4];
    if (inet_pton(AF_INET, copy.c_str(), v4) == 1)
        return ipv4Address(v4);
    uint8_t v6[16];
    if (inet_pton(AF_INET6, copy.c_str(), v6) == 1)
        return ipv6Address(v6);
    return std::nullopt;
}

std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t limit)
{
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, such as the x in "80x"; a sign or leading space
    // fails in from_chars, and so does a number too large for 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit)
        return std::nullopt;
    return value;
}

int addressBits(const IpAddress &address)
{
    return address.v6 ? 128 : 32;
}

} // namespace

IpAddress ipv4Address(const uint8_t (&bytes)[4])
{
    // The twelve unused bytes stay zero, so comparing two IPv4 addresses over the whole array
    // works.
    IpAddress address;
    std::copy_n(bytes, 4, address.bytes.begin());
    return address;
}

IpAddress ipv6Address(const uint8_t (&bytes)[16])
{
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    IpAddress address;
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes)) {
        std::copy_n(bytes + 12, 4, address.bytes.begin());
        return address;
    }
    address.v6 = true;
    std::copy_n(bytes, 16, address.bytes.begin());
    return address;
}

std::string addressText(const IpAddress &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

Parsed<ListenAddress> parseListenAddress(std::string_view text)
{
    const auto failure = [text](const std::string &why) {
        return Parsed<ListenAddress>::failure("bad listen address '" + std::string(text) + "': " + why);
    };
    const bool bracketed = text.starts_with('[');
    const std::size_t close = bracketed ? text.find(']') : std::string_view::npos;
    // In "[::1]:3000" the bracket closes at 4, so the colon must be at 5 and the host is the 3
    // characters from 1. Without brackets the last colon divides host from port.
    const std::size_t colon = bracketed ? (close == std::string_view::npos ? close : close + 1) : text.rfind(':');
    // "[::1]" alone gives position 5 in a text of size 5; the size test must come before the
    // character is read.
    if (colon == std::string_view::npos || colon >= text.size() || text[colon] != ':')
        return failure("write ADDR:PORT, such as 127.0.0.1:3000 or [::1]:3000");
    const std::string_view host = bracketed ? text.substr(1, close - 1) : text.substr(0, colon);
    const auto address = parseAddress(host);
    // Without this "::1:3000" would pass as host ::1 and port 3000, though the whole text can also
    // be read as an address. A mapped IPv4 address in brackets is refused too, as it has become
    // IPv4.
    if (!address || address->v6 != bracketed)
        return failure("the address must be numeric, an IPv6 one in brackets");
    const auto port = parseDecimal(text.substr(colon + 1), 0xFFFF);
    if (!port)
        return failure("the port must be a number from 0 to 65535");
    return {ListenAddress{*address, static_cast<uint16_t>(*port)}};
}

Parsed<Network> parseNetwork(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const auto address = parseAddress(text.substr(0, slash));
    if (!address)
        return Parsed<Network>::failure("bad network '" + std::string(text)
                                        + "': write a numeric address and a prefix, such as 10.2.0.0/16 or fd00::/8");
    // The full width is both the default prefix and the upper limit for a written one. A mapped
    // address counts as IPv4 here, so its prefix may be at most 32. Host bits in the base are
    // kept, since contains ignores them.
    Network network{*address, addressBits(*address)};
    if (slash != std::string_view::npos) {
        const auto prefix = parseDecimal(text.substr(slash + 1), static_cast<uint64_t>(network.prefix));
        if (!prefix)
            return Parsed<Network>::failure("bad network '" + std::string(text) + "': the prefix must be 0 to "
                                            + std::to_string(network.prefix));
        network.prefix = static_cast<int>(*prefix);
    }
    return {network};
}

bool isLoopback(const IpAddress &address)
{
    static constexpr uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address.v6)
        return std::equal(std::begin(kIpv6Loopback), std::end(kIpv6Loopback), address.bytes.begin());
    return address.bytes[0] == 127;
}

bool contains(const Network &network, const IpAddress &address)
{
    // An IPv4 address fills only the first four bytes, so comparing bytes across families would
    // give false matches.
    if (network.base.v6 != address.v6)
        return false;
    const int whole = network.prefix / 8;
    if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole, network.base.bytes.begin()))
        return false;
    const int rest = network.prefix % 8;
    // Needed for full-width prefixes as well: at 128, whole is 16 and the read below would pass
    // the end of the array. A prefix of 0 also ends here and holds every address of its family.
    if (rest == 0)
        return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (address.bytes[static_cast<std::size_t>(whole)] & mask)
           == (network.base.bytes[static_cast<std::size_t>(whole)] & mask);
}

Admission admit(const AccessRules &rules, const IpAddress &host)
{
    const auto holds = [&host](const std::vector<Network> &networks) {
        return std::any_of(networks.begin(), networks.end(),
                           [&host](const Network &network) { return contains(network, host); });
    };
    // This test must stay first: it limits even a loopback host or one in an allowed network.
    // Prefix lengths are not compared.
    if (holds(rules.readOnly))
        return Admission::ReadOnly;
    if (isLoopback(host) || holds(rules.allowed))
        return Admission::Full;
    return Admission::Refused;
}

Refusal checkListen(const ListenAddress &listen, const AccessRules &rules)
{
    if (isLoopback(listen.address) || !rules.allowed.empty() || !rules.readOnly.empty())
        return {};
    return "listening on " + addressText(listen.address)
           + " reaches beyond this machine: name the networks that may connect with --allow NETWORK "
             "(such as --allow 192.168.10.0/24), or listen on 127.0.0.1";
}

} // namespace vesk32cli
