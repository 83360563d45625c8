// Threads the library starts for itself (closing connections, name
// lookups): the program's signals are for its own threads, not these.
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace vesk32 {

template <typename Body>
std::thread startWithSignalsBlocked(Body body)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    struct Restore {
        sigset_t *mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    return std::thread(std::move(body));
}

} // namespace vesk32
