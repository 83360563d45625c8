// A terminal set for slcan, on either side of the line: the library's
// serial adapters and the simulator's pseudo-terminal.
#pragma once

namespace vesk32 {

// Raw bytes both ways: no echo, no line editing, no CR translation. VMIN 1
// makes an empty non-blocking read say EAGAIN rather than end of file.
bool setRawMode(int fd);

} // namespace vesk32
