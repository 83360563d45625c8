// Read shows one message in the shared controls; Write builds one from them.
#include "WindowFixture.h"

#include <algorithm>

namespace {

// Count follows the number of bytes given, and bytes not given stay zero. The copy has no bound of
// its own, so data must hold at most eight bytes.
TModuleMessage messageOf(uint16_t moduleID, uint8_t rtr, std::vector<uint8_t> data)
{
    TModuleMessage message{};
    message.ModuleID = moduleID;
    message.RTR = rtr;
    message.Count = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), message.Data);
    return message;
}

// The 14 record bytes: identifier low byte first, RTR, Count, eight data
// bytes, two reserved.
std::vector<uint8_t> record(uint16_t moduleID, uint8_t rtr, std::vector<uint8_t> data)
{
    // For record(0x7FF, 0, {12, 34}) the bytes are FF 07 00 02 0C 22, then six zero data bytes and
    // two zero reserved ones.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(moduleID & 0xFF), static_cast<uint8_t>(moduleID >> 8), rtr,
                                  static_cast<uint8_t>(data.size())};
    // Count has been taken above, so padding to eight bytes does not change it.
    data.resize(8);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

} // namespace

TEST_F(WindowTest, ReadShowsTheMessageWhateverTheCode)
{
    struct Case {
        TModuleMessage message;
        int32_t code;
        QString moduleID;
        bool rtr;
        QString data;
        bool received;
    };
    // The received flag is expected for code 0 only; -4 and 5 both clear it, yet the message is
    // still shown. Any non-zero RTR checks the button, as 2 and 0xFF do, and all eight bytes
    // appear even where Count is 0 or 1.
    const Case cases[] = {
        {messageOf(0, 0, {}), 0, "0x00", false, "0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00", true},
        {messageOf(7, 1, {1}), 0, "0x07", true, "0x01 0x00 0x00 0x00 0x00 0x00 0x00 0x00", true},
        {messageOf(0xAB, 2, {}), -4, "0xAB", true, "0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00", false},
        {messageOf(0x123, 0, {0x01, 0x2F, 0xA0, 0, 0, 0, 0, 0xFF}), 0, "0x123", false,
         "0x01 0x2F 0xA0 0x00 0x00 0x00 0x00 0xFF", true},
        {messageOf(0xFFFF, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 5, "0xFFFF", true,
         "0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF", false},
    };
    for (const Case &c : cases) {
        library.script.readMessage = c.message;
        library.script.readResult = c.code;
        form->ReadSocket->click();
        EXPECT_EQ(form->EdtModuleID->text(), c.moduleID);
        EXPECT_EQ(form->BtnRTR->isChecked(), c.rtr) << c.moduleID.toStdString();
        EXPECT_EQ(form->EdtData->text(), c.data);
        // Eight values of four characters and seven blanks make 39.
        EXPECT_EQ(form->EdtData->text().size(), 39);
        EXPECT_EQ(form->BtnRxFlag->isChecked(), c.received) << c.moduleID.toStdString();
        EXPECT_EQ(LastStatus, c.code);
    }
    // A non-zero code from the library is no failure here: it reaches LastStatus without a dialog
    // or an error.
    EXPECT_TRUE(notifier.dialogs.empty());
    EXPECT_TRUE(notifier.errors.empty());
}

TEST_F(WindowTest, ReadHandsTheLibraryAClearedRecordAndShowsWhatItLeaves)
{
    // Each control starts in a state that differs from the expected result, so one that Read left
    // untouched would fail the checks below.
    form->EdtModuleID->setText("typed");
    form->EdtData->setText("typed too");
    form->BtnRTR->click();
    form->BtnRxFlag->setChecked(true);
    // With the fake writing nothing, the controls can show only what the caller itself put into
    // the record.
    library.script.readWritesRecord = false;
    library.script.readResult = -4;
    form->ReadISA->click();
    const LibraryCall &read = library.Last("ReadMsg");
    EXPECT_EQ(read.slot, 0);
    EXPECT_EQ(read.bytes, std::vector<uint8_t>(14, 0));
    EXPECT_EQ(form->EdtModuleID->text(), "0x00");
    EXPECT_FALSE(form->BtnRTR->isChecked());
    EXPECT_EQ(form->EdtData->text(), "0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00");
    EXPECT_FALSE(form->BtnRxFlag->isChecked());
}

// The data text is wider than its field; after Read both fields show the
// start of their text, wherever the cursor stood before.
TEST_F(WindowTest, ReadShowsTheStartOfEachText)
{
    form->EdtModuleID->setText("a typed text the Read replaces");
    form->EdtData->setText("another typed text");
    library.script.readMessage = messageOf(0xABCD, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    form->ReadISA->click();
    // Guards the test itself: if the whole text fitted the field, the cursor position would say
    // nothing about which part is visible.
    ASSERT_GT(form->EdtData->fontMetrics().horizontalAdvance(form->EdtData->text()), form->EdtData->width());
    EXPECT_EQ(form->EdtData->cursorPosition(), 0);
    EXPECT_EQ(form->EdtModuleID->cursorPosition(), 0);
}

TEST_F(WindowTest, AFailureInsideReadLeavesEveryControlAndTheStatus)
{
    form->EdtModuleID->setText("0x55");
    form->EdtData->setText("1 2");
    form->BtnRTR->click();
    LastStatus = 9;
    // The fake throws before it writes the record or returns a code, so there is nothing to show;
    // the typed texts and the status 9 must survive.
    library.script.throwFromRead = true;
    form->Button1->click();
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"library failure"}));
    EXPECT_EQ(form->EdtModuleID->text(), "0x55");
    EXPECT_EQ(form->EdtData->text(), "1 2");
    EXPECT_TRUE(form->BtnRTR->isChecked());
    EXPECT_FALSE(form->BtnRxFlag->isChecked());
    EXPECT_EQ(LastStatus, 9);
}

TEST_F(WindowTest, WriteSendsTheRecordBuiltFromTheTypedTexts)
{
    struct Case {
        QString moduleID;
        QString data;
        std::vector<uint8_t> bytes;
    };
    // Numbers are cut to the width of their field: identifier $12345 becomes 0x2345 and -1 becomes
    // 0xFFFF, while data 256 becomes 0 and $1FF becomes 255. The first empty token ends the data,
    // so " 12" sends no bytes and "12  34" sends only 12.
    const Case cases[] = {
        {"5", "", record(5, 0, {})},
        {"0x7ff", "12 34", record(0x7FF, 0, {12, 34})},
        {"  5", "0x12:0x34", record(5, 0, {0x12, 0x34})},
        {"-1", "12  34", record(0xFFFF, 0, {12})},
        {"$12345", " 12", record(0x2345, 0, {})},
        {"0x1234", "12 ", record(0x1234, 0, {12})},
        {"1", "x1f $ff 0XfF 255 -1", record(1, 0, {31, 255, 255, 255, 255})},
        {"1", "256 $1FF", record(1, 0, {0, 255})},
        {"1", "1:2:3:4:5:6:7:8", record(1, 0, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"1", "1 2::bad", record(1, 0, {1, 2})}, // nothing behind an empty token is converted
    };
    for (const Case &c : cases) {
        form->EdtModuleID->setText(c.moduleID);
        form->EdtData->setText(c.data);
        form->WriteSocket->click();
        // Last takes the newest WriteMsg, so the log need not be cleared between cases.
        const LibraryCall &write = library.Last("WriteMsg");
        EXPECT_EQ(write.slot, 1);
        EXPECT_EQ(write.bytes, c.bytes) << c.moduleID.toStdString() << " / " << c.data.toStdString();
    }
    EXPECT_TRUE(notifier.errors.empty());
}

TEST_F(WindowTest, WriteSetsRtrFromTheRadioButtonAndKeepsTheCode)
{
    form->EdtModuleID->setText("3");
    library.script.writeResult = -6;
    form->Button2->click();
    // Byte 2 is RTR, behind the two identifier bytes.
    EXPECT_EQ(library.Last("WriteMsg").bytes[2], 0);
    form->BtnRTR->click();
    form->Button2->click();
    EXPECT_EQ(library.Last("WriteMsg").bytes[2], 1);
    EXPECT_EQ(library.Last("WriteMsg").slot, 2);
    EXPECT_EQ(LastStatus, -6);
    EXPECT_TRUE(notifier.dialogs.empty());
    EXPECT_TRUE(notifier.errors.empty());
}

TEST_F(WindowTest, ABadNumberSendsNothingAndNamesTheFirstBadText)
{
    struct Case {
        QString moduleID;
        QString data;
        QString error;
    };
    // Data tokens are quoted in upper case and after the 0x rewrite, so "0xzz" is named '$ZZ',
    // while the identifier is quoted as typed. A tab or comma separates nothing and stays inside
    // its token. Where several texts are bad, only the first is named. In the last case each value
    // is valid alone, but the ninth has no room.
    const Case cases[] = {
        {"5 ", "1", "'5 ' is not a valid integer value"},
        {"", "1", "'' is not a valid integer value"},
        {"0xg", "zz", "'0xg' is not a valid integer value"}, // the identifier first
        {"1", "ff", "'FF' is not a valid integer value"},
        {"1", "1 0xzz", "'$ZZ' is not a valid integer value"},
        {"1", "0x", "'$' is not a valid integer value"},
        {"1", "1,2", "'1,2' is not a valid integer value"},
        {"1", "1\t2", "'1\t2' is not a valid integer value"},
        {"1", "x 1g 2h", "'X' is not a valid integer value"},
        {"1", "1 2 3 4 5 6 7 8 9",
         "The data text holds more than 8 values; a message carries at most 8 data bytes"},
    };
    for (const Case &c : cases) {
        // Errors pile up in the notifier, so they are cleared for each case to hold exactly one;
        // 77 marks a status that nothing has overwritten.
        notifier.errors.clear();
        LastStatus = 77;
        form->EdtModuleID->setText(c.moduleID);
        form->EdtData->setText(c.data);
        form->WriteISA->click();
        EXPECT_EQ(notifier.errors, (std::vector<QString>{c.error}));
        EXPECT_EQ(LastStatus, 77);
    }
    // The log is not cleared in the loop, so one check covers all the cases: a bad text stops the
    // write before the library is called.
    EXPECT_TRUE(library.calls.empty());
}

TEST_F(WindowTest, WriteAfterReadSendsBackWhatIsShownWithEightBytes)
{
    library.script.readMessage = messageOf(0x123, 3, {0xDE, 0xAD});
    form->ReadISA->click();
    form->WriteISA->click();
    // The record does not come back byte for byte: RTR 3 was shown as a checked button and returns
    // as 1, and Count 2 returns as 8 because all eight shown bytes are parsed again.
    EXPECT_EQ(library.Last("WriteMsg").bytes, record(0x123, 1, {0xDE, 0xAD, 0, 0, 0, 0, 0, 0}));
}
