// Thread cancellation inside the library. No entry point is a cancellation
// point but the waits that may be long (a read waiting for a message, a
// write waiting for room): everything else runs with cancellation held
// off, so that a cancel never cuts a call between its turn and its device.
// A wait lets cancellation in only as the caller had it, and every wait
// ends itself on the way out (its guard), so the slot goes on working.
#pragma once

#include <pthread.h>

namespace vesk32 {

// For the length of one entry point: cancellation held off, as the caller
// had it remembered for the waits.
class CancellationHeld {
public:
    CancellationHeld() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callerState()); }
    ~CancellationHeld() { pthread_setcancelstate(callerState(), nullptr); }
    CancellationHeld(const CancellationHeld &) = delete;
    CancellationHeld &operator=(const CancellationHeld &) = delete;

    // The caller's state while an entry point runs on this thread.
    static int &callerState()
    {
        thread_local int state = PTHREAD_CANCEL_DISABLE;
        return state;
    }
};

// Around a wait's one blocking call: cancellation as the caller had it.
// A cancel acted on there unwinds through the wait's guards.
class CancellationWindow {
public:
    CancellationWindow() { pthread_setcancelstate(CancellationHeld::callerState(), nullptr); }
    ~CancellationWindow() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
    CancellationWindow(const CancellationWindow &) = delete;
    CancellationWindow &operator=(const CancellationWindow &) = delete;
};

} // namespace vesk32
