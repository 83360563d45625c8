// The frame model: a record and its bus frame, both ways.
#include "frame.h"
#include "message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vesk32::Frame;

TEST(Record, CarriesTheFrameBothWaysAndClearsWhatTheFrameDoesNotUse)
{
    // The identifier 0x1234 is above 0x7FF, so the frame must come out extended without the record
    // saying so.
    const Frame extended = vesk32::frameFromMessage(makeMessage(0x1234, {0xDE, 0xAD}));
    EXPECT_TRUE(extended.extended);
    EXPECT_FALSE(extended.remote);
    EXPECT_EQ(extended.length, 2);
    const auto record = vesk32::messageFromFrame(extended);
    ASSERT_TRUE(record);
    // The six elements not listed are zero, so comparing all eight bytes also proves that nothing
    // is left behind the two that count.
    const uint8_t expected[8] = {0xDE, 0xAD};
    EXPECT_EQ(record->ModuleID, 0x1234);
    EXPECT_EQ(record->RTR, 0);
    EXPECT_EQ(record->Count, 2);
    EXPECT_EQ(0, std::memcmp(record->Data, expected, sizeof expected));

    TModuleMessage remoteRecord = makeRemoteRequest(0x123, 3);
    remoteRecord.Data[0] = 0x55; // a remote frame carries no bytes, whatever the record holds
    const Frame remote = vesk32::frameFromMessage(remoteRecord);
    EXPECT_FALSE(remote.extended);
    EXPECT_TRUE(remote.remote);
    EXPECT_EQ(remote.length, 3);
    EXPECT_EQ(remote.data, (std::array<uint8_t, 8>{}));
}

TEST(Record, StandardUpTo7FFAndExtendedAbove)
{
    // 0x7FF is the largest identifier that fits in 11 bits; 0x800 needs a twelfth.
    EXPECT_FALSE(vesk32::frameFromMessage(makeMessage(0x7FF, {})).extended);
    EXPECT_TRUE(vesk32::frameFromMessage(makeMessage(0x800, {})).extended);
}

TEST(Record, CountAboveEightIsReadAsEight)
{
    TModuleMessage record = makeMessage(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    // Count is raised afterwards because Data holds only eight bytes; a length of 200 taken over
    // as it stands would lead a reader past its end.
    record.Count = 200;
    EXPECT_EQ(vesk32::frameFromMessage(record).length, 8);
}

TEST(Record, AsSentHasRtrOneOrZeroAndNoBytesItDoesNotCarry)
{
    TModuleMessage remote = patternedRecord();
    remote.ModuleID = 0x321;
    // Any nonzero RTR marks a remote request, so 0x80 must come back as exactly 1, while Count
    // stays 2 although no bytes go with it.
    remote.RTR = 0x80;
    remote.Count = 2;
    const TModuleMessage sent = vesk32::messageAsSent(remote);
    EXPECT_EQ(sent.ModuleID, 0x321);
    EXPECT_EQ(sent.RTR, 1);
    EXPECT_EQ(sent.Count, 2);
    EXPECT_EQ(std::memcmp(sent.Data, TModuleMessage{}.Data, sizeof sent.Data), 0);

    TModuleMessage data = patternedRecord();
    data.ModuleID = 0x10;
    data.RTR = 0;
    // Three pattern bytes stay and the other five must turn to zero.
    data.Count = 3;
    const TModuleMessage sentData = vesk32::messageAsSent(data);
    const uint8_t expected[8] = {0xA5, 0xA5, 0xA5};
    EXPECT_EQ(std::memcmp(sentData.Data, expected, sizeof expected), 0);
}

} // namespace
