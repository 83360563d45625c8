// What serve keeps for a host that reads slowly, and how often it tells
// of one source: the bound on memory and on lines.
#include "host_output.h"
#include "once_a_minute.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vesk32cli::HostOutput;
using vesk32cli::OnceAMinute;

constexpr OnceAMinute::Noun kConnections{"connection", "connections"};

class SocketPair : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        const int small = 4096;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    void TearDown() override
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Reads everything that is there on the far side.
    std::size_t drain()
    {
        std::size_t total = 0;
        char bytes[65536];
        for (ssize_t got; (got = recv(fds_[1], bytes, sizeof bytes, MSG_DONTWAIT)) > 0;)
            total += static_cast<std::size_t>(got);
        return total;
    }
    int fds_[2] = {-1, -1};
};

// The bound counts the memory held, not the bytes: a host never holds more,
// and what it held is given back once it has read it.
TEST_F(SocketPair, AHostNeverHoldsMoreThanTheBoundAndGivesItBackOnceItReads)
{
    constexpr std::size_t kBound = 256 << 10;
    HostOutput output(kBound);
    const std::string line = "t12380102030405060708\r";
    std::size_t written = 0;
    HostOutput::Result result = HostOutput::Result::Ok;
    while ((result = output.write(fds_[0], line)) == HostOutput::Result::Ok) {
        written += line.size();
        ASSERT_LE(output.held(), kBound);
    }
    EXPECT_EQ(result, HostOutput::Result::Full);
    EXPECT_GT(output.held(), kBound - HostOutput::kBlockBytes);
    EXPECT_EQ(output.pendingLines() * line.size(), output.pending());

    std::size_t read = 0;
    while (output.waiting()) {
        read += drain();
        ASSERT_EQ(output.flush(fds_[0]), HostOutput::Result::Ok);
    }
    read += drain();
    EXPECT_EQ(read, written);
    EXPECT_EQ(output.held(), 0u);
    EXPECT_EQ(output.write(fds_[0], line), HostOutput::Result::Ok);
    EXPECT_EQ(output.held(), 0u) << "sent straight on, nothing kept";
}

TEST_F(SocketPair, AClosedPeerIsAFailure)
{
    HostOutput output(1 << 20);
    close(fds_[1]);
    fds_[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(output.write(fds_[0], "t1230\r"), HostOutput::Result::Failed);
}

TEST(OnceAMinute, TellsTheFirstOfASourceAndCountsTheRestOfItsMinute)
{
    using std::chrono::seconds;
    OnceAMinute told;
    const auto start = OnceAMinute::Clock::now();
    EXPECT_TRUE(told.note("refused 10.2.2.2", kConnections, start));
    EXPECT_TRUE(told.note("refused 10.4.4.4", kConnections, start)) << "another source is told on its own";
    EXPECT_EQ(told.nextDue(), start + seconds(60));
    EXPECT_TRUE(told.due(start + seconds(60)).empty()) << "nothing counted, nothing to tell";
    EXPECT_FALSE(told.nextDue()) << "both forgotten";
    EXPECT_TRUE(told.note("refused 10.2.2.2", kConnections, start));
    for (int i = 1; i < 300; ++i)
        EXPECT_FALSE(told.note("refused 10.2.2.2", kConnections, start + seconds(i % 59)));
    EXPECT_EQ(told.nextDue(), start + seconds(60));
    EXPECT_TRUE(told.due(start + seconds(59)).empty());
    EXPECT_EQ(told.due(start + seconds(60)),
              std::vector<std::string>{"refused 10.2.2.2: 300 connections in the last minute"});
    // Still going: one line a minute, never one in full.
    EXPECT_FALSE(told.note("refused 10.2.2.2", kConnections, start + seconds(61)));
    EXPECT_EQ(told.due(start + seconds(120)),
              std::vector<std::string>{"refused 10.2.2.2: 1 connection in the last minute"});
    // A quiet minute, and the source is told in full again.
    EXPECT_TRUE(told.due(start + seconds(180)).empty());
    EXPECT_TRUE(told.note("refused 10.2.2.2", kConnections, start + seconds(181)));
}

// An overrun that lost 300 frames counts 300, the one told in full too.
TEST(OnceAMinute, EventsThatCountSeveralAddUp)
{
    OnceAMinute told;
    const auto start = OnceAMinute::Clock::now();
    const OnceAMinute::Noun frames{"frame lost", "frames lost"};
    EXPECT_TRUE(told.note("can0: overrun", frames, start, 300));
    EXPECT_FALSE(told.note("can0: overrun", frames, start, 20));
    EXPECT_EQ(told.due(start + OnceAMinute::kMinute),
              std::vector<std::string>{"can0: overrun: 320 frames lost in the last minute"});
}

TEST(OnceAMinute, SourcesPastTheMostRememberedAreCountedTogether)
{
    OnceAMinute told;
    const auto start = OnceAMinute::Clock::now();
    for (std::size_t i = 0; i < OnceAMinute::kMostSources; ++i)
        EXPECT_TRUE(told.note("refused host " + std::to_string(i), kConnections, start));
    EXPECT_FALSE(told.note("refused one more", kConnections, start));
    EXPECT_FALSE(told.note("refused yet another", kConnections, start));
    EXPECT_EQ(told.due(start + OnceAMinute::kMinute),
              std::vector<std::string>{"other sources: 2 connections in the last minute"});
}

} // namespace
