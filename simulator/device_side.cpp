#include "device_side.h"

namespace vesk32sim {
namespace {

namespace slcan = vesk32::slcan;

constexpr char kOk[] = {slcan::kEndOfLine, '\0'};
constexpr char kError[] = {slcan::kErrorAnswer, '\0'};
constexpr char kVersion[] = "V0101\r";

// Opening and closing a channel that is already so are refused.
Response setOpen(Channel &channel, bool open)
{
    if (channel.open == open)
        return {kError, {}};
    channel.open = open;
    return {kOk, {}};
}

Response setBitRate(Channel &channel, const std::string &text)
{
    if (channel.open || text.size() != 2 || text[1] < '0' || text[1] > '8')
        return {kError, {}};
    channel.bitRateCode = text[1] - '0';
    return {kOk, {}};
}

Response transmit(const Channel &channel, const Frame &frame)
{
    if (!channel.open)
        return {kError, {}};
    return {frame.extended ? "Z\r" : "z\r", frame};
}

} // namespace

Response answerLine(Channel &channel, const Line &line)
{
    if (line.overlong || line.terminator != slcan::kEndOfLine)
        return {kError, {}};
    const std::string &text = line.text;
    if (text.empty())
        return {kOk, {}};
    if (text == "O" || text == "C")
        return setOpen(channel, text == "O");
    if (text[0] == 'S')
        return setBitRate(channel, text);
    if (text == "V")
        return {kVersion, {}};
    if (const auto frame = slcan::parseFrame(text))
        return transmit(channel, *frame);
    return {kError, {}};
}

std::optional<Frame> moduleAnswer(const Frame &frame)
{
    if (!frame.remote)
        return frame;
    Frame answer = frame;
    answer.remote = false;
    for (uint8_t i = 0; i < answer.length; ++i)
        answer.data[i] = static_cast<uint8_t>(i * 0x11);
    return answer;
}

} // namespace vesk32sim
