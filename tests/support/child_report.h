// A forked child's word on the set-up step that failed, so that the test
// that forked it can skip naming the real reason.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class ChildReport {
public:
    ChildReport()
    {
        if (pipe2(ends_, O_CLOEXEC) != 0)
            ends_[0] = ends_[1] = -1;
    }
    ~ChildReport()
    {
        for (int fd : ends_) {
            if (fd >= 0)
                close(fd);
        }
    }
    ChildReport(const ChildReport &) = delete;
    ChildReport &operator=(const ChildReport &) = delete;

    bool ready() const { return ends_[0] >= 0; }

    // In the child, right after the step failed: async-signal-safe.
    void tell(const char *step) const
    {
        const int error = errno;
        if (write(ends_[1], &error, sizeof error) == sizeof error && step)
            (void)!write(ends_[1], step, std::strlen(step));
    }

    // In the parent, once the child has been forked: "step: reason", or ""
    // where the child told nothing (its write end closes at its exec or end).
    std::string read()
    {
        close(ends_[1]);
        ends_[1] = -1;
        int error = 0;
        char step[64] = {};
        if (::read(ends_[0], &error, sizeof error) != sizeof error)
            return {};
        (void)!::read(ends_[0], step, sizeof step - 1);
        return std::string(*step ? step : "execve") + ": " + std::strerror(error);
    }

private:
    int ends_[2];
};
