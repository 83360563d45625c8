// The vesk32 program run as a child of a test, with its standard output and
// error collected.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Generous bounds that only keep a broken run from hanging the suite.
inline constexpr std::chrono::seconds kHangGuard{15};

struct Finished {
    int exitCode = -1; // -1: did not end in time, or ended by a signal
    std::string out;
    std::string err;
};

class CliProcess {
public:
    // Starts vesk32 with the arguments. With mergeOutput, standard error
    // goes into the output too, so that their order shows. closedStream
    // (0, 1 or 2) starts it with that standard stream closed.
    explicit CliProcess(const std::vector<std::string> &arguments, bool mergeOutput = false, int closedStream = -1);
    ~CliProcess();
    CliProcess(const CliProcess &) = delete;
    CliProcess &operator=(const CliProcess &) = delete;

    // Reads output until it satisfies done or the limit runs out; true when
    // it did.
    bool readUntil(const std::function<bool(const std::string &out)> &done,
                   std::chrono::milliseconds limit = kHangGuard);
    const std::string &out() const { return out_; }

    void signal(int number);
    // Stops reading its output, as "| head" does once it has enough.
    void closeOutput();
    // Waits for the end, reading everything the program writes.
    Finished finish();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

// Runs vesk32 to its end.
Finished runCli(const std::vector<std::string> &arguments);

// Lines of text, without their line ends.
std::vector<std::string> linesOf(const std::string &text);
