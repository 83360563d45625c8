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
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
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
    explicit PeerBus(fake::Peer::Kind kind, fake::Behaviour behaviour = {}) : kind_(kind), peer_(kind, behaviour) {}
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

std::unique_ptr<Bus> makeBus(Kind kind, fake::Behaviour behaviour = {})
{
    switch (kind) {
    case Kind::Card: return std::make_unique<CardBus>();
    case Kind::Gateway: return std::make_unique<PeerBus>(fake::Peer::Kind::Tcp, behaviour);
    case Kind::Terminal: return std::make_unique<PeerBus>(fake::Peer::Kind::PseudoTerminal, behaviour);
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

// The system call a thread of this process is in, or -1 while it runs.
long systemCallOf(pid_t thread)
{
    std::ifstream state("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    state >> number;
    return number;
}

// Whether the thread sits in the library's wait: ppoll (poll in a library
// before 1.2).
bool inWait(pid_t thread)
{
    const long call = thread != 0 ? systemCallOf(thread) : -1;
    return call == SYS_ppoll || call == SYS_poll;
}

// Waits until the thread, once it has told its id, sits in the library's
// wait; false when it has not within 10 s.
bool untilInWait(const std::atomic<pid_t> &thread)
{
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit && !inWait(thread))
        std::this_thread::sleep_for(200us);
    return inWait(thread);
}

// A call made on a thread of its own, which is known to have gone to sleep
// in the library's wait (ppoll) once the constructor returns: no guess at
// how long a thread takes to start.
class Waiting {
public:
    explicit Waiting(std::function<int32_t()> call)
        : result_(std::async(std::launch::async, [this, call = std::move(call)] {
              thread_ = pthread_self();
              id_ = static_cast<pid_t>(::syscall(SYS_gettid));
              return call();
          }))
    {
        asleep_ = untilInWait(id_);
    }

    // Whether the thread was seen asleep in the wait.
    bool asleep() const { return asleep_; }
    pthread_t thread() const { return thread_; }
    std::future<int32_t> &result() { return result_; }

private:
    std::atomic<pid_t> id_{0};
    std::atomic<pthread_t> thread_{};
    bool asleep_ = false;
    std::future<int32_t> result_; // last: its thread uses the members above
};

// ReadMsgWait on the slot for up to the timeout, asleep in its wait once made.
std::unique_ptr<Waiting> readWaiting(int32_t slot, std::chrono::milliseconds timeout, TModuleMessage &record,
                                     uint64_t *receivedNs = nullptr)
{
    return std::make_unique<Waiting>([slot, timeout, &record, receivedNs] {
        return ReadMsgWait(slot, &record, static_cast<int32_t>(timeout.count()), receivedNs);
    });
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
        const auto waiter = readWaiting(kSlot, 5s, record, &receivedNs);
        EXPECT_TRUE(waiter->asleep());
        auto &waiting = waiter->result();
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
    const auto waiter = readWaiting(kSlot, 10s, record, &receivedNs);
    EXPECT_TRUE(waiter->asleep());
    auto &waiting = waiter->result();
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
    const auto waiter = readWaiting(kSlot, 10s, record, &receivedNs);
    EXPECT_TRUE(waiter->asleep());
    auto &waiting = waiter->result();
    EXPECT_EQ(FindISACard(kSlot, 0x240, 500), VESK32_OK);
    ASSERT_EQ(waiting.wait_for(kAtOnce), std::future_status::ready);
    EXPECT_EQ(waiting.get(), VESK32_ERR_NOT_OPEN);
}

TEST_P(Wait, AWriteFromAnotherThreadIsServedWhileTheSlotWaits)
{
    TModuleMessage record{};
    uint64_t receivedNs = 0;
    const auto waiter = readWaiting(kSlot, 10s, record, &receivedNs);
    EXPECT_TRUE(waiter->asleep());
    auto &waiting = waiter->result();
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
    std::array<TModuleMessage, 4> records{};
    std::vector<std::unique_ptr<Waiting>> waiters;
    for (TModuleMessage &record : records) {
        waiters.push_back(readWaiting(kSlot, 10s, record));
        EXPECT_TRUE(waiters.back()->asleep());
    }
    Close(kSlot);
    for (auto &waiter : waiters) {
        ASSERT_EQ(waiter->result().wait_for(kAtOnce), std::future_status::ready);
        EXPECT_EQ(waiter->result().get(), VESK32_ERR_NOT_OPEN);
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

// What another thread does on the slot while a thread waits on it.
enum class Other { Writes, Reads, Waits };

struct WakeUpCase {
    Kind kind;
    Other other;
};

std::ostream &operator<<(std::ostream &out, const WakeUpCase &wakeUp)
{
    return out << static_cast<int>(wakeUp.kind) << "/" << static_cast<int>(wakeUp.other);
}

std::string wakeUpName(const testing::TestParamInfo<WakeUpCase> &info)
{
    static const char *const others[] = {"WhileAnotherThreadWrites", "WhileAnotherThreadReads",
                                         "WhileAnotherThreadWaitsToo"};
    return kindName({info.param.kind, info.index}) + others[static_cast<int>(info.param.other)];
}

// The messages the slot's readers took, by identifier, and when.
class Takings {
public:
    void note(const TModuleMessage &record)
    {
        if (record.ModuleID >= 0x700)
            return; // the writer's own, coming back on a simulated bus
        std::lock_guard lock(mutex_);
        taken_[record.ModuleID] = Clock::now();
        changed_.notify_all();
    }

    // When both were taken, the later; nothing when they were not by the limit.
    std::optional<Clock::time_point> bothTaken(uint16_t first, uint16_t second, Clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return taken_.contains(first) && taken_.contains(second); }))
            return std::nullopt;
        const auto at = std::max(taken_[first], taken_[second]);
        taken_.erase(first);
        taken_.erase(second);
        return at;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint16_t, Clock::time_point> taken_;
};

class WakeUp : public ClosesEverySlot, public testing::WithParamInterface<WakeUpCase> {
protected:
    void SetUp() override
    {
        // The writer's gateway or adapter takes nothing after the set-up,
        // so that the writes soon find no room, and take what the device
        // sent while they wait for it.
        const fake::Behaviour notReading{.receiveBuffer = 4096, .pauseAfterOpen = 60s};
        bus = makeBus(GetParam().kind, GetParam().other == Other::Writes ? notReading : fake::Behaviour{});
        const int32_t opened = bus->open();
        if (GetParam().kind == Kind::KernelCan && opened == VESK32_ERR_NOT_FOUND)
            GTEST_SKIP() << "kernel CAN runs inside the user-mode kernel (uml.waits)";
        ASSERT_EQ(opened, VESK32_OK);
    }

    std::unique_ptr<Bus> bus;
};

// Pairs of frames arrive while one thread waits and another writes on the
// slot (which takes what the device has on the way), reads it, or waits
// too: whoever took the frames out of the device, the waiters never sleep
// with one of them to read. Each pair is taken at once, every time; a
// waiter asleep past one shows as a pair taken only when its 2 s wait ran
// out. The worst time is printed for the record.
TEST_P(WakeUp, EveryFrameIsTakenAtOnceWhateverTheOtherThreadDoes)
{
    constexpr int kTrials = 500;
    Takings takings;
    std::atomic<bool> stop{false};
    std::atomic<int> readsAsked{0};
    const auto waitAndNote = [&] {
        TModuleMessage record{};
        while (!stop)
            if (ReadMsgWait(kSlot, &record, 2000, nullptr) == VESK32_OK)
                takings.note(record);
    };
    std::thread waiter(waitAndNote);
    std::thread other([&] {
        const TModuleMessage own = makeMessage(0x7F0, {0xEE});
        TModuleMessage record{};
        switch (GetParam().other) {
        case Other::Writes:
            // A simulated card's own frames come back to it: paced, so
            // that they never fill its queue.
            while (!stop) {
                WriteMsg(kSlot, &own);
                if (GetParam().kind == Kind::Card)
                    std::this_thread::sleep_for(20us);
            }
            break;
        case Other::Reads:
            // One read for each pair, as the pair arrives: it takes what
            // the device has and hands out the first.
            while (!stop) {
                if (readsAsked > 0) {
                    --readsAsked;
                    if (ReadMsg(kSlot, &record) == VESK32_OK)
                        takings.note(record);
                }
                std::this_thread::sleep_for(50us);
            }
            break;
        case Other::Waits: waitAndNote(); break;
        }
    });
    int late = 0;
    auto worst = Clock::duration::zero();
    std::minstd_rand pauses(7);
    for (int trial = 0; trial < kTrials; ++trial) {
        const auto first = static_cast<uint16_t>(0x100 + (2 * trial) % 0x500);
        const auto start = Clock::now();
        bus->send(first);
        bus->send(static_cast<uint16_t>(first + 1));
        ++readsAsked;
        const auto taken = takings.bothTaken(first, static_cast<uint16_t>(first + 1), 3s);
        const auto took = taken ? *taken - start : Clock::duration::max();
        worst = std::max(worst, took);
        late += took > kAtOnce ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 1000));
    }
    stop = true;
    Close(kSlot); // ends the waits at once
    waiter.join();
    other.join();
    if (worst == Clock::duration::max())
        std::printf("of %d pairs, %d taken later than %lld ms, some not within 3 s\n", kTrials, late,
                    static_cast<long long>(kAtOnce.count()));
    else
        std::printf("worst wake-up of %d pairs: %.1f ms, %d later than %lld ms\n", kTrials,
                    std::chrono::duration<double, std::milli>(worst).count(), late,
                    static_cast<long long>(kAtOnce.count()));
    EXPECT_EQ(late, 0) << "pairs taken later than " << kAtOnce.count() << " ms, of " << kTrials;
}

INSTANTIATE_TEST_SUITE_P(Transports, WakeUp, testing::ValuesIn([] {
                             std::vector<WakeUpCase> cases;
                             for (const Kind kind : {Kind::Card, Kind::Gateway, Kind::Terminal, Kind::KernelCan})
                                 for (const Other other : {Other::Writes, Other::Reads, Other::Waits})
                                     cases.push_back({kind, other});
                             return cases;
                         }()),
                         wakeUpName);

// A gateway that sends a frame and hangs up while the slot waits: the
// frame comes first, then the loss, each at once.
TEST(WaitOnGateway, APeerThatHangsUpMidWaitGivesItsFrameThenConnectionLostAtOnce)
{
    fake::Peer peer(fake::Peer::Kind::Tcp);
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(FindSocket(kSlot, "127.0.0.1", peer.port()), VESK32_OK);
    TModuleMessage record{};
    const auto waiter = readWaiting(kSlot, 10s, record);
    EXPECT_TRUE(waiter->asleep());
    auto &waiting = waiter->result();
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

// A gateway, or an adapter on a pseudo-terminal, that stops reading: a
// write that may not wait gives TIMEOUT at once, one that may waits its
// time, and once the peer reads again it gets exactly the frames reported
// taken, each whole (the start of one the connection took goes with its
// rest before the next).
class WriteToAPeerThatStopsReading : public ClosesEverySlot, public testing::WithParamInterface<fake::Peer::Kind> {};

TEST_P(WriteToAPeerThatStopsReading, GivesTimeoutAndThePeerGetsExactlyTheFramesTaken)
{
    fake::Peer peer(GetParam());
    ASSERT_TRUE(peer.ready());
    const std::string dialogue = GetParam() == fake::Peer::Kind::Tcp ? "C\rO\r" : "C\rS6\rO\r";
    ASSERT_EQ(GetParam() == fake::Peer::Kind::Tcp ? FindSocket(kSlot, "127.0.0.1", peer.port())
                                                  : FindOmbrixCard(kSlot, peer.terminalName().c_str(), 500),
              VESK32_OK);
    ASSERT_TRUE(peer.waitForReceived([&](const std::string &got) { return got == dialogue; }));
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
    std::string expected = dialogue;
    for (int i = 0; i <= taken; ++i)
        expected += "t12380102030405060708\r";
    EXPECT_TRUE(peer.waitForReceived([&](const std::string &got) { return got.size() >= expected.size(); }));
    EXPECT_TRUE(peer.received() == expected) << "got " << peer.received().size() << " bytes for " << taken + 1
                                             << " frames, not " << expected.size();
    Close(kSlot);
}

INSTANTIATE_TEST_SUITE_P(Peers, WriteToAPeerThatStopsReading,
                         testing::Values(fake::Peer::Kind::Tcp, fake::Peer::Kind::PseudoTerminal),
                         [](const testing::TestParamInfo<fake::Peer::Kind> &info) {
                             return info.param == fake::Peer::Kind::Tcp ? "Gateway" : "SerialTerminal";
                         });

// A kernel CAN interface whose transmit queue holds everything (a plug
// queueing discipline) and then takes nothing more: the socket's own
// buffer fills, then the writes give TIMEOUT; once the queue lets go, the
// bus gets exactly the frames reported taken.
TEST(WriteOnKernelCan, AFullTransmitQueueGivesTimeoutAndTheBusGetsExactlyTheFramesTaken)
{
    if (!std::getenv("VESK32_IN_UML"))
        GTEST_SKIP() << "kernel CAN runs inside the user-mode kernel (uml.waits)";
    ASSERT_EQ(std::system("ip link add dev vfull0 type vcan 2>/dev/null; ip link set vfull0 up"
                          " && tc qdisc replace dev vfull0 root plug limit 100000"),
              0);
    const int reader = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW);
    const int big = 8 << 20;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex("vfull0"));
    ASSERT_EQ(bind(reader, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(FindOmbrixCard(kSlot, "vfull0", 500), VESK32_OK);
    const TModuleMessage message = makeMessage(0x123, {1, 2});
    int taken = 0;
    int32_t result = VESK32_OK;
    while (taken < 100'000 && (result = WriteMsgWait(kSlot, &message, 0)) == VESK32_OK)
        ++taken;
    EXPECT_EQ(result, VESK32_ERR_TIMEOUT) << "after " << taken << " frames";
    const auto start = Clock::now();
    EXPECT_EQ(WriteMsgWait(kSlot, &message, 200), VESK32_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(std::system("tc qdisc change dev vfull0 root plug release_indefinite"), 0);
    int arrived = 0;
    can_frame frame{};
    for (auto quiet = Clock::now() + 1s; Clock::now() < quiet;) {
        if (::read(reader, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
            ++arrived;
            quiet = Clock::now() + 1s;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(arrived, taken);
    Close(kSlot);
    ::close(reader);
    std::system("ip link del vfull0");
}

// The calls that end a slot's device and may take their time on a silent
// peer end the slot's waits first: the waiter gives NOT_OPEN at once,
// while the call itself still takes its time. The times are printed for
// the record.
struct SlowEndCase {
    const char *name;
    // Opens kSlot, where a read then waits.
    std::function<int32_t(fake::Peer &)> open;
    // The slow call, on a peer that never answers it.
    std::function<int32_t(fake::Peer &)> end;
    fake::Peer::Kind kind;
    fake::Behaviour behaviour;
};

std::ostream &operator<<(std::ostream &out, const SlowEndCase &slowEnd)
{
    return out << slowEnd.name;
}

class SlowEnd : public ClosesEverySlot, public testing::WithParamInterface<SlowEndCase> {};

TEST_P(SlowEnd, EndsTheWaitsBeforeItsSlowWork)
{
    fake::Peer peer(GetParam().kind, GetParam().behaviour);
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(GetParam().open(peer), VESK32_OK);
    TModuleMessage record{};
    const auto waiter = readWaiting(kSlot, 10s, record);
    ASSERT_TRUE(waiter->asleep());
    const auto start = Clock::now();
    auto ending = std::async(std::launch::async, [&] { return GetParam().end(peer); });
    ASSERT_EQ(waiter->result().wait_for(5s), std::future_status::ready);
    const auto waitEnded = Clock::now() - start;
    EXPECT_EQ(waiter->result().get(), VESK32_ERR_NOT_OPEN);
    ending.wait();
    const auto callEnded = Clock::now() - start;
    std::printf("%s: the wait ended after %.1f ms, the call after %.0f ms\n", GetParam().name,
                std::chrono::duration<double, std::milli>(waitEnded).count(),
                std::chrono::duration<double, std::milli>(callEnded).count());
    EXPECT_LT(waitEnded, 100ms);
    EXPECT_GT(callEnded, 400ms) << "the call did not wait for the peer: the case shows nothing";
}

int32_t openGateway(fake::Peer &peer)
{
    return FindSocket(kSlot, "127.0.0.1", peer.port());
}

INSTANTIATE_TEST_SUITE_P(
    SilentPeers, SlowEnd,
    testing::Values(
        SlowEndCase{"FindOfAPeerThatNeverAnswers", [](fake::Peer &) { return FindISACard(kSlot, 0x200, 500); },
                    [](fake::Peer &peer) { return openGateway(peer); }, fake::Peer::Kind::Tcp,
                    {.answers = std::vector<std::string>{}}},
        SlowEndCase{"CloseAndConfirmOfAGatewayThatStoppedReading",
                    [](fake::Peer &peer) {
                        const TModuleMessage message = makeMessage(0x123, {1});
                        const int32_t opened = openGateway(peer);
                        return opened != VESK32_OK ? opened : WriteMsg(kSlot, &message);
                    },
                    [](fake::Peer &) { return CloseAndConfirm(kSlot); }, fake::Peer::Kind::Tcp,
                    {.pauseAfterOpen = 30s}},
        SlowEndCase{"CloseOfAnAdapterThatDoesNotAnswerC",
                    [](fake::Peer &peer) { return FindOmbrixCard(kSlot, peer.terminalName().c_str(), 500); },
                    [](fake::Peer &) { return Close(kSlot); }, fake::Peer::Kind::PseudoTerminal,
                    {.answers = std::vector<std::string>{"\r", "\r", "\r"}}}),
    [](const testing::TestParamInfo<SlowEndCase> &info) { return std::string(info.param.name); });

// CloseAndConfirm waits for its gateway without the slot's turn: the slot
// is found anew meanwhile, at once.
TEST(CloseAndConfirm, LeavesTheSlotToOtherCallsWhileItWaitsForTheGateway)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp, {.pauseAfterOpen = 30s});
    ASSERT_TRUE(gateway.ready());
    ASSERT_EQ(openGateway(gateway), VESK32_OK);
    const TModuleMessage message = makeMessage(0x123, {1});
    ASSERT_EQ(WriteMsg(kSlot, &message), VESK32_OK);
    auto confirming = std::async(std::launch::async, [] { return CloseAndConfirm(kSlot); });
    // Under way once the slot is closed: a Find before it would only be closed by it.
    TModuleMessage record{};
    while (ReadMsg(kSlot, &record) != VESK32_ERR_NOT_OPEN && confirming.wait_for(0s) != std::future_status::ready)
        std::this_thread::sleep_for(1ms);
    const auto start = Clock::now();
    EXPECT_EQ(FindISACard(kSlot, 0x200, 500), VESK32_OK);
    EXPECT_LT(Clock::now() - start, 100ms) << "the Find waited for the gateway";
    EXPECT_EQ(confirming.wait_for(0s), std::future_status::timeout) << "the gateway was not waited for";
    EXPECT_EQ(confirming.get(), 1);
    EXPECT_EQ(ReadMsg(kSlot, &record), VESK32_ERR_NO_MESSAGE) << "the new card is still open";
    Close(kSlot);
}

// A thread the program cancels while it waits in the library, for a
// message or for its turn: the thread ends, the process runs on, and the
// slot works as before. Each case runs in a child of its own, as a
// library that got this wrong ended the whole process.
struct Cancelled {
    pthread_t thread{};
    std::atomic<pid_t> id{0};
    std::function<int32_t()> call;
};

void *callThenEnd(void *argument)
{
    auto &cancelled = *static_cast<Cancelled *>(argument);
    cancelled.id = static_cast<pid_t>(::syscall(SYS_gettid));
    cancelled.call();
    pthread_testcancel(); // a cancel held off during the call is acted on here
    return nullptr;
}

// Starts the call on a thread of its own, cancels it once it sits in the
// system call `where` (a wait: ppoll, or poll before 1.2), and joins it: 0
// when it ended cancelled.
int cancelIn(Cancelled &cancelled, long where)
{
    if (pthread_create(&cancelled.thread, nullptr, callThenEnd, &cancelled) != 0)
        return 10;
    const auto there = [&] {
        const long call = cancelled.id != 0 ? systemCallOf(cancelled.id) : -1;
        return call == where || (where == SYS_ppoll && call == SYS_poll);
    };
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit && !there())
        std::this_thread::sleep_for(200us);
    if (!there())
        return 11;
    pthread_cancel(cancelled.thread);
    void *result = nullptr;
    if (pthread_join(cancelled.thread, &result) != 0)
        return 12;
    return result == PTHREAD_CANCELED ? 0 : 13;
}

// In the child: a card in kSlot whose read a thread waits on is cancelled;
// then the slot is read, written, closed and found again.
int cancelAWaitingRead()
{
    if (FindISACard(kSlot, 0x200, 500) != VESK32_OK)
        return 2;
    TModuleMessage record{};
    Cancelled waiting{.call = [&record] { return ReadMsgWait(kSlot, &record, 10000, nullptr); }};
    if (const int result = cancelIn(waiting, SYS_ppoll); result != 0)
        return result;
    const TModuleMessage message = makeMessage(0x55, {5});
    if (WriteMsg(kSlot, &message) != VESK32_OK || ReadMsgWait(kSlot, &record, 1000, nullptr) != VESK32_OK
        || record.ModuleID != 0x55)
        return 3;
    const auto closing = Clock::now();
    Close(kSlot); // would wait for ever for a wait that never ended
    if (Clock::now() - closing > kAtOnce || FindISACard(kSlot, 0x200, 500) != VESK32_OK)
        return 4;
    Close(kSlot);
    return 0;
}

// In the child: a Find of a silent gateway holds the slot's turn for a
// second; a thread that waits for its turn meanwhile is cancelled, and
// ends once its call is done.
int cancelACallWaitingForItsTurn()
{
    fake::Peer silent(fake::Peer::Kind::Tcp, {.answers = std::vector<std::string>{}});
    if (!silent.ready())
        return 2;
    auto finding = std::async(std::launch::async, [&] { return FindSocket(kSlot, "127.0.0.1", silent.port()); });
    while (!silent.waitForConnection(10ms) && finding.wait_for(0s) != std::future_status::ready) {
    }
    TModuleMessage record{};
    Cancelled reading{.call = [&record] { return ReadMsg(kSlot, &record); }};
    if (const int result = cancelIn(reading, SYS_futex); result != 0)
        return result;
    if (finding.get() != VESK32_ERR_NOT_FOUND || FindISACard(kSlot, 0x200, 500) != VESK32_OK)
        return 3;
    Close(kSlot);
    return 0;
}

TEST(Cancellation, AThreadCancelledInAWaitOrInItsTurnEndsAndTheSlotGoesOn)
{
    using Case = std::pair<const char *, int (*)()>;
    for (const auto &[name, body] : {Case{"in a wait", cancelAWaitingRead},
                                     Case{"waiting for its turn", cancelACallWaitingForItsTurn}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            std::exit(body()); // the library's end joins the thread that closed the silent gateway's connection
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << name << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << name;
    }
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
        // Left waiting as the program ends: detached, never joined.
        static std::atomic<pid_t> waiter{0};
        std::thread([] {
            waiter = static_cast<pid_t>(::syscall(SYS_gettid));
            TModuleMessage record{};
            ReadMsgWait(1, &record, VESK32_MAX_WAIT_MS, nullptr);
        }).detach();
        if (!untilInWait(waiter))
            _exit(3);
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
    TModuleMessage record{};
    const auto waiter = readWaiting(kSlot, 10s, record);
    EXPECT_TRUE(waiter->asleep());
    auto &waiting = waiter->result();
    pthread_kill(waiter->thread(), SIGUSR1);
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
