// The window over the real device library on a kernel CAN interface, inside
// the user-mode kernel: the operator types the interface's name into DLL
// Name and uses the Ombrix panel; a raw CAN socket on the same interface is
// the other side of the bus.
#include "DeviceLibrary.h"
#include "WindowFixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The shell commands in SetUp and TearDown spell this name out again, so all three must change
// together.
constexpr char kInterface[] = "vcanwin";

class KernelCanWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system("ip link add vcanwin type vcan && ip link set vcanwin up"), 0)
            << "needs the user-mode kernel (tests/uml/uml_run.sh)";
        // The peer is bound before the window opens its slot, so a frame the window writes is
        // already queued here when the test calls recv.
        peer = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        ASSERT_GE(peer, 0) << std::strerror(errno);
        // A frame that never comes makes recv fail after 5 seconds, so the test fails rather than
        // hangs.
        const timeval hangGuard{5, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &hangGuard, sizeof hangGuard);
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(if_nametoindex(kInterface));
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        LastStatus = 0;
        form = std::make_unique<TTestForm>(library, &notifier);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when form may still be null and
        // peer still -1.
        if (form)
            form->close(); // closes all four slots
        if (peer >= 0)
            close(peer);
        std::system("ip link del vcanwin");
    }

    DeviceLibrary library = BindDeviceLibrary(VESK32_LIBRARY_FOLDER);
    RecordingNotifier notifier;
    // Declared after notifier, whose address it is given, so that the form is destroyed first.
    std::unique_ptr<TTestForm> form;
    int peer = -1;
};

} // namespace

TEST_F(KernelCanWindowTest, TheOmbrixPanelReachesTheInterfaceTypedIntoDllName)
{
    form->DLLName->setText(kInterface);
    form->ConnectSocket->click();
    ASSERT_EQ(notifier.dialogs, (std::vector<std::pair<DialogKind, QString>>{
                                    {DialogKind::Information, "Ombrix found"}}));

    // 0x123 fits in 11 bits, so the frame must arrive as a standard one: can_id is compared whole,
    // and a set CAN_EFF_FLAG would fail the match.
    form->EdtModuleID->setText("0x123");
    form->EdtData->setText("1 2 3");
    form->WriteSocket->click();
    ASSERT_EQ(LastStatus, 0);
    can_frame frame{};
    ASSERT_EQ(recv(peer, &frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame)) << std::strerror(errno);
    EXPECT_EQ(frame.can_id, 0x123u);
    EXPECT_EQ(frame.len, 3);
    EXPECT_EQ(std::vector<int>(frame.data, frame.data + 3), (std::vector<int>{1, 2, 3}));

    can_frame answer{};
    // 0x1234 is above the standard limit of 0x7FF, so it needs the extended flag; the window must
    // show the id without that flag.
    answer.can_id = 0x1234 | CAN_EFF_FLAG;
    answer.len = 2;
    answer.data[0] = 0xAB;
    answer.data[1] = 0xCD;
    ASSERT_EQ(send(peer, &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
    // A click may come before the frame can be read, so the read is repeated for up to 200 tries
    // 10 ms apart, about 2 seconds.
    for (int attempt = 0; attempt < 200 && !form->BtnRxFlag->isChecked(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        form->ReadSocket->click();
    }
    EXPECT_TRUE(form->BtnRxFlag->isChecked());
    EXPECT_EQ(form->EdtModuleID->text(), "0x1234");
    // Only two bytes were sent, but the field shows all eight, the unused ones as zero.
    EXPECT_EQ(form->EdtData->text(), "0xAB 0xCD 0x00 0x00 0x00 0x00 0x00 0x00");
    EXPECT_TRUE(notifier.errors.empty());
}
