#include "slcan.h"

#include "hex.h"

#include <algorithm>

namespace vesk32::slcan {
namespace {

constexpr std::size_t kStandardIdDigits = 3;
constexpr std::size_t kExtendedIdDigits = 8;
constexpr std::size_t kTimestampDigits = 4;

// Fixed-width hex field; at most 8 digits, so it always fits.
std::optional<uint32_t> parseHex(std::string_view digits)
{
    uint32_t value = 0;
    for (char c : digits) {
        const int nibble = hexValue(c);
        if (nibble < 0)
            return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(nibble);
    }
    return value;
}

bool isAllHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
}

std::optional<Frame> frameHeader(char kind)
{
    Frame frame;
    switch (kind) {
    case 't': break;
    case 'T': frame.extended = true; break;
    case 'r': frame.remote = true; break;
    case 'R': frame.extended = frame.remote = true; break;
    default: return std::nullopt;
    }
    return frame;
}

bool parseData(std::string_view digits, Frame &frame)
{
    for (std::size_t i = 0; i < frame.length; ++i) {
        const auto byte = parseHex(digits.substr(2 * i, 2));
        if (!byte)
            return false;
        frame.data[i] = static_cast<uint8_t>(*byte);
    }
    return true;
}

} // namespace

std::string encodeFrame(const Frame &frame)
{
    std::string out(1, frame.remote ? (frame.extended ? 'R' : 'r') : (frame.extended ? 'T' : 't'));
    appendHex(out, frame.id, frame.extended ? kExtendedIdDigits : kStandardIdDigits);
    appendHex(out, frame.length, 1);
    if (!frame.remote) {
        for (std::size_t i = 0; i < frame.length; ++i)
            appendHex(out, frame.data[i], 2);
    }
    return out += kEndOfLine;
}

std::string openCommand()
{
    return {'O', kEndOfLine};
}

std::string closeCommand()
{
    return {'C', kEndOfLine};
}

std::string bitRateCommand(int code)
{
    return {'S', static_cast<char>('0' + code), kEndOfLine};
}

std::string okAnswer()
{
    return {kEndOfLine};
}

std::string errorAnswer()
{
    return {kErrorAnswer};
}

std::string transmitAck(bool extended)
{
    return {extended ? kExtendedTransmitAck : kStandardTransmitAck, kEndOfLine};
}

// The frame forms, hex in either case, a 4-digit millisecond timestamp
// optionally appended (and ignored):
//   t1232AABB       standard data frame: id 0x123, 2 bytes AA BB
//   t12320102ABCD   the same with 2 bytes 01 02 and timestamp 0xABCD
//   T1234567F0      extended data frame: id 0x1234567F, no data
//   r7FF8           standard remote request for 8 bytes from 0x7FF
//   R000008003      extended remote request for 3 bytes from 0x800
// A standard id above 0x7FF, an extended one above 0x1FFFFFFF, a length digit
// above 8, a missing or non-hex digit or any other extra text makes the
// line malformed.
std::optional<Frame> parseFrame(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::optional<Frame> frame = frameHeader(text[0]);
    if (!frame)
        return std::nullopt;
    const std::size_t idDigits = frame->extended ? kExtendedIdDigits : kStandardIdDigits;
    if (text.size() < 1 + idDigits + 1)
        return std::nullopt;
    const auto id = parseHex(text.substr(1, idDigits));
    const auto length = parseHex(text.substr(1 + idDigits, 1));
    if (!id || *id > (frame->extended ? kMaxExtendedId : kMaxStandardId) || !length || *length > kMaxFrameLength)
        return std::nullopt;
    frame->id = *id;
    frame->length = static_cast<uint8_t>(*length);
    const std::string_view rest = text.substr(2 + idDigits);
    const std::size_t dataDigits = frame->remote ? 0 : 2u * frame->length;
    if (rest.size() != dataDigits && rest.size() != dataDigits + kTimestampDigits)
        return std::nullopt;
    if ((!frame->remote && !parseData(rest, *frame)) || !isAllHex(rest.substr(dataDigits)))
        return std::nullopt;
    return frame;
}

void LineSplitter::append(std::string_view bytes)
{
    buffer_.erase(0, start_);
    start_ = 0;
    buffer_.append(bytes);
}

std::optional<Line> LineSplitter::next()
{
    const std::size_t end = buffer_.find_first_of("\r\a", start_);
    if (end == std::string::npos) {
        if (buffer_.size() - start_ > kMaxLineLength) {
            discarding_ = true;
            buffer_.clear();
            start_ = 0;
        }
        return std::nullopt;
    }
    // A line feed after the terminator (CR LF peers) belongs to no line.
    std::size_t begin = buffer_.find_first_not_of('\n', start_);
    begin = std::min(begin, end);
    Line line;
    line.terminator = buffer_[end];
    line.overlong = discarding_ || end - begin > kMaxLineLength;
    if (!line.overlong)
        line.text.assign(buffer_, begin, end - begin);
    discarding_ = false;
    start_ = end + 1;
    return line;
}

bool LineSplitter::midLine() const
{
    return discarding_ || buffer_.find_first_not_of('\n', start_) != std::string::npos;
}

Reply decodeReply(const Line &line)
{
    if (line.terminator == kErrorAnswer)
        return {Reply::Kind::Error, {}};
    if (line.overlong)
        return {};
    if (line.text.empty())
        return {Reply::Kind::Ok, {}};
    if (line.text == std::string_view(&kStandardTransmitAck, 1) || line.text == std::string_view(&kExtendedTransmitAck, 1))
        return {Reply::Kind::TransmitAck, {}};
    if (auto frame = parseFrame(line.text))
        return {Reply::Kind::Frame, *frame};
    return {};
}

} // namespace vesk32::slcan
