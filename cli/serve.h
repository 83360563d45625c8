// vesk32 serve, the command line's part: what the command takes, the
// device opened, the stop signals set up; the served bus itself is the
// server's (serve/).
#pragma once

#include "command_line.h"

namespace vesk32cli {

extern const char kServeHelp[];

// Runs serve until a stop signal (exit 0) or the device's loss (exit 1);
// 2 for a usage error.
int runServe(const Options &options);

} // namespace vesk32cli
