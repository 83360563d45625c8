// Connecting to a network gateway within a bounded time, name lookup
// included, so that a Find never hangs the tool on a dead address.
#include "tcp_connect.h"

#include "bus_limits.h"
#include "slcan_device.h"

#include <cerrno>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace vesk32 {
namespace {

struct AddressListDeleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

addrinfo streamHints(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    return hints;
}

// A lookup handed to the resolver's own thread, so that waiting for it can
// be cut short at the deadline.
struct PendingLookup {
    std::string host;
    std::string service;
    addrinfo hints = streamHints(AI_ADDRCONFIG);
    gaicb request{};
};

AddressList awaitLookup(std::unique_ptr<PendingLookup> lookup, Clock::time_point deadline)
{
    const gaicb *requests[] = {&lookup->request};
    while (gai_error(&lookup->request) == EAI_INPROGRESS && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        gai_suspend(requests, 1, &timeout);
    }
    if (gai_error(&lookup->request) == EAI_INPROGRESS && gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        // The resolver is still writing into the request and there is no
        // way to wait for it without blocking, so it keeps the memory.
        (void)lookup.release();
        return nullptr;
    }
    return AddressList(gai_error(&lookup->request) == 0 ? lookup->request.ar_result : nullptr);
}

AddressList lookUp(const char *host, uint16_t port, Clock::time_point deadline)
{
    const std::string service = std::to_string(port);
    // A numeric address needs no resolver and cannot block.
    const addrinfo numeric = streamHints(AI_NUMERICHOST);
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service.c_str(), &numeric, &list) == 0)
        return AddressList(list);

    auto lookup = std::make_unique<PendingLookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *requests[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0)
        return nullptr;
    return awaitLookup(std::move(lookup), deadline);
}

bool connectionEstablished(int fd, Clock::time_point deadline)
{
    if (!waitForEvents(fd, POLLOUT, deadline))
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

UniqueFd connectTo(const addrinfo &address, Clock::time_point deadline)
{
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
    if (!fd)
        return fd;
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0
        && (errno != EINPROGRESS || !connectionEstablished(fd.get(), deadline)))
        return UniqueFd();
    // Commands are a few bytes each and answers are awaited: no batching.
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// No descriptor to be had: the machine is out of them, which says nothing
// about the gateway.
bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

} // namespace

OpenedStream connectTcp(const char *host, uint16_t port, Clock::time_point deadline)
{
    const AddressList addresses = lookUp(host, port, deadline);
    for (const addrinfo *address = addresses.get(); address && Clock::now() < deadline;
         address = address->ai_next) {
        if (UniqueFd fd = connectTo(*address, deadline))
            return {FdStream(std::move(fd), FdStream::Kind::Socket)};
        if (outOfDescriptors(errno))
            return OpenedStream::failure(VESK32_ERR_DEVICE);
    }
    return OpenedStream::failure(VESK32_ERR_NOT_FOUND);
}

bool isHostName(const char *name)
{
    return fitsNameLimit(name);
}

OpenedDevice openNetworkGateway(const FindRequest &request, SharedState &shared)
{
    return openSlcanDevice(connectTcp(request.name, request.port, request.deadline), std::nullopt, request.deadline,
                           shared.lingeringSockets);
}

} // namespace vesk32
