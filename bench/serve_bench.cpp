// vesk32 serve of a vcan interface against a plain relay, in the same run
// (inside the user-mode kernel that scripts/bench.sh boots through
// tests/uml/uml_run.sh):
//  - serve: a host sends an slcan frame to `vesk32 serve can:IF`, an echo
//    peer on the interface answers it, and the host reads the answer's line;
//  - floor: the same trip through a relay process that forwards can_frame
//    structures between one TCP connection and a raw CAN socket, and nothing
//    else;
//  - the same relay answering each frame it sent with "z\r", as slcan (and
//    serve) acknowledges a host's frame: what the acknowledgement costs the
//    trip by itself.
// Each arm has its own interface and echo peer, so that none relays
// another's frames. The host blocks in recv() on every arm.
//
// With VESK32_BENCH_STRACE=FOLDER each server runs under `strace -c -f`
// (attached once it is up), which writes its system calls, counted, to
// FOLDER/serve.txt, relay.txt and acknowledging-relay.txt at the end, and
// the round trips each arm made to FOLDER/trips.txt: the calls per round
// trip of each arm. Times from such a run mean nothing.
#include "child_program.h"
#include "vcan_peer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using vcanpeer::fail;
using vcanpeer::kPingId;
using vcanpeer::kPongId;

constexpr char kServedInterface[] = "vcanserve";
constexpr char kRelayedInterface[] = "vcanrelay";
constexpr char kAcknowledgedInterface[] = "vcanack";
// Inside the user-mode kernel every port is free.
constexpr uint16_t kServePort = 29536;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectTo(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server that never answers fails the run instead of hanging it.
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

// Connects once the server listens, within a few seconds.
int connectWhenListening(uint16_t port)
{
    for (int tries = 0; tries < 500; ++tries) {
        if (const int fd = connectTo(port); fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("connect to port " + std::to_string(port));
}

bool sendAll(int fd, const void *bytes, std::size_t size)
{
    const auto *from = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t sent = send(fd, from, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        from += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The relay: the floor's server. One client at a time; frames from the
// interface go to it whole, its bytes go to the interface 16 at a time,
// each answered "z\r" when it acknowledges.
[[noreturn]] void runRelay(int listener, const char *interface, bool acknowledges)
{
    const int can = vcanpeer::openRawSocket(interface, SOCK_NONBLOCK);
    int client = -1;
    std::string fromClient;
    for (;;) {
        pollfd watched[] = {{listener, POLLIN, 0}, {can, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(watched, client >= 0 ? 3 : 2, -1) < 0)
            continue;
        if (watched[0].revents != 0) {
            if (client >= 0)
                close(client);
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fromClient.clear();
            continue;
        }
        if (watched[1].revents != 0) {
            can_frame frame{};
            while (recv(can, &frame, sizeof frame, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof frame))
                if (client >= 0)
                    sendAll(client, &frame, sizeof frame);
        }
        if (client >= 0 && watched[2].revents != 0) {
            char bytes[4096];
            const ssize_t got = recv(client, bytes, sizeof bytes, 0);
            if (got <= 0) {
                close(client);
                client = -1;
                continue;
            }
            fromClient.append(bytes, static_cast<std::size_t>(got));
            std::size_t at = 0;
            for (; fromClient.size() - at >= sizeof(can_frame); at += sizeof(can_frame)) {
                if (send(can, fromClient.data() + at, sizeof(can_frame), 0) == sizeof(can_frame) && acknowledges)
                    sendAll(client, "z\r", 2);
            }
            fromClient.erase(0, at);
        }
    }
}

// The relay as a child process, as serve is one; its port.
pid_t startRelay(const char *interface, bool acknowledges, uint16_t &port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener, 4) != 0
        || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("relay listener");
    port = ntohs(address.sin_port);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        try {
            runRelay(listener, interface, acknowledges);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "serve_bench relay: %s\n", error.what());
            _exit(1);
        }
    }
    close(listener);
    return child;
}

uint16_t relayPort = 0;
uint16_t acknowledgingRelayPort = 0;
// Round trips made by each arm, its runs to size itself included: what the
// servers' system calls are counted over.
uint64_t serveTrips = 0;
uint64_t relayTrips = 0;
uint64_t acknowledgingRelayTrips = 0;

// The host's ping as slcan: "t1000" or "t1008" and eight bytes.
std::string pingLine(int count)
{
    std::string line = "t100" + std::to_string(count);
    for (int i = 0; i < count; ++i)
        line += "5A";
    return line + "\r";
}

void ServeRoundTrip(benchmark::State &state)
{
    const int fd = connectWhenListening(kServePort);
    std::string received;
    char bytes[4096];
    // Reads until a line that starts with `start` has come; what follows it stays.
    const auto readLine = [&](std::string_view start) {
        for (;;) {
            for (std::size_t end; (end = received.find('\r')) != std::string::npos;) {
                const bool found = std::string_view(received).substr(0, end).starts_with(start);
                received.erase(0, end + 1);
                if (found)
                    return true;
            }
            const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
            if (got <= 0)
                return false;
            received.append(bytes, static_cast<std::size_t>(got));
        }
    };
    if (!sendAll(fd, "O\r", 2) || !readLine("")) {
        state.SkipWithError("serve did not open the channel");
        close(fd);
        return;
    }
    const std::string ping = pingLine(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!sendAll(fd, ping.data(), ping.size()) || !readLine("t101")) {
            state.SkipWithError("no pong through serve");
            break;
        }
        ++serveTrips;
    }
    close(fd);
}
BENCHMARK(ServeRoundTrip)->Arg(0)->Arg(8)->UseRealTime();

// One ping through a relay and its pong back; the relay's "z\r" first
// where it acknowledges.
bool relayTrip(int fd, const can_frame &ping, bool acknowledged)
{
    char acknowledgement[2];
    can_frame pong{};
    return sendAll(fd, &ping, sizeof ping)
        && (!acknowledged || recv(fd, acknowledgement, sizeof acknowledgement, MSG_WAITALL) == sizeof acknowledgement)
        && recv(fd, &pong, sizeof pong, MSG_WAITALL) == sizeof pong && pong.can_id == kPongId;
}

void relayRoundTrips(benchmark::State &state, uint16_t port, bool acknowledged, uint64_t &trips)
{
    const int fd = connectWhenListening(port);
    can_frame ping{};
    ping.can_id = kPingId;
    ping.len = static_cast<uint8_t>(state.range(0));
    std::fill_n(ping.data, ping.len, 0x5A);
    for (auto _ : state) {
        if (!relayTrip(fd, ping, acknowledged)) {
            state.SkipWithError("no pong through the relay");
            break;
        }
        ++trips;
    }
    close(fd);
}

void RelayRoundTrip(benchmark::State &state)
{
    relayRoundTrips(state, relayPort, false, relayTrips);
}
BENCHMARK(RelayRoundTrip)->Arg(0)->Arg(8)->UseRealTime();

void AcknowledgingRelayRoundTrip(benchmark::State &state)
{
    relayRoundTrips(state, acknowledgingRelayPort, true, acknowledgingRelayTrips);
}
BENCHMARK(AcknowledgingRelayRoundTrip)->Arg(0)->Arg(8)->UseRealTime();

// Attaches `strace -c -f` to each server; the tracers, once attached.
std::vector<pid_t> traceServers(const std::string &folder, pid_t serve, pid_t relay, pid_t acknowledgingRelay)
{
    // serve must be up (listening) before it is traced, as a relay is.
    close(connectWhenListening(kServePort));
    std::vector<pid_t> tracers;
    for (const auto &[pid, name] : {std::pair{serve, "serve"}, std::pair{relay, "relay"},
                                    std::pair{acknowledgingRelay, "acknowledging-relay"}}) {
        const pid_t tracer = startChild({"/usr/bin/strace", "-c", "-f", "-q", "-o", folder + "/" + name + ".txt", "-p",
                                         std::to_string(pid)});
        if (tracer < 0)
            fail("cannot start strace");
        tracers.push_back(tracer);
    }
    // strace has attached once the traced process shows a tracer.
    for (const pid_t pid : {serve, relay, acknowledgingRelay}) {
        for (int tries = 0; tries < 500; ++tries) {
            FILE *status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
            char line[256];
            bool traced = false;
            while (status && std::fgets(line, sizeof line, status))
                traced = traced || (std::strncmp(line, "TracerPid:", 10) == 0 && std::atoi(line + 10) != 0);
            if (status)
                std::fclose(status);
            if (traced)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return tracers;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!vcanpeer::makeInterface(kServedInterface) || !vcanpeer::makeInterface(kRelayedInterface)
        || !vcanpeer::makeInterface(kAcknowledgedInterface)) {
        std::fprintf(stderr, "serve_bench: cannot make vcan interfaces (it needs the user-mode kernel: "
                             "tests/uml/uml_run.sh)\n");
        return 1;
    }
    int status = 0;
    const char *straceFolder = std::getenv("VESK32_BENCH_STRACE");
    // The servers start before this process has threads of its own.
    const pid_t relay = startRelay(kRelayedInterface, false, relayPort);
    const pid_t acknowledgingRelay = startRelay(kAcknowledgedInterface, true, acknowledgingRelayPort);
    const pid_t serve = startChild({VESK32_CLI, "serve", std::string("can:") + kServedInterface, "--listen",
                                    "127.0.0.1:" + std::to_string(kServePort), "--quiet"});
    try {
        if (serve < 0)
            fail("cannot start " VESK32_CLI);
        const vcanpeer::EchoPeer servedPeer(kServedInterface);
        const vcanpeer::EchoPeer relayedPeer(kRelayedInterface);
        const vcanpeer::EchoPeer acknowledgedPeer(kAcknowledgedInterface);
        const std::vector<pid_t> tracers = straceFolder ? traceServers(straceFolder, serve, relay, acknowledgingRelay)
                                                        : std::vector<pid_t>{};
        benchmark::RunSpecifiedBenchmarks();
        // strace detaches on SIGINT and writes its counts.
        for (const pid_t tracer : tracers) {
            kill(tracer, SIGINT);
            waitForChild(tracer);
        }
        if (straceFolder) {
            FILE *trips = std::fopen((std::string(straceFolder) + "/trips.txt").c_str(), "w");
            if (!trips)
                fail("cannot write trips.txt");
            std::fprintf(trips, "serve %llu\nrelay %llu\nacknowledging-relay %llu\n",
                         static_cast<unsigned long long>(serveTrips), static_cast<unsigned long long>(relayTrips),
                         static_cast<unsigned long long>(acknowledgingRelayTrips));
            std::fclose(trips);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "serve_bench: %s\n", error.what());
        status = 1;
    }
    for (const pid_t child : {serve, relay, acknowledgingRelay}) {
        if (child > 0) {
            kill(child, SIGTERM);
            waitForChild(child);
        }
    }
    benchmark::Shutdown();
    return status;
}
