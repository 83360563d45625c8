// vesk32-sim run as a child of the test, on a port it picks itself, so that
// tests never depend on a fixed port being free.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class SimulatorProcess {
public:
    // Starts the simulator with "--port 0" and the given options and waits
    // for its startup lines.
    explicit SimulatorProcess(const std::vector<std::string> &options = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string &pty() const { return pty_; } // "pts/N" with --pty

    // Ends it at once, as a crash or a pulled cable would.
    void kill();
    // Asks it to stop (SIGTERM unless told); its exit status as waitpid
    // gives it, or -1.
    int terminate(int signal = SIGTERM);

private:
    void readStartupLines(bool wantPty);

    pid_t pid_ = -1;
    int output_ = -1;
    uint16_t port_ = 0;
    std::string pty_;
};
