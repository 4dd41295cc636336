#include "qt_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define FOLIVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FOLIVO_TSAN 1
#endif
#endif
#ifdef FOLIVO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace folivo {
namespace {

// An event made on one thread is read and freed on the receiver's, handed over through Qt's
// event queue under a lock the thread checker cannot see (Qt is not instrumented). Tell it of
// the hand-over, or every message between threads reads as a race and a real one is lost.
void handOver([[maybe_unused]] QEvent* event)
{
#ifdef FOLIVO_TSAN
    __tsan_release(event);
#endif
}
void takeOver([[maybe_unused]] QEvent* event)
{
#ifdef FOLIVO_TSAN
    __tsan_acquire(event);
#endif
}

// Posts an event of ours; its receiver (or the queue, when the receiver dies first) takes it
// over before reading or freeing it.
void postHandedOver(QObject* receiver, QEvent* event)
{
    handOver(event);
    QCoreApplication::postEvent(receiver, event);
}

// An event that carries what was posted, freed wherever it ends; each kind of content is an
// event type of its own.
template <class Content>
class CarryingEvent : public QEvent {
public:
    static QEvent::Type eventType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit CarryingEvent(Content c) : QEvent(eventType()), content(std::move(c)) {}
    ~CarryingEvent() override { takeOver(this); }
    Content content;
};
using PostedMessageEvent = CarryingEvent<WindowMessage>;
using QueuedCallEvent = CarryingEvent<std::function<void()>>;

// Blocking sends from workers. One lock and one condition for all of them: a send waits for its
// own call to finish or for the program to end, and both wake every waiter.
std::mutex sendMutex;
std::condition_variable sendDone;
std::atomic<bool> ending{false};

// One send from a worker. The receiver's thread runs it only while it is still Waiting; a
// worker that gives up (the program ends) marks it Abandoned first, so a handler never reads
// data that was valid only during the send.
struct PendingSend {
    enum class State { Waiting, Running, Done, Abandoned };
    explicit PendingSend(WindowMessage m) : message(std::move(m)) {}
    WindowMessage message;
    State state = State::Waiting;
    LResult result = 0;
};

class SendEvent : public QEvent {
public:
    static QEvent::Type eventType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit SendEvent(std::shared_ptr<PendingSend> c) : QEvent(eventType()), call(std::move(c)) {}
    // Also reached without delivery, when the receiver dies with the event still queued: the
    // send then gives the dead window's result.
    ~SendEvent() override
    {
        takeOver(this);
        std::lock_guard lock(sendMutex);
        if (call->state == PendingSend::State::Waiting) call->state = PendingSend::State::Done;
        sendDone.notify_all();
    }
    std::shared_ptr<PendingSend> call;
};

// Lives on the owner's thread as the owner's child, so it dies with the owner.
class Dispatcher : public QObject {
public:
    Dispatcher(QObject* owner, MessageTarget* target) : QObject(owner), target_(target) {}
    ~Dispatcher() override { kill(); }

    void kill()
    {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }
    MessageTarget* target() const
    {
        std::lock_guard lock(mutex_);
        return target_;
    }
    bool event(QEvent* e) override
    {
        takeOver(e);  // before even its type is read
        if (e->type() == PostedMessageEvent::eventType()) {
            if (auto* t = target()) t->onMessage(static_cast<PostedMessageEvent*>(e)->content);
            return true;
        }
        if (e->type() == SendEvent::eventType()) {
            // On the receiver's thread, so the receiver cannot die while its handler runs.
            PendingSend& call = *static_cast<SendEvent*>(e)->call;
            {
                std::lock_guard lock(sendMutex);
                if (call.state != PendingSend::State::Waiting) return true;
                call.state = PendingSend::State::Running;
            }
            auto* t = target();
            const LResult result = t ? t->onMessage(call.message) : 0;
            std::lock_guard lock(sendMutex);
            call.result = result;
            call.state = PendingSend::State::Done;
            sendDone.notify_all();
            return true;
        }
        return QObject::event(e);
    }

private:
    mutable std::mutex mutex_;
    MessageTarget* target_;
};

// Ends blocking sends when the application's event loop ends or the application goes: no
// handler will run for them any more, and whoever waits for the worker must not wait forever.
void watchApplication()
{
    static std::mutex mutex;
    static QPointer<QCoreApplication> watched;
    std::lock_guard lock(mutex);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || watched == app) return;
    watched = app;
    setProgramEnding(false);  // a new application (tests make one after another)
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] { setProgramEnding(true); });
    QObject::connect(app, &QObject::destroyed, [] { setProgramEnding(true); });
}

class QtWindow : public Window {
public:
    QtWindow(QObject* owner, MessageTarget* target) : dispatcher_(new Dispatcher(owner, target))
    {
        // The handle may outlive the dispatcher: forget it when it goes.
        QObject::connect(dispatcher_, &QObject::destroyed, [state = state_] {
            std::lock_guard lock(state->mutex);
            state->dispatcher = nullptr;
        });
        state_->dispatcher = dispatcher_;
    }

    LResult send(WindowMessage message) override
    {
        std::shared_ptr<PendingSend> call;
        MessageTarget* direct = nullptr;
        {
            // The dispatcher cannot be freed while this lock is held (its destruction waits
            // for it in the slot above), so it is only touched here.
            std::lock_guard lock(state_->mutex);
            Dispatcher* d = state_->dispatcher;
            if (!d) return 0;
            if (QThread::currentThread() == d->thread()) {
                direct = d->target();
                if (!direct) return 0;
            } else {
                if (ending) return 0;
                call = std::make_shared<PendingSend>(std::move(message));
                postHandedOver(d, new SendEvent(call));
            }
        }
        // On the receiver's own thread nothing can free it before this call (and the lock is
        // not held: the handler may destroy its window).
        if (direct) return direct->onMessage(message);
        std::unique_lock lock(sendMutex);
        // A handler that already runs is waited for even when the program ends: it may still
        // read what the message points to.
        sendDone.wait(lock, [&] {
            return call->state == PendingSend::State::Done || (ending && call->state == PendingSend::State::Waiting);
        });
        if (call->state == PendingSend::State::Waiting) {
            call->state = PendingSend::State::Abandoned;
            return 0;
        }
        return call->result;
    }

    bool post(WindowMessage message) override
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->dispatcher) return false;
        postHandedOver(state_->dispatcher, new PostedMessageEvent(std::move(message)));
        return true;
    }

    bool isAlive() const override
    {
        std::lock_guard lock(state_->mutex);
        return state_->dispatcher != nullptr;
    }

private:
    struct State {
        std::mutex mutex;
        Dispatcher* dispatcher = nullptr;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    Dispatcher* dispatcher_;
};

}  // namespace

void CallQueue::post(std::function<void()> call)
{
    postHandedOver(this, new QueuedCallEvent(std::move(call)));
}

bool CallQueue::event(QEvent* event)
{
    takeOver(event);
    if (event->type() != QueuedCallEvent::eventType()) return QObject::event(event);
    static_cast<QueuedCallEvent*>(event)->content();
    return true;
}

void setProgramEnding(bool value)
{
    {
        std::lock_guard lock(sendMutex);
        ending = value;
    }
    sendDone.notify_all();
}

bool programEnding()
{
    return ending;
}

WindowHandle makeQtWindow(QObject* owner, MessageTarget* target)
{
    watchApplication();
    return std::make_shared<QtWindow>(owner, target);
}

}  // namespace folivo
