// Opening a serial adapter against a hostile machine: names that lead to
// the caller's own terminal or a console, links swapped during the open,
// a terminal someone else holds, and the settings a session leaves behind.
#include "child_report.h"
#include "serial_port.h"
#include "test_terminal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vesk32;
namespace fs = std::filesystem;

// A folder of the test's own, removed with what is in it.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "vesk32-serial-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// What a case sets up for the open to meet, in the forked child that
// opens: the name to open below the folder. The terminal is the test's,
// should the case need one.
using Scene = std::function<std::string(const fs::path &folder, const TestTerminal &terminal)>;

struct CauseCase {
    const char *label;
    Scene scene;
    bool asAnotherUser; // permissions that root would pass over
    int32_t expected;
};

void PrintTo(const CauseCase &c, std::ostream *out)
{
    *out << c.label;
}

constexpr uid_t kNobody = 65534;

// Takes the rights of an ordinary user who owns the terminal, so that the
// kernel's permission checks apply as they would to the tool's user.
bool becomeOrdinaryUser(const TestTerminal &terminal)
{
    if (geteuid() != 0)
        return true;
    return chown(terminal.path().c_str(), kNobody, static_cast<gid_t>(-1)) == 0 && setgroups(0, nullptr) == 0
        && setgid(kNobody) == 0 && setuid(kNobody) == 0
        && prctl(PR_SET_DUMPABLE, 1) == 0; // keeps /proc/self/fd, through which the terminal is opened, its own
}

// Each failure is made to happen, and the code is the one its cause calls for.
class OpenFailure : public testing::TestWithParam<CauseCase> {};

TEST_P(OpenFailure, GivesTheCodeItsCauseCallsFor)
{
    const CauseCase &c = GetParam();
    const TempFolder folder;
    const TestTerminal terminal;
    ASSERT_FALSE(folder.path().empty());
    ASSERT_TRUE(terminal.ready());
    // Searchable by the other user, for the cases that take its rights.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ChildReport report;
    ASSERT_TRUE(report.ready());
    const pid_t child = fork();
    if (child == 0) {
        const std::string name = c.scene(folder.path(), terminal);
        if (name.empty()) {
            report.tell("setting the case up");
            _exit(77);
        }
        if (c.asAnotherUser && !becomeOrdinaryUser(terminal)) {
            report.tell("taking an ordinary user's rights");
            _exit(77);
        }
        TerminalRegistry held;
        const OpenedStream opened = openSerialPortBelow(held, folder.path().c_str(), name.c_str());
        _exit(opened.value ? 100 : -opened.error);
    }
    const std::string failure = report.read();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::error_code ignored; // a folder a case locked is opened again, so that it can be removed
    fs::permissions(folder.path() / "locked", fs::perms::owner_all, ignored);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(WEXITSTATUS(status), -c.expected) << "100: opened";
}

std::string makeLink(const fs::path &folder, const fs::path &target)
{
    fs::create_symlink(target, folder / "adapter");
    return "adapter";
}

INSTANTIATE_TEST_SUITE_P(Causes, OpenFailure, testing::Values(
    CauseCase{"LinkToItself", [](const fs::path &folder, const TestTerminal &) {
                  return makeLink(folder, folder / "adapter");
              }, false, VESK32_ERR_NOT_FOUND},
    CauseCase{"PathThroughAFile", [](const fs::path &folder, const TestTerminal &) {
                  std::FILE *file = std::fopen((folder / "file").c_str(), "w");
                  if (!file)
                      return std::string();
                  std::fclose(file);
                  return std::string("file/adapter");
              }, false, VESK32_ERR_NOT_FOUND},
    CauseCase{"FolderItsUserMayNotSearch", [](const fs::path &folder, const TestTerminal &terminal) {
                  fs::create_directory(folder / "locked");
                  makeLink(folder / "locked", terminal.path());
                  fs::permissions(folder / "locked", fs::perms::none);
                  return std::string("locked/adapter");
              }, true, VESK32_ERR_ACCESS_DENIED},
    CauseCase{"TerminalAnotherProgramHoldsExclusively", [](const fs::path &folder, const TestTerminal &terminal) {
                  return ioctl(terminal.follower(), TIOCEXCL) == 0 ? makeLink(folder, terminal.path()) : "";
              }, true, VESK32_ERR_BUSY},
    CauseCase{"PseudoTerminalNotYetUnlocked", [](const fs::path &folder, const TestTerminal &) {
                  // Its leader stays open, and locked, while the child opens.
                  const int leader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                  char path[64] = {};
                  if (leader < 0 || ptsname_r(leader, path, sizeof path) != 0)
                      return std::string();
                  return makeLink(folder, path);
              }, false, VESK32_ERR_DEVICE},
    CauseCase{"NoDescriptorFree", [](const fs::path &folder, const TestTerminal &terminal) {
                  const std::string name = makeLink(folder, terminal.path());
                  // The lowest free descriptor becomes the limit: nothing more opens.
                  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
                  close(lowest);
                  const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
                  return lowest >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0 ? name : "";
              }, false, VESK32_ERR_DEVICE}),
    [](const testing::TestParamInfo<CauseCase> &info) { return info.param.label; });

struct RefusedCase {
    const char *label;
    const char *name;     // below /dev, or the target of a link
    bool throughLink;     // reached through a link of another name
};

void PrintTo(const RefusedCase &c, std::ostream *out)
{
    *out << c.label;
}

// Each of these is, or may be, the caller's own terminal or the machine's
// console, into which the library would write its commands. By name they
// are refused before anything is looked up; through a link of another
// name, by the device the link leads to, which is never opened.
class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, IsDeniedWithoutBeingOpened)
{
    const RefusedCase &c = GetParam();
    const TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    if (c.throughLink) {
        if (!fs::exists(c.name))
            GTEST_SKIP() << c.name << " does not exist on this machine";
        fs::create_symlink(c.name, folder.path() / "adapter");
    }
    TerminalRegistry held;
    const OpenedStream opened = c.throughLink ? openSerialPortBelow(held, folder.path().c_str(), "adapter")
                                              : openSerialPort(held, c.name);
    EXPECT_FALSE(opened.value);
    EXPECT_EQ(opened.error, VESK32_ERR_ACCESS_DENIED);
}

INSTANTIATE_TEST_SUITE_P(Devices, Refused, testing::Values(
    RefusedCase{"ControllingTerminal", "tty", false},
    RefusedCase{"StandardInput", "stdin", false},
    RefusedCase{"StandardOutput", "stdout", false},
    RefusedCase{"StandardError", "stderr", false},
    RefusedCase{"DescriptorZero", "fd/0", false},
    RefusedCase{"DescriptorTwo", "fd/2", false},
    RefusedCase{"DescriptorFolder", "fd", false},
    RefusedCase{"Console", "console", false},
    RefusedCase{"FirstVirtualConsole", "tty0", false},
    RefusedCase{"LastVirtualConsole", "tty63", false},
    RefusedCase{"Multiplexer", "ptmx", false},
    RefusedCase{"MultiplexerInPts", "pts/ptmx", false},
    RefusedCase{"ControllingTerminalThroughALink", "/dev/tty", true},
    RefusedCase{"ConsoleThroughALink", "/dev/console", true},
    RefusedCase{"VirtualConsoleThroughALink", "/dev/tty0", true},
    RefusedCase{"MultiplexerThroughALink", "/dev/ptmx", true}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return info.param.label; });

TEST(SerialPort, OpensAPseudoTerminalFollowerInRawMode)
{
    const TestTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    TerminalRegistry held;
    const OpenedStream opened = openSerialPort(held, terminal.name().c_str());
    ASSERT_TRUE(opened.value) << opened.error;
    termios settings{};
    ASSERT_EQ(tcgetattr(opened.value->fd(), &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(fcntl(opened.value->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Told by the device number alone, before anything is opened.
TEST(SerialPort, OnlyTerminalsCountAsTerminalDevices)
{
    const auto deviceOf = [](const char *path) {
        struct stat status{};
        EXPECT_EQ(stat(path, &status), 0) << path;
        return status.st_rdev;
    };
    EXPECT_FALSE(isTerminalDevice(deviceOf("/dev/null")));
    EXPECT_FALSE(isTerminalDevice(deviceOf("/dev/zero")));
    EXPECT_TRUE(isTerminalDevice(deviceOf("/dev/ptmx")));
    const TestTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    EXPECT_TRUE(isTerminalDevice(terminal.device())) << terminal.path();
}

TEST(SerialPort, NonTerminalsAreNotFound)
{
    const TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::FILE *file = std::fopen((folder.path() / "file").c_str(), "w");
    ASSERT_TRUE(file);
    std::fclose(file);
    fs::create_directory(folder.path() / "folder");
    TerminalRegistry held;
    for (const char *name : {"file", "folder", "missing"})
        EXPECT_EQ(openSerialPortBelow(held, folder.path().c_str(), name).error, VESK32_ERR_NOT_FOUND) << name;
    EXPECT_EQ(openSerialPort(held, "null").error, VESK32_ERR_NOT_FOUND);
}

// A link that is swapped between a terminal and a regular file while the
// library opens it must never get the file opened: a device in its place
// might act on being opened.
TEST(SerialPortRace, ALinkSwappedDuringTheOpenNeverOpensWhatItNowLeadsTo)
{
    const TestTerminal terminal;
    const TempFolder folder;
    ASSERT_TRUE(terminal.ready());
    ASSERT_FALSE(folder.path().empty());
    const fs::path file = folder.path() / "file", link = folder.path() / "adapter", next = folder.path() / "next";
    std::FILE *created = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(created);
    std::fclose(created);
    fs::create_symlink(terminal.path(), link);

    // Any open for writing ends in IN_CLOSE_WRITE, whatever else happened.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        for (bool toFile = true; !stop; toFile = !toFile) {
            std::error_code ignored;
            fs::create_symlink(toFile ? file : fs::path(terminal.path()), next, ignored);
            fs::rename(next, link, ignored); // atomic: the link always exists
            ++swaps;
        }
    });
    // On a busy machine the swapper may hardly run: the opens go on until it
    // has swapped often enough, however long that takes.
    int terminalOpens = 0, refusals = 0;
    TerminalRegistry held;
    for (int attempt = 0; attempt < 2000 || (swaps < 20000 && attempt < 1000000); ++attempt) {
        const OpenedStream opened = openSerialPortBelow(held, folder.path().c_str(), "adapter");
        if (!opened.value) {
            EXPECT_EQ(opened.error, VESK32_ERR_NOT_FOUND);
            ++refusals;
            continue;
        }
        struct stat status{};
        ASSERT_EQ(fstat(opened.value->fd(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode) && status.st_rdev == terminal.device()) << "attempt " << attempt;
        ++terminalOpens;
    }
    stop = true;
    swapper.join();

    std::array<char, 4096> events;
    EXPECT_LT(read(watch, events.data(), events.size()), 0) << "the regular file was opened for writing";
    EXPECT_EQ(fs::file_size(file), 0u);
    close(watch);
    // Not asserted: both ways are taken on any machine this runs on.
    RecordProperty("terminal_opens", terminalOpens);
    RecordProperty("refusals", refusals);
}

TEST(SerialPortRelease, SettingsComeBackWhenTheStreamIsDestroyed)
{
    const TestTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    ASSERT_TRUE(terminal.makeCooked());
    const std::string before = terminal.settings();
    TerminalRegistry held;
    {
        const OpenedStream opened = openSerialPort(held, terminal.name().c_str());
        ASSERT_TRUE(opened.value) << opened.error;
        ASSERT_NE(terminal.settings(), before) << "raw mode did not take";
    }
    EXPECT_EQ(terminal.settings(), before);
}

// The inode that was judged can be opened only through /proc; without it
// the library refuses rather than open the path a second time.
TEST(SerialPortWithoutProc, RefusesAsADeviceError)
{
    const TestTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    const std::string name = terminal.name();
    ChildReport report;
    ASSERT_TRUE(report.ready());
    const pid_t child = fork();
    if (child == 0) {
        const char *const step = unshare(CLONE_NEWNS) != 0                                     ? "unshare"
            : mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ? "making / private"
            : umount2("/proc", MNT_DETACH) != 0                                 ? "unmounting /proc"
                                                                                : nullptr;
        if (step) {
            report.tell(step);
            _exit(77);
        }
        TerminalRegistry held;
        const OpenedStream opened = openSerialPort(held, name.c_str());
        _exit(opened.value ? 1 : opened.error == VESK32_ERR_DEVICE ? 0 : 2);
    }
    const std::string failure = report.read();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (!failure.empty())
        GTEST_SKIP() << "no mount namespace here to hide /proc in (" << failure << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened anyway; 2: another code than DEVICE";
}

class SerialPortHold : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(terminal_.ready()); }

    int32_t openResult()
    {
        const OpenedStream opened = openSerialPort(held_, terminal_.name().c_str());
        return opened.value ? VESK32_OK : opened.error;
    }

    int exclusiveFlag() const
    {
        int flag = -1;
        return ioctl(terminal_.follower(), TIOCGEXCL, &flag) == 0 ? flag : -1;
    }

    TestTerminal terminal_;
    TerminalRegistry held_; // what this process holds, as one library's state would
};

TEST_F(SerialPortHold, ASecondOpenIsBusyUntilTheFirstIsReleased)
{
    std::optional<OpenedStream> first = openSerialPort(held_, terminal_.name().c_str());
    ASSERT_TRUE(first->value) << first->error;
    EXPECT_EQ(openResult(), VESK32_ERR_BUSY);
    EXPECT_EQ(openResult(), VESK32_ERR_BUSY) << "a refused open must not release the first hold";
    first.reset();
    EXPECT_EQ(openResult(), VESK32_OK);
}

// Another program that holds the adapter (minicom, slcand) takes a lock on
// it; as root, the exclusive flag would not stop the library.
TEST_F(SerialPortHold, AnotherProgramsLockMakesItBusy)
{
    ASSERT_EQ(flock(terminal_.follower(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(openResult(), VESK32_ERR_BUSY);
    ASSERT_EQ(flock(terminal_.follower(), LOCK_UN), 0);
    EXPECT_EQ(openResult(), VESK32_OK);
}

TEST_F(SerialPortHold, IsExclusiveAndLockedWhileOpenAndLetGoAfter)
{
    {
        const OpenedStream opened = openSerialPort(held_, terminal_.name().c_str());
        ASSERT_TRUE(opened.value) << opened.error;
        EXPECT_EQ(exclusiveFlag(), 1);
        EXPECT_EQ(flock(terminal_.follower(), LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(exclusiveFlag(), 0);
    EXPECT_EQ(flock(terminal_.follower(), LOCK_EX | LOCK_NB), 0);
    flock(terminal_.follower(), LOCK_UN);
}

// Entry points may be called from any thread: two holders at once would
// share one adapter's frames.
TEST_F(SerialPortHold, ThreadsOpeningTogetherNeverHoldItTwice)
{
    std::atomic<int> holders{0}, overlaps{0}, opens{0}, otherErrors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int attempt = 0; attempt < 100; ++attempt) {
                const OpenedStream opened = openSerialPort(held_, terminal_.name().c_str());
                if (!opened.value) {
                    otherErrors += opened.error != VESK32_ERR_BUSY;
                    continue;
                }
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                ++opens;
                holders.fetch_sub(1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(otherErrors, 0);
    EXPECT_GT(opens, 0);
}

} // namespace
