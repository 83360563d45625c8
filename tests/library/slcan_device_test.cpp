// The slcan device against the tests' slcan peer on a socket pair: the
// opening dialogue, and what reading makes of whatever the peer sends.
#include "message.h"
#include "slcan_device.h"
#include "slcan_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace vesk32;
using fake::Peer;

// Where the devices' connections end after Close: the tests' own, which
// waits for the last of them at exit.
LingeringSockets &lingeringSockets()
{
    static struct Awaited {
        LingeringSockets sockets;
        ~Awaited() { sockets.await(); }
    } closer;
    return closer.sockets;
}

// The peer that answers every command of the dialogue with CR.
const std::vector<std::string> kAgreeing = {"\r", "\r", "\r"};

// Opens the device on the host's end of the peer's socket pair, with the
// host end's send buffer at sendBuffer bytes when that is given.
int32_t openOn(Peer &peer, std::optional<int> bitRateCode, std::unique_ptr<Device> &device,
               Clock::time_point deadline = Clock::now() + std::chrono::seconds(3), int sendBuffer = 0)
{
    UniqueFd host(peer.takeHostEnd());
    if (sendBuffer > 0) {
        EXPECT_EQ(setsockopt(host.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    }
    OpenedDevice opened = openSlcanDevice({FdStream(std::move(host), FdStream::Kind::Socket)}, bitRateCode, deadline,
                                          lingeringSockets());
    if (opened.value)
        device = std::move(*opened.value);
    return opened.value ? VESK32_OK : opened.error;
}

// Waits until the host has sent exactly the text since the last look.
bool sent(Peer &peer, const std::string &text)
{
    const bool arrived = peer.waitForReceived([&](const std::string &bytes) { return bytes.size() >= text.size(); });
    const bool exact = arrived && peer.received() == text;
    EXPECT_EQ(peer.received(), text);
    peer.clearReceived();
    return exact;
}

struct DialogueCase {
    std::string name;
    std::string before; // already waiting when the dialogue starts
    std::vector<std::string> answers; // one for each command, in turn
    std::optional<int> bitRateCode;
    int32_t expected;
    std::string commands; // what the peer must have been sent
};

class Dialogue : public testing::TestWithParam<DialogueCase> {};

void PrintTo(const DialogueCase &value, std::ostream *out)
{
    *out << value.name;
}

// What a web server answers to every line it cannot make sense of.
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

TEST_P(Dialogue, OpensOnlyWhenTheDeviceAgrees)
{
    Peer peer(Peer::Kind::SocketPair, {.answers = GetParam().answers});
    ASSERT_TRUE(peer.ready());
    peer.send(GetParam().before);
    std::unique_ptr<Device> device;
    EXPECT_EQ(openOn(peer, GetParam().bitRateCode, device), GetParam().expected);
    EXPECT_EQ(device != nullptr, GetParam().expected == VESK32_OK);
    EXPECT_EQ(peer.received().substr(0, GetParam().commands.size()), GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(Answers, Dialogue, testing::Values(
    DialogueCase{"GatewayOpens", "", {"\r", "\r"}, std::nullopt, VESK32_OK, "C\rO\r"},
    DialogueCase{"ClosedChannelRefusesClose", "", {"\a", "\r"}, std::nullopt, VESK32_OK, "C\rO\r"},
    DialogueCase{"AdapterSetsRate", "", {"\r", "\r", "\r"}, 7, VESK32_OK, "C\rS7\rO\r"},
    DialogueCase{"StaleFramesAndAcksAreNoAnswer", "", {"t1230\rz\r\r", "T000008000\r\r"}, std::nullopt, VESK32_OK,
                 "C\rO\r"},
    DialogueCase{"AnswersFromBeforeTheCommandAreStale", "\r\r", {}, std::nullopt, VESK32_ERR_NOT_FOUND, "C\r"},
    DialogueCase{"StaleRefusalIsNotTheRateAnswer", "\a", {"\r", "\r", "\r"}, 6, VESK32_OK, "C\rS6\rO\r"},
    DialogueCase{"OpenRefused", "", {"\r", "\a"}, std::nullopt, VESK32_ERR_DEVICE, "C\rO\r"},
    DialogueCase{"RateRefused", "", {"\r", "\a"}, 6, VESK32_ERR_DEVICE, "C\rS6\r"},
    DialogueCase{"Silent", "", {}, std::nullopt, VESK32_ERR_NOT_FOUND, "C\r"},
    // Only slcan passes for slcan: a server that answers with lines of its
    // own is no gateway, even when one of its lines ends in a bare CR.
    DialogueCase{"HttpServer", "", {kBadRequest, kBadRequest, kBadRequest}, std::nullopt,
                 VESK32_ERR_NOT_FOUND, "C\r"},
    DialogueCase{"BannerOnConnect", "220 gateway ready\r\n", {"\r", "\r"}, std::nullopt, VESK32_ERR_NOT_FOUND, ""},
    DialogueCase{"BannerBeforeTheAnswer", "", {"Welcome\r\n\r", "\r"}, std::nullopt, VESK32_ERR_NOT_FOUND, "C\r"},
    DialogueCase{"TextBetweenFramesBeforeTheAnswer", "", {"t1230\rerror 5\r\r", "\r"}, std::nullopt,
                 VESK32_ERR_NOT_FOUND, "C\r"},
    DialogueCase{"AnswersEndedByCrLf", "", {"\r\n", "\r\n"}, std::nullopt, VESK32_OK, "C\rO\r"}),
    [](const testing::TestParamInfo<DialogueCase> &info) { return info.param.name; });

// A slow peer does not stretch the opening past the deadline it is given,
// however many commands are left.
TEST(Dialogue, EndsAtTheDeadlineWhateverIsLeft)
{
    Peer peer(Peer::Kind::SocketPair, {.answerDelay = std::chrono::milliseconds(700), .answers = kAgreeing});
    ASSERT_TRUE(peer.ready());
    std::unique_ptr<Device> device;
    const auto start = Clock::now();
    EXPECT_EQ(openOn(peer, 6, device, start + std::chrono::milliseconds(1000)), VESK32_ERR_NOT_FOUND);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Dialogue, PeerThatHangsUpIsNotFound)
{
    Peer peer(Peer::Kind::SocketPair, {.answers = kAgreeing});
    ASSERT_TRUE(peer.ready());
    peer.dropConnection();
    std::unique_ptr<Device> device;
    EXPECT_EQ(openOn(peer, std::nullopt, device), VESK32_ERR_NOT_FOUND);
}

// A stream that takes a frame whole or not at all (a local socket does):
// a write that finds no room for a second gives DEVICE, sends nothing of
// the frame, and leaves the slot usable once the peer reads again.
TEST(StalledWrite, WithNothingSentGivesDeviceAndLeavesTheStreamWhole)
{
    Peer peer(Peer::Kind::SocketPair, {.answers = kAgreeing});
    ASSERT_TRUE(peer.ready());
    std::unique_ptr<Device> device;
    ASSERT_EQ(openOn(peer, std::nullopt, device, Clock::now() + std::chrono::seconds(3), 4096), VESK32_OK);
    ASSERT_TRUE(sent(peer, "C\rO\r"));
    peer.stopReading();
    const TModuleMessage message = makeMessage(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    int32_t result = VESK32_OK;
    int frames = 0;
    const auto guard = Clock::now() + std::chrono::seconds(10);
    for (; frames < 100'000 && result == VESK32_OK && Clock::now() < guard; ++frames)
        result = device->write(message);
    ASSERT_EQ(result, VESK32_ERR_DEVICE) << "after " << frames << " frames";
    const std::string line = "t12380102030405060708\r";
    peer.resumeReading();
    std::string whole;
    for (int i = 1; i < frames; ++i)
        whole += line;
    EXPECT_TRUE(sent(peer, whole)) << "only the frames reported OK, each whole";
    EXPECT_EQ(device->write(message), VESK32_OK) << "the stream is still whole";
    EXPECT_TRUE(sent(peer, line));
}

// An open device with its peer, for what happens after the dialogue.
class OpenDevice : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.ready());
        ASSERT_EQ(openOn(peer, std::nullopt, device), VESK32_OK);
        ASSERT_TRUE(sent(peer, "C\rO\r"));
    }

    int32_t read(TModuleMessage &message)
    {
        ReceivedAt at = 0;
        return device->read(message, at);
    }

    // Answers the dialogue, then nothing: what it sends is the test's.
    Peer peer{Peer::Kind::SocketPair, {.answers = std::vector<std::string>{"\r", "\r"}}};
    std::unique_ptr<Device> device;
};

TEST_F(OpenDevice, FramesSurviveAnythingElseThePeerSends)
{
    peer.send("t1232AABB\rgarbage\rt12\rT000100000\r\rz\rZ\r\at7FF0\r" + std::string(500, 'x')
              + "\rr1238ABCD\r\nt0011");
    peer.send("01");
    TModuleMessage record = patternedRecord();
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_EQ(record, makeMessage(0x123, {0xAA, 0xBB}));

    record = patternedRecord();
    EXPECT_EQ(read(record), VESK32_ERR_ID_OUT_OF_RANGE);
    EXPECT_TRUE(sameBytes(record, patternedRecord())) << "the record must stay untouched";

    const TModuleMessage expected[] = {makeMessage(0x7FF, {}), makeRemoteRequest(0x123, 8)};
    for (const TModuleMessage &message : expected) {
        ASSERT_EQ(read(record), VESK32_OK);
        EXPECT_EQ(record, message);
    }
    EXPECT_EQ(read(record), VESK32_ERR_NO_MESSAGE) << "half a line is not a frame yet";
    peer.send("\r");
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_EQ(record, makeMessage(0x001, {0x01}));
}

// The device takes from the stream only what its queue holds; the rest
// waits in the stream, held back by its flow control, so a burst far larger
// than the queue loses nothing and costs the library no memory.
TEST_F(OpenDevice, BurstLargerThanTheQueueWaitsInTheStreamAndArrivesWhole)
{
    constexpr int kFrames = 10'000;
    std::string burst;
    for (int n = 0; n < kFrames; ++n) {
        char line[8];
        std::snprintf(line, sizeof line, "t%03X0\r", n % 0x800);
        burst += line;
    }
    peer.send(burst);
    TModuleMessage record{};
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_GT(peer.unsentBytes(), 0) << "one read took the whole burst in";
    for (int n = 1; n < kFrames; ++n) {
        ASSERT_EQ(read(record), VESK32_OK) << n;
        ASSERT_EQ(record.ModuleID, n % 0x800);
    }
    EXPECT_EQ(read(record), VESK32_ERR_NO_MESSAGE);
}

// An extended frame with an identifier a standard frame could carry is not
// a module's frame: taken for one, it would pass for the standard module
// with that number.
TEST_F(OpenDevice, ExtendedFrameWithAStandardSizedIdentifierIsOutOfRange)
{
    peer.send("T000001231BB\rt1231AA\rT000007FF0\rT000008000\r");
    TModuleMessage record = patternedRecord();
    EXPECT_EQ(read(record), VESK32_ERR_ID_OUT_OF_RANGE);
    EXPECT_TRUE(sameBytes(record, patternedRecord())) << "the record must stay untouched";
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_EQ(record, makeMessage(0x123, {0xAA}));
    EXPECT_EQ(read(record), VESK32_ERR_ID_OUT_OF_RANGE);
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_EQ(record, makeMessage(0x800, {}));
}

TEST_F(OpenDevice, FramesReceivedBeforeTheLossComeFirst)
{
    peer.send("t1230\rt4561AA\r");
    peer.dropConnection();
    TModuleMessage record{};
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_EQ(record.ModuleID, 0x123);
    ASSERT_EQ(read(record), VESK32_OK);
    EXPECT_EQ(record.ModuleID, 0x456);
    EXPECT_EQ(read(record), VESK32_ERR_CONNECTION_LOST);
    EXPECT_EQ(read(record), VESK32_ERR_CONNECTION_LOST) << "the loss stays";
}

// A socket whose peer has gone would raise SIGPIPE and end the tool.
TEST_F(OpenDevice, WriteAfterTheLossReportsItWithoutSignal)
{
    peer.dropConnection();
    const TModuleMessage message = makeMessage(0x1, {1});
    EXPECT_EQ(device->write(message), VESK32_ERR_CONNECTION_LOST);
    EXPECT_EQ(device->write(message), VESK32_ERR_CONNECTION_LOST);
}

TEST_F(OpenDevice, WriteSendsOneLineAndWaitsForNoAck)
{
    const TModuleMessage message = makeMessage(0x800, {1, 2});
    EXPECT_EQ(device->write(message), VESK32_OK);
    EXPECT_TRUE(sent(peer, "T0000080020102\r"));
}

TEST_F(OpenDevice, ReleasingTheDeviceClosesTheChannel)
{
    device.reset();
    EXPECT_TRUE(sent(peer, "C\r"));
}

} // namespace
