#include "EndRequests.h"

#include "DestroyedWindow.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSignalExitBase = 128;

// The handler may only do what is safe in a signal handler: it writes the
// signal's number into a pipe that the event loop watches.
int signalPipe[2] = {-1, -1};

void forwardSignal(int number)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void catchStopSignals(void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    // SA_RESTART: a library call that the signal interrupts goes on.
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (const int number : kStopSignals)
        sigaction(number, &action, nullptr);
}

} // namespace

EndRequests::EndRequests(QWidget *window) : window_(window)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Out of file descriptors at start: the signals keep their defaults.
        qWarning("vesk32t: stop signals will end the program without closing its slots: %s", std::strerror(errno));
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &EndRequests::takeSignals);
    catchStopSignals(forwardSignal, SA_RESTART);
}

EndRequests::~EndRequests()
{
    if (!notifier_)
        return;
    catchStopSignals(SIG_DFL, 0);
    notifier_.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void EndRequests::takeSignals()
{
    unsigned char number = 0;
    while (::read(signalPipe[0], &number, 1) == 1)
        emit endRequested(kSignalExitBase + number);
}

bool EndRequests::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    const WId watched = window_->internalWinId();
    if (watched != 0 && DestroyedWindow(eventType, message) == watched)
        emit endRequested(0);
    return false;
}
