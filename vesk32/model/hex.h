// Hexadecimal digits, as every text form of a frame or a number writes and
// reads them: upper case out, either case in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk32 {

inline constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The value of each byte as a hex digit, or -1: one look-up per character,
// as the tool's number texts are read on every keystroke.
inline constexpr auto kHexDigitValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kHexDigits.size(); ++i) {
        const auto upper = static_cast<unsigned char>(kHexDigits[i]);
        values[upper] = static_cast<int8_t>(i);
        if (upper >= 'A')
            values[upper - 'A' + 'a'] = static_cast<int8_t>(i);
    }
    return values;
}();

constexpr int hexValue(char c)
{
    return kHexDigitValues[static_cast<unsigned char>(c)];
}

// value as exactly digits hex digits, upper case, leading zeros kept.
inline void appendHex(std::string &out, uint32_t value, std::size_t digits)
{
    for (std::size_t shift = digits * 4; shift > 0; shift -= 4)
        out += kHexDigits[(value >> (shift - 4)) & 0xF];
}

inline std::string hexText(uint32_t value, std::size_t digits)
{
    std::string out;
    appendHex(out, value, digits);
    return out;
}

} // namespace vesk32
