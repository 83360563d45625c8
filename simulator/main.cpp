// vesk32-sim: a simulated slcan adapter and CAN bus, so that the tool and
// the library can be tried without hardware. See usage() for the options.
#include "bus.h"
#include "endpoints.h"
#include "standard_streams.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace vesk32sim;

// What holds when the command line says nothing. The usage text repeats the address and port, so
// change both together.
struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 3000;
    bool pty = false;
    bool modules = true;
};

// A type that a signal handler may write while the main program reads it.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

void usage(std::FILE *out)
{
    std::fputs(
        "Usage: vesk32-sim [--listen ADDR] [--port N] [--pty] [--no-modules]\n"
        "Plays an slcan adapter on a simulated CAN bus for libvesk32 and other slcan hosts.\n"
        "\n"
        "  --listen ADDR  numeric IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
        "  --port N       TCP port (default 3000); 0 picks a free one\n"
        "  --pty          also offer a pseudo-terminal, for the tool's driver-name field\n"
        "  --no-modules   no simulated modules: frames only pass between hosts\n"
        "  --help         this text\n"
        "\n"
        "Every host whose channel is open shares one bus: a frame from one reaches\n"
        "all others. Two simulated modules answer unless --no-modules is given:\n"
        "one returns every data frame as it came, the other answers a remote request\n"
        "for module X with a data frame from X of the requested length, bytes\n"
        "00 11 22 33 44 55 66 77 (as many as asked for).\n"
        "At most 64 hosts are kept. When another connects to a full bus, a connected\n"
        "host that never opened its channel, or else the one heard from least\n"
        "recently, is disconnected to make room; no host is timed out for being idle.\n"
        "One line per endpoint on standard output tells where to connect. Stops on\n"
        "SIGINT or SIGTERM.\n",
        out);
}

std::optional<uint16_t> parsePort(std::string_view text)
{
    // Digits alone are let through, since stoi would also take "+80" or " 80". Five characters at
    // most keep the value at 99999 or below, so stoi cannot overflow. Leading zeros pass: "00080"
    // is 80.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int value = std::stoi(std::string(text));
    // Checked before narrowing: 65536 cast to 16 bits would become 0, which asks for any free
    // port.
    return value <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(value)) : std::nullopt;
}

// Options, or nothing after telling what was wrong.
std::optional<Options> parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // An option that needs a value but stands last falls through to the error branch.
        const bool hasValue = i + 1 < argc;
        if (option == "--pty") {
            options.pty = true;
        } else if (option == "--no-modules") {
            options.modules = false;
        } else if (option == "--listen" && hasValue) {
            options.listenAddress = argv[++i];
        } else if (option == "--port" && hasValue && parsePort(argv[i + 1])) {
            // The value is tested before i moves on, so after a bad number the error below names
            // "--port" and not the number. When an option is repeated, the last one wins.
            options.port = *parsePort(argv[++i]);
        } else {
            std::fprintf(stderr, "vesk32-sim: bad option or value: %s\n", argv[i]);
            return std::nullopt;
        }
    }
    return options;
}

// Prints one line for each endpoint opened, then gives it to the bus. False means the reason is
// already on standard error; the listener may by then belong to the bus, if it was the
// pseudo-terminal that failed.
bool openEndpoints(const Options &options, Bus &bus)
{
    auto listener = listenTcp(options.listenAddress, options.port);
    if (!listener.value) {
        std::fprintf(stderr, "vesk32-sim: %s\n", listener.error.c_str());
        return false;
    }
    // The port comes from the listener, not from the options, so that --port 0 shows the real
    // number. It must be read before the listener is moved away.
    std::printf("vesk32-sim: listening on %s port %u\n", options.listenAddress.c_str(), listener.value->port);
    bus.listenOn(std::move(*listener.value));
    if (options.pty) {
        auto pty = openPseudoTerminal();
        if (!pty.value) {
            std::fprintf(stderr, "vesk32-sim: %s\n", pty.error.c_str());
            return false;
        }
        std::printf("vesk32-sim: pseudo-terminal %s\n", pty.value->name.c_str());
        bus.attach(std::move(*pty.value));
    }
    // Standard output to a pipe or file is fully buffered: without the flush, a script waiting for
    // these lines would see nothing while the simulator runs.
    std::fflush(stdout);
    return true;
}

// SIGINT and SIGTERM are blocked except while the loop waits, so a stop
// request can never slip in between checking the flag and waiting.
sigset_t blockStopSignals()
{
    // Zeroed flags leave out SA_RESTART, so a wait that a stop signal interrupts returns with
    // EINTR instead of going on.
    struct sigaction action{};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a host that has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, runMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask from before the block is kept as the base of runMask, so other signals that the
    // parent process had blocked stay blocked. The two stop signals are taken out even if they
    // were blocked at the start.
    sigprocmask(SIG_BLOCK, &stopSignals, &runMask);
    sigdelset(&runMask, SIGINT);
    sigdelset(&runMask, SIGTERM);
    return runMask;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before any endpoint is opened: with a standard stream closed, a new socket could get
    // descriptor 0, 1 or 2 and receive the printed text.
    vesk32::openNullOnClosedStandardStreams();
    // Looked for ahead of parsing, so --help works even beside a bad option.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            usage(stdout);
            return EXIT_SUCCESS;
        }
    }
    const auto options = parseOptions(argc, argv);
    if (!options) {
        usage(stderr);
        // 2 tells a wrong command line from endpoints that could not be opened, which give
        // EXIT_FAILURE.
        return 2;
    }
    // Blocked before the endpoints open: a SIGINT during setup stays pending until runMask lets it
    // in.
    const sigset_t runMask = blockStopSignals();
    Bus bus(options->modules);
    if (!openEndpoints(*options, bus))
        return EXIT_FAILURE;
    bus.run(runMask, stopRequested);
    return EXIT_SUCCESS;
}
