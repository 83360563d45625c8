// vesk32 serve's command line: the settings judged before anything is
// opened, then the stop signals, the listener and the device, in that
// order, handed to the server.
#include "serve.h"

#include "bit_rates.h"
#include "program.h"
#include "server.h"
#include "vesk32.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <vector>

namespace vesk32cli {

// The defaults are spelled out in this text, so a change to kDefaultPort or kDefaultMaxHosts has
// to be made here too.
const char kServeHelp[] =
    "Usage: vesk32 serve [--slot N] DEVICE [--listen ADDR:PORT] [--allow NETWORK]...\n"
    "                    [--read-only NETWORK]... [--max-hosts N] [--quiet]\n"
    "Opens DEVICE in slot N (default 0) and serves it as an slcan network gateway:\n"
    "every host that connects takes part in one bus. The device's frames go to\n"
    "every host, a host's frames to the device and every other host (never back\n"
    "to itself), answered z/Z when the device took them and BEL when not.\n"
    "\n"
    "  --listen ADDR:PORT   where hosts connect (default 127.0.0.1:3000); also\n"
    "                       [::1]:PORT, 0.0.0.0:PORT, [::]:PORT; port 0 picks one\n"
    "  --allow NETWORK      hosts from NETWORK (10.2.0.0/16, fd00::/8) take part;\n"
    "                       loopback hosts always do. Listening beyond loopback\n"
    "                       needs at least one --allow or --read-only.\n"
    "  --read-only NETWORK  hosts from NETWORK receive the bus; their frames get\n"
    "                       BEL and go nowhere\n"
    "  --max-hosts N        hosts at once (default 16, at most 256); more are\n"
    "                       closed at once\n"
    "  --quiet              tell only refusals and errors, not hosts coming and going\n"
    "\n"
    "The bit rate is the device's (DEVICE@KBIT); a host that asks for another gets\n"
    "BEL, as does a frame the device has no room for at once. F answers the status\n"
    "flags: F08 after frames were lost since the last F. A host that falls 1 MiB\n"
    "behind is dropped. Refusals and drops are told once a minute per address.\n"
    "Exit codes: 0 stopped by SIGTERM, SIGINT or SIGHUP, 1 the device failed or went\n"
    "away, or serve could not listen, 2 a usage error.\n";

namespace {

using vesk32::UniqueFd;

constexpr uint16_t kDefaultPort = 3000;
constexpr std::size_t kDefaultMaxHosts = 16;

// Filled by readSettings. After a refusal it may be half filled, and runServe returns without
// using it.
struct ServeSettings {
    DeviceAddress device;
    ListenAddress listen;
    ServerSettings server;
};

// Everything serve is told on its command line, judged before anything is
// opened; the refusal otherwise.
Refusal readSettings(const Options &options, ServeSettings &settings)
{
    // Refuses no operand as well as two or more; the uses of operands[0] below rely on it.
    if (options.operands.size() != 1)
        return "serve needs one DEVICE";
    const auto device = parseDevice(options.operands[0]);
    if (!device.value)
        return device.error;
    settings.device = *device.value;
    ServerSettings &server = settings.server;
    server.deviceText = options.operands[0];
    server.slot = options.slot;
    server.quiet = options.quiet;
    server.maxHosts = options.maxHosts.value_or(kDefaultMaxHosts);
    server.bitRateCode = vesk32::standardBitRateIndex(settings.device.bitRate).value_or(-1);
    // The simulated bus lives in this process and serve holds its only
    // card: whatever the card hears is serve's own frames coming back,
    // which the other hosts already have.
    server.deviceHearsOnlyItself = settings.device.kind == DeviceKind::Isa;
    const auto listen = parseListenAddress(options.listen.value_or("127.0.0.1:" + std::to_string(kDefaultPort)));
    if (!listen.value)
        return listen.error;
    settings.listen = *listen.value;
    // Stops at the first text that does not parse and returns its error; networks parsed before it
    // stay in the list.
    const auto addNetworks = [](const std::vector<std::string> &texts, std::vector<Network> &networks) -> Refusal {
        for (const std::string &text : texts) {
            const auto network = parseNetwork(text);
            if (!network.value)
                return network.error;
            networks.push_back(*network.value);
        }
        return {};
    };
    // A Refusal tests true when it holds an error, so these branches are the failure path and an
    // empty one means carry on.
    if (Refusal error = addNetworks(options.allow, server.access.allowed))
        return error;
    if (Refusal error = addNetworks(options.readOnly, server.access.readOnly))
        return error;
    // Comes last because it weighs the address against both network lists, which must be complete
    // by now.
    return checkListen(settings.listen, server.access);
}

} // namespace

int runServe(const Options &options)
{
    // Answered before the settings are read, so --help works without a DEVICE.
    if (options.help) {
        std::fputs(kServeHelp, stdout);
        return kExitOk;
    }
    ServeSettings settings;
    if (const Refusal refusal = readSettings(options, settings))
        return usageError(*refusal);
    // Asked before this function opens any descriptor; a refusal counts as a usage error, like a
    // bad setting.
    if (const Refusal refusal = fitDescriptorLimit(settings.server.maxHosts))
        return usageError(*refusal);

    // Blocked before the library starts threads of its own, so that the
    // stop signals come only through the server's descriptor.
    const sigset_t signals = stopSignals();
    // Threads inherit the mask of the thread that creates them. One left unblocked could take a
    // SIGTERM by its default action and end the process without an orderly stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection whose other end has closed would otherwise kill the process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The -1 asks for a new descriptor. Non-blocking, a read with no signal pending returns at
    // once rather than hanging; close-on-exec keeps it out of programs started by exec.
    UniqueFd signalDescriptor(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signalDescriptor) {
        tellServe("cannot set up: %s", std::strerror(errno));
        return kExitDevice;
    }
    UniqueFd listener;
    // Formatted before openListener runs, so a failure names the address as it was asked for; the
    // serving line further down formats settings.listen afresh afterwards.
    const std::string wanted = endpointText(settings.listen.address, settings.listen.port);
    // Done before the device is opened, so an address that cannot be listened on ends the run
    // without touching the device.
    if (const auto error = openListener(settings.listen, listener)) {
        tellServe("cannot listen on %s: %s", wanted.c_str(), error->c_str());
        return kExitDevice;
    }
    // openDevice has already printed the reason, so only the exit code is left to give. Once it
    // succeeds, the sole way out of this function is through serve.
    if (!openDevice(settings.device, settings.server.deviceText, settings.server.slot))
        return kExitDevice;
    if (!settings.server.quiet)
        tellServe("serving %s on %s", settings.server.deviceText.c_str(),
                  endpointText(settings.listen.address, settings.listen.port).c_str());
    // Both descriptors are moved in, so serve owns them from here on, and its result becomes the
    // command's exit code.
    return serve(settings.server, std::move(listener), std::move(signalDescriptor));
}

} // namespace vesk32cli
