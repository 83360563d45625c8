// ReadMsgWait over every transport, through the C entry points: how long it
// waits, what ends a wait, what other threads may do meanwhile, and the
// receive time it hands out. Kernel CAN interfaces exist only inside the
// user-mode kernel (VESK32_IN_UML); elsewhere those cases skip.
//
// Timing bounds. The bounds (±20 ms for a timeout, 5 ms from an
// arrival, 2 ms for a receive time) hold for the mechanism, but a busy
// 2-core machine can keep any one thread off a processor for longer. So a
// bound is met by the best of three attempts (a hiccup spoils one attempt,
// not three in a row), and a wait that must never poll is judged by how
// often its thread went to sleep, which no load changes. "At once" (a Close
// ending a 10 s wait) is given 250 ms: the fault it catches takes 10 s.
#include "message.h"
#include "slcan_peer.h"
#include "slot_fixture.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <linux/can.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSlot = 0;
constexpr int kAttempts = 3;
constexpr auto kAtOnce = 250ms;

uint64_t realtimeNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A bus the slot under test reads, and a way to put a frame on it.
class Bus {
public:
    virtual ~Bus() = default;
    // Opens kSlot on the bus.
    virtual int32_t open() = 0;
    virtual void send(uint16_t id) = 0;
};

// Another card on the simulated bus writes.
class CardBus final : public Bus {
public:
    int32_t open() override
    {
        const int32_t sender = FindISACard(kSender, 0x220, 500);
        return sender != VESK32_OK ? sender : FindISACard(kSlot, 0x200, 500);
    }
    void send(uint16_t id) override
    {
        const TModuleMessage message = makeMessage(id, {1, 2});
        ASSERT_EQ(WriteMsg(kSender, &message), VESK32_OK);
    }

private:
    static constexpr int32_t kSender = 3;
};

// The tests' slcan peer sends the frame's line: over TCP or a terminal.
class PeerBus final : public Bus {
public:
    explicit PeerBus(fake::Peer::Kind kind) : kind_(kind), peer_(kind) {}
    int32_t open() override
    {
        if (!peer_.ready())
            return VESK32_ERR_DEVICE;
        if (kind_ == fake::Peer::Kind::Tcp)
            return FindSocket(kSlot, "127.0.0.1", peer_.port());
        return FindOmbrixCard(kSlot, peer_.terminalName().c_str(), 500);
    }
    void send(uint16_t id) override
    {
        char line[16];
        std::snprintf(line, sizeof line, "t%03X20102\r", static_cast<unsigned>(id));
        peer_.send(line);
    }

private:
    fake::Peer::Kind kind_;
    fake::Peer peer_;
};

// A raw CAN socket on a vcan interface of its own, inside the user-mode
// kernel.
class CanBus final : public Bus {
public:
    CanBus()
    {
        if (!std::getenv("VESK32_IN_UML"))
            return;
        std::system("ip link add dev vwait0 type vcan 2>/dev/null; ip link set vwait0 up");
        fd_ = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(if_nametoindex("vwait0"));
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~CanBus() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int32_t open() override { return fd_ < 0 ? VESK32_ERR_NOT_FOUND : FindOmbrixCard(kSlot, "vwait0", 500); }
    void send(uint16_t id) override
    {
        can_frame frame{};
        frame.can_id = id;
        frame.len = 2;
        frame.data[0] = 1;
        frame.data[1] = 2;
        ASSERT_EQ(::write(fd_, &frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    }

private:
    int fd_ = -1;
};

enum class Kind { Card, Gateway, Terminal, KernelCan };

std::unique_ptr<Bus> makeBus(Kind kind)
{
    switch (kind) {
    case Kind::Card: return std::make_unique<CardBus>();
    case Kind::Gateway: return std::make_unique<PeerBus>(fake::Peer::Kind::Tcp);
    case Kind::Terminal: return std::make_unique<PeerBus>(fake::Peer::Kind::PseudoTerminal);
    case Kind::KernelCan: return std::make_unique<CanBus>();
    }
    return nullptr;
}

std::string kindName(const testing::TestParamInfo<Kind> &info)
{
    switch (info.param) {
    case Kind::Card: return "SimulatedCard";
    case Kind::Gateway: return "TcpGateway";
    case Kind::Terminal: return "SerialTerminal";
    case Kind::KernelCan: return "KernelCan";
    }
    return "Unknown";
}

// Times the calling thread has gone to sleep of its own accord so far.
long sleepsOfThisThread()
{
    std::ifstream status("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// True when check() holds in one of kAttempts tries.
bool inOneOfThreeAttempts(const std::function<bool()> &check)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt)
        if (check())
            return true;
    return false;
}

class Wait : public ClosesEverySlot, public testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        bus = makeBus(GetParam());
        const int32_t opened = bus->open();
        if (GetParam() == Kind::KernelCan && opened == VESK32_ERR_NOT_FOUND)
            GTEST_SKIP() << "kernel CAN runs inside the user-mode kernel (uml.waits)";
        ASSERT_EQ(opened, VESK32_OK);
    }

    // Waits up to timeout in a thread of its own.
    std::future<int32_t> waitInBackground(std::chrono::milliseconds timeout, TModuleMessage &message,
                                          uint64_t &receivedNs)
    {
        return std::async(std::launch::async, [&message, &receivedNs, timeout] {
            return ReadMsgWait(kSlot, &message, static_cast<int32_t>(timeout.count()), &receivedNs);
        });
    }

    std::unique_ptr<Bus> bus;
};

TEST_P(Wait, NothingComingGivesNoMessageAfterTheTimeoutWithoutWakingMeanwhile)
{
    const auto timeout = 200ms;
    EXPECT_TRUE(inOneOfThreeAttempts([&] {
        TModuleMessage record = patternedRecord();
        uint64_t receivedNs = 7;
        const long sleepsBefore = sleepsOfThisThread();
        const auto start = Clock::now();
        const int32_t result = ReadMsgWait(kSlot, &record, static_cast<int32_t>(timeout.count()), &receivedNs);
        const auto took = Clock::now() - start;
        const long sleeps = sleepsOfThisThread() - sleepsBefore;
        EXPECT_EQ(result, VESK32_ERR_NO_MESSAGE);
        EXPECT_TRUE(sameBytes(record, patternedRecord())) << "the record is untouched";
        EXPECT_EQ(receivedNs, 7u) << "the time is untouched";
        EXPECT_GE(took, timeout) << "never before its time";
        // One sleep for the wait; a second only where a lock was contended.
        EXPECT_LE(sleeps, 2) << "a wait that polls sleeps again and again";
        return took <= timeout + 20ms;
    })) << "no attempt ended within 20 ms of its timeout";
}

TEST_P(Wait, AFrameArrivingMidWaitEndsItAtOnceWithItsReceiveTime)
{
    EXPECT_TRUE(inOneOfThreeAttempts([&] {
        TModuleMessage record{};
        uint64_t receivedNs = 0;
        auto waiting = waitInBackground(5s, record, receivedNs);
        std::this_thread::sleep_for(100ms);
        const uint64_t sentNs = realtimeNs();
        const auto sent = Clock::now();
        bus->send(0x123);
        EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
        const auto returned = Clock::now();
        const uint64_t returnedNs = realtimeNs();
        EXPECT_EQ(waiting.get(), VESK32_OK);
        EXPECT_EQ(record, makeMessage(0x123, {1, 2}));
        EXPECT_GE(receivedNs, sentNs) << "received before it was sent";
        EXPECT_LE(receivedNs, returnedNs) << "received after it was handed out";
        return returned - sent <= 5ms;
    })) << "no attempt returned within 5 ms of the frame's arrival";
}

TEST_P(Wait, CloseFromAnotherThreadEndsATenSecondWaitAtOnceWithNotOpen)
{
    TModuleMessage record = patternedRecord();
    uint64_t receivedNs = 0;
    auto waiting = waitInBackground(10s, record, receivedNs);
    std::this_thread::sleep_for(100ms);
    const auto closing = Clock::now();
    EXPECT_EQ(Close(kSlot), VESK32_OK);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the wait outlived the Close";
    EXPECT_LE(Clock::now() - closing, kAtOnce);
    EXPECT_EQ(waiting.get(), VESK32_ERR_NOT_OPEN);
    EXPECT_TRUE(sameBytes(record, patternedRecord()));
}

TEST_P(Wait, FindOfTheSlotEndsTheWaitWithNotOpenAndTheNewDeviceIsNotReadByIt)
{
    TModuleMessage record = patternedRecord();
    uint64_t receivedNs = 0;
    auto waiting = waitInBackground(10s, record, receivedNs);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FindISACard(kSlot, 0x240, 500), VESK32_OK);
    ASSERT_EQ(waiting.wait_for(kAtOnce), std::future_status::ready);
    EXPECT_EQ(waiting.get(), VESK32_ERR_NOT_OPEN);
}

TEST_P(Wait, AWriteFromAnotherThreadIsServedWhileTheSlotWaits)
{
    TModuleMessage record{};
    uint64_t receivedNs = 0;
    auto waiting = waitInBackground(10s, record, receivedNs);
    std::this_thread::sleep_for(100ms);
    const TModuleMessage message = makeMessage(0x321, {9});
    const auto writing = Clock::now();
    EXPECT_EQ(WriteMsg(kSlot, &message), VESK32_OK);
    EXPECT_LE(Clock::now() - writing, kAtOnce) << "the write waited for the read";
    if (GetParam() == Kind::Card) {
        // A card receives its own frames: the write ends the wait.
        ASSERT_EQ(waiting.wait_for(kAtOnce), std::future_status::ready);
        EXPECT_EQ(waiting.get(), VESK32_OK);
        EXPECT_EQ(record, makeMessage(0x321, {9}));
        return;
    }
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "the write ended the wait";
    Close(kSlot);
    EXPECT_EQ(waiting.get(), VESK32_ERR_NOT_OPEN);
}

struct TimeoutCase {
    int32_t timeoutMs;
    int32_t expected;
};

TEST_P(Wait, TimeoutsOutsideZeroToSixtySecondsAreRefusedAndZeroDoesNotWait)
{
    for (const TimeoutCase &check : {TimeoutCase{0, VESK32_ERR_NO_MESSAGE}, TimeoutCase{-1, VESK32_ERR_INVALID_ARGUMENT},
                                     TimeoutCase{60001, VESK32_ERR_INVALID_ARGUMENT},
                                     TimeoutCase{INT32_MIN, VESK32_ERR_INVALID_ARGUMENT}}) {
        TModuleMessage record = patternedRecord();
        const auto start = Clock::now();
        EXPECT_EQ(ReadMsgWait(kSlot, &record, check.timeoutMs, nullptr), check.expected) << check.timeoutMs;
        EXPECT_LE(Clock::now() - start, kAtOnce) << check.timeoutMs;
        EXPECT_TRUE(sameBytes(record, patternedRecord())) << check.timeoutMs;
    }
    // The longest wait is taken, and a frame already there ends it at once.
    bus->send(0x42);
    TModuleMessage record{};
    EXPECT_EQ(ReadMsgWait(kSlot, &record, VESK32_MAX_WAIT_MS, nullptr), VESK32_OK);
    EXPECT_EQ(record.ModuleID, 0x42);
}

// The sender writes at known moments; each frame's receive time lies after
// its moment, and (median, see the top) within 2 ms of it.
TEST_P(Wait, ReceiveTimesTrackTheMomentsTheFramesWereSent)
{
    constexpr int kFrames = 20;
    std::vector<uint64_t> sentNs(kFrames);
    std::vector<uint64_t> receivedNs(kFrames);
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_for(15ms);
            sentNs[i] = realtimeNs();
            bus->send(static_cast<uint16_t>(0x100 + i));
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        TModuleMessage record{};
        ASSERT_EQ(ReadMsgWait(kSlot, &record, 5000, &receivedNs[i]), VESK32_OK) << i;
        EXPECT_EQ(record.ModuleID, 0x100 + i);
    }
    sender.join();
    std::vector<uint64_t> late(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_GE(receivedNs[i], sentNs[i]) << "frame " << i << " received before it was sent";
        late[i] = receivedNs[i] - sentNs[i];
    }
    std::nth_element(late.begin(), late.begin() + kFrames / 2, late.end());
    EXPECT_LE(late[kFrames / 2], 2'000'000u) << "median lateness in ns";
}

TEST_P(Wait, SeveralWaitersOnTheSlotAreAllEndedByOneClose)
{
    std::vector<std::future<int32_t>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::async(std::launch::async, [] {
            TModuleMessage record{};
            return ReadMsgWait(kSlot, &record, 10000, nullptr);
        }));
    std::this_thread::sleep_for(100ms);
    Close(kSlot);
    for (auto &waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kAtOnce), std::future_status::ready);
        EXPECT_EQ(waiter.get(), VESK32_ERR_NOT_OPEN);
    }
}

// True when the descriptor is readable within the limit.
bool readableWithin(int fd, std::chrono::milliseconds limit)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// The read handle is the slot's readiness: readable while a read gives
// something, quiet once the reads have taken it, the same descriptor on
// every call, and gone with the slot.
TEST_P(Wait, TheReadHandleIsReadableExactlyWhileAReadGivesSomething)
{
    const int32_t handle = GetReadHandle(kSlot);
    ASSERT_GT(handle, STDERR_FILENO);
    EXPECT_EQ(GetReadHandle(kSlot), handle) << "the same descriptor on every call";
    EXPECT_FALSE(readableWithin(handle, 20ms)) << "nothing to read yet";
    bus->send(0x101);
    bus->send(0x102);
    TModuleMessage record{};
    for (const uint16_t id : {0x101, 0x102}) {
        ASSERT_TRUE(readableWithin(handle, 2000ms)) << std::hex << id;
        ASSERT_EQ(ReadMsg(kSlot, &record), VESK32_OK);
        EXPECT_EQ(record.ModuleID, id);
    }
    EXPECT_FALSE(readableWithin(handle, 50ms)) << "quiet once everything is read";
    EXPECT_EQ(ReadMsg(kSlot, &record), VESK32_ERR_NO_MESSAGE);
    Close(kSlot);
    EXPECT_EQ(GetReadHandle(kSlot), VESK32_ERR_NOT_OPEN);
    EXPECT_EQ(GetReadHandle(VESK32_SLOT_COUNT), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetReadHandle(-1), VESK32_ERR_INVALID_ARGUMENT);
}

TEST_P(Wait, WriteMsgWaitSendsAtOnceAndRefusesBadArguments)
{
    const TModuleMessage message = makeMessage(0x321, {7});
    EXPECT_EQ(WriteMsgWait(kSlot, &message, 0), VESK32_OK);
    EXPECT_EQ(WriteMsgWait(kSlot, &message, VESK32_MAX_WAIT_MS), VESK32_OK);
    EXPECT_EQ(WriteMsgWait(kSlot, &message, -1), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(WriteMsgWait(kSlot, &message, VESK32_MAX_WAIT_MS + 1), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(WriteMsgWait(kSlot, nullptr, 0), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(WriteMsgWait(VESK32_SLOT_COUNT, &message, 0), VESK32_ERR_INVALID_ARGUMENT);
    Close(kSlot);
    EXPECT_EQ(WriteMsgWait(kSlot, &message, 0), VESK32_ERR_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Transports, Wait,
                         testing::Values(Kind::Card, Kind::Gateway, Kind::Terminal, Kind::KernelCan), kindName);

// A gateway that sends a frame and hangs up while the slot waits: the
// frame comes first, then the loss, each at once.
TEST(WaitOnGateway, APeerThatHangsUpMidWaitGivesItsFrameThenConnectionLostAtOnce)
{
    fake::Peer peer(fake::Peer::Kind::Tcp);
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(FindSocket(kSlot, "127.0.0.1", peer.port()), VESK32_OK);
    TModuleMessage record{};
    auto waiting = std::async(std::launch::async, [&record] { return ReadMsgWait(kSlot, &record, 10000, nullptr); });
    std::this_thread::sleep_for(100ms);
    peer.send("t12310A\r");
    peer.dropConnection();
    ASSERT_EQ(waiting.wait_for(kAtOnce), std::future_status::ready);
    EXPECT_EQ(waiting.get(), VESK32_OK);
    EXPECT_EQ(record, makeMessage(0x123, {0x0A}));
    const auto start = Clock::now();
    EXPECT_EQ(ReadMsgWait(kSlot, &record, 10000, nullptr), VESK32_ERR_CONNECTION_LOST);
    EXPECT_LE(Clock::now() - start, kAtOnce);
    Close(kSlot);
}

// A gateway that stops reading: a write that may not wait gives TIMEOUT at
// once, one that may waits its time, and once the gateway reads again it
// gets exactly the frames reported taken, each whole (the start of one the
// connection took goes with its rest before the next).
TEST(WriteOnGateway, AGatewayThatStopsReadingGivesTimeoutAndGetsExactlyTheFramesTaken)
{
    fake::Peer peer(fake::Peer::Kind::Tcp);
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(FindSocket(kSlot, "127.0.0.1", peer.port()), VESK32_OK);
    ASSERT_TRUE(peer.waitForReceived([](const std::string &got) { return got == "C\rO\r"; }));
    peer.stopReading();
    const TModuleMessage message = makeMessage(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    int taken = 0;
    // Writes until a write is refused; its code. The connection's buffers
    // may still find room a while after they were full, so each kind of
    // write fills them anew.
    const auto fill = [&](const std::function<int32_t()> &write) {
        for (int32_t result = VESK32_OK; taken < 1'000'000;) {
            if ((result = write()) != VESK32_OK)
                return result;
            ++taken;
        }
        return VESK32_OK;
    };
    auto slowest = Clock::duration::zero();
    ASSERT_EQ(fill([&] {
                  const auto start = Clock::now();
                  const int32_t result = WriteMsgWait(kSlot, &message, 0);
                  slowest = std::max(slowest, Clock::now() - start);
                  return result;
              }),
              VESK32_ERR_TIMEOUT)
        << "after " << taken << " frames";
    EXPECT_LT(slowest, kAtOnce) << "a write that may not wait never waits";
    auto start = Clock::now();
    EXPECT_EQ(fill([&] {
                  start = Clock::now();
                  return WriteMsgWait(kSlot, &message, 300);
              }),
              VESK32_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(fill([&] { return WriteMsg(kSlot, &message); }), VESK32_ERR_DEVICE) << "WriteMsg keeps its code";
    peer.resumeReading();
    EXPECT_EQ(WriteMsgWait(kSlot, &message, 10000), VESK32_OK);
    std::string expected = "C\rO\r";
    for (int i = 0; i <= taken; ++i)
        expected += "t12380102030405060708\r";
    EXPECT_TRUE(peer.waitForReceived([&](const std::string &got) { return got.size() >= expected.size(); }));
    EXPECT_TRUE(peer.received() == expected) << "got " << peer.received().size() << " bytes for " << taken + 1
                                             << " frames, not " << expected.size();
    Close(kSlot);
}

class WaitOnCard : public ClosesEverySlot {
protected:
    void SetUp() override { ASSERT_EQ(FindISACard(kSlot, 0x200, 500), VESK32_OK); }
};

// A forked child has no slot open: its wait ends at once, as its other
// calls do, and the parent's slot goes on working.
TEST_F(WaitOnCard, AForkedChildsWaitEndsAtOnceWithNotOpen)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TModuleMessage record{};
        const auto start = Clock::now();
        const int32_t result = ReadMsgWait(kSlot, &record, 10000, nullptr);
        _exit(result == VESK32_ERR_NOT_OPEN && Clock::now() - start < kAtOnce ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const TModuleMessage message = makeMessage(0x7, {});
    ASSERT_EQ(WriteMsg(kSlot, &message), VESK32_OK);
    TModuleMessage record{};
    EXPECT_EQ(ReadMsgWait(kSlot, &record, 1000, nullptr), VESK32_OK);
}

// The end of the program closes the slots under a wait on another thread:
// the wait ends, and the program with it, at once.
TEST_F(WaitOnCard, AProgramThatEndsWhileAThreadWaitsEndsAtOnce)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (FindISACard(1, 0x220, 500) != VESK32_OK)
            _exit(2);
        std::thread([] {
            TModuleMessage record{};
            ReadMsgWait(1, &record, VESK32_MAX_WAIT_MS, nullptr);
        }).detach();
        std::this_thread::sleep_for(100ms);
        std::exit(0);
    }
    const auto start = Clock::now();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0 && Clock::now() - start < 10s)
        std::this_thread::sleep_for(10ms);
    if (Clock::now() - start >= 10s) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program did not end while a thread waited";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LE(Clock::now() - start, 100ms + 2s) << "its end waited for the wait";
}

void ignoreSignal(int) {}

TEST_F(WaitOnCard, AHandledSignalEndsTheWaitEarlyWithNoMessage)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::promise<pthread_t> waiter;
    auto waiting = std::async(std::launch::async, [&] {
        waiter.set_value(pthread_self());
        TModuleMessage record{};
        return ReadMsgWait(kSlot, &record, 10000, nullptr);
    });
    const pthread_t thread = waiter.get_future().get();
    std::this_thread::sleep_for(100ms);
    pthread_kill(thread, SIGUSR1);
    EXPECT_EQ(waiting.wait_for(kAtOnce), std::future_status::ready);
    EXPECT_EQ(waiting.get(), VESK32_ERR_NO_MESSAGE);
    sigaction(SIGUSR1, &previous, nullptr);
}

// Close racing a wait, over and over, with a Find between: every wait ends,
// and ends as one of the codes it may give.
TEST_F(WaitOnCard, CloseRacingWaitsManyTimesNeverHangsOrLosesAWaiter)
{
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(FindISACard(kSlot, 0x200, 500), VESK32_OK);
        auto waiting = std::async(std::launch::async, [] {
            TModuleMessage record{};
            return ReadMsgWait(kSlot, &record, 10000, nullptr);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(cycle * 5));
        Close(kSlot);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "cycle " << cycle;
        EXPECT_EQ(waiting.get(), VESK32_ERR_NOT_OPEN) << "cycle " << cycle;
    }
}

} // namespace
