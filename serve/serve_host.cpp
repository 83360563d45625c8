#include "serve_host.h"

#include <utility>

namespace vesk32cli {
namespace {

namespace slcan = vesk32::slcan;

// What "V" and "N" answer: hardware and software version, and a serial
// number of four characters, as adapters give them.
constexpr char kVersionAnswer[] = "V0101\r";
constexpr char kSerialAnswer[] = "NSRV1\r";
// "F"'s flags, as adapters give them: bit 3, data overrun.
constexpr unsigned kDataOverrunFlag = 0x08;

} // namespace

void HostSession::receive(std::string_view bytes, const Transmit &transmit, std::string &answers)
{
    lines_.append(bytes);
    while (const auto line = lines_.next())
        answers += answer(*line, transmit);
}

std::string HostSession::receive(std::string_view bytes, const Transmit &transmit)
{
    std::string answers;
    receive(bytes, transmit, answers);
    return answers;
}

std::string HostSession::answer(const slcan::Line &line, const Transmit &transmit)
{
    // A line cut short by BEL, an over-long one, or a NUL or other byte
    // that makes no command: each is refused on its own, and the next line
    // is read as if it had not come.
    if (line.overlong || line.terminator != slcan::kEndOfLine)
        return slcan::errorAnswer();
    const std::string &text = line.text;
    if (text.empty())
        return slcan::okAnswer();
    if (text == "O" || text == "C")
        return setOpen(text == "O");
    if (text[0] == 'S')
        return setBitRate(text);
    if (text == "V")
        return kVersionAnswer;
    if (text == "N")
        return kSerialAnswer;
    if (text == "F")
        return status();
    if (const auto frame = slcan::parseFrame(text))
        return sendFrame(*frame, transmit);
    return slcan::errorAnswer();
}

// Opening an open channel or closing a closed one is refused, as adapters do.
std::string HostSession::setOpen(bool open)
{
    if (open_ == open)
        return slcan::errorAnswer();
    open_ = open;
    return slcan::okAnswer();
}

// The device runs at the rate serve was started with; a host may only ask
// for that one, while its channel is closed.
std::string HostSession::setBitRate(std::string_view text) const
{
    const bool same = text.size() == 2 && text[1] - '0' == rules_.bitRateCode;
    return same && !open_ ? slcan::okAnswer() : slcan::errorAnswer();
}

// The status flags, while the channel is open; reading them clears them.
std::string HostSession::status()
{
    if (!open_)
        return slcan::errorAnswer();
    const unsigned flags = std::exchange(lost_, false) ? kDataOverrunFlag : 0;
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string{'F', kHex[flags >> 4], kHex[flags & 0xF], '\r'};
}

std::string HostSession::sendFrame(const Frame &frame, const Transmit &transmit) const
{
    if (!open_ || rules_.readOnly || !transmit(frame))
        return slcan::errorAnswer();
    return slcan::transmitAck(frame.extended);
}

} // namespace vesk32cli
