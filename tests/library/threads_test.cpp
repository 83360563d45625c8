// Every entry point from any thread at any time: readers, writers, Finds
// and Closes race on the same slots and on different ones, over the shared
// simulated bus and over TCP. Built with ThreadSanitizer it must run clean.
#include "message.h"
#include "slot_fixture.h"
#include "slcan_peer.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kRate = 500;
constexpr int kRounds = 20000;

class Threads : public ClosesEverySlot {
protected:
    void SetUp() override { ASSERT_TRUE(gateway_.ready() && secondGateway_.ready()); }

    // Runs every body on a thread of its own, kRounds times each, and notes
    // any code that entry point may never give.
    void race(const std::vector<std::function<int32_t(int)>> &bodies, const std::set<int32_t> &allowed)
    {
        std::atomic<int> unexpected{0};
        std::atomic<int32_t> example{0};
        std::vector<std::thread> threads;
        for (const auto &body : bodies) {
            threads.emplace_back([&, body] {
                for (int round = 0; round < kRounds; ++round) {
                    const int32_t result = body(round);
                    if (!allowed.count(result)) {
                        ++unexpected;
                        example = result;
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(unexpected, 0) << "for example " << example;
    }

    // Gateways on threads of this process: a sanitizer that stops the
    // process at a finding leaves no child behind.
    fake::Peer gateway_{fake::Peer::Kind::Tcp, {}};
    fake::Peer secondGateway_{fake::Peer::Kind::Tcp, {}};
};

const std::set<int32_t> kAnyOutcome = {VESK32_OK, VESK32_ERR_NOT_OPEN, VESK32_ERR_NO_MESSAGE,
                                       VESK32_ERR_OVERRUN, VESK32_ERR_NOT_FOUND};

TEST_F(Threads, ReadWriteFindAndCloseRaceOnCardsAndGateways)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    ASSERT_EQ(FindISACard(1, 0x220, kRate), VESK32_OK);
    ASSERT_EQ(FindSocket(2, "127.0.0.1", gateway_.port()), VESK32_OK);
    const uint16_t port = secondGateway_.port();
    const auto write = [](int32_t slot) {
        return [slot](int round) {
            const TModuleMessage message = makeMessage(static_cast<uint16_t>(round), {1, 2, 3});
            return WriteMsg(slot, &message);
        };
    };
    const auto read = [](int32_t slot) {
        return [slot](int) {
            TModuleMessage message{};
            return ReadMsg(slot, &message);
        };
    };
    race({write(0), write(1), write(2), read(0), read(1), read(2), read(3),
          // Slot 1's card comes and goes under its reader and writer.
          [](int round) { return round % 2 ? Close(1) : FindISACard(1, 0x220, kRate); },
          // Slot 3 changes between a card and a gateway.
          [port](int round) {
              if (round % 100 == 0)
                  return FindSocket(3, "127.0.0.1", port);
              return round % 3 ? FindISACard(3, 0x240, kRate) : Close(3);
          },
          write(3)},
         kAnyOutcome);
}

// A Find that waits on a peer that does not answer holds up only its own
// slot: the other slots' calls go on meanwhile.
TEST_F(Threads, FindWaitingOnASilentPeerHoldsUpOnlyItsOwnSlot)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    fake::Peer silent(fake::Peer::Kind::Tcp, {.answerDelay = 1500ms});
    ASSERT_TRUE(silent.ready());
    ASSERT_EQ(FindISACard(1, 0x220, kRate), VESK32_OK);
    std::atomic<bool> finding{true};
    std::thread finder([&] {
        EXPECT_EQ(FindSocket(0, "127.0.0.1", silent.port()), VESK32_ERR_NOT_FOUND);
        finding = false;
    });
    Clock::duration longest{};
    int reads = 0;
    while (finding) {
        TModuleMessage message{};
        const auto start = Clock::now();
        EXPECT_EQ(ReadMsg(1, &message), VESK32_ERR_NO_MESSAGE);
        longest = std::max(longest, Clock::now() - start);
        ++reads;
    }
    finder.join();
    EXPECT_GT(reads, 0);
    EXPECT_LT(longest, 300ms) << "a read on another slot waited for the Find";
}

} // namespace

namespace {

// Calls on one slot are served in the order they come: a Close that comes
// while one Find runs waits for that Find only, however eagerly another
// thread asks for the next one. Busy threads keep every processor taken,
// as on a loaded machine, where a waiting thread that is woken does not
// run at once and a lock that takes no turns goes to whoever asks first.
TEST(SlotTurns, ACloseWaitsOnlyForTheCallAlreadyRunning)
{
    using namespace std::chrono_literals;
    constexpr int kMostFinds = 12;
    fake::Peer slow(fake::Peer::Kind::Tcp, {.answerDelay = 40ms});
    ASSERT_TRUE(slow.ready());
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (unsigned n = 0; n <= std::thread::hardware_concurrency(); ++n) {
        load.emplace_back([&stop] {
            while (!stop) {
            }
        });
    }
    std::thread finder([&] {
        for (int n = 0; n < kMostFinds && !stop; ++n) {
            FindSocket(0, "127.0.0.1", slow.port());
            ++finished;
        }
    });
    while (finished == 0)
        std::this_thread::sleep_for(1ms);
    const int before = finished;
    Close(0);
    const int after = finished;
    stop = true;
    finder.join();
    for (std::thread &thread : load)
        thread.join();
    Close(0);
    // The Find running when Close came, and at most one that began while
    // this thread was on its way into Close.
    EXPECT_LE(after - before, 2) << "of " << kMostFinds << " Finds at most";
}

} // namespace
