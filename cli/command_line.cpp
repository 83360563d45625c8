/*
 * Turns the words of the command line into a DeviceAddress or an Options, and the library's return
 * codes into sentences. parseDevice picks a parser by the prefix of the text; that parser fills
 * the caller's DeviceAddress and answers with a Refusal, where text means refused and an empty
 * optional means taken. parseOptions walks the arguments with one index, which is passed by
 * reference down to optionValue so that an option can consume the argument after it. A value may
 * be half filled when a parser refuses, but parseDevice and parseOptions then return a failure in
 * its place. No state is kept between calls.
 */
#include "command_line.h"

#include "bit_rates.h"
#include "bus_limits.h"

#include <charconv>
#include <cmath>

namespace vesk32cli {
namespace {

// A dump that waits longer than a year for a frame is a typing error.
constexpr double kLongestIdleSeconds = 365.0 * 24 * 3600;

// Each host may hold about 1.25 MiB of serve's memory (its backlog and
// socket buffer): this many stay within a few hundred MiB.
constexpr uint64_t kMostHosts = 256;

// A whole number, decimal or hex with 0x, up to limit.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t limit)
{
    int base = 10;
    // "0x200" becomes "200" in base 16, which is 512. A bare "0x" is too short for this branch and
    // stays decimal, where the parse stops at the 'x' and the text is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    // from_chars skips no blanks and takes no '+', nor a '-' for an unsigned type, so " 5", "+5"
    // and "-1" fail here. A number too big for 64 bits comes back as an error, not wrapped.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end must be reached: "12ab" parses as 12 but stops at the 'a', and is refused rather
    // than cut short.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit)
        return std::nullopt;
    return value;
}

std::string bitRateList()
{
    // The rates come from the library's table, so the message follows any change to it.
    std::string list;
    for (const int32_t rate : vesk32::kStandardBitRatesKbit)
        list += (list.empty() ? "" : ", ") + std::to_string(rate);
    return list;
}

// "NAME@KBIT" or "NAME" into name and bit rate.
Refusal splitBitRate(std::string_view text, std::string_view &name, int32_t &bitRate)
{
    // The last '@' divides, so "a@b@250" is the name "a@b" at 250. Without an '@', substr(0, npos)
    // is the whole text and bitRate keeps what the caller put there, which is kDefaultBitRate for
    // a fresh DeviceAddress.
    const std::size_t at = text.rfind('@');
    name = text.substr(0, at);
    if (at == std::string_view::npos)
        return {};
    const std::string_view rateText = text.substr(at + 1);
    // The limit keeps the casts to int32_t below from changing the value. Nothing after the '@' is
    // refused too, since parseNumber takes no empty text.
    const auto rate = parseNumber(rateText, 100000);
    if (!rate || !vesk32::isStandardBitRate(static_cast<int32_t>(*rate)))
        return "bit rate '" + std::string(rateText) + "' is not one of " + bitRateList() + " (kbit/s)";
    bitRate = static_cast<int32_t>(*rate);
    return {};
}

// The word in what is put into the message, so one check serves device, host and interface names:
// an empty host gives "no host name".
Refusal checkName(std::string_view name, std::string_view what)
{
    if (name.empty())
        return "no " + std::string(what);
    if (name.size() > vesk32::kMaxNameLength)
        return std::string(what) + " '" + std::string(name) + "' is longer than "
            + std::to_string(vesk32::kMaxNameLength) + " characters";
    return {};
}

Refusal parseIsa(std::string_view text, DeviceAddress &device)
{
    device.kind = DeviceKind::Isa;
    std::string_view baseText;
    if (Refusal error = splitBitRate(text, baseText, device.bitRate))
        return error;
    // With this limit the cast to uint16_t loses nothing: "896@125" gives base 896 (0x380) at 125
    // kbit/s, and 0x10000 is refused instead of becoming 0.
    const auto base = parseNumber(baseText, 0xFFFF);
    if (!base)
        return "base address '" + std::string(baseText) + "' is not a number from 0 to 0xFFFF";
    device.base = static_cast<uint16_t>(*base);
    return {};
}

Refusal parseSerial(std::string_view text, DeviceAddress &device)
{
    device.kind = DeviceKind::Serial;
    std::string_view name;
    if (Refusal error = splitBitRate(text, name, device.bitRate))
        return error;
    // The library takes the name below /dev; the full path is what people
    // copy from ls, so it is taken too.
    if (name.starts_with("/dev/"))
        name.remove_prefix(5);
    // The name is stored and measured without "/dev/", so the prefix does not count towards the
    // length limit, and "/dev/" alone ends as "no device name".
    device.name = name;
    return checkName(name, "device name");
}

Refusal parseSocket(std::string_view text, DeviceAddress &device)
{
    device.kind = DeviceKind::Socket;
    // An address in brackets holds colons of its own: the port comes after
    // the bracket, or there is none.
    const std::size_t bracket = text.starts_with('[') ? text.find(']') : std::string_view::npos;
    // Searching from the bracket makes "[::1]" a host without a port; the last colon of the whole
    // text would lie inside the address. Without brackets the last colon divides: "localhost:3000"
    // gives the host "localhost" and the port "3000".
    const std::size_t colon = bracket != std::string_view::npos ? text.find(':', bracket) : text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size())
        return "no port: write socket:HOST:PORT";
    std::string_view host = text.substr(0, colon);
    // The brackets belong to the notation, not to the host: "[::1]" is stored as "::1". "[]"
    // leaves an empty host, which checkName refuses below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string_view portText = text.substr(colon + 1);
    const auto port = parseNumber(portText, 0xFFFF);
    // parseNumber has an upper limit but no lower one, so port 0 needs a test of its own.
    if (!port || *port == 0)
        return "port '" + std::string(portText) + "' is not a number from 1 to 65535";
    device.name = host;
    device.port = static_cast<uint16_t>(*port);
    return checkName(host, "host name");
}

Refusal parseCan(std::string_view text, DeviceAddress &device)
{
    device.kind = DeviceKind::Can;
    std::string_view name;
    if (Refusal error = splitBitRate(text, name, device.bitRate))
        return error;
    device.name = name;
    // Interface names have a tighter limit than other names, so it is tested first and is the one
    // the message tells. An empty name passes this test and is caught by checkName.
    if (name.size() > vesk32::kMaxInterfaceName)
        return "interface name '" + std::string(name) + "' is longer than " + std::to_string(vesk32::kMaxInterfaceName) + " characters";
    return checkName(name, "interface name");
}

// "-n 5" / "--slot=2": the value of the option at arguments[i], which moves
// i past it; nothing when it is missing.
std::optional<std::string_view> optionValue(const std::vector<std::string_view> &arguments, std::size_t &i,
                                            std::string_view name)
{
    const std::string_view argument = arguments[i];
    // The character after the name must be '=', so "--slot=2" gives "2" while "--slots" does not
    // match. "--slot=" gives an empty value, not a missing one; the number parsers refuse it.
    if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=')
        return argument.substr(name.size() + 1);
    // A value glued to the name without '=', as in "-n5", is no match either and counts as
    // missing. The index stays where it was.
    if (argument != name || i + 1 >= arguments.size())
        return std::nullopt;
    // Leaves i on the value, and the ++i of the loop in parseOptions then steps past it. The value
    // may start with '-': in "-n -5" the "-5" is taken here and refused as a number.
    return arguments[++i];
}

std::optional<double> parseSeconds(std::string_view text)
{
    double value = 0;
    // The fixed format has no exponent: "1e3" stops at the 'e' and fails the test for the end.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                              std::chars_format::fixed);
    // from_chars also reads "inf" and "nan". A NaN would slip through both comparisons, as each is
    // false for it, so isfinite has to catch it.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)
        || value <= 0 || value > kLongestIdleSeconds)
        return std::nullopt;
    return value;
}

// Takes one of serve's own options at arguments[i].
Refusal takeServeOption(const std::vector<std::string_view> &arguments, std::size_t &i, Options &options)
{
    const std::string_view argument = arguments[i];
    if (argument == "--quiet") {
        options.quiet = true;
        return {};
    }
    // starts_with is a first sieve and optionValue decides. No name in this list begins with
    // another, so the first hit is the one candidate and a failed match may leave the loop. A new
    // name that is a prefix of another would break that.
    for (const std::string_view name : {"--listen", "--allow", "--read-only", "--max-hosts"}) {
        if (!argument.starts_with(name))
            continue;
        const auto value = optionValue(arguments, i, name);
        if (!value)
            break;
        if (name == "--listen")
            options.listen = std::string(*value);
        else if (name == "--allow")
            options.allow.emplace_back(*value);
        else if (name == "--read-only")
            options.readOnly.emplace_back(*value);
        else if (const auto count = parseNumber(*value, kMostHosts); count && *count > 0)
            options.maxHosts = count;
        else
            return "--max-hosts needs a number of hosts from 1 to " + std::to_string(kMostHosts);
        return {};
    }
    // Reached when no option matched or a value was missing. The exact name here means its value
    // is missing; something like "--allowed" passed the sieve but is an unknown option.
    if (argument == "--listen" || argument == "--allow" || argument == "--read-only" || argument == "--max-hosts")
        return std::string(argument) + " needs a value";
    return "unknown option '" + std::string(argument) + "'";
}

// Takes one option of the command at arguments[i].
Refusal takeOption(Command command, const std::vector<std::string_view> &arguments, std::size_t &i,
                   Options &options)
{
    const std::string_view argument = arguments[i];
    const bool takesDeviceOptions = command != Command::Version;
    const bool isDump = command == Command::Dump;
    // Help does not end the parsing, so a bad option after it is still refused.
    if (argument == "--help" || argument == "-h") {
        options.help = true;
    } else if (takesDeviceOptions && argument.starts_with("--slot")) {
        const auto value = optionValue(arguments, i, "--slot");
        if (!value)
            return "--slot needs a slot number, 0 to 3";
        // The highest slot is one below the count, which keeps the result a valid slot and within
        // int32_t.
        const auto slot = parseNumber(*value, VESK32_SLOT_COUNT - 1);
        if (!slot)
            return "--slot: '" + std::string(*value) + "' is not a slot, 0 to 3";
        options.slot = static_cast<int32_t>(*slot);
    } else if (isDump && argument.starts_with("-n")) {
        const auto value = optionValue(arguments, i, "-n");
        // Here the limit is the whole range of the type, so too large a count is refused by
        // from_chars itself. A missing value and a malformed one end in the same message.
        const auto count = value ? parseNumber(*value, UINT64_MAX) : std::nullopt;
        if (!count || *count == 0)
            return "-n needs a count of frames above 0";
        options.count = count;
    } else if (isDump && argument.starts_with("-t")) {
        const auto value = optionValue(arguments, i, "-t");
        const auto seconds = value ? parseSeconds(*value) : std::nullopt;
        if (!seconds)
            return "-t needs a number of seconds above 0, such as 2 or 0.5";
        options.idleSeconds = seconds;
    } else if (isDump && argument == "-L") {
        options.logFormat = true;
    } else if (command == Command::Serve) {
        // Serve's own options come last, after --help and --slot, which it shares with other
        // commands.
        return takeServeOption(arguments, i, options);
    } else {
        return "unknown option '" + std::string(argument) + "'";
    }
    return {};
}

} // namespace

Parsed<DeviceAddress> parseDevice(std::string_view text)
{
    DeviceAddress device;
    Refusal error;
    if (text.starts_with("isa:"))
        error = parseIsa(text.substr(4), device);
    else if (text.starts_with("serial:"))
        error = parseSerial(text.substr(7), device);
    else if (text.starts_with("socket:"))
        error = parseSocket(text.substr(7), device);
    else if (text.starts_with("can:"))
        error = parseCan(text.substr(4), device);
    else
        error = "write isa:BASE[@KBIT], serial:NAME[@KBIT], socket:HOST:PORT or can:NAME[@KBIT]";
    // The parser's reason is put behind the whole text as typed: "bad device 'isa:0x10000': base
    // address '0x10000' is not a number from 0 to 0xFFFF".
    if (error)
        return Parsed<DeviceAddress>::failure("bad device '" + std::string(text) + "': " + *error);
    return {device};
}

std::string interfaceName(int32_t slot)
{
    return "vesk" + std::to_string(slot);
}

std::string interfaceName(const DeviceAddress &device, int32_t slot)
{
    return device.kind == DeviceKind::Can ? device.name : interfaceName(slot);
}

std::string canInterfaceFix(const DeviceAddress &device, int32_t code)
{
    if (device.kind != DeviceKind::Can)
        return {};
    // ip counts in bit/s and bitRate in kbit/s: 500 becomes 500000.
    const std::string up =
        "ip link set " + device.name + " up type can bitrate " + std::to_string(device.bitRate * 1000);
    switch (code) {
    case VESK32_ERR_NOT_FOUND:
        return "there is no CAN interface named " + device.name
               + " on this machine; ip link show type can lists the CAN interfaces (ip link show type vcan the "
                 "virtual ones)";
    case VESK32_ERR_ACCESS_DENIED:
        return device.name + " is down and only a process with CAP_NET_ADMIN may start it; as root: " + up
               + " (vcan and vxcan: ip link set " + device.name + " up)";
    // Linux takes a new bit rate only while the interface is down, hence "down" before the command
    // in up.
    case VESK32_ERR_BUSY:
        return device.name + " is up at another bit rate, which is not changed under its other users; to change "
               "it: ip link set " + device.name + " down && " + up;
    case VESK32_ERR_DEVICE:
        return "the driver of " + device.name + " refused " + std::to_string(device.bitRate)
               + " kbit/s or the start; try: " + up;
    default:
        return {};
    }
}

Parsed<Options> parseOptions(Command command, const std::vector<std::string_view> &arguments)
{
    Options options;
    // For dump, "--slot 2 can:can0 -L" runs so: takeOption reads "--slot" at 0 and moves i to 1,
    // the loop goes on at 2 with the operand, and "-L" follows at 3.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // A lone "-" and negative numbers are never frames or devices, so
        // everything that starts with '-' is taken for an option.
        if (!arguments[i].starts_with("-")) {
            // Copied into a std::string, so the operands do not depend on the views in arguments.
            options.operands.emplace_back(arguments[i]);
            continue;
        }
        if (Refusal error = takeOption(command, arguments, i, options))
            return Parsed<Options>::failure(*error);
    }
    return {options};
}

// A return code without a row in the table is printed as unknown, so a new code in vesk32.h needs
// a row here.
std::string describeCode(int32_t code)
{
    struct Meaning {
        int32_t code;
        const char *name;
        const char *text;
    };
    // The return codes of vesk32.h.
    static constexpr Meaning meanings[] = {
        {VESK32_OK, "VESK32_OK", "success"},
        {VESK32_ERR_INVALID_ARGUMENT, "VESK32_ERR_INVALID_ARGUMENT",
         "invalid argument: slot, name, bit rate or message refused"},
        {VESK32_ERR_NOT_OPEN, "VESK32_ERR_NOT_OPEN", "the slot has no open device"},
        {VESK32_ERR_NOT_FOUND, "VESK32_ERR_NOT_FOUND", "no device answered there"},
        {VESK32_ERR_NO_MESSAGE, "VESK32_ERR_NO_MESSAGE", "no message is waiting"},
        {VESK32_ERR_OVERRUN, "VESK32_ERR_OVERRUN", "the receive queue overflowed and messages were dropped"},
        {VESK32_ERR_CONNECTION_LOST, "VESK32_ERR_CONNECTION_LOST",
         "the peer closed the connection or the device went away"},
        {VESK32_ERR_ACCESS_DENIED, "VESK32_ERR_ACCESS_DENIED", "the device exists but may not be opened"},
        {VESK32_ERR_ID_OUT_OF_RANGE, "VESK32_ERR_ID_OUT_OF_RANGE",
         "a frame that belongs to no module was dropped: an identifier above 0xFFFF, or an extended frame "
         "with an identifier up to 0x7FF"},
        {VESK32_ERR_DEVICE, "VESK32_ERR_DEVICE", "the device refused a command or an I/O call failed"},
        {VESK32_ERR_BUSY, "VESK32_ERR_BUSY", "the device is held by another slot or program"},
        {VESK32_ERR_TIMEOUT, "VESK32_ERR_TIMEOUT", "the device took nothing of the message in the time given"},
    };
    const std::string number = std::to_string(code);
    for (const Meaning &meaning : meanings) {
        if (meaning.code == code)
            return number + " (" + meaning.name + ": " + meaning.text + ")";
    }
    return number + " (unknown code " + number + ")";
}

} // namespace vesk32cli
