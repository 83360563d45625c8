// The slcan serial line protocol, as adapters and network gateways speak it:
// lines of ASCII ended by CR (0x0D), with BEL (0x07) as the error answer.
// Only text in, text out here, so the library and the bus simulator share it
// and tests can reach it without a device.
#pragma once

#include "vesk32.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk32::slcan {

inline constexpr char kEndOfLine = '\r';
inline constexpr char kErrorAnswer = '\a';

// The longest line worth reading: an extended frame with eight bytes and a
// timestamp takes 30 characters. Anything longer is garbage.
inline constexpr std::size_t kMaxLineLength = 64;

// Identifiers a frame can carry on a CAN bus.
inline constexpr uint32_t kMaxStandardId = 0x7FF;
inline constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;

struct Frame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    uint8_t length = 0;            // 0..8; a remote request asks for this many bytes
    std::array<uint8_t, 8> data{}; // bytes past length stay zero

    bool operator==(const Frame &) const = default;
};

// Module identifiers up to 0x7FF travel in standard frames, larger ones in
// extended frames. Count must already be known to be 0..8.
Frame frameFromMessage(const TModuleMessage &message);

// The record for a received frame; nothing where the identifier does not fit
// the record's 16 bits, as that frame must never pass for another module.
std::optional<TModuleMessage> messageFromFrame(const Frame &frame);

// "t", "T", "r" or "R" command for the frame, CR included.
std::string encodeFrame(const Frame &frame);

std::string openCommand();
std::string closeCommand();

// "S0".."S8" for 10, 20, 50, 100, 125, 250, 500, 800, 1000 kbit/s.
std::optional<int> bitRateCode(int32_t kbit);
std::string bitRateCommand(int code);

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
