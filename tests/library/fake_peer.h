// The tests' slcan peer lives in tests/support/slcan_peer.h; this name stays
// for the tests that include it.
#pragma once

#include "slcan_peer.h"
