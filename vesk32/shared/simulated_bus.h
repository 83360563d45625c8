// The in-process bus of the simulated cards: a frame broadcast by any card
// reaches every card attached, the sender included, as a controller with
// self-reception does. It knows its cards only as listeners.
#pragma once

#include "receive_queue.h"
#include "vesk32.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vesk32 {

// Cards in different slots use the bus from different threads at once, so
// it guards itself; it must outlive every listener attached to it.
class SimulatedBus {
public:
    class Listener {
    public:
        // Called for every frame broadcast while attached, in the one order
        // all listeners see, with the bus locked: it must not call the bus.
        // at is the moment the frame was put on the bus.
        virtual void receive(const TModuleMessage &frame, ReceivedAt at) = 0;

    protected:
        ~Listener() = default;
    };

    SimulatedBus() = default;
    SimulatedBus(const SimulatedBus &) = delete;
    SimulatedBus &operator=(const SimulatedBus &) = delete;

    void attach(Listener &listener)
    {
        const std::lock_guard lock(mutex_);
        listeners_.push_back(&listener);
    }

    // Once it returns, the listener is called no more.
    void detach(Listener &listener)
    {
        const std::lock_guard lock(mutex_);
        std::erase(listeners_, &listener);
    }

    void broadcast(const TModuleMessage &frame)
    {
        const std::lock_guard lock(mutex_);
        const ReceivedAt at = receivedNow();
        for (Listener *listener : listeners_)
            listener->receive(frame, at);
    }

private:
    std::mutex mutex_;
    std::vector<Listener *> listeners_;
};

} // namespace vesk32
