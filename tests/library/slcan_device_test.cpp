// The slcan device against a scripted peer on a socket pair: the opening
// dialogue, and what reading makes of whatever the peer sends.
#include "message.h"
#include "serial_port.h"
#include "slcan_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <atomic>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace vesk32;

// The library's end of a socket pair, and the peer's end the test plays.
struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        library = UniqueFd(fds[0]);
        peer = UniqueFd(fds[1]);
        EXPECT_EQ(fcntl(library.get(), F_SETFL, O_NONBLOCK), 0);
    }

    void send(const std::string &bytes) const
    {
        ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the library has sent so far.
    std::string received() const
    {
        std::string bytes;
        char chunk[4096];
        ssize_t got;
        while ((got = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(got));
        return bytes;
    }

    // Opens the device while the peer answers each command with the next of
    // answers, as soon as the command is there and not before; commands
    // beyond them get no answer. What the library sent goes to dialogue.
    int32_t open(std::optional<int> bitRateCode, std::unique_ptr<Device> &device,
                 std::vector<std::string> answers = {"\r", "\r", "\r"},
                 Clock::time_point deadline = Clock::now() + std::chrono::seconds(3))
    {
        std::atomic<bool> done{false};
        std::thread answerer([&] {
            std::size_t next = 0;
            while (!done) {
                pollfd entry{peer.get(), POLLIN, 0};
                if (::poll(&entry, 1, 10) <= 0)
                    continue;
                char chunk[256];
                const ssize_t got = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0)
                    return;
                dialogue.append(chunk, static_cast<std::size_t>(got));
                for (ssize_t i = 0; i < got; ++i) {
                    if (chunk[i] == '\r' && next < answers.size()) {
                        const std::string &answer = answers[next++];
                        ::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
            }
        });
        OpenedDevice opened = openSlcanDevice({FdStream(std::move(library), FdStream::Kind::Socket)}, bitRateCode, deadline);
        done = true;
        answerer.join();
        if (opened.value)
            device = std::move(*opened.value);
        return opened.value ? VESK32_OK : opened.error;
    }

    std::string dialogue;
    UniqueFd library;
    UniqueFd peer;
};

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
    Pair pair;
    pair.send(GetParam().before);
    std::unique_ptr<Device> device;
    EXPECT_EQ(pair.open(GetParam().bitRateCode, device, GetParam().answers), GetParam().expected);
    EXPECT_EQ(device != nullptr, GetParam().expected == VESK32_OK);
    EXPECT_EQ(pair.dialogue.substr(0, GetParam().commands.size()), GetParam().commands);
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
    Pair pair;
    std::thread peer([&pair] {
        for (int answer = 0; answer < 3; ++answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            if (::send(pair.peer.get(), "\r", 1, MSG_NOSIGNAL) != 1)
                return;
        }
    });
    std::unique_ptr<Device> device;
    const auto start = Clock::now();
    EXPECT_EQ(pair.open(6, device, {}, start + std::chrono::milliseconds(1000)), VESK32_ERR_NOT_FOUND);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    peer.join();
}

TEST(Dialogue, PeerThatHangsUpIsNotFound)
{
    Pair pair;
    pair.peer.reset();
    std::unique_ptr<Device> device;
    EXPECT_EQ(pair.open(std::nullopt, device), VESK32_ERR_NOT_FOUND);
}

// A stream that takes a frame whole or not at all (a local socket does):
// a write that finds no room for a second gives DEVICE, sends nothing of
// the frame, and leaves the slot usable once the peer reads again.
TEST(StalledWrite, WithNothingSentGivesDeviceAndLeavesTheStreamWhole)
{
    Pair pair;
    const int small = 4096;
    ASSERT_EQ(setsockopt(pair.library.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::unique_ptr<Device> device;
    ASSERT_EQ(pair.open(std::nullopt, device), VESK32_OK);
    const TModuleMessage message = makeMessage(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    int32_t result = VESK32_OK;
    int sent = 0;
    const auto guard = Clock::now() + std::chrono::seconds(10);
    for (; sent < 100'000 && result == VESK32_OK && Clock::now() < guard; ++sent)
        result = device->write(message);
    ASSERT_EQ(result, VESK32_ERR_DEVICE) << "after " << sent << " frames";
    const std::string bytes = pair.received();
    const std::string line = "t12380102030405060708\r";
    EXPECT_EQ(bytes.size(), (sent - 1) * line.size()) << "only the frames reported OK, each whole";
    EXPECT_EQ(device->write(message), VESK32_OK) << "the stream is still whole";
    EXPECT_EQ(pair.received(), line);
}

// An open device with its peer, for what happens after the dialogue.
class OpenDevice : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pair.open(std::nullopt, device), VESK32_OK);
        pair.received();
    }

    int32_t read(TModuleMessage &message) { return device->read(message); }

    Pair pair;
    std::unique_ptr<Device> device;
};

TEST_F(OpenDevice, FramesSurviveAnythingElseThePeerSends)
{
    pair.send("t1232AABB\rgarbage\rt12\rT000100000\r\rz\rZ\r\at7FF0\r" + std::string(500, 'x')
              + "\rr1238ABCD\r\nt0011");
    pair.send("01");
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
    pair.send("\r");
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
    pair.send(burst);
    TModuleMessage record{};
    ASSERT_EQ(read(record), VESK32_OK);
    int unread = 0;
    ASSERT_EQ(ioctl(pair.peer.get(), SIOCOUTQ, &unread), 0);
    EXPECT_GT(unread, 0) << "one read took the whole burst in";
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
    pair.send("T000001231BB\rt1231AA\rT000007FF0\rT000008000\r");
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
    pair.send("t1230\rt4561AA\r");
    pair.peer.reset();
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
    pair.peer.reset();
    const TModuleMessage message = makeMessage(0x1, {1});
    EXPECT_EQ(device->write(message), VESK32_ERR_CONNECTION_LOST);
    EXPECT_EQ(device->write(message), VESK32_ERR_CONNECTION_LOST);
}

TEST_F(OpenDevice, WriteSendsOneLineAndWaitsForNoAck)
{
    const TModuleMessage message = makeMessage(0x800, {1, 2});
    EXPECT_EQ(device->write(message), VESK32_OK);
    EXPECT_EQ(pair.received(), "T0000080020102\r");
}

TEST_F(OpenDevice, ReleasingTheDeviceClosesTheChannel)
{
    device.reset();
    EXPECT_EQ(pair.received(), "C\r");
}

} // namespace

TEST(SerialPort, OnlyTerminalsAreOpened)
{
    const auto deviceOf = [](const char *path) {
        struct stat status{};
        EXPECT_EQ(stat(path, &status), 0) << path;
        return status.st_rdev;
    };
    EXPECT_FALSE(vesk32::isTerminalDevice(deviceOf("/dev/null")));
    EXPECT_FALSE(vesk32::isTerminalDevice(deviceOf("/dev/zero")));
    EXPECT_TRUE(vesk32::isTerminalDevice(deviceOf("/dev/ptmx")));
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    EXPECT_TRUE(vesk32::isTerminalDevice(deviceOf(name))) << name;
    close(slave);
    close(master);
}
