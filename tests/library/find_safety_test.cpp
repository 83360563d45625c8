// The Find entry points against a careless caller: names at the length
// limit, the caller's own terminal given as an adapter, one adapter asked
// for twice, and the terminal's settings after a session.
#include "loopback.h"
#include "message.h"
#include "read_within.h"
#include "simulator_fixture.h"
#include "simulator_process.h"
#include "slcan_peer.h"
#include "test_terminal.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

enum class Entry { Serial, Socket };

struct LimitCase {
    const char *label;
    Entry entry;
    const char *name;
    int32_t expected;
};

void PrintTo(const LimitCase &c, std::ostream *out)
{
    *out << c.label;
}

class NameLimit : public WithSimulator, public testing::WithParamInterface<LimitCase> {};

// Twenty characters is the most a caller may pass; the twenty-first is
// refused before anything is looked up or opened.
TEST_P(NameLimit, TwentyCharactersPassAndTwentyOneAreRefused)
{
    const LimitCase &c = GetParam();
    EXPECT_EQ(c.entry == Entry::Socket ? findSocket(0, c.name) : FindOmbrixCard(0, c.name, 500), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Names, NameLimit, testing::Values(
    // Numeric addresses of the simulator's 127.0.0.1: no name server involved.
    LimitCase{"HostOfTwenty", Entry::Socket, "127.0000000.0000.001", VESK32_OK},
    LimitCase{"HostOfTwentyOne", Entry::Socket, "127.00000000.0000.001", VESK32_ERR_INVALID_ARGUMENT},
    LimitCase{"DeviceOfTwenty", Entry::Serial, "pts/0123456789012345", VESK32_ERR_NOT_FOUND},
    LimitCase{"DeviceOfTwentyOne", Entry::Serial, "pts/01234567890123456", VESK32_ERR_INVALID_ARGUMENT}),
    [](const testing::TestParamInfo<LimitCase> &info) { return info.param.label; });

// How the terminal reaches the calling process.
struct Route {
    const char *label;
    bool controlling;          // the process's controlling terminal
    bool onStandardDescriptors; // fds 0, 1 and 2
    std::vector<std::string> aliases; // names below /dev that lead to it this way
};

void PrintTo(const Route &route, std::ostream *out)
{
    *out << route.label;
}

// Runs FindOmbrixCard on each name in a child process whose own terminal is
// the given one, and gives back the codes it returned, in order.
std::vector<int32_t> findAsTheTerminalsOwner(const TestTerminal &terminal, const Route &route,
                                             const std::vector<std::string> &names)
{
    int results[2];
    if (pipe2(results, O_CLOEXEC) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe set-up before the library is called; the
        // child writes nothing of its own on the terminal.
        setsid();
        const int own = open(terminal.path().c_str(), O_RDWR | O_NOCTTY);
        if (own < 0 || (route.controlling && ioctl(own, TIOCSCTTY, 0) != 0))
            _exit(2);
        const int standard = route.onStandardDescriptors ? own : open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            dup2(standard, fd);
        for (const std::string &name : names) {
            const int32_t result = FindOmbrixCard(0, name.c_str(), 500);
            if (write(results[1], &result, sizeof result) != sizeof result)
                _exit(3);
        }
        _exit(0);
    }
    close(results[1]);
    std::vector<int32_t> codes;
    int32_t code;
    while (read(results[0], &code, sizeof code) == sizeof code)
        codes.push_back(code);
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return codes;
}

int waitingInput(const TestTerminal &terminal)
{
    int waiting = -1;
    ioctl(terminal.follower(), FIONREAD, &waiting);
    return waiting;
}

class CallersTerminal : public testing::TestWithParam<Route> {};

// The library must not write its commands into the operator's own terminal,
// flush what was typed there, or leave it raw.
TEST_P(CallersTerminal, IsRefusedUnderEveryNameAndLeftAsItWas)
{
    const TestTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    ASSERT_TRUE(terminal.makeCooked());
    // Typed and waiting to be read: not the library's to flush.
    ASSERT_EQ(write(terminal.master(), "typed\n", 6), 6);
    for (int tries = 0; tries < 1000 && waitingInput(terminal) != 6; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waitingInput(terminal), 6);
    terminal.received(); // its echo
    const std::string before = terminal.settings();
    std::vector<std::string> names = GetParam().aliases;
    names.push_back(terminal.name()); // its real name too
    const std::vector<int32_t> codes = findAsTheTerminalsOwner(terminal, GetParam(), names);
    ASSERT_EQ(codes.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(codes[i], VESK32_ERR_ACCESS_DENIED) << names[i];
    EXPECT_EQ(terminal.received(), "");
    EXPECT_EQ(terminal.settings(), before);
    EXPECT_EQ(waitingInput(terminal), 6) << "typed input was flushed";
}

INSTANTIATE_TEST_SUITE_P(Routes, CallersTerminal, testing::Values(
    Route{"ControllingAndStandard", true, true, {"tty", "stdin", "stdout", "stderr", "fd/0", "fd/1", "fd/2"}},
    Route{"ControllingOnly", true, false, {"tty"}},
    Route{"StandardOnly", false, true, {"stdin", "fd/0"}}),
    [](const testing::TestParamInfo<Route> &info) { return info.param.label; });

class AdapterOnATerminal : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(terminal_.ready());
        ASSERT_TRUE(terminal_.makeCooked());
        before_ = terminal_.settings();
    }
    void TearDown() override
    {
        Close(0);
        Close(1);
    }

    TestTerminal terminal_;
    std::string before_;
};

// One adapter on two slots would give every frame to one of them and none
// to the other, so the second is told the adapter is busy.
TEST_F(AdapterOnATerminal, IsHeldByOneSlotAtATime)
{
    const fake::Peer adapter(terminal_, {});
    ASSERT_EQ(FindOmbrixCard(0, terminal_.name().c_str(), 500), VESK32_OK);
    EXPECT_EQ(FindOmbrixCard(1, terminal_.name().c_str(), 500), VESK32_ERR_BUSY);
    EXPECT_EQ(FindOmbrixCard(0, terminal_.name().c_str(), 500), VESK32_OK)
        << "a slot gives up its own adapter before it looks again";
    EXPECT_EQ(FindOmbrixCard(1, terminal_.name().c_str(), 500), VESK32_ERR_BUSY);
    ASSERT_EQ(Close(0), VESK32_OK);
    EXPECT_EQ(FindOmbrixCard(1, terminal_.name().c_str(), 500), VESK32_OK) << "Close lets the adapter go";
    ASSERT_EQ(Close(1), VESK32_OK);
    EXPECT_EQ(terminal_.settings(), before_);
}

TEST_F(AdapterOnATerminal, GetsItsSettingsBackWhenItDoesNotAnswer)
{
    EXPECT_EQ(FindOmbrixCard(0, terminal_.name().c_str(), 500), VESK32_ERR_NOT_FOUND);
    EXPECT_EQ(terminal_.settings(), before_);
}

TEST_F(AdapterOnATerminal, GetsItsSettingsBackOnClose)
{
    {
        const fake::Peer adapter(terminal_, {});
        ASSERT_EQ(FindOmbrixCard(0, terminal_.name().c_str(), 500), VESK32_OK);
        EXPECT_NE(terminal_.settings(), before_);
        EXPECT_EQ(Close(0), VESK32_OK);
    }
    EXPECT_EQ(terminal_.settings(), before_);
}

struct RateCase {
    int32_t kbit;
    std::string command; // what the adapter must be sent for it
};

void PrintTo(const RateCase &c, std::ostream *out)
{
    *out << c.kbit << " kbit/s";
}

class AdapterRate : public ClosesEverySlot, public testing::WithParamInterface<RateCase> {};

// slcan's own numbering of the rates, as every adapter reads it.
TEST_P(AdapterRate, ReachesTheAdapterAsItsSlcanCommand)
{
    const fake::Peer adapter(fake::Peer::Kind::PseudoTerminal);
    ASSERT_TRUE(adapter.ready());
    ASSERT_EQ(FindOmbrixCard(0, adapter.terminalName().c_str(), GetParam().kbit), VESK32_OK);
    EXPECT_EQ(adapter.received(), "C\r" + GetParam().command + "O\r");
}

INSTANTIATE_TEST_SUITE_P(Rates, AdapterRate, testing::Values(
    RateCase{10, "S0\r"}, RateCase{20, "S1\r"}, RateCase{50, "S2\r"}, RateCase{100, "S3\r"}, RateCase{125, "S4\r"},
    RateCase{250, "S5\r"}, RateCase{500, "S6\r"}, RateCase{800, "S7\r"}, RateCase{1000, "S8\r"}),
    [](const testing::TestParamInfo<RateCase> &info) { return "Kbit" + std::to_string(info.param.kbit); });

class OtherRate : public ClosesEverySlot {};

// A rate no adapter has is refused before the adapter hears anything.
TEST_F(OtherRate, IsRefusedWithoutAWordToTheAdapter)
{
    const fake::Peer adapter(fake::Peer::Kind::PseudoTerminal);
    ASSERT_TRUE(adapter.ready());
    for (const int32_t kbit : {0, 9, 83, 501, 750, 1001, -500}) {
        EXPECT_EQ(FindOmbrixCard(0, adapter.terminalName().c_str(), kbit), VESK32_ERR_INVALID_ARGUMENT) << kbit;
        EXPECT_EQ(FindISACard(0, 0x200, kbit), VESK32_ERR_INVALID_ARGUMENT) << kbit;
    }
    EXPECT_EQ(adapter.received(), "");
}

} // namespace
