// Serial slcan adapters: the name the operator typed, the terminal it
// stands for, and the hold the library keeps on it while a slot has it.
#pragma once

#include "fd_stream.h"
#include "opener.h"
#include "terminal_registry.h"

#include <cstdint>
#include <sys/types.h>

namespace vesk32 {

// A character device of the kernel's terminal class, told without opening it.
bool isTerminalDevice(dev_t device);

// A name below /dev that is safe to open: within the name limit, not
// absolute, no "..".
bool isDeviceName(const char *name);

// The serial terminal /dev/<name>, held exclusively and in raw mode, and
// claimed in `held` (which must outlive the stream); name must pass
// isDeviceName. The stream gives the terminal back as it was found
// (settings, exclusive hold, lock, claim) when it is destroyed.
// NOT_FOUND: no such device, or not a terminal. ACCESS_DENIED: not to be
// opened by this process (see FindOmbrixCard). BUSY: held by another slot
// or program. DEVICE: another failure, or /proc is not mounted.
OpenedStream openSerialPort(TerminalRegistry &held, const char *name);

// The same below another folder than /dev, for tests, which can build
// links only in a folder of their own.
OpenedStream openSerialPortBelow(TerminalRegistry &held, const char *folder, const char *name);

// FindOmbrixCard's serial slcan adapter: the terminal request.name, claimed
// in shared.terminals, with an slcan device on it at the requested rate.
OpenedDevice openSerialAdapter(const FindRequest &request, SharedState &shared);

} // namespace vesk32
