// The tests' one pseudo-terminal: the library opens the follower by its
// name below /dev ("pts/N"), the test or its slcan peer plays the adapter
// on the master.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

class TestTerminal {
public:
    TestTerminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char path[64] = {};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0
            || ptsname_r(master_, path, sizeof path) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0)
            return;
        // Held open so that the follower keeps its settings between the
        // library's sessions and the test can read them.
        follower_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        path_ = path;
    }
    ~TestTerminal()
    {
        if (follower_ >= 0)
            close(follower_);
        if (master_ >= 0)
            close(master_);
    }
    TestTerminal(const TestTerminal &) = delete;
    TestTerminal &operator=(const TestTerminal &) = delete;

    bool ready() const { return follower_ >= 0; }
    int master() const { return master_; }
    int follower() const { return follower_; }
    const std::string &path() const { return path_; }        // "/dev/pts/N"
    std::string name() const { return path_.substr(5); }    // "pts/N", as a Find takes it

    dev_t device() const
    {
        struct stat status{};
        fstat(follower_, &status);
        return status.st_rdev;
    }

    // No echo or line editing, even before a host sets the terminal up.
    bool makeRaw() const
    {
        termios settings{};
        if (tcgetattr(follower_, &settings) != 0)
            return false;
        cfmakeraw(&settings);
        return tcsetattr(follower_, TCSANOW, &settings) == 0;
    }

    // Cooked at 9600 baud: far from the raw 115200 the library sets, so
    // that any setting left behind shows.
    bool makeCooked() const
    {
        termios settings{};
        if (tcgetattr(follower_, &settings) != 0)
            return false;
        settings.c_iflag |= ICRNL;
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_lflag |= ICANON | ECHO | ISIG;
        cfsetispeed(&settings, B9600);
        cfsetospeed(&settings, B9600);
        return tcsetattr(follower_, TCSANOW, &settings) == 0;
    }

    // The follower's settings in words, for comparing and for failure texts.
    std::string settings() const
    {
        termios current{};
        if (tcgetattr(follower_, &current) != 0)
            return "unreadable";
        std::string text = "iflag " + std::to_string(current.c_iflag) + " oflag " + std::to_string(current.c_oflag)
            + " cflag " + std::to_string(current.c_cflag) + " lflag " + std::to_string(current.c_lflag)
            + " speeds " + std::to_string(cfgetispeed(&current)) + "/" + std::to_string(cfgetospeed(&current))
            + " cc";
        for (const cc_t c : current.c_cc)
            text += " " + std::to_string(c);
        return text;
    }

    // Whatever reached the adapter's side so far.
    std::string received() const
    {
        std::string bytes;
        char chunk[256];
        ssize_t got;
        while ((got = read(master_, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(got));
        return bytes;
    }

private:
    int master_ = -1;
    int follower_ = -1;
    std::string path_;
};
