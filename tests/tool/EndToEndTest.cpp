// The window over the real device library and its simulated card.
#include "DeviceLibrary.h"
#include "RadioGroup.h"
#include "WindowFixture.h"

namespace {

class RealLibraryTest : public testing::Test {
protected:
    void SetUp() override
    {
        LastStatus = 0;
        form = std::make_unique<TTestForm>(library, &notifier);
    }
    void TearDown() override { form->close(); } // closes all four slots

    DeviceLibrary library = BindDeviceLibrary(VESK32_LIBRARY_FOLDER);
    RecordingNotifier notifier;
    std::unique_ptr<TTestForm> form;
};

} // namespace

TEST_F(RealLibraryTest, TheInitialBaseAddressFindsASimulatedCardAndZeroDoesNot)
{
    form->ConnectISA->click();
    form->EdtBase->setText("0");
    form->RadioGroup2->Item(1)->click();
    form->ConnectISA->click();
    EXPECT_EQ(notifier.dialogs, (std::vector<std::pair<DialogKind, QString>>{
                                    {DialogKind::Information, "ISACard found"},
                                    {DialogKind::Error, "ISACard not found"},
                                }));
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 1.0");
    EXPECT_EQ(LastStatus, -3);
}

TEST_F(RealLibraryTest, AMessageWrittenIsReadBack)
{
    form->ConnectISA->click();
    form->EdtModuleID->setText("0x123");
    form->EdtData->setText("1 2 3");
    form->WriteISA->click();
    EXPECT_EQ(LastStatus, 0);
    form->EdtModuleID->clear();
    form->EdtData->clear();
    form->ReadISA->click();
    EXPECT_EQ(form->EdtModuleID->text(), "0x123");
    EXPECT_EQ(form->EdtData->text(), "0x01 0x02 0x03 0x00 0x00 0x00 0x00 0x00");
    EXPECT_FALSE(form->BtnRTR->isChecked());
    EXPECT_TRUE(form->BtnRxFlag->isChecked());
    form->ReadISA->click();
    EXPECT_FALSE(form->BtnRxFlag->isChecked()) << "nothing more is waiting";
    EXPECT_NE(LastStatus, 0);
    EXPECT_TRUE(notifier.errors.empty());
}
