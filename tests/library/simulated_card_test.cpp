// The simulated card opened on a bus of the test's own, without the
// library's process-wide state: what one bus carries, and nothing more.
#include "message.h"
#include "simulated_card.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace vesk32;

std::unique_ptr<Device> openCardOn(SharedState &shared, uint16_t base = 0x200)
{
    OpenedDevice opened = openSimulatedCard({.baseAddress = base, .bitRateKbit = 500}, shared);
    EXPECT_TRUE(opened.value) << opened.error;
    return opened.value ? std::move(*opened.value) : nullptr;
}

// Everything the card has received, in order, and when.
std::vector<TModuleMessage> drain(Device &card, std::vector<ReceivedAt> *times = nullptr)
{
    std::vector<TModuleMessage> received;
    TModuleMessage record{};
    ReceivedAt at = 0;
    while (card.read(record, at) == VESK32_OK) {
        received.push_back(record);
        if (times)
            times->push_back(at);
    }
    return received;
}

TEST(SimulatedCard, AFrameReachesEveryCardOnItsBusAndNoOther)
{
    SharedState first, second;
    const std::unique_ptr<Device> writer = openCardOn(first), listener = openCardOn(first, 0x220);
    const std::unique_ptr<Device> elsewhere = openCardOn(second);
    ASSERT_TRUE(writer && listener && elsewhere);
    const TModuleMessage message = makeMessage(0x123, {1, 2});
    const ReceivedAt before = receivedNow();
    ASSERT_EQ(writer->write(message), VESK32_OK);
    const ReceivedAt after = receivedNow();
    std::vector<ReceivedAt> times;
    EXPECT_EQ(drain(*writer, &times), std::vector<TModuleMessage>{message});
    EXPECT_EQ(drain(*listener, &times), std::vector<TModuleMessage>{message});
    EXPECT_TRUE(drain(*elsewhere).empty());
    // Received the moment it was put on the bus: by every card at once.
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], times[1]);
    EXPECT_TRUE(before <= times[0] && times[0] <= after);
}

TEST(SimulatedCard, AClosedCardLeavesTheBusToTheOthers)
{
    SharedState shared;
    std::unique_ptr<Device> leaving = openCardOn(shared);
    const std::unique_ptr<Device> staying = openCardOn(shared, 0x220);
    ASSERT_TRUE(leaving && staying);
    leaving.reset();
    const TModuleMessage message = makeMessage(0x7, {});
    ASSERT_EQ(staying->write(message), VESK32_OK);
    EXPECT_EQ(drain(*staying), std::vector<TModuleMessage>{message});
}

// Cards written from threads at once all receive every frame, in the one
// order the bus gave them.
TEST(SimulatedCard, CardsWrittenFromThreadsAtOnceReceiveTheSameOrder)
{
    constexpr int kCards = 4, kFramesEach = 50; // within one receive queue
    SharedState shared;
    std::vector<std::unique_ptr<Device>> cards;
    for (int card = 0; card < kCards; ++card)
        cards.push_back(openCardOn(shared, static_cast<uint16_t>(0x200 + 0x20 * card)));
    std::vector<std::thread> writers;
    for (int card = 0; card < kCards; ++card)
        writers.emplace_back([&, card] {
            for (int frame = 0; frame < kFramesEach; ++frame)
                cards[card]->write(makeMessage(static_cast<uint16_t>(card), {static_cast<uint8_t>(frame)}));
        });
    for (std::thread &writer : writers)
        writer.join();
    const std::vector<TModuleMessage> order = drain(*cards[0]);
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kCards * kFramesEach));
    for (int card = 1; card < kCards; ++card)
        EXPECT_EQ(drain(*cards[card]), order) << "card " << card;
}

} // namespace
