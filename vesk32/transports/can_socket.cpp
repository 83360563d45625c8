#include "can_socket.h"

#include "can_link.h"
#include "clock.h"
#include "deadline.h"
#include "descriptor.h"
#include "frame.h"
#include "receive_queue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>

namespace vesk32 {
namespace {

// Frames read from the socket in one ReadMsg at most, so that a flood of
// frames that never become messages cannot keep it busy; and in one call.
constexpr int kReadLimit = 1024;
constexpr std::size_t kBatch = 32;
// Each frame comes with the kernel's count of drops and its receive time.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
// What a classic CAN frame costs of a socket's receive buffer at most (the
// kernel counts the whole buffer it sits in, about a kilobyte): a socket
// holding fewer frames than its buffer takes of these cannot have overflowed.
constexpr int kMostBytesPerFrame = 4096;
// The receive buffer asked for, for the reader's scheduling hiccups: the
// kernel grants at most net.core.rmem_max (212,992 bytes by default) and
// books twice the grant against frames of about a kilobyte each, so 1 MiB
// holds some two thousand frames, a quarter of a second of a full 1 Mbit/s
// bus.
constexpr int kReceiveBufferBytes = 1 << 20;
// A transmit queue that is full at the driver gives ENOBUFS and no wake-up
// to wait for, so the write looks again after this.
constexpr std::chrono::milliseconds kFullQueuePause{1};

// The fewest frames a socket's receive buffer holds: a socket read empty
// after fewer than these cannot have overflowed meanwhile.
std::size_t framesBeforeOverflow(int fd)
{
    int bufferBytes = 0;
    socklen_t size = sizeof bufferBytes;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, &size) != 0)
        return 1;
    return static_cast<std::size_t>(std::max(1, bufferBytes / kMostBytesPerFrame));
}

struct alignas(cmsghdr) ControlBuffer {
    char bytes[kControlSize];
};

can_frame toCanFrame(const Frame &frame)
{
    can_frame out{};
    out.can_id = frame.id | (frame.extended ? CAN_EFF_FLAG : 0) | (frame.remote ? CAN_RTR_FLAG : 0);
    out.len = frame.length;
    std::copy_n(frame.data.begin(), frame.length, out.data);
    return out;
}

Frame fromCanFrame(const can_frame &in)
{
    Frame frame;
    frame.extended = (in.can_id & CAN_EFF_FLAG) != 0;
    frame.remote = (in.can_id & CAN_RTR_FLAG) != 0;
    frame.id = in.can_id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    frame.length = std::min<uint8_t>(in.len, kMaxFrameLength);
    if (!frame.remote)
        std::copy_n(in.data, frame.length, frame.data.begin());
    return frame;
}

bool isInterfaceGone(int error)
{
    return error == ENETDOWN || error == ENODEV || error == ENXIO;
}

// The kernel's count of frames it had to drop for a socket.
std::optional<uint32_t> socketDrops(int fd)
{
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 || size <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return std::nullopt;
    return memory[SK_MEMINFO_DROPS];
}

// The drops a socket has told of (SO_RXQ_OVFL), as they stood when each
// frame was queued: a rise means a loss just before that frame, of as many
// frames (the kernel's count wraps around as an unsigned one).
struct DropCount {
    uint32_t reported = 0;

    // The SO_RXQ_OVFL item of a frame's control data: the frames dropped
    // since the last count.
    uint32_t rose(const cmsghdr *item)
    {
        uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(item), sizeof drops);
        return drops - std::exchange(reported, drops);
    }

    bool rose(msghdr &header)
    {
        for (cmsghdr *item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_RXQ_OVFL)
                return rose(item) != 0;
        return false;
    }

    // With the socket just read empty: drops after its last frame.
    bool roseSinceLastFrame(int fd)
    {
        const std::optional<uint32_t> dropped = socketDrops(fd);
        return dropped && std::exchange(reported, *dropped) != *dropped;
    }
};

// Error frames say something of the bus only when they come from the
// controller. The kernel marks every frame a program on this host sent
// with MSG_DONTROUTE as it loops it back to the other sockets, and any
// program may send error frames.
bool isControllersErrorFrame(const can_frame &frame, const msghdr &header)
{
    return (frame.can_id & CAN_ERR_FLAG) != 0 && (header.msg_flags & MSG_DONTROUTE) == 0;
}

// The socket is read only as far as the slot's queue has room: the rest
// waits in the socket, and what the kernel must drop when that is full it
// counts and tells (SO_RXQ_OVFL) with the next frame, where the loss is
// reported. When the interface goes down or away, the kernel says so once,
// ahead of the frames it had queued before: those are still handed out,
// and CONNECTION_LOST comes after them. Each message keeps the time the
// kernel received its frame (SO_TIMESTAMPNS), as candump shows it.
class CanSocketDevice final : public Device {
public:
    CanSocketDevice(std::string name, UniqueFd fd, UniqueFd busState, bool busOff)
        : name_(std::move(name)), fd_(std::move(fd)), busState_(std::move(busState)), busOff_(busOff),
          framesBeforeOverflow_(framesBeforeOverflow(fd_.get())),
          busStateFramesBeforeOverflow_(busState_ ? framesBeforeOverflow(busState_.get()) : 1)
    {
    }

    int32_t tryWrite(const TModuleMessage &message, WriteWait &wait) override
    {
        if (queue_.ending())
            return VESK32_ERR_CONNECTION_LOST;
        // A controller that is bus-off sends nothing, while the kernel may
        // still take frames and drop them: refused here instead.
        followBusState();
        if (busOff_)
            return VESK32_ERR_DEVICE;
        const can_frame frame = toCanFrame(frameFromMessage(message));
        for (;;) {
            // One datagram: the frame goes whole or not at all.
            if (::send(fd_.get(), &frame, sizeof frame, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof frame))
                return VESK32_OK;
            const int error = errno;
            if (error == EINTR)
                continue;
            if (isInterfaceGone(error)) {
                // The kernel told this instead of the next read; the frames
                // queued before it are still read first.
                queue_.noteEnding();
                return VESK32_ERR_CONNECTION_LOST;
            }
            if (error == EAGAIN)
                wait = {.fd = fd_.get(), .events = POLLOUT, .pause = kFullQueuePause * 10};
            else if (error == ENOBUFS)
                wait = {.fd = -1, .events = 0, .pause = kFullQueuePause};
            else
                return VESK32_ERR_DEVICE;
            return kWriteMustWait;
        }
    }

    int32_t read(TModuleMessage &message, ReceivedAt &at) override
    {
        // The socket is looked at once the queue is out: on a busy bus each
        // look then takes a batch, not the one frame a read made room for.
        const ReceiveQueue::Settling once(queue_);
        if (queue_.empty())
            receiveAvailable();
        return queue_.pop(message, at);
    }

    ReadSources readSources() override { return {.queue = queue_.readinessFd(), .device = fd_.get()}; }

    uint64_t lostReported() override { return queue_.lostReported(); }

private:
    // The controller's error frames for going bus-off and for its restart,
    // in their order: the last one says where it stands. Where the kernel
    // had to drop some (it drops the newest), the controller's state is
    // asked for instead, so that a stale bus-off never sticks.
    void followBusState()
    {
        if (!busState_)
            return; // a virtual bus
        can_frame frame{};
        ControlBuffer control{};
        std::size_t read = 0;
        bool missed = false;
        for (int reads = 0; reads < kReadLimit; ++reads) {
            iovec data{&frame, sizeof frame};
            msghdr header{};
            header.msg_iov = &data;
            header.msg_iovlen = 1;
            header.msg_control = control.bytes;
            header.msg_controllen = kControlSize;
            const ssize_t got = ::recvmsg(busState_.get(), &header, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != static_cast<ssize_t>(CAN_MTU))
                break;
            ++read;
            missed = busStateDrops_.rose(header) || missed;
            if (!isControllersErrorFrame(frame, header))
                continue;
            if ((frame.can_id & CAN_ERR_BUSOFF) != 0)
                busOff_ = true;
            if ((frame.can_id & CAN_ERR_RESTARTED) != 0)
                busOff_ = false;
        }
        if (read >= busStateFramesBeforeOverflow_)
            missed = busStateDrops_.roseSinceLastFrame(busState_.get()) || missed;
        if (missed)
            busOff_ = isCanLinkBusOff(name_.c_str());
    }

    // Batches of frames in one call each; a batch that comes back short
    // shows the socket empty without another call.
    void receiveAvailable()
    {
        std::array<can_frame, kBatch> frames{};
        std::array<iovec, kBatch> data{};
        std::array<ControlBuffer, kBatch> controls{};
        std::array<mmsghdr, kBatch> headers{};
        for (int batches = 0; batches < kReadLimit / static_cast<int>(kBatch) && !queue_.ended() && !queue_.full();
             ++batches) {
            const unsigned count = static_cast<unsigned>(std::min(kBatch, queue_.room()));
            for (unsigned i = 0; i < count; ++i) {
                data[i] = {&frames[i], sizeof frames[i]};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &data[i];
                headers[i].msg_hdr.msg_iovlen = 1;
                headers[i].msg_hdr.msg_control = controls[i].bytes;
                headers[i].msg_hdr.msg_controllen = kControlSize;
            }
            const int got = ::recvmmsg(fd_.get(), headers.data(), count, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    if (!lookAgainWhenEmpty())
                        return;
                    continue;
                }
                // Down, gone, or an error nothing can be done about. The
                // kernel tells it ahead of the frames the socket still
                // holds: those came before it, unless the interface is up
                // again, when some may have come after it and none may
                // come out ahead of the loss.
                queue_.noteEnding();
                if (!isInterfaceGone(error) || isUpAgain())
                    queue_.noteEnded();
                continue;
            }
            for (int i = 0; i < got; ++i)
                receive(frames[i], headers[i]);
            if (static_cast<unsigned>(got) < count && !lookAgainWhenEmpty())
                return;
        }
    }

    void receive(const can_frame &frame, mmsghdr &header)
    {
        ++framesSinceEmpty_;
        ReceivedAt at = 0;
        readControl(header.msg_hdr, at);
        // CAN FD frames are not enabled; should one come anyway, it is no
        // module message, and neither is an error frame. The controller's
        // own receive overflow is a loss in its place.
        if (header.msg_len != CAN_MTU || (header.msg_hdr.msg_flags & MSG_TRUNC) != 0)
            return;
        if ((frame.can_id & CAN_ERR_FLAG) != 0) {
            if (isControllersErrorFrame(frame, header.msg_hdr) && (frame.can_id & CAN_ERR_CRTL) != 0
                && (frame.data[1] & CAN_ERR_CRTL_RX_OVERFLOW) != 0)
                queue_.noteLoss();
            return;
        }
        if (const auto received = messageFromFrame(fromCanFrame(frame)))
            queue_.push(*received, at);
        else
            queue_.pushIdOutOfRange(at);
    }

    bool isUpAgain() const
    {
        ifreq request{};
        name_.copy(request.ifr_name, IFNAMSIZ - 1);
        return ioctl(fd_.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
    }

    // The socket was found empty: the end of the interface, when it has
    // gone, comes now. True when it must be looked at once more.
    bool lookAgainWhenEmpty()
    {
        if (queue_.ending()) {
            queue_.noteEnded(); // everything from before the end has been read
            return false;
        }
        // The socket can only have overflowed while holding a good many
        // frames; after fewer there is nothing to ask (a drop for another
        // reason still comes with the next frame's count).
        if (framesSinceEmpty_ >= framesBeforeOverflow_ && lossAfterLastFrame())
            return true; // a frame may have come meanwhile: its count tells
        framesSinceEmpty_ = 0;
        return false;
    }

    // Drops with no frame after them yet would be told only by the next
    // frame. With the socket found empty, the kernel's count is read, then
    // the socket looked at once more: empty still, every drop counted so
    // far came before anything yet to arrive, and the loss is reported
    // here. True when it must be looked at again.
    bool lossAfterLastFrame()
    {
        const std::optional<uint32_t> dropped = socketDrops(fd_.get());
        if (!dropped || *dropped == drops_.reported)
            return false;
        if (checkedDrops_ == *dropped) {
            queue_.noteLoss(*dropped - std::exchange(drops_.reported, *dropped));
            return false;
        }
        checkedDrops_ = *dropped;
        return true;
    }

    // What the kernel tells with a frame: its count of frames dropped for
    // this socket as it stood when the frame was queued (a rise means a loss
    // just before it), and the frame's receive time.
    void readControl(msghdr &header, ReceivedAt &at)
    {
        for (cmsghdr *item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level != SOL_SOCKET)
                continue;
            if (item->cmsg_type == SO_RXQ_OVFL)
                noteDrops(item);
            else if (item->cmsg_type == SO_TIMESTAMPNS)
                at = receiveTime(item);
        }
        // A kernel that gave no time (it always does when asked): now.
        if (at == 0)
            at = receivedNow();
    }

    void noteDrops(const cmsghdr *item)
    {
        if (const uint32_t dropped = drops_.rose(item))
            queue_.noteLoss(dropped);
    }

    static ReceivedAt receiveTime(cmsghdr *item)
    {
        timespec time{};
        std::memcpy(&time, CMSG_DATA(item), sizeof time);
        return static_cast<ReceivedAt>(time.tv_sec) * 1'000'000'000u + static_cast<ReceivedAt>(time.tv_nsec);
    }

    std::string name_;
    UniqueFd fd_;
    UniqueFd busState_; // the controller's error frames for bus-off and restart, nothing else; none on a virtual bus
    bool busOff_;
    ReceiveQueue queue_;
    DropCount drops_;
    DropCount busStateDrops_;
    uint32_t checkedDrops_ = 0; // the count lossAfterLastFrame() saw with the socket empty
    std::size_t framesSinceEmpty_ = 0;
    // The data socket asks for a larger buffer than the bus-state socket
    // has: each has its own count.
    std::size_t framesBeforeOverflow_;
    std::size_t busStateFramesBeforeOverflow_;
};

// Each frame comes with the kernel's count of drops.
bool reportDrops(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

// Each frame comes with the kernel's count of drops and its receive time.
bool reportDropsAndTimes(int fd)
{
    const int on = 1;
    return reportDrops(fd) && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// Takes no frames, only the error frames that tell bus-off and restart,
// and tells what it had to drop of them.
bool watchBusState(int fd)
{
    const can_err_mask_t busState = CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) == 0
        && setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &busState, sizeof busState) == 0 && reportDrops(fd);
}

// Every frame, and of the error frames those of the controller's state,
// among them its own receive overflow. Its frames go to the other sockets
// on the host (loopback on) and not back to itself, set here rather than
// left to the kernel's defaults. A buffer smaller than asked for is no
// failure: the kernel's cap is the system's to set.
bool takeFrames(int fd)
{
    const can_err_mask_t controller = CAN_ERR_CRTL;
    const int off = 0, on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    return reportDropsAndTimes(fd) && setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &controller, sizeof controller) == 0
        && setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) == 0
        && setsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &on, sizeof on) == 0;
}

// A raw CAN socket, non-blocking and close-on-exec, set up by `configure`
// before it is bound to the interface; a library code on failure.
int32_t openRawSocket(const char *name, bool (*configure)(int), UniqueFd &fd)
{
    fd = UniqueFd(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
    if (!fd || !configure(fd.get()))
        return VESK32_ERR_DEVICE;
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex(name));
    if (address.can_ifindex == 0)
        return VESK32_ERR_NOT_FOUND; // gone since it was prepared
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return errno == ENODEV ? VESK32_ERR_NOT_FOUND : VESK32_ERR_DEVICE;
    return VESK32_OK;
}

} // namespace

// Shares nothing with other transports.
OpenedDevice openCanInterface(const FindRequest &request, SharedState &)
{
    const char *name = request.name;
    if (!request.bitRateKbit)
        return OpenedDevice::failure(VESK32_ERR_INVALID_ARGUMENT);
    if (!isInterfaceName(name))
        return OpenedDevice::failure(VESK32_ERR_NOT_FOUND);
    if (const int32_t prepared = prepareCanLink(name, static_cast<uint32_t>(*request.bitRateKbit) * 1000);
        prepared != VESK32_OK)
        return OpenedDevice::failure(prepared);
    // A controller's bus state is watched before it is read, so that no
    // change falls between the two. A virtual bus has none: no socket for
    // it, and no look at it before each frame written.
    UniqueFd busState;
    const bool controller = isCanController(name);
    if (controller) {
        if (const int32_t opened = openRawSocket(name, watchBusState, busState); opened != VESK32_OK)
            return OpenedDevice::failure(opened);
    }
    UniqueFd fd;
    if (const int32_t opened = openRawSocket(name, takeFrames, fd); opened != VESK32_OK)
        return OpenedDevice::failure(opened);
    const bool busOff = controller && isCanLinkBusOff(name);
    return {std::make_unique<CanSocketDevice>(name, std::move(fd), std::move(busState), busOff)};
}

} // namespace vesk32
