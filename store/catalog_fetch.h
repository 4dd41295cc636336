// The catalog view's fetches from the server and the stop-and-forward step that serialises them.
//
// At most one CatalogFetch runs at a time, on its own thread. Every request that may start a
// fetch (opening a book, showing a page, fetching a page again) first goes through
// stopAndForward(): on a short-lived thread it takes the process-wide "StopDownCatalog" lock,
// raises the stop flag of the running fetch, waits for its thread to end, drops it, and only
// then sends the request on to the view. A new request therefore never races an old fetch for
// the same stream, and a server that never answers is left within the HTTP client's wait slice
// (a fraction of a second) of the stop. The threads take their turns in the order the requests
// were made, so an earlier request never stops what a later one started.
//
// Threading: FetchSlot is shared by the view and the worker threads; its members are guarded by
// its own mutex. Workers reach the view only through its Window handle (post/send), never
// through a pointer to it.
#pragma once

#include "app/core/window.h"
#include "store/book_file.h"
#include "store/compound/compound_storage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace folivo {

// The most a fetched stream may hold (the 4-byte length the client writes first included).
// A catalog is at most the largest the store accepts (kMaxCatalogEntries records and the
// header), compressed; a page at most the largest page file it extracts. DEFLATE output can
// exceed its input by a few bytes per block: an eighth more covers that with room to spare.
inline constexpr std::uint64_t kMaxCatalogStream =
    4 + 4 + (sizeof(BookHeader) + std::uint64_t(kMaxCatalogEntries) * sizeof(CatalogEntry)) * 9 / 8;
inline constexpr std::uint64_t kMaxPageStream = 4 + 2 + std::uint64_t(kMaxPageFileSize) * 9 / 8;

// One fetch from the server in progress.
struct CatalogFetch {
    std::shared_ptr<cfb::CompoundStorage> storage;  // receives the data
    std::shared_ptr<cfb::CompoundStream> stream;    // the stream being filled
    std::string url;                                // "HTTP://" + address
    int target = -1;                                // -1: the catalog; else the entry index
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};  // the thread has nothing left to do
    std::atomic<bool> tooLarge{false};  // refused: the reply is larger than the limit
    // The limit for this fetch (0: by its target, kMaxCatalogStream or kMaxPageStream).
    std::uint64_t limit = 0;
};

// Private messages from the fetch thread to the view (beside the protocol's UM_ numbers).
inline constexpr unsigned UM_CATALOG_FETCH_ERROR = 0x0400 + 200;      // data: GBK error text
inline constexpr unsigned UM_CATALOG_FETCH_EXCEPTION = 0x0400 + 201;  // "函数异常 DownLoadPage!"

// What a fetch ended with, for tests and traces.
enum class FetchOutcome { Done, LoginNeeded, Failed, Stopped, Exception, TooLarge };

class FetchSlot {
public:
    FetchSlot() = default;
    ~FetchSlot();
    FetchSlot(const FetchSlot&) = delete;
    FetchSlot& operator=(const FetchSlot&) = delete;

    // Runs `fetch` on a new thread, reporting to `view`. Refused (false) while another fetch is
    // still running: callers go through stopAndForward first.
    bool start(std::shared_ptr<CatalogFetch> fetch, WindowHandle view);
    // The fetch kept in the slot (running, or waiting for a login), or null.
    std::shared_ptr<CatalogFetch> current() const;
    // Raises the stop flag of the running fetch without waiting for it.
    void requestStop();
    // Stops the running fetch, waits for its thread and drops it. Never call it on the thread
    // the fetch reports to while the fetch may be sending to it: stopAndForward does it on a
    // thread of its own.
    void stopAndWait();
    // Drops the kept fetch when its thread has ended (a finished or login-waiting fetch);
    // a fetch still running only gets its stop flag. Safe on the view's thread.
    void discard();
    // Lets go of the book: a kept fetch that has ended (one waiting for a login) is dropped and
    // drops its stream and storage at once; a running one gets its stop flag and drops them
    // when its thread ends. Safe on the view's thread.
    void release();
    // Drops `fetch` if it is still the kept one.
    void forget(const std::shared_ptr<CatalogFetch>& fetch);

    // The stop-and-forward step: on a new thread, stop the running fetch, then send `message`
    // to `view` if it is still alive. The thread is remembered so that joinAll() can wait
    // for it; a null view just stops the fetch.
    void stopAndForward(WindowHandle view, WindowMessage message);
    // Waits for every stop-and-forward thread started so far and for the fetch thread.
    void joinAll();

    // The last outcome of a fetch thread (for tests).
    FetchOutcome lastOutcome() const { return lastOutcome_.load(); }

private:
    static void run(FetchSlot* slot, std::shared_ptr<CatalogFetch> fetch, WindowHandle view);

    struct Forwarder {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<CatalogFetch> fetch_;
    std::thread thread_;
    std::vector<Forwarder> forwarders_;
    std::uint64_t nextTicket_ = 0;     // the turn of the next stopAndForward
    std::uint64_t servedTickets_ = 0;  // turns taken so far
    std::condition_variable turnChanged_;
    std::atomic<FetchOutcome> lastOutcome_{FetchOutcome::Done};
};

}  // namespace folivo
