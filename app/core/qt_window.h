// The Window implementation for Qt objects. The receiver lives on the thread of its QObject;
// send() from another thread blocks until the handler has run there, post() queues an event.
// The handle stays valid after the object is destroyed and then reports the window as dead.
#pragma once

#include "window.h"

class QObject;

namespace folivo {

// `owner` ends the window's life when it is destroyed; `target` handles the messages and must
// live as long as `owner` (usually owner itself is the target).
WindowHandle makeQtWindow(QObject* owner, MessageTarget* target);

}  // namespace folivo
