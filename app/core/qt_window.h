// The Window implementation for Qt objects. The receiver lives on the thread of its QObject;
// send() from another thread blocks until the handler has run there, post() queues an event.
// The handle stays valid after the object is destroyed and then reports the window as dead.
//
// A send from another thread runs the handler on the receiver's thread only if the receiver is
// still alive when its turn comes; a receiver that dies first gives the dead window's result, 0.
// When the program ends (the application's event loop has ended, or the application is gone)
// no handler runs any more: a send still waiting returns 0 then, and later ones at once, so a
// worker blocked in a send never holds up the exit.
#pragma once

#include "window.h"

#include <QObject>

#include <functional>

namespace folivo {

// Runs calls posted from any thread on its own thread, in the order posted; calls still queued
// when it is destroyed are dropped. As a queued invokeMethod does, but with the hand-over told
// to the thread checker, which cannot see the lock of Qt's event queue.
class CallQueue : public QObject {
public:
    using QObject::QObject;
    void post(std::function<void()> call);

protected:
    bool event(QEvent* event) override;
};

// `owner` ends the window's life when it is destroyed; `target` handles the messages and must
// live as long as `owner` (usually owner itself is the target).
WindowHandle makeQtWindow(QObject* owner, MessageTarget* target);

// Whether the program is ending for the sends above. Set when the application's event loop ends
// (aboutToQuit) or the application is destroyed; cleared when windows are first made under a new
// application. Setting it wakes every waiting send.
void setProgramEnding(bool ending);
bool programEnding();

}  // namespace folivo
