// The slcan serial line protocol, as adapters and network gateways speak it:
// lines of ASCII ended by CR (0x0D), with BEL (0x07) as the error answer.
// Only text in, text out here, so the library and the bus simulator share it
// and tests can reach it without a device.
#pragma once

#include "frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk32::slcan {

inline constexpr char kEndOfLine = '\r';
inline constexpr char kErrorAnswer = '\a';
inline constexpr char kStandardTransmitAck = 'z';
inline constexpr char kExtendedTransmitAck = 'Z';

// The longest line worth reading: an extended frame with eight bytes and a
// timestamp takes 30 characters. Anything longer is garbage.
inline constexpr std::size_t kMaxLineLength = 64;

// The codec speaks in bus frames.
using vesk32::Frame;

// "t", "T", "r" or "R" command for the frame, CR included.
std::string encodeFrame(const Frame &frame);

std::string openCommand();
std::string closeCommand();

// "S0".."S8": the digit is the rate's index among the standard bit rates.
std::string bitRateCommand(int code);

// What an adapter answers: CR for a command done, BEL for one refused, and
// "z" or "Z" (each with CR) for a standard or extended frame transmitted.
std::string okAnswer();
std::string errorAnswer();
std::string transmitAck(bool extended);

// Reads the frame forms only; nothing for anything else.
std::optional<Frame> parseFrame(std::string_view text);

// One line as it came from the peer, without its terminator.
struct Line {
    std::string text;
    char terminator = kEndOfLine; // CR or BEL
    bool overlong = false;        // its text was discarded
};

// Cuts a byte stream into lines. Keeps memory bounded: a line that grows
// past kMaxLineLength is dropped up to its terminator and comes out empty
// and marked overlong, so one burst of noise costs only that line.
class LineSplitter {
public:
    void append(std::string_view bytes);
    std::optional<Line> next();
    // True while part of a line has come and its end has not (line feeds
    // that follow a terminator begin no line).
    bool midLine() const;

private:
    std::string buffer_;
    std::size_t start_ = 0; // where the next line begins in buffer_
    bool discarding_ = false;
};

// What a line from an adapter or gateway means to the host.
struct Reply {
    enum class Kind { Frame, TransmitAck, Ok, Error, Skip };
    Kind kind = Kind::Skip;
    Frame frame; // for Kind::Frame
};

Reply decodeReply(const Line &line);

} // namespace vesk32::slcan
