// Reaching a network gateway.
#pragma once

#include "fd_stream.h"
#include "opener.h"

#include <cstdint>

namespace vesk32 {

// A TCP connection to host:port, by name or numeric address, IPv4 or IPv6,
// name lookup included within the deadline. NOT_FOUND where nothing could
// be reached before it.
OpenedStream connectTcp(const char *host, uint16_t port, Clock::time_point deadline);

// A host name or numeric address within the name limit; the resolver
// judges the rest.
bool isHostName(const char *name);

// FindSocket's slcan gateway at request.name:request.port. Its connection
// ends through shared.lingeringSockets when it closes.
OpenedDevice openNetworkGateway(const FindRequest &request, SharedState &shared);

} // namespace vesk32
