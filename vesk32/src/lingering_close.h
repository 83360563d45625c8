// The end of a network connection that loses nothing the peer has not read
// yet. Closing a socket while the peer's answers are still arriving makes
// the kernel reset the connection, and the peer's kernel then drops what its
// program had not read: frames reported as sent would never reach the bus.
// So the sending side is shut down first, and the socket is read and its
// bytes dropped until the peer ends the connection too, or kLingerLimit
// passes; only then is it closed. That wait runs on a thread of the
// library's own, so that Close does not wait for it, and closing several
// slots takes no longer than closing one.
#pragma once

#include "fd_stream.h"

#include <chrono>

namespace vesk32 {

inline constexpr std::chrono::milliseconds kLingerLimit{1000};

// Takes the socket, shuts down its sending side and closes it once the
// peer has ended the connection or kLingerLimit has passed.
void closeWhenPeerEnds(UniqueFd socket);

// Waits until every socket handed over has been closed: at most about
// kLingerLimit after the last one. For the end of the program or of the
// library, whose code must not be unloaded under that thread.
void awaitLingeringSockets();

// In a child the process forked: the parent's lingering sockets are its
// own business, and the thread that minds them does not exist here. They
// are forgotten, untouched; the child starts with none.
void forgetLingeringSocketsAfterFork();

} // namespace vesk32
