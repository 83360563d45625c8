// The one transport under slcan devices: a byte stream on a non-blocking
// file descriptor, a TCP socket or a serial terminal alike. Nothing here
// ever waits past the deadline it is given.
#pragma once

#include "clock.h"
#include "deadline.h"
#include "descriptor.h"
#include "outcome.h"
#include "vesk32.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk32 {

enum class IoResult {
    Ok,         // done; a read may have found nothing
    WouldBlock, // the device takes nothing more now
    PeerGone,   // end of stream, reset, hangup or unplugged
    Failed,     // any other error, or the deadline passed
};

// What a stream holds on its device besides the descriptor (a terminal's
// settings to give back, its exclusive hold); let go while the descriptor
// is still open, just before it closes.
class StreamLease {
public:
    virtual ~StreamLease() = default;
};

class FdStream {
public:
    enum class Kind { Socket, Terminal };

    FdStream(UniqueFd fd, Kind kind, std::unique_ptr<StreamLease> lease = nullptr)
        : fd_(std::move(fd)), kind_(kind), lease_(std::move(lease)) {}
    FdStream(FdStream &&) noexcept = default;
    FdStream &operator=(FdStream &&other) noexcept
    {
        lease_.reset(); // while the descriptor it belongs to is still open
        fd_ = std::move(other.fd_);
        kind_ = other.kind_;
        lease_ = std::move(other.lease_);
        return *this;
    }

    int fd() const { return fd_.get(); }
    Kind kind() const { return kind_; }

    // Gives the descriptor up (what the lease held is let go first); the
    // stream is empty after it.
    UniqueFd takeDescriptor()
    {
        lease_.reset();
        return std::move(fd_);
    }

    // Appends what can be read now, up to limit bytes.
    IoResult readAvailable(std::string &out, std::size_t limit);

    // Writes what the device takes now and says how much that was.
    IoResult writeSome(std::string_view bytes, std::size_t &written);

    // Writes everything, waiting for room until the deadline. Some gateways
    // reset their parser after a gap, so a short text goes in one write().
    IoResult writeAll(std::string_view bytes, Clock::time_point deadline);

    // True once there is something to read, or the peer has gone.
    bool waitReadable(Clock::time_point deadline) const;

private:
    UniqueFd fd_;
    Kind kind_;
    std::unique_ptr<StreamLease> lease_; // declared after fd_: destroyed first
};

using OpenedStream = Opened<FdStream>;

} // namespace vesk32
