// Sockets on 127.0.0.1 for the tests, made the plain way a host, a peer or
// an intruder would make them: nothing a test does leaves the machine.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1:port,
// port 0 for one the kernel picks; -1 when that fails.
inline int boundLoopbackSocket(int type, uint16_t port = 0)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
                    || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port a socket is bound to; 0 when it is not.
inline uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that nothing listens on: bound once, then given back.
inline uint16_t closedLoopbackPort()
{
    const int fd = boundLoopbackSocket(SOCK_STREAM);
    const uint16_t port = localPort(fd);
    if (fd >= 0)
        close(fd);
    return port;
}

// A TCP connection to a port on 127.0.0.1; the connected socket, or -1.
inline int connectToLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
