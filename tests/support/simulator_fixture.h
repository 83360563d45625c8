// The one fixture of the tests that run the library against vesk32-sim.
#pragma once

#include "simulator_process.h"
#include "slot_fixture.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// How a host reaches the simulator: as a network gateway, or as a serial
// adapter on its pseudo-terminal.
enum class Transport { Tcp, PseudoTerminal };

inline std::string transportName(const testing::TestParamInfo<Transport> &info)
{
    return info.param == Transport::Tcp ? "Tcp" : "PseudoTerminal";
}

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
    static int32_t find(int32_t slot, Transport transport, const SimulatorProcess &simulator)
    {
        return transport == Transport::Tcp ? findSocket(slot, simulator) : findSerial(slot, simulator);
    }
    int32_t findSocket(int32_t slot, const char *host = "127.0.0.1") const { return findSocket(slot, simulator_, host); }
    int32_t findSerial(int32_t slot) const { return findSerial(slot, simulator_); }
    int32_t open(int32_t slot, Transport transport) const { return find(slot, transport, simulator_); }

    SimulatorProcess simulator_;
};
