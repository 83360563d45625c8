// What the benchmarks on a vcan interface share (inside the user-mode kernel
// that scripts/bench.sh boots through tests/uml/uml_run.sh): the interface,
// raw sockets on it, and an echo peer that answers every ping with a pong.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vcanpeer {

constexpr canid_t kPingId = 0x100;
constexpr canid_t kPongId = 0x101;

[[noreturn]] inline void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Adds the vcan interface and brings it up; false where the kernel has no
// vcan (this machine's kernel may not: the user-mode kernel has).
inline bool makeInterface(const std::string &name)
{
    const std::string command = "ip link add " + name + " type vcan && ip link set " + name + " up";
    return std::system(command.c_str()) == 0;
}

inline int openRawSocket(const char *interface, int flags)
{
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | flags, CAN_RAW);
    if (fd < 0)
        fail("socket(PF_CAN)");
    sockaddr_can address{};
    address.can_family = AF_CAN;
    // Index 0 would bind to every CAN interface.
    address.can_ifindex = static_cast<int>(if_nametoindex(interface));
    if (address.can_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail(std::string("bind to ") + interface);
    return fd;
}

// Sends every ping on the interface back as a pong with the same bytes,
// from a thread of its own, until destroyed.
class EchoPeer {
public:
    explicit EchoPeer(const char *interface) : interface_(interface), fd_(openRawSocket(interface, 0))
    {
        const can_filter pings{kPingId, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG};
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &pings, sizeof pings);
        thread_ = std::thread([this] { run(); });
    }
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;
    ~EchoPeer()
    {
        stop_ = true;
        // A blocked recv() ends with one more ping.
        can_frame wake{};
        wake.can_id = kPingId;
        const int sender = openRawSocket(interface_, 0);
        send(sender, &wake, sizeof wake, 0);
        close(sender);
        thread_.join();
        close(fd_);
    }

private:
    void run()
    {
        can_frame frame{};
        while (!stop_ && recv(fd_, &frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame)) {
            frame.can_id = kPongId;
            send(fd_, &frame, sizeof frame, 0);
        }
    }

    const char *interface_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vcanpeer
