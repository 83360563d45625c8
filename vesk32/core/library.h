// The one object that owns the library's process-wide state.
#pragma once

#include "clock.h"
#include "device.h"
#include "shared_state.h"
#include "slot_waits.h"
#include "ticket_lock.h"
#include "vesk32.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace vesk32 {

// Bound on a whole Find: name lookup, connection and set-up dialogue.
constexpr std::chrono::seconds kFindTimeout{3};

// Calls on one slot take turns, in the order they come; calls on different
// slots run side by side, so a Find that waits on a slow peer holds up only
// its own slot. A waiting read waits between its turns (SlotWaits).
struct Slot {
    TicketLock turns;
    std::unique_ptr<Device> device;
    SlotWaits waits;
};

// The library's whole process-wide state: the slots and what their
// transports share. It is made on first use and never destroyed, so that
// no call ever finds it gone: not one from a static destructor of the
// program, nor one on another thread while the program ends. When the
// library is unloaded or the program ends, closeAllSlots() releases the
// devices, and the shared state is still there for the devices that leave
// it.
//
// The slots belong to the process that opened them. A child it forks gets
// a state of its own, with no slot open, the moment it is born. The
// parent's devices, and their locks (perhaps held by a thread the child
// does not have), are left as they are: the child neither uses nor closes
// them, not even when it exits.
class Library {
public:
    static Library &instance();

    // Closes what the slot held, then keeps what open() gives, if anything.
    // Once the program has begun to end, opens nothing (DEVICE). The
    // slot's waits end first, before the Find waits for its turn.
    template <typename Open>
    int32_t find(int32_t slot, Open open)
    {
        Slot &entry = slots_[slot];
        entry.waits.announceEnd();
        std::lock_guard lock(entry.turns);
        release(entry); // the old device goes first, so that nothing is ever held twice
        if (ended_)
            return VESK32_ERR_DEVICE;
        OpenedDevice opened = open(Clock::now() + kFindTimeout);
        if (!opened.value)
            return opened.error;
        entry.device = std::move(*opened.value);
        return VESK32_OK;
    }

    template <typename Use>
    int32_t use(int32_t slot, Use use)
    {
        Slot &entry = slots_[slot];
        std::lock_guard lock(entry.turns);
        return entry.device ? use(*entry.device) : VESK32_ERR_NOT_OPEN;
    }

    // Closes the slot and waits, without its turn, until its device's peer
    // has everything; the frames that may not have reached it (see
    // Device::closeForConfirmation).
    int32_t closeAndConfirm(int32_t slot)
    {
        Slot &entry = slots_[slot];
        entry.waits.announceEnd();
        std::function<int32_t()> confirmed;
        {
            std::lock_guard lock(entry.turns);
            entry.waits.endAll();
            if (!entry.device)
                return VESK32_OK;
            const std::unique_ptr<Device> device = std::move(entry.device);
            confirmed = device->closeForConfirmation();
        }
        return confirmed();
    }

    // The slot's waits end first, before the Close waits for its turn.
    void close(int32_t slot)
    {
        Slot &entry = slots_[slot];
        entry.waits.announceEnd();
        std::lock_guard lock(entry.turns);
        release(entry);
    }

    // The end of the program or of the library: every slot is closed, each
    // in its turn after the calls already waiting on it, and none opens
    // again, whatever other threads still call.
    void closeForGood()
    {
        ended_ = true;
        for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot)
            close(slot);
    }

    // Takes the slot's oldest message, waiting for one for up to `timeout`
    // from the first look that found none.
    // The slot's turn is held only while the device is looked at, never
    // while it waits, so other calls on the slot are served meanwhile; a
    // Close or Find of the slot ends the wait with NOT_OPEN, and so does a
    // handled signal with NO_MESSAGE. The wait is a cancellation point as
    // cancelState, the caller's, says (cancellation.h).
    int32_t readWaiting(int32_t slot, TModuleMessage &message, ReceivedAt &at, std::chrono::milliseconds timeout,
                        int cancelState);

    // Sends the message, waiting for the device to take it for up to
    // `timeout` from the first try that found no room (TIMEOUT then), in
    // the same way: without the turn, ended by a Close or Find.
    int32_t writeWaiting(int32_t slot, const TModuleMessage &message, std::chrono::milliseconds timeout,
                         int cancelState);

    // The slot's read handle (Device::readHandle): its descriptor, or a code.
    int32_t readHandle(int32_t slot);
    // The messages lost in the overruns the slot has handed out, as far as
    // its device counted them, into lost; OK or NOT_OPEN.
    int32_t lostCount(int32_t slot, uint64_t &lost);

    SharedState &shared() { return shared_; }

private:
    Library() = default;

    // After the slot's waits were told to end (announceEnd): the device
    // goes once none polls it.
    static void release(Slot &entry)
    {
        entry.waits.endAll();
        entry.device.reset();
    }

    explicit Library(Library *inherited) : inherited_(inherited) {}

    static Library *&current();
    static void startAfreshInChild();

    // Declared first: it must outlive every device in the slots.
    SharedState shared_;
    std::array<Slot, VESK32_SLOT_COUNT> slots_;
    std::atomic<bool> ended_{false};
    // In a forked child, the parent's state. Never used: it is kept only so
    // that what it holds stays reachable, and leak checkers do not report
    // it as lost.
    [[maybe_unused]] Library *inherited_ = nullptr;
};

} // namespace vesk32
