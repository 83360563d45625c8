#include "registry.h"

#include "can_socket.h"
#include "serial_port.h"
#include "simulated_card.h"
#include "tcp_connect.h"

#include <algorithm>
#include <span>

namespace vesk32 {
namespace {

struct Transport {
    bool (*takes)(const char *name); // whether the name is one of this transport's kind
    Opener open;
};

// A Find's transports, asked in their order: the first that takes the name
// and finds a device there opens it, while NOT_FOUND passes the request on
// to the next.
OpenedDevice openFirst(std::span<const Transport> transports, const FindRequest &request, SharedState &shared)
{
    for (const Transport &transport : transports) {
        if (!transport.takes(request.name))
            continue;
        OpenedDevice opened = transport.open(request, shared);
        if (opened.value || opened.error != VESK32_ERR_NOT_FOUND)
            return opened;
    }
    return OpenedDevice::failure(VESK32_ERR_NOT_FOUND);
}

bool anyTakes(std::span<const Transport> transports, const char *name)
{
    return std::any_of(transports.begin(), transports.end(),
                       [name](const Transport &transport) { return transport.takes(name); });
}

constexpr Transport kDriverTransports[] = {
    {isDeviceName, openSerialAdapter},   // a terminal below /dev
    {isInterfaceName, openCanInterface}, // else a kernel CAN interface of that name
};

constexpr Transport kGatewayTransports[] = {
    {isHostName, openNetworkGateway},
};

} // namespace

// The one kind of card has no name to choose by.
OpenedDevice openCard(const FindRequest &request, SharedState &shared)
{
    return openSimulatedCard(request, shared);
}

OpenedDevice openDriver(const FindRequest &request, SharedState &shared)
{
    return openFirst(kDriverTransports, request, shared);
}

OpenedDevice openGateway(const FindRequest &request, SharedState &shared)
{
    return openFirst(kGatewayTransports, request, shared);
}

bool isDriverName(const char *name)
{
    return anyTakes(kDriverTransports, name);
}

bool isGatewayName(const char *name)
{
    return anyTakes(kGatewayTransports, name);
}

} // namespace vesk32
