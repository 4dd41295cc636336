// A Window for tests: it records every message and answers sends with a chosen result, on the
// sender's own thread. Tests wait for messages from workers with waitFor().
#pragma once

#include "window.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace folivo {

class RecordingWindow : public Window {
public:
    struct Entry {
        WindowMessage message;
        bool sent;  // true for send, false for post
    };

    LResult send(WindowMessage message) override
    {
        std::function<LResult(const WindowMessage&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (!alive_) return ++deadDeliveries_, 0;
            handler = handler_;
        }
        const LResult result = handler ? handler(message) : 0;
        record(std::move(message), true);
        return result;
    }
    bool post(WindowMessage message) override
    {
        {
            std::lock_guard lock(mutex_);
            if (!alive_) return ++deadDeliveries_, false;
        }
        record(std::move(message), false);
        return true;
    }
    bool isAlive() const override
    {
        std::lock_guard lock(mutex_);
        return alive_;
    }

    void setAlive(bool alive)
    {
        std::lock_guard lock(mutex_);
        alive_ = alive;
    }
    // Called for every send, on the sender's thread; its result is the send's result.
    void setHandler(std::function<LResult(const WindowMessage&)> handler)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Sends and posts that arrived while the window was dead: a caller that checks isAlive()
    // first never makes one.
    size_t deadDeliveries() const
    {
        std::lock_guard lock(mutex_);
        return deadDeliveries_;
    }
    std::vector<Entry> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<Entry> entriesOf(unsigned id) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Entry> out;
        for (const auto& e : entries_)
            if (e.message.id == id) out.push_back(e);
        return out;
    }
    // Waits until `count` messages with this id have arrived; false on timeout.
    bool waitFor(unsigned id, size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (const auto& e : entries_) n += e.message.id == id;
            return n >= count;
        });
    }

private:
    void record(WindowMessage message, bool sent)
    {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({std::move(message), sent});
        }
        arrived_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Entry> entries_;
    std::function<LResult(const WindowMessage&)> handler_;
    bool alive_ = true;
    size_t deadDeliveries_ = 0;
};

}  // namespace folivo
