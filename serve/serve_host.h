// One host of a served bus, as the slcan adapter it believes it talks to:
// its bytes in, through the library's own slcan codec, and the answers an
// adapter would give out. No sockets here, so that tests and a fuzzer can
// drive it with any byte stream.
#pragma once

#include "slcan.h"

#include <functional>
#include <string>
#include <string_view>

namespace vesk32cli {

using vesk32::Frame;

struct HostRules {
    bool readOnly = false; // its frames are refused and go nowhere
    int bitRateCode = 6;   // the device's rate as "S<code>" names it (6: 500 kbit/s)
};

// Puts a host's frame on the bus; true when the device took it.
using Transmit = std::function<bool(const Frame &)>;

class HostSession {
public:
    explicit HostSession(HostRules rules) : rules_(rules) {}

    // Takes bytes as they came from the host, in chunks of any size, and
    // adds the answers to send back to answers, each as soon as it is
    // known (before the next frame goes to transmit): CR for a command
    // done, BEL for one refused or for anything that is not slcan, "z"/"Z"
    // with CR for a frame the device took. Frames on an open channel go to
    // transmit.
    void receive(std::string_view bytes, const Transmit &transmit, std::string &answers);
    // The same, the answers returned.
    std::string receive(std::string_view bytes, const Transmit &transmit);

    // An adapter sends the bus only while its channel is open.
    bool open() const { return open_; }

    // Frames were lost on their way to this host: the next "F" answers
    // with the data-overrun flag.
    void noteLoss() { lost_ = true; }

private:
    std::string answer(const vesk32::slcan::Line &line, const Transmit &transmit);
    std::string setOpen(bool open);
    std::string setBitRate(std::string_view text) const;
    std::string sendFrame(const Frame &frame, const Transmit &transmit) const;
    std::string status();

    HostRules rules_;
    bool open_ = false;
    bool lost_ = false;
    vesk32::slcan::LineSplitter lines_;
};

} // namespace vesk32cli
