#include "IntegerText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
    std::string text;
    std::optional<int32_t> value; // nullopt: rejected
};

const Case kCases[] = {
    // Decimal, with blanks in front, signs and leading zeros.
    {"12", 12}, {"  12", 12}, {"+12", 12}, {"000000000000012", 12},
    {"-5", -5}, {"  -5", -5},
    {"0", 0}, {"-0", 0}, {"+0", 0}, {"x0", 0}, {"0x0", 0},
    {"07", 7}, {"0 ", std::nullopt}, {"09x", std::nullopt},
    // Hexadecimal, in every prefix and case.
    {"$1F", 31}, {"$1f", 31}, {"x1f", 31}, {"X1F", 31}, {"0x1f", 31}, {"0X1F", 31}, {"  0x1F", 31},
    {"$380", 896}, {"0x7FF", 0x7FF},
    {"$7FFFFFFF", 2147483647}, {"$80000000", -2147483647 - 1},
    {"$FFFFFFFF", -1}, {"$0FFFFFFFF", -1}, {"0x00000000FFFFFFFF", -1}, {"$0000000012345678", 0x12345678},
    {"$100000000", std::nullopt}, {"$FFFFFFFF0", std::nullopt},
    // The decimal range, both ends, with and without a sign.
    {"2147483647", 2147483647}, {"+2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
    {"2147483648", std::nullopt}, {"+2147483648", std::nullopt}, {"-2147483649", std::nullopt},
    {"99999999999", std::nullopt}, {"2147483650", std::nullopt}, {"0000000002147483647", 2147483647},
    // No digit where one is due.
    {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
    {"$", std::nullopt}, {"x", std::nullopt}, {"0x", std::nullopt}, {"0X", std::nullopt},
    {"   $", std::nullopt},
    // Anything after or inside a decimal number.
    {"12 ", std::nullopt}, {"12:", std::nullopt}, {"1,2", std::nullopt}, {"1a", std::nullopt},
    {"1F", std::nullopt},
    // Not a hex digit.
    {"$1G", std::nullopt}, {"0xg", std::nullopt}, {"$ 1", std::nullopt},
    // Signs with prefixes, blanks after signs, second zero before x.
    {"-$5", std::nullopt}, {"+$5", std::nullopt}, {"-0x10", std::nullopt}, {"- 5", std::nullopt},
    {"00x1", std::nullopt},
    // Only blanks are skipped; other white space and other characters fail.
    {"\t12", std::nullopt}, {"12\n", std::nullopt}, {"\xC2\xB2", std::nullopt},
};

} // namespace

TEST(IntegerFromText, AcceptsExactlyTheNumberGrammar)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE("text: [" + c.text + "]");
        EXPECT_EQ(TryIntegerFromText(c.text), c.value);
        if (c.value) {
            EXPECT_EQ(IntegerFromText(c.text), *c.value);
        } else {
            try {
                IntegerFromText(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const EConvertError &error) {
                EXPECT_EQ(error.what(), "'" + c.text + "' is not a valid integer value");
            }
        }
    }
}

TEST(IntegerFromText, QuotesTheTextUnchanged)
{
    EXPECT_EQ(NotAnIntegerMessage(""), "'' is not a valid integer value");
    EXPECT_EQ(NotAnIntegerMessage("  ab "), "'  ab ' is not a valid integer value");
}
