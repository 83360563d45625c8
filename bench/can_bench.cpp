// The device library on a kernel CAN interface (vcan, inside the user-mode
// kernel that scripts/bench.sh boots through tests/uml/uml_run.sh), and its
// floor, in the same run:
//  - round trip: WriteMsg, then ReadMsg polled until an echo peer on the
//    interface has sent the frame back; floor: the same ping-pong on a raw
//    CAN socket polled the same way.
// The echo peer is a thread on a raw socket of its own. Both sides yield
// between empty polls, as the user-mode kernel has one processor.
#include "vesk32.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kInterface[] = "vcanbench";
constexpr canid_t kPingId = 0x100;
constexpr canid_t kPongId = 0x101;
constexpr int32_t kSlot = 0;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int openRawSocket(int flags)
{
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | flags, CAN_RAW);
    if (fd < 0)
        fail("socket(PF_CAN)");
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex(kInterface));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("bind");
    return fd;
}

// Sends every ping back as a pong with the same bytes, until stopped.
class EchoPeer {
public:
    EchoPeer() : fd_(openRawSocket(0))
    {
        const can_filter pings{kPingId, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG};
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &pings, sizeof pings);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPeer()
    {
        stop_ = true;
        // A blocked recv() ends with one more ping.
        can_frame wake{};
        wake.can_id = kPingId;
        const int sender = openRawSocket(0);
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

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void LibraryRoundTrip(benchmark::State &state)
{
    if (FindOmbrixCard(kSlot, kInterface, 500) != VESK32_OK) {
        state.SkipWithError("FindOmbrixCard failed");
        return;
    }
    TModuleMessage ping{};
    ping.ModuleID = kPingId;
    ping.Count = static_cast<uint8_t>(state.range(0));
    TModuleMessage pong{};
    for (auto _ : state) {
        if (WriteMsg(kSlot, &ping) != VESK32_OK) {
            state.SkipWithError("WriteMsg failed");
            break;
        }
        int32_t code;
        while ((code = ReadMsg(kSlot, &pong)) == VESK32_ERR_NO_MESSAGE)
            sched_yield();
        if (code != VESK32_OK || pong.ModuleID != kPongId) {
            state.SkipWithError("ReadMsg did not give the pong");
            break;
        }
    }
    Close(kSlot);
}
BENCHMARK(LibraryRoundTrip)->Arg(0)->Arg(8)->UseRealTime();

void RawSocketRoundTrip(benchmark::State &state)
{
    const int fd = openRawSocket(SOCK_NONBLOCK);
    can_frame ping{};
    ping.can_id = kPingId;
    ping.len = static_cast<uint8_t>(state.range(0));
    can_frame pong{};
    for (auto _ : state) {
        if (send(fd, &ping, sizeof ping, 0) != static_cast<ssize_t>(sizeof ping)) {
            state.SkipWithError("send failed");
            break;
        }
        while (recv(fd, &pong, sizeof pong, MSG_DONTWAIT) < 0 && errno == EAGAIN)
            sched_yield();
        if (pong.can_id != kPongId) {
            state.SkipWithError("recv did not give the pong");
            break;
        }
    }
    close(fd);
}
BENCHMARK(RawSocketRoundTrip)->Arg(0)->Arg(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (std::system("ip link add vcanbench type vcan && ip link set vcanbench up") != 0) {
        std::fprintf(stderr, "can_bench: cannot make %s (it needs the user-mode kernel: tests/uml/uml_run.sh)\n",
                     kInterface);
        return 1;
    }
    try {
        const EchoPeer peer;
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "can_bench: %s\n", error.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
