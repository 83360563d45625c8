/*
 * Translates between the window's text and the fields of a TModuleMessage. On the way in,
 * FillMessageData requests tokens by rising index until one is empty and converts each through
 * ParseDataValue. On the way out, the Format functions write hexadecimal text.
 */
#include "MessageText.h"

#include "IntegerText.h"

#include <cstdio>

ETooManyDataValues::ETooManyDataValues()
    : std::runtime_error("The data text holds more than 8 values; a message carries at most 8 data bytes")
{
}

namespace {

bool isSeparator(char c)
{
    return c == ' ' || c == ':';
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::string ExtractDataToken(std::string_view text, int index)
{
    std::string_view rest = text;
    std::string_view token;
    // Each round cuts one token off the front: for "12 34" and index 2, the first leaves "34" and
    // the second takes it.
    for (int i = 0; i < index; ++i) {
        std::size_t separator = 0;
        while (separator < rest.size() && !isSeparator(rest[separator]))
            ++separator;
        token = rest.substr(0, separator);
        rest = separator < rest.size() ? rest.substr(separator + 1) : std::string_view{};
    }
    std::string result(token);
    for (char &c : result)
        c = upperAscii(c);
    return result;
}

int32_t ParseDataValue(std::string_view token)
{
    if (token.size() >= 2 && token[0] == '0' && upperAscii(token[1]) == 'X') {
        std::string dollarForm = "$";
        dollarForm += token.substr(2);
        return IntegerFromText(dollarForm);
    }
    return IntegerFromText(token);
}

void FillMessageData(std::string_view dataText, TModuleMessage &message)
{
    uint8_t count = 0;
    for (;;) {
        const std::string token = ExtractDataToken(dataText, count + 1);
        // Tested before the limit, so exactly VESK32_MAX_DATA values still end normally.
        if (token.empty())
            break;
        // Refused before anything is sent: a message is never cut silently.
        if (count == VESK32_MAX_DATA)
            throw ETooManyDataValues();
        message.Data[count] = static_cast<uint8_t>(ParseDataValue(token));
        ++count;
    }
    // Set last: when a later token throws, Count keeps its old value although earlier Data bytes
    // are already overwritten.
    message.Count = count;
}

std::string FormatModuleID(uint16_t moduleID)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(moduleID));
    return text;
}

std::string FormatDataBytes(const uint8_t (&data)[VESK32_MAX_DATA])
{
    std::string text;
    // Five characters per byte cover its four and the blank before it.
    text.reserve(VESK32_MAX_DATA * 5);
    for (uint8_t byte : data) {
        char group[8];
        std::snprintf(group, sizeof group, "%s0x%02X", text.empty() ? "" : " ", static_cast<unsigned>(byte));
        text += group;
    }
    return text;
}
