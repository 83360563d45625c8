// The window over the real device library and its simulated card.
#include "DeviceLibrary.h"
#include "RadioGroup.h"
#include "WindowFixture.h"
#include "simulator_process.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

namespace {

// Whether the loopback name the Socket panel starts with leads to the
// simulator, which listens on 127.0.0.1; a bare root without /etc/hosts has
// no such name.
bool localhostIsIpv4Loopback()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return false;
    bool loopback = false;
    for (const addrinfo *address = found; address; address = address->ai_next)
        loopback |= (ntohl(reinterpret_cast<const sockaddr_in *>(address->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    freeaddrinfo(found);
    return loopback;
}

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
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 1.1");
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

// The loop an operator sees with the bus simulator: Connect in the Socket
// panel, Write, then Read the module's echo.
TEST_F(RealLibraryTest, TheSocketPanelTalksToTheBusSimulator)
{
    if (!localhostIsIpv4Loopback())
        GTEST_SKIP() << "the name localhost, the Socket panel's initial Host, does not resolve to 127.0.0.1 "
                        "here, where the simulator listens (no localhost line in /etc/hosts?)";
    SimulatorProcess simulator;
    ASSERT_TRUE(simulator.started());
    form->EdtPort1->setText(QString::number(simulator.port()));
    form->Button3->click();
    ASSERT_EQ(notifier.dialogs, (std::vector<std::pair<DialogKind, QString>>{
                                    {DialogKind::Information, "Socket found"}}));

    form->EdtModuleID->setText("0x123");
    form->EdtData->setText("1 2 3");
    form->Button2->click();
    ASSERT_EQ(LastStatus, 0);

    // Reading never waits, so the echo is read as soon as it has arrived.
    for (int attempt = 0; attempt < 200 && !form->BtnRxFlag->isChecked(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        form->Button1->click();
    }
    EXPECT_TRUE(form->BtnRxFlag->isChecked());
    EXPECT_EQ(form->EdtModuleID->text(), "0x123");
    EXPECT_EQ(form->EdtData->text(), "0x01 0x02 0x03 0x00 0x00 0x00 0x00 0x00");
    EXPECT_TRUE(notifier.errors.empty());
}

TEST_F(RealLibraryTest, TheInitialDriverNameFindsNoAdapter)
{
    form->ConnectSocket->click();
    EXPECT_EQ(notifier.dialogs, (std::vector<std::pair<DialogKind, QString>>{
                                    {DialogKind::Error, "Ombrix not found"}}));
}
