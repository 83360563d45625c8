// The library over real transports, against vesk32-sim: TCP as a network
// gateway offers it and a pseudo-terminal as a USB serial adapter does.
#include "loopback.h"
#include "message.h"
#include "private_network.h"
#include "read_within.h"
#include "simulator_fixture.h"
#include "simulator_process.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loss takes its transport as a test parameter, so the body below runs once over TCP and once over
// a pseudo-terminal.
class Loss : public WithSimulator, public testing::WithParamInterface<Transport> {};

TEST_P(Loss, SimulatorKilledGivesConnectionLostAndANewFindReconnects)
{
    ASSERT_EQ(open(0, GetParam()), VESK32_OK);
    simulator_.kill();
    TModuleMessage record{};
    EXPECT_EQ(readWithin(0, record), VESK32_ERR_CONNECTION_LOST);
    // The read above has already met the loss. The write must give the same code, because the slot
    // stays lost until a new Find.
    EXPECT_EQ(WriteMsg(0, &record), VESK32_ERR_CONNECTION_LOST);

    SimulatorProcess second({"--pty"});
    ASSERT_TRUE(second.started());
    // Slot 0 is found again without a Close first: a Find on a lost slot has to replace the dead
    // device by itself.
    ASSERT_EQ(find(0, GetParam(), second), VESK32_OK);
    const TModuleMessage message = makeMessage(0x5, {5});
    ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    EXPECT_EQ(readWithin(0, record), VESK32_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, Loss, testing::Values(Transport::Tcp, Transport::PseudoTerminal),
                         transportName);

// Counts a folder's entries. For /proc/self/fd the iterator's own open descriptor is counted too,
// but it is there in each count, so comparing two results still holds.
std::size_t entriesIn(const char *folder)
{
    const auto entries = std::filesystem::directory_iterator(folder);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST_F(WithSimulator, ClosingEverySlotLeavesNoDescriptorOrThreadBehind)
{
    // A serial adapter is held by one slot at a time: slot 3 gets its own.
    const SimulatorProcess second({"--pty"});
    ASSERT_TRUE(second.started());
    // Taken once both simulators run, so that whatever their start left open here belongs to the
    // baseline and is not mistaken for a leak.
    const std::size_t descriptors = entriesIn("/proc/self/fd"), threads = entriesIn("/proc/self/task");
    for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot) {
        // Even slots use TCP, odd ones a terminal: slot 1 takes the terminal of simulator_ and
        // slot 3 that of second. A further odd slot, such as 5, would clash with slot 1.
        const Transport transport = slot % 2 ? Transport::PseudoTerminal : Transport::Tcp;
        ASSERT_EQ(find(slot, transport, slot == 3 ? second : simulator_), VESK32_OK);
    }
    ASSERT_EQ(find(0, Transport::Tcp, second), VESK32_OK) << "a new Find replaces the old device";
    ASSERT_EQ(open(2, Transport::PseudoTerminal), VESK32_ERR_BUSY) << "slot 1 holds that adapter";
    // Slot 2 must close with OK as well, although its last Find was refused.
    for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot)
        ASSERT_EQ(Close(slot), VESK32_OK);
    // A gateway's connection ends after Close, on a thread of the library's
    // own, once the gateway has ended it too or about a second has passed.
    const auto settled = [&] {
        return entriesIn("/proc/self/fd") == descriptors && entriesIn("/proc/self/task") == threads;
    };
    // Polls every 10 ms and stops as soon as both counts match. After 3 s it gives up, and the
    // checks below then report the numbers that differ.
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         !settled() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

// The tool must not appear to hang on an address that does not answer.
class NotFound : public ClosesEverySlot {};

TEST_F(NotFound, ClosedPort)
{
    EXPECT_EQ(FindSocket(0, "127.0.0.1", closedLoopbackPort()), VESK32_ERR_NOT_FOUND);
}

// The kernel's list ends with an entry whose index is 0. Names are copied before the list is
// freed. A failed call gives an empty result, which the caller's comparison with "lo" rejects.
std::vector<std::string> networkInterfaces()
{
    std::vector<std::string> names;
    if (struct if_nameindex *list = if_nameindex()) {
        for (const struct if_nameindex *entry = list; entry->if_index != 0; ++entry)
            names.emplace_back(entry->if_name);
        if_freenameindex(list);
    }
    return names;
}

// Never asks the machine's name server: the test runs in a private network.
TEST_F(NotFound, UnknownHostName)
{
    // The body has two roles: with this variable set it does the look-up, otherwise it starts the
    // run that does.
    if (std::getenv(kInPrivateNetwork)) {
        ASSERT_EQ(networkInterfaces(), std::vector<std::string>{"lo"});
        EXPECT_EQ(FindSocket(0, "no-such-host.invalid", 3000), VESK32_ERR_NOT_FOUND); // in the namespace
        return;
    }
    std::string why;
    const std::optional<int> status = rerunInPrivateNetwork(why);
    // Without a status the private run could not be made, so the test skips; a run that failed
    // gives a status other than 0 and fails it.
    if (!status)
        GTEST_SKIP() << "no private network namespace for a name look-up (" << why << ")";
    EXPECT_EQ(*status, 0) << "the run in a private network failed; its output is above";
}

TEST_F(NotFound, ListenerThatNeverAnswersWithinTheBound)
{
    const int fd = boundLoopbackSocket(SOCK_STREAM);
    const uint16_t port = localPort(fd);
    ASSERT_EQ(listen(fd, 1), 0); // connections complete, nobody ever answers
    const auto start = Clock::now();
    EXPECT_EQ(FindSocket(0, "127.0.0.1", port), VESK32_ERR_NOT_FOUND);
    // Connecting succeeds, so the limit covers the wait for an answer as well.
    EXPECT_LT(Clock::now() - start, 2500ms);
    close(fd);
}

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
struct NameCase {
    const char *label;
    const char *name;
    int32_t expected;
};

class SerialName : public NotFound, public testing::WithParamInterface<NameCase> {};

TEST_P(SerialName, OnlyNamesBelowDevAreOpened)
{
    EXPECT_EQ(FindOmbrixCard(0, GetParam().name, 500), GetParam().expected) << GetParam().name;
}

// INVALID_ARGUMENT marks names refused by their form, NOT_FOUND those that passed and then failed
// to open as an adapter. "a/../b" is refused because one whole component is "..", while in
// "tty..USB0" the dots are only part of a name. The overlong name has 22 characters.
INSTANTIATE_TEST_SUITE_P(Names, SerialName, testing::Values(
    NameCase{"ParentFirst", "../etc/passwd", VESK32_ERR_INVALID_ARGUMENT},
    NameCase{"Absolute", "/dev/tty", VESK32_ERR_INVALID_ARGUMENT},
    NameCase{"Empty", "", VESK32_ERR_INVALID_ARGUMENT},
    NameCase{"ParentInside", "a/../b", VESK32_ERR_INVALID_ARGUMENT},
    NameCase{"ParentLast", "pts/..", VESK32_ERR_INVALID_ARGUMENT},
    NameCase{"Over20Characters", "ttyUSB0123456789012345", VESK32_ERR_INVALID_ARGUMENT},
    NameCase{"Missing", "QDR7wm5t", VESK32_ERR_NOT_FOUND},
    NameCase{"NotATerminal", "null", VESK32_ERR_NOT_FOUND},
    NameCase{"Folder", "pts", VESK32_ERR_NOT_FOUND},
    NameCase{"DotsInsideAName", "tty..USB0", VESK32_ERR_NOT_FOUND}),
    [](const testing::TestParamInfo<NameCase> &info) { return info.param.label; });

// The code tells the order of the checks: were the device tried first, a machine without ttyACM0
// could give NOT_FOUND for the rate of 750.
TEST_F(NotFound, BadSettingsAreRefusedBeforeAnythingIsOpened)
{
    EXPECT_EQ(FindOmbrixCard(0, "ttyACM0", 750), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(FindSocket(0, "", 3000), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(FindSocket(0, "host.name.longer.than.20", 3000), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(FindSocket(0, "127.0.0.1", 0), VESK32_ERR_INVALID_ARGUMENT);
}

} // namespace
