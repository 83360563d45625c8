// One open device behind a library slot; each transport implements it. The
// entry points check arguments and the slot table serialises the calls on
// one slot before they get here, so a device is used by one thread at a
// time: only the descriptors it names for waits are used by other threads
// meanwhile, and only to wait on.
#pragma once

#include "clock.h"
#include "descriptor.h"
#include "outcome.h"
#include "receive_queue.h"
#include "vesk32.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vesk32 {

// How long WriteMsg waits for a device to take a frame.
inline constexpr std::chrono::milliseconds kWriteTimeout{1000};

// What a write that could not go now waits for, without the slot's turn:
// events on a descriptor, or a pause where nothing wakes a wait.
struct WriteWait {
    int fd = -1;
    short events = 0;
    std::optional<std::chrono::milliseconds> pause; // look again after this at most
};

// A write that the device could not take yet: the caller waits as it says
// and tries again. Nothing of the message has gone.
inline constexpr int32_t kWriteMustWait = 1;

// The descriptors a read waits on: what the receive queue holds and what
// the device has not handed to it yet. Either may be -1.
struct ReadSources {
    int queue = -1;
    int device = -1;
};

class Device {
public:
    virtual ~Device() = default; // releases the device
    Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // One attempt to send a message whose Count is known to be 0..8; never
    // waits. OK once the device took it (all of it, or the start of it with
    // the rest kept to go before the next), kWriteMustWait with `wait`
    // filled in when it took nothing now, or a library code.
    virtual int32_t tryWrite(const TModuleMessage &message, WriteWait &wait) = 0;
    // Must not block; leaves the record and the time untouched unless it
    // returns VESK32_OK.
    virtual int32_t read(TModuleMessage &message, ReceivedAt &at) = 0;
    // What a waiting read polls, without the slot's turn, while other calls
    // use the device, so both stay open as long as the device. The queue's
    // is -1 when no descriptor is free.
    virtual ReadSources readSources() = 0;
    // The messages lost in the overruns read so far, as far as the device
    // counted them.
    virtual uint64_t lostReported() = 0;
    // Releases the device as its destructor would, and gives what waits
    // until its peer has everything it was sent or the device gave up on
    // that: the number of frames that may not have reached the peer. The
    // wait is called without the slot's turn, after the device is gone.
    virtual std::function<int32_t()> closeForConfirmation()
    {
        return [] { return VESK32_OK; };
    }

    // A descriptor readable exactly while readSources() has something: the
    // same one for the device's life; -1 when no descriptor is free.
    int readHandle();

    // tryWrite until the device takes the message or `timeout` has passed
    // (DEVICE then, as WriteMsg gives), waiting as it asks. For a device
    // used without a slot.
    int32_t write(const TModuleMessage &message, std::chrono::milliseconds timeout = kWriteTimeout);

private:
    UniqueFd readHandle_; // an epoll set of the read sources; closed after the derived device's
};

using OpenedDevice = Opened<std::unique_ptr<Device>>;

} // namespace vesk32
