// The device library on a kernel CAN interface (vcan, inside the user-mode
// kernel that scripts/bench.sh boots through tests/uml/uml_run.sh), and its
// floor, in the same run:
//  - round trip: WriteMsg, then ReadMsg polled until an echo peer on the
//    interface has sent the frame back; floor: the same ping-pong on a raw
//    CAN socket polled the same way.
// The echo peer is a thread on a raw socket of its own. Both sides yield
// between empty polls, as the user-mode kernel has one processor.
#include "vcan_peer.h"
#include "vesk32.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sched.h>

namespace {

using vcanpeer::kPingId;
using vcanpeer::kPongId;

constexpr char kInterface[] = "vcanbench";
constexpr int32_t kSlot = 0;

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
    const int fd = vcanpeer::openRawSocket(kInterface, SOCK_NONBLOCK);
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
    if (!vcanpeer::makeInterface(kInterface)) {
        std::fprintf(stderr, "can_bench: cannot make %s (it needs the user-mode kernel: tests/uml/uml_run.sh)\n",
                     kInterface);
        return 1;
    }
    try {
        const vcanpeer::EchoPeer peer(kInterface);
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "can_bench: %s\n", error.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
