// Start-up: bind the device library, then show the test window until it is
// closed. Without the library, or with one of its entry points missing, or
// with no display to show the window on, the program does not start.
#include "DesignLook.h"
#include "DestroyedBoxes.h"
#include "DeviceLibrary.h"
#include "EndRequests.h"
#include "VeskTest.h"
#include "standard_streams.h"

#include <QApplication>
#include <QIcon>
#include <QRegularExpression>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path programFolder(const char *argv0)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::absolute(argv0, error) : self).parent_path();
}

std::string environment(const char *name)
{
    const QByteArray value = qgetenv(name);
    return value.toStdString();
}

// The value of one of Qt's own options (-name value, or --name value),
// else the environment variable that stands for it.
std::string qtOption(int argc, char **argv, const std::string &name, const char *variable)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-" + name || argument == "--" + name)
            return argv[i + 1];
    }
    return environment(variable);
}

// Every window system that Qt would try needs a display server, and none
// is named: the usual case of a shell with no desktop. With no -platform
// and no QT_QPA_PLATFORM, Qt tries the X server.
bool noDisplayNamed(const std::string &platforms, const std::string &xDisplay)
{
    if (!xDisplay.empty() || !environment("WAYLAND_DISPLAY").empty())
        return false;
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(platforms.find(';', start), platforms.size());
        const std::string platform = platforms.substr(start, end - start);
        if (!platform.empty() && platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0)
            return false;
        start = end + 1;
    } while (start <= platforms.size());
    return true;
}

void reportNoWindow(const std::string &what, const char *argv0)
{
    std::fprintf(stderr, "vesk32t: cannot open the window: %s; to run it without a desktop: xvfb-run -a %s\n",
                 what.c_str(), argv0);
    std::fflush(stderr);
}

// Qt ends a program whose window system cannot start with an abort and a
// text about plugins. While the application object is made, its messages
// are held back: a failed start gets one line of the program's own instead
// and exit code 1, a good one gets them all, in order, as Qt would have
// printed them (a context without a category stays without one).
struct HeldMessage {
    QtMsgType type;
    std::optional<std::string> file;
    int line;
    std::optional<std::string> function;
    std::optional<std::string> category;
    QString text;
};
// Qt's X connection reads events on a thread of its own, which may log too.
std::mutex heldMessagesLock;
std::vector<HeldMessage> heldMessages;
const char *programPath = "vesk32t";
std::string xDisplayName;

std::optional<std::string> copied(const char *text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}

const char *pointerTo(const std::optional<std::string> &text)
{
    return text ? text->c_str() : nullptr;
}

// Qt names a platform plugin that it could not find before it gives up;
// a plugin that exists but cannot start (xcb without its server) is not
// named so. Empty when no held message says so.
std::string unknownPlatformHeld()
{
    static const QRegularExpression notFound(QStringLiteral("Could not find the Qt platform plugin \"([^\"]*)\""));
    const std::lock_guard<std::mutex> lock(heldMessagesLock);
    for (const HeldMessage &message : heldMessages) {
        const QRegularExpressionMatch match = notFound.match(message.text);
        if (match.hasMatch())
            return match.captured(1).toStdString();
    }
    return {};
}

// What Qt's last words list as its platforms, or empty.
std::string availablePlatforms(const QString &fatalText)
{
    static const QRegularExpression listed(QStringLiteral("Available platform plugins are: ([^\n]*?)\\.?\n?$"));
    return listed.match(fatalText).captured(1).toStdString();
}

void reportUnknownPlatform(const std::string &platform, const std::string &available)
{
    std::fprintf(stderr, "vesk32t: cannot open the window: Qt has no window system \"%s\" (QT_QPA_PLATFORM or -platform)%s%s\n",
                 platform.c_str(), available.empty() ? "" : "; it has: ", available.c_str());
    std::fflush(stderr);
}

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        if (const std::string platform = unknownPlatformHeld(); !platform.empty())
            reportUnknownPlatform(platform, availablePlatforms(text));
        else
            reportNoWindow(xDisplayName.empty() ? "no window system could be started (QT_QPA_PLATFORM=\"" +
                                                      environment("QT_QPA_PLATFORM") + "\")"
                                                : "the display \"" + xDisplayName + "\" cannot be reached",
                           programPath);
        _exit(1);
    }
    const std::lock_guard<std::mutex> lock(heldMessagesLock);
    heldMessages.push_back({type, copied(context.file), context.line, copied(context.function),
                            copied(context.category), text});
}

std::unique_ptr<QApplication> makeApplication(int &argc, char **argv)
{
    programPath = argv[0];
    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    const std::lock_guard<std::mutex> lock(heldMessagesLock);
    for (const HeldMessage &message : heldMessages)
        qt_message_output(message.type,
                          QMessageLogContext(pointerTo(message.file), message.line, pointerTo(message.function),
                                             pointerTo(message.category)),
                          message.text);
    heldMessages.clear();
    return application;
}

// The tool reads no command line. Qt has taken its own options (-platform,
// -style, -display and the like) out of argv by now; anything left, such as
// --version, is refused before the window opens instead of being ignored.
bool refusesArguments(int argc, char **argv)
{
    if (argc <= 1)
        return false;
    std::fprintf(stderr,
                 "vesk32t: \"%s\": the tool takes no options (only Qt's own, such as -platform or -style); "
                 "the library's version shows in the window title after Connect, and vesk32 --version "
                 "prints both versions\n",
                 argv[1]);
    return true;
}

// Qt warns on every start when XDG_RUNTIME_DIR is unset, as it is for root
// on a console; a private folder of the program's own, as the scripts make,
// silences it. A folder of that name that is someone else's, or open to
// others, is not used.
void usePrivateRuntimeFolder()
{
    if (!environment("XDG_RUNTIME_DIR").empty())
        return;
    const std::string temporary = environment("TMPDIR").empty() ? "/tmp" : environment("TMPDIR");
    std::string folder = temporary + "/vesk32-runtime-" + std::to_string(geteuid());
    ::mkdir(folder.c_str(), 0700);
    struct stat status{};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()
        || (status.st_mode & 07777) != 0700) {
        std::string pattern = temporary + "/vesk32-runtime-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return; // Qt's own warning then says what is missing
        folder = pattern;
    }
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// A stop signal or a destroyed window ends the program as the window's
// close does: every slot is closed. A request that comes while a modal box
// is open ends that box's loop too. A box destroyed alone is dismissed.
int runUntilClosedOrEnded(QApplication &application, TTestForm &window)
{
    EndRequests ends(&window);
    const DestroyedBoxes destroyedBoxes;
    int endedWith = -1;
    QObject::connect(
        &ends, &EndRequests::endRequested, &window,
        [&window, &endedWith](int exitCode) {
            if (endedWith >= 0)
                return;
            endedWith = exitCode;
            TCloseAction action = TCloseAction::caHide;
            window.FormClose(&window, action);
            QCoreApplication::exit(exitCode);
        },
        Qt::QueuedConnection); // never inside the delivery of an X event
    const int result = application.exec();
    return endedWith >= 0 ? endedWith : result;
}

} // namespace

int main(int argc, char *argv[])
{
    vesk32::openNullOnClosedStandardStreams();
    DeviceLibrary library;
    try {
        library = BindDeviceLibrary(programFolder(argv[0]));
    } catch (const DeviceLibraryLoadError &error) {
        std::fprintf(stderr, "vesk32t: cannot start: %s\n", error.what());
        return 1;
    }

    xDisplayName = qtOption(argc, argv, "display", "DISPLAY");
    if (noDisplayNamed(qtOption(argc, argv, "platform", "QT_QPA_PLATFORM"), xDisplayName)) {
        reportNoWindow("no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set)", argv[0]);
        return 1;
    }
    usePrivateRuntimeFolder();
    const bool styleChosen = StyleChosenByUser(argc, argv);
    const std::unique_ptr<QApplication> application = makeApplication(argc, argv);
    if (refusesArguments(argc, argv))
        return 2;
    if (!styleChosen)
        UseClassicStyle();
    application->setWindowIcon(QIcon(QStringLiteral(":/vesk32t.png")));

    TTestForm window(library, nullptr, ApplicationTitleFromPath(QCoreApplication::applicationFilePath()));
    window.ShowAtDesignGeometry();
    return runUntilClosedOrEnded(*application, window);
}
