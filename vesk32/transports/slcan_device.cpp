#include "slcan_device.h"

#include "receive_queue.h"
#include "slcan.h"

#include <algorithm>
#include <poll.h>
#include <string>
#include <string_view>

namespace vesk32 {
namespace {

using slcan::Reply;

// Bytes taken from the device in one step. Only as much is read as the
// receive queue can hold, so that the peer is held back by the transport's
// own flow control instead of frames being dropped here.
constexpr std::size_t kReadChunk = 4 * 1024;
// Bytes taken in one call at most: a peer that never stops sending lines
// that are no frames must not keep ReadMsg from returning.
constexpr std::size_t kReadLimit = 64 * 1024;
// Writes between two looks at what came back. Acknowledgements are read
// then, and whenever the device takes nothing, so that they never pile up,
// while a stream of writes costs one system call a frame.
constexpr unsigned kWritesBetweenReads = 32;

enum class Answer { Ok, Refused, Silent };

int32_t resultOf(Answer answer)
{
    switch (answer) {
    case Answer::Ok: return VESK32_OK;
    case Answer::Refused: return VESK32_ERR_DEVICE;
    case Answer::Silent: break;
    }
    return VESK32_ERR_NOT_FOUND;
}

// Frames that were received before the peer went away are still handed out
// before CONNECTION_LOST: they did reach the bus and the tool may want them.
// Transmits are not acknowledged to the tool: the "z"/CR acks, and the BEL a
// device gives for a frame it could not take, are read and dropped.
class SlcanDevice final : public Device {
public:
    explicit SlcanDevice(FdStream stream) : stream_(std::move(stream)) {}

    ~SlcanDevice() override
    {
        // Best effort: a device that takes nothing now is not waited for,
        // and after half a line a "C" would only extend it.
        std::size_t written = 0;
        if (!lost_)
            stream_.writeSome(slcan::closeCommand(), written);
    }

    int32_t start(std::optional<int> bitRateCode, Clock::time_point deadline)
    {
        if (stream_.kind() == FdStream::Kind::Terminal)
            dropLeftovers(deadline);
        // A closed channel may refuse "C" with BEL; any answer shows slcan.
        if (command(slcan::closeCommand(), deadline) == Answer::Silent)
            return VESK32_ERR_NOT_FOUND;
        if (bitRateCode) {
            if (const Answer answer = command(slcan::bitRateCommand(*bitRateCode), deadline); answer != Answer::Ok)
                return resultOf(answer);
        }
        return resultOf(command(slcan::openCommand(), deadline));
    }

    int32_t write(const TModuleMessage &message) override
    {
        if (++writesSinceRead_ >= kWritesBetweenReads) {
            writesSinceRead_ = 0;
            receiveAvailable(); // notices a peer that has gone, keeps acks from piling up
        }
        if (lost_)
            return VESK32_ERR_CONNECTION_LOST;
        return sendWhole(slcan::encodeFrame(frameFromMessage(message)));
    }

    int32_t read(TModuleMessage &message) override
    {
        receiveAvailable();
        if (lost_ && queue_.empty())
            return VESK32_ERR_CONNECTION_LOST;
        return queue_.pop(message);
    }

private:
    // A frame goes whole or not at all. Nothing sent when the time is up
    // leaves the stream as it was (DEVICE); part of a line sent leaves it
    // useless, as anything after would be read as the rest of that line,
    // so the connection counts as lost from then on.
    int32_t sendWhole(std::string_view line)
    {
        const auto deadline = Clock::now() + kWriteTimeout;
        std::size_t sent = 0;
        for (;;) {
            std::size_t written = 0;
            const IoResult result = stream_.writeSome(line.substr(sent), written);
            sent += written;
            if (sent == line.size())
                return VESK32_OK;
            if (result == IoResult::PeerGone)
                return lose();
            if (result == IoResult::Failed)
                return sent > 0 ? lose() : VESK32_ERR_DEVICE;
            // The device takes nothing now: it may be waiting for us to read.
            receiveAvailable();
            if (lost_)
                return VESK32_ERR_CONNECTION_LOST;
            if (!waitForEvents(stream_.fd(), POLLOUT, deadline) && Clock::now() >= deadline)
                return sent > 0 ? lose() : VESK32_ERR_DEVICE;
        }
    }

    int32_t lose()
    {
        lost_ = true;
        return VESK32_ERR_CONNECTION_LOST;
    }

    // Sends a command and waits for its answer. Only an answer that comes
    // after the command counts: what was there before it is dropped, and
    // so are frames seen meanwhile (a channel left open by an earlier
    // session).
    Answer command(const std::string &text, Clock::time_point deadline)
    {
        deadline = std::min(deadline, Clock::now() + kAnswerTimeout);
        dropAvailable();
        if (lost_ || stream_.writeAll(text, deadline) != IoResult::Ok)
            return Answer::Silent;
        for (;;) {
            while (const auto line = lines_.next()) {
                const Reply::Kind kind = slcan::decodeReply(*line).kind;
                if (kind == Reply::Kind::Ok || kind == Reply::Kind::Error)
                    return kind == Reply::Kind::Ok ? Answer::Ok : Answer::Refused;
            }
            if (lost_ || !stream_.waitReadable(deadline))
                return Answer::Silent;
            readChunk();
        }
    }

    void dropLeftovers(Clock::time_point deadline)
    {
        const auto limit = std::min(deadline, Clock::now() + kLeftoverLimit);
        while (!lost_ && Clock::now() < limit && stream_.waitReadable(std::min(limit, Clock::now() + kQuietTime)))
            dropAvailable();
    }

    void dropAvailable()
    {
        for (std::size_t taken = 0; taken < kReadLimit && !lost_ && readChunk() > 0; taken += kReadChunk) {
        }
        lines_ = slcan::LineSplitter();
    }

    // Reads what is there, one chunk at most; how much that was.
    std::size_t readChunk()
    {
        std::string bytes;
        if (stream_.readAvailable(bytes, kReadChunk) == IoResult::PeerGone)
            lost_ = true;
        lines_.append(bytes);
        return bytes.size();
    }

    void receiveAvailable()
    {
        std::size_t taken = 0;
        for (;;) {
            while (!queue_.full()) {
                const auto line = lines_.next();
                if (!line)
                    break;
                receive(slcan::decodeReply(*line));
            }
            if (queue_.full() || lost_ || taken >= kReadLimit)
                return;
            const std::size_t got = readChunk();
            if (got == 0)
                return;
            taken += got;
        }
    }

    void receive(const Reply &reply)
    {
        if (reply.kind != Reply::Kind::Frame)
            return;
        if (const auto message = messageFromFrame(reply.frame))
            queue_.push(*message);
        else
            queue_.pushIdOutOfRange();
    }

    FdStream stream_;
    slcan::LineSplitter lines_;
    ReceiveQueue queue_;
    bool lost_ = false;
    unsigned writesSinceRead_ = 0;
};

} // namespace

OpenedDevice openSlcanDevice(OpenedStream opened, std::optional<int> bitRateCode, Clock::time_point deadline)
{
    if (!opened.value)
        return OpenedDevice::failure(opened.error);
    auto device = std::make_unique<SlcanDevice>(std::move(*opened.value));
    if (const int32_t result = device->start(bitRateCode, deadline); result != VESK32_OK)
        return OpenedDevice::failure(result);
    return {std::move(device)};
}

} // namespace vesk32
