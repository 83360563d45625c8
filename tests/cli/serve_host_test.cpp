// A served bus's host as the slcan adapter it talks to: bytes in, answers
// and frames out, as tables; and the access rules, text in, verdict out.
#include "case_name.h"
#include "serve_access.h"
#include "serve_host.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using vesk32cli::Admission;
using vesk32cli::Frame;
using vesk32cli::HostRules;
using vesk32cli::HostSession;

// The digit of the slcan S command for this rate. The sessions here are built with it, so in the
// table S6 is accepted on a closed channel while S4 gets a BEL.
constexpr int k500Kbit = 6;

// The rows below fill this by position, so the order of the three flags matters: a row reading
// true, false, true is an open channel, writable, with a device that takes frames.
struct HostCase {
    std::string name;
    std::string bytes;           // what the host sends, after "O\r" when open
    bool open = true;
    bool readOnly = false;
    bool deviceTakes = true;
    std::string answers;         // what goes back to the host
    // Frames handed to transmit, whether or not the device took them, so the row for a refusing
    // device still lists its t1230.
    std::vector<std::string> sent; // frames put on the bus, as slcan without CR
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing row instead
// of its raw control bytes.
void PrintTo(const HostCase &value, std::ostream *out)
{
    *out << value.name;
}

class HostLines : public testing::TestWithParam<HostCase> {};

TEST_P(HostLines, AnswerAsAnAdapterAndPassOnlyTakenFrames)
{
    const HostCase &c = GetParam();
    HostSession session(HostRules{c.readOnly, k500Kbit});
    std::vector<std::string> sent;
    // Records the frame before giving the device's verdict, so refused attempts are seen as well.
    const auto transmit = [&](const Frame &frame) {
        std::string text = vesk32::slcan::encodeFrame(frame);
        text.pop_back();
        sent.push_back(text);
        return c.deviceTakes;
    };
    // The answer to opening is checked apart, so a row's answers cover its own bytes only. ASSERT
    // ends the test here, since the rest means nothing on a channel that did not open.
    if (c.open) {
        ASSERT_EQ(session.receive("O\r", transmit), "\r");
    }
    EXPECT_EQ(session.receive(c.bytes, transmit), c.answers);
    // Contents are compared only when frames can go through. A refusing device is checked by the
    // number of attempts, and a read-only host must cause none, whatever the row lists.
    if (!c.readOnly && c.deviceTakes)
        EXPECT_EQ(sent, c.sent);
    else
        EXPECT_EQ(sent.size(), c.readOnly ? 0u : c.sent.size());
}

const std::string kLong(65, 'x');

// The NUL row gives its length, 6, because a plain literal would end at the NUL. Its text is split
// in two so that the digit 0 is not read as part of the octal escape. An unfinished line such as
// t12 gets no answer yet, and a refused line costs one BEL and leaves the next line intact:
// "hello\rt1230\r" gives "\a" and then "z\r".
INSTANTIATE_TEST_SUITE_P(Serve, HostLines, testing::Values(
    HostCase{"standard", "t1230\r", true, false, true, "z\r", {"t1230"}},
    HostCase{"extended", "T0000123421122\r", true, false, true, "Z\r", {"T0000123421122"}},
    HostCase{"remote", "r1232\rR000012340\r", true, false, true, "z\rZ\r", {"r1232", "R000012340"}},
    HostCase{"split across reads is one line", "t12", true, false, true, "", {}},
    HostCase{"refused by the device", "t1230\r", true, false, false, "\a", {"t1230"}},
    HostCase{"closed channel", "t1230\r", false, false, true, "\a", {}},
    HostCase{"read only", "t1230\rT0000123420000\r", true, true, true, "\a\a", {}},
    HostCase{"read only may still ask the version", "V\rN\r", true, true, true, "V0101\rNSRV1\r", {}},
    HostCase{"open twice", "O\r", true, false, true, "\a", {}},
    HostCase{"close then close again", "C\rC\r", true, false, true, "\r\a", {}},
    HostCase{"same rate while closed", "S6\r", false, false, true, "\r", {}},
    HostCase{"another rate", "S4\r", false, false, true, "\a", {}},
    HostCase{"rate while open", "S6\r", true, false, true, "\a", {}},
    HostCase{"rate out of range", "S9\rS\rS66\r", false, false, true, "\a\a\a", {}},
    HostCase{"empty line", "\r", true, false, true, "\r", {}},
    HostCase{"NUL in a frame", std::string("t12\0" "0\r", 6), true, false, true, "\a", {}},
    HostCase{"garbage, then a good frame", "hello\rt1230\r", true, false, true, "\az\r", {"t1230"}},
    HostCase{"over-long line, then a good frame", kLong + "\rt1230\r", true, false, true, "\az\r", {"t1230"}},
    HostCase{"line cut short by BEL", "t12\at1230\r", true, false, true, "\az\r", {"t1230"}},
    HostCase{"bad length", "t1239\r", true, false, true, "\a", {}},
    HostCase{"too few data bytes", "t12320\r", true, false, true, "\a", {}},
    HostCase{"line feeds after CR", "t1230\r\nt4560\r\n", true, false, true, "z\rz\r", {"t1230", "t4560"}},
    HostCase{"status, nothing lost", "F\r", true, false, true, "F00\r", {}},
    HostCase{"status while closed", "F\r", false, false, true, "\a", {}}),
    [](const testing::TestParamInfo<HostCase> &info) { return caseName(info.param.name); });

TEST(ServeHost, ALineSplitAcrossChunksIsReadOnceWhole)
{
    HostSession session(HostRules{false, k500Kbit});
    int frames = 0;
    // Counts the frame and, as the count is then above zero, also reports it as taken.
    const auto transmit = [&](const Frame &) { return ++frames > 0; };
    std::string answers;
    // One byte per call, so the session has to keep the partial line between calls; the answers
    // joined up must equal those for a single read.
    for (const char byte : std::string("O\rT0000123421122\r"))
        answers += session.receive(std::string(1, byte), transmit);
    EXPECT_EQ(answers, "\rZ\r");
    EXPECT_EQ(frames, 1);
}

TEST(ServeHost, EndlessBytesWithoutALineEndCostOneRefusal)
{
    HostSession session(HostRules{false, k500Kbit});
    const auto transmit = [](const Frame &) { return true; };
    std::string answers;
    for (int i = 0; i < 10000; ++i)
        answers += session.receive(std::string(100, 'x'), transmit);
    // A million bytes have gone in with no line end, and no answer comes until there is one. The
    // CR below then ends that one line with a single BEL, and the O after it works as usual.
    EXPECT_EQ(answers, "");
    EXPECT_EQ(session.receive("\rO\r", transmit), "\a\r");
}

TEST(ServeHost, StatusTellsALossOnceAfterItHappened)
{
    HostSession session(HostRules{true, k500Kbit});
    const auto transmit = [](const Frame &) { return true; };
    EXPECT_EQ(session.receive("O\rF\r", transmit), "\rF00\r");
    session.noteLoss();
    session.noteLoss();
    // Two losses before the query show as one F08, and that answer clears the state, so the second
    // F reads F00.
    EXPECT_EQ(session.receive("F\rF\r", transmit), "F08\rF00\r");
}

// Each answer is there before the next frame goes to the device, so that
// whatever the device sends meanwhile comes after it.
TEST(ServeHost, EachAnswerIsThereBeforeTheNextFrameIsSent)
{
    HostSession session(HostRules{false, k500Kbit});
    std::string answers;
    std::vector<std::string> seen;
    const auto transmit = [&](const Frame &) {
        // Copies the answers as they stand when the frame is handed over. The first frame sees
        // only the CR from opening, the second also sees the first frame's z.
        seen.push_back(answers);
        return true;
    };
    session.receive("O\rt1230\rT0000123420000\r", transmit, answers);
    EXPECT_EQ(seen, (std::vector<std::string>{"\r", "\rz\r"}));
    EXPECT_EQ(answers, "\rz\rZ\r");
}

struct AccessCase {
    // Written as in a listen address, so IPv6 needs its brackets; the test appends a port to parse
    // it.
    std::string host;
    Admission admission;
};

void PrintTo(const AccessCase &value, std::ostream *out)
{
    *out << value.host;
}

class Access : public testing::TestWithParam<AccessCase> {};

// --allow 10.2.0.0/16 --allow fd00::/8 --read-only 10.2.3.0/24 --read-only 192.168.1.7
TEST_P(Access, JudgesAHostByTheNetworksItIsIn)
{
    vesk32cli::AccessRules rules;
    for (const char *text : {"10.2.0.0/16", "fd00::/8"})
        rules.allowed.push_back(*vesk32cli::parseNetwork(text).value);
    for (const char *text : {"10.2.3.0/24", "192.168.1.7"})
        rules.readOnly.push_back(*vesk32cli::parseNetwork(text).value);
    const auto host = vesk32cli::parseListenAddress(GetParam().host + ":1");
    ASSERT_TRUE(host.value) << host.error;
    EXPECT_EQ(vesk32cli::admit(rules, host.value->address), GetParam().admission);
}

INSTANTIATE_TEST_SUITE_P(Serve, Access, testing::Values(
    AccessCase{"127.0.0.1", Admission::Full},
    AccessCase{"127.9.9.9", Admission::Full},
    AccessCase{"[::1]", Admission::Full},
    AccessCase{"10.2.255.255", Admission::Full},
    AccessCase{"10.3.0.1", Admission::Refused},
    AccessCase{"10.2.3.4", Admission::ReadOnly},
    AccessCase{"192.168.1.7", Admission::ReadOnly},
    AccessCase{"192.168.1.8", Admission::Refused},
    AccessCase{"[fdff::1]", Admission::Full},
    AccessCase{"[fe00::1]", Admission::Refused},
    AccessCase{"[::2]", Admission::Refused}),
    [](const testing::TestParamInfo<AccessCase> &info) { return caseName(info.param.host); });

TEST(ServeAccess, AnIpv4HostSeenThroughAnIpv6ListenerIsJudgedAsIpv4)
{
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    const auto address = vesk32cli::ipv6Address(mapped);
    EXPECT_FALSE(address.v6);
    EXPECT_EQ(vesk32cli::addressText(address), "127.0.0.1");
    EXPECT_EQ(vesk32cli::admit({}, address), Admission::Full);
}

struct ListenCase {
    std::string text;
    bool good;
    // Read only for rows whose text parses.
    bool needsNetwork; // refused without --allow
};

void PrintTo(const ListenCase &value, std::ostream *out)
{
    *out << value.text;
}

class Listen : public testing::TestWithParam<ListenCase> {};

TEST_P(Listen, TakesNumericAddressesAndNeedsANetworkBeyondLoopback)
{
    const auto listen = vesk32cli::parseListenAddress(GetParam().text);
    ASSERT_EQ(listen.value.has_value(), GetParam().good) << listen.error;
    if (!listen.value)
        return;
    // checkListen returns a value when it refuses and nothing when the address may be used, so
    // has_value here means refused.
    EXPECT_EQ(vesk32cli::checkListen(*listen.value, {}).has_value(), GetParam().needsNetwork);
    vesk32cli::AccessRules rules;
    rules.allowed.push_back(*vesk32cli::parseNetwork("10.0.0.0/8").value);
    EXPECT_FALSE(vesk32cli::checkListen(*listen.value, rules));
}

// Port 0 is accepted and 65536 is one past the largest port. Brackets are for IPv6 only and
// required there, since in ::1:3000 the port could not be told from the address.
INSTANTIATE_TEST_SUITE_P(Serve, Listen, testing::Values(
    ListenCase{"127.0.0.1:3000", true, false},
    ListenCase{"127.0.0.2:0", true, false},
    ListenCase{"[::1]:3000", true, false},
    ListenCase{"0.0.0.0:3000", true, true},
    ListenCase{"[::]:3000", true, true},
    ListenCase{"10.2.2.2:3000", true, true},
    ListenCase{"::1:3000", false, false},
    ListenCase{"[127.0.0.1]:3000", false, false},
    ListenCase{"localhost:3000", false, false},
    ListenCase{"127.0.0.1", false, false},
    ListenCase{"127.0.0.1:", false, false},
    ListenCase{"127.0.0.1:65536", false, false},
    ListenCase{"[::1]", false, false},
    ListenCase{"[::1:3000", false, false},
    ListenCase{"", false, false}),
    [](const testing::TestParamInfo<ListenCase> &info) { return caseName(info.param.text); });

TEST(ServeAccess, NetworksNeedANumericAddressAndAPrefixThatFits)
{
    for (const char *bad : {"", "10.0.0.0/", "10.0.0.0/33", "fd00::/129", "10.0.0.0/-1", "lab/8", "10.0.0.0/8x"})
        EXPECT_FALSE(vesk32cli::parseNetwork(bad).value) << bad;
    // Bits set beyond the prefix are no error, and an address without a prefix gets the full
    // length, 128 for IPv6.
    EXPECT_EQ(vesk32cli::parseNetwork("10.1.2.3/7").value->prefix, 7);
    EXPECT_EQ(vesk32cli::parseNetwork("fd00::1").value->prefix, 128);
}

} // namespace
