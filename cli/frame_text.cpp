/*
 * Reads a bus frame from cansend's compact text and writes frames in that form, in candump's
 * columns and as log lines. parseFrame splits the text at the first '#', gives the left part to
 * parseId and the right part to parseRemote or parseData, and these fill one Frame between them;
 * the first Refusal ends the work. On the way out, compactFrame and columnLine share idText, and
 * logLine puts a time and an interface name before compactFrame's text. Nothing is kept between
 * calls.
 */
#include "frame_text.h"

#include "bus_limits.h"
#include "hex.h"

#include <cinttypes>
#include <cstdio>

namespace vesk32cli {
namespace {

// The number of digits alone tells the two kinds apart, in reading and in writing: 0x123 is "123"
// and 0x1234 is "00001234".
constexpr std::size_t kStandardDigits = 3;
constexpr std::size_t kExtendedDigits = 8;

// A character for an error message: control and non-ASCII bytes as hex, so
// that a stray byte from a script shows up instead of messing up the line.
std::string quoted(char c)
{
    // char may be signed, and a byte such as 0xC3 would then be negative and print as 0xFFFFFFC3.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
        char text[16];
        std::snprintf(text, sizeof text, "byte 0x%02X", byte);
        return text;
    }
    return std::string("'") + c + "'";
}

using vesk32::hexText;
using vesk32::hexValue;

// Text of a frame's identifier, 3 digits standard or 8 extended, as both
// cansend and candump write it.
std::string idText(const Frame &frame)
{
    return hexText(frame.id, frame.extended ? kExtendedDigits : kStandardDigits);
}

// The remote part after '#': "R" or "R3".
Refusal parseRemote(std::string_view text, Frame &frame)
{
    frame.remote = true;
    if (text.empty())
        return {};
    // 9 is let in as a digit so that it gets the message about the 8 byte limit; "R12" has two
    // characters and gets the one at the end.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        const int length = text[0] - '0';
        if (length > static_cast<int>(vesk32::kMaxFrameLength))
            return "a remote request asks for at most 8 bytes, not " + std::to_string(length);
        frame.length = static_cast<uint8_t>(length);
        return {};
    }
    return "after R comes nothing or one digit, 0 to 8";
}

// The data part after '#': hex digit pairs, one '.' allowed between two
// bytes.
Refusal parseData(std::string_view text, Frame &frame)
{
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            // An even count of digits so far means a byte is complete. "01.02" passes, while
            // ".01", "0.1", "01." and "01..02" each fail one of the four tests.
            const bool betweenBytes = !digits.empty() && digits.size() % 2 == 0 && i + 1 < text.size()
                && text[i + 1] != '.';
            if (!betweenBytes)
                return "a '.' may only stand between two bytes";
            continue;
        }
        if (hexValue(c) < 0)
            return quoted(c) + " in the data is not a hex digit";
        digits += c;
    }
    if (digits.size() % 2 != 0)
        return "odd number of data digits: each byte takes two";
    // Must come before the loop that fills frame.data: at most 16 digits make at most 8 bytes, so
    // the index stays within the frame.
    if (digits.size() > 2 * vesk32::kMaxFrameLength)
        return "more than 8 data bytes";
    frame.length = static_cast<uint8_t>(digits.size() / 2);
    // The dots are gone from digits, so byte i sits at 2i and 2i + 1, and hexValue cannot be
    // negative as other characters were refused above. "AA" gives 10 << 4 | 10 = 170.
    for (std::size_t i = 0; i < frame.length; ++i)
        frame.data[i] = static_cast<uint8_t>(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    return {};
}

// The identifier before '#'.
Refusal parseId(std::string_view text, Frame &frame)
{
    // Also bounds the loop below: eight digits of 4 bits fill the 32 bits of id without overflow.
    if (text.size() != kStandardDigits && text.size() != kExtendedDigits)
        return "the identifier must have 3 hex digits (standard) or 8 (extended)";
    uint32_t id = 0;
    for (const char c : text) {
        if (hexValue(c) < 0)
            return quoted(c) + " in the identifier is not a hex digit";
        id = id << 4 | static_cast<uint32_t>(hexValue(c));
    }
    const bool extended = text.size() == kExtendedDigits;
    if (!extended && id > vesk32::kMaxStandardId)
        return "standard identifier 0x" + hexText(id, kStandardDigits) + " is above 0x7FF";
    if (extended && id > vesk32::kMaxModuleId)
        return "extended identifier 0x" + hexText(id, kExtendedDigits)
            + " is above 0x0000FFFF, the largest module identifier";
    // Together with the test above, this leaves 0x800 to 0xFFFF for extended identifiers:
    // "00000123" is refused here, "00010000" above.
    if (extended && id <= vesk32::kMaxStandardId)
        return "extended identifier 0x" + hexText(id, kExtendedDigits)
            + " is below 0x00000800: the library sends it as a standard frame, so write it with 3 digits";
    frame.id = id;
    frame.extended = extended;
    return {};
}

} // namespace

Parsed<Frame> parseFrame(std::string_view text)
{
    Frame frame;
    const std::size_t hash = text.find('#');
    Refusal error = hash == std::string_view::npos
        ? "no '#' after the identifier (write ID#DATA, ID#R or ID#Rn)"
        : parseId(text.substr(0, hash), frame);
    if (!error) {
        // hash is a real position only when there was no error. With '#' as the last character,
        // rest is empty and parseData makes it a frame without data.
        const std::string_view rest = text.substr(hash + 1);
        if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r'))
            error = parseRemote(rest.substr(1), frame);
        else if (!rest.empty() && rest[0] == '#')
            error = "CAN FD frames ('##') are not supported";
        else
            error = parseData(rest, frame);
    }
    if (error)
        return Parsed<Frame>::failure("bad frame '" + std::string(text) + "': " + *error);
    return {frame};
}

std::string compactFrame(const Frame &frame)
{
    std::string text = idText(frame) + "#";
    if (frame.remote) {
        // The "R" and its digit are appended one by one: a "R" + string
        // chain makes GCC 12 warn (-Wrestrict) where it is inlined.
        text += 'R';
        if (frame.length)
            text += std::to_string(frame.length);
        return text;
    }
    // Remote frames have returned by now: their length is what they ask for, not bytes they carry.
    for (std::size_t i = 0; i < frame.length; ++i)
        vesk32::appendHex(text, frame.data[i], 2);
    return text;
}

std::string columnLine(std::string_view interface, const Frame &frame)
{
    std::string line = "  " + std::string(interface) + "  " + idText(frame) + "   ["
        + std::to_string(frame.length) + "]";
    if (frame.remote)
        return line + "  remote request";
    // Two spaces set the data off from the length, one separates the bytes; without data the line
    // ends at "[0]".
    for (std::size_t i = 0; i < frame.length; ++i)
        line += (i == 0 ? "  " : " ") + hexText(frame.data[i], 2);
    return line;
}

std::string logLine(int64_t seconds, int32_t microseconds, std::string_view interface,
                    const Frame &frame)
{
    char time[40];
    // The microseconds need their leading zeros: 42 is written ".000042", since ".42" would read
    // as 420000. Even the longest values of both types fit in time.
    std::snprintf(time, sizeof time, "(%010" PRId64 ".%06" PRId32 ") ", seconds, microseconds);
    return time + std::string(interface) + " " + compactFrame(frame);
}

} // namespace vesk32cli
