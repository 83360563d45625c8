// The slcan codec: what the library sends for each record and what it makes
// of each line an adapter or gateway may send.
#include "message.h"
#include "slcan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace vesk32::slcan;

// Serves both directions: the line is what the encoder must produce, CR included, and without its
// CR it is what the decoder is given.
struct EncodeCase {
    TModuleMessage message;
    std::string line;
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, SendsTheFrameFormForTheIdentifier)
{
    // Going through frameFromMessage puts the choice between standard and extended form under test
    // as well as the text.
    EXPECT_EQ(encodeFrame(vesk32::frameFromMessage(GetParam().message)), GetParam().line);
}

// Received back, the line gives the same record.
TEST_P(Encode, DecodesToTheSameRecord)
{
    std::string text = GetParam().line;
    text.pop_back(); // the CR
    // The decoder takes a line without its end character; the terminator is a separate member,
    // left here at its default.
    const Reply reply = decodeReply(Line{text});
    ASSERT_EQ(reply.kind, Reply::Kind::Frame);
    const auto message = vesk32::messageFromFrame(reply.frame);
    // Has to stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, GetParam().message);
}

// In "t1232AABB" the letter is followed by three identifier digits, the length 2 and the bytes AA
// and BB. 0x7FF is the last identifier sent in that form; 0x800 is the first that needs "T" and
// eight digits, so its line reads T, 00000800, 1, 5A. A remote request gives a length but no
// bytes: "r7FF8".
INSTANTIATE_TEST_SUITE_P(Messages, Encode, testing::Values(
    EncodeCase{makeMessage(0x123, {0xAA, 0xBB}), "t1232AABB\r"},
    EncodeCase{makeMessage(0x000, {}), "t0000\r"},
    EncodeCase{makeMessage(0x7FF, {0, 1, 2, 3, 4, 5, 6, 0xFF}), "t7FF800010203040506FF\r"},
    EncodeCase{makeMessage(0x800, {0x5A}), "T0000080015A\r"},
    EncodeCase{makeMessage(0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8}), "T0000FFFF80102030405060708\r"},
    EncodeCase{makeRemoteRequest(0x7FF, 8), "r7FF8\r"},
    EncodeCase{makeRemoteRequest(0x0AB, 0), "r0AB0\r"},
    EncodeCase{makeRemoteRequest(0x800, 3), "R000008003\r"}),
    [](const testing::TestParamInfo<EncodeCase> &info) {
        const std::string &line = info.param.line;
        const char *form = line[0] == 't' ? "StandardData" : line[0] == 'T' ? "ExtendedData"
                         : line[0] == 'r' ? "StandardRemote" : "ExtendedRemote";
        // The CR is cut off because a test name may not contain it. The first case becomes
        // "StandardData_t1232AABB".
        return form + ("_" + line.substr(0, line.size() - 1));
    });

TEST(EncodeRemoteRequest, SendsNoDataWhateverTheRecordHolds)
{
    // A remote request whose record still holds three bytes. The line keeps the length 3 and
    // leaves the bytes out.
    TModuleMessage message = makeMessage(0x10, {1, 2, 3}, 0x80);
    EXPECT_EQ(encodeFrame(vesk32::frameFromMessage(message)), "r0103\r");
}

// Length and data are given separately because a remote frame has a length without bytes, such as
// 8 with {}. Bytes not given stay zero, which the comparison of whole frames relies on. The copy
// does not check its size, so data must fit the frame's array.
Frame frame(uint32_t id, bool extended, bool remote, std::initializer_list<uint8_t> data, uint8_t length)
{
    Frame result{id, extended, remote, length, {}};
    std::copy(data.begin(), data.end(), result.data.begin());
    return result;
}

struct DecodeCase {
    std::string name;
    Line line;
    Reply::Kind kind;
    // Left out for the other kinds, where the test does not look at the frame.
    Frame frame = {};
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsWhatThePeerMeant)
{
    const Reply reply = decodeReply(GetParam().line);
    EXPECT_EQ(reply.kind, GetParam().kind);
    if (GetParam().kind == Reply::Kind::Frame) {
        EXPECT_EQ(reply.frame, GetParam().frame);
    }
}

using K = Reply::Kind;
// Differs from the "Ok" case only in its terminator: both texts are empty, so the terminator alone
// makes the one an error and the other a success.
const Line bel{"", kErrorAnswer};

// After the data, either nothing or exactly four hex digits may follow, a timestamp that is
// dropped: "t12320102ABCD" is identifier 123, length 2, bytes 01 and 02, timestamp ABCD. One digit
// left over (DataLong), three (TimestampShort) or five (TimestampLong) make the line a Skip.
// LengthNine does bring nine bytes, so only its length is wrong, and "t8000" has the right shape
// but an identifier above 7FF. Skip is kept apart from Error so that a malformed line is not taken
// for a refusal.
INSTANTIATE_TEST_SUITE_P(Lines, Decode, testing::Values(
    DecodeCase{"Standard", {"t1232AABB"}, K::Frame, frame(0x123, false, false, {0xAA, 0xBB}, 2)},
    DecodeCase{"LowerCase", {"t7ff2aabb"}, K::Frame, frame(0x7FF, false, false, {0xAA, 0xBB}, 2)},
    DecodeCase{"Timestamp", {"t12320102ABCD"}, K::Frame, frame(0x123, false, false, {1, 2}, 2)},
    DecodeCase{"EightBytes", {"t00080102030405060708"}, K::Frame,
               frame(0, false, false, {1, 2, 3, 4, 5, 6, 7, 8}, 8)},
    DecodeCase{"Extended", {"T1FFFFFFF0"}, K::Frame, frame(0x1FFFFFFF, true, false, {}, 0)},
    DecodeCase{"ExtendedTimestamp", {"T0000FFFF1EEffff"}, K::Frame, frame(0xFFFF, true, false, {0xEE}, 1)},
    DecodeCase{"Remote", {"r1238"}, K::Frame, frame(0x123, false, true, {}, 8)},
    DecodeCase{"RemoteTimestamp", {"r12300042"}, K::Frame, frame(0x123, false, true, {}, 0)},
    DecodeCase{"ExtendedRemote", {"R000008003"}, K::Frame, frame(0x800, true, true, {}, 3)},
    DecodeCase{"Ok", {""}, K::Ok},
    DecodeCase{"Error", bel, K::Error},
    DecodeCase{"ErrorAfterText", {"t123", kErrorAnswer}, K::Error},
    DecodeCase{"AckStandard", {"z"}, K::TransmitAck},
    DecodeCase{"AckExtended", {"Z"}, K::TransmitAck},
    DecodeCase{"BadHexId", {"t12G0"}, K::Skip},
    DecodeCase{"BadHexData", {"t1231X0"}, K::Skip},
    DecodeCase{"BadHexTimestamp", {"t1230ABCG"}, K::Skip},
    DecodeCase{"LengthNine", {"t1239000102030405060708"}, K::Skip},
    DecodeCase{"LengthNotDigit", {"t123A"}, K::Skip},
    DecodeCase{"DataShort", {"t1232AA"}, K::Skip},
    DecodeCase{"DataLong", {"t1232AABBC"}, K::Skip},
    DecodeCase{"TimestampShort", {"t1230ABC"}, K::Skip},
    DecodeCase{"TimestampLong", {"t1230ABCDE"}, K::Skip},
    DecodeCase{"RemoteWithData", {"r1232AABBCC"}, K::Skip},
    DecodeCase{"NoLength", {"t123"}, K::Skip},
    DecodeCase{"ExtendedShortId", {"T1230"}, K::Skip},
    DecodeCase{"StandardIdAbove7FF", {"t8000"}, K::Skip},
    DecodeCase{"ExtendedIdAbove29Bits", {"T200000000"}, K::Skip},
    DecodeCase{"UnknownLetter", {"x1230"}, K::Skip},
    DecodeCase{"VersionAnswer", {"V0101"}, K::Skip},
    DecodeCase{"Overlong", {"", kEndOfLine, true}, K::Skip}),
    [](const testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

struct RecordCase {
    std::string name;
    Frame frame;
    bool delivered;
};

class MessageFromFrame : public testing::TestWithParam<RecordCase> {};

// A frame is delivered as a module's only where nothing else could be
// taken for that module: not above 16 bits, and not as an extended frame
// with the identifier of a standard one.
TEST_P(MessageFromFrame, NeverShowsAFrameAsAnotherModule)
{
    const auto message = vesk32::messageFromFrame(GetParam().frame);
    ASSERT_EQ(message.has_value(), GetParam().delivered);
    if (message) {
        // Compares with the full identifier of the frame, so one that had been cut to 16 bits
        // would not pass.
        EXPECT_EQ(message->ModuleID, GetParam().frame.id);
    }
}

// Extended 0x123 is held back because its record would look like that of standard 0x123, while
// extended 0x800 is delivered since no standard frame can have that identifier. 0x10000 cut to 16
// bits would appear as module 0. Remote frames follow the same rule.
INSTANTIATE_TEST_SUITE_P(Frames, MessageFromFrame, testing::Values(
    RecordCase{"StandardLowest", frame(0x000, false, false, {}, 0), true},
    RecordCase{"StandardHighest", frame(0x7FF, false, true, {}, 2), true},
    RecordCase{"ExtendedLowestOfItsOwn", frame(0x800, true, false, {1}, 1), true},
    RecordCase{"Extended16BitsHighest", frame(0xFFFF, true, false, {7}, 1), true},
    RecordCase{"ExtendedAsStandardZero", frame(0x000, true, false, {}, 0), false},
    RecordCase{"ExtendedAsStandard123", frame(0x123, true, false, {0xBB}, 1), false},
    RecordCase{"ExtendedAsStandardHighest", frame(0x7FF, true, true, {}, 0), false},
    RecordCase{"Above16Bits", frame(0x10000, true, false, {}, 0), false},
    RecordCase{"Highest29Bits", frame(0x1FFFFFFF, true, true, {}, 1), false}),
    [](const testing::TestParamInfo<RecordCase> &info) { return info.param.name; });

// Takes out every complete line and leaves an unfinished one in the splitter. In the result ""
// stands for a bare CR and "<BEL>" for a bare BEL.
std::vector<std::string> texts(LineSplitter &splitter)
{
    std::vector<std::string> lines;
    while (const auto line = splitter.next())
        lines.push_back(line->overlong ? "<overlong>" : line->text + (line->terminator == kErrorAnswer ? "<BEL>" : ""));
    return lines;
}

TEST(LineSplitter, JoinsLinesSplitAcrossReads)
{
    LineSplitter splitter;
    splitter.append("t12");
    EXPECT_TRUE(texts(splitter).empty());
    // The first two characters complete the "t12" held from before. BEL ends a line just as CR
    // does, and the LF after the CR is dropped, so the next line starts at its "t". "t4560" has no
    // end yet and is not handed out until the CR below arrives.
    splitter.append("30\rz\r\a\r\nt4560");
    EXPECT_EQ(texts(splitter), (std::vector<std::string>{"t1230", "z", "<BEL>", ""}));
    splitter.append("\r");
    EXPECT_EQ(texts(splitter), (std::vector<std::string>{"t4560"}));
}

TEST(LineSplitter, DropsOverlongGarbageUpToItsEndOnly)
{
    LineSplitter splitter;
    splitter.append("t1230\r");
    // Adds 20,000 characters without any line end.
    for (int i = 0; i < 1000; ++i)
        splitter.append("garbage without end ");
    // The line completed before the garbage is still delivered, and the garbage is not reported
    // until its end is seen.
    EXPECT_EQ(texts(splitter), (std::vector<std::string>{"t1230"}));
    // "still" belongs to the garbage, which ends at the first CR. It is reported once, and the
    // line after it is whole.
    splitter.append("still\rt4561AA\r");
    EXPECT_EQ(texts(splitter), (std::vector<std::string>{"<overlong>", "t4561AA"}));
}

TEST(LineSplitter, DropsAnOverlongLineThatCameInOnePiece)
{
    LineSplitter splitter;
    // One character over the limit, with its end in the same append, so the length must also be
    // checked on a line that is already complete.
    splitter.append(std::string(kMaxLineLength + 1, 'x') + "\rt1230\r");
    EXPECT_EQ(texts(splitter), (std::vector<std::string>{"<overlong>", "t1230"}));
}

} // namespace
