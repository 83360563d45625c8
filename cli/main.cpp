// vesk32: sends frames and dumps the bus through libvesk32 from a shell, in
// the formats of can-utils (cansend, candump) so that scripts, canplayer and
// python-can take what it writes. Each command runs straight through: read
// the command line, open the device, act, close, report.
#include "command_line.h"
#include "frame_text.h"
#include "program.h"
#include "serve.h"
#include "standard_streams.h"
#include "vesk32.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk32cli;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kUsage[] =
    "Usage: vesk32 send [--slot N] DEVICE FRAME...\n"
    "       vesk32 dump [--slot N] DEVICE [-n COUNT] [-t SECONDS] [-L]\n"
    "       vesk32 serve [--slot N] DEVICE [--listen ADDR:PORT] [--allow NETWORK]...\n"
    "                    [--read-only NETWORK]... [--max-hosts N] [--quiet]\n"
    "       vesk32 version (or --version)\n"
    "       vesk32 COMMAND --help\n"
    "Sends and records bus frames through libvesk32 in can-utils' formats.\n"
    "\n"
    "DEVICE is isa:BASE[@KBIT] (isa:0x200), serial:NAME[@KBIT] (serial:ttyACM0@500),\n"
    "socket:HOST:PORT (socket:localhost:3000) or can:NAME[@KBIT], a kernel CAN\n"
    "interface (can:can0); the bit rate defaults to 500.\n"
    "Exit codes: 0 success, 1 a device or library error, 2 a usage error.\n";

const char kSendHelp[] =
    "Usage: vesk32 send [--slot N] DEVICE FRAME...\n"
    "Opens DEVICE in slot N (default 0), sends each FRAME in order and closes it.\n"
    "Every FRAME is checked before the first is sent: one bad frame sends none.\n"
    "\n"
    "FRAME is written as for cansend:\n"
    "  123#0102AA     standard identifier (3 hex digits, up to 7FF), data 01 02 AA\n"
    "  123#           no data\n"
    "  123#R          remote request, length 0\n"
    "  123#R3         remote request asking for 3 bytes\n"
    "  00001234#DEAD  extended identifier (8 hex digits, 00000800 to 0000FFFF)\n"
    "\n"
    "DEVICE is isa:BASE[@KBIT], serial:NAME[@KBIT], socket:HOST:PORT or can:NAME[@KBIT].\n"
    "Exit codes: 0 all frames sent and taken by the device, 1 a device or library\n"
    "error, or frames that may not have arrived, 2 a usage error.\n";

const char kDumpHelp[] =
    "Usage: vesk32 dump [--slot N] DEVICE [-n COUNT] [-t SECONDS] [-L]\n"
    "Opens DEVICE in slot N (default 0) and prints the frames that arrive, until\n"
    "COUNT frames, SECONDS without a frame, or Ctrl-C (SIGINT, SIGTERM or SIGHUP);\n"
    "then it closes the slot.\n"
    "\n"
    "  -n COUNT    stop after COUNT frames\n"
    "  -t SECONDS  stop after SECONDS without a frame (0.5 is allowed)\n"
    "  -L          candump's log format: (1700000000.123456) vesk0 123#0102AA\n"
    "\n"
    "Without -L each frame is one line of candump's columns:\n"
    "  vesk0  123   [3]  01 02 AA\n"
    "A frame's time is the moment it was received (on a kernel CAN interface the\n"
    "kernel's, as candump shows it), and it is printed as soon as it comes.\n"
    "A kernel CAN interface is named by its own name (can0), as candump names it.\n"
    "An overrun or a lost connection is told on standard error. Exit codes: 0\n"
    "stopped as asked (Ctrl-C, or the reader of a pipe went away), 1 a device or\n"
    "library error, a lost connection, or standard output closed or read-only,\n"
    "2 a usage error.\n";

const char kVersionHelp[] =
    "Usage: vesk32 version\n"
    "Prints this program's version and the device library's on one line:\n"
    "  vesk32 " VESK32_PROGRAM_VERSION " (libvesk32 MAJOR.MINOR)\n";

std::atomic<bool> stopRequested{false};

// The standard streams that were closed when the program started, as
// openNullOnClosedStandardStreams() tells them.
unsigned closedAtStart = 0;

// The stop signals are taken by a thread of their own, which closes the
// slot: that ends a wait for the next frame at once, however long it was
// to be, with no moment between a look at a flag and the wait where a
// signal could be missed. The other threads never see them, so no write
// to a slow reader is interrupted either.
void catchStopSignals(int32_t slot)
{
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, slot] {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        stopRequested = true;
        Close(slot);
    }).detach();
    // A reader that goes away shows up as a failed write, so that the slot
    // still gets closed.
    std::signal(SIGPIPE, SIG_IGN);
}

int runSend(const Options &options)
{
    if (options.help) {
        std::fputs(kSendHelp, stdout);
        return kExitOk;
    }
    if (options.operands.size() < 2)
        return usageError("send needs a DEVICE and at least one FRAME");
    const auto device = parseDevice(options.operands[0]);
    if (!device.value)
        return usageError(device.error);
    std::vector<Frame> frames;
    for (std::size_t i = 1; i < options.operands.size(); ++i) {
        const auto frame = parseFrame(options.operands[i]);
        if (!frame.value)
            return usageError(frame.error + "; nothing was sent");
        frames.push_back(*frame.value);
    }

    if (!openDevice(*device.value, options.operands[0], options.slot))
        return kExitDevice;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const TModuleMessage record = *vesk32::messageFromFrame(frames[i]); // parseFrame took only module ids
        const int32_t code = WriteMsg(options.slot, &record);
        if (code != VESK32_OK) {
            Close(options.slot);
            return libraryError("frame " + std::to_string(i + 1) + " of " + std::to_string(frames.size()) + " ("
                                    + options.operands[i + 1] + ") was not sent",
                                "WriteMsg", code);
        }
    }
    // Success only once the frames have reached the device, not merely
    // left this program.
    const int32_t unconfirmed = CloseAndConfirm(options.slot);
    if (unconfirmed > 0) {
        std::fprintf(stderr, "vesk32: %d of %zu frames may not have arrived: the device stopped taking them before it "
                             "answered\n",
                     unconfirmed, frames.size());
        return kExitDevice;
    }
    return kExitOk;
}

// A frame's time for the log: when it was received, never earlier than the
// one before it, so that a clock step does not reorder a log that
// canplayer replays.
uint64_t frameTime(uint64_t receivedNs, uint64_t &last)
{
    last = std::max(receivedNs, last);
    return last;
}

// How long the next wait for a frame may take: until the idle limit, if
// there is one, and never longer than the library waits at once.
int32_t waitMilliseconds(Clock::duration idleLeft, bool idleLimited)
{
    if (!idleLimited)
        return VESK32_MAX_WAIT_MS;
    const auto left = std::chrono::ceil<milliseconds>(idleLeft).count();
    return static_cast<int32_t>(std::clamp<decltype(left)>(left, 0, VESK32_MAX_WAIT_MS));
}

enum class Output { Ok, ReaderGone, Failed };

// What a failed write of frames means: a reader that has gone away (a
// closed pipe, as with "| head") ends the dump like a stop; anything else
// that keeps the frames from their reader is an error.
Output writeFailure()
{
    if (errno == EPIPE)
        return Output::ReaderGone;
    std::fprintf(stderr, "vesk32: cannot write the frames: %s\n", std::strerror(errno));
    return Output::Failed;
}

// Hands on the frames printed so far.
Output flushFrames()
{
    return std::fflush(stdout) == 0 ? Output::Ok : writeFailure();
}

// A frame goes out as soon as the output's buffer is full, so in a flood a
// failed write shows here, long before the bus has a quiet moment.
Output printFrame(const TModuleMessage &record, uint64_t receivedNs, bool logFormat, const std::string &interface,
                  uint64_t &lastTime)
{
    const Frame frame = vesk32::frameFromMessage(record);
    std::string line;
    if (logFormat) {
        const uint64_t time = frameTime(receivedNs, lastTime);
        line = logLine(static_cast<int64_t>(time / 1'000'000'000), static_cast<int32_t>(time % 1'000'000'000 / 1000),
                       interface, frame);
    } else {
        line = columnLine(interface, frame);
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size())
        return Output::Ok;
    return writeFailure();
}

// Tells what a ReadMsgWait result other than a frame or none means, after the
// frames before it: nothing when the dump goes on, else its exit code.
std::optional<int> reportReadResult(int32_t code, const std::string &interface)
{
    std::fflush(stdout);
    switch (code) {
    case VESK32_ERR_OVERRUN:
        std::fprintf(stderr, "vesk32: %s: overrun: frames were dropped here\n", interface.c_str());
        return std::nullopt;
    case VESK32_ERR_ID_OUT_OF_RANGE:
        std::fprintf(stderr, "vesk32: %s: a frame that belongs to no module was dropped (an identifier above "
                             "0xFFFF, or an extended frame with an identifier up to 0x7FF)\n",
                     interface.c_str());
        return std::nullopt;
    case VESK32_ERR_CONNECTION_LOST:
        return libraryError(interface + ": connection lost", "ReadMsgWait", code);
    default:
        return libraryError(interface + ": cannot read", "ReadMsgWait", code);
    }
}

// Prints frames until the count, the idle time, a stop signal, a reader
// that went away or a failure; the exit code. Frames that are there are
// taken without waiting and printed in one go; once none is left, what was
// printed is handed on and the dump sleeps in the library until the next
// frame comes.
int printArrivingFrames(const Options &options, const DeviceAddress &device)
{
    const int32_t slot = options.slot;
    const std::string interface = interfaceName(device, slot);
    const auto idleLimit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.idleSeconds.value_or(0)));
    auto lastFrame = Clock::now();
    uint64_t frames = 0;
    uint64_t lastTime = 0;
    while (!stopRequested && (!options.count || frames < *options.count)) {
        TModuleMessage record{};
        uint64_t receivedNs = 0;
        int32_t code = ReadMsgWait(slot, &record, 0, &receivedNs);
        if (code == VESK32_ERR_NO_MESSAGE) {
            if (const Output output = flushFrames(); output != Output::Ok)
                return output == Output::ReaderGone ? kExitOk : kExitDevice;
            const auto idleLeft = idleLimit - (Clock::now() - lastFrame);
            if (options.idleSeconds && idleLeft <= Clock::duration::zero())
                break;
            code = ReadMsgWait(slot, &record, waitMilliseconds(idleLeft, options.idleSeconds.has_value()), &receivedNs);
        }
        if (code == VESK32_OK) {
            if (const Output output = printFrame(record, receivedNs, options.logFormat, interface, lastTime);
                output != Output::Ok)
                return output == Output::ReaderGone ? kExitOk : kExitDevice;
            ++frames;
            lastFrame = Clock::now();
            continue;
        }
        // A stop closes the slot under the wait.
        if (code == VESK32_ERR_NO_MESSAGE || stopRequested)
            continue;
        if (const auto exitCode = reportReadResult(code, interface))
            return *exitCode;
    }
    return flushFrames() == Output::Failed ? kExitDevice : kExitOk;
}

// Why the frames could not be printed, told before the device is opened.
Refusal outputRefusal()
{
    if ((closedAtStart & (1u << STDOUT_FILENO)) != 0)
        return "standard output is closed: nowhere to print the frames";
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
        return "standard output is open for reading only: nowhere to print the frames";
    return std::nullopt;
}

int runDump(const Options &options)
{
    if (options.help) {
        std::fputs(kDumpHelp, stdout);
        return kExitOk;
    }
    if (options.operands.size() != 1)
        return usageError("dump needs one DEVICE");
    const auto device = parseDevice(options.operands[0]);
    if (!device.value)
        return usageError(device.error);

    if (const Refusal refused = outputRefusal()) {
        std::fprintf(stderr, "vesk32: %s\n", refused->c_str());
        return kExitDevice;
    }
    catchStopSignals(options.slot);
    if (!openDevice(*device.value, options.operands[0], options.slot))
        return kExitDevice;
    const int result = printArrivingFrames(options, *device.value);
    Close(options.slot);
    return result;
}

int runVersion(const Options &options)
{
    if (options.help) {
        std::fputs(kVersionHelp, stdout);
        return kExitOk;
    }
    if (!options.operands.empty())
        return usageError("version takes no operands");
    const uint16_t library = GetVersion();
    std::printf("vesk32 %s (libvesk32 %d.%d)\n", VESK32_PROGRAM_VERSION, library >> 8, library & 0xFF);
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    closedAtStart = vesk32::openNullOnClosedStandardStreams();
    if (argc < 2)
        return usageError("no command");
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    Command command;
    if (name == "send")
        command = Command::Send;
    else if (name == "dump")
        command = Command::Dump;
    else if (name == "serve")
        command = Command::Serve;
    else if (name == "version" || name == "--version")
        command = Command::Version;
    else
        return usageError("unknown command '" + std::string(name) + "'");

    const std::vector<std::string_view> arguments(argv + 2, argv + argc);
    const auto options = parseOptions(command, arguments);
    if (!options.value)
        return usageError(options.error);
    switch (command) {
    case Command::Send:
        return runSend(*options.value);
    case Command::Dump:
        return runDump(*options.value);
    case Command::Serve:
        return runServe(*options.value);
    case Command::Version:
        return runVersion(*options.value);
    }
    return kExitUsage;
}
