// Opening a serial adapter by the name the operator typed. The name becomes
// a path, so it is held to the /dev tree before anything is opened.
#include "fd_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vesk32 {
namespace {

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

int32_t openErrorCode(int error)
{
    switch (error) {
    case EACCES: case EPERM: case EROFS:
        return VESK32_ERR_ACCESS_DENIED;
    case ENOENT: case ENOTDIR: case ENXIO: case ENODEV: case EISDIR: case ELOOP: case ENAMETOOLONG:
        return VESK32_ERR_NOT_FOUND;
    default:
        return VESK32_ERR_DEVICE;
    }
}

} // namespace

bool setRawMode(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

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
    const std::size_t length = strnlen(name, VESK32_MAX_NAME + 1);
    if (length == 0 || length > VESK32_MAX_NAME || name[0] == '/')
        return false;
    return !hasParentComponent(std::string_view(name, length));
}

OpenedStream openSerialPort(const char *name)
{
    const std::string path = std::string("/dev/") + name;
    // Only terminals are opened: a disk or a pipe is no adapter, and some
    // other devices act on being opened (a watchdog arms itself).
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return {std::nullopt, openErrorCode(errno)};
    if (!S_ISCHR(status.st_mode) || !isTerminalDevice(status.st_rdev))
        return {std::nullopt, VESK32_ERR_NOT_FOUND};
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return {std::nullopt, openErrorCode(errno)};
    if (!isatty(fd.get()) || !setRawMode(fd.get()))
        return {std::nullopt, VESK32_ERR_NOT_FOUND};
    // Whatever the adapter sent before this session is of no use to it.
    tcflush(fd.get(), TCIOFLUSH);
    return {FdStream(std::move(fd), FdStream::Kind::Terminal), VESK32_OK};
}

} // namespace vesk32
