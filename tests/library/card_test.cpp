// The simulated ISA card, driven through the library's C entry points the
// way the tool drives it.
#include "message.h"
#include "slot_fixture.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// A rate the card accepts, so that a test about something else cannot fail on it.
constexpr int32_t kRate = 500;

class Card : public ClosesEverySlot {};

struct BaseCase {
    uint16_t base;
    int32_t expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// beside the one that Card already has.
class CardBase : public Card, public testing::WithParamInterface<BaseCase> {};

TEST_P(CardBase, AnswersOnlyAtJumperAddresses)
{
    // Slot and rate are both valid here, so the base address alone decides the result.
    EXPECT_EQ(FindISACard(0, GetParam().base, kRate), GetParam().expected);
}

// The refused bases lie just outside the accepted ones (0x1E0, 0x3F0), one above an accepted one
// (0x381) and at both ends of uint16_t. The answer is NOT_FOUND, not INVALID_ARGUMENT, and the
// difference matters to the caller: a search that finds nothing empties the slot, a refused
// argument does not.
INSTANTIATE_TEST_SUITE_P(Bases, CardBase, testing::Values(
    BaseCase{0x200, VESK32_OK}, BaseCase{0x380, VESK32_OK}, BaseCase{0x3E0, VESK32_OK},
    BaseCase{0x1E0, VESK32_ERR_NOT_FOUND}, BaseCase{0x3F0, VESK32_ERR_NOT_FOUND},
    BaseCase{0x381, VESK32_ERR_NOT_FOUND}, BaseCase{0x000, VESK32_ERR_NOT_FOUND},
    BaseCase{0xFFFF, VESK32_ERR_NOT_FOUND}),
    [](const testing::TestParamInfo<BaseCase> &info) {
        std::string hex;
        // Goes through the four hex digits from the top and skips zeros until one digit is
        // written. For 0x3E0 the leading 0 is skipped, then 3, E and the last 0 are kept. The test
        // for shift == 0 makes base 0x000 come out as "0" instead of nothing.
        for (int shift = 12; shift >= 0; shift -= 4)
            if (const unsigned digit = (info.param.base >> shift) & 0xFu; digit || !hex.empty() || shift == 0)
                hex += "0123456789ABCDEF"[digit];
        return "At0x" + hex + (info.param.expected == VESK32_OK ? "_Found" : "_NotFound");
    });

struct RateCase {
    int32_t kbit;
    int32_t expected;
};

class CardRate : public Card, public testing::WithParamInterface<RateCase> {};

TEST_P(CardRate, AcceptsOnlyStandardBitRates)
{
    // The base has to be one the card answers at, or the accepted rates would end in NOT_FOUND.
    EXPECT_EQ(FindISACard(0, 0x300, GetParam().kbit), GetParam().expected);
}

// 499 and 750 lie next to and between accepted rates, so they show that a rate is not rounded to
// the nearest one.
INSTANTIATE_TEST_SUITE_P(Rates, CardRate, testing::Values(
    RateCase{10, VESK32_OK}, RateCase{20, VESK32_OK}, RateCase{50, VESK32_OK},
    RateCase{100, VESK32_OK}, RateCase{125, VESK32_OK}, RateCase{250, VESK32_OK},
    RateCase{500, VESK32_OK}, RateCase{800, VESK32_OK}, RateCase{1000, VESK32_OK},
    RateCase{0, VESK32_ERR_INVALID_ARGUMENT}, RateCase{499, VESK32_ERR_INVALID_ARGUMENT},
    RateCase{750, VESK32_ERR_INVALID_ARGUMENT}, RateCase{-500, VESK32_ERR_INVALID_ARGUMENT}),
    [](const testing::TestParamInfo<RateCase> &info) {
        const int32_t kbit = info.param.kbit;
        // A test name may hold only letters, digits and underscores, so the sign is spelled out:
        // -500 becomes "Minus500kbit_Refused".
        return (kbit < 0 ? "Minus" : "") + std::to_string(kbit < 0 ? -kbit : kbit) + "kbit_" +
               (info.param.expected == VESK32_OK ? "Accepted" : "Refused");
    });

// Bad input loses nothing: the card already open in the slot stays usable.
TEST_F(Card, RefusedFindLeavesTheOpenCardInPlace)
{
    ASSERT_EQ(FindISACard(0, 0x300, kRate), VESK32_OK);
    EXPECT_EQ(FindISACard(0, 0x300, 750), VESK32_ERR_INVALID_ARGUMENT);
    const TModuleMessage message = makeMessage(0x1, {7});
    // A card receives its own frames, so one write and one read show that it still works in both
    // directions.
    ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    TModuleMessage received{};
    EXPECT_EQ(ReadMsg(0, &received), VESK32_OK);
}

TEST_F(Card, FindThatFindsNothingEmptiesTheSlot)
{
    ASSERT_EQ(FindISACard(0, 0x300, kRate), VESK32_OK);
    // The rate is valid, so the search is really made, and it costs the slot the card it held.
    EXPECT_EQ(FindISACard(0, 0x301, kRate), VESK32_ERR_NOT_FOUND);
    TModuleMessage message{};
    // NOT_OPEN tells an empty slot from an open card with nothing waiting, which would give
    // NO_MESSAGE.
    EXPECT_EQ(ReadMsg(0, &message), VESK32_ERR_NOT_OPEN);
}

TEST_F(Card, ReceivesItsOwnFramesAndSoDoesEveryOtherCard)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    // Both cards are open before the first write, because a card opened later does not get earlier
    // frames.
    ASSERT_EQ(FindISACard(1, 0x220, kRate), VESK32_OK);
    const TModuleMessage sent[] = {makeMessage(0x123, {1, 2, 3}), makeMessage(0xFFFF, {}),
                                   makeMessage(0x7FF, {0, 1, 2, 3, 4, 5, 6, 0xFF}),
                                   makeRemoteRequest(0x42, 5)};
    for (const TModuleMessage &message : sent)
        ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    for (int32_t slot : {0, 1}) {
        for (const TModuleMessage &expected : sent) {
            TModuleMessage received{};
            ASSERT_EQ(ReadMsg(slot, &received), VESK32_OK) << "slot " << slot;
            EXPECT_EQ(received, expected) << "slot " << slot;
        }
        TModuleMessage none{};
        // Shows that each frame came once: a second copy would still be waiting here.
        EXPECT_EQ(ReadMsg(slot, &none), VESK32_ERR_NO_MESSAGE);
    }
}

// The loss is counted once it is read, as many as the full queue turned away.
TEST_F(Card, OverrunIsReportedOnceWithWhatItLostAndReadingGoesOn)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    // This has to match the number of messages the receive queue holds. The 266 writes then leave
    // identifiers 0 to 255 in the queue and lose 256 to 265.
    constexpr int kQueued = 256;
    constexpr int kDropped = 10;
    for (int i = 0; i < kQueued + kDropped; ++i) {
        const TModuleMessage message = makeMessage(static_cast<uint16_t>(i), {});
        // Writing succeeds even when the writer's own queue is full; only the reader learns of the
        // loss.
        ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    }
    // Each message kept comes first, then the loss, where it happened.
    TModuleMessage received{};
    // Neither 0 nor 10, so a call that returned OK without storing a count would fail the checks
    // below.
    uint64_t lost = 99;
    for (int i = 0; i < kQueued; ++i) {
        ASSERT_EQ(ReadMsg(0, &received), VESK32_OK) << i;
        ASSERT_EQ(received.ModuleID, i) << "the oldest frames are the ones kept";
    }
    ASSERT_EQ(GetLostCount(0, &lost), VESK32_OK);
    EXPECT_EQ(lost, 0u) << "no overrun read yet";
    // The overrun takes a read of its own, after the last kept message, and only then does the
    // count go from 0 to 266 - 256 = 10.
    EXPECT_EQ(ReadMsg(0, &received), VESK32_ERR_OVERRUN);
    ASSERT_EQ(GetLostCount(0, &lost), VESK32_OK);
    EXPECT_EQ(lost, static_cast<uint64_t>(kDropped));
    EXPECT_EQ(ReadMsg(0, &received), VESK32_ERR_NO_MESSAGE);

    // Finding the card again in the same slot starts the count anew.
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    ASSERT_EQ(GetLostCount(0, &lost), VESK32_OK);
    EXPECT_EQ(lost, 0u) << "counted from the slot's Find";
    EXPECT_EQ(GetLostCount(0, nullptr), VESK32_ERR_INVALID_ARGUMENT);
    // The slot count itself is the first number past the last slot, so it is a bad argument, while
    // slot 1 below is valid but was not opened.
    EXPECT_EQ(GetLostCount(VESK32_SLOT_COUNT, &lost), VESK32_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetLostCount(1, &lost), VESK32_ERR_NOT_OPEN);
}

// A reader that takes one message while two arrive gets a message on every
// read, and hears of each loss once, between the messages around it.
TEST_F(Card, ReaderFallingBehindGetsAMessageOnEveryReadAndEachLossOnce)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    uint16_t next = 0;
    const auto writeTwo = [&next] {
        // ASSERT_EQ returns from the lambda only, so a failed write is recorded but does not stop
        // the test.
        for (int i = 0; i < 2; ++i) {
            const TModuleMessage message = makeMessage(next++, {});
            ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
        }
    };
    // These 512 writes are twice what the queue holds, so the rounds below start with a full queue
    // and a loss already waiting to be read.
    for (int i = 0; i < 256; ++i)
        writeTwo();
    int overruns = 0, messages = 0;
    TModuleMessage received{};
    for (int round = 0; round < 1000; ++round) {
        writeTwo();
        const int32_t result = ReadMsg(0, &received);
        if (result == VESK32_ERR_OVERRUN) {
            ++overruns;
            // The loss costs an extra read within the same round, so the round still yields a
            // message. Two losses in a row, with no message between them, would fail here.
            ASSERT_EQ(ReadMsg(0, &received), VESK32_OK) << "a message waits right after the loss";
        } else {
            ASSERT_EQ(result, VESK32_OK) << round;
        }
        ++messages;
    }
    EXPECT_EQ(messages, 1000);
    // Without this the test would also pass on a queue that dropped nothing and never reached the
    // overrun branch.
    EXPECT_GE(overruns, 1) << "frames were dropped";
}

TEST_F(Card, ReadWithNothingWaitingLeavesTheRecordUntouched)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    // Filled with a pattern because a read that cleared the record would go unnoticed on a zeroed
    // one.
    TModuleMessage record = patternedRecord();
    EXPECT_EQ(ReadMsg(0, &record), VESK32_ERR_NO_MESSAGE);
    EXPECT_TRUE(sameBytes(record, patternedRecord()));
}

TEST_F(Card, WriteOfMoreThanEightBytesIsRefusedAndSendsNothing)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    ASSERT_EQ(FindISACard(1, 0x220, kRate), VESK32_OK);
    TModuleMessage message = makeMessage(0x10, {1, 2, 3, 4, 5, 6, 7, 8});
    // Only the count is wrong, one above the limit of eight.
    message.Count = 9;
    EXPECT_EQ(WriteMsg(0, &message), VESK32_ERR_INVALID_ARGUMENT);
    TModuleMessage record = patternedRecord();
    // The second card is the witness: had any frame gone out, it would be waiting here.
    EXPECT_EQ(ReadMsg(1, &record), VESK32_ERR_NO_MESSAGE);
}

TEST_F(Card, ClosedCardNoLongerReceives)
{
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    ASSERT_EQ(FindISACard(1, 0x220, kRate), VESK32_OK);
    ASSERT_EQ(Close(1), VESK32_OK);
    const TModuleMessage message = makeMessage(0x10, {1});
    ASSERT_EQ(WriteMsg(0, &message), VESK32_OK);
    // The frame was sent while slot 1 was closed, so the reopened card must start with an empty
    // queue.
    ASSERT_EQ(FindISACard(1, 0x220, kRate), VESK32_OK);
    TModuleMessage record{};
    EXPECT_EQ(ReadMsg(1, &record), VESK32_ERR_NO_MESSAGE);
}

// A name no transport takes is a bad argument, refused before the slot's
// device is closed.
TEST_F(Card, AFindWithANameNoTransportTakesLeavesTheSlotAsItWas)
{
    struct NameCall {
        const char *label;
        std::function<int32_t()> call;
    };
    // Slot, rate and port are valid in each call, so only the name can be refused. The last host
    // has 24 characters.
    const NameCall calls[] = {
        {"driver name above /dev", [] { return FindOmbrixCard(0, "../etc/passwd", kRate); }},
        {"absolute driver name", [] { return FindOmbrixCard(0, "/dev/ttyS0", kRate); }},
        {"empty driver name", [] { return FindOmbrixCard(0, "", kRate); }},
        {"empty host", [] { return FindSocket(0, "", 3000); }},
        {"host over the limit", [] { return FindSocket(0, "host.name.longer.than.20", 3000); }},
    };
    // Opened once for all the calls, so a call that closed the slot would fail its own write.
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    for (const NameCall &c : calls) {
        EXPECT_EQ(c.call(), VESK32_ERR_INVALID_ARGUMENT) << c.label;
        const TModuleMessage message = makeMessage(0x10, {1});
        EXPECT_EQ(WriteMsg(0, &message), VESK32_OK) << c.label;
        TModuleMessage record{};
        // Also takes the frame out again, so that the next round cannot pass on an old one.
        EXPECT_EQ(ReadMsg(0, &record), VESK32_OK) << c.label;
    }
}

TEST_F(Card, CloseOfANeverOpenedSlotIsHarmless)
{
    // Close gives OK on a valid slot whether or not it is open; slots out of range are refused, as
    // the calls at the end check.
    for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot)
        EXPECT_EQ(Close(slot), VESK32_OK);
    TModuleMessage record{};
    EXPECT_EQ(ReadMsg(0, &record), VESK32_ERR_NOT_OPEN);
    EXPECT_EQ(WriteMsg(0, &record), VESK32_ERR_NOT_OPEN);
}

TEST(Library, VersionIsOnePointOne)
{
    EXPECT_EQ(GetVersion(), 0x0102);
}

// Every entry point that takes a slot or a pointer, called with a bad one.
struct BadCall {
    std::string name;
    // Kept as a callable so that it runs inside the test, after slot 0 is open, and not while the
    // suite is being registered.
    std::function<int32_t()> call;
};

class EntryPointArgument : public Card, public testing::WithParamInterface<BadCall> {};

TEST_P(EntryPointArgument, IsRefusedAsInvalid)
{
    // An open card in slot 0 makes sure a null pointer is refused before
    // anything reaches a device.
    ASSERT_EQ(FindISACard(0, 0x200, kRate), VESK32_OK);
    EXPECT_EQ(GetParam().call(), VESK32_ERR_INVALID_ARGUMENT);
}

// At namespace scope the lambdas below can use it without a capture, and it still exists when they
// run.
TModuleMessage scratch{};

// Slots -1 and 4 lie just outside the valid 0 to 3. The 4 is written out in calls and names, so a
// change of the slot count has to be made here too.
INSTANTIATE_TEST_SUITE_P(Calls, EntryPointArgument, testing::Values(
    BadCall{"FindISACardSlotMinus1", [] { return FindISACard(-1, 0x200, kRate); }},
    BadCall{"FindISACardSlot4", [] { return FindISACard(4, 0x200, kRate); }},
    BadCall{"FindOmbrixCardSlotMinus1", [] { return FindOmbrixCard(-1, "ttyACM0", kRate); }},
    BadCall{"FindOmbrixCardSlot4", [] { return FindOmbrixCard(4, "ttyACM0", kRate); }},
    BadCall{"FindOmbrixCardNullName", [] { return FindOmbrixCard(1, nullptr, kRate); }},
    BadCall{"FindSocketSlotMinus1", [] { return FindSocket(-1, "127.0.0.1", 3000); }},
    BadCall{"FindSocketSlot4", [] { return FindSocket(4, "127.0.0.1", 3000); }},
    BadCall{"FindSocketNullHost", [] { return FindSocket(1, nullptr, 3000); }},
    BadCall{"ReadMsgSlotMinus1", [] { return ReadMsg(-1, &scratch); }},
    BadCall{"ReadMsgSlot4", [] { return ReadMsg(4, &scratch); }},
    BadCall{"ReadMsgNullRecord", [] { return ReadMsg(0, nullptr); }},
    BadCall{"WriteMsgSlotMinus1", [] { return WriteMsg(-1, &scratch); }},
    BadCall{"WriteMsgSlot4", [] { return WriteMsg(4, &scratch); }},
    BadCall{"WriteMsgNullRecord", [] { return WriteMsg(0, nullptr); }},
    BadCall{"CloseSlotMinus1", [] { return Close(-1); }},
    BadCall{"CloseSlot4", [] { return Close(4); }}),
    [](const testing::TestParamInfo<BadCall> &info) { return info.param.name; });

} // namespace
