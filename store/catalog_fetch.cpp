#include "store/catalog_fetch.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "net/debug_trace.h"
#include "net/http_socket.h"

namespace folivo {
namespace {

// The process-wide lock that serialises the stop-and-forward threads ("StopDownCatalog"). Only
// this process's catalog view fetches into its own storages, so an in-process lock serves.
std::mutex& stopDownCatalog()
{
    static std::mutex m;
    return m;
}

}  // namespace

FetchSlot::~FetchSlot() { joinAll(); }

bool FetchSlot::start(std::shared_ptr<CatalogFetch> fetch, WindowHandle view)
{
    std::thread old;
    {
        std::lock_guard lock(mutex_);
        if (fetch_ && fetch_ != fetch && !fetch_->finished) return false;
        old = std::move(thread_);
    }
    // The previous thread has ended or is past its last report: joining it is quick.
    if (old.joinable()) old.join();
    fetch->stop = false;
    fetch->finished = false;
    std::lock_guard lock(mutex_);
    fetch_ = fetch;
    thread_ = std::thread(&FetchSlot::run, this, std::move(fetch), std::move(view));
    return true;
}

std::shared_ptr<CatalogFetch> FetchSlot::current() const
{
    std::lock_guard lock(mutex_);
    return fetch_;
}

void FetchSlot::requestStop()
{
    std::lock_guard lock(mutex_);
    if (fetch_) fetch_->stop = true;
}

void FetchSlot::stopAndWait()
{
    std::shared_ptr<CatalogFetch> fetch;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        fetch = std::move(fetch_);
        thread = std::move(thread_);
    }
    if (fetch) fetch->stop = true;
    if (thread.joinable()) thread.join();
}

void FetchSlot::discard()
{
    std::lock_guard lock(mutex_);
    if (!fetch_) return;
    if (!fetch_->finished) {
        fetch_->stop = true;  // its thread drops it when it ends
        return;
    }
    fetch_.reset();
}

void FetchSlot::forget(const std::shared_ptr<CatalogFetch>& fetch)
{
    std::lock_guard lock(mutex_);
    if (fetch_ == fetch) fetch_.reset();
}

void FetchSlot::stopAndForward(WindowHandle view, WindowMessage message)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, view = std::move(view), message = std::move(message), done]() mutable {
        {
            std::lock_guard serial(stopDownCatalog());
            stopAndWait();
            if (view && view->isAlive()) view->send(std::move(message));
        }
        *done = true;
    });
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        // Threads that have finished are joined here, so the list stays short.
        for (auto it = forwarders_.begin(); it != forwarders_.end();) {
            if (*it->done) {
                ended.push_back(std::move(it->thread));
                it = forwarders_.erase(it);
            } else {
                ++it;
            }
        }
        forwarders_.push_back({std::move(thread), std::move(done)});
    }
    for (auto& t : ended) t.join();
}

void FetchSlot::joinAll()
{
    for (;;) {
        std::vector<Forwarder> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(forwarders_);
        }
        if (threads.empty()) break;
        for (auto& f : threads) f.thread.join();
    }
    stopAndWait();
}

void FetchSlot::run(FetchSlot* slot, std::shared_ptr<CatalogFetch> fetch, WindowHandle view)
{
    auto report = [&](unsigned id, WParam w = 0, LParam l = 0, std::any data = {}) {
        if (!ShuttingDown.load() && view && view->isAlive()) view->post(id, w, l, std::move(data));
    };
    try {
        net::CHttpSocket http;
        const std::int32_t result = http.Download(*fetch->stream, fetch->url, view, 0, &fetch->stop);
        if (result == net::DOWNLOAD_OK) {
            // The stream is closed before anyone is told, so the view can open it at once.
            fetch->stream.reset();
            std::string error;
            if (!fetch->storage->commit(&error)) net::DebugTrace("commit after fetch: %s", error.c_str());
            fetch->storage.reset();
            fetch->finished = true;
            slot->forget(fetch);
            slot->lastOutcome_ = FetchOutcome::Done;
            if (!fetch->stop) {
                if (fetch->target < 0)
                    report(UM_CATALOG_READ);
                else
                    report(UM_PAGE_EXTRACT, 0, fetch->target);
            }
            return;
        }
        const bool stopped = result == net::IDS_DOWNLOAD_STOPPED || fetch->stop;
        // A stop asked for by the program itself is no reason to ask for a login.
        if (!stopped && (result == net::IDS_NOT_LOGGED_IN || sessionUserId().empty())) {
            fetch->finished = true;  // kept, with its stream, for the same fetch after the login
            slot->lastOutcome_ = FetchOutcome::LoginNeeded;
            report(UM_LOGIN_NEEDED);
            return;
        }
        fetch->stream.reset();
        fetch->storage.reset();
        fetch->finished = true;
        slot->forget(fetch);
        slot->lastOutcome_ = stopped ? FetchOutcome::Stopped : FetchOutcome::Failed;
        std::string text = http.errorText();
        if (text.empty()) text = net::resultText(result);
        report(UM_CATALOG_FETCH_ERROR, 0, result, text);
    } catch (...) {
        fetch->stream.reset();
        fetch->storage.reset();
        fetch->finished = true;
        slot->forget(fetch);
        slot->lastOutcome_ = FetchOutcome::Exception;
        report(UM_CATALOG_FETCH_EXCEPTION);
    }
}

}  // namespace folivo
