// DownloadEngine: fetches the pages of one download task into its book with up to ten worker
// threads, without any widget. The progress list (CDownThreadView) draws its rows; the command
// line tool drives it the same way.
//
// Messages, through handle() (registered as "CDownThreadView"): UM_START_TASK (wParam a DownTask
// pointer, valid during the send; result 0 started or nothing to do, 1 refused), UM_STOP_TASK,
// and UM_BOOK_STORAGE_QUERY (wParam a book path: the storage of the book being written, else 0).
// It sends UM_BOOK_STORAGE_QUERY to the catalog view to borrow the book it shows, sends
// UM_PAGE_STORED (wParam the book path, lParam the entry index) to the catalog view for every
// page stored, sends UM_BOOKLIST_DOWNLOAD (the book path, 1 running or 0 ended, a
// DownloadProgress) to the book list as the task starts, as each page ends and as it ends, and
// posts UM_TASK_ENDED (1 finished, 0 stopped or pages failed) to the task list.
//
// Threads: everything here runs on the interface thread except the workers, which only write
// their own page streams and report by posting to the engine. Each row has one worker, started
// with the row's first page and handed the row's later pages. A worker never waits for the
// interface thread while it fetches: its progress goes into a per-row slot that the engine reads
// when it gets to it (one queued wake-up at a time, at most one every 100 ms), so a busy
// interface never slows a download and each row still shows its page's latest state. Stop
// raises the flags and returns; the end is handled when the last worker has reported, or 8 s
// after the stop (the workers left then are abandoned: they drop the book without touching it).
// Only the shut-down at program end waits, at most 8 s.
//
// The book: borrowed from the catalog view when it shows it, else opened exclusively. The
// catalog (the present flags, and the header's cleared search text and start entry, and the
// content flags the task leaves out) is written back when a flag changed, at most every
// kSaveInterval while pages keep finishing, and at the end, so a kill loses at most those
// seconds of flags and never a stored page.
#pragma once

#include "app/core/window.h"
#include "net/download/down_task.h"
#include "net/http_socket.h"
#include "store/book_file.h"

#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace folivo::net {

inline constexpr int kPageTries = 6;                             // calls per part of a page
inline constexpr std::chrono::milliseconds kRetryPause{2000};    // between two calls
inline constexpr std::chrono::milliseconds kStopWait{8000};      // for the workers after a stop
inline constexpr std::chrono::milliseconds kSaveInterval{2000};  // catalog writes while running

// One row of the progress list: one worker slot and the page it works on.
struct DownRow {
    std::uint32_t page = 0;  // 0-based entry index
    std::string title;       // the entry's title (GBK)
    std::string status;      // the client's last status or error text (GBK), empty at first
    int percent = 0;
};

class DownloadObserver {
public:
    virtual ~DownloadObserver() = default;
    virtual void rowsReset() {}              // rows added or all removed
    virtual void rowChanged(int /*row*/) {}  // a row's page, status or percentage
    // A page of the task ended: stored (`ok`), or every try failed with `error` (GBK). Pages found
    // complete at the start are reported too, with `skipped`.
    virtual void pageFinished(std::uint32_t /*page*/, bool /*ok*/, bool /*skipped*/, const std::string& /*error*/) {}
    virtual void taskEnded(bool /*finished*/) {}
    // The engine is being destroyed: an observer that outlives it forgets it here.
    virtual void engineGone() {}
};

class DownloadEngine : public MessageTarget {
public:
    DownloadEngine();
    // Shuts down as shutDown() does.
    ~DownloadEngine() override;
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    LResult onMessage(const WindowMessage& message) override;
    const WindowHandle& handle() const { return handle_; }
    // The receiver of UM_TASK_ENDED.
    void setTaskList(WindowHandle taskList) { taskList_ = std::move(taskList); }
    // Asked, once per task, when the book's server answers that a login is needed: true when the
    // user logged in (the waiting pages are then asked again with the new session); declined,
    // the task is stopped. Arguments: the server address and the book id (GBK). Without one the
    // task goes on without a session (the server then refuses the pages that need one).
    void setLoginPrompt(std::function<bool(const std::string&, const std::string&)> prompt)
    {
        loginPrompt_ = std::move(prompt);
    }
    void addObserver(DownloadObserver* observer);
    void removeObserver(DownloadObserver* observer);
    // The pause between two tries of a page (kRetryPause); tests shorten it.
    void setRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }
    // The time-outs of every page request of the tasks started from now on, in place of the
    // settings' ones (which apply while none is set here).
    void setTimeouts(HttpTimeouts timeouts) { timeouts_ = timeouts; }

    // UM_START_TASK and UM_STOP_TASK as calls. start() returns 0 or 1 as the message does.
    int start(const DownTask& task);
    void stop();
    // Program end: stops and waits for the workers, at most kStopWait ("WAIT_TIMEOUT" on time-out).
    void shutDown();

    bool running() const { return run_ != nullptr; }
    const std::vector<DownRow>& rows() const { return rows_; }
    // Bytes received for this task so far (all workers).
    std::uint64_t bytesReceived() const;
    // Pages of the running task: to fetch in all (after dropping indices beyond the catalog and
    // duplicates), and ended so far.
    std::size_t pagesWanted() const { return queue_.size(); }
    std::size_t pagesEnded() const { return pagesEnded_; }
    const std::string& lastError() const { return lastError_; }  // why start() refused (UTF-8)

    struct Run;  // what a running task shares with its workers
    struct Job;  // one page for one worker

private:
    void onPageDone(const WindowMessage& m);
    void onProgress(const WindowMessage& m);
    void showProgress();  // the workers' latest progress into the rows
    void onTick(const WindowMessage& m);
    void onLoginWanted(const WindowMessage& m);
    LResult storageQuery(const char* path);
    // UM_BOOKLIST_DOWNLOAD to the book list: how far the task's book is, or that it ended.
    void tellBookList(bool running) const;
    int refuse(std::string why);
    // Opens the streams of page `n` for a fetch; false when nothing needs fetching (the present
    // flag is then brought up to date).
    bool prepare(std::uint32_t n, Job& job);
    // Starts the next pages that need a fetch in `row` (a new row when row == rows_.size()).
    bool fillRow(std::size_t row);
    void startWorker(std::size_t row, Job job);
    void setPresent(std::uint32_t n, bool present);
    void saveCatalog();
    void endRun(bool finished);
    template <typename Event>
    void tell(Event event);

    WindowHandle handle_;
    QObject* handleOwner_ = nullptr;
    WindowHandle taskList_;
    std::function<bool(const std::string&, const std::string&)> loginPrompt_;
    std::vector<DownloadObserver*> observers_;

    std::shared_ptr<Run> run_;  // null while idle
    std::uint64_t generation_ = 0;
    DownTask task_;
    std::unique_ptr<BookFile> book_;
    std::string bookPath_;
    std::vector<std::uint32_t> queue_;
    std::size_t next_ = 0;
    // Pages the server said it lacks, asked once more after the queue; each page once.
    std::vector<std::uint32_t> deferred_;
    std::vector<bool> lastTry_;
    std::vector<DownRow> rows_;
    int running_ = 0;
    std::size_t pagesEnded_ = 0;
    bool failed_ = false;  // a page of this task could not be stored
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopAt_;
    bool dirty_ = false;
    bool workersStarted_ = false;
    std::chrono::steady_clock::time_point lastSave_;
    std::string lastError_;
    std::chrono::milliseconds retryPause_ = kRetryPause;
    std::optional<HttpTimeouts> timeouts_;
};

}  // namespace folivo::net
