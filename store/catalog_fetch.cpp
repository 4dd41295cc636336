#include "store/catalog_fetch.h"

#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "net/debug_trace.h"
#include "net/http_socket.h"
#include "store/stream_download.h"

#include <charconv>
#include <string_view>

namespace folivo {
namespace {

// The process-wide lock that serialises the stop-and-forward threads ("StopDownCatalog"). Only
// this process's catalog view fetches into its own storages, so an in-process lock serves.
std::mutex& stopDownCatalog()
{
    static std::mutex m;
    return m;
}

// Stands between the HTTP client and the view. The client reports to it after the reply's
// header and after every piece of the body it stores; at each report the fetch is held to its
// limit: a reply that announces more, or a stream that grew past it, stops the fetch. So no
// more than the limit and one piece is ever held, in memory or in the book. The reports go on
// to the view while it lives.
class LimitedReports : public Window {
public:
    LimitedReports(WindowHandle view, CatalogFetch& fetch, const net::CHttpSocket& http, std::uint64_t limit)
        : view_(std::move(view)), fetch_(fetch), http_(http), limit_(limit)
    {}
    LResult send(WindowMessage message) override
    {
        check();
        return view_ && view_->isAlive() ? view_->send(std::move(message)) : 0;
    }
    bool post(WindowMessage message) override
    {
        check();
        return view_ && view_->isAlive() && view_->post(std::move(message));
    }
    // Always alive for the client, so that every report is checked.
    bool isAlive() const override { return true; }

private:
    void check()
    {
        if (fetch_.tooLarge) return;
        std::uint64_t announced = 0;
        const auto& headers = http_.headers();
        if (auto it = headers.find("CONTENT-LENGTH"); it != headers.end()) {
            std::string_view v = it->second;
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            std::from_chars(v.data(), v.data() + v.size(), announced);
        }
        const std::uint64_t stored = fetch_.stream ? fetch_.stream->size() : 0;
        if (announced > limit_ || stored > limit_) {
            fetch_.tooLarge = true;
            fetch_.stop = true;
        }
    }

    WindowHandle view_;
    CatalogFetch& fetch_;
    const net::CHttpSocket& http_;
    std::uint64_t limit_;
};

}  // namespace

FetchSlot::~FetchSlot()
{
    joinAll();
}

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

void FetchSlot::release()
{
    std::lock_guard lock(mutex_);
    if (!fetch_) return;
    if (!fetch_->finished) {
        fetch_->stop = true;
        return;
    }
    // Whoever still holds the fetch (a login dialog about to retry it) finds it gone from the
    // slot and leaves it.
    fetch_->stream.reset();
    fetch_->storage.reset();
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
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        // Each thread waits for its turn: the request made last is the one left running.
        const std::uint64_t ticket = nextTicket_++;
        std::thread thread([this, view = std::move(view), message = std::move(message), done, ticket]() mutable {
            {
                std::unique_lock turn(mutex_);
                turnChanged_.wait(turn, [&] { return servedTickets_ == ticket; });
            }
            {
                std::lock_guard serial(stopDownCatalog());
                stopAndWait();
                if (view && view->isAlive()) view->send(std::move(message));
            }
            {
                std::lock_guard turn(mutex_);
                ++servedTickets_;
            }
            turnChanged_.notify_all();
            *done = true;
        });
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
        fetch->tooLarge = false;
        const std::uint64_t limit = fetch->limit        ? fetch->limit
                                    : fetch->target < 0 ? kMaxCatalogStream
                                                        : kMaxPageStream;
        auto reports = std::make_shared<LimitedReports>(view, *fetch, http, limit);
        const net::DownloadResult result = downloadToStream(http, *fetch->stream, fetch->url, reports, 0, &fetch->stop);
        if (fetch->tooLarge) {
            // Refused: what was stored is dropped (a catalog in memory gives its room back; a
            // page is not continued from it later) and the view says why.
            fetch->stream->setSize(0);
            fetch->stream.reset();
            fetch->storage.reset();
            fetch->finished = true;
            slot->forget(fetch);
            slot->lastOutcome_ = FetchOutcome::TooLarge;
            report(UM_CATALOG_FETCH_ERROR, 0, net::messageNumber(net::DownloadResult::IDS_DATA_ERROR),
                   utf8ToGbk(fetch->target < 0 ? "目录数据过大, 拒绝接收!" : "页面数据过大, 拒绝接收!"));
            return;
        }
        if (result == net::DownloadResult::DOWNLOAD_OK) {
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
        const bool stopped = result == net::DownloadResult::IDS_DOWNLOAD_STOPPED || fetch->stop;
        // A stop asked for by the program itself is no reason to ask for a login.
        if (!stopped && (result == net::DownloadResult::IDS_NOT_LOGGED_IN || sessionUserId().empty())) {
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
        report(UM_CATALOG_FETCH_ERROR, 0, net::messageNumber(result), text);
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
