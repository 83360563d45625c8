// Module messages as the window shows and takes them.
//
// Shown:  module identifier  0x07  0xAB  0x123  0xFFFF   (at least two digits)
//         data bytes         0x01 0x2F 0xA0 0x00 0x00 0x00 0x00 0xFF
// Typed:  data text          12 34   0x12:0x34   x1f $ff 0XfF 255 -1
//         tokens are separated by one blank or one colon each; the first
//         empty token (two separators in a row, one at either end) ends them.
#pragma once

#include "vesk32.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised when the data text holds more values than a message can carry.
class ETooManyDataValues : public std::runtime_error {
public:
    ETooManyDataValues();
};

// The token with the 1-based index, upper-cased (a..z only); empty when that
// token is empty or the text has fewer tokens.
std::string ExtractDataToken(std::string_view text, int index);

// The token's value; a leading 0X becomes $ first, so that an error quotes
// the $ form. Raises EConvertError.
int32_t ParseDataValue(std::string_view token);

// Sets Count and Data[0..Count-1] from the data text, each value cut to its
// low 8 bits. Raises EConvertError for the first bad token and
// ETooManyDataValues for a ninth value; nothing past Data[7] is written.
void FillMessageData(std::string_view dataText, TModuleMessage &message);

std::string FormatModuleID(uint16_t moduleID);
std::string FormatDataBytes(const uint8_t (&data)[VESK32_MAX_DATA]);
