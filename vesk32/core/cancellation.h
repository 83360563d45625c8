// Thread cancellation inside the library. No entry point is a cancellation
// point but the waits that may be long (a read waiting for a message, a
// write waiting for room): everything else runs with cancellation held
// off, so that a cancel never cuts a call between its turn and its device.
// A wait lets cancellation in only as the caller had it, and every wait
// ends itself on the way out (its guard), so the slot goes on working.
#pragma once

#include <pthread.h>

namespace vesk32 {

// For the length of one entry point: cancellation held off, the caller's
// state kept for the waits (passed down to them: a thread_local in a
// library that may be loaded with dlopen costs every thread a block of its
// own, which leak checkers stumble over).
class CancellationHeld {
public:
    CancellationHeld() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_); }
    ~CancellationHeld() { pthread_setcancelstate(caller_, nullptr); }
    CancellationHeld(const CancellationHeld &) = delete;
    CancellationHeld &operator=(const CancellationHeld &) = delete;

    // The caller's state, for CancellationWindow.
    int callerState() const { return caller_; }

private:
    int caller_ = PTHREAD_CANCEL_DISABLE;
};

// Around a wait's one blocking call: cancellation as the caller had it
// (CancellationHeld::callerState). A cancel acted on there unwinds through
// the wait's guards.
class CancellationWindow {
public:
    explicit CancellationWindow(int callerState) { pthread_setcancelstate(callerState, nullptr); }
    ~CancellationWindow() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
    CancellationWindow(const CancellationWindow &) = delete;
    CancellationWindow &operator=(const CancellationWindow &) = delete;
};

} // namespace vesk32
