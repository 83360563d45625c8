// The library through its C entry points against peers that misbehave on
// purpose: one that floods, one that stops reading, one that answers late,
// one that is slow; and a program that exits with its slots still open.
#include "child_program.h"
#include "loopback.h"
#include "slcan_peer.h"
#include "talking_gateway.h"
#include "message.h"
#include "test_terminal.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <atomic>
#include <poll.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::Behaviour;
using fake::Peer;

constexpr int32_t kSlot = 0;
constexpr int32_t kRate = 500;

} // namespace

namespace fake {
void PrintTo(Peer::Kind kind, std::ostream *out)
{
    *out << (kind == Peer::Kind::Tcp ? "TCP" : "pseudo-terminal");
}
} // namespace fake

namespace {

std::string kindName(const testing::TestParamInfo<Peer::Kind> &info)
{
    return info.param == Peer::Kind::Tcp ? "Tcp" : "PseudoTerminal";
}

int32_t find(const Peer &peer, int32_t slot = kSlot)
{
    if (peer.terminalName().empty())
        return FindSocket(slot, "127.0.0.1", peer.port());
    return FindOmbrixCard(slot, peer.terminalName().c_str(), kRate);
}

class AgainstPeer : public testing::TestWithParam<Peer::Kind> {
protected:
    void TearDown() override { Close(kSlot); }
};

// A reader that polls without pause keeps up with whatever comes: the
// library takes from the connection only what it can hold, so the peer is
// held back by the transport's own flow control and nothing is dropped.
class Flood : public AgainstPeer {};

TEST_P(Flood, PollingReaderGetsEveryFrameInOrder)
{
    constexpr int kFrames = 200'000;
    Peer peer(GetParam(), {.floodFrames = kFrames});
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(find(peer), VESK32_OK);
    int received = 0, overruns = 0, outOfOrder = 0;
    std::map<int32_t, int> others;
    // Gives up once nothing has come for a while: frames lost for good.
    auto lastFrame = Clock::now();
    while (received < kFrames && Clock::now() - lastFrame < 5s) {
        TModuleMessage message{};
        const int32_t result = ReadMsg(kSlot, &message);
        if (result == VESK32_OK) {
            lastFrame = Clock::now();
            const int number = message.Data[0] << 24 | message.Data[1] << 16 | message.Data[2] << 8 | message.Data[3];
            outOfOrder += number != received;
            ++received;
        } else if (result == VESK32_ERR_OVERRUN) {
            ++overruns;
        } else if (result != VESK32_ERR_NO_MESSAGE) {
            ++others[result];
            break;
        }
    }
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(overruns, 0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_TRUE(others.empty()) << "first other code: " << others.begin()->first;
}

INSTANTIATE_TEST_SUITE_P(Transports, Flood, testing::Values(Peer::Kind::Tcp, Peer::Kind::PseudoTerminal), kindName);

// Waits until the peer has taken everything the host sent.
std::string settledBytes(const Peer &peer)
{
    std::string last = peer.received();
    for (;;) {
        std::this_thread::sleep_for(300ms);
        std::string now = peer.received();
        if (now == last)
            return now;
        last = std::move(now);
    }
}

// Waits until the peer has taken what the host sent up to the line given,
// which ends it; a minute at most.
std::string bytesThrough(const Peer &peer, const std::string &lastLine)
{
    const auto guard = Clock::now() + 60s;
    std::string now = peer.received();
    while (!now.ends_with(lastLine) && Clock::now() < guard) {
        std::this_thread::sleep_for(20ms);
        now = peer.received();
    }
    return now;
}

// The frames the test writes: "t" id "8" and eight bytes, 22 characters.
TModuleMessage numbered(int n)
{
    return makeMessage(static_cast<uint16_t>(n % 0x7FF), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0xA, 0xB, 0xC, 0xD});
}

constexpr std::size_t kFrameLineLength = 21; // without the CR

// A peer that stops reading: WriteMsg must not say OK for a frame the peer
// never gets whole, and must never begin a line on top of half a one.
class StalledPeer : public AgainstPeer {};

TEST_P(StalledPeer, WriteIsNeverOkForAFrameNotSentWholeAndNeverSplicesLines)
{
    Peer peer(GetParam(), {.receiveBuffer = 2048});
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(find(peer), VESK32_OK);
    const std::size_t dialogue = settledBytes(peer).size();
    peer.stopReading();

    int32_t result = VESK32_OK;
    Clock::duration stalledCall{};
    int sent = 0;
    // The peer takes nothing, so a few seconds of writing fill every buffer.
    const auto guard = Clock::now() + 10s;
    for (; sent < 2'000'000 && result == VESK32_OK && Clock::now() < guard; ++sent) {
        const TModuleMessage message = numbered(sent);
        const auto start = Clock::now();
        result = WriteMsg(kSlot, &message);
        stalledCall = Clock::now() - start;
    }
    ASSERT_NE(result, VESK32_OK) << "a peer that takes nothing cannot have received " << sent << " frames";
    ASSERT_TRUE(result == VESK32_ERR_DEVICE || result == VESK32_ERR_CONNECTION_LOST) << result;
    EXPECT_LT(stalledCall, 3500ms);

    peer.resumeReading();
    // The peer has megabytes to catch up on: the marker waits for room as
    // long as a slow, busy machine may need, and is then looked for itself,
    // since a peer starved of the processor can look settled.
    const TModuleMessage marker = makeMessage(0x7AB, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string markerLine = "t7AB80102030405060708\r";
    const int32_t next = WriteMsgWait(kSlot, &marker, VESK32_MAX_WAIT_MS);
    const std::string bytes =
        (next == VESK32_OK ? bytesThrough(peer, markerLine) : settledBytes(peer)).substr(dialogue);

    // Whole lines only; after a CONNECTION_LOST the last one may be cut short.
    std::size_t begin = 0, lines = 0;
    for (std::size_t end; (end = bytes.find('\r', begin)) != std::string::npos; begin = end + 1, ++lines)
        ASSERT_EQ(end - begin, kFrameLineLength) << "line " << lines << ": " << bytes.substr(begin, end - begin);
    const std::string tail = bytes.substr(begin);
    if (result == VESK32_ERR_CONNECTION_LOST) {
        EXPECT_EQ(next, VESK32_ERR_CONNECTION_LOST) << "the loss stays";
        EXPECT_LT(tail.size(), kFrameLineLength);
        EXPECT_EQ(lines, static_cast<std::size_t>(sent - 1)) << "every frame reported OK, nothing else";
    } else {
        EXPECT_EQ(next, VESK32_OK);
        EXPECT_TRUE(tail.empty()) << tail;
        EXPECT_EQ(lines, static_cast<std::size_t>(sent)) << "every frame reported OK and the marker, nothing else";
        EXPECT_EQ(bytes.substr(bytes.size() - markerLine.size()), markerLine);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledPeer, testing::Values(Peer::Kind::Tcp, Peer::Kind::PseudoTerminal),
                         kindName);

// An adapter that answers 30 ms late: the answer to the "C" that the last
// Close sent must not be taken for an answer of the next session.
int findCloseCycles()
{
    const char *text = std::getenv("VESK32_FIND_CYCLES");
    return text ? std::atoi(text) : 60;
}

std::size_t closeCommands(const Peer &peer)
{
    const std::string bytes = peer.received();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = bytes.find("C\r", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

// Find/Close cycles against an adapter that answers each command so late;
// the failures by code.
std::map<int32_t, int> findCloseFailures(std::chrono::milliseconds answerDelay, int cycles)
{
    Peer peer(Peer::Kind::PseudoTerminal, {.answerDelay = answerDelay});
    std::map<int32_t, int> failures;
    if (!peer.ready())
        return {{VESK32_ERR_NOT_FOUND, cycles}};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (const int32_t result = find(peer); result != VESK32_OK)
            ++failures[result];
        // Every other cycle the next Find comes on the open slot. Otherwise
        // the adapter is given the time to receive the "C" that Close sends,
        // as a real one has it in its buffer at once, out of the host's reach.
        if (cycle % 2) {
            const std::size_t closes = closeCommands(peer);
            Close(kSlot);
            const auto guard = Clock::now() + 1s;
            while (closeCommands(peer) == closes && Clock::now() < guard)
                std::this_thread::sleep_for(1ms);
        }
    }
    Close(kSlot);
    return failures;
}

std::string describe(const std::map<int32_t, int> &failures, int cycles)
{
    if (failures.empty())
        return "none";
    return std::to_string(failures.size()) + " kinds of failure in " + std::to_string(cycles)
        + " cycles, first: " + std::to_string(failures.begin()->first) + " x" + std::to_string(failures.begin()->second);
}

TEST(LateAdapter, FindCloseCyclesNeverTakeAStaleAnswer)
{
    const int cycles = findCloseCycles();
    const auto failures = findCloseFailures(30ms, cycles);
    EXPECT_TRUE(failures.empty()) << describe(failures, cycles);
}

// The same adapter held up longer than the line's quiet time before a new
// session (as a loaded machine may hold up any program): the answer to
// the last Close's "C" must still not pass for the answer to the next.
TEST(LateAdapter, AnAnswerLaterThanTheQuietTimeIsNoStaleAnswerEither)
{
    constexpr int kCycles = 8;
    const auto failures = findCloseFailures(150ms, kCycles);
    EXPECT_TRUE(failures.empty()) << describe(failures, kCycles);
}

// Every entry point returns within three seconds, however slow the peer.
class SlowPeer : public AgainstPeer {};

TEST_P(SlowPeer, FindReturnsWithinTheBound)
{
    Peer peer(GetParam(), {.answerDelay = 900ms});
    ASSERT_TRUE(peer.ready());
    const auto start = Clock::now();
    const int32_t result = find(peer);
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(result == VESK32_OK || result == VESK32_ERR_NOT_FOUND) << result;
    EXPECT_LT(took, 3.5);
}

INSTANTIATE_TEST_SUITE_P(Transports, SlowPeer, testing::Values(Peer::Kind::Tcp, Peer::Kind::PseudoTerminal), kindName);

// A program that ends, or unloads the library, with slots still open must
// end cleanly: the sanitizer and valgrind runs of this child catch any use
// of the library's state after it is gone. Its slots are closed on the way
// out: the gateway is told "C" before the connection ends.
class ExitWithOpenSlots : public testing::TestWithParam<std::string> {};

TEST_P(ExitWithOpenSlots, EndsCleanlyAndClosesTheSlots)
{
    Peer gateway(Peer::Kind::Tcp, {});
    ASSERT_TRUE(gateway.ready());
    const pid_t child = startChild({VESK32_EXIT_CHILD, GetParam(), VESK32_LIBRARY, std::to_string(gateway.port())});
    ASSERT_GT(child, 0);
    const int status = waitForChild(child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(settledBytes(gateway), "C\rO\rC\r");
}

// "racing": a thread keeps calling Find while main returns. Once the end
// has closed the slots, no Find opens one again, so the gateway's last
// connection, too, is closed with "C".
INSTANTIATE_TEST_SUITE_P(Ways, ExitWithOpenSlots, testing::Values("exit", "dlclose", "racing"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param == "exit" ? "Exit" : info.param == "dlclose" ? "Dlclose" : "WhileAThreadKeepsFinding";
                         });

} // namespace

// ---- the edges of a connection's life: its end, its loss, a fork ---------

namespace {

// A program that forks while it holds a gateway and an adapter: the child
// neither uses nor closes them, and the parent's slots go on working.
TEST(Fork, TheChildNeitherUsesNorClosesTheParentsDevices)
{
    Peer gateway(Peer::Kind::Tcp, {});
    Peer adapter(Peer::Kind::PseudoTerminal, {});
    ASSERT_TRUE(gateway.ready() && adapter.ready());
    const pid_t child = startChild(
        {VESK32_EXIT_CHILD, "fork", VESK32_LIBRARY, std::to_string(gateway.port()), adapter.terminalName()});
    ASSERT_GT(child, 0);
    const int status = waitForChild(child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: the child's call on slot 0, 1 was served; 12: the terminal got "
                                         "its settings back; 13: its lock was let go";
    EXPECT_EQ(settledBytes(gateway), "C\rO\rt123142\rC\r");
    EXPECT_EQ(settledBytes(adapter), "C\rS6\rO\rt123142\rC\r");
}

} // namespace

namespace {

std::size_t frameLines(const std::string &bytes)
{
    std::size_t count = 0;
    for (std::size_t begin = 0, end; (end = bytes.find('\r', begin)) != std::string::npos; begin = end + 1)
        count += bytes[begin] == 't';
    return count;
}

// Waits until the peer has seen the end of as many connections as asked.
bool connectionsEnd(const Peer &peer, int count)
{
    const auto guard = Clock::now() + 10s;
    while (peer.connectionsEnded() < count && Clock::now() < guard)
        std::this_thread::sleep_for(5ms);
    return peer.connectionsEnded() >= count;
}

// A gateway that acknowledges every frame but falls behind: its answers
// are still coming when Close ends the session, and everything reported
// sent must still reach it.
TEST(GracefulClose, EveryFrameReportedSentReachesAGatewayThatFallsBehind)
{
    constexpr int kFrames = 20'000;
    Peer gateway(Peer::Kind::Tcp, {.pauseAfterOpen = 300ms});
    ASSERT_TRUE(gateway.ready());
    ASSERT_EQ(find(gateway), VESK32_OK);
    for (int n = 0; n < kFrames; ++n) {
        const TModuleMessage message = numbered(n);
        ASSERT_EQ(WriteMsg(kSlot, &message), VESK32_OK) << "frame " << n;
    }
    Close(kSlot);
    ASSERT_TRUE(connectionsEnd(gateway, 1));
    const std::string bytes = gateway.received();
    EXPECT_EQ(frameLines(bytes), static_cast<std::size_t>(kFrames));
    EXPECT_TRUE(bytes.ends_with("C\r")) << bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 40));
}

// Gateways that answer the set-up and then fall silent for good: they
// neither read nor end the connection. Close does not wait for them, and
// the program's end waits for all four together, not one after another.
TEST(GracefulClose, FourSilentGatewaysHoldUpTheProgramsEndOnceNotFourTimes)
{
    std::vector<std::unique_ptr<Peer>> gateways;
    std::vector<std::string> arguments = {VESK32_EXIT_CHILD, "gateways", VESK32_LIBRARY};
    for (int n = 0; n < 4; ++n) {
        gateways.push_back(std::make_unique<Peer>(Peer::Kind::Tcp, Behaviour{.pauseAfterOpen = 30s}));
        ASSERT_TRUE(gateways.back()->ready());
        arguments.push_back(std::to_string(gateways.back()->port()));
    }
    const auto start = Clock::now();
    const pid_t child = startChild(arguments);
    ASSERT_GT(child, 0);
    const int status = waitForChild(child);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // About one second of waiting in all; four would be one after another.
    EXPECT_LT(took, 2.5);
    EXPECT_GT(took, 0.9) << "the end waited for the gateways to end the connections";
}

// Gateways that keep sending their bus's frames but read nothing after the
// set-up: the frames are no answer, so CloseAndConfirm gives up on one
// about a second after it stopped taking our bytes, and a program's end on
// four of them about a second in all; not the minute of a gateway that
// keeps reading.
TEST(GracefulClose, AGatewaysBusFramesAreNoProgress)
{
    TalkingGateway gateway;
    ASSERT_NE(gateway.port(), 0);
    ASSERT_EQ(FindSocket(kSlot, "127.0.0.1", gateway.port()), VESK32_OK);
    for (int n = 0; n < 10; ++n) {
        const TModuleMessage message = numbered(n);
        ASSERT_EQ(WriteMsg(kSlot, &message), VESK32_OK);
    }
    auto start = Clock::now();
    EXPECT_EQ(CloseAndConfirm(kSlot), 10) << "none of them was answered";
    const auto confirmed = Clock::now() - start;
    std::printf("CloseAndConfirm gave up after %.2f s\n", std::chrono::duration<double>(confirmed).count());
    EXPECT_LT(confirmed, 2500ms) << "CloseAndConfirm";

    const std::string port = std::to_string(gateway.port());
    start = Clock::now();
    const pid_t child = startChild({VESK32_EXIT_CHILD, "gateways", VESK32_LIBRARY, port, port, port, port});
    ASSERT_GT(child, 0);
    const int status = waitForChild(child);
    const auto took = Clock::now() - start;
    std::printf("a program closing four slots on it ended after %.2f s\n", std::chrono::duration<double>(took).count());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, 2500ms) << "the program's end";
}

// A gateway in a process of its own that serves any number of connections
// at once and never ends one, not even when the host ends its side: it
// answers "C" and "O", and the closing "C" when answersClose. Its own
// descriptors count against its own limit, not the test's.
class HoldingGateway {
public:
    explicit HoldingGateway(bool answersClose)
    {
        const int listener = boundLoopbackSocket(SOCK_STREAM);
        if (listener < 0 || listen(listener, 64) != 0)
            return;
        port_ = localPort(listener);
        pid_ = fork();
        if (pid_ == 0)
            serve(listener, answersClose); // never returns
        close(listener);
    }
    ~HoldingGateway()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HoldingGateway(const HoldingGateway &) = delete;
    HoldingGateway &operator=(const HoldingGateway &) = delete;

    uint16_t port() const { return pid_ > 0 ? port_ : 0; }

private:
    [[noreturn]] static void serve(int listener, bool answersClose)
    {
        rlimit most{};
        getrlimit(RLIMIT_NOFILE, &most);
        most.rlim_cur = most.rlim_max;
        setrlimit(RLIMIT_NOFILE, &most);
        std::vector<pollfd> watched{{listener, POLLIN, 0}};
        std::vector<int> answered{0};
        for (;;) {
            poll(watched.data(), watched.size(), -1);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if (watched[i].revents == 0)
                    continue;
                if (i == 0) {
                    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (connection >= 0) {
                        watched.push_back({connection, POLLIN, 0});
                        answered.push_back(0);
                    }
                    continue;
                }
                char chunk[256];
                const ssize_t got = read(watched[i].fd, chunk, sizeof chunk);
                if (got <= 0) {
                    watched[i].events = 0; // the host's end: kept open, no longer read
                    continue;
                }
                for (ssize_t at = 0; at < got; ++at) {
                    if (chunk[at] == '\r' && (answered[i]++ < 2 || (answered[i] == 3 && answersClose)))
                        [[maybe_unused]] const ssize_t sent = write(watched[i].fd, "\r", 1);
                }
            }
        }
    }

    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Many Find/Close cycles against gateways that keep their side of every
// connection open, under the usual limit of 1,024 descriptors: connections
// still ending after Close must never use up the program's own
// descriptors. One gateway answers the closing "C", which shows it read
// everything, so each connection ends at once; the other does not, so each
// waits out the quiet second, and the bound on connections still ending
// holds back the Close beyond it instead.
struct CycleCase {
    const char *name;
    bool answersClose;
    int cycles;
};

class GatewayKeepsItsSideOpen : public testing::TestWithParam<CycleCase> {};

TEST_P(GatewayKeepsItsSideOpen, CyclesNeverUseUpTheProgramsDescriptors)
{
    constexpr std::size_t kMostLingering = 64; // as the header promises
    HoldingGateway gateway(GetParam().answersClose);
    ASSERT_NE(gateway.port(), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t before = openDescriptors();
    std::map<int32_t, int> results;
    for (int cycle = 0; cycle < GetParam().cycles; ++cycle) {
        ++results[FindSocket(kSlot, "127.0.0.1", gateway.port())];
        Close(kSlot);
    }
    const std::size_t held = openDescriptors() - before;
    const int own = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int ownError = errno;
    if (own >= 0)
        close(own);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(results, (std::map<int32_t, int>{{VESK32_OK, GetParam().cycles}}));
    EXPECT_GE(own, 0) << std::strerror(ownError);
    EXPECT_LE(held, kMostLingering);
}

INSTANTIATE_TEST_SUITE_P(GracefulClose, GatewayKeepsItsSideOpen, testing::Values(
    CycleCase{"AndAnswersTheClosingCommand", true, 2000},
    CycleCase{"AndNeverAnswersTheClosingCommand", false, 300}),
    [](const testing::TestParamInfo<CycleCase> &info) { return info.param.name; });

// What a gateway sent before it hung up comes out before the loss, however
// the loss was found; and a write after a known end is no success.
TEST(GatewayHangsUp, FramesSentBeforeComeOutFirstEvenAfterAWriteFoundTheLoss)
{
    Peer gateway(Peer::Kind::Tcp,
                 {.pauseAfterOpen = 50ms, .sendAfterOpen = "t1231AA\rt4562BBCC\r", .hangUpAfterOpen = true});
    ASSERT_TRUE(gateway.ready());
    ASSERT_EQ(find(gateway), VESK32_OK);
    ASSERT_TRUE(connectionsEnd(gateway, 1));
    std::this_thread::sleep_for(100ms); // for the end to reach this side of the connection
    const TModuleMessage message = makeMessage(0x321, {1});
    for (int write = 0; write < 3; ++write)
        EXPECT_EQ(WriteMsg(kSlot, &message), VESK32_ERR_CONNECTION_LOST) << "write " << write;
    TModuleMessage first{}, second{}, third{};
    EXPECT_EQ(ReadMsg(kSlot, &first), VESK32_OK);
    EXPECT_EQ(first, makeMessage(0x123, {0xAA}));
    EXPECT_EQ(ReadMsg(kSlot, &second), VESK32_OK);
    EXPECT_EQ(second, makeMessage(0x456, {0xBB, 0xCC}));
    EXPECT_EQ(ReadMsg(kSlot, &third), VESK32_ERR_CONNECTION_LOST);
    Close(kSlot);
}

// A program with standard input, output or error closed: the library's
// descriptors never land there (where the program's prints would reach the
// device, and the check for the caller's terminal would take the adapter
// for the caller's own), so an adapter and a gateway open as ever and the
// closed stream stays closed. Runs in a child, which closes the stream.
class StandardStreamClosed : public testing::TestWithParam<int> {};

TEST_P(StandardStreamClosed, TheLibrarysDescriptorsNeverLandThere)
{
    Peer gateway(Peer::Kind::Tcp, {});
    Peer adapter(Peer::Kind::PseudoTerminal, {});
    ASSERT_TRUE(gateway.ready() && adapter.ready());
    const int stream = GetParam();
    const pid_t child = fork();
    if (child == 0) {
        close(stream);
        int failed = 0;
        if (FindOmbrixCard(1, adapter.terminalName().c_str(), kRate) != VESK32_OK)
            failed |= 1;
        if (FindSocket(2, "127.0.0.1", gateway.port()) != VESK32_OK)
            failed |= 2;
        if (fcntl(stream, F_GETFD) != -1)
            failed |= 4;
        Close(1);
        Close(2);
        _exit(failed);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the adapter was refused; 2: the gateway was not opened; 4: a "
                                         "descriptor of the library's took the closed stream's place";
}

INSTANTIATE_TEST_SUITE_P(Closed, StandardStreamClosed, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(std::array{"Input", "Output", "Error"}[info.param]);
                         });

// With no descriptor free the device is not missing: the machine is out of
// a resource, which is an error of its own, and it passes.
TEST(NoDescriptorFree, BothFindsSayDeviceAndWorkOnceDescriptorsAreFreeAgain)
{
    Peer gateway(Peer::Kind::Tcp, {});
    Peer adapter(Peer::Kind::PseudoTerminal, {});
    ASSERT_TRUE(gateway.ready() && adapter.ready());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup() gives the lowest free number: every one below it is taken.
    const int lowestFree = dup(STDIN_FILENO);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int32_t socketResult = find(gateway, 0);
    const int32_t serialResult = find(adapter, 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(socketResult, VESK32_ERR_DEVICE);
    EXPECT_EQ(serialResult, VESK32_ERR_DEVICE);
    EXPECT_EQ(find(gateway, 0), VESK32_OK);
    EXPECT_EQ(find(adapter, 1), VESK32_OK);
    Close(0);
    Close(1);
}

} // namespace

namespace {

// An adapter on a terminal that echoes (the settings it is given back at
// Close): its answer to the closing "C" comes late, and one of them sends
// frames until it gets that "C". Nothing it sends may come back to it.
struct EchoCase {
    const char *name;
    bool sendsFramesUntilClosed;
};

void PrintTo(const EchoCase &value, std::ostream *out)
{
    *out << value.name;
}

class AdapterOnAnEchoingTerminal : public testing::TestWithParam<EchoCase> {};

TEST_P(AdapterOnAnEchoingTerminal, GetsNothingItSentBack)
{
    TestTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    ASSERT_TRUE(terminal.makeCooked());
    std::atomic<bool> stop{false};
    std::string received;
    std::thread adapter([&] {
        std::string pending;
        int commands = 0;
        bool open = false;
        while (!stop) {
            pollfd entry{terminal.master(), POLLIN, 0};
            if (poll(&entry, 1, 2) > 0) {
                char chunk[256];
                const ssize_t got = read(terminal.master(), chunk, sizeof chunk);
                if (got > 0) {
                    received.append(chunk, static_cast<std::size_t>(got));
                    pending.append(chunk, static_cast<std::size_t>(got));
                }
            }
            // The four commands of a session (C, S6, O, C) are answered;
            // an echo of an answer is no command.
            for (std::size_t end; commands < 4 && (end = pending.find('\r')) != std::string::npos;
                 pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                ++commands;
                if (line == "O")
                    open = true;
                if (line == "C" && open) {
                    open = false;
                    std::this_thread::sleep_for(30ms); // late, as a busy adapter is
                }
                [[maybe_unused]] const ssize_t ignored = write(terminal.master(), "\r", 1);
            }
            if (open && GetParam().sendsFramesUntilClosed)
                [[maybe_unused]] const ssize_t ignored = write(terminal.master(), "t1230\r", 6);
        }
    });
    const int32_t found = FindOmbrixCard(kSlot, terminal.name().c_str(), kRate);
    std::this_thread::sleep_for(50ms);
    Close(kSlot);
    std::this_thread::sleep_for(300ms); // what an echo would take to come back, many times over
    stop = true;
    adapter.join();
    received += terminal.received();
    EXPECT_EQ(found, VESK32_OK);
    EXPECT_EQ(received.substr(0, 64), "C\rS6\rO\rC\r");
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterOnAnEchoingTerminal,
                         testing::Values(EchoCase{"AnswersLate", false}, EchoCase{"SendsFramesUntilClosed", true}),
                         [](const testing::TestParamInfo<EchoCase> &info) { return info.param.name; });

} // namespace
