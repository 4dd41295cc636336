#include "app/core/qt_window.h"
#include "app/core/recording_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace folivo;

TEST(WindowRegistry, FirstRegistrationWinsUntilItDies)
{
    auto first = std::make_shared<RecordingWindow>();
    auto second = std::make_shared<RecordingWindow>();
    EXPECT_TRUE(WindowRegistry::add(window_name::kPageView, first));
    EXPECT_FALSE(WindowRegistry::add(window_name::kPageView, second));
    EXPECT_EQ(WindowRegistry::find(window_name::kPageView), first);
    first->setAlive(false);
    EXPECT_EQ(WindowRegistry::find(window_name::kPageView), nullptr);
    EXPECT_TRUE(WindowRegistry::add(window_name::kPageView, second));
    EXPECT_EQ(WindowRegistry::find(window_name::kPageView), second);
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

namespace {
struct CountingReceiver : QObject, MessageTarget {
    std::atomic<int> handled{0};
    LResult onMessage(const WindowMessage&) override
    {
        ++handled;
        return 1;
    }
};
}  // namespace

// A worker keeps sending while the receiver is destroyed between two of its sends: the sends
// after that give 0 and never touch the freed receiver. The moment is a race, so it is tried
// many times; a send that used a receiver freed meanwhile crashes here now and then, and the
// address sanitizer reports it whenever it happens.
TEST(QtWindow, ReceiverDestroyedBetweenSendsIsNotUsed)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    for (int round = 0; round < 1000; ++round) {
        auto* receiver = new CountingReceiver;
        WindowHandle window = makeQtWindow(receiver, receiver);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            while (window->send(1057, 0, 0) != 0) {}
            done = true;
        });
        while (receiver->handled < 2) QCoreApplication::processEvents();
        delete receiver;  // right after a send returned, while the worker makes the next one
        while (!done) QCoreApplication::processEvents();
        worker.join();
        EXPECT_FALSE(window->isAlive());
    }
}

// A worker blocked in a send when the event loop has ended (nothing will run its handler) gives
// up with 0 instead of holding up the exit; later sends give up at once.
TEST(QtWindow, SendsGiveUpWhenTheProgramEnds)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    auto* receiver = new CountingReceiver;
    WindowHandle window = makeQtWindow(receiver, receiver);
    ASSERT_FALSE(programEnding());

    std::promise<LResult> result;
    std::atomic<bool> sending{false};
    std::thread worker([&] {
        sending = true;
        result.set_value(window->send(1057, 0, 0));
    });
    while (!sending) std::this_thread::yield();
    // What the application does when its event loop has ended.
    EXPECT_TRUE(QMetaObject::invokeMethod(&app, "aboutToQuit", Qt::DirectConnection));
    std::future<LResult> returned = result.get_future();
    if (returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        while (returned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            QCoreApplication::processEvents();  // let the send finish, so the worker can end
        worker.join();
        delete receiver;
        FAIL() << "the send still waited after the program ended";
    }
    worker.join();
    EXPECT_EQ(returned.get(), 0);

    std::thread late([&] { EXPECT_EQ(window->send(1057, 0, 0), 0); });
    late.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver->handled, 0);  // no handler ran for a send that gave up
    delete receiver;
}
