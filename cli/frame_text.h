// Bus frames as text, in the formats of the field's own tools: cansend's
// compact frame, candump's columns and candump's log lines (which python-can
// reads back with can.CanutilsLogReader). Plain functions, no Qt.
#pragma once

#include "frame.h"
#include "outcome.h"
#include "vesk32.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk32cli {

// One module message as it stands on the bus: the library's own frame
// model, whose identifiers are 16 bits and extended exactly above 0x7FF
// when they come from a record or from parseFrame.
using vesk32::Frame;

// A parsed value, or the message that says why there is none.
template <typename T>
using Parsed = vesk32::Outcome<T, std::string>;

// Why an input part is refused; nothing when it is taken.
using Refusal = std::optional<std::string>;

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
Parsed<Frame> parseFrame(std::string_view text);

// cansend's compact syntax again, upper case: "123#0102AA", "00001234#R3";
// a remote frame shows its length only when it is not 0 ("123#R").
std::string compactFrame(const Frame &frame);

// candump's columns, without the line end:
//   "  vesk0  123   [3]  01 02 AA"
//   "  vesk0  00001234   [0]"
//   "  vesk0  123   [3]  remote request"
std::string columnLine(std::string_view interface, const Frame &frame);

// candump -L's log line, without the line end; the time is wall-clock
// seconds and microseconds since the epoch:
//   "(1700000000.000042) vesk0 123#0102AA"
std::string logLine(int64_t seconds, int32_t microseconds, std::string_view interface,
                    const Frame &frame);

// The record WriteMsg takes is vesk32::messageFromFrame's, and the frame a
// record from ReadMsg holds vesk32::frameFromMessage's.

} // namespace vesk32cli
