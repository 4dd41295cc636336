#include "app/core/qt_window.h"
#include "app/core/recording_window.h"
#include "app/core/window_registry.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace folivo;

TEST(WindowRegistry, FirstRegistrationWinsUntilItDies)
{
    auto first = std::make_shared<RecordingWindow>();
    auto second = std::make_shared<RecordingWindow>();
    EXPECT_TRUE(WindowRegistry::add("PICTURE_VIEW", first));
    EXPECT_FALSE(WindowRegistry::add("PICTURE_VIEW", second));
    EXPECT_EQ(WindowRegistry::find("PICTURE_VIEW"), first);
    first->setAlive(false);
    EXPECT_EQ(WindowRegistry::find("PICTURE_VIEW"), nullptr);
    EXPECT_TRUE(WindowRegistry::add("PICTURE_VIEW", second));
    EXPECT_EQ(WindowRegistry::find("PICTURE_VIEW"), second);
    EXPECT_EQ(WindowRegistry::find("NOBODY"), nullptr);
}

namespace {
struct Receiver : QObject, MessageTarget {
    std::thread::id handledOn;
    std::vector<unsigned> ids;
    LResult onMessage(const WindowMessage& m) override
    {
        handledOn = std::this_thread::get_id();
        ids.push_back(m.id);
        return static_cast<LResult>(m.wParam) * 2;
    }
};
}  // namespace

TEST(QtWindow, SendFromWorkerRunsOnOwnerThreadAndDeadWindowDropsMessages)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    auto* receiver = new Receiver;
    WindowHandle window = makeQtWindow(receiver, receiver);

    std::atomic<LResult> fromWorker{-1};
    std::thread worker([&] { fromWorker = window->send(1057, 21, 0); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fromWorker == -1 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_NE(fromWorker, -1) << "the send never returned";
    worker.join();
    EXPECT_EQ(fromWorker, 42);
    EXPECT_EQ(receiver->handledOn, std::this_thread::get_id());

    EXPECT_TRUE(window->post(1056, 1, 50, std::string("text")));
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver->ids, (std::vector<unsigned>{1057, 1056}));

    delete receiver;
    EXPECT_FALSE(window->isAlive());
    EXPECT_EQ(window->send(1057, 1, 0), 0);
    EXPECT_FALSE(window->post(1056));
}
