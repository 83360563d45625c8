#include "frame_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vesk32cli {
namespace {

constexpr std::size_t kStandardDigits = 3;
constexpr std::size_t kExtendedDigits = 8;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A character for an error message: control and non-ASCII bytes as hex, so
// that a stray byte from a script shows up instead of messing up the line.
std::string quoted(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
        char text[16];
        std::snprintf(text, sizeof text, "byte 0x%02X", byte);
        return text;
    }
    return std::string("'") + c + "'";
}

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*" PRIX32, digits, value);
    return text;
}

// Text of a frame's identifier, 3 digits standard or 8 extended, as both
// cansend and candump write it.
std::string idText(const BusFrame &frame)
{
    return hex(frame.id, frame.extended() ? kExtendedDigits : kStandardDigits);
}

// The remote part after '#': "R" or "R3". Returns an error text or "".
std::string parseRemote(std::string_view text, BusFrame &frame)
{
    frame.remote = true;
    if (text.empty())
        return {};
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        const int length = text[0] - '0';
        if (length > VESK32_MAX_DATA)
            return "a remote request asks for at most 8 bytes, not " + std::to_string(length);
        frame.length = static_cast<uint8_t>(length);
        return {};
    }
    return "after R comes nothing or one digit, 0 to 8";
}

// The data part after '#': hex digit pairs, one '.' allowed between two
// bytes. Returns an error text or "".
std::string parseData(std::string_view text, BusFrame &frame)
{
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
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
    if (digits.size() > 2 * VESK32_MAX_DATA)
        return "more than 8 data bytes";
    frame.length = static_cast<uint8_t>(digits.size() / 2);
    for (std::size_t i = 0; i < frame.length; ++i)
        frame.data[i] = static_cast<uint8_t>(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    return {};
}

// The identifier before '#'. Returns an error text or "".
std::string parseId(std::string_view text, BusFrame &frame)
{
    if (text.size() != kStandardDigits && text.size() != kExtendedDigits)
        return "the identifier must have 3 hex digits (standard) or 8 (extended)";
    uint32_t id = 0;
    for (const char c : text) {
        if (hexValue(c) < 0)
            return quoted(c) + " in the identifier is not a hex digit";
        id = id << 4 | static_cast<uint32_t>(hexValue(c));
    }
    if (text.size() == kStandardDigits && id > kLargestStandardId)
        return "standard identifier 0x" + hex(id, 3) + " is above 0x7FF";
    if (text.size() == kExtendedDigits && id > kLargestModuleId)
        return "extended identifier 0x" + hex(id, 8) + " is above 0x0000FFFF, the largest module identifier";
    if (text.size() == kExtendedDigits && id <= kLargestStandardId)
        return "extended identifier 0x" + hex(id, 8)
            + " is below 0x00000800: the library sends it as a standard frame, so write it with 3 digits";
    frame.id = static_cast<uint16_t>(id);
    return {};
}

} // namespace

Parsed<BusFrame> parseFrame(std::string_view text)
{
    BusFrame frame;
    const std::size_t hash = text.find('#');
    std::string error = hash == std::string_view::npos
        ? "no '#' after the identifier (write ID#DATA, ID#R or ID#Rn)"
        : parseId(text.substr(0, hash), frame);
    if (error.empty()) {
        const std::string_view rest = text.substr(hash + 1);
        if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r'))
            error = parseRemote(rest.substr(1), frame);
        else if (!rest.empty() && rest[0] == '#')
            error = "CAN FD frames ('##') are not supported";
        else
            error = parseData(rest, frame);
    }
    if (!error.empty())
        return {std::nullopt, "bad frame '" + std::string(text) + "': " + error};
    return {frame, {}};
}

std::string compactFrame(const BusFrame &frame)
{
    std::string text = idText(frame) + "#";
    if (frame.remote)
        return text + (frame.length ? "R" + std::to_string(frame.length) : "R");
    for (std::size_t i = 0; i < frame.length; ++i)
        text += hex(frame.data[i], 2);
    return text;
}

std::string columnLine(std::string_view interface, const BusFrame &frame)
{
    std::string line = "  " + std::string(interface) + "  " + idText(frame) + "   ["
        + std::to_string(frame.length) + "]";
    if (frame.remote)
        return line + "  remote request";
    for (std::size_t i = 0; i < frame.length; ++i)
        line += (i == 0 ? "  " : " ") + hex(frame.data[i], 2);
    return line;
}

std::string logLine(int64_t seconds, int32_t microseconds, std::string_view interface,
                    const BusFrame &frame)
{
    char time[40];
    std::snprintf(time, sizeof time, "(%010" PRId64 ".%06" PRId32 ") ", seconds, microseconds);
    return time + std::string(interface) + " " + compactFrame(frame);
}

TModuleMessage toRecord(const BusFrame &frame)
{
    TModuleMessage record{};
    record.ModuleID = frame.id;
    record.RTR = frame.remote ? 1 : 0;
    record.Count = frame.length;
    if (!frame.remote)
        std::copy_n(frame.data.begin(), frame.length, record.Data);
    return record;
}

BusFrame fromRecord(const TModuleMessage &record)
{
    BusFrame frame;
    frame.id = record.ModuleID;
    frame.remote = record.RTR != 0;
    frame.length = std::min<uint8_t>(record.Count, VESK32_MAX_DATA);
    if (!frame.remote)
        std::copy_n(record.Data, frame.length, frame.data.begin());
    return frame;
}

} // namespace vesk32cli
