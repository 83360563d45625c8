// The device library over TCP against the bus simulator, and the floors it
// is measured against, all on loopback:
//  - round trip: WriteMsg, then ReadMsg polled until the simulator's echo
//    module returns the frame; floor: the same line sent on a plain socket
//    to an echo server and polled for until it is back;
//  - stream: WriteMsg as fast as it returns; floor: the same lines written
//    with plain send() to the same simulator;
//  - flood: ReadMsg polled without pause while a gateway sends frames as
//    fast as the connection takes them; every frame must arrive, none may
//    be reported lost (the "overruns" counter stays 0).
// The simulator runs as a child process for the whole run; every benchmark
// opens its own connection, as every host on the simulated bus would see
// the frames of all the others.
#include "child_program.h"
#include "vesk32.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kRoundTripSlot = 0;
constexpr int32_t kStreamSlot = 1;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Simulator {
public:
    explicit Simulator(bool modules)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            fail("pipe");
        std::vector<std::string> arguments{VESK32_SIM, "--port", "0"};
        if (!modules)
            arguments.push_back("--no-modules");
        pid_ = startChild(arguments, {{out[1], STDOUT_FILENO}});
        const int error = errno;
        close(out[1]);
        if (pid_ < 0) {
            errno = error;
            fail(std::string("cannot start ") + VESK32_SIM);
        }
        // "vesk32-sim: listening on 127.0.0.1 port N" tells where it is.
        std::FILE *lines = fdopen(out[0], "r");
        char line[256] = {};
        unsigned port = 0;
        if (!lines || !std::fgets(line, sizeof line, lines) || std::sscanf(line, "vesk32-sim: listening on %*s port %u", &port) != 1)
            fail("the simulator did not say where it listens");
        std::fclose(lines);
        port_ = static_cast<uint16_t>(port);
    }
    ~Simulator()
    {
        kill(pid_, SIGTERM);
        waitForChild(pid_);
    }
    uint16_t port() const { return port_; }

    // Waits until the simulator has had nothing to do for a while (3 s at
    // most). A stream's connection ends gracefully when the library closes
    // it, so the simulator still takes in everything written before; the
    // next stream must not share it with that backlog.
    void settle() const
    {
        using Clock = std::chrono::steady_clock;
        const auto guard = Clock::now() + std::chrono::seconds(3);
        unsigned long last = cpuTicks();
        while (Clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const unsigned long now = cpuTicks();
            if (now == last)
                return;
            last = now;
        }
    }

private:
    // User and system time from /proc/PID/stat (fields 14 and 15).
    unsigned long cpuTicks() const
    {
        std::FILE *stat = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        char text[1024] = {};
        const bool read = stat && std::fgets(text, sizeof text, stat);
        if (stat)
            std::fclose(stat);
        const char *fields = read ? std::strrchr(text, ')') : nullptr;
        unsigned long user = 0, system = 0;
        if (!fields || std::sscanf(fields, ") %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
            return 0;
        return user + system;
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

Simulator *simulator = nullptr;
// Without the echo module: the streams below are about writing, and what a
// host that never reads does to the simulator is no part of that.
Simulator *quietSimulator = nullptr;

int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("connect");
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A loopback listener on a port the kernel picks, for the peers below.
int listenLoopback(uint16_t &port, const char *what)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd, 4) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        fail(what);
    port = ntohs(address.sin_port);
    return fd;
}

// Returns every byte it gets, on one connection at a time, until the
// process ends: the plainest peer a round trip can have.
class EchoServer {
public:
    EchoServer() : listener_(listenLoopback(port_, "echo server"))
    {
        std::thread([this] { serve(); }).detach();
    }
    uint16_t port() const { return port_; }

private:
    void serve() const
    {
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char buffer[4096];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) {
                if (write(fd, buffer, static_cast<std::size_t>(got)) != got)
                    break;
            }
            close(fd);
        }
    }

    uint16_t port_ = 0; // set while listener_ is made, so declared first
    int listener_ = -1;
};

EchoServer *echoServer = nullptr;

TModuleMessage messageWithBytes(int64_t count)
{
    TModuleMessage message{};
    message.ModuleID = 0x123;
    message.Count = static_cast<uint8_t>(count);
    for (int64_t i = 0; i < count; ++i)
        message.Data[i] = static_cast<uint8_t>(0xA0 + i);
    return message;
}

// The slcan line the library sends for a standard data frame.
std::string lineFor(const TModuleMessage &message)
{
    char text[32];
    int length = std::snprintf(text, sizeof text, "t%03X%u", unsigned{message.ModuleID}, unsigned{message.Count});
    for (unsigned i = 0; i < message.Count; ++i)
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%02X", unsigned{message.Data[i]});
    return std::string(text, static_cast<std::size_t>(length)) + '\r';
}

void openSlot(benchmark::State &state, int32_t slot, const Simulator &on)
{
    if (const int32_t result = FindSocket(slot, "127.0.0.1", on.port()); result != VESK32_OK)
        state.SkipWithError(("FindSocket answered " + std::to_string(result)).c_str());
}

void LibraryRoundTrip(benchmark::State &state)
{
    openSlot(state, kRoundTripSlot, *simulator);
    const TModuleMessage message = messageWithBytes(state.range(0));
    for (auto _ : state) {
        if (WriteMsg(kRoundTripSlot, &message) != VESK32_OK) {
            state.SkipWithError("WriteMsg failed");
            break;
        }
        TModuleMessage echo;
        int32_t result;
        while ((result = ReadMsg(kRoundTripSlot, &echo)) != VESK32_OK) {
            if (result != VESK32_ERR_NO_MESSAGE) {
                state.SkipWithError(("ReadMsg answered " + std::to_string(result)).c_str());
                break;
            }
        }
    }
    Close(kRoundTripSlot);
}

// Sends the line, then polls the non-blocking socket as ReadMsg is polled
// until `answer` bytes have come back, so that both sides wait alike.
bool sendAndAwait(int fd, const std::string &line, std::size_t answer)
{
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return false;
    char buffer[256];
    for (std::size_t received = 0; received < answer;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            received += static_cast<std::size_t>(got);
        else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
    }
    return true;
}

void roundTrips(benchmark::State &state, int fd, const std::string &line, std::size_t answer)
{
    for (auto _ : state) {
        if (!sendAndAwait(fd, line, answer)) {
            state.SkipWithError("the peer went away");
            break;
        }
    }
    close(fd);
}

void PlainRoundTrip(benchmark::State &state)
{
    const std::string line = lineFor(messageWithBytes(state.range(0)));
    roundTrips(state, connectLoopback(echoServer->port()), line, line.size());
}

// Between the two: the library's lines on a plain socket to the simulator,
// waiting for its acknowledgement and the echo. Against PlainRoundTrip it
// shows what the simulator costs; against LibraryRoundTrip, the library.
void PlainSlcanRoundTrip(benchmark::State &state)
{
    const int fd = connectLoopback(simulator->port());
    const std::string line = lineFor(messageWithBytes(state.range(0)));
    sendAndAwait(fd, "O\r", 1); // opens the channel, as the library does
    roundTrips(state, fd, line, 2 + line.size()); // "z\r" and the echoed line
}

// The library reads what came back every few WriteMsg and whenever the
// gateway takes nothing, so the acknowledgements never pile up.
void LibraryStream(benchmark::State &state)
{
    quietSimulator->settle();
    openSlot(state, kStreamSlot, *quietSimulator);
    const TModuleMessage message = messageWithBytes(8);
    for (auto _ : state) {
        if (WriteMsg(kStreamSlot, &message) != VESK32_OK) {
            state.SkipWithError("WriteMsg failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    Close(kStreamSlot);
}

// The same lines with send(), draining the replies now and then so that
// the simulator is kept as busy as it is by the library.
void PlainSendStream(benchmark::State &state)
{
    quietSimulator->settle();
    const int fd = connectLoopback(quietSimulator->port());
    send(fd, "O\r", 2, MSG_NOSIGNAL); // opens the channel, as the library does
    const std::string line = lineFor(messageWithBytes(8));
    char sink[64 * 1024];
    unsigned sent = 0;
    for (auto _ : state) {
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("send failed");
            break;
        }
        if (++sent % 64 == 0) {
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}

// A gateway that opens its channel on any command and then sends standard
// frames without end, as fast as the connection takes them.
class FloodingGateway {
    static bool hostEnded(int fd)
    {
        char sink[64];
        return recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0;
    }

public:
    FloodingGateway() : listener_(listenLoopback(port_, "flooding gateway"))
    {
        std::thread([this] { serve(); }).detach();
    }
    uint16_t port() const { return port_; }

private:
    void serve() const
    {
        std::string frames;
        for (int i = 0; i < 256; ++i)
            frames += "t1238A0A1A2A3A4A5A6A7\r";
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            // "C" and "O" each get their CR; then the flood.
            char command[64];
            for (int answered = 0; answered < 2;) {
                const ssize_t got = read(fd, command, sizeof command);
                if (got <= 0)
                    break;
                for (ssize_t i = 0; i < got; ++i)
                    answered += command[i] == '\r' && send(fd, "\r", 1, MSG_NOSIGNAL) == 1;
            }
            // Until the host ends the connection, as a gateway that reads
            // on notices: the host's Close reads on until then.
            while (send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) > 0 && !hostEnded(fd)) {
            }
            close(fd);
        }
    }

    uint16_t port_ = 0; // set while listener_ is made, so declared first
    int listener_ = -1;
};

FloodingGateway *floodingGateway = nullptr;

constexpr int32_t kFloodSlot = 2;

void LibraryFlood(benchmark::State &state)
{
    if (FindSocket(kFloodSlot, "127.0.0.1", floodingGateway->port()) != VESK32_OK) {
        state.SkipWithError("FindSocket failed");
        return;
    }
    int64_t overruns = 0;
    for (auto _ : state) {
        TModuleMessage message;
        int32_t result;
        while ((result = ReadMsg(kFloodSlot, &message)) != VESK32_OK) {
            overruns += result == VESK32_ERR_OVERRUN;
            if (result != VESK32_ERR_NO_MESSAGE && result != VESK32_ERR_OVERRUN) {
                state.SkipWithError(("ReadMsg answered " + std::to_string(result)).c_str());
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["overruns"] = static_cast<double>(overruns);
    Close(kFloodSlot);
}

} // namespace

BENCHMARK(LibraryRoundTrip)->Arg(0)->Arg(8);
BENCHMARK(PlainRoundTrip)->Arg(0)->Arg(8);
BENCHMARK(PlainSlcanRoundTrip)->Arg(0)->Arg(8);
BENCHMARK(LibraryStream);
BENCHMARK(PlainSendStream);
BENCHMARK(LibraryFlood);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        Simulator bus(true), quietBus(false);
        EchoServer echo;
        FloodingGateway flood;
        simulator = &bus;
        quietSimulator = &quietBus;
        echoServer = &echo;
        floodingGateway = &flood;
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tcp_bench: %s\n", error.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
