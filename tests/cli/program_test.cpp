// The vesk32 program as a script runs it: its exit codes and messages, and
// frames through vesk32-sim over TCP and its pseudo-terminal, and through a
// scripted gateway that shows how dump stops, closes and reports.
#include "cli_process.h"
#include "loopback.h"
#include "slcan_peer.h"
#include "simulator_process.h"
#include "talking_gateway.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The test's own slot, which listens or sends beside the program's.
constexpr int32_t kTestSlot = 3;
const std::string kSyncFrame = "  vesk0  7FE   [0]";

std::string socketDevice(uint16_t port)
{
    return "socket:127.0.0.1:" + std::to_string(port);
}

bool hasLine(const std::string &out, const std::string &line)
{
    const auto lines = linesOf(out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- usage, help and version: no device is needed -------------------------

struct UsageCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string message; // the first line on standard error
};

void PrintTo(const UsageCase &value, std::ostream *out)
{
    *out << value.name;
}

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ExitWithTwoAndOneClearMessage)
{
    const Finished finished = runCli(GetParam().arguments);
    EXPECT_EQ(finished.exitCode, 2);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(linesOf(finished.err).at(0), "vesk32: " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Program, UsageErrors, testing::Values(
    UsageCase{"NoCommand", {}, "no command"},
    UsageCase{"UnknownCommand", {"listen"}, "unknown command 'listen'"},
    UsageCase{"SendWithoutFrame", {"send", "isa:0x200"}, "send needs a DEVICE and at least one FRAME"},
    UsageCase{"DumpWithTwoDevices", {"dump", "isa:0x200", "isa:0x220"}, "dump needs one DEVICE"},
    UsageCase{"DumpWithoutDevice", {"dump", "-L"}, "dump needs one DEVICE"},
    UsageCase{"BadDevice", {"dump", "can0"},
              "bad device 'can0': write isa:BASE[@KBIT], serial:NAME[@KBIT], socket:HOST:PORT or can:NAME[@KBIT]"},
    UsageCase{"BadBitRate", {"send", "isa:0x200@300", "123#"},
              "bad device 'isa:0x200@300': bit rate '300' is not one of 10, 20, 50, 100, 125, 250, 500, 800, "
              "1000 (kbit/s)"},
    UsageCase{"BadSlot", {"dump", "--slot", "4", "isa:0x200"}, "--slot: '4' is not a slot, 0 to 3"},
    UsageCase{"OptionOfAnotherCommand", {"send", "-L", "isa:0x200", "123#"}, "unknown option '-L'"},
    UsageCase{"VersionWithOperand", {"version", "now"}, "version takes no operands"}),
    [](const auto &info) { return info.param.name; });

class Help : public testing::TestWithParam<std::string> {};

TEST_P(Help, PrintsTheCommandsUsageAndSucceeds)
{
    const Finished finished = runCli({GetParam(), "--help"});
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.out.rfind("Usage: vesk32 " + GetParam(), 0), 0u) << finished.out;
}

INSTANTIATE_TEST_SUITE_P(Program, Help, testing::Values("send", "dump", "version"),
                         [](const auto &info) { return info.param; });

TEST(Program, HelpWithoutCommandListsEveryCommand)
{
    const Finished finished = runCli({"--help"});
    EXPECT_EQ(finished.exitCode, 0);
    for (const char *command : {"vesk32 send", "vesk32 dump", "vesk32 version"})
        EXPECT_NE(finished.out.find(command), std::string::npos) << command;
}

// The project's version, and the library's as GetVersion gives it.
TEST(Program, VersionNamesTheProgramAndTheLibraryOnOneLine)
{
    const std::string expected = std::string("vesk32 ") + VESK32_PROJECT_VERSION + " (libvesk32 "
        + std::to_string(GetVersion() >> 8) + "." + std::to_string(GetVersion() & 0xFF) + ")\n";
    EXPECT_EQ(expected, "vesk32 1.2.0 (libvesk32 1.2)\n");
    for (const char *command : {"version", "--version"}) {
        const Finished finished = runCli({command});
        EXPECT_EQ(finished.exitCode, 0) << command;
        EXPECT_EQ(finished.err, "") << command;
        EXPECT_EQ(finished.out, expected) << command;
    }
}

// ---- device errors: exit 1 with the library's code and its meaning --------

// What a case's device needs while the program runs: a scripted adapter,
// and the test's own slot when another holder is wanted.
struct Scene {
    std::unique_ptr<fake::Peer> adapter;
    ~Scene() { Close(kTestSlot); }

    std::string adapterDevice(fake::Behaviour behaviour = {})
    {
        adapter = std::make_unique<fake::Peer>(fake::Peer::Kind::PseudoTerminal, std::move(behaviour));
        return "serial:" + adapter->terminalName();
    }
};

struct DeviceErrorCase {
    std::string name;
    std::function<std::string(Scene &)> device; // makes the device, named as the program takes it
    std::vector<std::string> arguments;         // "DEVICE" stands for the device
    std::string slot;
    std::string answer; // the Find, its code and the code's meaning
};

void PrintTo(const DeviceErrorCase &value, std::ostream *out)
{
    *out << value.name;
}

class DeviceErrors : public testing::TestWithParam<DeviceErrorCase> {};

TEST_P(DeviceErrors, ExitWithOneAndTheLibrarysCodeAndItsMeaning)
{
    const DeviceErrorCase &c = GetParam();
    Scene scene;
    const std::string device = c.device(scene);
    ASSERT_TRUE(!scene.adapter || scene.adapter->ready());
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("DEVICE"), device);
    const Finished finished = runCli(arguments);
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_EQ(finished.err, "vesk32: cannot open " + device + " in slot " + c.slot + ": " + c.answer + "\n");
}

std::function<std::string(Scene &)> named(std::string device)
{
    return [device](Scene &) { return device; };
}

INSTANTIATE_TEST_SUITE_P(Program, DeviceErrors, testing::Values(
    DeviceErrorCase{"ACardThatIsNotThereIsNotFound", named("isa:0x100"), {"send", "DEVICE", "123#01"}, "0",
                    "FindISACard answered -3 (VESK32_ERR_NOT_FOUND: no device answered there)"},
    DeviceErrorCase{"AGatewayThatRefusesTheConnectionIsNotFound",
                    [](Scene &) { return socketDevice(closedLoopbackPort()); }, {"dump", "--slot", "2", "DEVICE"}, "2",
                    "FindSocket answered -3 (VESK32_ERR_NOT_FOUND: no device answered there)"},
    DeviceErrorCase{"AKernelInterfaceThatIsNotThereIsNamedWithHowToListThem", named("can:vesk32none0"),
                    {"dump", "DEVICE"}, "0",
                    "FindOmbrixCard answered -3 (VESK32_ERR_NOT_FOUND: no device answered there)\nvesk32: there is no "
                    "CAN interface named vesk32none0 on this machine; ip link show type can lists the CAN interfaces "
                    "(ip link show type vcan the virtual ones)"},
    DeviceErrorCase{"ASerialNameTheLibraryRefusesIsAnInvalidArgument", named("serial:../ttyS0"), {"dump", "DEVICE"},
                    "0", "FindOmbrixCard answered -1 (VESK32_ERR_INVALID_ARGUMENT: invalid argument: slot, name, "
                         "bit rate or message refused)"},
    DeviceErrorCase{"TheCallersOwnTerminalIsRefused", named("serial:tty"), {"dump", "DEVICE"}, "0",
                    "FindOmbrixCard answered -7 (VESK32_ERR_ACCESS_DENIED: the device exists but may not be opened)"},
    DeviceErrorCase{"AnAdapterThatRefusesToOpenTheChannelIsADeviceError",
                    [](Scene &scene) {
                        return scene.adapterDevice({.answers = std::vector<std::string>{"\r", "\r", "\a"}});
                    },
                    {"dump", "DEVICE"}, "0",
                    "FindOmbrixCard answered -9 (VESK32_ERR_DEVICE: the device refused a command or an I/O call "
                    "failed)"},
    DeviceErrorCase{"AnAdapterAnotherProgramHoldsIsBusy",
                    [](Scene &scene) {
                        const std::string device = scene.adapterDevice();
                        EXPECT_EQ(FindOmbrixCard(kTestSlot, scene.adapter->terminalName().c_str(), 500), VESK32_OK);
                        return device;
                    },
                    {"send", "DEVICE", "123#"}, "0",
                    "FindOmbrixCard answered -10 (VESK32_ERR_BUSY: the device is held by another slot or program)"}),
    [](const auto &info) { return info.param.name; });

TEST(IsaCard, SendsAndDumpsOnTheCardsOwnBus)
{
    // Simulated cards share a bus inside one process only, so a lone dump
    // hears nothing and stops once it was idle for the time asked.
    EXPECT_EQ(runCli({"send", "isa:0x200@125", "123#0102", "0000ABCD#R8"}).exitCode, 0);
    const Finished dump = runCli({"dump", "isa:0x3E0", "-t", "0.2"});
    EXPECT_EQ(dump.exitCode, 0);
    EXPECT_EQ(dump.out, "");
    EXPECT_EQ(dump.err, "");
}

// ---- frames through vesk32-sim --------------------------------------------

// Sends the sync frame 7FE# from the test's slot until the dump shows it, so
// that the frames after it cannot be sent before the dump listens.
bool waitUntilDumpListens(CliProcess &dump)
{
    TModuleMessage sync{};
    sync.ModuleID = 0x7FE;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (WriteMsg(kTestSlot, &sync) != VESK32_OK)
            return false;
        const bool seen = dump.readUntil([](const std::string &out) { return hasLine(out, kSyncFrame); },
                                         std::chrono::milliseconds(150));
        if (seen)
            return true;
    }
    return false;
}

std::vector<std::string> withoutSync(const std::string &out)
{
    std::vector<std::string> lines = linesOf(out);
    std::erase(lines, kSyncFrame);
    return lines;
}

enum class Path { Tcp, Pty };

struct Transports {
    Path dumpOver;
    Path sendOver;
};

std::string transportsName(const Transports &transports)
{
    const auto name = [](Path path) { return path == Path::Tcp ? std::string("Tcp") : std::string("Pty"); };
    return "DumpOver" + name(transports.dumpOver) + "SendOver" + name(transports.sendOver);
}

void PrintTo(const Transports &value, std::ostream *out)
{
    *out << transportsName(value);
}

class EchoThroughSimulator : public testing::TestWithParam<Transports> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(simulator.started());
        ASSERT_EQ(FindSocket(kTestSlot, "127.0.0.1", simulator.port()), VESK32_OK);
    }
    void TearDown() override { Close(kTestSlot); }

    std::string device(Path path) const
    {
        return path == Path::Tcp ? socketDevice(simulator.port()) : "serial:" + simulator.pty();
    }

    SimulatorProcess simulator{{"--pty"}};
};

TEST_P(EchoThroughSimulator, FramesSentComeBackExactlyAndARemoteRequestIsAnswered)
{
    CliProcess dump({"dump", device(GetParam().dumpOver)});
    ASSERT_TRUE(waitUntilDumpListens(dump)) << dump.out();

    const Finished send = runCli({"send", "--slot", "1", device(GetParam().sendOver), "123#0102AA",
                                  "00001234#DEADBEEF", "7FF#", "0000FFFF#0102030405060708", "123#R3"});
    ASSERT_EQ(send.exitCode, 0) << send.err;

    // Each data frame twice: as sent, then from the echo module; the remote
    // request, then the answering module's data frame.
    const std::vector<std::string> expected{
        "  vesk0  123   [3]  01 02 AA",
        "  vesk0  123   [3]  01 02 AA",
        "  vesk0  00001234   [4]  DE AD BE EF",
        "  vesk0  00001234   [4]  DE AD BE EF",
        "  vesk0  7FF   [0]",
        "  vesk0  7FF   [0]",
        "  vesk0  0000FFFF   [8]  01 02 03 04 05 06 07 08",
        "  vesk0  0000FFFF   [8]  01 02 03 04 05 06 07 08",
        "  vesk0  123   [3]  remote request",
        "  vesk0  123   [3]  00 11 22",
    };
    dump.readUntil([&](const std::string &out) { return withoutSync(out).size() >= expected.size(); });
    dump.signal(SIGINT);
    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(withoutSync(finished.out), expected);
}

INSTANTIATE_TEST_SUITE_P(Simulator, EchoThroughSimulator, testing::Values(
    Transports{Path::Tcp, Path::Tcp}, Transports{Path::Pty, Path::Tcp}, Transports{Path::Tcp, Path::Pty}),
    [](const auto &info) { return transportsName(info.param); });

TEST(Simulator, ALostConnectionEndsTheDumpWithExitOne)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    ASSERT_TRUE(simulator->started());
    ASSERT_EQ(FindSocket(kTestSlot, "127.0.0.1", simulator->port()), VESK32_OK);
    CliProcess dump({"dump", socketDevice(simulator->port())});
    ASSERT_TRUE(waitUntilDumpListens(dump));
    Close(kTestSlot);
    simulator->kill();

    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_EQ(finished.err, "vesk32: vesk0: connection lost: ReadMsgWait answered -6 "
                            "(VESK32_ERR_CONNECTION_LOST: the peer closed the connection or the device went away)\n");
}

// A gateway that keeps sending its bus's frames but reads nothing after the
// set-up: its frames are no answer, so dump ends about a second after
// Ctrl+C and send about a second after its last frame, saying they may not
// have arrived; not the minute a gateway that keeps reading is given.
TEST(TalkingGateway, DumpAndSendEndAboutASecondAfterItStopsReading)
{
    TalkingGateway gateway;
    ASSERT_NE(gateway.port(), 0);
    CliProcess dump({"dump", socketDevice(gateway.port())});
    ASSERT_TRUE(dump.readUntil([](const std::string &out) { return out.find("123") != std::string::npos; }));
    auto start = std::chrono::steady_clock::now();
    dump.signal(SIGINT);
    const Finished dumped = dump.finish();
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
    const auto dumpEnd = std::chrono::steady_clock::now() - start;
    std::printf("dump ended %.2f s after Ctrl+C\n", std::chrono::duration<double>(dumpEnd).count());
    EXPECT_LT(dumpEnd, std::chrono::seconds(3)) << "dump's end after Ctrl+C";

    std::vector<std::string> arguments = {"send", socketDevice(gateway.port())};
    for (int n = 0; n < 3000; ++n)
        arguments.push_back("123#0102030405060708");
    start = std::chrono::steady_clock::now();
    const Finished sent = runCli(arguments);
    const auto sendEnd = std::chrono::steady_clock::now() - start;
    std::printf("send of 3,000 frames ended after %.2f s\n", std::chrono::duration<double>(sendEnd).count());
    EXPECT_LT(sendEnd, std::chrono::seconds(4)) << "send's end";
    EXPECT_EQ(sent.exitCode, 1);
    EXPECT_NE(sent.err.find("may not have arrived"), std::string::npos) << sent.err;
}

// ---- bad frames: nothing reaches the bus ----------------------------------

class BadFramesSendNothing : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite()
    {
        simulator = new SimulatorProcess({"--no-modules"});
        if (simulator->started())
            FindSocket(kTestSlot, "127.0.0.1", simulator->port());
    }
    static void TearDownTestSuite()
    {
        Close(kTestSlot);
        delete simulator;
        simulator = nullptr;
    }

    // What the test's slot heard until the marker frame 7FD# came.
    static std::vector<uint16_t> heardUntilMarker()
    {
        std::vector<uint16_t> heard;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            TModuleMessage record{};
            const int32_t code = ReadMsg(kTestSlot, &record);
            if (code == VESK32_ERR_NO_MESSAGE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            heard.push_back(code == VESK32_OK ? record.ModuleID : 0xDEAD);
            if (code == VESK32_OK && record.ModuleID == 0x7FD)
                break;
        }
        return heard;
    }

    static SimulatorProcess *simulator;
};

SimulatorProcess *BadFramesSendNothing::simulator = nullptr;

TEST_P(BadFramesSendNothing, EvenWhenAGoodFrameComesFirst)
{
    ASSERT_TRUE(simulator && simulator->started());
    const std::string device = socketDevice(simulator->port());
    const Finished bad = runCli({"send", device, "123#0102", GetParam(), "7FF#"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err.rfind("vesk32: bad frame '" + GetParam() + "': ", 0), 0u) << bad.err;
    EXPECT_NE(linesOf(bad.err).at(0).find("; nothing was sent"), std::string::npos) << bad.err;

    ASSERT_EQ(runCli({"send", device, "7FD#"}).exitCode, 0);
    EXPECT_EQ(heardUntilMarker(), std::vector<uint16_t>{0x7FD});
}

INSTANTIATE_TEST_SUITE_P(Send, BadFramesSendNothing, testing::Values(
    "12#", "1234#", "123#0", "123#GG", "123#010203040506070809", "00000123#00", "0001FFFF#", "123#R9"),
    [](const auto &info) {
        std::string name;
        for (const char c : info.param)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// ---- a scripted gateway: stops, clean close, reports ----------------------

struct StopCase {
    std::string name;
    std::vector<std::string> options;
    int signal = 0; // sent once the frames are shown, while dump sleeps
};

void PrintTo(const StopCase &value, std::ostream *out)
{
    *out << value.name;
}

class Stops : public testing::TestWithParam<StopCase> {};

TEST_P(Stops, EndTheDumpWithExitZeroAndCloseTheChannel)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp);
    std::vector<std::string> arguments{"dump", socketDevice(gateway.port())};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    CliProcess dump(arguments);
    ASSERT_TRUE(gateway.waitForOpenChannel());
    gateway.send("t12320102\rt7FF0\r");
    if (GetParam().signal) {
        ASSERT_TRUE(dump.readUntil([](const std::string &out) { return linesOf(out).size() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // into the idle back-off
        dump.signal(GetParam().signal);
    }

    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_EQ(finished.out, "  vesk0  123   [2]  01 02\n  vesk0  7FF   [0]\n");
    ASSERT_TRUE(gateway.waitForHostToLeave());
    const std::string received = gateway.received();
    EXPECT_TRUE(received.ends_with("O\rC\r")) << received;
}

INSTANTIATE_TEST_SUITE_P(Dump, Stops, testing::Values(
    StopCase{"AfterCount", {"-n", "2"}},
    StopCase{"AfterIdleTime", {"-t", "0.3"}},
    StopCase{"OnSigint", {}, SIGINT},
    StopCase{"OnSigterm", {}, SIGTERM}),
    [](const auto &info) { return info.param.name; });

TEST(Dump, AReaderThatGoesAwayEndsTheDumpLikeAStopAndClosesTheChannel)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp);
    CliProcess dump({"dump", socketDevice(gateway.port())});
    ASSERT_TRUE(gateway.waitForOpenChannel());
    gateway.send("t1230\r");
    ASSERT_TRUE(dump.readUntil([](const std::string &out) { return !out.empty(); }));
    dump.closeOutput();
    gateway.send("t1230\r");

    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(finished.err, "");
    ASSERT_TRUE(gateway.waitForHostToLeave());
    const std::string received = gateway.received();
    EXPECT_TRUE(received.ends_with("O\rC\r")) << received;
}

// The same during a flood, which never leaves dump a moment without a
// frame to print.
TEST(Dump, AReaderThatGoesAwayDuringAFloodEndsTheDump)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp);
    CliProcess dump({"dump", socketDevice(gateway.port())});
    ASSERT_TRUE(gateway.waitForOpenChannel());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string batch;
        for (int i = 0; i < 200; ++i)
            batch += "t12380102030405060708\r";
        while (!stop)
            gateway.send(batch);
    });
    const bool printed = dump.readUntil([](const std::string &out) { return !out.empty(); });
    dump.closeOutput();
    const Finished finished = dump.finish();
    stop = true;
    flood.join();
    ASSERT_TRUE(printed);
    EXPECT_EQ(finished.exitCode, 0) << "-1: still running after " << kHangGuard.count() << " s";
    EXPECT_EQ(finished.err, "");
}

// Gateways that answer every frame but take the frames slower than send
// writes them: more frames than the connection holds, so that send waits
// for them, and their answers are still coming when send closes the slot
// and ends. Every frame send was told went must reach them, however long
// they take, as long as they keep reading.
struct SlowGatewayCase {
    const char *name;
    int frames;
    fake::Behaviour behaviour;
};

class SlowGateway : public testing::TestWithParam<SlowGatewayCase> {};

TEST_P(SlowGateway, GetsEveryFrameSendWasToldWent)
{
    const int kFrames = GetParam().frames;
    fake::Peer gateway(fake::Peer::Kind::Tcp, GetParam().behaviour);
    std::vector<std::string> arguments{"send", socketDevice(gateway.port())};
    for (int i = 0; i < kFrames; ++i)
        arguments.push_back("123#01");
    CliProcess send(arguments);
    ASSERT_TRUE(gateway.waitForOpenChannel());
    ASSERT_TRUE(gateway.waitForHostToLeave(std::chrono::seconds(30)));
    const std::string received = gateway.received();
    const Finished finished = send.finish();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    std::size_t frames = 0;
    for (std::size_t at = 0; (at = received.find("t123101\r", at)) != std::string::npos; ++at)
        ++frames;
    EXPECT_EQ(frames, static_cast<std::size_t>(kFrames));
    EXPECT_TRUE(received.ends_with("t123101\rC\r"));
}

INSTANTIATE_TEST_SUITE_P(Send, SlowGateway, testing::Values(
    // Busy elsewhere at first, then as fast as the host.
    SlowGatewayCase{"FallsBehindThenCatchesUp", 40'000, {.pauseAfterOpen = std::chrono::milliseconds(300)}},
    // Passes the frames on at a 500 kbit/s bus's pace, about 40 kB/s, for
    // about four seconds after send has written the last.
    SlowGatewayCase{"ReadsAtBusPace", 20'000, {.receiveBuffer = 16 * 1024, .readBytesPerSecond = 40'000}}),
    [](const testing::TestParamInfo<SlowGatewayCase> &info) { return info.param.name; });

// A gateway that stops taking frames for good: send cannot know that they
// arrived, so it does not report success, and says how many are in doubt.
TEST(Send, SaysHowManyFramesMayNotHaveArrivedAtAGatewayThatStopsTakingThem)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp, {.pauseAfterOpen = std::chrono::seconds(30)});
    ASSERT_TRUE(gateway.ready());
    std::vector<std::string> arguments{"send", socketDevice(gateway.port())};
    for (int i = 0; i < 200; ++i)
        arguments.push_back("123#01");
    const Finished finished = runCli(arguments);
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_EQ(finished.err, "vesk32: 200 of 200 frames may not have arrived: the device stopped taking them before "
                            "it answered\n");
}

// The standard streams are the caller's, also when one of them is closed
// at start: the adapter's descriptors never land there, so no device is
// taken for the caller's terminal.
class ClosedStream : public testing::TestWithParam<int> {};

TEST_P(ClosedStream, SendOnAnAdapterStillWorks)
{
    fake::Peer adapter(fake::Peer::Kind::PseudoTerminal);
    ASSERT_TRUE(adapter.ready());
    CliProcess send({"send", "serial:" + adapter.terminalName(), "123#01"}, false, GetParam());
    const Finished finished = send.finish();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_TRUE(adapter.waitForReceived([](const std::string &bytes) { return bytes.ends_with("t123101\rC\r"); }))
        << adapter.received();
}

INSTANTIATE_TEST_SUITE_P(Send, ClosedStream, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(std::array{"Input", "Output", "Error"}[info.param]);
                         });

// A dump with nowhere to print says so and opens nothing: the gateway gets
// no frame lines, and neither then "C".
TEST(Dump, WithStandardOutputClosedFailsClearlyAndSendsTheGatewayNothing)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp, {.sendAfterOpen = "t1230\r"});
    ASSERT_TRUE(gateway.ready());
    CliProcess dump({"dump", socketDevice(gateway.port()), "-n", "5"}, false, STDOUT_FILENO);
    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_EQ(finished.err, "vesk32: standard output is closed: nowhere to print the frames\n");
    EXPECT_EQ(gateway.received(), "");
}

TEST(Dump, AGatewayThatNeverAnswersIsNotFound)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp, {.answers = std::vector<std::string>{}}); // never answers
    CliProcess dump({"dump", socketDevice(gateway.port())});
    ASSERT_TRUE(gateway.waitForConnection());
    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_EQ(finished.err, "vesk32: cannot open " + socketDevice(gateway.port()) + " in slot 0: FindSocket answered -3 "
                            "(VESK32_ERR_NOT_FOUND: no device answered there)\n");
}

TEST(Dump, AStalledDumpLosesNothingOfAFlood)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp);
    CliProcess dump({"dump", "-L", socketDevice(gateway.port())}, true);
    ASSERT_TRUE(gateway.waitForOpenChannel());
    // Far more than the library queues, all sent while dump reads nothing:
    // the library takes only what it can keep, and the connection holds
    // back the rest until dump reads again.
    dump.signal(SIGSTOP);
    constexpr int kFrames = 2000;
    std::string flood;
    for (int i = 0; i < kFrames; ++i)
        flood += "t1001" + std::string(i % 2 ? "AA" : "55") + "\r";
    gateway.send(flood + "t7FD0\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dump.signal(SIGCONT);
    ASSERT_TRUE(dump.readUntil([](const std::string &out) { return out.find("vesk0 7FD#\n") != std::string::npos; }))
        << dump.out();
    dump.signal(SIGINT);

    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 0);
    // Errors are merged into the output: an overrun report would stand there.
    EXPECT_EQ(finished.out.find("overrun"), std::string::npos);
    const auto lines = linesOf(finished.out);
    ASSERT_EQ(lines.size(), kFrames + 1u);
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(lines[i].ends_with(i % 2 ? " vesk0 100#AA" : " vesk0 100#55")) << i << ": " << lines[i];
}

TEST(Dump, TellsOfAFrameWhoseIdentifierIsTooWideAndGoesOn)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp);
    CliProcess dump({"dump", socketDevice(gateway.port())}, true);
    ASSERT_TRUE(gateway.waitForOpenChannel());
    gateway.send("t1230\rT000123451AA\rt7FD0\r");
    ASSERT_TRUE(dump.readUntil([](const std::string &out) { return out.find("7FD") != std::string::npos; }))
        << dump.out();
    dump.signal(SIGINT);
    EXPECT_EQ(dump.finish().out, "  vesk0  123   [0]\n"
                                 "vesk32: vesk0: a frame that belongs to no module was dropped (an identifier above "
                                 "0xFFFF, or an extended frame with an identifier up to 0x7FF)\n"
                                 "  vesk0  7FD   [0]\n");
}

TEST(Dump, AGatewayThatHangsUpEndsTheDumpWithExitOneAfterItsFrames)
{
    fake::Peer gateway(fake::Peer::Kind::Tcp);
    CliProcess dump({"dump", "-L", socketDevice(gateway.port())}, true);
    ASSERT_TRUE(gateway.waitForOpenChannel());
    gateway.send("t1231AB\r");
    gateway.dropConnection();
    const Finished finished = dump.finish();
    EXPECT_EQ(finished.exitCode, 1);
    const auto lines = linesOf(finished.out);
    ASSERT_EQ(lines.size(), 2u) << finished.out;
    EXPECT_TRUE(lines[0].ends_with(" vesk0 123#AB")) << lines[0];
    EXPECT_EQ(lines[1].rfind("vesk32: vesk0: connection lost: ReadMsgWait answered -6", 0), 0u) << lines[1];
}

} // namespace
