// Differential fuzzer: TryIntegerFromText and IntegerFromText against a
// reference built another way, a regular expression for the grammar and a
// 128-bit integer for the range. Any disagreement aborts.
#include "IntegerText.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

// Blanks, then a signed or bare decimal number, or a hex number behind one
// of its four prefixes, up to the very end of the text.
const std::regex kNumberGrammar(R"(^ *(?:([-+]?)([0-9]+)|(?:\$|x|X|0x|0X)([0-9A-Fa-f]+))$)");

std::string_view withoutLeadingZeros(std::string_view digits)
{
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

__int128 wideValue(std::string_view digits, int base)
{
    __int128 value = 0;
    for (char c : digits)
        value = value * base + static_cast<int>(std::string_view("0123456789abcdef").find(c | 0x20));
    return value;
}

std::optional<int32_t> decimalReference(std::string_view sign, std::string_view digits)
{
    const std::string_view significant = withoutLeadingZeros(digits);
    if (significant.size() > 10) // past any 32-bit value, and past what wideValue may hold
        return std::nullopt;
    const __int128 magnitude = wideValue(significant, 10);
    const __int128 value = sign == "-" ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> hexReference(std::string_view digits)
{
    const std::string_view significant = withoutLeadingZeros(digits);
    if (significant.size() > 8)
        return std::nullopt;
    const auto bits = static_cast<uint32_t>(wideValue(significant, 16));
    // Two's complement: 80000000..FFFFFFFF stand for the negative values.
    return bits > 0x7FFFFFFFu ? static_cast<int32_t>(static_cast<int64_t>(bits) - (int64_t{1} << 32))
                              : static_cast<int32_t>(bits);
}

std::optional<int32_t> reference(const std::string &text)
{
    std::smatch match;
    if (!std::regex_match(text, match, kNumberGrammar))
        return std::nullopt;
    if (match[2].matched)
        return decimalReference(match[1].str(), match[2].str());
    return hexReference(match[3].str());
}

[[noreturn]] void disagree(const std::string &text, const char *what)
{
    std::fprintf(stderr, "IntegerFromText disagrees on [%s]: %s\n", text.c_str(), what);
    std::abort();
}

void checkThrowingForm(const std::string &text, std::optional<int32_t> expected)
{
    try {
        const int32_t value = IntegerFromText(text);
        if (!expected || value != *expected)
            disagree(text, "IntegerFromText accepted or gave another value");
    } catch (const EConvertError &error) {
        if (expected)
            disagree(text, "IntegerFromText refused a number");
        // what() is a C string: a text with a zero byte is quoted up to it.
        const std::string quoted = "'" + text + "' is not a valid integer value";
        if (std::string_view(error.what()) != std::string_view(quoted.c_str()))
            disagree(text, "the error does not quote the text");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The regular expression is recursive in the text's length; longer
    // inputs add nothing the grammar can tell apart.
    if (size > 256)
        return -1;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::optional<int32_t> expected = reference(text);
    const std::optional<int32_t> actual = TryIntegerFromText(text);
    if (actual.has_value() != expected.has_value())
        disagree(text, expected ? "refused a number" : "accepted a non-number");
    if (actual && *actual != *expected)
        disagree(text, "gave another value");
    checkThrowingForm(text, expected);
    return 0;
}
