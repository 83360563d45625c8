// Connecting to a network gateway within a bounded time, name lookup
// included, so that a Find never hangs the tool on a dead address.
#include "tcp_connect.h"

#include "background_thread.h"
#include "bus_limits.h"
#include "slcan_device.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// A lookup on a thread of its own, so that waiting for it can be cut short
// at the deadline; the thread then finishes it alone and lets the result
// go. Not getaddrinfo_a: its idle helper threads and its request queue do
// not survive fork(), and a child forked while they idle waits for a
// thread it does not have.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    AddressList addresses;
};

AddressList lookUpOnOwnThread(const char *host, const std::string &service, Clock::time_point deadline)
{
    auto pending = std::make_shared<PendingLookup>();
    startWithSignalsBlocked([pending, host = std::string(host), service] {
        const addrinfo hints = streamHints(AI_ADDRCONFIG);
        addrinfo *list = nullptr;
        const bool found = getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0;
        std::lock_guard lock(pending->mutex);
        pending->addresses.reset(found ? list : nullptr);
        pending->finished = true;
        pending->done.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->finished; }))
        return nullptr;
    return std::move(pending->addresses);
}

AddressList lookUp(const char *host, uint16_t port, Clock::time_point deadline)
{
    const std::string service = std::to_string(port);
    // A numeric address needs no resolver and cannot block.
    const addrinfo numeric = streamHints(AI_NUMERICHOST);
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service.c_str(), &numeric, &list) == 0)
        return AddressList(list);

    return lookUpOnOwnThread(host, service, deadline);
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
