/*
 * Reads a terminal's current settings and rewrites them as raw at 115200 baud.
 */
#include "raw_terminal.h"

#include <termios.h>

namespace vesk32 {

bool setRawMode(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    // CLOCAL ignores carrier detect; without CREAD nothing would be received.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

} // namespace vesk32
