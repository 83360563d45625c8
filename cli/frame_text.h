// Bus frames as text, in the formats of the field's own tools: cansend's
// compact frame, candump's columns and candump's log lines (which python-can
// reads back with can.CanutilsLogReader). Plain functions, no Qt.
#pragma once

#include "vesk32.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk32cli {

// The library sends module identifiers up to this as standard frames and
// larger ones as extended frames; the record holds 16 bits.
constexpr uint16_t kLargestStandardId = 0x7FF;
constexpr uint32_t kLargestModuleId = 0xFFFF;

// One module message as it stands on the bus.
struct BusFrame {
    uint16_t id = 0;
    bool remote = false;
    uint8_t length = 0; // data bytes, or the length a remote frame asks for
    std::array<uint8_t, VESK32_MAX_DATA> data{};

    bool extended() const { return id > kLargestStandardId; }
    bool operator==(const BusFrame &) const = default;
};

// A parsed value, or the reason there is none.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;
};

// A frame in cansend's compact syntax:
//
//   123#0102AA      standard identifier 0x123, data 01 02 AA
//   123#01.02.AA    the same; one '.' may stand between two bytes
//   123#            standard, no data
//   123#R           remote request, length 0 ('r' too)
//   123#R3          remote request asking for 3 bytes
//   00001234#DEAD   extended identifier 0x1234, data DE AD
//
// Three hex digits make a standard identifier (000..7FF), eight an extended
// one. A module identifier has 16 bits and the library sends the ones up to
// 0x7FF as standard frames, so an extended identifier must lie in
// 00000800..0000FFFF. Hex digits may be upper or lower case. The error
// names the frame: "bad frame '12#': the identifier must have 3 hex digits
// (standard) or 8 (extended)".
Parsed<BusFrame> parseFrame(std::string_view text);

// cansend's compact syntax again, upper case: "123#0102AA", "00001234#R3";
// a remote frame shows its length only when it is not 0 ("123#R").
std::string compactFrame(const BusFrame &frame);

// candump's columns, without the line end:
//   "  vesk0  123   [3]  01 02 AA"
//   "  vesk0  00001234   [0]"
//   "  vesk0  123   [3]  remote request"
std::string columnLine(std::string_view interface, const BusFrame &frame);

// candump -L's log line, without the line end; the time is wall-clock
// seconds and microseconds since the epoch:
//   "(1700000000.000042) vesk0 123#0102AA"
std::string logLine(int64_t seconds, int32_t microseconds, std::string_view interface,
                    const BusFrame &frame);

// The record WriteMsg takes (all other bytes 0), and the frame a record from
// ReadMsg holds (a Count above 8 counts as 8).
TModuleMessage toRecord(const BusFrame &frame);
BusFrame fromRecord(const TModuleMessage &record);

} // namespace vesk32cli
