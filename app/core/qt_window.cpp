#include "qt_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

namespace folivo {
namespace {

class PostedMessageEvent : public QEvent {
public:
    static QEvent::Type eventType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit PostedMessageEvent(WindowMessage m) : QEvent(eventType()), message(std::move(m)) {}
    WindowMessage message;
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
        if (e->type() == PostedMessageEvent::eventType()) {
            if (auto* t = target()) t->onMessage(static_cast<PostedMessageEvent*>(e)->message);
            return true;
        }
        return QObject::event(e);
    }

private:
    mutable std::mutex mutex_;
    MessageTarget* target_;
};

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
        Dispatcher* d = liveDispatcher();
        if (!d) return 0;
        if (QThread::currentThread() == d->thread()) {
            auto* t = d->target();
            return t ? t->onMessage(message) : 0;
        }
        LResult result = 0;
        QMetaObject::invokeMethod(
            d,
            [d, &message, &result] {
                if (auto* t = d->target()) result = t->onMessage(message);
            },
            Qt::BlockingQueuedConnection);
        return result;
    }

    bool post(WindowMessage message) override
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->dispatcher) return false;
        QCoreApplication::postEvent(state_->dispatcher, new PostedMessageEvent(std::move(message)));
        return true;
    }

    bool isAlive() const override { return liveDispatcher() != nullptr; }

private:
    struct State {
        std::mutex mutex;
        Dispatcher* dispatcher = nullptr;
    };

    Dispatcher* liveDispatcher() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->dispatcher;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    Dispatcher* dispatcher_;
};

}  // namespace

WindowHandle makeQtWindow(QObject* owner, MessageTarget* target)
{
    return std::make_shared<QtWindow>(owner, target);
}

}  // namespace folivo
