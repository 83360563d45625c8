// Devices and options in, values or exact errors out; return codes in words.
#include "case_name.h"
#include "command_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

using vesk32cli::Command;
using vesk32cli::DeviceAddress;
using vesk32cli::DeviceKind;

} // namespace

namespace vesk32cli {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in DeviceAddress's own
// namespace. Without it, a failed comparison in ParseToTheirAddress would show raw bytes instead
// of the field that differs.
void PrintTo(const DeviceAddress &device, std::ostream *out)
{
    // The enumerator's value picks the word, so the array must keep DeviceKind's order and grow
    // with it; a kind beyond the last entry would read outside the array.
    const char *kinds[] = {"isa", "serial", "socket", "can"};
    *out << kinds[static_cast<int>(device.kind)] << " base " << device.base << " name '" << device.name << "' port "
         << device.port << " at " << device.bitRate << " kbit/s";
}
} // namespace vesk32cli

namespace {

// The default rate stands for a text without @KBIT: "isa:0x200" must come out the same as
// "isa:0x200@500".
DeviceAddress isa(uint16_t base, int32_t rate = 500)
{
    return DeviceAddress{DeviceKind::Isa, base, {}, 0, rate};
}

// The name is expected without its directory: both "ttyUSB0" and "/dev/ttyUSB0" mean
// serial("ttyUSB0").
DeviceAddress serial(std::string name, int32_t rate = 500)
{
    return DeviceAddress{DeviceKind::Serial, 0, std::move(name), 0, rate};
}

DeviceAddress canInterface(std::string name, int32_t rate = 500)
{
    return DeviceAddress{DeviceKind::Can, 0, std::move(name), 0, rate};
}

// HOST:PORT has no place for a bit rate, yet the comparison covers the whole address, so the
// parser must leave 500 in that field.
DeviceAddress socket(std::string host, uint16_t port)
{
    return DeviceAddress{DeviceKind::Socket, 0, std::move(host), port, 500};
}

struct GoodDevice {
    std::string text;
    DeviceAddress device;
};

// Puts the device text into test listings and failures; it works because it shares the namespace
// of GoodDevice.
void PrintTo(const GoodDevice &value, std::ostream *out)
{
    *out << value.text;
}

class GoodDevices : public testing::TestWithParam<GoodDevice> {};

// The ASSERT must come before the comparison, which dereferences the value: a refused device ends
// the test there and shows the parser's error.
TEST_P(GoodDevices, ParseToTheirAddress)
{
    const auto parsed = vesk32cli::parseDevice(GetParam().text);
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(*parsed.value, GetParam().device);
}

// The cases sit on the edges of each form. Base addresses may be decimal (896 is 0x380) or hex
// with either case of x, up to 0xFFFF. A socket's port follows the last colon, so ":::1:1" after
// "socket" gives host "::1" and port 1, and brackets around a host are dropped. "fifteen-chars-0"
// has exactly the 15 characters an interface name may have. GoogleTest wants unique case names, so
// two texts must not become the same name in caseName.
INSTANTIATE_TEST_SUITE_P(Devices, GoodDevices, testing::Values(
    GoodDevice{"isa:0x200", isa(0x200)},
    GoodDevice{"isa:896@125", isa(0x380, 125)},
    GoodDevice{"isa:0X3E0@1000", isa(0x3E0, 1000)},
    GoodDevice{"isa:0xFFFF@10", isa(0xFFFF, 10)},
    GoodDevice{"serial:ttyACM0@500", serial("ttyACM0")},
    GoodDevice{"serial:pts/3", serial("pts/3")},
    GoodDevice{"serial:/dev/ttyUSB0@800", serial("ttyUSB0", 800)},
    GoodDevice{"socket:localhost:3000", socket("localhost", 3000)},
    GoodDevice{"socket:127.0.0.1:65535", socket("127.0.0.1", 65535)},
    GoodDevice{"socket:[::1]:3000", socket("::1", 3000)},
    GoodDevice{"socket:::1:1", socket("::1", 1)},
    GoodDevice{"can:can0", canInterface("can0")},
    GoodDevice{"can:vcan0@1000", canInterface("vcan0", 1000)},
    GoodDevice{"can:fifteen-chars-0@10", canInterface("fifteen-chars-0", 10)}),
    [](const auto &info) { return caseName(info.param.text); });

struct BadDevice {
    // The text also appears in the expected message, so it has to be quoted there unchanged, even
    // when it is empty.
    std::string text;
    // Only the reason; the test puts "bad device 'TEXT': " in front of it.
    std::string error;
};

void PrintTo(const BadDevice &value, std::ostream *out)
{
    *out << value.text;
}

class BadDevices : public testing::TestWithParam<BadDevice> {};

// Compares the whole message, so a change of wording in the parser has to be made in this table as
// well.
TEST_P(BadDevices, AreRefusedWithAnErrorThatNamesThem)
{
    const auto parsed = vesk32cli::parseDevice(GetParam().text);
    EXPECT_FALSE(parsed.value);
    EXPECT_EQ(parsed.error, "bad device '" + GetParam().text + "': " + GetParam().error);
}

// A std::string rather than a literal, because the cases below join it to literals with +.
const std::string kRates = "is not one of 10, 20, 50, 100, 125, 250, 500, 800, 1000 (kbit/s)";

// Most limits are passed by just one: 0x10000 after 0xFFFF, port 65536 after 65535, names of 21
// characters where 20 fit, and an interface name of 16 where 15 fit. Port 0 is refused too.
// "can0@250000" shows that rates are read in kbit/s, not bit/s. In "socket:[::1]" the colons
// inside the brackets do not count as the start of a port.
INSTANTIATE_TEST_SUITE_P(Devices, BadDevices, testing::Values(
    BadDevice{"", "write isa:BASE[@KBIT], serial:NAME[@KBIT], socket:HOST:PORT or can:NAME[@KBIT]"},
    BadDevice{"usb:0", "write isa:BASE[@KBIT], serial:NAME[@KBIT], socket:HOST:PORT or can:NAME[@KBIT]"},
    BadDevice{"isa:", "base address '' is not a number from 0 to 0xFFFF"},
    BadDevice{"isa:0x10000", "base address '0x10000' is not a number from 0 to 0xFFFF"},
    BadDevice{"isa:-1", "base address '-1' is not a number from 0 to 0xFFFF"},
    BadDevice{"isa:0x2g0", "base address '0x2g0' is not a number from 0 to 0xFFFF"},
    BadDevice{"isa:0x200@300", "bit rate '300' " + kRates},
    BadDevice{"isa:0x200@", "bit rate '' " + kRates},
    BadDevice{"serial:ttyACM0@fast", "bit rate 'fast' " + kRates},
    BadDevice{"serial:", "no device name"},
    BadDevice{"serial:@500", "no device name"},
    BadDevice{"serial:abcdefghijklmnopqrstu", "device name 'abcdefghijklmnopqrstu' is longer than 20 characters"},
    BadDevice{"socket:localhost", "no port: write socket:HOST:PORT"},
    BadDevice{"socket:localhost:", "no port: write socket:HOST:PORT"},
    BadDevice{"socket:[::1]", "no port: write socket:HOST:PORT"},
    BadDevice{"socket:[::1]:", "no port: write socket:HOST:PORT"},
    BadDevice{"socket::3000", "no host name"},
    BadDevice{"socket:localhost:0", "port '0' is not a number from 1 to 65535"},
    BadDevice{"socket:localhost:65536", "port '65536' is not a number from 1 to 65535"},
    BadDevice{"socket:localhost:http", "port 'http' is not a number from 1 to 65535"},
    BadDevice{"socket:a-host-name-of-21-chr:1", "host name 'a-host-name-of-21-chr' is longer than 20 characters"},
    BadDevice{"can:", "no interface name"},
    BadDevice{"can:can0@250000", "bit rate '250000' " + kRates},
    BadDevice{"can:sixteen-chars-00", "interface name 'sixteen-chars-00' is longer than 15 characters"}),
    [](const auto &info) { return caseName(info.param.text); });

struct OptionCase {
    std::string name;
    Command command;
    // Views do not own their text. The tables pass string literals, which live as long as the
    // program; a view of a temporary string would dangle by the time the test runs.
    std::vector<std::string_view> arguments;
    std::string error; // empty: accepted
};

void PrintTo(const OptionCase &value, std::ostream *out)
{
    *out << value.name;
}

class OptionCases : public testing::TestWithParam<OptionCase> {};

// The second check holds the parser to one outcome: a value exactly when there is no error, never
// both and never neither.
TEST_P(OptionCases, AreTakenOrRefusedExactly)
{
    const auto parsed = vesk32cli::parseOptions(GetParam().command, GetParam().arguments);
    EXPECT_EQ(parsed.error, GetParam().error);
    EXPECT_EQ(parsed.value.has_value(), GetParam().error.empty());
}

// An option that needs a value takes the next argument even if it starts with a dash, so "-t -1"
// is a bad number of seconds and not an unknown option "-1". "nan" and "1e99" are refused although
// they can be read as floating-point numbers. Which options are known depends on the command: "-n"
// and "-L" belong to dump but not to send. The names go to GoogleTest unchanged, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, OptionCases, testing::Values(
    OptionCase{"DumpTakesAll", Command::Dump, {"--slot", "3", "isa:0x200", "-n", "5", "-t", "0.5", "-L"}, ""},
    OptionCase{"SlotWithEquals", Command::Send, {"--slot=1", "isa:0x200", "123#"}, ""},
    OptionCase{"SlotFour", Command::Send, {"--slot", "4"}, "--slot: '4' is not a slot, 0 to 3"},
    OptionCase{"SlotNegative", Command::Dump, {"--slot=-1"}, "--slot: '-1' is not a slot, 0 to 3"},
    OptionCase{"SlotMissing", Command::Dump, {"isa:0x200", "--slot"}, "--slot needs a slot number, 0 to 3"},
    OptionCase{"CountZero", Command::Dump, {"-n", "0"}, "-n needs a count of frames above 0"},
    OptionCase{"CountText", Command::Dump, {"-n", "many"}, "-n needs a count of frames above 0"},
    OptionCase{"CountMissing", Command::Dump, {"-n"}, "-n needs a count of frames above 0"},
    OptionCase{"SecondsZero", Command::Dump, {"-t", "0"}, "-t needs a number of seconds above 0, such as 2 or 0.5"},
    OptionCase{"SecondsNegative", Command::Dump, {"-t", "-1"},
               "-t needs a number of seconds above 0, such as 2 or 0.5"},
    OptionCase{"SecondsNotANumber", Command::Dump, {"-t", "nan"},
               "-t needs a number of seconds above 0, such as 2 or 0.5"},
    OptionCase{"SecondsHuge", Command::Dump, {"-t", "1e99"},
               "-t needs a number of seconds above 0, such as 2 or 0.5"},
    OptionCase{"SendTakesNoCount", Command::Send, {"-n", "1"}, "unknown option '-n'"},
    OptionCase{"SendTakesNoLog", Command::Send, {"-L"}, "unknown option '-L'"},
    OptionCase{"VersionTakesNoSlot", Command::Version, {"--slot", "1"}, "unknown option '--slot'"},
    OptionCase{"Unknown", Command::Dump, {"--verbose"}, "unknown option '--verbose'"}),
    [](const auto &info) { return info.param.name; });

TEST(Options, KeepOperandsInOrderAndReadTheirValues)
{
    // The operand stands between options on purpose: "-L" must not swallow it as a value, and the
    // options after it must still be read.
    const auto parsed = vesk32cli::parseOptions(
        Command::Dump, {"-L", "socket:h:1", "--slot", "2", "-n", "0x10", "-t", "2.5"});
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(parsed.value->operands, std::vector<std::string>{"socket:h:1"});
    EXPECT_EQ(parsed.value->slot, 2);
    // Counts may be written in hex: "0x10" is 16.
    EXPECT_EQ(parsed.value->count, 16u);
    // Exact comparison is fine here, because 2.5 has an exact binary form.
    EXPECT_EQ(parsed.value->idleSeconds, 2.5);
    EXPECT_TRUE(parsed.value->logFormat);
    EXPECT_FALSE(parsed.value->help);

    // No --slot here, so the slot must fall back to 0, and --help is noticed even after the
    // operands.
    const auto send = vesk32cli::parseOptions(Command::Send, {"isa:0x200", "123#", "7FF#R", "--help"});
    ASSERT_TRUE(send.value);
    EXPECT_EQ(send.value->operands, (std::vector<std::string>{"isa:0x200", "123#", "7FF#R"}));
    EXPECT_EQ(send.value->slot, 0);
    EXPECT_TRUE(send.value->help);
}

struct CodeCase {
    int32_t code;
    std::string text;
};

void PrintTo(const CodeCase &value, std::ostream *out)
{
    *out << value.code;
}

class Codes : public testing::TestWithParam<CodeCase> {};

// What a user sees for each code the library gives is tested on the
// program itself (program_test.cpp); a code no library of this version
// gives still reads as a number.
TEST_P(Codes, UnknownToThisVersionAreSaidToBeUnknown)
{
    EXPECT_EQ(vesk32cli::describeCode(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(ReturnCodes, Codes, testing::Values(
    CodeCase{-12, "-12 (unknown code -12)"},
    CodeCase{7, "7 (unknown code 7)"}),
    [](const auto &info) {
        const int32_t code = info.param.code;
        // A test name cannot contain a minus sign, so the sign becomes a word: -12 gives "Minus12"
        // and 7 gives "Plus7".
        return (code < 0 ? "Minus" : "Plus") + std::to_string(code < 0 ? -code : code);
    });

// A serial device has no kernel interface name, so the slot alone decides, and "ttyACM0" does not
// show up in the result.
TEST(InterfaceName, NamesTheSlot)
{
    EXPECT_EQ(vesk32cli::interfaceName(0), "vesk0");
    EXPECT_EQ(vesk32cli::interfaceName(3), "vesk3");
    EXPECT_EQ(vesk32cli::interfaceName(serial("ttyACM0"), 2), "vesk2");
}

// Slot 2 is passed but must not matter: a CAN interface keeps the name that the system's own tools
// show for it.
TEST(InterfaceName, NamesAKernelInterfaceByItsOwnName)
{
    EXPECT_EQ(vesk32cli::interfaceName(canInterface("can1"), 2), "can1");
}

struct FixCase {
    std::string name;
    DeviceAddress device;
    int32_t code;
    std::string fix; // a part of the text, or "" for none at all
};

void PrintTo(const FixCase &value, std::ostream *out)
{
    *out << value.name;
}

class CanInterfaceFix : public testing::TestWithParam<FixCase> {};

TEST_P(CanInterfaceFix, NamesTheCommandForTheRateAskedFor)
{
    const std::string fix = vesk32cli::canInterfaceFix(GetParam().device, GetParam().code);
    // The empty case needs its own check: find("") succeeds in any string, so the search below
    // would pass even when an unwanted hint came back.
    if (GetParam().fix.empty())
        EXPECT_EQ(fix, "");
    else
        EXPECT_NE(fix.find(GetParam().fix), std::string::npos) << fix;
}

// Rates are held in kbit/s but ip takes bit/s, so 250 must appear as 250000. The code picks the
// advice: a busy interface is first set down and then up at the new rate, while a missing one gets
// a way to list those that exist. The serial cases use codes that do give advice for a CAN
// interface, and must give none.
INSTANTIATE_TEST_SUITE_P(Codes, CanInterfaceFix, testing::Values(
    FixCase{"DownAndNotAllowed", canInterface("can0"), VESK32_ERR_ACCESS_DENIED,
            "as root: ip link set can0 up type can bitrate 500000"},
    FixCase{"UpAtAnotherRate", canInterface("can1", 250), VESK32_ERR_BUSY,
            "ip link set can1 down && ip link set can1 up type can bitrate 250000"},
    FixCase{"RateRefused", canInterface("can0", 1000), VESK32_ERR_DEVICE,
            "ip link set can0 up type can bitrate 1000000"},
    FixCase{"NoSuchInterface", canInterface("can9"), VESK32_ERR_NOT_FOUND,
            "there is no CAN interface named can9 on this machine; ip link show type can lists the CAN interfaces"},
    FixCase{"NoSuchSerialDevice", serial("ttyACM9"), VESK32_ERR_NOT_FOUND, ""},
    FixCase{"NoKernelInterface", serial("ttyACM0"), VESK32_ERR_BUSY, ""}),
    [](const auto &info) { return info.param.name; });

} // namespace
