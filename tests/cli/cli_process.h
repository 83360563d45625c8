// The vesk32 program run as a child of a test, with its standard output and
// error collected, and a small slcan gateway that a test scripts by hand.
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
    // goes into the output too, so that their order shows.
    explicit CliProcess(const std::vector<std::string> &arguments, bool mergeOutput = false);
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

// One slcan gateway on 127.0.0.1 that answers every command with CR and
// records what it was sent.
class ScriptedGateway {
public:
    ScriptedGateway();
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway &) = delete;
    ScriptedGateway &operator=(const ScriptedGateway &) = delete;

    uint16_t port() const { return port_; }
    std::string device() const { return "socket:127.0.0.1:" + std::to_string(port_); }

    // Takes the connection and answers until the channel is open ("O").
    bool acceptAndOpen();
    // Takes the connection and never answers.
    bool acceptSilently();
    // Sends raw slcan text to the host.
    void send(const std::string &text);
    // Answers and records until the host closes the connection; what it was
    // sent, from the first byte on.
    std::string serveToEnd();
    void dropConnection();

private:
    // Reads once and answers every complete command; false at the end.
    bool serveOnce(int timeoutMs);

    int listener_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
    std::string received_;
    std::size_t answered_ = 0;
};
