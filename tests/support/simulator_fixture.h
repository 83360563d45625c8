// The one fixture of the tests that run the library against vesk32-sim.
#pragma once

#include "simulator_process.h"
#include "slot_fixture.h"
#include "vesk32.h"

#include <string>
#include <vector>

// vesk32-sim, started for the test (by default with its pseudo-terminal).
class WithSimulator : public ClosesEverySlot {
protected:
    explicit WithSimulator(const std::vector<std::string> &options = {"--pty"}) : simulator_(options) {}

    void SetUp() override { ASSERT_TRUE(simulator_.started()); }

    // The simulator as a network gateway, and as a serial adapter.
    static int32_t findSocket(int32_t slot, const SimulatorProcess &simulator, const char *host = "127.0.0.1")
    {
        return FindSocket(slot, host, simulator.port());
    }
    static int32_t findSerial(int32_t slot, const SimulatorProcess &simulator)
    {
        return FindOmbrixCard(slot, simulator.pty().c_str(), 500);
    }
    int32_t findSocket(int32_t slot, const char *host = "127.0.0.1") const { return findSocket(slot, simulator_, host); }
    int32_t findSerial(int32_t slot) const { return findSerial(slot, simulator_); }

    SimulatorProcess simulator_;
};
