// What the command line of vesk32 says: the device, the options of each
// command, and the library's return codes in words. Plain functions, no Qt.
#pragma once

#include "frame_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk32cli {

constexpr int32_t kDefaultBitRate = 500; // kbit/s

enum class DeviceKind { Isa, Serial, Socket, Can };

struct DeviceAddress {
    DeviceKind kind = DeviceKind::Isa;
    uint16_t base = 0;   // isa: the card's I/O base address
    std::string name;    // serial: the name below /dev; socket: the host; can: the interface
    uint16_t port = 0;   // socket
    int32_t bitRate = kDefaultBitRate; // isa, serial and can, kbit/s

    bool operator==(const DeviceAddress &) const = default;
};

// A device:
//
//   isa:0x200           simulated ISA card at I/O base 0x200, 500 kbit/s
//   isa:896@125         base 896 (decimal), 125 kbit/s
//   serial:ttyACM0@500  slcan adapter /dev/ttyACM0; "/dev/" may be written
//   serial:pts/3        a pseudo-terminal, such as vesk32-sim --pty offers
//   socket:localhost:3000   slcan gateway over TCP
//   socket:[::1]:3000   a numeric IPv6 host in brackets
//   can:can0@250        kernel CAN interface can0 at 250 kbit/s (at most 15 characters)
//
// Numbers are decimal or hex with 0x. The bit rate is one of 10, 20, 50,
// 100, 125, 250, 500, 800 and 1000; names and hosts are at most 20
// characters. The library judges the rest (whether a card or adapter
// answers there, whether a name is one it may open).
Parsed<DeviceAddress> parseDevice(std::string_view text);

// The text that names the device in messages and output: "vesk0" for slot 0,
// and a kernel CAN interface its own name, as candump names it.
std::string interfaceName(int32_t slot);
std::string interfaceName(const DeviceAddress &device, int32_t slot);

// For a kernel CAN interface that FindOmbrixCard refused with code: the
// command that would make it usable at the rate asked for, or where none
// of that name exists, how to list those there are; "" if none.
std::string canInterfaceFix(const DeviceAddress &device, int32_t code);

enum class Command { Send, Dump, Serve, Version };

struct Options {
    bool help = false;
    int32_t slot = 0;                   // --slot N
    std::optional<uint64_t> count;      // dump -n COUNT
    std::optional<double> idleSeconds;  // dump -t SECONDS
    bool logFormat = false;             // dump -L
    std::optional<std::string> listen;  // serve --listen ADDR:PORT
    std::vector<std::string> allow;     // serve --allow NETWORK, each
    std::vector<std::string> readOnly;  // serve --read-only NETWORK, each
    std::optional<uint64_t> maxHosts;   // serve --max-hosts N
    bool quiet = false;                 // serve --quiet
    std::vector<std::string> operands;  // what is not an option, in order
};

// The options of one command, each in its place or anywhere among the
// operands: "--slot 2", "--slot=2", "-n 10", "-t 0.5", "-L", "--help" or
// "-h". An option the command does not take is an error.
Parsed<Options> parseOptions(Command command, const std::vector<std::string_view> &arguments);

// A return code of the library in words, with its name from vesk32.h:
// "-3 (VESK32_ERR_NOT_FOUND: no device answered there)", or
// "-42 (unknown code -42)".
std::string describeCode(int32_t code);

} // namespace vesk32cli
