#include "serve_host.h"

namespace vesk32cli {
namespace {

namespace slcan = vesk32::slcan;

// What "V" and "N" answer: hardware and software version, and a serial
// number of four characters, as adapters give them.
constexpr char kVersionAnswer[] = "V0101\r";
constexpr char kSerialAnswer[] = "NSRV1\r";

} // namespace

std::string HostSession::receive(std::string_view bytes, const Transmit &transmit)
{
    lines_.append(bytes);
    std::string answers;
    while (const auto line = lines_.next())
        answers += answer(*line, transmit);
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

std::string HostSession::sendFrame(const Frame &frame, const Transmit &transmit) const
{
    if (!open_ || rules_.readOnly || !transmit(frame))
        return slcan::errorAnswer();
    return slcan::transmitAck(frame.extended);
}

} // namespace vesk32cli
