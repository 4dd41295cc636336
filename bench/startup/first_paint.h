// Reports the first painted frame of a window on standard output ("painted webengine=N
// poppler=N", N = 1 when that library is mapped into the process at that moment) and ends the
// program (or, in the start that warms up, quits it the ordinary way). Shared by both programs
// the start-up benchmark compares.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace folivo::bench {

inline bool mapped(const QByteArray& maps, const char* library)
{
    return maps.contains(library);
}

class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget* window) : window_(window) { qApp->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!done_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window_) {
            done_ = true;
            // After this paint has been delivered and the frame flushed to the screen.
            QTimer::singleShot(0, this, [] {
                QFile f(QStringLiteral("/proc/self/maps"));
                QByteArray maps;
                if (f.open(QIODevice::ReadOnly)) maps = f.readAll();
                std::printf("painted webengine=%d poppler=%d\n", mapped(maps, "libQt6WebEngineCore") ? 1 : 0,
                            mapped(maps, "libpoppler") ? 1 : 0);
                std::fflush(stdout);
                // The start that warms up ends as a user's session does, so that what the
                // program keeps for its next start is written; a counted start ends here, as
                // the time to tear down is not start-up.
                if (std::getenv("STARTUP_BENCH_WARMUP")) {
                    QCoreApplication::quit();
                    return;
                }
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    QWidget* window_;
    bool done_ = false;
};

}  // namespace folivo::bench
