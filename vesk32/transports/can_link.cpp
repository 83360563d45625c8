#include "can_link.h"

#include "descriptor.h"
#include "vesk32.h"

#include <cstring>
#include <linux/can/netlink.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <memory>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/can.h>
#include <string_view>
#include <sys/socket.h>

namespace vesk32 {
namespace {

struct FreeSocket {
    void operator()(nl_sock *socket) const { nl_socket_free(socket); }
};
struct PutLink {
    void operator()(rtnl_link *link) const { rtnl_link_put(link); }
};
using RouteSocket = std::unique_ptr<nl_sock, FreeSocket>;
using Link = std::unique_ptr<rtnl_link, PutLink>;

// The socket is made here rather than by nl_connect(), so that it is one
// of the library's descriptors, above the standard streams.
RouteSocket connectRoute()
{
    RouteSocket socket(nl_socket_alloc());
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK; // the kernel picks the port
    if (!socket || !fd || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || nl_socket_set_fd(socket.get(), NETLINK_ROUTE, fd.get()) < 0)
        return nullptr;
    fd.release(); // the libnl socket closes it
    return socket;
}

// The link as the kernel has it now; its error when there is none.
Link getLink(nl_sock *socket, const char *name, int &error)
{
    rtnl_link *found = nullptr;
    error = rtnl_link_get_kernel(socket, 0, name, &found);
    return Link(found);
}

// libnl gives its own error numbers, negated.
int32_t changeErrorCode(int error)
{
    switch (-error) {
    case NLE_PERM: return VESK32_ERR_ACCESS_DENIED;
    case NLE_BUSY: return VESK32_ERR_BUSY; // brought up by another program since we looked
    case NLE_NODEV: case NLE_OBJ_NOTFOUND: return VESK32_ERR_NOT_FOUND;
    default: return VESK32_ERR_DEVICE;
    }
}

} // namespace

bool isInterfaceName(const char *name)
{
    const std::string_view text(name, strnlen(name, kMaxInterfaceName + 1));
    if (text.empty() || text.size() > kMaxInterfaceName || text == "." || text == "..")
        return false;
    for (const char c : text) {
        if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r'))
            return false;
    }
    return true;
}

int32_t prepareCanLink(const char *name, uint32_t bitRate)
{
    const RouteSocket socket = connectRoute();
    if (!socket)
        return VESK32_ERR_DEVICE;
    int error = 0;
    const Link link = getLink(socket.get(), name, error);
    if (error == -NLE_NODEV || error == -NLE_OBJ_NOTFOUND)
        return VESK32_ERR_NOT_FOUND;
    if (error < 0 || !link)
        return VESK32_ERR_DEVICE;
    if (rtnl_link_get_arptype(link.get()) != ARPHRD_CAN)
        return VESK32_ERR_NOT_FOUND;
    // Only a link of kind "can" has bit timing; libnl's CAN calls abort the
    // program on any other kind, so they are not made for vcan and vxcan.
    const bool hasBitTiming = rtnl_link_is_can(link.get()) != 0;
    if ((rtnl_link_get_flags(link.get()) & IFF_UP) != 0) {
        if (!hasBitTiming)
            return VESK32_OK;
        // An adapter brought up without a rate (slcan may be) tells none.
        uint32_t current = 0;
        if (rtnl_link_can_get_bitrate(link.get(), &current) < 0 || current != bitRate)
            return VESK32_ERR_BUSY;
        return VESK32_OK;
    }
    // Rate and start in one request, as `ip link set NAME up type can
    // bitrate N` does: the kernel sets the rate first, while still down.
    const Link change(rtnl_link_alloc());
    if (!change)
        return VESK32_ERR_DEVICE;
    if (hasBitTiming
        && (rtnl_link_set_type(change.get(), "can") < 0 || rtnl_link_can_set_bitrate(change.get(), bitRate) < 0))
        return VESK32_ERR_DEVICE;
    rtnl_link_set_flags(change.get(), IFF_UP);
    const int changed = rtnl_link_change(socket.get(), link.get(), change.get(), 0);
    return changed < 0 ? changeErrorCode(changed) : VESK32_OK;
}

bool isCanController(const char *name)
{
    const RouteSocket socket = connectRoute();
    if (!socket)
        return true; // unknown: watched as a controller, the safe side
    int error = 0;
    const Link link = getLink(socket.get(), name, error);
    return error < 0 || !link || rtnl_link_is_can(link.get());
}

bool isCanLinkBusOff(const char *name)
{
    const RouteSocket socket = connectRoute();
    if (!socket)
        return false;
    int error = 0;
    const Link link = getLink(socket.get(), name, error);
    uint32_t state = 0;
    return error >= 0 && link && rtnl_link_is_can(link.get()) && rtnl_link_can_state(link.get(), &state) >= 0
        && state == CAN_STATE_BUS_OFF;
}

} // namespace vesk32
