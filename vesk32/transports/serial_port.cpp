// Opening a serial adapter by the name the operator typed. The name becomes
// a path, so it is held to the /dev tree; and the path is resolved exactly
// once, to a descriptor that opens nothing (O_PATH). What that descriptor
// leads to is judged, and only then is that same inode opened through
// /proc/self/fd: a link swapped in between cannot lead the real open to a
// file or to a device that acts on being opened.
#include "serial_port.h"

#include "bit_rates.h"
#include "bus_limits.h"
#include "raw_terminal.h"
#include "slcan_device.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk32 {
namespace {

// Below minor 64 of these majors: the virtual consoles tty0..tty63, then
// tty, console, ptmx and ttyprintk. Serial ports of major 4 start at 64.
constexpr unsigned kVirtualConsoleMajor = 4;
constexpr unsigned kAuxiliaryTerminalMajor = 5;
constexpr unsigned kFirstSerialMinor = 64;
// Masters of old-style pseudo-terminals: someone else's terminal behind them.
constexpr unsigned kLegacyPtyMasterMajor = 2;
constexpr int kLastVirtualConsole = 63;

// The last command sent at closing gets this long to leave before the old
// settings (perhaps another speed) come back.
constexpr std::chrono::milliseconds kDrainLimit{100};

bool hasParentComponent(std::string_view path)
{
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return true;
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return false;
}

bool isVirtualConsoleName(std::string_view name)
{
    if (!name.starts_with("tty") || name.size() == 3)
        return false;
    int number = 0;
    const auto [end, error] = std::from_chars(name.data() + 3, name.data() + name.size(), number);
    return error == std::errc() && end == name.data() + name.size() && number <= kLastVirtualConsole;
}

// Names of the caller's own terminal and of the consoles. The device checks
// catch these devices under any name; this gives the answer before anything
// is even looked up.
bool isRefusedName(std::string_view name)
{
    static constexpr std::string_view refused[] = {"tty", "console", "ptmx", "pts/ptmx", "stdin", "stdout", "stderr"};
    return std::find(std::begin(refused), std::end(refused), name) != std::end(refused)
        || name.substr(0, name.find('/')) == "fd" || isVirtualConsoleName(name);
}

bool isConsoleOrMultiplexer(dev_t device)
{
    const unsigned deviceMajor = major(device);
    if (deviceMajor == kVirtualConsoleMajor || deviceMajor == kAuxiliaryTerminalMajor)
        return minor(device) < kFirstSerialMinor;
    return deviceMajor == kLegacyPtyMasterMajor;
}

// The controlling terminal from /proc/self/stat (field 7, tty_nr, in the
// kernel's own encoding); 0 when there is none or it cannot be read.
dev_t controllingTerminal()
{
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may hold spaces; fields follow the last ')'.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    std::string_view rest = std::string_view(text).substr(nameEnd + 1);
    for (int field = 3; field < 7; ++field) {
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
        rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
    }
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
    unsigned long encoded = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), encoded);
    if (encoded == 0)
        return 0;
    return makedev((encoded >> 8) & 0xFFF, (encoded & 0xFF) | ((encoded >> 12) & 0xFFF00));
}

// The terminal the operator types into, by whatever route the process has
// it. The library's own descriptors never sit on 0, 1 or 2, and a look by
// path (O_PATH, as a Find takes one) reads and writes nothing: neither is
// the caller's terminal.
bool isCallersTerminal(dev_t device)
{
    if (device == controllingTerminal())
        return true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        const int flags = fcntl(fd, F_GETFL);
        struct stat status{};
        if (flags >= 0 && (flags & O_PATH) == 0 && fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)
            && status.st_rdev == device)
            return true;
    }
    return false;
}

void letOutputDrain(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    int queued = 0;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Everything the library took on a terminal, given back in reverse order
// while its descriptor is still open: the settings it found, the exclusive
// flag, the lock other programs see, and the claim within this process.
class TerminalHold final : public StreamLease {
public:
    TerminalHold(int fd, dev_t device, TerminalRegistry &held) : fd_(fd), device_(device), held_(held) {}
    TerminalHold(const TerminalHold &) = delete;
    TerminalHold &operator=(const TerminalHold &) = delete;

    ~TerminalHold() override
    {
        if (saved_) {
            // The adapter has answered the closing "C" by now (the device
            // waits for that), so nothing more is on its way. What it sent
            // and no one read is dropped while the terminal is still raw,
            // and the old settings, echo perhaps among them, come back on
            // a quiet line.
            letOutputDrain(fd_);
            tcflush(fd_, TCIFLUSH);
            tcsetattr(fd_, TCSANOW, &*saved_);
        }
        if (exclusive_)
            ioctl(fd_, TIOCNXCL);
        if (locked_)
            flock(fd_, LOCK_UN);
        held_.release(device_);
    }

    // BUSY when another program holds the lock, or the kernel refuses.
    int32_t takeExclusively()
    {
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? VESK32_ERR_BUSY : VESK32_ERR_DEVICE;
        locked_ = true;
        // Keeps out later opens by programs that take no lock (not root's).
        if (ioctl(fd_, TIOCEXCL) != 0)
            return VESK32_ERR_DEVICE;
        exclusive_ = true;
        return VESK32_OK;
    }

    bool saveSettings()
    {
        termios settings{};
        if (tcgetattr(fd_, &settings) != 0)
            return false;
        saved_ = settings;
        return true;
    }

private:
    int fd_;
    dev_t device_;
    TerminalRegistry &held_;
    bool locked_ = false;
    bool exclusive_ = false;
    std::optional<termios> saved_;
};

// The code a Find returns for the errno of a failed open.
int32_t openErrorCode(int error)
{
    switch (error) {
    case EACCES: case EPERM: case EROFS:
        return VESK32_ERR_ACCESS_DENIED;
    case ENOENT: case ENOTDIR: case ENXIO: case ENODEV: case EISDIR: case ELOOP: case ENAMETOOLONG:
        return VESK32_ERR_NOT_FOUND;
    case EBUSY: // another program set the terminal exclusive
        return VESK32_ERR_BUSY;
    default:
        return VESK32_ERR_DEVICE;
    }
}

// OK for a terminal the library may open, judged without opening it.
int32_t judge(const struct stat &found)
{
    if (!S_ISCHR(found.st_mode) || !isTerminalDevice(found.st_rdev))
        return VESK32_ERR_NOT_FOUND;
    if (isConsoleOrMultiplexer(found.st_rdev) || isCallersTerminal(found.st_rdev))
        return VESK32_ERR_ACCESS_DENIED;
    return VESK32_OK;
}

// Opens the very inode that `located` resolved to and was judged by, takes
// it exclusively and sets it raw. The terminal is claimed in this process
// already; the claim goes with the stream, or now on failure.
OpenedStream openClaimed(TerminalRegistry &held, int located, const struct stat &found)
{
    const std::string sameInode = "/proc/self/fd/" + std::to_string(located);
    UniqueFd fd(::open(sameInode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // ENOENT here means /proc is missing: without it there is no safe open.
        const int32_t error = errno == ENOENT ? VESK32_ERR_DEVICE : openErrorCode(errno);
        held.release(found.st_rdev);
        return OpenedStream::failure(error);
    }
    // Declared after the descriptor, so it is let go while that is still open.
    auto hold = std::make_unique<TerminalHold>(fd.get(), found.st_rdev, held);
    struct stat opened{};
    if (fstat(fd.get(), &opened) != 0 || opened.st_rdev != found.st_rdev || opened.st_ino != found.st_ino
        || opened.st_dev != found.st_dev || !isatty(fd.get()))
        return OpenedStream::failure(VESK32_ERR_DEVICE);
    if (const int32_t taken = hold->takeExclusively(); taken != VESK32_OK)
        return OpenedStream::failure(taken);
    if (!hold->saveSettings() || !setRawMode(fd.get()))
        return OpenedStream::failure(VESK32_ERR_NOT_FOUND);
    // Whatever the adapter sent before this session is of no use to it.
    tcflush(fd.get(), TCIOFLUSH);
    return {FdStream(std::move(fd), FdStream::Kind::Terminal, std::move(hold)), VESK32_OK};
}

} // namespace

bool isTerminalDevice(dev_t device)
{
    const unsigned deviceMajor = major(device);
    // Pseudo-terminal slaves (majors 136 to 143) have no entry in sysfs.
    if (deviceMajor >= 136 && deviceMajor <= 143)
        return true;
    std::error_code error;
    const std::filesystem::path subsystem = std::filesystem::read_symlink(
        "/sys/dev/char/" + std::to_string(deviceMajor) + ":" + std::to_string(minor(device)) + "/subsystem", error);
    return !error && subsystem.filename() == "tty";
}

bool isDeviceName(const char *name)
{
    return fitsNameLimit(name) && name[0] != '/' && !hasParentComponent(name);
}

OpenedStream openSerialPort(TerminalRegistry &held, const char *name)
{
    return openSerialPortBelow(held, "/dev", name);
}

OpenedStream openSerialPortBelow(TerminalRegistry &held, const char *folder, const char *name)
{
    if (!isDeviceName(name))
        return OpenedStream::failure(VESK32_ERR_INVALID_ARGUMENT);
    if (isRefusedName(name))
        return OpenedStream::failure(VESK32_ERR_ACCESS_DENIED);
    // No driver sees an O_PATH open: nothing acts yet, whatever it leads to.
    const UniqueFd located(::open((std::string(folder) + "/" + name).c_str(), O_PATH | O_CLOEXEC));
    if (!located)
        return OpenedStream::failure(openErrorCode(errno));
    struct stat found{};
    if (fstat(located.get(), &found) != 0)
        return OpenedStream::failure(VESK32_ERR_DEVICE);
    if (const int32_t verdict = judge(found); verdict != VESK32_OK)
        return OpenedStream::failure(verdict);
    // Claimed before the open, so that a second slot never opens the port
    // (opening one raises its modem lines).
    if (!held.claim(found.st_rdev))
        return OpenedStream::failure(VESK32_ERR_BUSY);
    return openClaimed(held, located.get(), found);
}

OpenedDevice openSerialAdapter(const FindRequest &request, SharedState &shared)
{
    const std::optional<int> bitRateCode = request.bitRateKbit ? standardBitRateIndex(*request.bitRateKbit) : std::nullopt;
    return openSlcanDevice(openSerialPort(shared.terminals, request.name), bitRateCode, request.deadline,
                           shared.lingeringSockets);
}

} // namespace vesk32
