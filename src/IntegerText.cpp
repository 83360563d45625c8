/*
 * Converts text to an int32_t in two stages: the entry function skips leading blanks and picks a
 * base from the first characters, then a helper consumes the remaining digits. Both helpers
 * accumulate in uint32_t and test the value before multiplying, so the sum cannot wrap. Failure
 * travels as an empty optional until ThrowNotAnInteger makes an exception of it.
 */
#include "IntegerText.h"

#include "hex.h"

namespace {

constexpr uint32_t kLastDecimalBeforeDigit = 214748364;  // 2147483647 / 10
constexpr uint32_t kLastHexBeforeDigit = 0x0FFFFFFF;     // eight significant digits
constexpr uint32_t kLargestPositive = 2147483647;
constexpr uint32_t kLargestNegated = 2147483648;

std::optional<int32_t> hexFromDigits(std::string_view digits) noexcept
{
    if (digits.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        const int digit = vesk32::hexValue(c);
        // Leading zeros leave value at 0 and so are not counted; a ninth significant digit would
        // push bits out of the top.
        if (digit < 0 || value > kLastHexBeforeDigit)
            return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(value); // 80000000..FFFFFFFF read as negative
}

std::optional<int32_t> decimalFromDigits(std::string_view digits, bool negative) noexcept
{
    if (digits.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        const uint32_t digit = static_cast<unsigned char>(c) - uint32_t{'0'}; // wraps for c below '0'
        // At 214748364 another digit gives at most 2147483649, which still fits; the exact limit
        // is tested after the loop.
        if (digit > 9 || value > kLastDecimalBeforeDigit)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > (negative ? kLargestNegated : kLargestPositive))
        return std::nullopt;
    // Negated in 64 bits because 2147483648 has no positive int32_t form, while -2147483648 is
    // valid.
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                    : static_cast<int32_t>(value);
}

} // namespace

std::optional<int32_t> TryIntegerFromText(std::string_view text) noexcept
{
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return std::nullopt; // empty, or blanks only
    const std::string_view number = text.substr(start);

    switch (number[0]) {
    case '-':
        return decimalFromDigits(number.substr(1), true);
    case '+':
        return decimalFromDigits(number.substr(1), false);
    case '$':
    case 'x':
    case 'X':
        return hexFromDigits(number.substr(1));
    case '0':
        if (number.size() > 1 && (number[1] == 'x' || number[1] == 'X'))
            return hexFromDigits(number.substr(2));
        break;
    default:
        break;
    }
    return decimalFromDigits(number, false);
}

std::string NotAnIntegerMessage(std::string_view text)
{
    std::string message = "'";
    message += text;
    message += "' is not a valid integer value";
    return message;
}

void ThrowNotAnInteger(std::string_view text)
{
    throw EConvertError(NotAnIntegerMessage(text));
}
