#include "slcan_device.h"

#include "receive_queue.h"
#include "slcan.h"

#include <string>

namespace vesk32 {
namespace {

using slcan::Reply;

// Bytes taken from the device in one call: a peer that never stops sending
// must not keep ReadMsg from returning.
constexpr std::size_t kReadLimit = 64 * 1024;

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
        // Best effort: a device that takes nothing now is not waited for.
        std::size_t written = 0;
        stream_.writeSome(slcan::closeCommand(), written);
    }

    int32_t start(std::optional<int> bitRateCode)
    {
        // A closed channel may refuse "C" with BEL; any answer shows slcan.
        if (command(slcan::closeCommand()) == Answer::Silent)
            return VESK32_ERR_NOT_FOUND;
        if (bitRateCode) {
            if (const Answer answer = command(slcan::bitRateCommand(*bitRateCode)); answer != Answer::Ok)
                return resultOf(answer);
        }
        return resultOf(command(slcan::openCommand()));
    }

    int32_t write(const TModuleMessage &message) override
    {
        receiveAvailable(); // notices a peer that has gone, keeps acks from piling up
        if (lost_)
            return VESK32_ERR_CONNECTION_LOST;
        const std::string line = slcan::encodeFrame(slcan::frameFromMessage(message));
        switch (stream_.writeAll(line, Clock::now() + kAnswerTimeout)) {
        case IoResult::Ok:
            return VESK32_OK;
        case IoResult::PeerGone:
            lost_ = true;
            return VESK32_ERR_CONNECTION_LOST;
        default:
            return VESK32_ERR_DEVICE;
        }
    }

    int32_t read(TModuleMessage &message) override
    {
        receiveAvailable();
        if (lost_ && queue_.empty())
            return VESK32_ERR_CONNECTION_LOST;
        return queue_.pop(message);
    }

private:
    // Sends a command and waits for its answer. Frames seen meanwhile belong
    // to a channel left open by an earlier session and are dropped.
    Answer command(const std::string &text)
    {
        const auto deadline = Clock::now() + kAnswerTimeout;
        if (stream_.writeAll(text, deadline) != IoResult::Ok)
            return Answer::Silent;
        for (;;) {
            while (const auto line = lines_.next()) {
                const Reply::Kind kind = slcan::decodeReply(*line).kind;
                if (kind == Reply::Kind::Ok || kind == Reply::Kind::Error)
                    return kind == Reply::Kind::Ok ? Answer::Ok : Answer::Refused;
            }
            if (lost_ || !stream_.waitReadable(deadline))
                return Answer::Silent;
            readAvailable();
        }
    }

    void readAvailable()
    {
        std::string bytes;
        if (stream_.readAvailable(bytes, kReadLimit) == IoResult::PeerGone)
            lost_ = true;
        lines_.append(bytes);
    }

    void receiveAvailable()
    {
        readAvailable();
        while (const auto line = lines_.next())
            receive(slcan::decodeReply(*line));
    }

    void receive(const Reply &reply)
    {
        if (reply.kind != Reply::Kind::Frame)
            return;
        if (const auto message = slcan::messageFromFrame(reply.frame))
            queue_.push(*message);
        else
            queue_.pushIdOutOfRange();
    }

    FdStream stream_;
    slcan::LineSplitter lines_;
    ReceiveQueue queue_;
    bool lost_ = false;
};

} // namespace

int32_t openSlcanDevice(FdStream stream, std::optional<int> bitRateCode, std::unique_ptr<Device> &device)
{
    auto opened = std::make_unique<SlcanDevice>(std::move(stream));
    const int32_t result = opened->start(bitRateCode);
    if (result == VESK32_OK)
        device = std::move(opened);
    return result;
}

} // namespace vesk32
