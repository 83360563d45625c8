// One open device behind a library slot; each transport implements it. The
// entry points check arguments and the slot table serialises the calls on
// one slot before they get here, so a device is used by one thread at a
// time.
#pragma once

#include "outcome.h"
#include "receive_queue.h"
#include "vesk32.h"

#include <memory>

namespace vesk32 {

class Device {
public:
    virtual ~Device() = default; // releases the device
    Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Count is already known to be 0..8.
    virtual int32_t write(const TModuleMessage &message) = 0;
    // Must not block; leaves the record and the time untouched unless it
    // returns VESK32_OK.
    virtual int32_t read(TModuleMessage &message, ReceivedAt &at) = 0;
    // A descriptor that turns readable when read() may find something new;
    // -1 where none can be had (no descriptor free). A waiting read polls it
    // without the slot's turn, while other calls use the device, so it
    // stays open as long as the device.
    virtual int readinessFd() = 0;
    // Releases the device as its destructor would, and waits until its
    // peer has everything it was sent or the device gave up on that; the
    // number of frames that may not have reached the peer.
    virtual int32_t closeAndConfirm() { return VESK32_OK; }
};

using OpenedDevice = Opened<std::unique_ptr<Device>>;

} // namespace vesk32
