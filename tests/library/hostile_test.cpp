// The library through its C entry points against peers that misbehave on
// purpose: one that floods, one that stops reading, one that answers late,
// one that is slow; and a program that exits with its slots still open.
#include "slcan_peer.h"
#include "message.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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
    std::printf("a write %d frames into the stall gave %d after %.3f s\n", sent, result,
                std::chrono::duration<double>(stalledCall).count());
    ASSERT_NE(result, VESK32_OK) << "a peer that takes nothing cannot have received " << sent << " frames";
    ASSERT_TRUE(result == VESK32_ERR_DEVICE || result == VESK32_ERR_CONNECTION_LOST) << result;
    EXPECT_LT(stalledCall, 3500ms);

    peer.resumeReading();
    const TModuleMessage marker = makeMessage(0x7AB, {1, 2, 3, 4, 5, 6, 7, 8});
    const int32_t next = WriteMsg(kSlot, &marker);
    const std::string bytes = settledBytes(peer).substr(dialogue);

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
        EXPECT_EQ(bytes.substr(bytes.size() - 22), "t7AB80102030405060708\r");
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

TEST(LateAdapter, FindCloseCyclesNeverTakeAStaleAnswer)
{
    Peer peer(Peer::Kind::PseudoTerminal, {.answerDelay = 30ms});
    ASSERT_TRUE(peer.ready());
    std::map<int32_t, int> failures;
    const int cycles = findCloseCycles();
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
    EXPECT_TRUE(failures.empty()) << failures.size() << " kinds of failure in " << cycles
                                  << " cycles, first: " << failures.begin()->first << " x" << failures.begin()->second;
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
    RecordProperty("seconds", std::to_string(took));
    std::printf("Find against a peer answering after 0.9 s: %d after %.3f s\n", result, took);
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
    std::string program = VESK32_EXIT_CHILD, mode = GetParam(), library = VESK32_LIBRARY,
                port = std::to_string(gateway.port());
    char *argv[] = {program.data(), mode.data(), library.data(), port.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(settledBytes(gateway), "C\rO\rC\r");
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWithOpenSlots, testing::Values("exit", "dlclose"),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param == "exit" ? "Exit" : "Dlclose"; });

} // namespace
