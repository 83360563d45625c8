// What ends the program from outside, besides the window's own close: a
// stop signal (SIGTERM from a session that logs out, SIGINT from Ctrl+C in
// the starting terminal, SIGHUP from a terminal that goes away) and the
// window destroyed under the program (xdotool windowclose, a window manager
// that kills the window). Each arrives in the event loop as one request to
// end, so that the program can close its slots as a Close would.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <memory>

class QSocketNotifier;
class QWidget;

class EndRequests : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Catches the stop signals from now on and watches the given window (a
    // top-level one) on X. Only one object at a time may catch the signals.
    explicit EndRequests(QWidget *window);
    ~EndRequests() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

signals:
    // exitCode: 128 plus the signal's number, or 0 for a destroyed window.
    // A request that arrives during a blocking call waits for its return.
    void endRequested(int exitCode);

private:
    void takeSignals();

    QWidget *window_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
