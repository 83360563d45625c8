/*
 * Runs the command-line program as a child process and gathers its two output streams through
 * pipes. The constructor starts it, readUntil waits for certain output while it runs, and finish
 * takes the rest and reaps it. Both append to the same buffers, so the result of finish includes
 * what readUntil already took. Once finish has reaped the child, pid_ is -1, so that no later
 * signal or kill goes to a process id that may have been reused.
 */
#include "cli_process.h"

#include "child_program.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Appends what fd has now; false once it is at its end.
bool drain(int fd, std::string &into)
{
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0)
        into.append(chunk, static_cast<std::size_t>(got));
    // An interrupted read counts as still open, so the caller polls again; zero bytes or another
    // error ends the stream.
    return got > 0 || (got < 0 && errno == EINTR);
}

} // namespace

CliProcess::CliProcess(const std::vector<std::string> &arguments, bool mergeOutput, int closedStream)
{
    std::vector<std::string> all{VESK32_CLI_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return;
    std::vector<ChildDescriptor> descriptors{{outPipe[1], STDOUT_FILENO},
                                             {mergeOutput ? outPipe[1] : errPipe[1], STDERR_FILENO}};
    if (closedStream >= 0)
        descriptors.push_back({-1, closedStream});
    pid_ = startChild(all, descriptors);
    // While the parent held a write end, that pipe would never reach its end and finish would wait
    // out its deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

CliProcess::~CliProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {outFd_, errFd_}) {
        if (fd >= 0)
            close(fd);
    }
}

bool CliProcess::readUntil(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    bool outOpen = true;
    bool errOpen = true;
    while (!done(out_)) {
        if (!outOpen || millisecondsLeft(deadline) == 0)
            return false;
        // Standard error is drained too, though done sees only out_: a child blocked on a full
        // pipe would never print the awaited text. poll skips a negative descriptor.
        pollfd entries[2] = {{outFd_, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
        if (poll(entries, 2, millisecondsLeft(deadline)) <= 0)
            return false;
        if (entries[0].revents & (POLLIN | POLLHUP))
            outOpen = drain(outFd_, out_);
        if (entries[1].revents & (POLLIN | POLLHUP))
            errOpen = drain(errFd_, err_);
    }
    return true;
}

void CliProcess::signal(int number)
{
    if (pid_ > 0)
        kill(pid_, number);
}

void CliProcess::closeOutput()
{
    close(outFd_);
    outFd_ = -1;
}

Finished CliProcess::finish()
{
    const auto deadline = Clock::now() + kHangGuard;
    bool outOpen = outFd_ >= 0;
    bool errOpen = errFd_ >= 0;
    while ((outOpen || errOpen) && millisecondsLeft(deadline) > 0) {
        pollfd entries[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
        if (poll(entries, 2, millisecondsLeft(deadline)) <= 0)
            break;
        if (entries[0].revents & (POLLIN | POLLHUP))
            outOpen = drain(outFd_, out_);
        if (entries[1].revents & (POLLIN | POLLHUP))
            errOpen = drain(errFd_, err_);
    }
    // The exit code stays -1 for a child that never started, died of a signal or had to be killed
    // at the deadline.
    Finished finished{-1, out_, err_};
    if (pid_ <= 0)
        return finished;
    int status = 0;
    while (millisecondsLeft(deadline) > 0 && waitpid(pid_, &status, WNOHANG) == 0)
        usleep(1000);
    // If the loop above has already reaped the child, this call returns -1, not 0, and status
    // keeps the loop's value.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return finished;
    }
    pid_ = -1;
    if (WIFEXITED(status))
        finished.exitCode = WEXITSTATUS(status);
    return finished;
}

Finished runCli(const std::vector<std::string> &arguments)
{
    CliProcess process(arguments);
    return process.finish();
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    // Text after the last newline is a line too, but a final newline adds none: "a\n\nb\n" gives
    // "a", "" and "b".
    if (begin < text.size())
        lines.push_back(text.substr(begin));
    return lines;
}
