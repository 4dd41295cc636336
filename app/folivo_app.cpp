#include "folivo_app.h"

#include "app/frame_layout.h"
#include "app/main_frame.h"
#include "app/core/app_state.h"
#include "app/core/desktop_registration.h"
#include "app/core/gbk.h"
#include "app/core/handover.h"
#include "app/core/settings_store.h"
#include "app/core/single_instance.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/debug_trace.h"
#include "net/http_socket.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <csignal>

namespace folivo {

bool HandoverGate::inNestedLoop()
{
    // The main loop is the first; a dialog's exec() or a menu's runs a second one inside it.
    return QApplication::activeModalWidget() != nullptr || QThread::currentThread()->loopLevel() > 1;
}

void HandoverGate::receive(const std::string& text)
{
    waiting_.push_back(text);
    deliverWhenFree();
}

void HandoverGate::deliverWhenFree()
{
    if (delivering_) return;  // the hand-over being handled opened a dialog: after it
    if (inNestedLoop()) {
        if (!retryQueued_) {
            retryQueued_ = true;
            QTimer::singleShot(50, &timers_, [this] {
                retryQueued_ = false;
                deliverWhenFree();
            });
        }
        return;
    }
    delivering_ = true;
    while (!waiting_.empty() && !inNestedLoop()) {
        const std::string text = std::move(waiting_.front());
        waiting_.pop_front();
        if (handler_) handler_(text);
    }
    delivering_ = false;
    if (!waiting_.empty()) deliverWhenFree();
}

CFolivoApp::CFolivoApp(int& argc, char** argv) : QApplication(argc, argv)
{
    if (QScreen* screen = primaryScreen()) {
        ScreenWidth = screen->size().width();
        ScreenHeight = screen->size().height();
    }
    // A path keeps the file system's bytes; only an address becomes GBK, the server's text.
    if (argc > 1) argument_ = handoverTextFromArgument(argv[1]);
}

CFolivoApp::~CFolivoApp()
{
    net::setUserMessageHandler({});
    handovers_.reset();
    frame_.reset();
    instance_.reset();  // releases the lock: the next start is a first one again
}

bool CFolivoApp::initInstance()
{
    instance_ = std::make_unique<SingleInstance>();
    if (!instance_->isFirst()) {
        // Another instance runs: hand it our argument (or the empty text) and end.
        instance_->handOver(argument_.value_or(std::string()));
        exitCode_ = 0;
        return false;
    }

    // Our sockets report a closed peer as an error, not as a signal that ends the program.
    std::signal(SIGPIPE, SIG_IGN);

    setOrganizationName("Quorvel");
    setApplicationName("Folivo");
    setApplicationVersion("3.0");
    setDesktopFileName("folivo");

    registerWithDesktop(applicationFilePath().toStdString());
    SettingsStore::loadAtStartup();

    // The network engine has no windows: what it must tell the user comes here from its
    // worker thread and is shown on the interface thread.
    net::setUserMessageHandler([this](const std::string& gbk) {
        const QString text = QString::fromStdString(gbkToUtf8(gbk));
        QMetaObject::invokeMethod(
            this, [this, text] { QMessageBox::warning(frame_.get(), QStringLiteral("消息"), text); },
            Qt::QueuedConnection);
    });

    frame_ = std::make_unique<CMainFrame>();
    frame_->rememberLayout = true;
    if (frame_layout::restore(*frame_) && !frame_->isMaximized()) {
        // The layout of the last run, in a window of its own size.
        frame_->show();
    } else {
        // The first start, or the last run ended maximised (its bars as they were). Without a
        // window manager (a bare X server) "maximised" means nothing: start with the screen's
        // size so the window fills it either way.
        if (QScreen* screen = primaryScreen()) frame_->setGeometry(screen->availableGeometry());
        frame_->showMaximized();
    }
    handovers_ = std::make_unique<HandoverGate>([this](const std::string& text) { frame_->receiveHandover(text); });
    instance_->listen([this](const std::string& text) { handovers_->receive(text); });

    if (argument_) {
        HandoverMode = handoverModeFor(*argument_);
        deliverHandover(*argument_, WindowRegistry::find(window_name::kCatalogView),
                        [](const std::string& line) { net::DebugTrace("%s", line.c_str()); });
    }
    return true;
}

}  // namespace folivo
