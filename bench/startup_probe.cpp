// A Qt generic plugin that marks the moment a program's first window is on
// screen: loaded into any Qt program through QT_QPA_GENERIC_PLUGINS (no
// change to the program, no LD_PRELOAD), it watches for the first expose of
// a window, lets that expose be handled (the first frame painted and
// flushed), then writes the CLOCK_MONOTONIC time in nanoseconds to the file
// descriptor named by STARTUP_PROBE_FD and ends the process at once, so that
// the peak memory seen by the parent is the peak up to the window shown.
#include <QCoreApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

class ShownProbe : public QObject {
public:
    explicit ShownProbe(int fd) : fd_(fd) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!seen_ && event->type() == QEvent::Expose) {
            const auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed()) {
                seen_ = true;
                // Queued: runs once the expose, and the paint it causes, are done.
                QMetaObject::invokeMethod(this, &ShownProbe::report, Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    void report() const
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%lld\n",
                                         static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        if (write(fd_, line, static_cast<std::size_t>(length)) != length)
            _exit(3);
        _exit(0);
    }

    int fd_;
    bool seen_ = false;
};

} // namespace

class StartupProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "startup_probe.json")
public:
    QObject *create(const QString &, const QString &) override
    {
        const char *fd = std::getenv("STARTUP_PROBE_FD");
        if (!fd)
            return nullptr;
        auto *probe = new ShownProbe(std::atoi(fd));
        QCoreApplication::instance()->installEventFilter(probe);
        return probe;
    }
};

#include "startup_probe.moc"
