#include "slcan_device.h"

#include "receive_queue.h"
#include "slcan.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <utility>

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

// Silent: nothing answered in time. NotSlcan: something answered, in
// lines that are no slcan (a web server, a banner, a shell).
enum class Answer { Ok, Refused, Silent, NotSlcan };

int32_t resultOf(Answer answer)
{
    switch (answer) {
    case Answer::Ok: return VESK32_OK;
    case Answer::Refused: return VESK32_ERR_DEVICE;
    case Answer::Silent: case Answer::NotSlcan: break;
    }
    return VESK32_ERR_NOT_FOUND;
}

// How often a write looks whether the peer has ended the connection, which
// costs a system call; the clock it is timed by costs none.
constexpr std::chrono::milliseconds kEndLookInterval{1};

// How long Close waits for a serial adapter to answer "C": until then the
// adapter may still be sending, and once the terminal has its old settings
// back (echo, perhaps) whatever arrives would be sent back to it.
constexpr std::chrono::milliseconds kCloseAnswerLimit{500};

// A gateway answers its commands and frames in order, each once: CR or
// BEL, or "z"/"Z" for a frame. So once the answers still owed have all
// come, the last being the one to the closing "C", it has read everything
// it was sent. What the device had read and not yet split into lines
// comes first.
class AnswersAwaited {
public:
    AnswersAwaited(slcan::LineSplitter lines, std::size_t owed) : lines_(std::move(lines)), owed_(owed)
    {
        (*this)({}); // the whole lines already there came before the "C"
    }

    // Bus frames and lines that are no slcan are no answer.
    Heard operator()(std::string_view received)
    {
        lines_.append(received);
        Heard heard = Heard::Nothing;
        while (const auto line = lines_.next()) {
            const Reply::Kind kind = slcan::decodeReply(*line).kind;
            if (kind == Reply::Kind::Frame || kind == Reply::Kind::Skip)
                continue;
            if (--owed_ == 0)
                return Heard::Everything;
            heard = Heard::Answers;
        }
        return heard;
    }

    // Frames still unanswered, the closing "C" aside.
    std::size_t framesOwed() const { return owed_ > 0 ? owed_ - 1 : 0; }

private:
    slcan::LineSplitter lines_;
    std::size_t owed_;
};

// Frames that were received before the peer went away are still handed out
// before CONNECTION_LOST: they did reach the bus and the tool may want them.
// A frame's receive time is the moment its line's last bytes were taken
// from the descriptor.
// Transmits are not acknowledged to the tool: the "z"/CR acks, and the BEL a
// device gives for a frame it could not take, are read and dropped.
class SlcanDevice final : public Device {
public:
    SlcanDevice(FdStream stream, LingeringSockets &lingeringSockets)
        : stream_(std::move(stream)), lingeringSockets_(lingeringSockets) {}

    ~SlcanDevice() override
    {
        try {
            if (!closed_)
                close(nullptr);
        } catch (...) {
            // Out of memory while closing: the descriptor closes all the same.
        }
    }

    int32_t start(std::optional<int> bitRateCode, Clock::time_point deadline)
    {
        findDeadline_ = deadline;
        if (stream_.kind() == FdStream::Kind::Terminal)
            dropLeftovers(deadline);
        // A closed channel may refuse "C" with BEL; any answer shows slcan.
        if (const Answer answer = command(slcan::closeCommand(), deadline);
            answer == Answer::Silent || answer == Answer::NotSlcan)
            return resultOf(answer);
        if (bitRateCode) {
            if (const Answer answer = command(slcan::bitRateCommand(*bitRateCode), deadline); answer != Answer::Ok)
                return resultOf(answer);
        }
        const int32_t result = resultOf(command(slcan::openCommand(), deadline));
        started_ = result == VESK32_OK;
        return result;
    }

    int32_t tryWrite(const TModuleMessage &message, WriteWait &wait) override
    {
        if (++writesSinceRead_ >= kWritesBetweenReads) {
            writesSinceRead_ = 0;
            receiveAvailable(); // keeps acks from piling up
        }
        if (queue_.ending() || peerHasEnded())
            return lose();
        // What an earlier frame left goes first; until it has, nothing of
        // this one goes.
        if (const int32_t flushed = sendPending(); flushed != VESK32_OK)
            return flushed;
        if (pending_.empty()) {
            const std::string line = slcan::encodeFrame(frameFromMessage(message));
            std::size_t written = 0;
            const IoResult result = stream_.writeSome(line, written);
            if (written > 0) {
                // Taken: the rest goes before the next frame, or with the close.
                pending_ = line.substr(written);
                ++unanswered_;
                return VESK32_OK;
            }
            if (result == IoResult::PeerGone)
                return lose();
            if (result == IoResult::Failed)
                return VESK32_ERR_DEVICE;
        }
        // The device takes nothing now: it may be waiting for us to read,
        // so the wait also wakes for what it sends, while the queue has room.
        receiveAvailable();
        if (queue_.ended())
            return lose();
        wait = {.fd = stream_.fd(),
                .events = static_cast<short>(queue_.full() ? POLLOUT : POLLOUT | POLLIN),
                .pause = std::nullopt};
        return kWriteMustWait;
    }

    int32_t read(TModuleMessage &message, ReceivedAt &at) override
    {
        const ReceiveQueue::Settling once(queue_);
        if (!pending_.empty() && !queue_.ending())
            sendPending();
        receiveAvailable();
        return queue_.pop(message, at);
    }

    ReadSources readSources() override { return {.queue = queue_.readinessFd(), .device = stream_.fd()}; }

    uint64_t lostReported() override { return queue_.lostReported(); }

    // Closes now; the wait gives the frames that may not have arrived
    // once the gateway has everything or the closer gave up on it.
    std::function<int32_t()> closeForConfirmation() override
    {
        auto end = std::make_shared<LingerEnd>();
        const std::shared_ptr<AnswersAwaited> awaited = close(end);
        const auto unanswered = static_cast<int32_t>(unanswered_);
        if (stream_.kind() == FdStream::Kind::Terminal)
            return [] { return VESK32_OK; };
        if (queue_.ended())
            return [unanswered] { return unanswered; }; // the gateway hung up before it answered them
        return [end, awaited, unanswered] {
            if (end->wait())
                return VESK32_OK;
            return awaited ? static_cast<int32_t>(awaited->framesOwed()) : unanswered;
        };
    }

private:
    // The channel is closed with "C" unless the connection is gone, or half
    // a line went out (a "C" would only extend it). A network connection is
    // then ended so that the gateway still gets everything sent before; a
    // serial adapter is given the time to answer, so that it has stopped
    // sending before its terminal gets its settings back.
    // Gives what the gateway still owes answers for, when it is handed
    // over with a closing "C" it must answer.
    std::shared_ptr<AnswersAwaited> close(std::shared_ptr<LingerEnd> end)
    {
        closed_ = true;
        const bool usable = !queue_.ending();
        if (stream_.kind() == FdStream::Kind::Terminal) {
            // The rest of a frame goes first, or the line stays as it is.
            const bool whole = pending_.empty()
                || (usable && stream_.writeAll(std::exchange(pending_, {}), Clock::now() + kCloseAnswerLimit) == IoResult::Ok);
            if (!whole) {
                return nullptr;
            } else if (usable && answeredSlcan_) {
                auto deadline = Clock::now() + kCloseAnswerLimit;
                if (!started_)
                    deadline = std::min(deadline, findDeadline_);
                command(slcan::closeCommand(), deadline);
            } else if (usable) {
                std::size_t written = 0;
                stream_.writeSome(slcan::closeCommand(), written);
            }
            return nullptr;
        }
        if (queue_.ended())
            return nullptr;
        std::string unsent;
        AnswerJudge judge;
        std::shared_ptr<AnswersAwaited> awaited;
        if (usable) {
            const std::string rest = std::exchange(pending_, {}) + slcan::closeCommand();
            std::size_t written = 0;
            stream_.writeSome(rest, written);
            unsent = rest.substr(written);
            awaited = std::make_shared<AnswersAwaited>(std::move(lines_), unanswered_ + 1);
            judge = [awaited](std::string_view received) { return (*awaited)(received); };
        }
        lingeringSockets_.closeWhenDone(stream_.takeDescriptor(), std::move(unsent), std::move(judge), std::move(end));
        return awaited;
    }

    // A peer that has ended the connection still takes a write or two on
    // some transports (TCP takes the first and answers with a reset), so
    // the end is looked for before writing; at most once a millisecond.
    bool peerHasEnded()
    {
        const auto now = Clock::now();
        if (now - lastEndLook_ < kEndLookInterval)
            return false;
        lastEndLook_ = now;
        pollfd entry{stream_.fd(), POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // Sends what the device has not taken yet of the last frame; OK when
    // that is all or some of it (the rest waits), or how the connection failed.
    int32_t sendPending()
    {
        if (pending_.empty())
            return VESK32_OK;
        std::size_t written = 0;
        const IoResult result = stream_.writeSome(pending_, written);
        pending_.erase(0, written);
        if (result == IoResult::PeerGone || result == IoResult::Failed)
            return lose(); // a frame stays cut: nothing after it could be read right
        return VESK32_OK;
    }

    // The connection can no longer be written. What had arrived is still
    // read, and CONNECTION_LOST comes after it.
    int32_t lose()
    {
        queue_.noteEnding();
        return VESK32_ERR_CONNECTION_LOST;
    }

    // Sends a command and waits for its answer. Only an answer that comes
    // after the command counts: what was there before it is dropped, and
    // so are frames seen meanwhile (a channel left open by an earlier
    // session). Anything else that is no slcan, between the command and its
    // answer or, on a new network connection, before the command, shows
    // that the peer is something else.
    Answer command(const std::string &text, Clock::time_point deadline)
    {
        deadline = std::min(deadline, Clock::now() + kAnswerTimeout);
        const bool onlySlcanBefore = dropAvailable();
        if (!onlySlcanBefore && stream_.kind() == FdStream::Kind::Socket)
            return Answer::NotSlcan;
        // On a serial line the first line may have begun before the command
        // (the rest of a frame the dropping cut); it is judged by no one.
        bool straddling = lines_.midLine();
        if (queue_.ending() || stream_.writeAll(text, deadline) != IoResult::Ok)
            return Answer::Silent;
        for (;;) {
            while (const auto line = lines_.next()) {
                const Reply::Kind kind = slcan::decodeReply(*line).kind;
                if (std::exchange(straddling, false) && stream_.kind() == FdStream::Kind::Terminal)
                    continue;
                switch (kind) {
                case Reply::Kind::Ok: answeredSlcan_ = true; return Answer::Ok;
                case Reply::Kind::Error: answeredSlcan_ = true; return Answer::Refused;
                case Reply::Kind::Frame: case Reply::Kind::TransmitAck: break;
                case Reply::Kind::Skip: return Answer::NotSlcan;
                }
            }
            if (queue_.ended() || !stream_.waitReadable(deadline))
                return Answer::Silent;
            readChunk();
        }
    }

    void dropLeftovers(Clock::time_point deadline)
    {
        const auto limit = std::min(deadline, Clock::now() + kLeftoverLimit);
        while (!queue_.ended() && Clock::now() < limit && stream_.waitReadable(std::min(limit, Clock::now() + kQuietTime)))
            dropAvailable();
    }

    // Reads and drops the whole lines that are there; a line not ended yet
    // stays, to be judged whole. False when a line was no slcan.
    bool dropAvailable()
    {
        bool onlySlcan = true;
        for (std::size_t taken = 0; taken < kReadLimit && !queue_.ended() && readChunk() > 0; taken += kReadChunk) {
        }
        while (const auto line = lines_.next())
            onlySlcan = onlySlcan && slcan::decodeReply(*line).kind != Reply::Kind::Skip;
        return onlySlcan;
    }

    // Reads what is there, one chunk at most; how much that was. A chunk
    // is read only once every whole line before it has been taken, so the
    // lines taken next were ended by this chunk: its time is theirs.
    std::size_t readChunk()
    {
        std::string bytes;
        if (stream_.readAvailable(bytes, kReadChunk) == IoResult::PeerGone)
            queue_.noteEnded();
        if (!bytes.empty())
            chunkTime_ = receivedNow();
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
            if (queue_.full() || queue_.ended() || taken >= kReadLimit)
                return;
            const std::size_t got = readChunk();
            if (got == 0) {
                // After a write found the connection lost, what had come
                // before it has now been read: the loss is next.
                if (queue_.ending())
                    queue_.noteEnded();
                return;
            }
            taken += got;
        }
    }

    void receive(const Reply &reply)
    {
        if (reply.kind != Reply::Kind::Frame) {
            if (reply.kind != Reply::Kind::Skip && unanswered_ > 0)
                --unanswered_;
            return;
        }
        if (const auto message = messageFromFrame(reply.frame))
            queue_.push(*message, chunkTime_);
        else
            queue_.pushIdOutOfRange(chunkTime_);
    }

    FdStream stream_;
    LingeringSockets &lingeringSockets_;
    slcan::LineSplitter lines_;
    ReceiveQueue queue_; // also whether the connection is lost (nothing more is written) or ended
    ReceivedAt chunkTime_ = 0; // when the last chunk was read
    bool answeredSlcan_ = false;
    bool started_ = false;
    Clock::time_point findDeadline_{};
    Clock::time_point lastEndLook_{};
    unsigned writesSinceRead_ = 0;
    std::string pending_; // the rest of a frame the device took the start of
    std::size_t unanswered_ = 0; // frames sent whose answer has not been read
    bool closed_ = false;
};

} // namespace

OpenedDevice openSlcanDevice(OpenedStream opened, std::optional<int> bitRateCode, Clock::time_point deadline,
                             LingeringSockets &lingeringSockets)
{
    if (!opened.value)
        return OpenedDevice::failure(opened.error);
    auto device = std::make_unique<SlcanDevice>(std::move(*opened.value), lingeringSockets);
    if (const int32_t result = device->start(bitRateCode, deadline); result != VESK32_OK)
        return OpenedDevice::failure(result);
    return {std::move(device)};
}

} // namespace vesk32
