// vesk32-sim as hosts see it through the library: its modules, the bus
// it shares between TCP and serial hosts, hosts that crowd it or vanish,
// and its stop.
#include "loopback.h"
#include "message.h"
#include "read_within.h"
#include "simulator_fixture.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Modules : public WithSimulator, public testing::WithParamInterface<Transport> {};

TEST_P(Modules, EchoEveryFrameForm)
{
    ASSERT_EQ(open(0, GetParam()), VESK32_OK);
    const TModuleMessage sent[] = {makeMessage(0x000, {}), makeMessage(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}),
                                   makeMessage(0x800, {0xAB}), makeMessage(0xFFFF, {0, 0xFF})};
    for (const TModuleMessage &message : sent)
        ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    for (const TModuleMessage &expected : sent) {
        TModuleMessage received{};
        ASSERT_EQ(readWithin(0, received), VESK32_OK);
        EXPECT_EQ(received, expected);
    }
}

TEST_P(Modules, AnswerRemoteRequestsWithTheRequestedLength)
{
    ASSERT_EQ(open(0, GetParam()), VESK32_OK);
    for (const TModuleMessage &request : {makeRemoteRequest(0x321, 4), makeRemoteRequest(0xABCD, 8)}) {
        ASSERT_EQ(WriteMsg(0, &request), VESK32_OK);
        TModuleMessage answer{};
        ASSERT_EQ(readWithin(0, answer), VESK32_OK);
        const auto expected = request.Count == 4 ? makeMessage(0x321, {0x00, 0x11, 0x22, 0x33})
                                                 : makeMessage(0xABCD, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
        EXPECT_EQ(answer, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Modules, testing::Values(Transport::Tcp, Transport::PseudoTerminal),
                         transportName);

class SharedBus : public WithSimulator {
protected:
    SharedBus() : WithSimulator({"--pty", "--no-modules"}) {}
};

TEST_F(SharedBus, FramesPassBetweenTcpAndSerialHostsButNotBackToTheSender)
{
    ASSERT_EQ(open(0, Transport::Tcp), VESK32_OK);
    ASSERT_EQ(open(1, Transport::PseudoTerminal), VESK32_OK);
    const TModuleMessage there = makeMessage(0x100, {1}), back = makeRemoteRequest(0x9000, 2);
    ASSERT_EQ(WriteMsg(0, &there), VESK32_OK);
    ASSERT_EQ(WriteMsg(1, &back), VESK32_OK);
    TModuleMessage received{};
    ASSERT_EQ(readWithin(1, received), VESK32_OK);
    EXPECT_EQ(received, there);
    ASSERT_EQ(readWithin(0, received), VESK32_OK);
    EXPECT_EQ(received, back);
    EXPECT_EQ(ReadMsg(0, &received), VESK32_ERR_NO_MESSAGE);
    EXPECT_EQ(ReadMsg(1, &received), VESK32_ERR_NO_MESSAGE);
}

TEST_F(SharedBus, ReopenedSerialHostFindsNoFrameFromWhileItWasClosed)
{
    ASSERT_EQ(open(0, Transport::Tcp), VESK32_OK);
    ASSERT_EQ(open(1, Transport::PseudoTerminal), VESK32_OK);
    ASSERT_EQ(open(2, Transport::Tcp), VESK32_OK);
    ASSERT_EQ(Close(1), VESK32_OK);
    const TModuleMessage message = makeMessage(0x42, {4, 2});
    ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    TModuleMessage received{};
    ASSERT_EQ(readWithin(2, received), VESK32_OK);
    // The serial host reopens and must not find the frame sent while it was away.
    ASSERT_EQ(open(1, Transport::PseudoTerminal), VESK32_OK);
    EXPECT_EQ(ReadMsg(1, &received), VESK32_ERR_NO_MESSAGE);
}

// A host that vanishes mid-line, for the simulator to survive.
void connectSendAndVanish(uint16_t port, const std::string &bytes)
{
    const int fd = connectToLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class Stop : public WithSimulator, public testing::WithParamInterface<int> {};

// Exit status 0 also means a sanitized simulator found nothing wrong.
TEST_P(Stop, SurvivesVanishingHostsAndStopsCleanlyOnSignal)
{
    ASSERT_EQ(open(0, Transport::Tcp), VESK32_OK);
    ASSERT_EQ(open(1, Transport::PseudoTerminal), VESK32_OK);
    connectSendAndVanish(simulator_.port(), "C\rO\rt12");
    connectSendAndVanish(simulator_.port(), std::string(10000, 'x'));
    const TModuleMessage message = makeMessage(0x77, {7});
    ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    TModuleMessage received{};
    ASSERT_EQ(readWithin(1, received), VESK32_OK);
    EXPECT_EQ(received, message);

    const int status = simulator_.terminate(GetParam());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) { return info.param == SIGTERM ? "Term" : "Int"; });

// Sends on one slot and expects the frame on each of the others given.
void expectDelivered(int32_t from, std::initializer_list<int32_t> receivers)
{
    const TModuleMessage sent = makeMessage(0x123, {static_cast<uint8_t>(from)});
    ASSERT_EQ(WriteMsg(from, &sent), VESK32_OK);
    for (const int32_t to : receivers) {
        TModuleMessage received{};
        ASSERT_EQ(readWithin(to, received), VESK32_OK) << "slot " << to;
        EXPECT_EQ(received, sent) << "slot " << to;
    }
}

struct CrowdCase {
    const char *label;
    std::string sent; // what each connection of the crowd says before it falls silent
};

void PrintTo(const CrowdCase &c, std::ostream *out)
{
    *out << c.label;
}

class Crowd : public WithSimulator, public testing::WithParamInterface<CrowdCase> {
protected:
    Crowd() : WithSimulator({"--pty", "--no-modules"}) {}
};

// More idle connections than the simulator keeps hosts for: a new host must
// still get in, and a host with an open channel keeps sharing the bus.
TEST_P(Crowd, IdleConnectionsNeverLockANewHostOut)
{
    ASSERT_EQ(findSocket(0), VESK32_OK);
    std::vector<int> crowd;
    for (int i = 0; i < 80; ++i) {
        crowd.push_back(connectToLoopback(simulator_.port()));
        ASSERT_GE(crowd.back(), 0);
        send(crowd.back(), GetParam().sent.data(), GetParam().sent.size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(findSocket(1), VESK32_OK);
    EXPECT_EQ(findSerial(2), VESK32_OK) << "the pseudo-terminal host is never the one to go";
    if (GetParam().sent.empty())
        expectDelivered(1, {2, 0});
    else
        expectDelivered(1, {2});
    for (const int fd : crowd)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Crowds, Crowd, testing::Values(
    CrowdCase{"Silent", ""},
    CrowdCase{"WithOpenChannels", "O\r"}),
    [](const testing::TestParamInfo<CrowdCase> &info) { return info.param.label; });

} // namespace
