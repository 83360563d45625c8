// The simulator's adapter side: its answers decide whether real slcan hosts
// (the library, python-can) get through their opening dialogue.
#include "device_side.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk32sim;

// One exchange of a session: the line fed in and the exact reply it must get. toBus defaults to
// false, so only rows whose line must yield a frame spell it out.
struct Step {
    Line line;
    std::string reply;
    bool toBus = false;
};

struct SessionCase {
    std::string name;
    std::vector<Step> steps;
};

class AdapterSession : public testing::TestWithParam<SessionCase> {};

TEST_P(AdapterSession, AnswersEachLineAsAnAdapterDoes)
{
    // One channel lasts the whole session, so each step meets the state the earlier ones left, and
    // reordering steps changes the expected replies.
    Channel channel;
    for (const Step &step : GetParam().steps) {
        const Response response = answerLine(channel, step.line);
        EXPECT_EQ(response.reply, step.reply) << step.line.text;
        // Only the presence of a frame is checked here, not its contents.
        EXPECT_EQ(response.frame.has_value(), step.toBus) << step.line.text;
    }
}

// Text is empty here and in overlong, as in the plain {""} step that gets "\r", so their refusal
// must come from the other fields.
const Line bel{"", '\a'};
const Line overlong{"", '\r', true};

// In "t1232AABB", 123 is the identifier, 2 the length and AA BB the data. GarbageIsRefused ends
// with a valid frame to prove that refusals leave the channel open.
INSTANTIATE_TEST_SUITE_P(Sessions, AdapterSession, testing::Values(
    SessionCase{"LibraryOpensAndSends", {{{"C"}, "\a"}, {{"O"}, "\r"}, {{"t1232AABB"}, "z\r", true},
                                         {{"R000008003"}, "Z\r", true}, {{"C"}, "\r"}}},
    SessionCase{"PythonCanSetsRate", {{{"C"}, "\a"}, {{"S6"}, "\r"}, {{"O"}, "\r"}, {{"V"}, "V0101\r"}}},
    SessionCase{"RateOnlyWhileClosed", {{{"O"}, "\r"}, {{"S4"}, "\a"}, {{"O"}, "\a"}, {{"C"}, "\r"},
                                        {{"S9"}, "\a"}, {{"S"}, "\a"}, {{"S40"}, "\a"}, {{"S8"}, "\r"}}},
    SessionCase{"FramesNeedAnOpenChannel", {{{"t1230"}, "\a"}, {{"O"}, "\r"}, {{"t1230"}, "z\r", true}}},
    SessionCase{"GarbageIsRefused", {{{"O"}, "\r"}, {{"t12"}, "\a"}, {{"Q"}, "\a"}, {bel, "\a"},
                                     {overlong, "\a"}, {{""}, "\r"}, {{"t7FF0"}, "z\r", true}}}),
    [](const testing::TestParamInfo<SessionCase> &info) { return info.param.name; });

TEST(Modules, EchoDataFramesAndAnswerRemoteRequests)
{
    const Frame data{0x123, false, false, 2, {0xAA, 0xBB}};
    EXPECT_EQ(moduleAnswer(data), data);
    // The answer keeps identifier and length, clears the remote flag and fills byte i with i *
    // 0x11, so length 4 gives 00 11 22 33.
    const Frame request{0x12345, true, true, 4, {}};
    const Frame answer{0x12345, true, false, 4, {0x00, 0x11, 0x22, 0x33}};
    EXPECT_EQ(moduleAnswer(request), answer);
}

} // namespace
