/*
 * Checks the text conversions in both directions: splitting typed data into tokens, turning a
 * token into a number, filling a message's data bytes, and formatting identifiers and data as hex.
 * Failures are checked by their exact text, or by the exception type where too many values are
 * given.
 */
#include "IntegerText.h"
#include "MessageText.h"

#include <gtest/gtest.h>

#include <string>

TEST(ExtractDataToken, SplitsAtEverySingleBlankOrColon)
{
    struct Case {
        std::string text;
        int index;
        std::string token;
    };
    // Indexes count from 1, and one past the last token gives an empty text. Two blanks in a row
    // enclose an empty token, so in "12  34" token 2 is empty and 34 is token 3.
    const Case cases[] = {
        {"12 34", 1, "12"},   {"12 34", 2, "34"},   {"12 34", 3, ""},   {"12:34", 2, "34"},
        {"a:b c", 3, "C"},    {"12  34", 2, ""},    {"12  34", 3, "34"}, {" 12", 1, ""},
        {" 12", 2, "12"},     {"12 ", 2, ""},       {"", 1, ""},         {"0xfF,q\t", 1, "0XFF,Q\t"},
        {"\xC3\xA4x", 1, "\xC3\xA4X"}, // only a to z change case
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExtractDataToken(c.text, c.index), c.token) << "[" << c.text << "] #" << c.index;
}

TEST(ParseDataValue, RewritesALeadingZeroXAsDollar)
{
    EXPECT_EQ(ParseDataValue("0X1F"), 31);
    EXPECT_EQ(ParseDataValue("0x1f"), 31);
    EXPECT_EQ(ParseDataValue("$FF"), 255);
    EXPECT_EQ(ParseDataValue("-1"), -1);
    // The error quotes the token after the rewrite, so "0XZZ" is reported as '$ZZ'. "00X1" does
    // not begin with 0X and is quoted as it stands.
    const std::pair<std::string, std::string> failures[] = {
        {"FF", "'FF'"}, {"0XZZ", "'$ZZ'"}, {"0X", "'$'"}, {"1,2", "'1,2'"}, {"00X1", "'00X1'"},
    };
    for (const auto &[token, quoted] : failures) {
        try {
            ParseDataValue(token);
            ADD_FAILURE() << token << " accepted";
        } catch (const EConvertError &error) {
            EXPECT_EQ(error.what(), quoted + " is not a valid integer value");
        }
    }
}

TEST(FormatMessage, ShowsHexWithLowerCasePrefixAndUpperCaseDigits)
{
    EXPECT_EQ(FormatModuleID(0), "0x00");
    EXPECT_EQ(FormatModuleID(7), "0x07");
    EXPECT_EQ(FormatModuleID(0xAB), "0xAB");
    EXPECT_EQ(FormatModuleID(0x123), "0x123");
    EXPECT_EQ(FormatModuleID(0xFFFF), "0xFFFF");
    const uint8_t data[8] = {0x01, 0x2F, 0xA0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(FormatDataBytes(data), "0x01 0x2F 0xA0 0x00 0x00 0x00 0x00 0xFF");
}

TEST(FillMessageData, NeverWritesPastTheEighthByte)
{
    TModuleMessage message{};
    // Reserved lies directly behind Data in the record, so a ninth value written there would
    // change these markers.
    message.Reserved[0] = 0xAA;
    message.Reserved[1] = 0xBB;
    FillMessageData("1 2 3 4 5 6 7 8", message);
    EXPECT_EQ(message.Count, 8);
    EXPECT_EQ(message.Data[7], 8);
    EXPECT_THROW(FillMessageData("1 2 3 4 5 6 7 8 9", message), ETooManyDataValues);
    EXPECT_EQ(message.Reserved[0], 0xAA);
    EXPECT_EQ(message.Reserved[1], 0xBB);
}
