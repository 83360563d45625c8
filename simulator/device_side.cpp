/*
 * Turns one line from a host into a reply and, for an accepted frame, a frame for the bus.
 * answerLine picks the command and checks it against the host's Channel, whose open flag is the
 * only state kept between calls. moduleAnswer works from the frame alone.
 */
#include "device_side.h"

#include "bit_rates.h"

namespace vesk32sim {
namespace {

namespace slcan = vesk32::slcan;

constexpr char kVersion[] = "V0101\r";

Response ok()
{
    return {slcan::okAnswer(), {}};
}

Response refused()
{
    return {slcan::errorAnswer(), {}};
}

// Opening and closing a channel that is already so are refused.
Response setOpen(Channel &channel, bool open)
{
    if (channel.open == open)
        return refused();
    channel.open = open;
    return ok();
}

Response setBitRate(Channel &channel, const std::string &text)
{
    // "S5" gives 5; "S" or "S10" gives -1 and is refused.
    const int code = text.size() == 2 ? text[1] - '0' : -1;
    if (channel.open || code < 0 || code >= vesk32::kStandardBitRateCount)
        return refused();
    return ok();
}

Response transmit(const Channel &channel, const Frame &frame)
{
    if (!channel.open)
        return refused();
    return {slcan::transmitAck(frame.extended), frame};
}

} // namespace

Response answerLine(Channel &channel, const Line &line)
{
    // Checked before the text is read, so an overlong or wrongly ended line cannot open the
    // channel or send a frame.
    if (line.overlong || line.terminator != slcan::kEndOfLine)
        return refused();
    const std::string &text = line.text;
    if (text.empty())
        return ok();
    // The codec's commands, as they come on the wire.
    const std::string command = text + slcan::kEndOfLine;
    if (command == slcan::openCommand() || command == slcan::closeCommand())
        return setOpen(channel, command == slcan::openCommand());
    if (text[0] == 'S')
        return setBitRate(channel, text);
    if (text == "V")
        return {kVersion, {}};
    if (const auto frame = slcan::parseFrame(text))
        return transmit(channel, *frame);
    return refused();
}

std::optional<Frame> moduleAnswer(const Frame &frame)
{
    if (!frame.remote)
        return frame;
    // The copy keeps the request's length, which sets how many bytes are filled: 3 gives 00 11 22.
    Frame answer = frame;
    answer.remote = false;
    for (uint8_t i = 0; i < answer.length; ++i)
        answer.data[i] = static_cast<uint8_t>(i * 0x11);
    return answer;
}

} // namespace vesk32sim
