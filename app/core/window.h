// Window: the handle through which one part of the program talks to a window owned by another.
//
// send() runs the receiver's handler on the receiver's thread and returns its result; a worker
// thread blocks until then. post() queues the message and returns at once. isAlive() tells
// whether the window still exists; a message to a dead window is dropped (send returns 0).
//
// Data passed by pointer in wParam/lParam is valid only during a send. A posted message carries
// whatever it owns in `data` (for example a status text as std::string).
#pragma once

#include <any>
#include <cstdint>
#include <memory>

namespace folivo {

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

struct WindowMessage {
    unsigned id = 0;
    WParam wParam = 0;
    LParam lParam = 0;
    std::any data;  // owned payload, for posted messages
};

class Window {
public:
    virtual ~Window() = default;
    virtual LResult send(WindowMessage message) = 0;
    virtual bool post(WindowMessage message) = 0;
    virtual bool isAlive() const = 0;

    LResult send(unsigned id, WParam w = 0, LParam l = 0) { return send(WindowMessage{id, w, l, {}}); }
    bool post(unsigned id, WParam w = 0, LParam l = 0, std::any data = {})
    {
        return post(WindowMessage{id, w, l, std::move(data)});
    }
};

using WindowHandle = std::shared_ptr<Window>;

// What a window implements to receive messages.
class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    virtual LResult onMessage(const WindowMessage& message) = 0;
};

// Sends only when the handle names a live window; the result is 0 otherwise.
inline LResult sendIfAlive(const WindowHandle& window, WindowMessage message)
{
    return window && window->isAlive() ? window->send(std::move(message)) : 0;
}

}  // namespace folivo
