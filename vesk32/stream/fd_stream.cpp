/*
 * Turns non-blocking reads and writes into IoResult values by sorting errno. readAvailable() and
 * writeSome() do what the descriptor allows now; writeAll() repeats writeSome() and waits in
 * waitForEvents() only while the device is full.
 */
#include "fd_stream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk32 {
namespace {

// Errors that mean the other end is no longer there.
bool isPeerGone(int error)
{
    switch (error) {
    case EPIPE: case ECONNRESET: case ECONNABORTED: case ENOTCONN: case ESHUTDOWN:
    case ETIMEDOUT: case EHOSTUNREACH: case ENETUNREACH: case EIO: case ENODEV: case ENXIO:
        return true;
    default:
        return false;
    }
}

} // namespace

IoResult FdStream::readAvailable(std::string &out, std::size_t limit)
{
    char chunk[4096];
    while (limit > 0) {
        // With a limit of 5000, a full first read takes 4096 bytes and the next asks for at most
        // 904.
        const ssize_t got = ::read(fd(), chunk, std::min(sizeof chunk, limit));
        if (got > 0) {
            out.append(chunk, static_cast<std::size_t>(got));
            limit -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            // Bytes read before the end are already in out, so a caller must still use them on
            // PeerGone.
            return IoResult::PeerGone;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::Ok;
        } else if (errno != EINTR) {
            return IoResult::PeerGone; // nothing more will ever come from it
        }
    }
    return IoResult::Ok;
}

IoResult FdStream::writeSome(std::string_view bytes, std::size_t &written)
{
    for (;;) {
        // A socket whose peer has gone must give EPIPE, not SIGPIPE.
        const ssize_t sent = kind_ == Kind::Socket
            ? ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
            : ::write(fd(), bytes.data(), bytes.size());
        if (sent >= 0) {
            // May be less than bytes.size(); writeAll() sends the rest.
            written = static_cast<std::size_t>(sent);
            return IoResult::Ok;
        }
        written = 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return IoResult::WouldBlock;
        if (errno != EINTR)
            return isPeerGone(errno) ? IoResult::PeerGone : IoResult::Failed;
    }
}

IoResult FdStream::writeAll(std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        std::size_t written = 0;
        const IoResult result = writeSome(bytes, written);
        // The deadline counts only when the device is full. After a wait that succeeds, written is
        // still 0, so nothing is removed below and the same bytes are tried again. On Failed, a
        // first part may already have gone out.
        if (result == IoResult::WouldBlock && !waitForEvents(fd(), POLLOUT, deadline))
            return IoResult::Failed;
        if (result != IoResult::Ok && result != IoResult::WouldBlock)
            return result;
        bytes.remove_prefix(written);
    }
    return IoResult::Ok;
}

bool FdStream::waitReadable(Clock::time_point deadline) const
{
    return waitForEvents(fd(), POLLIN, deadline);
}

} // namespace vesk32
