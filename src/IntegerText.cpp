#include "IntegerText.h"

namespace {

constexpr uint32_t kLastDecimalBeforeDigit = 214748364;  // 2147483647 / 10
constexpr uint32_t kLastHexBeforeDigit = 0x0FFFFFFF;     // eight significant digits
constexpr uint32_t kLargestPositive = 2147483647;
constexpr uint32_t kLargestNegated = 2147483648;

int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<int32_t> hexFromDigits(std::string_view digits) noexcept
{
    if (digits.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        const int digit = hexDigitValue(c);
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
        if (c < '0' || c > '9' || value > kLastDecimalBeforeDigit)
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > (negative ? kLargestNegated : kLargestPositive))
        return std::nullopt;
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

int32_t IntegerFromText(std::string_view text)
{
    if (const auto value = TryIntegerFromText(text))
        return *value;
    throw EConvertError(NotAnIntegerMessage(text));
}
