// Conversion of typed text to a 32-bit signed integer.
//
// Accepted: blanks (character 32 only), then one number that runs to the end
// of the text:
//   12   +12   -5   000012          decimal, -2147483648 .. 2147483647
//   $1F  x1f   X1F  0x1f  0X1F      hexadecimal, at most eight significant
//                                   digits, read as 32-bit two's complement
// Rejected: anything after the number (a trailing blank too), a sign before a
// hex prefix, a blank after a sign, other white space, overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised for text that is not an integer; the message quotes the text as given.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The conversion without the error, for callers that only need to know.
std::optional<int32_t> TryIntegerFromText(std::string_view text) noexcept;

std::string NotAnIntegerMessage(std::string_view text);
[[noreturn]] void ThrowNotAnInteger(std::string_view text);

// Raises EConvertError with "'<text>' is not a valid integer value".
inline int32_t IntegerFromText(std::string_view text)
{
    if (const auto value = TryIntegerFromText(text))
        return *value;
    ThrowNotAnInteger(text);
}
