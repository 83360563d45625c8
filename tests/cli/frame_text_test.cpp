// cansend's frames in, frames or exact errors out; frames in, candump's
// columns and log lines out.
#include "case_name.h"
#include "frame_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>

namespace {

using vesk32::Frame;

// A frame's case name; a bare number would read as a parameter index.
std::string frameCaseName(const std::string &text)
{
    // Of the texts in this file's tables, only "123" and the empty one lack a '#'; the suffix
    // gives both a name with letters in it.
    return caseName(text) + (text.find('#') == std::string::npos ? "_without_hash" : "");
}

} // namespace

namespace vesk32 {
// Failures and test listings show a frame as cansend writes it.
void PrintTo(const Frame &frame, std::ostream *out)
{
    *out << vesk32cli::compactFrame(frame);
}
} // namespace vesk32

namespace {

// A module's frame: extended exactly above 0x7FF, as the library sends it.
Frame data(uint16_t id, std::initializer_list<uint8_t> bytes)
{
    Frame frame;
    frame.id = id;
    // The limit itself is still standard: 0x7FF gives false and 0x800 gives true.
    frame.extended = id > vesk32::kMaxStandardId;
    frame.length = static_cast<uint8_t>(bytes.size());
    // The copy does not check for room, so a case must not list more bytes than frame.data holds.
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    return frame;
}

// The length is the number of bytes asked for, not carried, so the data stays untouched and a
// parsed request must match that too.
Frame remote(uint16_t id, uint8_t length)
{
    Frame frame;
    frame.id = id;
    frame.extended = id > vesk32::kMaxStandardId;
    frame.remote = true;
    frame.length = length;
    return frame;
}

// The text and the written form are kept apart because several spellings lead to one frame, and
// only one of them is written back.
struct GoodFrame {
    std::string text;
    Frame frame;
    std::string written; // as compactFrame writes it back
};

void PrintTo(const GoodFrame &good, std::ostream *out)
{
    *out << good.text;
}

class GoodFrames : public testing::TestWithParam<GoodFrame> {};

// Checks both directions in one pass: the text must give the frame, and that frame must give the
// canonical text. The ASSERT guards the dereferences after it.
TEST_P(GoodFrames, ParseToTheFrameAndWriteBack)
{
    const auto parsed = vesk32cli::parseFrame(GetParam().text);
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(*parsed.value, GetParam().frame);
    EXPECT_EQ(vesk32cli::compactFrame(*parsed.value), GetParam().written);
}

// Lower-case digits and dots between bytes are accepted but not written back: "123#01.02.AA"
// returns as "123#0102AA". "R0" and "R" are the same request for no bytes, and "R" is what gets
// written. 00000800 and 0000ffff are the two ends of the extended range.
INSTANTIATE_TEST_SUITE_P(Cansend, GoodFrames, testing::Values(
    GoodFrame{"123#0102AA", data(0x123, {0x01, 0x02, 0xAA}), "123#0102AA"},
    GoodFrame{"123#0102aa", data(0x123, {0x01, 0x02, 0xAA}), "123#0102AA"},
    GoodFrame{"123#01.02.AA", data(0x123, {0x01, 0x02, 0xAA}), "123#0102AA"},
    GoodFrame{"123#", data(0x123, {}), "123#"},
    GoodFrame{"000#", data(0x000, {}), "000#"},
    GoodFrame{"7FF#0102030405060708", data(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), "7FF#0102030405060708"},
    GoodFrame{"123#R", remote(0x123, 0), "123#R"},
    GoodFrame{"123#r", remote(0x123, 0), "123#R"},
    GoodFrame{"123#R3", remote(0x123, 3), "123#R3"},
    GoodFrame{"123#R0", remote(0x123, 0), "123#R"},
    GoodFrame{"123#R8", remote(0x123, 8), "123#R8"},
    GoodFrame{"00000800#5A", data(0x800, {0x5A}), "00000800#5A"},
    GoodFrame{"00001234#DEADBEEF", data(0x1234, {0xDE, 0xAD, 0xBE, 0xEF}), "00001234#DEADBEEF"},
    GoodFrame{"0000ffff#R2", remote(0xFFFF, 2), "0000FFFF#R2"}),
    [](const auto &info) { return frameCaseName(info.param.text); });

struct BadFrame {
    std::string text;
    // Holds the reason alone; the test adds the "bad frame 'TEXT': " that precedes it.
    std::string error;
};

void PrintTo(const BadFrame &bad, std::ostream *out)
{
    *out << bad.text;
}

class BadFrames : public testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, AreRefusedWithAnErrorThatNamesThem)
{
    const auto parsed = vesk32cli::parseFrame(GetParam().text);
    EXPECT_FALSE(parsed.value);
    EXPECT_EQ(parsed.error, "bad frame '" + GetParam().text + "': " + GetParam().error);
}

// Shared by the cases with a wrong digit count: 2, 4 and none at all.
const std::string kIdDigits = "the identifier must have 3 hex digits (standard) or 8 (extended)";

// Eight digits are not enough to make a frame extended: 000007FF is refused because its value
// would go out as a standard frame. "R9" is well formed but out of range, while "R10" breaks the
// form, so their errors differ. A dot is refused at either end, doubled, or inside a byte as in
// "0.102". The byte 0x7F cannot be printed, so the message gives its number; its escape stands
// last in the literal because hex digits after it would be read as part of it.
INSTANTIATE_TEST_SUITE_P(Cansend, BadFrames, testing::Values(
    BadFrame{"12#", kIdDigits},
    BadFrame{"1234#", kIdDigits},
    BadFrame{"#01", kIdDigits},
    BadFrame{"", "no '#' after the identifier (write ID#DATA, ID#R or ID#Rn)"},
    BadFrame{"123", "no '#' after the identifier (write ID#DATA, ID#R or ID#Rn)"},
    BadFrame{"12G#", "'G' in the identifier is not a hex digit"},
    BadFrame{"800#", "standard identifier 0x800 is above 0x7FF"},
    BadFrame{"00000123#00", "extended identifier 0x00000123 is below 0x00000800: the library sends it as a "
                            "standard frame, so write it with 3 digits"},
    BadFrame{"000007FF#", "extended identifier 0x000007FF is below 0x00000800: the library sends it as a "
                          "standard frame, so write it with 3 digits"},
    BadFrame{"0001FFFF#", "extended identifier 0x0001FFFF is above 0x0000FFFF, the largest module identifier"},
    BadFrame{"123#0", "odd number of data digits: each byte takes two"},
    BadFrame{"123#GG", "'G' in the data is not a hex digit"},
    BadFrame{"123#01 02", "' ' in the data is not a hex digit"},
    BadFrame{"123#01\x7f", "byte 0x7F in the data is not a hex digit"},
    BadFrame{"123#010203040506070809", "more than 8 data bytes"},
    BadFrame{"123#.01", "a '.' may only stand between two bytes"},
    BadFrame{"123#01.", "a '.' may only stand between two bytes"},
    BadFrame{"123#01..02", "a '.' may only stand between two bytes"},
    BadFrame{"123#0.102", "a '.' may only stand between two bytes"},
    BadFrame{"123#R9", "a remote request asks for at most 8 bytes, not 9"},
    BadFrame{"123#R10", "after R comes nothing or one digit, 0 to 8"},
    BadFrame{"123#RX", "after R comes nothing or one digit, 0 to 8"},
    BadFrame{"123##1", "CAN FD frames ('##') are not supported"}),
    [](const auto &info) { return frameCaseName(info.param.text); });

// One frame with both of its printed forms, since the two differ in more than layout: the columns
// show a length and spaced bytes, the log line the compact form that compactFrame writes.
struct Printed {
    std::string name;
    Frame frame;
    std::string columns;
    std::string log;
};

void PrintTo(const Printed &printed, std::ostream *out)
{
    *out << printed.name;
}

class PrintedFrames : public testing::TestWithParam<Printed> {};

// The time is passed in as seconds and microseconds, so the result is fixed: 1700000000 and 42
// must print as 1700000000.000042.
TEST_P(PrintedFrames, FollowCandumpsColumnsAndLogLines)
{
    EXPECT_EQ(vesk32cli::columnLine("vesk0", GetParam().frame), GetParam().columns);
    EXPECT_EQ(vesk32cli::logLine(1700000000, 42, "vesk0", GetParam().frame), GetParam().log);
}

// The comparison is exact, spaces included: a frame without data ends right after "[0]", with no
// trailing blanks. Identifiers take 3 digits up to 0x7FF and 8 from 0x800 on. A remote request for
// no bytes still shows "[0]" in the columns, but the log line leaves the digit out and ends in
// "R".
INSTANTIATE_TEST_SUITE_P(Candump, PrintedFrames, testing::Values(
    Printed{"StandardData", data(0x123, {0x01, 0x02, 0xAA}),
            "  vesk0  123   [3]  01 02 AA", "(1700000000.000042) vesk0 123#0102AA"},
    Printed{"StandardEmpty", data(0x00A, {}), "  vesk0  00A   [0]", "(1700000000.000042) vesk0 00A#"},
    Printed{"LargestStandard", data(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}),
            "  vesk0  7FF   [8]  01 02 03 04 05 06 07 08", "(1700000000.000042) vesk0 7FF#0102030405060708"},
    Printed{"SmallestExtended", data(0x800, {0xFF}),
            "  vesk0  00000800   [1]  FF", "(1700000000.000042) vesk0 00000800#FF"},
    Printed{"LargestExtended", data(0xFFFF, {}), "  vesk0  0000FFFF   [0]", "(1700000000.000042) vesk0 0000FFFF#"},
    Printed{"RemoteWithLength", remote(0x123, 3),
            "  vesk0  123   [3]  remote request", "(1700000000.000042) vesk0 123#R3"},
    Printed{"RemoteWithoutLength", remote(0x1234, 0),
            "  vesk0  00001234   [0]  remote request", "(1700000000.000042) vesk0 00001234#R"}),
    [](const auto &info) { return info.param.name; });

TEST(LogLine, PadsSecondsToTenDigitsAndMicrosecondsToSix)
{
    // 999999 is the largest microsecond count and fills all six places, while 5 seconds needs nine
    // leading zeros.
    EXPECT_EQ(vesk32cli::logLine(5, 999999, "vesk3", data(0x001, {})), "(0000000005.999999) vesk3 001#");
}

} // namespace
