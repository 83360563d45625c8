/*
 * Opens the two ways in for hosts, a listening TCP socket and a pseudo-terminal pair, and hands
 * each back as a filled struct or an error text. listenTcp turns the address text into a socket
 * address, has bindAndListen make the socket, then asks the kernel which port it got.
 * openPseudoTerminal readies the master first, because the terminal side can be opened only once
 * it is unlocked and its name is known.
 */
#include "endpoints.h"

#include "raw_terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vesk32sim {
namespace {

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

uint16_t boundPort(int fd)
{
    // Large enough for either family, which is known only once getsockname has filled it in.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

// The backlog is the kernel's most: a burst of connections while the loop
// is busy must wait to be accepted, not time out.
UniqueFd bindAndListen(const addrinfo &address)
{
    UniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    // SO_REUSEADDR must be set before bind: it lets a restarted simulator take its port again
    // while old connections linger in TIME_WAIT.
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd.get(), address.ai_addr, address.ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return UniqueFd();
    return fd;
}

} // namespace

vesk32::Outcome<Listener, std::string> listenTcp(const std::string &address, uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out any name lookup, so "localhost" is refused rather than resolved.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    // getaddrinfo reports through its own return code, hence gai_strerror and not errno.
    if (const int failed = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list)) {
        return {std::nullopt, "not a numeric address: " + address + " (" + gai_strerror(failed) + ")"};
    }
    Listener listener{bindAndListen(*list), 0};
    freeaddrinfo(list);
    if (!listener.fd)
        return {std::nullopt, systemError("cannot listen on " + address + " port " + std::to_string(port))};
    // Asked for port 0, the kernel picks a free one, so the number is read back from the socket.
    listener.port = boundPort(listener.fd.get());
    return {std::move(listener)};
}

vesk32::Outcome<PseudoTerminal, std::string> openPseudoTerminal()
{
    PseudoTerminal pty;
    pty.master = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[64] = {};
    if (!pty.master || grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0
        || ptsname_r(pty.master.get(), name, sizeof name) != 0
        || fcntl(pty.master.get(), F_SETFL, O_NONBLOCK) != 0)
        return {std::nullopt, systemError("cannot create a pseudo-terminal")};
    pty.terminal = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Raw from the start: a host that sends before it sets raw mode itself
    // must not have its CRs turned into line feeds.
    if (!pty.terminal || !vesk32::setRawMode(pty.terminal.get()))
        return {std::nullopt, systemError(std::string("cannot set up ") + name)};
    // "/dev/pts/3" loses its first five characters and becomes "pts/3".
    pty.name = std::string(name).substr(std::strlen("/dev/"));
    return {std::move(pty)};
}

} // namespace vesk32sim
