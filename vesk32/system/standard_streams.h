// The standard streams of a program, taken care of before anything else:
// one that is closed at start gets /dev/null, so that the first descriptor
// the program or a library opens (a gateway's socket, say) does not land
// there and receive what the program prints.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace vesk32 {

// Which of them were closed: bit 1 << fd for each. Where /dev/null cannot
// be opened the stream stays closed.
inline unsigned openNullOnClosedStandardStreams()
{
    unsigned closed = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0)
            continue;
        closed |= 1u << fd;
        // The lowest free number is this one, as those below are open now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
    return closed;
}

} // namespace vesk32
