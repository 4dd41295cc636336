#include "folivo_app.h"

#include "app/main_frame.h"
#include "app/core/app_state.h"
#include "app/core/desktop_registration.h"
#include "app/core/gbk.h"
#include "app/core/handover.h"
#include "app/core/settings_store.h"
#include "app/core/single_instance.h"
#include "app/core/window_registry.h"
#include "net/debug_trace.h"
#include "net/http_socket.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QScreen>

#include <csignal>

namespace folivo {

CFolivoApp::CFolivoApp(int& argc, char** argv) : QApplication(argc, argv)
{
    if (QScreen* screen = primaryScreen()) {
        ScreenWidth = screen->size().width();
        ScreenHeight = screen->size().height();
    }
    // Arguments arrive as the locale's bytes (UTF-8); the program's texts are GBK.
    if (argc > 1) argument_ = utf8ToGbk(argv[1]);
}

CFolivoApp::~CFolivoApp()
{
    net::setUserMessageHandler({});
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
        QMetaObject::invokeMethod(this, [this, text] {
            QMessageBox::warning(frame_.get(), QStringLiteral("消息"), text);
        }, Qt::QueuedConnection);
    });

    frame_ = std::make_unique<CMainFrame>();
    // Without a window manager (a bare X server) "maximised" means nothing: start with the
    // screen's size so the window fills it either way.
    if (QScreen* screen = primaryScreen()) frame_->setGeometry(screen->availableGeometry());
    frame_->showMaximized();
    instance_->listen([this](const std::string& text) { frame_->receiveHandover(text); });

    if (argument_) {
        HandoverMode = handoverModeFor(*argument_);
        deliverHandover(*argument_, WindowRegistry::find("CCatalogView"),
                        [](const std::string& line) { net::DebugTrace("%s", line.c_str()); });
    }
    return true;
}

}  // namespace folivo
