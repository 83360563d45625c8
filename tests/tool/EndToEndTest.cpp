// The window over the real device library and its simulated card.
#include "DeviceLibrary.h"
#include "RadioGroup.h"
#include "WindowFixture.h"
#include "child_program.h"
#include "loopback.h"
#include "read_within.h"
#include "simulator_process.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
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

    // Reading in the Socket panel never waits, so a frame is read as soon
    // as it has arrived.
    void readUntilReceived()
    {
        const auto deadline = std::chrono::steady_clock::now() + kArrivalTimeout;
        while (!form->BtnRxFlag->isChecked() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            form->Button1->click();
        }
    }

    // Connect in the Socket panel to a gateway on this port, then Write
    // module 0x123 with the data 1 2 3 there.
    void connectSocketPanelAndWrite(int port)
    {
        form->EdtPort1->setText(QString::number(port));
        form->Button3->click();
        ASSERT_EQ(notifier.dialogs, (std::vector<std::pair<DialogKind, QString>>{
                                        {DialogKind::Information, "Socket found"}}));
        form->EdtModuleID->setText("0x123");
        form->EdtData->setText("1 2 3");
        form->Button2->click();
        ASSERT_EQ(LastStatus, 0);
    }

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
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 1.2");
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
    ASSERT_NO_FATAL_FAILURE(connectSocketPanelAndWrite(simulator.port()));

    readUntilReceived();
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

namespace {

// vesk32 serve of a simulated card, on a port it picks itself.
class ServedCard {
public:
    ServedCard()
    {
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            return;
        pid_ = startChild({VESK32_CLI_PATH, "serve", "isa:0x200", "--listen", "127.0.0.1:0"},
                          {{output[1], STDERR_FILENO}});
        close(output[1]);
        output_ = output[0];
        readPort();
    }
    ~ServedCard()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitForChild(pid_);
        }
        if (output_ >= 0)
            close(output_);
    }
    uint16_t port() const { return port_; }

private:
    // "vesk32 serve: serving isa:0x200 on 127.0.0.1:PORT"
    void readPort()
    {
        std::string text;
        char byte = 0;
        pollfd ready{output_, POLLIN, 0};
        while (text.find('\n') == std::string::npos && poll(&ready, 1, 15000) == 1 && read(output_, &byte, 1) == 1)
            text += byte;
        const std::size_t colon = text.rfind(':');
        if (text.find("serving") != std::string::npos && colon != std::string::npos)
            port_ = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
    }

    pid_t pid_ = -1;
    int output_ = -1;
    uint16_t port_ = 0;
};

// Reads from the host until text came (or the hang guard ran out).
bool receives(int host, const std::string &text)
{
    std::string received;
    pollfd ready{host, POLLIN, 0};
    char chunk[256];
    while (received.find(text) == std::string::npos && poll(&ready, 1, 15000) == 1) {
        const ssize_t count = read(host, chunk, sizeof chunk);
        if (count <= 0)
            break;
        received.append(chunk, static_cast<std::size_t>(count));
    }
    return received.find(text) != std::string::npos;
}

} // namespace

// The Socket panel on a card that vesk32 serve shares: the window's frame
// reaches another host, and the other host's frame reaches the window.
TEST_F(RealLibraryTest, TheSocketPanelTakesPartInAServedBus)
{
    if (!localhostIsIpv4Loopback())
        GTEST_SKIP() << "the name localhost, the Socket panel's initial Host, does not resolve to 127.0.0.1 here";
    ServedCard served;
    ASSERT_NE(served.port(), 0);
    // A raw slcan host beside the window on the served bus.
    const int host = connectToLoopback(served.port());
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "O\r", 2), 2);
    ASSERT_TRUE(receives(host, "\r"));

    ASSERT_NO_FATAL_FAILURE(connectSocketPanelAndWrite(served.port()));
    EXPECT_TRUE(receives(host, "t1233010203\r"));

    ASSERT_EQ(write(host, "t4562AABB\r", 10), 10);
    readUntilReceived();
    EXPECT_TRUE(form->BtnRxFlag->isChecked());
    EXPECT_EQ(form->EdtModuleID->text(), "0x456");
    EXPECT_EQ(form->EdtData->text(), "0xAA 0xBB 0x00 0x00 0x00 0x00 0x00 0x00");
    close(host);
    EXPECT_TRUE(notifier.errors.empty());
}
